// Stands in for a loaded module's heap imports, msvcrt's malloc, calloc, realloc and free and KERNEL32's
// GlobalAlloc and GlobalFree: counts the module's allocations in one sequence over all four allocating
// procedures, can make one of them fail as it does when memory runs out, and keeps track of the blocks the
// module still holds.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>

namespace standin {

struct HeapBlock {
    void* address;
    size_t size;
};

// One at a time. The stand-ins call through to what the imports pointed at before, so other watches of the
// same imports (heap_watch.h) keep working underneath, and they are put back when this object goes.
class AllocFaults {
  public:
    // With failAt = n the module's nth allocation (counting from 1) gives null; with 0 none fails.
    // `onInjection` hears of the failed call as it is made (see Injection), on the module's thread, before
    // the module sees the null: what it prints survives the module crashing over it.
    explicit AllocFaults(HMODULE module, unsigned failAt = 0,
                         std::function<void(const std::string&)> onInjection = nullptr);
    ~AllocFaults();
    AllocFaults(const AllocFaults&) = delete;
    AllocFaults& operator=(const AllocFaults&) = delete;

    // Allocations so far, the failed one included; a realloc to size 0 frees and is not counted.
    unsigned Allocations() const;
    // The failed call, once made (empty before): which procedure, the size asked for, and where in the module
    // it was called, as offsets from the module's base of the caller and the callers' callers found on the
    // stack: "malloc(24) called from RVA 0x271ec < 0x1a2b3 < 0x1c0de".
    std::string Injection() const;
    // Blocks from malloc, calloc or realloc that were not freed again.
    std::vector<HeapBlock> LiveBlocks() const;
    // Blocks from GlobalAlloc that were not freed again.
    std::vector<void*> LiveGlobalBlocks() const;
    // Whether the module handed this block to GlobalFree, whoever allocated it.
    bool GlobalFreed(const void* block) const;
    // Frees and reallocs of blocks the module did not get from these stand-ins, or had freed already.
    std::vector<std::string> Misuses() const;

  private:
    HMODULE module_;
};

} // namespace standin
