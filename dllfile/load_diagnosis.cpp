#include "dllfile/load_diagnosis.h"

#include "dllfile/pe_file.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

namespace dllfile {

namespace {

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string SystemFolder() {
    char folder[MAX_PATH] = {};
    GetSystemDirectoryA(folder, MAX_PATH);
    return folder;
}

std::string WindowsFolder() {
    char folder[MAX_PATH] = {};
    GetWindowsDirectoryA(folder, MAX_PATH);
    return folder;
}

// Where the loader looks for a DLL that a DLL loaded by its full path needs, in its order: the
// program's folder, the system folder, the Windows folder, the current folder, then PATH.
std::vector<std::string> SearchFolders() {
    char program[MAX_PATH] = {}, current[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    GetCurrentDirectoryA(MAX_PATH, current);
    std::vector<std::string> folders = {FolderOf(program), SystemFolder(), WindowsFolder(), current};
    char path[32768] = {};
    const DWORD length = GetEnvironmentVariableA("PATH", path, sizeof path);
    std::string rest(path, length < sizeof path ? length : 0);
    for (std::size_t start = 0; start <= rest.size();) {
        const std::size_t end = std::min(rest.find(';', start), rest.size());
        if (end > start) {
            folders.push_back(rest.substr(start, end - start));
        }
        start = end + 1;
    }
    return folders;
}

bool InWindowsFolders(const std::string& path) {
    const std::string folder = Lower(FolderOf(path));
    return folder == Lower(SystemFolder()) || folder == Lower(WindowsFolder());
}

// The file the loader would take for `name`, or empty; "loaded" for one this process already holds.
std::string Locate(const std::string& name) {
    const std::string lower = Lower(name);
    // API sets are names, not files: Windows resolves them itself.
    if (lower.rfind("api-ms-win-", 0) == 0 || lower.rfind("ext-ms-", 0) == 0) {
        return "loaded";
    }
    if (GetModuleHandleA(name.c_str()) != nullptr) {
        return "loaded";
    }
    for (const std::string& folder : SearchFolders()) {
        const std::string candidate = folder + "\\" + name;
        if (IsFile(candidate)) {
            return candidate;
        }
    }
    return "";
}

// Each DLL that `path` needs, directly or through others, that cannot be found: "X" or "Y, which needs X".
void FindMissing(const std::string& path, const std::string& chain, std::set<std::string>& seen,
                 std::vector<std::string>& missing, std::vector<std::string>& besidePlugin,
                 const std::string& pluginFolder) {
    PeFile file;
    if (!ReadPeFile(path, file) || !file.isPe) {
        return;
    }
    for (const PeImport& import : file.imports) {
        const std::string& name = import.dll;
        if (!seen.insert(Lower(name)).second) {
            continue;
        }
        const std::string found = Locate(name);
        const std::string link = chain.empty() ? name : chain + ", which needs " + name;
        if (found.empty()) {
            missing.push_back(link);
            if (IsFile(pluginFolder + "\\" + name)) {
                besidePlugin.push_back(name);
            }
        } else if (found != "loaded" && !InWindowsFolders(found)) {
            FindMissing(found, link, seen, missing, besidePlugin, pluginFolder);
        }
    }
}

// Each function that `path`, or a DLL of the author's that it needs, imports from a DLL that lacks it:
// "X lacks F, which Y imports from it".
void FindMissingFunctions(const std::string& path, std::set<std::string>& seen,
                          std::vector<std::string>& lacking) {
    PeFile file;
    if (!ReadPeFile(path, file) || !file.isPe) {
        return;
    }
    for (const PeImport& import : file.imports) {
        const std::string found = Locate(import.dll);
        if (found.empty()) {
            continue;
        }
        HMODULE module = found == "loaded"
                             ? GetModuleHandleA(import.dll.c_str())
                             : LoadLibraryExA(found.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
        if (module == nullptr) {
            continue;
        }
        for (const std::string& function : import.functions) {
            const LPCSTR wanted = function[0] == '#'
                                      ? MAKEINTRESOURCEA(std::strtoul(function.c_str() + 1, nullptr, 10))
                                      : function.c_str();
            if (GetProcAddress(module, wanted) == nullptr) {
                lacking.push_back(import.dll + " lacks " + function + ", which " + NameOf(path) +
                                  " imports from it");
            }
        }
        // A DLL of the author's is looked into in turn, also one already loaded (as the plug-in's own
        // DLLs are, once the plug-in is).
        std::string where = found;
        char loadedFrom[MAX_PATH] = {};
        if (found == "loaded" && GetModuleFileNameA(module, loadedFrom, MAX_PATH) != 0) {
            where = loadedFrom;
        }
        if (found != "loaded") {
            FreeLibrary(module);
        }
        if (where != "loaded" && !InWindowsFolders(where) && seen.insert(Lower(where)).second) {
            FindMissingFunctions(where, seen, lacking);
        }
    }
}

std::string WindowsText(DWORD code) {
    char text[512] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        code, 0, text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

} // namespace

std::vector<std::string> MissingFunctions(const std::string& path) {
    std::set<std::string> seen;
    std::vector<std::string> lacking;
    FindMissingFunctions(path, seen, lacking);
    return lacking;
}

std::string ImageProblem(const std::string& path) {
    if (!IsFile(path)) {
        return "no such file";
    }
    PeFile file;
    if (!ReadPeFile(path, file)) {
        return "cannot be read";
    }
    if (!file.isPe) {
        return "not a Windows DLL: the file has no PE header";
    }
    if (file.machine != 0x14c || file.magic != 0x10b) {
        const bool wide = file.magic == 0x20b;
        return std::string(wide ? "a 64-bit " : "a ") + (file.isDll ? "DLL" : "program") + " for " +
               MachineName(file.machine) +
               ", where the host is a 32-bit x86 program that loads only 32-bit "
               "x86 DLLs: build the plug-in for 32-bit x86 (i686-w64-mingw32-gcc, or the Win32 platform)";
    }
    if (!file.isDll) {
        return "a program (an .exe), not a DLL: build the plug-in as a DLL (with MinGW, -shared)";
    }
    return "";
}

std::string LoadFailure(const std::string& path, DWORD code) {
    switch (code) {
    case ERROR_MOD_NOT_FOUND: {
        if (!IsFile(path)) {
            return "no such file";
        }
        std::set<std::string> seen = {Lower(NameOf(path))};
        std::vector<std::string> missing, beside;
        FindMissing(path, "", seen, missing, beside, FolderOf(path));
        if (missing.empty()) {
            return "a DLL it needs cannot be found or loaded (Windows error 126)";
        }
        std::string text = "it needs ";
        for (std::size_t i = 0; i < missing.size(); ++i) {
            text += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
        }
        text += missing.size() == 1 ? ", which cannot be found" : ", which cannot be found";
        text += " (looked for beside parvex-host.exe, in the system and Windows folders, the current folder "
                "and along PATH, as Windows does)";
        for (const std::string& name : beside) {
            text += "; " + name +
                    " lies beside the plug-in, where Windows does not look for the DLLs that "
                    "a DLL loaded from elsewhere needs";
        }
        return text;
    }
    case ERROR_DLL_INIT_FAILED:
        return "Windows refused to load it because its entry procedure (DllMain), or that of a DLL it "
               "needs, returned FALSE for DLL_PROCESS_ATTACH; DllMain must return TRUE to be loaded";
    case ERROR_PROC_NOT_FOUND: {
        const std::vector<std::string> lacking = MissingFunctions(path);
        std::string text;
        for (const std::string& one : lacking) {
            text += (text.empty() ? "" : "; ") + one;
        }
        return (text.empty() ? std::string("a DLL it needs lacks a function it imports") : text) +
               " (the DLL that Windows found is another version than the one it was linked with)";
    }
    case ERROR_BAD_EXE_FORMAT: return "not a 32-bit Windows DLL";
    default: {
        const std::string text = WindowsText(code);
        return "cannot be loaded" + (text.empty() ? std::string() : ": " + text) + " (Windows error " +
               std::to_string(code) + ")";
    }
    }
}

} // namespace dllfile
