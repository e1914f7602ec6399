// Reading and patching the tables of a loaded PE image: what a module exports and imports, and a way
// to put a stand-in behind one of its imports.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

namespace standin {

struct ExportedName {
    unsigned ordinal;
    std::string name;
};

struct ExportTable {
    unsigned ordinalBase = 0;
    unsigned functionCount = 0;
    std::vector<ExportedName> names;
};

struct ImportedDll {
    std::string name;
    std::vector<std::string> functions; // an import by ordinal reads "#<ordinal>"
};

ExportTable ReadExports(HMODULE module);
std::vector<std::string> ReadImportedDlls(HMODULE module);
// Every DLL the module imports from, each with the functions it takes from it, in table order.
std::vector<ImportedDll> ReadImports(HMODULE module);
// The headers of the mapped image, as the loader saw them.
const IMAGE_NT_HEADERS& NtHeaders(HMODULE module);

// Points the module's import of `function` from `dll` (compared case-insensitively) at `replacement`
// and gives the previous address, or null when the module does not import it by that name or is no longer
// loaded.
void* PatchImport(HMODULE module, const char* dll, const char* function, void* replacement);

} // namespace standin
