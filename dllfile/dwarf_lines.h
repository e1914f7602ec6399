// The line table that a build with -g leaves in .debug_line (DWARF 2 to 5; GCC 12 and 14 write 4 or
// 5, and a DLL may mix them, its runtime's objects being built apart): which source file and line each
// address of the code came from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dllfile {

struct SourceLine {
    std::string file; // as the compiler recorded it, joined to its directory where that is known
    unsigned line = 0;
};

class LineTable {
  public:
    // The three sections' contents (the string sections may be empty); addresses are the image's as
    // linked, at its preferred base.
    void Read(const std::vector<uint8_t>& debugLine, const std::vector<uint8_t>& lineStrings,
              const std::vector<uint8_t>& strings);
    // The line of the instruction at `address`; false when no sequence covers it.
    bool Find(uint64_t address, SourceLine& line) const;
    bool Empty() const { return ranges_.empty(); }

  private:
    struct Range {
        uint64_t start, end;
        unsigned file; // into files_
        unsigned line;
    };
    std::vector<std::string> files_;
    std::vector<Range> ranges_; // sorted by start
};

} // namespace dllfile
