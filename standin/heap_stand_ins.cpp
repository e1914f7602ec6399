// The import watch's stand-ins for the heaps: the global, local and process heaps and the C runtime's.
#include "standin/heap_guard.h"
#include "standin/import_records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace standin::records {

namespace {

using GlobalAllocProc = HGLOBAL(WINAPI*)(UINT, SIZE_T);
using GlobalReAllocProc = HGLOBAL(WINAPI*)(HGLOBAL, SIZE_T, UINT);
using GlobalFreeProc = HGLOBAL(WINAPI*)(HGLOBAL);
using HeapAllocProc = LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T);
using HeapReAllocProc = LPVOID(WINAPI*)(HANDLE, DWORD, LPVOID, SIZE_T);
using HeapFreeProc = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID);
using MallocProc = void*(__cdecl*)(size_t);
using CallocProc = void*(__cdecl*)(size_t, size_t);
using ReallocProc = void*(__cdecl*)(void*, size_t);
using FreeProc = void(__cdecl*)(void*);
using StrdupProc = char*(__cdecl*)(const char*);

HeapAllocProc g_heapAlloc;
HeapReAllocProc g_heapReAlloc;
HeapFreeProc g_heapFree;
MallocProc g_malloc;
CallocProc g_calloc;
ReallocProc g_realloc;
FreeProc g_free;
StrdupProc g_strdup, g_strdupNamed;

#define CALLER __builtin_return_address(0)

std::string Address(const void* block) {
    // Room for a 64-bit pointer: 16 digits, a possible 0x and the closing zero come to 19.
    char text[24];
    std::snprintf(text, sizeof text, "%p", block);
    return text;
}

// The global and local heaps: the same calls under two names.
struct MovableHeap {
    ImportFamily family;
    const char* allocate;
    const char* reallocate;
    const char* free;
    GlobalAllocProc allocateProc = nullptr;
    GlobalReAllocProc reallocateProc = nullptr;
    GlobalFreeProc freeProc = nullptr;
};
// Used as template arguments by reference, so each heap gets plain functions of its own. An import
// slot holds just a function pointer, with no place to say which heap is meant.
MovableHeap g_global{kGlobalHeap, "GlobalAlloc", "GlobalReAlloc", "GlobalFree"};
MovableHeap g_local{kLocalHeap, "LocalAlloc", "LocalReAlloc", "LocalFree"};

// Has the shape of guard::Release. The HANDLE is unused, as these heaps need none for a free.
template <MovableHeap& heap> void ReleaseMovable(void* block, HANDLE) {
    heap.freeProc(block);
}

// GlobalReAlloc of a host block, which is fixed: in place it stays as it is; moved, the text goes into a
// block of the module's own and the host's block counts as freed.
HGLOBAL HostBlockReAlloc(HGLOBAL block, SIZE_T size, UINT flags, const void* caller) {
    SIZE_T known = 0;
    bool freed = false;
    guard::HostBlock(block, known, freed);
    if (freed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A block of 100 bytes asked down to 60 is returned unchanged, and its known size stays 100.
    // With GMEM_MODIFY the size is not looked at.
    if ((flags & GMEM_MODIFY) != 0 || ((flags & GMEM_MOVEABLE) == 0 && size <= known)) {
        return block;
    }
    // It would have to grow but may not move, so it fails and the host's block stays valid.
    if ((flags & GMEM_MOVEABLE) == 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // GMEM_ZEROINIT is passed on because the copy fills just the old part: from 100 to 160 bytes,
    // the last 60 are zero only if the allocation made them so.
    auto* moved =
        static_cast<char*>(g_global.allocateProc(GMEM_FIXED | (flags & GMEM_ZEROINIT), guard::Padded(size)));
    if (moved == nullptr) {
        return nullptr;
    }
    std::memcpy(moved, block, size < known ? size : known);
    guard::Allocated(kGlobalHeap, "GlobalReAlloc", moved, size, nullptr, ReleaseMovable<g_global>, caller);
    // The old block is given as null, since the module never made it. The host's block is let go
    // of separately below, after the copy, so a failed allocation has freed nothing.
    Moved(kGlobalHeap, "GlobalReAlloc", nullptr, moved, size, caller);
    LetGo(kGlobalHeap, "GlobalReAlloc", block, caller);
    guard::HostBlockFreed(block, caller, false);
    return moved;
}

template <MovableHeap& heap> HGLOBAL WINAPI WatchedAlloc(UINT flags, SIZE_T size) {
    HGLOBAL block = nullptr;
    // A failure made on purpose skips the real allocator and leaves the block null. The attempt
    // still reaches Made.
    if (ShouldFail(heap.family, heap.allocate, size, CALLER)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else {
        block = heap.allocateProc(flags, guard::Padded(size));
        guard::Allocated(heap.family, heap.allocate, block, size, nullptr, ReleaseMovable<heap>, CALLER);
    }
    Making made{heap.family, heap.allocate, block, CALLER};
    // The size the module asked for, without the guard bytes, so records and reports speak of the
    // module's own numbers.
    made.size = size;
    made.flags = flags;
    Made(made);
    return block;
}

template <MovableHeap& heap> HGLOBAL WINAPI WatchedReAlloc(HGLOBAL block, SIZE_T size, UINT flags) {
    SIZE_T known = 0;
    bool freed = false;
    // Host blocks come first and only for the global heap: they belong to no real heap, so the
    // real GlobalReAlloc must not see them.
    if (heap.family == kGlobalHeap && guard::HostBlock(block, known, freed)) {
        return HostBlockReAlloc(block, size, flags, CALLER);
    }
    const bool own = guard::SizeOf(block, known, freed);
    // A held block still exists for Windows, so the real call could succeed and resize memory that
    // waits in the queue. It is refused here as an invalid handle.
    if (freed) {
        Misuse(std::string(heap.reallocate) + " of " + Address(block) + ", a block already freed");
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (ShouldFail(heap.family, heap.reallocate, size, CALLER)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // GMEM_MODIFY changes the flags alone, and keeps the size.
    const bool modify = (flags & GMEM_MODIFY) != 0;
    if (modify && own) {
        // Makes Reallocated write the guard where it already lies, whatever size came with the
        // flags.
        size = known;
    }
    // A block of the module's own asked to be 100 bytes becomes 116. One without an entry gets
    // exactly 100, because Reallocated writes no guard for it.
    HGLOBAL moved = heap.reallocateProc(block, modify || !own ? size : guard::Padded(size), flags);
    if (moved != nullptr) {
        guard::Reallocated(heap.family, heap.reallocate, block, moved, size, (flags & GMEM_ZEROINIT) != 0,
                           CALLER);
        Moved(heap.family, heap.reallocate, block, moved, size, CALLER);
    }
    return moved;
}

// The host's own blocks come to GlobalFree too, from the slots the plug-in fills: not a misuse.
// One of the host's blocks stays the host's: it is told of the free, and keeps the block until the run ends.
template <MovableHeap& heap> HGLOBAL WINAPI WatchedFreeMovable(HGLOBAL block) {
    SIZE_T size = 0;
    bool freed = false;
    if (heap.family == kGlobalHeap && guard::HostBlock(block, size, freed)) {
        LetGo(heap.family, heap.free, block, CALLER);
        // `freed` still tells of the time before this call, so the host learns whether this is a
        // second free.
        guard::HostBlockFreed(block, CALLER, freed);
        if (freed) {
            SetLastError(ERROR_INVALID_HANDLE);
            // GlobalFree and LocalFree return null for success and the handle itself for failure.
            return block;
        }
        return nullptr;
    }
    LetGo(heap.family, heap.free, block, CALLER);
    switch (guard::Freeing(heap.family, heap.free, block, CALLER)) {
    // The module is told that the free worked, though the memory stays until it leaves the queue.
    case guard::Free::Held: return nullptr;
    case guard::Free::Twice: SetLastError(ERROR_INVALID_HANDLE); return block;
    // Null comes this way too, since it never has an entry.
    case guard::Free::Unknown: break;
    }
    return heap.freeProc(block);
}

template <MovableHeap& heap> void AddMovableHeapSeams(std::vector<Seam>& seams) {
    const char* k = "KERNEL32.dll";
    seams.push_back(MakeSeam(heap.family, k, heap.allocate, WatchedAlloc<heap>, heap.allocateProc));
    seams.push_back(MakeSeam(heap.family, k, heap.reallocate, WatchedReAlloc<heap>, heap.reallocateProc));
    seams.push_back(MakeSeam(heap.family, k, heap.free, WatchedFreeMovable<heap>, heap.freeProc));
}

void ReleaseHeapBlock(void* block, HANDLE heap) {
    // Flags 0, whatever flags the module gave HeapFree: they are not kept for the late free.
    g_heapFree(heap, 0, block);
}

LPVOID WINAPI WatchedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
    LPVOID block = nullptr;
    if (ShouldFail(kProcessHeap, "HeapAlloc", size, CALLER)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else {
        // With HEAP_ZERO_MEMORY the extra bytes are zeroed as well; Allocated then writes the
        // guard over them.
        block = g_heapAlloc(heap, flags, guard::Padded(size));
        guard::Allocated(kProcessHeap, "HeapAlloc", block, size, heap, ReleaseHeapBlock, CALLER);
    }
    Making made{kProcessHeap, "HeapAlloc", block, CALLER};
    made.size = size;
    made.window = static_cast<HWND>(heap); // HeapDestroy frees its blocks
    Made(made);
    return block;
}
LPVOID WINAPI WatchedHeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T size) {
    if (ShouldFail(kProcessHeap, "HeapReAlloc", size, CALLER)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    SIZE_T known = 0;
    bool freed = false;
    const bool own = guard::SizeOf(block, known, freed);
    if (freed) {
        // Refused for the same reason as in WatchedReAlloc, but with the error a bad pointer gets
        // from this heap.
        Misuse("HeapReAlloc of " + Address(block) + ", a block already freed");
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // In place or not, zeroed or not, as the real call decides: only the size it is asked for grows.
    LPVOID moved = g_heapReAlloc(heap, flags, block, own ? guard::Padded(size) : size);
    if (moved != nullptr) {
        // Told of the zeroing because the real call does not clear the bytes where the old guard
        // lay.
        guard::Reallocated(kProcessHeap, "HeapReAlloc", block, moved, size, (flags & HEAP_ZERO_MEMORY) != 0,
                           CALLER);
        Moved(kProcessHeap, "HeapReAlloc", block, moved, size, CALLER, static_cast<HWND>(heap));
    }
    return moved;
}
BOOL WINAPI WatchedHeapFree(HANDLE heap, DWORD flags, LPVOID block) {
    LetGo(kProcessHeap, "HeapFree", block, CALLER);
    // Twice returns FALSE without calling the real HeapFree, which would otherwise free the held
    // block early, and the queue would free it once more.
    switch (guard::Freeing(kProcessHeap, "HeapFree", block, CALLER)) {
    case guard::Free::Held: return TRUE;
    case guard::Free::Twice: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    case guard::Free::Unknown: break;
    }
    return g_heapFree(heap, flags, block);
}

// A C runtime block let go of; one the module did not get while watched is a misuse.
void LetGoOfCrtBlock(const char* name, const char* what, void* block, const void* caller) {
    // Null is let through, since free(nullptr) is allowed.
    if (block != nullptr && !LetGo(kCrtHeap, name, block, caller)) {
        Misuse(std::string(what) + " of " + Address(block) +
               ", a block not handed out here or already freed");
    }
}

void ReleaseCrtBlock(void* block, HANDLE) {
    g_free(block);
}

// `guarded`: it has room for the guard bytes behind it.
void* CrtMade(const char* name, void* block, SIZE_T size, const void* caller, bool guarded = true) {
    // Without room behind the block the guard must not hear of it, as it would write past the end.
    // The block is then only recorded.
    if (guarded) {
        guard::Allocated(kCrtHeap, name, block, size, nullptr, ReleaseCrtBlock, caller);
    }
    Making made{kCrtHeap, name, block, caller};
    made.size = size;
    Made(made);
    return block;
}

void* __cdecl WatchedMalloc(size_t size) {
    if (ShouldFail(kCrtHeap, "malloc", size, CALLER)) {
        errno = ENOMEM;
        // The null goes through CrtMade so that the failed attempt is recorded; Allocated ignores
        // it.
        return CrtMade("malloc", nullptr, size, CALLER);
    }
    // malloc(0) asks for 16 bytes while the checks are on; the size recorded is still 0.
    return CrtMade("malloc", g_malloc(guard::Padded(size)), size, CALLER);
}
void* __cdecl WatchedCalloc(size_t count, size_t size) {
    if (ShouldFail(kCrtHeap, "calloc", count * size, CALLER)) {
        errno = ENOMEM;
        return CrtMade("calloc", nullptr, count * size, CALLER);
    }
    // calloc's own check of count times size first, as the real one makes it.
    if (size != 0 && count > SIZE_MAX / size) {
        // Passed on with both numbers as they came, so the real calloc sees the overflow and
        // fails. The wrapped product could be small and would give the module too short a block.
        return CrtMade("calloc", g_calloc(count, size), count * size, CALLER);
    }
    // Asked for as one element, since the guard need not be a multiple of size: 3 times 8 is 24,
    // padded to 40. The real calloc zeroes it all before the guard is written.
    return CrtMade("calloc", g_calloc(1, guard::Padded(count * size)), count * size, CALLER);
}
void* __cdecl WatchedRealloc(void* block, size_t size) {
    if (block != nullptr && size == 0) {
        // The C runtime frees the block and gives null.
        LetGoOfCrtBlock("realloc", "realloc to size 0", block, CALLER);
        // Held and Twice both end here with null. Passing the block to the real realloc as well
        // would free it while it is in the queue.
        if (guard::Freeing(kCrtHeap, "realloc", block, CALLER) != guard::Free::Unknown) {
            return nullptr;
        }
        return g_realloc(block, size);
    }
    SIZE_T known = 0;
    bool freed = false;
    const bool own = guard::SizeOf(block, known, freed);
    if (freed) {
        Misuse("realloc of " + Address(block) + ", a block already freed");
        errno = EINVAL;
        return nullptr;
    }
    if (ShouldFail(kCrtHeap, "realloc", size, CALLER)) {
        errno = ENOMEM;
        return nullptr; // the old block stays as it was
    }
    // A null block makes this a malloc, so it gets room for the guard as well. A block without an
    // entry keeps the plain size.
    void* moved = g_realloc(block, own || block == nullptr ? guard::Padded(size) : size);
    if (moved != nullptr && block == nullptr) {
        guard::Allocated(kCrtHeap, "realloc", moved, size, nullptr, ReleaseCrtBlock, CALLER);
    } else if (moved != nullptr) {
        // No zeroing: realloc promises nothing about the bytes that grew.
        guard::Reallocated(kCrtHeap, "realloc", block, moved, size, false, CALLER);
    }
    if (moved != nullptr && !Moved(kCrtHeap, "realloc", block, moved, size, CALLER)) {
        Misuse("realloc of " + Address(block) + ", a block not handed out here or already freed");
    }
    return moved;
}
void __cdecl WatchedFree(void* block) {
    LetGoOfCrtBlock("free", "free", block, CALLER);
    // The real free runs just for null and for blocks the guard does not know. A held block is
    // freed later by ReleaseCrtBlock, and a second free runs nothing.
    if (block == nullptr || guard::Freeing(kCrtHeap, "free", block, CALLER) == guard::Free::Unknown) {
        g_free(block);
    }
}
char* Duplicated(const char* name, char* copy, const void* caller, bool guarded = false) {
    // The size is measured on the copy, closing zero included: "abc" counts 4. A null copy counts
    // 0.
    CrtMade(name, copy, copy ? std::strlen(copy) + 1 : 0, caller, guarded);
    return copy;
}
// A copy with room for the guard bytes behind it, from the same runtime's malloc when the module has it.
char* Copied(StrdupProc real, const char* text, bool& guarded) {
    const SIZE_T size = text ? std::strlen(text) + 1 : 0;
    // Padded returns the size unchanged while the checks are off, so comparing the two tells
    // whether there will be a guard. For "abc", 4 becomes 20. A null text is left to the real
    // function.
    guarded = text != nullptr && g_malloc != nullptr && guard::Padded(size) != size;
    if (!guarded) {
        return real(text);
    }
    // When this fails, `guarded` stays true with a null copy, which Allocated ignores.
    auto* copy = static_cast<char*>(g_malloc(guard::Padded(size)));
    if (copy != nullptr) {
        std::memcpy(copy, text, size);
    }
    return copy;
}
// Both imports are named as authors write them: strdup.
char* __cdecl WatchedStrdup(const char* text) {
    if (ShouldFail(kCrtHeap, "strdup", text ? std::strlen(text) + 1 : 0, CALLER)) {
        errno = ENOMEM;
        return Duplicated("strdup", nullptr, CALLER);
    }
    bool guarded = false;
    // Copied sets `guarded`, which must reach Duplicated unchanged: a copy made by the real strdup
    // has no room for a guard.
    char* copy = Copied(g_strdup, text, guarded);
    return Duplicated("strdup", copy, CALLER, guarded);
}
char* __cdecl WatchedStrdupNamed(const char* text) {
    if (ShouldFail(kCrtHeap, "strdup", text ? std::strlen(text) + 1 : 0, CALLER)) {
        errno = ENOMEM;
        return Duplicated("strdup", nullptr, CALLER);
    }
    bool guarded = false;
    // Differs from WatchedStrdup only in the real function it falls back on, as _strdup and strdup
    // are separate imports.
    char* copy = Copied(g_strdupNamed, text, guarded);
    return Duplicated("strdup", copy, CALLER, guarded);
}

} // namespace

void AddHeapSeams(std::vector<Seam>& seams) {
    AddMovableHeapSeams<g_global>(seams);
    AddMovableHeapSeams<g_local>(seams);
    const char* k = "KERNEL32.dll";
    seams.insert(seams.end(), {
                                  MakeSeam(kProcessHeap, k, "HeapAlloc", WatchedHeapAlloc, g_heapAlloc),
                                  MakeSeam(kProcessHeap, k, "HeapReAlloc", WatchedHeapReAlloc, g_heapReAlloc),
                                  MakeSeam(kProcessHeap, k, "HeapFree", WatchedHeapFree, g_heapFree),
                              });
    AddForEachRuntime(seams, {
                                 MakeSeam(kCrtHeap, nullptr, "malloc", WatchedMalloc, g_malloc),
                                 MakeSeam(kCrtHeap, nullptr, "calloc", WatchedCalloc, g_calloc),
                                 MakeSeam(kCrtHeap, nullptr, "realloc", WatchedRealloc, g_realloc),
                                 MakeSeam(kCrtHeap, nullptr, "free", WatchedFree, g_free),
                                 MakeSeam(kCrtHeap, nullptr, "_strdup", WatchedStrdup, g_strdup),
                                 MakeSeam(kCrtHeap, nullptr, "strdup", WatchedStrdupNamed, g_strdupNamed),
                             });
}

} // namespace standin::records
