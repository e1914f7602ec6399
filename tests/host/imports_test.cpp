// What the built Parvex.dll asks of Windows when it is loaded: which functions it imports, which Windows
// version its header demands, and whether it carries thread-local data. The plug-in must load on Windows XP
// into any host, so it may need nothing beyond what its own code calls: it has no C runtime start-up.
#include "standin/pe_image.h"
#include "standin/standin_host.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct AllowedImport {
    const char* dll;
    const char* function;
};

constexpr AllowedImport kAllowedImports[] = {
    // USER32: the message box, and the editor: its dialog, controls, texts, modal loop and screen DC.
    {"USER32.dll", "MessageBoxTimeoutA"},
    {"USER32.dll", "GetActiveWindow"},
    {"USER32.dll", "GetDlgItem"},
    {"USER32.dll", "GetWindowTextLengthA"},
    {"USER32.dll", "GetWindowTextA"},
    {"USER32.dll", "SetWindowTextA"},
    {"USER32.dll", "CreateDialogIndirectParamA"},
    {"USER32.dll", "SetWindowPos"},
    {"USER32.dll", "GetWindowRect"},
    {"USER32.dll", "GetClientRect"},
    {"USER32.dll", "CreateWindowExA"},
    {"USER32.dll", "SendMessageA"},
    {"USER32.dll", "LoadImageA"},
    {"USER32.dll", "ShowWindow"},
    {"USER32.dll", "EnableWindow"},
    {"USER32.dll", "GetWindowLongA"},
    {"USER32.dll", "SetWindowLongA"},
    {"USER32.dll", "PeekMessageA"},
    {"USER32.dll", "IsDialogMessageA"},
    {"USER32.dll", "TranslateMessage"},
    {"USER32.dll", "DispatchMessageA"},
    {"USER32.dll", "IsWindow"},
    {"USER32.dll", "SetFocus"},
    {"USER32.dll", "DestroyWindow"},
    {"USER32.dll", "GetSysColor"},
    {"USER32.dll", "MsgWaitForMultipleObjectsEx"},
    {"USER32.dll", "PostQuitMessage"},
    {"USER32.dll", "GetDC"},
    {"USER32.dll", "ReleaseDC"},
    {"USER32.dll", "GetWindowThreadProcessId"},
    // GDI32: the labels' colours, the background picture and the screen's DPI, by which the editor scales.
    {"GDI32.dll", "SetTextColor"},
    {"GDI32.dll", "SetBkMode"},
    {"GDI32.dll", "GetStockObject"},
    {"GDI32.dll", "DeleteObject"},
    {"GDI32.dll", "GetDeviceCaps"},
    // KERNEL32: host string blocks, the reach of a host text, the wide texts of the dialog template, the
    // thread-local slots of the per-thread font setting, the editor's scaling to the screen's DPI, and the
    // wait of a busy lock.
    {"KERNEL32.dll", "GlobalAlloc"},
    {"KERNEL32.dll", "GlobalFree"},
    {"KERNEL32.dll", "VirtualQuery"},
    {"KERNEL32.dll", "MultiByteToWideChar"},
    {"KERNEL32.dll", "TlsAlloc"},
    {"KERNEL32.dll", "TlsFree"},
    {"KERNEL32.dll", "TlsGetValue"},
    {"KERNEL32.dll", "TlsSetValue"},
    {"KERNEL32.dll", "MulDiv"},
    {"KERNEL32.dll", "Sleep"},
    {"KERNEL32.dll", "OpenThread"},
    {"KERNEL32.dll", "WaitForSingleObject"},
    {"KERNEL32.dll", "CloseHandle"},
    // msvcrt: the byte-string helpers the code and the compiler call.
    {"msvcrt.dll", "memcpy"},
    {"msvcrt.dll", "memmove"},
    {"msvcrt.dll", "memset"},
    {"msvcrt.dll", "memcmp"},
    {"msvcrt.dll", "memchr"},
    {"msvcrt.dll", "strlen"},
    // msvcrt: the C heap of the text buffers and window records.
    {"msvcrt.dll", "free"},
    {"msvcrt.dll", "malloc"},
    {"msvcrt.dll", "realloc"},
};

constexpr const char* kAllowedDlls[] = {"KERNEL32.dll", "USER32.dll", "GDI32.dll", "msvcrt.dll"};

// DLL names compare case-insensitively, as the loader does; function names exactly.
bool Allowed(const std::string& dll, const std::string& function) {
    for (const AllowedImport& allowed : kAllowedImports) {
        if (lstrcmpiA(allowed.dll, dll.c_str()) == 0 && function == allowed.function) {
            return true;
        }
    }
    return false;
}

std::string Join(const std::vector<std::string>& items) {
    std::string joined;
    for (const std::string& item : items) {
        joined += (joined.empty() ? "" : ", ") + item;
    }
    return joined;
}

// The mapped image's version fields, major.minor, for comparing as pairs.
using Version = std::pair<unsigned, unsigned>;
constexpr Version kWindowsXp = {5, 1};

class Imports : public testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(standin::LoadPlugin(standin::PathBesideExecutable("Parvex.dll"), plugin, error)) << error;
    }
    void TearDown() override { standin::UnloadPlugin(plugin); }
    standin::Plugin plugin;
};

TEST_F(Imports, AreExactlyTheAllowedSystemDlls) {
    std::vector<std::string> unexpected;
    std::vector<std::string> missing;
    const std::vector<standin::ImportedDll> imports = standin::ReadImports(plugin.module);
    for (const standin::ImportedDll& dll : imports) {
        bool known = false;
        for (const char* allowed : kAllowedDlls) {
            known = known || lstrcmpiA(allowed, dll.name.c_str()) == 0;
        }
        if (!known) {
            unexpected.push_back(dll.name);
        }
    }
    for (const char* allowed : kAllowedDlls) {
        bool found = false;
        for (const standin::ImportedDll& dll : imports) {
            found = found || lstrcmpiA(allowed, dll.name.c_str()) == 0;
        }
        if (!found) {
            missing.emplace_back(allowed);
        }
    }
    EXPECT_TRUE(unexpected.empty()) << "imports from DLLs beyond the four: " << Join(unexpected);
    EXPECT_TRUE(missing.empty()) << "imports nothing from: " << Join(missing);
}

TEST_F(Imports, HoldNoFunctionBeyondTheAllowedList) {
    std::vector<std::string> beyond;
    for (const standin::ImportedDll& dll : standin::ReadImports(plugin.module)) {
        for (const std::string& function : dll.functions) {
            if (!Allowed(dll.name, function)) {
                beyond.push_back(dll.name + "!" + function);
            }
        }
    }
    EXPECT_TRUE(beyond.empty()) << beyond.size() << " imports beyond the allowed list: " << Join(beyond);
}

TEST_F(Imports, HeaderAsksForNoWindowsNewerThanXp) {
    const IMAGE_OPTIONAL_HEADER& header = standin::NtHeaders(plugin.module).OptionalHeader;
    const Version os = {header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion};
    const Version subsystem = {header.MajorSubsystemVersion, header.MinorSubsystemVersion};
    EXPECT_LE(os, kWindowsXp) << "operating system version " << os.first << "." << os.second;
    EXPECT_LE(subsystem, kWindowsXp) << "subsystem version " << subsystem.first << "." << subsystem.second;
}

// Windows XP sets up no implicit TLS for a DLL loaded with LoadLibrary: its index stays 0 and no block
// holds its template, so thread-local data in the plug-in would be another module's memory or none.
// Without mingw's start-up code the DLL has no TLS directory; were that start-up linked in again, it would
// bring one with callbacks of its own that never touch that data, and a template of nothing but its own
// zero start marker, one pointer wide. Anything more in the template is thread-local data of ours. (This
// compiler emulates thread_local through winpthreads, whose events and semaphores the import list above
// catches instead.)
TEST_F(Imports, CarryNoThreadLocalData) {
    const IMAGE_DATA_DIRECTORY& dir =
        standin::NtHeaders(plugin.module).OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
    if (dir.VirtualAddress == 0) {
        return; // no TLS directory at all: nothing thread-local
    }
    const auto* tls = reinterpret_cast<const IMAGE_TLS_DIRECTORY*>(
        reinterpret_cast<const BYTE*>(plugin.module) + dir.VirtualAddress);
    ASSERT_LE(tls->StartAddressOfRawData, tls->EndAddressOfRawData);
    const DWORD templateSize = tls->EndAddressOfRawData - tls->StartAddressOfRawData;
    EXPECT_LE(templateSize, sizeof(void*)) << "TLS template of " << templateSize << " bytes";
    EXPECT_EQ(tls->SizeOfZeroFill, 0u);
    const auto* bytes = reinterpret_cast<const BYTE*>(tls->StartAddressOfRawData);
    for (DWORD i = 0; i < templateSize && i < sizeof(void*); ++i) {
        EXPECT_EQ(bytes[i], 0) << "TLS template byte " << i;
    }
}

} // namespace
