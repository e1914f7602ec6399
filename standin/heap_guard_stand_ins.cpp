// The stand-ins that answer what the heap checks change: the sizes of blocks with guard bytes behind them,
// which stay what the module asked for, and the host's blocks, which are no heap's and answer as Windows
// does for a fixed block. A heap the module destroys takes its blocks with it.
#include "standin/heap_guard.h"
#include "standin/import_records.h"

namespace standin::records {

namespace {

using HandleProc = HGLOBAL(WINAPI*)(LPCVOID);
using SizeProc = SIZE_T(WINAPI*)(HGLOBAL);
using FlagsProc = UINT(WINAPI*)(HGLOBAL);
using LockProc = LPVOID(WINAPI*)(HGLOBAL);
using UnlockProc = BOOL(WINAPI*)(HGLOBAL);
using HeapSizeProc = SIZE_T(WINAPI*)(HANDLE, DWORD, LPCVOID);
using HeapDestroyProc = BOOL(WINAPI*)(HANDLE);
using MsizeProc = size_t(__cdecl*)(void*);
using ExpandProc = void*(__cdecl*)(void*, size_t);

SizeProc g_globalSize, g_localSize;
FlagsProc g_globalFlags;
HandleProc g_globalHandle;
LockProc g_globalLock;
UnlockProc g_globalUnlock;
HeapSizeProc g_heapSize;
HeapDestroyProc g_heapDestroy;
MsizeProc g_msize;
ExpandProc g_expand;

#define CALLER __builtin_return_address(0)

// What the host's block is to the module: live (its size), freed (an invalid handle since), or none of
// the host's.
enum class Host { None, Live, Freed };
Host HostState(const void* block, SIZE_T& size) {
    bool freed = false;
    if (!guard::HostBlock(block, size, freed)) {
        return Host::None;
    }
    if (freed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return Host::Freed;
    }
    return Host::Live;
}

// A block of the module's own that it freed already: Windows no longer knows the handle.
bool FreedOwn(const void* block) {
    SIZE_T size = 0;
    bool freed = false;
    guard::SizeOf(block, size, freed);
    if (freed) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return freed;
}

SIZE_T WINAPI WatchedGlobalSize(HGLOBAL block) {
    SIZE_T size = 0;
    bool freed = false;
    switch (HostState(block, size)) {
    case Host::Live: return size;
    case Host::Freed: return 0;
    case Host::None: break;
    }
    if (guard::SizeOf(block, size, freed)) {
        return size;
    }
    return FreedOwn(block) ? 0 : g_globalSize(block);
}
SIZE_T WINAPI WatchedLocalSize(HLOCAL block) {
    SIZE_T size = 0;
    bool freed = false;
    if (guard::SizeOf(block, size, freed)) {
        return size;
    }
    return FreedOwn(block) ? 0 : g_localSize(block);
}
UINT WINAPI WatchedGlobalFlags(HGLOBAL block) {
    SIZE_T size = 0;
    switch (HostState(block, size)) {
    case Host::Live: return 0; // fixed, never locked, not discarded
    case Host::Freed: return GMEM_INVALID_HANDLE;
    case Host::None: break;
    }
    return FreedOwn(block) ? GMEM_INVALID_HANDLE : g_globalFlags(block);
}
HGLOBAL WINAPI WatchedGlobalHandle(LPCVOID memory) {
    SIZE_T size = 0;
    switch (HostState(memory, size)) {
    case Host::Live: return const_cast<HGLOBAL>(memory); // a fixed block is its own handle
    case Host::Freed: return nullptr;
    case Host::None: break;
    }
    return FreedOwn(memory) ? nullptr : g_globalHandle(memory);
}
LPVOID WINAPI WatchedGlobalLock(HGLOBAL block) {
    SIZE_T size = 0;
    switch (HostState(block, size)) {
    case Host::Live: return block;
    case Host::Freed: return nullptr;
    case Host::None: break;
    }
    return FreedOwn(block) ? nullptr : g_globalLock(block);
}
BOOL WINAPI WatchedGlobalUnlock(HGLOBAL block) {
    SIZE_T size = 0;
    switch (HostState(block, size)) {
    case Host::Live: SetLastError(NO_ERROR); return FALSE; // a fixed block has no lock count
    case Host::Freed: return FALSE;
    case Host::None: break;
    }
    return FreedOwn(block) ? FALSE : g_globalUnlock(block);
}
SIZE_T WINAPI WatchedHeapSize(HANDLE heap, DWORD flags, LPCVOID block) {
    SIZE_T size = 0;
    bool freed = false;
    if (guard::SizeOf(block, size, freed)) {
        return size;
    }
    return FreedOwn(block) ? static_cast<SIZE_T>(-1) : g_heapSize(heap, flags, block);
}
BOOL WINAPI WatchedHeapDestroy(HANDLE heap) {
    guard::HeapGone(heap);
    return g_heapDestroy(heap);
}
size_t __cdecl WatchedMsize(void* block) {
    SIZE_T size = 0;
    bool freed = false;
    if (guard::SizeOf(block, size, freed)) {
        return size;
    }
    return freed ? static_cast<size_t>(-1) : g_msize(block);
}
// Grows or shrinks the block where it is, or fails.
void* __cdecl WatchedExpand(void* block, size_t size) {
    SIZE_T known = 0;
    bool freed = false;
    if (!guard::SizeOf(block, known, freed)) {
        return freed ? nullptr : g_expand(block, size);
    }
    void* expanded = g_expand(block, guard::Padded(size));
    if (expanded != nullptr) {
        guard::Reallocated(kCrtHeap, "_expand", block, expanded, size, false, CALLER);
        Moved(kCrtHeap, "_expand", block, expanded, size, CALLER);
    }
    return expanded;
}

} // namespace

void AddHeapGuardSeams(std::vector<Seam>& seams) {
    const char* k = "KERNEL32.dll";
    seams.insert(seams.end(),
                 {
                     MakeSeam(kGlobalHeap, k, "GlobalSize", WatchedGlobalSize, g_globalSize),
                     MakeSeam(kGlobalHeap, k, "GlobalFlags", WatchedGlobalFlags, g_globalFlags),
                     MakeSeam(kGlobalHeap, k, "GlobalHandle", WatchedGlobalHandle, g_globalHandle),
                     MakeSeam(kGlobalHeap, k, "GlobalLock", WatchedGlobalLock, g_globalLock),
                     MakeSeam(kGlobalHeap, k, "GlobalUnlock", WatchedGlobalUnlock, g_globalUnlock),
                     MakeSeam(kLocalHeap, k, "LocalSize", WatchedLocalSize, g_localSize),
                     MakeSeam(kProcessHeap, k, "HeapSize", WatchedHeapSize, g_heapSize),
                     MakeSeam(kProcessHeap, k, "HeapDestroy", WatchedHeapDestroy, g_heapDestroy),
                 });
    AddForEachRuntime(seams, {
                                 MakeSeam(kCrtHeap, nullptr, "_msize", WatchedMsize, g_msize),
                                 MakeSeam(kCrtHeap, nullptr, "_expand", WatchedExpand, g_expand),
                             });
}

} // namespace standin::records
