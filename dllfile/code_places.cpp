/*
 * Turns an address in a loaded module into a short note in brackets for a message. CodeOrigin
 * finds the module, gets what OriginsOf read from its file, makes the address an offset from the
 * module's base, and then tries the symbols, the line table alone and the exports, in that order.
 * What was read stays in g_modules for later calls, and PreloadCodeOrigins fills the same map
 * ahead of time.
 */
#include "dllfile/code_places.h"

#include "dllfile/dwarf_lines.h"
#include "dllfile/pe_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <windows.h>

namespace dllfile {

namespace {

struct ModuleOrigins {
    PeFile file;
    LineTable lines;
};

// A null value records a module that is not to be read or could not be, so its file is not tried
// again. Nothing is erased here, so the pointers OriginsOf hands out stay valid.
std::map<std::pair<uintptr_t, std::string>, std::unique_ptr<ModuleOrigins>> g_modules;

HMODULE ModuleAt(const void* address) {
    HMODULE module = nullptr;
    // With UNCHANGED_REFCOUNT the handle comes without a reference: there is nothing to free, and
    // it does not keep the module loaded.
    if (address == nullptr || !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                      GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                  static_cast<LPCSTR>(address), &module)) {
        return nullptr;
    }
    return module;
}

// Windows' own DLLs (Wine's builtins among them) are not the author's to read.
bool IsSystemModule(const std::string& path) {
    char system[MAX_PATH] = {}, windows[MAX_PATH] = {};
    GetSystemDirectoryA(system, MAX_PATH);
    GetWindowsDirectoryA(windows, MAX_PATH);
    // The system folder has to come first, because the first folder that matches decides.
    // C:\Windows\System32\kernel32.dll matches it and has no further backslash, so it counts as
    // Windows' own; tested against C:\Windows first, the backslash after System32 would make the
    // answer false.
    for (const char* folder : {system, windows}) {
        const std::size_t n = std::strlen(folder);
        // The length test comes first so that path[n] exists; the separator test keeps C:\Windows
        // from matching C:\WindowsOld.
        if (n != 0 && path.size() > n &&
            CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, path.c_str(), static_cast<int>(n), folder,
                           static_cast<int>(n)) == CSTR_EQUAL &&
            (path[n] == '\\' || path[n] == '/')) {
            return path.find('\\', n + 1) == std::string::npos;
        }
    }
    return false;
}

const ModuleOrigins* OriginsOf(HMODULE module) {
    // Keyed by place and file: another DLL may be loaded where an unloaded one was.
    char path[MAX_PATH] = {};
    if (GetModuleFileNameA(module, path, MAX_PATH) == 0) {
        return nullptr;
    }
    const std::pair<uintptr_t, std::string> key{reinterpret_cast<uintptr_t>(module), path};
    auto known = g_modules.find(key);
    if (known != g_modules.end()) {
        return known->second.get();
    }
    std::unique_ptr<ModuleOrigins> origins;
    if (!IsSystemModule(path)) {
        origins = std::make_unique<ModuleOrigins>();
        if (!ReadPeFile(path, origins->file) || !origins->file.isPe) {
            origins.reset();
        } else {
            const PeFile& file = origins->file;
            origins->lines.Read(file.Contents(file.Section(".debug_line")),
                                file.Contents(file.Section(".debug_line_str")),
                                file.Contents(file.Section(".debug_str")));
            // The line table has been decoded by now, so the raw bytes can go. The sections,
            // symbols and exports stay, as CodeOrigin looks them up.
            origins->file.bytes.clear();
            origins->file.bytes.shrink_to_fit();
        }
    }
    return g_modules.emplace(key, std::move(origins)).first->second.get();
}

// The function whose code holds `rva`: the last one that starts at or before it in the same section.
const PeFunction* FunctionAt(const PeFile& file, const std::vector<PeFunction>& functions, uint32_t rva) {
    const PeSection* section = file.SectionAt(rva);
    if (section == nullptr || !section->code) {
        return nullptr;
    }
    const PeFunction* found = nullptr;
    for (const PeFunction& function : functions) {
        // Stopping here relies on the list being sorted by rising rva.
        if (function.rva > rva) {
            break;
        }
        found = &function;
    }
    // Without the section check, an address before the first function of its section would be
    // given to the last function of an earlier one.
    return found != nullptr && file.SectionAt(found->rva) == section ? found : nullptr;
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
    return text;
}

} // namespace

// Takes the module's base address, not just an address inside it: unlike CodeOrigin, it does not
// go through ModuleAt.
void PreloadCodeOrigins(const void* module) {
    OriginsOf(static_cast<HMODULE>(const_cast<void*>(module)));
}

std::string CodeOrigin(const void* address, bool returnAddress) {
    HMODULE module = ModuleAt(address);
    const ModuleOrigins* origins = module != nullptr ? OriginsOf(module) : nullptr;
    if (origins == nullptr) {
        return "";
    }
    // A return address points after the call, which may already be another function or line when
    // the call came last. One byte less falls inside the call: for a five-byte call at 0x1000 the
    // return address is 0x1005 and 0x1004 is looked up.
    const auto offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address) -
                                              reinterpret_cast<uintptr_t>(module) - (returnAddress ? 1 : 0));
    const PeFile& file = origins->file;
    const PeSection* section = file.SectionAt(offset);
    if (section == nullptr || !section->code) {
        return ""; // data: no function to name
    }
    SourceLine line;
    // The line table holds addresses as linked, so the offset is added to the file's preferred
    // base, not to where the module was loaded. With a base of 0x10000000, a module loaded at
    // 0x6a000000 and address 0x6a001234, the look-up is for 0x10001234.
    const bool lineKnown = origins->lines.Find(static_cast<uint64_t>(file.imageBase) + offset, line);
    const std::string at = lineKnown ? line.file + ":" + std::to_string(line.line) : std::string();
    if (const PeFunction* function = FunctionAt(file, file.symbols, offset)) {
        if (offset < function->end) {
            return " (in " + ReadableSymbol(function->name) + (at.empty() ? "" : ", " + at) + ")";
        }
        // Code after a function's end that has no function symbol of its own, such as libgcc's stack
        // probe: the nearest function before it is not where it is.
        return " (no symbol" + (at.empty() ? std::string() : ", " + at) + ": " + Hex(offset - function->end) +
               " bytes past the end of " + ReadableSymbol(function->name) + ")";
    }
    if (lineKnown) {
        return " (at " + at + ")";
    }
    const std::string advice =
        "the DLL carries no symbols: build it with -g and without -s for the function, "
        "file and line";
    // Exports are used without an end, so the distance from the export's start is shown to let the
    // reader judge whether the address is really in it.
    if (const PeFunction* exported = FunctionAt(file, file.exports, offset)) {
        return " (in " + exported->name + (offset != exported->rva ? "+" + Hex(offset - exported->rva) : "") +
               ", the nearest export before it; " + advice + ")";
    }
    return " (" + advice + ")";
}

std::string ReadableSymbol(const std::string& symbol) {
    std::string name = symbol;
    // Drops one underscore only, the one 32-bit Windows puts before C names. __Z3foov becomes
    // _Z3foov, which the test below recognises and demangles to foo(); _main becomes main.
    if (name.size() > 1 && name[0] == '_') {
        name.erase(0, 1);
    }
    if (name.rfind("_Z", 0) == 0) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
        if (status == 0 && demangled != nullptr) {
            name = demangled;
        }
        // The demangler allocates its result with malloc, so it is freed here after the copy; on
        // failure the pointer is null and the name stays mangled.
        std::free(demangled);
    }
    return name;
}

} // namespace dllfile
