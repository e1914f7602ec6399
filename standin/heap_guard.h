// The heap checks behind the heap stand-ins, as light PageHeap makes them: every block the module gets has
// guard bytes behind what it asked for, looked at when it is freed and whenever the watch is asked; a freed
// block is filled with a pattern and held a while before it is really given back, and looked at then. The
// module sees exact sizes. Also the host's own blocks, which the module is handed and may free: the global
// heap's stand-ins answer for them as Windows does for a fixed block.
#pragma once

#include "standin/import_watch.h"

#include <string>
#include <vector>

#include <windows.h>

namespace standin::guard {

// How a block is given back to its heap at last, once it leaves the queue of freed blocks.
using Release = void (*)(void* block, HANDLE heap);

// What to ask the real allocator for, for a block of `size`: with room for the guard bytes when the checks
// are on; SIZE_MAX when that does not fit.
SIZE_T Padded(SIZE_T size);

// A block the module got, of the size it asked for; `heap` is HeapAlloc's. Its guard bytes are written.
void Allocated(ImportFamily family, const char* maker, void* block, SIZE_T size, HANDLE heap, Release release,
               const void* caller);
// A block that a realloc moved or resized: the old entry goes, the new one gets its guard bytes; with
// `zero`, the bytes that grew and held the old guard are zeroed as the realloc promised.
void Reallocated(ImportFamily family, const char* maker, const void* from, void* to, SIZE_T size, bool zero,
                 const void* caller);

enum class Free {
    Unknown, // not a block of the module's: the real free runs
    Held,    // checked, filled and held; the real free comes later
    Twice,   // already freed: said, and nothing runs
};
Free Freeing(ImportFamily family, const char* freer, const void* block, const void* caller);
// Whether `block` is one the module got and has not freed; its size as it asked. A freed one is false, with
// `freed` set.
bool SizeOf(const void* block, SIZE_T& size, bool& freed);
// The module gave its heap away (HeapDestroy): its blocks go with it, checked first.
void HeapGone(HANDLE heap);
// Ownership went elsewhere (the host, the system): the block is no longer looked at.
void Forget(const void* block);

// The host's blocks: the watch's answers, when set.
bool HostBlock(const void* block, SIZE_T& size, bool& freed);
void HostBlockFreed(const void* block, const void* caller, bool again);

// Looks at every live block's guard bytes and every held block's pattern; what was damaged is added to the
// damage found so far.
void CheckAll();
std::vector<std::string> TakeDamage();
// The module's block that holds `address`, if any.
bool Holding(const void* address, HeldBlock& held);
// The watch ends: every held block is given back, every entry forgotten.
void Reset();

void SetChecks(bool on);
void SetHostBlocks(HostBlockAnswers answers);

} // namespace standin::guard
