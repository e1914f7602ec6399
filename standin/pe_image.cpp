/*
 * Walks the header tables of a module mapped into this process, where an RVA is simply an offset
 * from the module handle. NtHeaders leads to the data directories, from which the export and
 * import readers copy names into strings of their own, so their results outlive the module.
 * PatchImport follows the same import descriptors but overwrites one slot of the address table;
 * calling it again with the address it returned puts the old target back.
 */
#include "standin/pe_image.h"

#include <utility>

namespace standin {

namespace {

// A module handle obtained from a normal load is the address of the image's first byte.
const BYTE* Base(HMODULE module) {
    return reinterpret_cast<const BYTE*>(module);
}

const IMAGE_DATA_DIRECTORY& Directory(HMODULE module, int index) {
    return NtHeaders(module).OptionalHeader.DataDirectory[index];
}

template <typename T> const T* At(HMODULE module, DWORD rva) {
    return reinterpret_cast<const T*>(Base(module) + rva);
}

} // namespace

const IMAGE_NT_HEADERS& NtHeaders(HMODULE module) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    return *reinterpret_cast<const IMAGE_NT_HEADERS*>(Base(module) + dos->e_lfanew);
}

ExportTable ReadExports(HMODULE module) {
    ExportTable table;
    const IMAGE_DATA_DIRECTORY& dir = Directory(module, IMAGE_DIRECTORY_ENTRY_EXPORT);
    // No export directory: the table comes back with zero counts and no names.
    if (dir.VirtualAddress == 0) {
        return table;
    }
    const auto* exports = At<IMAGE_EXPORT_DIRECTORY>(module, dir.VirtualAddress);
    table.ordinalBase = exports->Base;
    table.functionCount = exports->NumberOfFunctions;
    const auto* names = At<DWORD>(module, exports->AddressOfNames);
    const auto* ordinals = At<WORD>(module, exports->AddressOfNameOrdinals);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        // The table holds zero-based indexes, so the base is added to get the public ordinal: base
        // 1 and index 4 give 5. Functions exported without a name count in functionCount but do
        // not appear here.
        table.names.push_back({exports->Base + ordinals[i], At<char>(module, names[i])});
    }
    return table;
}

std::vector<ImportedDll> ReadImports(HMODULE module) {
    std::vector<ImportedDll> dlls;
    const IMAGE_DATA_DIRECTORY& dir = Directory(module, IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (dir.VirtualAddress == 0) {
        return dlls;
    }
    for (const auto* desc = At<IMAGE_IMPORT_DESCRIPTOR>(module, dir.VirtualAddress); desc->Name != 0;
         ++desc) {
        ImportedDll dll{At<char>(module, desc->Name), {}};
        // Only the lookup table still holds names once the loader has filled in the addresses.
        if (desc->OriginalFirstThunk == 0) {
            dll.functions.emplace_back("(no lookup table)");
            dlls.push_back(std::move(dll));
            continue;
        }
        // The table ends with a zero entry. Each other entry holds either an ordinal, marked by
        // its top bit, or the RVA of a hint and name.
        for (const auto* lookup = At<IMAGE_THUNK_DATA>(module, desc->OriginalFirstThunk);
             lookup->u1.AddressOfData != 0; ++lookup) {
            if (IMAGE_SNAP_BY_ORDINAL(lookup->u1.Ordinal)) {
                dll.functions.push_back("#" + std::to_string(IMAGE_ORDINAL(lookup->u1.Ordinal)));
            } else {
                const auto* byName = At<IMAGE_IMPORT_BY_NAME>(module, lookup->u1.AddressOfData);
                dll.functions.emplace_back(reinterpret_cast<const char*>(byName->Name));
            }
        }
        dlls.push_back(std::move(dll));
    }
    return dlls;
}

// One entry for each descriptor, so a DLL that has two is listed twice.
std::vector<std::string> ReadImportedDlls(HMODULE module) {
    std::vector<std::string> dlls;
    for (const ImportedDll& dll : ReadImports(module)) {
        dlls.push_back(dll.name);
    }
    return dlls;
}

static bool IsLoaded(HMODULE module) {
    HMODULE found = nullptr;
    // The lookup is by address and takes no reference, so asking does not keep the module loaded.
    // The comparison rejects an address that now lies in the middle of some other module.
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCSTR>(module), &found) != FALSE &&
           found == module;
}

void* PatchImport(HMODULE module, const char* dll, const char* function, void* replacement) {
    // Undoing a patch after the plug-in was unloaded must not write into memory that is no longer its.
    if (!IsLoaded(module)) {
        return nullptr;
    }
    const IMAGE_DATA_DIRECTORY& dir = Directory(module, IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (dir.VirtualAddress == 0) {
        return nullptr;
    }
    for (const auto* desc = At<IMAGE_IMPORT_DESCRIPTOR>(module, dir.VirtualAddress); desc->Name != 0;
         ++desc) {
        // The search goes on to later descriptors, as the same DLL may have more than one.
        if (lstrcmpiA(At<char>(module, desc->Name), dll) != 0) {
            continue;
        }
        // The two tables run in parallel: `lookup` still has the names, `bound` the addresses the
        // loader filled in. Both must advance together, or the wrong import would be patched.
        const auto* lookup = At<IMAGE_THUNK_DATA>(module, desc->OriginalFirstThunk);
        auto* bound = const_cast<IMAGE_THUNK_DATA*>(At<IMAGE_THUNK_DATA>(module, desc->FirstThunk));
        for (; lookup->u1.AddressOfData != 0; ++lookup, ++bound) {
            // An import by ordinal carries no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(lookup->u1.Ordinal)) {
                continue;
            }
            const auto* byName = At<IMAGE_IMPORT_BY_NAME>(module, lookup->u1.AddressOfData);
            // Unlike the DLL's name, the function's name is compared with regard to case.
            if (lstrcmpA(reinterpret_cast<const char*>(byName->Name), function) != 0) {
                continue;
            }
            DWORD oldProtect = 0;
            // The address table may be read-only once the module is loaded, so it is opened for
            // this one write and then given its former protection back.
            VirtualProtect(&bound->u1.Function, sizeof bound->u1.Function, PAGE_READWRITE, &oldProtect);
            void* previous = reinterpret_cast<void*>(bound->u1.Function);
            // Redirects only calls that this module makes through its table; other modules and
            // addresses fetched with GetProcAddress keep the old target.
            bound->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&bound->u1.Function, sizeof bound->u1.Function, oldProtect, &oldProtect);
            return previous;
        }
    }
    return nullptr;
}

} // namespace standin
