/*
 * Decodes DWARF line tables, versions 2 to 5, into address ranges that carry a file and a line.
 * LineTable::Read goes through the section unit by unit: it reads a unit's header and file list
 * through a Cursor, then runs its line program, whose rows become entries of ranges_ that refer to
 * files_ by index. The ranges are sorted once all units are done, and Find's binary search depends
 * on that order.
 */
#include "dllfile/dwarf_lines.h"

#include <algorithm>

namespace dllfile {

namespace {

// Reads a section front to back; past its end every read gives 0 and marks it spent.
struct Cursor {
    const std::vector<uint8_t>& bytes;
    std::size_t at;
    std::size_t end;
    bool bad = false;

    // Little-endian, lowest byte first: the bytes 34 12 give 0x1234. A read that does not fit
    // consumes what is left, so loops that test the position or the bad flag come to an end. The
    // size must not exceed 8, the width of the result.
    uint64_t Fixed(unsigned size) {
        if (at + size > end) {
            bad = true;
            at = end;
            return 0;
        }
        uint64_t value = 0;
        for (unsigned i = 0; i < size; ++i) {
            value |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
        }
        at += size;
        return value;
    }
    // LEB128: seven bits a byte, lowest group first, with the top bit set while more follow. E5 8E
    // 26 gives 0x65 + (0x0e << 7) + (0x26 << 14) = 624485. Bytes beyond 64 bits are consumed but
    // add nothing, since a shift that wide is undefined.
    uint64_t Unsigned() {
        uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const uint64_t byte = Fixed(1);
            if (shift < 64) {
                value |= (byte & 0x7f) << shift;
            }
            if ((byte & 0x80) == 0 || bad) {
                return value;
            }
        }
    }
    int64_t Signed() {
        int64_t value = 0;
        unsigned shift = 0;
        uint64_t byte = 0;
        do {
            byte = Fixed(1);
            if (shift < 64) {
                value |= static_cast<int64_t>(byte & 0x7f) << shift;
            }
            shift += 7;
        } while ((byte & 0x80) != 0 && !bad);
        // Bit 0x40 of the last byte is the sign, and it fills all the bits above those read. The
        // single byte 7f gives 127 with shift 7; or-ing in -128 makes it -1.
        if (shift < 64 && (byte & 0x40) != 0) {
            value |= -(static_cast<int64_t>(1) << shift);
        }
        return value;
    }
    std::string Text() {
        std::string text;
        while (at < end && bytes[at] != 0) {
            text += static_cast<char>(bytes[at++]);
        }
        // Reaching the end without a terminating zero marks the cursor bad. The step past the zero
        // is taken even then, which leaves the position beyond the end, where further reads fail
        // as well.
        if (at >= end) {
            bad = true;
        }
        ++at;
        return text;
    }
};

// An offset outside the section gives an empty string, and a string without a zero stops at the
// section's end.
std::string TextAt(const std::vector<uint8_t>& section, uint64_t offset) {
    std::string text;
    for (std::size_t i = static_cast<std::size_t>(offset); i < section.size() && section[i] != 0; ++i) {
        text += static_cast<char>(section[i]);
    }
    return text;
}

// Accepts both Unix and Windows forms, including a drive letter, as MinGW builds may record
// either.
bool Absolute(const std::string& path) {
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}

std::string Joined(const std::string& directory, const std::string& name) {
    if (directory.empty() || Absolute(name)) {
        return name;
    }
    const char last = directory.back();
    return directory + (last == '/' || last == '\\' ? "" : "/") + name;
}

// DWARF's forms that a line table header may use for its directories and files.
constexpr unsigned kFormBlock = 0x09, kFormData1 = 0x0b, kFormData2 = 0x05, kFormData4 = 0x06,
                   kFormData8 = 0x07, kFormData16 = 0x1e, kFormString = 0x08, kFormStrp = 0x0e,
                   kFormLineStrp = 0x1f, kFormUdata = 0x0f;
constexpr unsigned kPath = 1, kDirectoryIndex = 2;

// One entry of a DWARF 5 directory or file list: its path and its directory's index.
bool ReadEntry(Cursor& c, const std::vector<std::pair<uint64_t, uint64_t>>& format,
               const std::vector<uint8_t>& lineStrings, const std::vector<uint8_t>& strings,
               std::string& path, uint64_t& directory) {
    // The header's format list says which fields an entry has and how they are encoded. Fields
    // other than the path and the directory index still have to be read, because only that moves
    // the cursor to the next field.
    for (const auto& [content, form] : format) {
        std::string text;
        uint64_t number = 0;
        switch (form) {
        case kFormString: text = c.Text(); break;
        case kFormLineStrp: text = TextAt(lineStrings, c.Fixed(4)); break;
        case kFormStrp: text = TextAt(strings, c.Fixed(4)); break;
        case kFormUdata: number = c.Unsigned(); break;
        case kFormData1: number = c.Fixed(1); break;
        case kFormData2: number = c.Fixed(2); break;
        case kFormData4: number = c.Fixed(4); break;
        case kFormData8: number = c.Fixed(8); break;
        // A 16-byte value, such as a file's MD5 sum, is read in two halves because Fixed gives at
        // most 8 bytes.
        case kFormData16: c.Fixed(8), c.Fixed(8); break;
        case kFormBlock: c.at = std::min(c.end, c.at + static_cast<std::size_t>(c.Unsigned())); break;
        default: return false; // a form this reader does not know: the rest cannot be found
        }
        if (content == kPath) {
            path = text;
        } else if (content == kDirectoryIndex) {
            directory = number;
        }
    }
    return !c.bad;
}

} // namespace

void LineTable::Read(const std::vector<uint8_t>& debugLine, const std::vector<uint8_t>& lineStrings,
                     const std::vector<uint8_t>& strings) {
    files_.clear();
    ranges_.clear();
    std::size_t unit = 0;
    while (unit + 4 <= debugLine.size()) {
        Cursor c{debugLine, unit, debugLine.size()};
        uint64_t length = c.Fixed(4);
        unsigned offsetSize = 4;
        // This value is not a length but the mark of 64-bit DWARF: the real length follows in 8
        // bytes, and the header length field grows to 8 bytes too.
        if (length == 0xffffffff) {
            length = c.Fixed(8);
            offsetSize = 8;
        }
        // A length that runs past the section leaves no way to find the next unit, so reading
        // stops; units already decoded are kept.
        if (c.bad || length > debugLine.size() - c.at) {
            break;
        }
        const std::size_t unitEnd = c.at + static_cast<std::size_t>(length);
        // Set before the rest is looked at, so that each continue below goes on with the next
        // unit.
        unit = unitEnd;
        // Narrows the cursor to this unit, so a damaged header or program cannot read on into its
        // neighbour.
        c.end = unitEnd;
        const unsigned version = static_cast<unsigned>(c.Fixed(2));
        if (version < 2 || version > 5) {
            continue;
        }
        unsigned addressSize = 4;
        if (version >= 5) {
            addressSize = static_cast<unsigned>(c.Fixed(1));
            c.Fixed(1); // segment selector size
        }
        const uint64_t headerLength = c.Fixed(offsetSize);
        // The header length counts from just after its own field. The program's start is taken
        // from it, not from where the file lists end, so header data that is not read here does no
        // harm.
        const std::size_t program = c.at + static_cast<std::size_t>(headerLength);
        const unsigned minInstruction = static_cast<unsigned>(c.Fixed(1));
        if (version >= 4) {
            c.Fixed(1); // operations per instruction: 1 on x86
        }
        const bool defaultIsStmt = c.Fixed(1) != 0;
        // Signed, because a special opcode may also move the line backwards.
        const auto lineBase = static_cast<int8_t>(c.Fixed(1));
        const unsigned lineRange = static_cast<unsigned>(c.Fixed(1));
        const unsigned opcodeBase = static_cast<unsigned>(c.Fixed(1));
        std::vector<unsigned> opcodeLengths;
        // Standard opcodes are numbered from 1, so the operand count of opcode n is at index n -
        // 1.
        for (unsigned i = 1; i < opcodeBase; ++i) {
            opcodeLengths.push_back(static_cast<unsigned>(c.Fixed(1)));
        }
        // lineRange is a divisor in the program below, so a zero must not get that far.
        if (c.bad || lineRange == 0 || program > unitEnd) {
            continue;
        }

        // The unit's files as indexes into files_: from 1 up to DWARF 4, from 0 in DWARF 5.
        std::vector<std::string> directories;
        std::vector<unsigned> files;
        // Maps the unit's own file number to a place in files_, which all units share. An unknown
        // directory index leaves the bare name. The directories must be complete before the first
        // call.
        const auto addFile = [&](const std::string& name, uint64_t directory) {
            files.push_back(static_cast<unsigned>(files_.size()));
            files_.push_back(Joined(directory < directories.size() ? directories[directory] : "", name));
        };
        if (version < 5) {
            directories.push_back(""); // the compilation's own directory, which the table does not give
            // An empty string ends the directory list, and an empty name ends the file list after
            // it.
            for (std::string d = c.Text(); !d.empty() && !c.bad; d = c.Text()) {
                directories.push_back(d);
            }
            files.push_back(0); // index 0 names no file before DWARF 5
            files_.emplace_back();
            for (std::string name = c.Text(); !name.empty() && !c.bad; name = c.Text()) {
                const uint64_t directory = c.Unsigned();
                c.Unsigned(); // time
                c.Unsigned(); // size
                addFile(name, directory);
            }
        } else {
            bool readable = true;
            // Two lists of the same shape follow each other, directories and then files, each with
            // its own format description.
            for (int list = 0; list < 2 && readable; ++list) {
                std::vector<std::pair<uint64_t, uint64_t>> format(c.Fixed(1));
                for (auto& [content, form] : format) {
                    content = c.Unsigned();
                    form = c.Unsigned();
                }
                const uint64_t count = c.Unsigned();
                for (uint64_t i = 0; i < count && readable; ++i) {
                    std::string path;
                    uint64_t directory = 0;
                    readable = ReadEntry(c, format, lineStrings, strings, path, directory);
                    if (list == 0) {
                        directories.push_back(path);
                    } else {
                        addFile(path, directory);
                    }
                }
            }
            if (!readable) {
                continue;
            }
        }

        // The line number program: a state machine whose rows give each address its line.
        c.at = program;
        uint64_t address = 0;
        unsigned file = 1, line = 1;
        bool haveRow = false;
        uint64_t rowAddress = 0;
        unsigned rowFile = 0, rowLine = 0;
        const auto row = [&](bool endSequence) {
            // A row closes the one before it: that row covers the addresses up to this one.
            if (haveRow && address > rowAddress && rowAddress != 0) {
                ranges_.push_back(
                    {rowAddress, address, rowFile < files.size() ? files[rowFile] : 0, rowLine});
            }
            haveRow = !endSequence;
            rowAddress = address;
            rowFile = file;
            rowLine = line;
        };
        const auto reset = [&] {
            address = 0;
            file = 1;
            line = 1;
        };
        (void)defaultIsStmt;
        while (c.at < unitEnd && !c.bad) {
            const unsigned opcode = static_cast<unsigned>(c.Fixed(1));
            // A special opcode moves address and line together and emits a row. With opcodeBase
            // 13, lineBase -5 and lineRange 14, opcode 75 gives adjusted 62: the address grows by
            // 62 / 14 = 4 instruction units and the line by -5 + 62 % 14 = 1.
            if (opcode >= opcodeBase) {
                const unsigned adjusted = opcode - opcodeBase;
                address += static_cast<uint64_t>(adjusted / lineRange) * minInstruction;
                line += static_cast<int>(lineBase) + static_cast<int>(adjusted % lineRange);
                row(false);
                continue;
            }
            switch (opcode) {
            case 0: {
                const uint64_t size = c.Unsigned();
                // The size counts the extended opcode's own byte. Going to this position
                // afterwards skips extended opcodes that are not handled here, along with operands
                // left unread.
                const std::size_t next = c.at + static_cast<std::size_t>(size);
                const unsigned extended = size != 0 ? static_cast<unsigned>(c.Fixed(1)) : 0;
                if (extended == 1) {
                    // The row has to be closed before the reset, as it needs the sequence's final
                    // address.
                    row(true);
                    reset();
                } else if (extended == 2) {
                    // The operand is what remains of the size after the opcode byte: size 5 means
                    // a 4-byte address. The fallback keeps an oversized count away from Fixed.
                    address = c.Fixed(static_cast<unsigned>(size - 1 <= 8 ? size - 1 : addressSize));
                }
                c.at = std::min(next, unitEnd);
                break;
            }
            case 1: row(false); break;
            case 2: address += c.Unsigned() * minInstruction; break;
            case 3: line += static_cast<int>(c.Signed()); break;
            case 4: file = static_cast<unsigned>(c.Unsigned()); break;
            case 5: c.Unsigned(); break;
            // Advances the address as special opcode 255 would, but leaves the line alone and
            // emits no row. With the numbers above, that is (255 - 13) / 14 = 17 units.
            case 8: address += static_cast<uint64_t>((255 - opcodeBase) / lineRange) * minInstruction; break;
            // The one advance that is not scaled by the minimum instruction length: its operand is
            // a plain 2-byte count.
            case 9: address += c.Fixed(2); break;
            case 6:
            case 7:
            case 10:
            case 11: break;
            default:
                // An opcode unknown here is skipped by means of the header's operand counts, each
                // operand being a LEB128 number.
                for (unsigned i = 0; i < opcodeLengths[opcode - 1]; ++i) {
                    c.Unsigned();
                }
            }
        }
    }
    // Stable, so ranges with the same start keep the order they were read in; Find, walking
    // backwards, tries the one read last first.
    std::stable_sort(ranges_.begin(), ranges_.end(),
                     [](const Range& a, const Range& b) { return a.start < b.start; });
}

bool LineTable::Find(uint64_t address, SourceLine& line) const {
    // Gives the first range that starts after the address, so the candidates are those before it.
    // With 0x1000-0x1040 and 0x1010-0x1014, address 0x1020 is past the end of the second, and the
    // step back finds the first.
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                                  [](uint64_t a, const Range& r) { return a < r.start; });
    // Ranges of different sequences may overlap (code discarded at link time keeps its rows): the
    // closest start wins.
    while (after != ranges_.begin()) {
        --after;
        if (address < after->end) {
            line.file = files_[after->file];
            line.line = after->line;
            return true;
        }
        // Limits the walk for an address that no range covers: once a range that misses it starts
        // more than 0x100000 bytes below, the search gives up instead of going through the whole
        // table.
        if (after->start + 0x100000 < address) {
            break;
        }
    }
    return false;
}

} // namespace dllfile
