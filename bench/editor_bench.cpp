// How the run-time-built editor compares with an ordinary dialog made from a resource template: time to
// visible, CPU while idle, and the DLL's size against its resources. Runs under Wine or on Windows:
//   editor_bench.exe [PATH\Parvex.dll]
#include "standin/standin_host.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr int kReferenceDialog = 100;
constexpr int kOpenRounds = 30;
constexpr DWORD kIdleMs = 2000;

double Now() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double ProcessCpuSeconds() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto seconds = [](const FILETIME& t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime) /
               1e7;
    };
    return seconds(kernel) + seconds(user);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// --- the plug-in's editor: opened through nbEditAction, owned by a window of ours ------------------------

double g_visibleAt = 0;
bool g_closeAtIdle = true;

LRESULT CALLBACK OwnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The editor's loop sends this once it is shown and has nothing left to do: visible and painted.
    if (message == WM_ENTERIDLE && g_visibleAt == 0) {
        g_visibleAt = Now();
        if (g_closeAtIdle) {
            PostMessageA(reinterpret_cast<HWND>(lParam), WM_SYSCOMMAND, SC_CLOSE, 0);
        }
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND MakeOwner() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = OwnerProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "BenchOwner";
    RegisterClassA(&windowClass);
    HWND owner = CreateWindowExA(0, "BenchOwner", "Bench owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 500, 400,
                                 200, 100, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    SetActiveWindow(owner);
    return owner;
}

double EditorOpenSeconds(const standin::Plugin& plugin, standin::Block& block) {
    g_visibleAt = 0;
    g_closeAtIdle = true;
    const double start = Now();
    plugin.editAction(1, block.data());
    return g_visibleAt - start;
}

// --- the reference: CreateDialogIndirectParam on a resource template, and DialogBox ----------------------

INT_PTR CALLBACK ReferenceProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) {
        return TRUE;
    }
    if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, 0);
        return TRUE;
    }
    return FALSE;
}

const DLGTEMPLATE* ReferenceTemplate() {
    HRSRC found =
        FindResourceA(nullptr, MAKEINTRESOURCEA(kReferenceDialog), MAKEINTRESOURCEA(5)); // RT_DIALOG
    return static_cast<const DLGTEMPLATE*>(LockResource(LoadResource(nullptr, found)));
}

double ReferenceOpenSeconds() {
    const double start = Now();
    HWND dialog =
        CreateDialogIndirectParamA(GetModuleHandleA(nullptr), ReferenceTemplate(), nullptr, ReferenceProc, 0);
    ShowWindow(dialog, SW_SHOW);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (!IsDialogMessageA(dialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    const double visible = Now() - start;
    DestroyWindow(dialog);
    return visible;
}

// CPU used per second by the whole process while a dialog sits open and untouched; `close` ends it.
template <typename Close> double IdleCpuPerSecond(Close close, std::atomic<bool>& open) {
    while (!open) {
        Sleep(10);
    }
    Sleep(500);
    const double cpu0 = ProcessCpuSeconds(), t0 = Now();
    Sleep(kIdleMs);
    const double cpu = (ProcessCpuSeconds() - cpu0) / (Now() - t0);
    close();
    return cpu;
}

HWND FindTitled(const char* title) {
    HWND window = nullptr;
    while ((window = FindWindowA(nullptr, title)) == nullptr || !IsWindowVisible(window)) {
        Sleep(5);
    }
    return window;
}

double EditorIdleCpu(const standin::Plugin& plugin, standin::Block& block) {
    std::atomic<bool> open{false};
    double cpu = 0;
    std::thread sampler([&] {
        HWND editor = FindTitled("Parvex Plugin");
        open = true;
        cpu = IdleCpuPerSecond([&] { PostMessageA(editor, WM_SYSCOMMAND, SC_CLOSE, 0); }, open);
    });
    g_visibleAt = 1; // no closing at idle this time
    g_closeAtIdle = false;
    plugin.editAction(1, block.data());
    sampler.join();
    return cpu;
}

double DialogBoxIdleCpu() {
    std::atomic<bool> open{false};
    double cpu = 0;
    std::thread sampler([&] {
        HWND dialog = FindTitled("Reference dialog");
        open = true;
        cpu = IdleCpuPerSecond([&] { PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0); }, open);
    });
    DialogBoxIndirectParamA(GetModuleHandleA(nullptr), ReferenceTemplate(), nullptr, ReferenceProc, 0);
    sampler.join();
    return cpu;
}

// --- size --------------------------------------------------------------------------------------------------

struct ResourceSum {
    HMODULE module;
    unsigned long long bytes = 0;
    int count = 0;
};

BOOL CALLBACK AddLanguage(HMODULE module, LPCSTR type, LPCSTR name, WORD language, LONG_PTR param) {
    auto* sum = reinterpret_cast<ResourceSum*>(param);
    sum->bytes += SizeofResource(module, FindResourceExA(module, type, name, language));
    ++sum->count;
    return TRUE;
}

BOOL CALLBACK AddName(HMODULE module, LPCSTR type, LPSTR name, LONG_PTR param) {
    return EnumResourceLanguagesA(module, type, name, AddLanguage, param);
}

BOOL CALLBACK AddType(HMODULE module, LPSTR type, LONG_PTR param) {
    return EnumResourceNamesA(module, type, AddName, param);
}

} // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : standin::PathBesideExecutable("Parvex.dll");
    standin::Plugin plugin;
    std::string error;
    if (!standin::LoadPlugin(path, plugin, error)) {
        std::fprintf(stderr, "editor_bench: %s\n", error.c_str());
        return 1;
    }
    standin::Block block =
        standin::NewBlock({"Backup", "Start the backup now?", "Yes/No", "Question", "5000"});
    MakeOwner();

    std::vector<double> editor, reference;
    for (int round = 0; round < kOpenRounds; ++round) {
        editor.push_back(EditorOpenSeconds(plugin, block));
        reference.push_back(ReferenceOpenSeconds());
    }
    const double editorOpen = Median(editor) * 1e3, referenceOpen = Median(reference) * 1e3;
    std::printf(
        "open to visible (median of %d): editor %.2f ms, resource-template dialog %.2f ms, ratio %.2f\n",
        kOpenRounds, editorOpen, referenceOpen, editorOpen / referenceOpen);

    const double editorCpu = EditorIdleCpu(plugin, block) * 1e3, dialogBoxCpu = DialogBoxIdleCpu() * 1e3;
    std::printf("idle CPU per second: editor %.1f ms, DialogBox %.1f ms, ratio %.1f\n", editorCpu,
                dialogBoxCpu, dialogBoxCpu > 0 ? editorCpu / dialogBoxCpu : 0.0);

    ResourceSum sum{plugin.module};
    EnumResourceTypesA(plugin.module, AddType, reinterpret_cast<LONG_PTR>(&sum));
    WIN32_FILE_ATTRIBUTE_DATA file{};
    GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &file);
    std::printf("size: %s %lu bytes, its %d resources %llu bytes, ratio %.1f\n", path.c_str(),
                file.nFileSizeLow, sum.count, sum.bytes,
                static_cast<double>(file.nFileSizeLow) / static_cast<double>(sum.bytes));

    standin::FreeBlock(block);
    standin::UnloadPlugin(plugin);
    return 0;
}
