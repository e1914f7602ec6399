// The import watch's stand-ins for the heaps: the global, local and process heaps and the C runtime's.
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
MovableHeap g_global{kGlobalHeap, "GlobalAlloc", "GlobalReAlloc", "GlobalFree"};
MovableHeap g_local{kLocalHeap, "LocalAlloc", "LocalReAlloc", "LocalFree"};

template <MovableHeap& heap> HGLOBAL WINAPI WatchedAlloc(UINT flags, SIZE_T size) {
    HGLOBAL block = nullptr;
    if (ShouldFail(heap.family, heap.allocate, size, CALLER)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else {
        block = heap.allocateProc(flags, size);
    }
    Making made{heap.family, heap.allocate, block, CALLER};
    made.size = size;
    made.flags = flags;
    Made(made);
    return block;
}

template <MovableHeap& heap> HGLOBAL WINAPI WatchedReAlloc(HGLOBAL block, SIZE_T size, UINT flags) {
    if (ShouldFail(heap.family, heap.reallocate, size, CALLER)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HGLOBAL moved = heap.reallocateProc(block, size, flags);
    if (moved != nullptr) {
        Moved(heap.family, heap.reallocate, block, moved, size, CALLER);
    }
    return moved;
}

// The host's own blocks come to GlobalFree too, from the slots the plug-in fills: not a misuse.
template <MovableHeap& heap> HGLOBAL WINAPI WatchedFreeMovable(HGLOBAL block) {
    LetGo(heap.family, heap.free, block, CALLER);
    return heap.freeProc(block);
}

template <MovableHeap& heap> void AddMovableHeapSeams(std::vector<Seam>& seams) {
    const char* k = "KERNEL32.dll";
    seams.push_back(MakeSeam(heap.family, k, heap.allocate, WatchedAlloc<heap>, heap.allocateProc));
    seams.push_back(MakeSeam(heap.family, k, heap.reallocate, WatchedReAlloc<heap>, heap.reallocateProc));
    seams.push_back(MakeSeam(heap.family, k, heap.free, WatchedFreeMovable<heap>, heap.freeProc));
}

LPVOID WINAPI WatchedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
    LPVOID block = nullptr;
    if (ShouldFail(kProcessHeap, "HeapAlloc", size, CALLER)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else {
        block = g_heapAlloc(heap, flags, size);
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
    LPVOID moved = g_heapReAlloc(heap, flags, block, size);
    if (moved != nullptr) {
        Moved(kProcessHeap, "HeapReAlloc", block, moved, size, CALLER, static_cast<HWND>(heap));
    }
    return moved;
}
BOOL WINAPI WatchedHeapFree(HANDLE heap, DWORD flags, LPVOID block) {
    LetGo(kProcessHeap, "HeapFree", block, CALLER);
    return g_heapFree(heap, flags, block);
}

std::string Address(const void* block) {
    char text[24];
    std::snprintf(text, sizeof text, "%p", block);
    return text;
}

// A C runtime block let go of; one the module did not get while watched is a misuse.
void LetGoOfCrtBlock(const char* name, const char* what, void* block, const void* caller) {
    if (block != nullptr && !LetGo(kCrtHeap, name, block, caller)) {
        Misuse(std::string(what) + " of " + Address(block) +
               ", a block not handed out here or already freed");
    }
}

void* CrtMade(const char* name, void* block, SIZE_T size, const void* caller) {
    Making made{kCrtHeap, name, block, caller};
    made.size = size;
    Made(made);
    return block;
}

void* __cdecl WatchedMalloc(size_t size) {
    if (ShouldFail(kCrtHeap, "malloc", size, CALLER)) {
        errno = ENOMEM;
        return CrtMade("malloc", nullptr, size, CALLER);
    }
    return CrtMade("malloc", g_malloc(size), size, CALLER);
}
void* __cdecl WatchedCalloc(size_t count, size_t size) {
    if (ShouldFail(kCrtHeap, "calloc", count * size, CALLER)) {
        errno = ENOMEM;
        return CrtMade("calloc", nullptr, count * size, CALLER);
    }
    return CrtMade("calloc", g_calloc(count, size), count * size, CALLER);
}
void* __cdecl WatchedRealloc(void* block, size_t size) {
    if (block != nullptr && size == 0) {
        // The C runtime frees the block and gives null.
        LetGoOfCrtBlock("realloc", "realloc to size 0", block, CALLER);
        return g_realloc(block, size);
    }
    if (ShouldFail(kCrtHeap, "realloc", size, CALLER)) {
        errno = ENOMEM;
        return nullptr; // the old block stays as it was
    }
    void* moved = g_realloc(block, size);
    if (moved != nullptr && !Moved(kCrtHeap, "realloc", block, moved, size, CALLER)) {
        Misuse("realloc of " + Address(block) + ", a block not handed out here or already freed");
    }
    return moved;
}
void __cdecl WatchedFree(void* block) {
    LetGoOfCrtBlock("free", "free", block, CALLER);
    g_free(block);
}
char* Duplicated(const char* name, char* copy, const void* caller) {
    CrtMade(name, copy, copy ? std::strlen(copy) + 1 : 0, caller);
    return copy;
}
// Both imports are named as authors write them: strdup.
char* __cdecl WatchedStrdup(const char* text) {
    if (ShouldFail(kCrtHeap, "strdup", text ? std::strlen(text) + 1 : 0, CALLER)) {
        errno = ENOMEM;
        return Duplicated("strdup", nullptr, CALLER);
    }
    return Duplicated("strdup", g_strdup(text), CALLER);
}
char* __cdecl WatchedStrdupNamed(const char* text) {
    if (ShouldFail(kCrtHeap, "strdup", text ? std::strlen(text) + 1 : 0, CALLER)) {
        errno = ENOMEM;
        return Duplicated("strdup", nullptr, CALLER);
    }
    return Duplicated("strdup", g_strdupNamed(text), CALLER);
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
