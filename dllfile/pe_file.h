// A PE file read from disk, as the loader has not yet seen it: what it is (machine, DLL or program), the
// DLLs it imports, its exports, and what a build with symbols leaves in it for the reader of a crash: the
// COFF symbol table's functions and the DWARF sections (.debug_line and the string sections it uses).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dllfile {

struct PeSection {
    std::string name; // long names ("/4") already looked up in the string table
    uint32_t rva = 0, virtualSize = 0;
    uint32_t fileOffset = 0, fileSize = 0;
    bool code = false;
};

// A DLL the file imports from, and the functions it takes from it ("#12" for one by ordinal).
struct PeImport {
    std::string dll;
    std::vector<std::string> functions;
};

// A function by its start and, for one from the symbol table, its end: the next symbol's start, or the end
// of its object's code, whichever comes first (an export's end is not known: 0).
struct PeFunction {
    uint32_t rva;
    std::string name; // as the symbol table or the export table writes it
    uint32_t end = 0;
};

struct PeFile {
    bool isPe = false; // false: not a Windows executable at all (no MZ or PE header)
    uint16_t machine = 0;
    uint16_t magic = 0; // 0x10b for 32 bits, 0x20b for 64
    bool isDll = false;
    uint32_t imageBase = 0; // 32-bit images only
    std::vector<PeSection> sections;
    std::vector<PeImport> imports;   // in table order
    std::vector<PeFunction> symbols; // COFF function symbols, sorted by address
    std::vector<PeFunction> exports; // exported functions, sorted by address
    std::vector<uint8_t> bytes;      // the whole file, for the DWARF reader

    const PeSection* Section(const std::string& name) const;
    const PeSection* SectionAt(uint32_t rva) const;
    // The raw bytes of a section, empty when it has none.
    std::vector<uint8_t> Contents(const PeSection* section) const;
};

// Reads the file at `path`; false only when it cannot be read. A file that is not PE reads with isPe false.
bool ReadPeFile(const std::string& path, PeFile& file);

// "x86 (32-bit)", "x64 (64-bit)", "ARM64 (64-bit)", ... for a COFF machine code.
std::string MachineName(uint16_t machine);

} // namespace dllfile
