#include "dllfile/pe_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace dllfile {

namespace {

uint32_t Read32(const std::vector<uint8_t>& b, std::size_t at) {
    if (at + 4 > b.size()) {
        return 0;
    }
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

uint16_t Read16(const std::vector<uint8_t>& b, std::size_t at) {
    return at + 2 > b.size() ? 0 : static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

std::string ReadText(const std::vector<uint8_t>& b, std::size_t at, std::size_t limit = 4096) {
    std::string text;
    while (at < b.size() && b[at] != 0 && text.size() < limit) {
        text += static_cast<char>(b[at++]);
    }
    return text;
}

// The file offset of an RVA, or 0 when no section holds it.
std::size_t OffsetOf(const PeFile& file, uint32_t rva) {
    const PeSection* section = file.SectionAt(rva);
    if (section == nullptr || rva - section->rva >= section->fileSize) {
        return 0;
    }
    return section->fileOffset + (rva - section->rva);
}

void SortByAddress(std::vector<PeFunction>& functions) {
    std::stable_sort(functions.begin(), functions.end(),
                     [](const PeFunction& a, const PeFunction& b) { return a.rva < b.rva; });
}

} // namespace

const PeSection* PeFile::Section(const std::string& name) const {
    for (const PeSection& section : sections) {
        if (section.name == name) {
            return &section;
        }
    }
    return nullptr;
}

const PeSection* PeFile::SectionAt(uint32_t rva) const {
    for (const PeSection& section : sections) {
        if (rva >= section.rva && rva - section.rva < std::max(section.virtualSize, section.fileSize)) {
            return &section;
        }
    }
    return nullptr;
}

std::vector<uint8_t> PeFile::Contents(const PeSection* section) const {
    if (section == nullptr || section->fileOffset >= bytes.size()) {
        return {};
    }
    const std::size_t size = std::min<std::size_t>(
        std::min(section->fileSize, section->virtualSize != 0 ? section->virtualSize : section->fileSize),
        bytes.size() - section->fileOffset);
    return {bytes.begin() + section->fileOffset, bytes.begin() + section->fileOffset + size};
}

bool ReadPeFile(const std::string& path, PeFile& file) {
    file = PeFile{};
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        return false;
    }
    file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const std::vector<uint8_t>& b = file.bytes;
    if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') {
        return true;
    }
    const uint32_t pe = Read32(b, 0x3c);
    if (pe + 24 > b.size() || std::memcmp(&b[pe], "PE\0\0", 4) != 0) {
        return true;
    }
    file.isPe = true;
    const std::size_t header = pe + 4;
    file.machine = Read16(b, header);
    const unsigned sectionCount = Read16(b, header + 2);
    const uint32_t symbolTable = Read32(b, header + 8);
    const uint32_t symbolCount = Read32(b, header + 12);
    const unsigned optionalSize = Read16(b, header + 16);
    file.isDll = (Read16(b, header + 18) & 0x2000) != 0;
    const std::size_t optional = header + 20;
    file.magic = Read16(b, optional);
    const bool pe32 = file.magic == 0x10b;
    if (pe32) {
        file.imageBase = Read32(b, optional + 28);
    }
    const std::size_t directories = optional + (pe32 ? 96 : 112);
    const std::size_t stringTable = symbolTable + static_cast<std::size_t>(symbolCount) * 18;
    const auto longName = [&](uint32_t offset) {
        return symbolTable != 0 ? ReadText(b, stringTable + offset) : std::string();
    };

    std::size_t at = optional + optionalSize;
    for (unsigned i = 0; i < sectionCount && at + 40 <= b.size(); ++i, at += 40) {
        PeSection section;
        section.name = std::string(reinterpret_cast<const char*>(&b[at]),
                                   strnlen(reinterpret_cast<const char*>(&b[at]), 8));
        if (section.name.size() > 1 && section.name[0] == '/') {
            section.name =
                longName(static_cast<uint32_t>(std::strtoul(section.name.c_str() + 1, nullptr, 10)));
        }
        section.virtualSize = Read32(b, at + 8);
        section.rva = Read32(b, at + 12);
        section.fileSize = Read32(b, at + 16);
        section.fileOffset = Read32(b, at + 20);
        section.code = (Read32(b, at + 36) & 0x20000020) != 0; // code, or executable
        file.sections.push_back(section);
    }
    if (!pe32) {
        return true;
    }

    // Imports: one descriptor of 20 bytes per DLL, ended by one of zeros.
    if (std::size_t descriptor = OffsetOf(file, Read32(b, directories + 8))) {
        for (; descriptor + 20 <= b.size() && Read32(b, descriptor + 12) != 0; descriptor += 20) {
            PeImport dll;
            if (const std::size_t name = OffsetOf(file, Read32(b, descriptor + 12))) {
                dll.dll = ReadText(b, name);
            }
            // The lookup table (or, without one, the address table as the file holds it): 4 bytes a
            // function, the top bit set for one by ordinal, else the RVA of a hint and the name.
            const uint32_t lookup =
                Read32(b, descriptor) != 0 ? Read32(b, descriptor) : Read32(b, descriptor + 16);
            std::size_t thunk = OffsetOf(file, lookup);
            for (uint32_t entry = 0;
                 thunk != 0 && (entry = Read32(b, thunk)) != 0 && dll.functions.size() < 65536; thunk += 4) {
                if ((entry & 0x80000000u) != 0) {
                    dll.functions.push_back("#" + std::to_string(entry & 0xffff));
                } else if (const std::size_t hint = OffsetOf(file, entry)) {
                    dll.functions.push_back(ReadText(b, hint + 2));
                }
            }
            file.imports.push_back(dll);
        }
    }

    // Exports by name; an export whose address lies inside the export directory is a forwarder, no code.
    const uint32_t exportRva = Read32(b, directories), exportSize = Read32(b, directories + 4);
    if (const std::size_t directory = OffsetOf(file, exportRva)) {
        const uint32_t functionCount = Read32(b, directory + 20), nameCount = Read32(b, directory + 24);
        const std::size_t functions = OffsetOf(file, Read32(b, directory + 28));
        const std::size_t names = OffsetOf(file, Read32(b, directory + 32));
        const std::size_t ordinals = OffsetOf(file, Read32(b, directory + 36));
        for (uint32_t i = 0; functions && names && ordinals && i < nameCount && i < 65536; ++i) {
            const unsigned index = Read16(b, ordinals + i * 2);
            const uint32_t rva = index < functionCount ? Read32(b, functions + index * 4) : 0;
            if (rva != 0 && (rva < exportRva || rva >= exportRva + exportSize)) {
                file.exports.push_back({rva, ReadText(b, OffsetOf(file, Read32(b, names + i * 4)))});
            }
        }
        SortByAddress(file.exports);
    }

    // The COFF symbol table that MinGW's linker keeps unless told to strip (-s): 18 bytes a symbol, each
    // followed by its auxiliary records. A function's symbol has no size there (GCC writes none), so it ends
    // where the next symbol of any kind starts in its section (a label of code without a function symbol,
    // such as libgcc's stack probe, included), or where its object's part of the section ends: a section
    // symbol (".text") with its length in its auxiliary record.
    std::vector<uint32_t> bounds;
    for (uint32_t i = 0; symbolTable != 0 && i < symbolCount; ++i) {
        const std::size_t symbol = symbolTable + static_cast<std::size_t>(i) * 18;
        if (symbol + 18 > b.size()) {
            break;
        }
        const auto sectionNumber = static_cast<int16_t>(Read16(b, symbol + 12));
        const unsigned type = Read16(b, symbol + 14);
        const unsigned storage = b[symbol + 16];
        const bool function = (type & 0x30) == 0x20 && (storage == 2 || storage == 3);
        const bool inSection =
            sectionNumber > 0 && static_cast<std::size_t>(sectionNumber) <= file.sections.size();
        if (inSection && file.sections[sectionNumber - 1].code &&
            (storage == 2 || storage == 3 || storage == 6)) {
            const uint32_t start = file.sections[sectionNumber - 1].rva + Read32(b, symbol + 8);
            bounds.push_back(start);
            // A section symbol's first auxiliary record starts with the length of the object's part.
            const bool sectionSymbol = storage == 3 && b[symbol] == '.' && b[symbol + 17] != 0;
            if (sectionSymbol && Read32(b, symbol + 18) != 0) {
                bounds.push_back(start + Read32(b, symbol + 18));
            }
        }
        if (function && inSection) {
            const std::string name = Read32(b, symbol) == 0
                                         ? longName(Read32(b, symbol + 4))
                                         : std::string(reinterpret_cast<const char*>(&b[symbol]),
                                                       strnlen(reinterpret_cast<const char*>(&b[symbol]), 8));
            file.symbols.push_back({file.sections[sectionNumber - 1].rva + Read32(b, symbol + 8), name});
        }
        i += b[symbol + 17];
    }
    SortByAddress(file.symbols);
    std::sort(bounds.begin(), bounds.end());
    for (PeFunction& function : file.symbols) {
        const PeSection* section = file.SectionAt(function.rva);
        function.end = section != nullptr ? section->rva + std::max(section->virtualSize, section->fileSize)
                                          : function.rva + 1;
        const auto next = std::upper_bound(bounds.begin(), bounds.end(), function.rva);
        if (next != bounds.end() && *next < function.end) {
            function.end = *next;
        }
    }
    return true;
}

std::string MachineName(uint16_t machine) {
    switch (machine) {
    case 0x14c: return "x86 (32-bit)";
    case 0x8664: return "x64 (64-bit)";
    case 0xaa64: return "ARM64 (64-bit)";
    case 0x1c4: return "ARM (32-bit)";
    case 0x200: return "Itanium (64-bit)";
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "machine 0x%04x", machine);
        return text;
    }
    }
}

} // namespace dllfile
