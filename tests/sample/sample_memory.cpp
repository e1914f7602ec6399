// A plug-in of the tests' own about memory: sm_Heaps "NAME" uses every heap the way its contract allows
// (sizes, reallocs in place and moved, zeroed growth, moveable handles, a private heap destroyed with its
// blocks, the host's block asked about) and sets sm_Heaps to "held" or to the first promise broken;
// sm_Mem "HEAP" allocates from one heap (malloc, HeapAlloc, GlobalAlloc or LocalAlloc; "kept" after it keeps
// the block) and sets sm_Mem; the host's block is written past where a variant does that. Built once as it
// should be (samplemem_none.dll) and once for each mistake with memory that parvex-host is to find
// (SAMPLE_MISTAKE names it).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "nb_plugin.h"

#define MISTAKE(name) (SAMPLE_MISTAKE == SAMPLE_##name)
#define SAMPLE_NONE 350
#define SAMPLE_HOST_DOUBLE_FREE 351
#define SAMPLE_HOST_READ_AFTER_FREE 352
#define SAMPLE_HOST_WRITE_AFTER_FREE 353
#define SAMPLE_TEXT_WITHOUT_ZERO 354
#define SAMPLE_WRITE_PAST 355
#define SAMPLE_WRITE_AFTER_FREE 356
#define SAMPLE_HOST_WRITE_PAST 357
#define SAMPLE_NAME_WITHOUT_ZERO 358

using Slot = NB_SLOT;

namespace {

NB_SET_VARIABLE g_setVariable = nullptr;
void* volatile g_kept = nullptr;
volatile char g_seen = 0;

void Assign(Slot* slot, const char* text) {
    const std::size_t length = std::strlen(text);
    if (*slot != nullptr) {
        GlobalFree(*slot);
    }
    *slot = nullptr;
    if (length != 0) {
        *slot = static_cast<Slot>(GlobalAlloc(GPTR, length + 1));
        if (*slot != nullptr) {
            std::memcpy(*slot, text, length);
        }
    }
}

// Byte by byte, so that no compiler sees the mistake and drops it or warns of it.
__attribute__((noipa)) void Fill(void* block, std::size_t count, char with) {
    auto* bytes = static_cast<volatile char*>(block);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = with;
    }
}

__attribute__((noipa)) bool AllZero(const void* block, std::size_t from, std::size_t to) {
    const auto* bytes = static_cast<const volatile unsigned char*>(block);
    for (std::size_t i = from; i < to; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// One of the four heaps, by name.
enum Heap { kMalloc, kHeapAlloc, kGlobalAlloc, kLocalAlloc };

Heap HeapNamed(const char* name) {
    if (std::strncmp(name, "HeapAlloc", 9) == 0) {
        return kHeapAlloc;
    }
    if (std::strncmp(name, "GlobalAlloc", 11) == 0) {
        return kGlobalAlloc;
    }
    if (std::strncmp(name, "LocalAlloc", 10) == 0) {
        return kLocalAlloc;
    }
    return kMalloc;
}

void* Allocate(Heap heap, std::size_t size) {
    switch (heap) {
    case kHeapAlloc: return HeapAlloc(GetProcessHeap(), 0, size);
    case kGlobalAlloc: return GlobalAlloc(GMEM_FIXED, size);
    case kLocalAlloc: return LocalAlloc(LMEM_FIXED, size);
    case kMalloc: break;
    }
    return std::malloc(size);
}

void Free(Heap heap, void* block) {
    switch (heap) {
    case kHeapAlloc: HeapFree(GetProcessHeap(), 0, block); return;
    case kGlobalAlloc: GlobalFree(block); return;
    case kLocalAlloc: LocalFree(block); return;
    case kMalloc: break;
    }
    std::free(block);
}

// Each heap's promises; the first one broken, or null.
const char* HeapContracts(Slot name) {
    auto* text = static_cast<char*>(std::malloc(10));
    if (text == nullptr || _msize(text) != 10) {
        return "_msize of malloc(10)";
    }
    std::memcpy(text, "123456789", 10);
    text = static_cast<char*>(std::realloc(text, 100));
    if (text == nullptr || _msize(text) != 100 || std::strcmp(text, "123456789") != 0) {
        return "realloc to 100 bytes";
    }
    text = static_cast<char*>(std::realloc(text, 5));
    if (text == nullptr || _msize(text) != 5 || std::memcmp(text, "12345", 5) != 0) {
        return "realloc to 5 bytes";
    }
    if (_expand(text, 3) == text && _msize(text) != 3) {
        return "_expand to 3 bytes";
    }
    std::free(text);
    auto* zeroed = static_cast<char*>(std::calloc(4, 8));
    if (zeroed == nullptr || _msize(zeroed) != 32 || !AllZero(zeroed, 0, 32)) {
        return "calloc(4, 8)";
    }
    std::free(zeroed);

    HANDLE process = GetProcessHeap();
    auto* block = static_cast<char*>(HeapAlloc(process, HEAP_ZERO_MEMORY, 20));
    if (block == nullptr || HeapSize(process, 0, block) != 20 || !AllZero(block, 0, 20)) {
        return "HeapAlloc with HEAP_ZERO_MEMORY";
    }
    Fill(block, 20, 'a');
    block = static_cast<char*>(HeapReAlloc(process, HEAP_ZERO_MEMORY, block, 40));
    if (block == nullptr || HeapSize(process, 0, block) != 40 || !AllZero(block, 20, 40) ||
        block[19] != 'a') {
        return "HeapReAlloc with HEAP_ZERO_MEMORY, growing";
    }
    // In place or not at all, as the real heap decides (Wine 10's may refuse to shrink in place).
    void* inPlace = HeapReAlloc(process, HEAP_REALLOC_IN_PLACE_ONLY, block, 10);
    if ((inPlace != nullptr && (inPlace != block || HeapSize(process, 0, block) != 10)) ||
        (inPlace == nullptr && HeapSize(process, 0, block) != 40)) {
        return "HeapReAlloc in place, shrinking";
    }
    HeapFree(process, 0, block);
    // A private heap goes with the freed blocks the checks still hold of it.
    HANDLE own = HeapCreate(0, 0, 0);
    void* first = HeapAlloc(own, 0, 64);
    void* second = HeapAlloc(own, 0, 128);
    HeapFree(own, 0, first);
    HeapFree(own, 0, second);
    if (!HeapDestroy(own)) {
        return "HeapDestroy";
    }

    HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 16);
    auto* locked = static_cast<char*>(GlobalLock(handle));
    if (locked == nullptr || locked == handle || GlobalSize(handle) != 16 ||
        (GlobalFlags(handle) & 0xff) != 1 || GlobalHandle(locked) != handle || !AllZero(locked, 0, 16)) {
        return "GlobalAlloc with GMEM_MOVEABLE";
    }
    Fill(locked, 16, 'b');
    GlobalUnlock(handle);
    HGLOBAL grown = GlobalReAlloc(handle, 64, GMEM_MOVEABLE | GMEM_ZEROINIT);
    locked = static_cast<char*>(GlobalLock(grown));
    if (grown == nullptr || GlobalSize(grown) != 64 || locked == nullptr || !AllZero(locked, 16, 64) ||
        locked[15] != 'b') {
        return "GlobalReAlloc of a moveable block with GMEM_ZEROINIT";
    }
    GlobalUnlock(grown);
    if (GlobalFree(grown) != nullptr) {
        return "GlobalFree of a moveable block";
    }
    HGLOBAL fixed = GlobalAlloc(GPTR, 12);
    if (GlobalSize(fixed) != 12 || GlobalHandle(fixed) != fixed || GlobalFlags(fixed) != 0 ||
        GlobalLock(fixed) != fixed) {
        return "GlobalAlloc with GPTR";
    }
    fixed = GlobalReAlloc(fixed, 24, GMEM_MOVEABLE);
    if (fixed == nullptr || GlobalSize(fixed) != 24) {
        return "GlobalReAlloc of a fixed block";
    }
    GlobalFree(fixed);
    HLOCAL local = LocalAlloc(LHND, 8);
    HLOCAL localGrown = LocalReAlloc(local, 32, LMEM_MOVEABLE | LMEM_ZEROINIT);
    auto* localBytes = static_cast<char*>(LocalLock(localGrown));
    if (localGrown == nullptr || LocalSize(localGrown) != 32 || localBytes == nullptr ||
        !AllZero(localBytes, 0, 32)) {
        return "LocalReAlloc with LMEM_ZEROINIT";
    }
    LocalUnlock(localGrown);
    LocalFree(localGrown);

    // The host's block is a fixed one, as GlobalAlloc(GPTR, ...) makes.
    if (name != nullptr && (GlobalSize(name) != std::strlen(name) + 1 || GlobalFlags(name) != 0 ||
                            GlobalHandle(name) != name || GlobalLock(name) != name)) {
        return "the host's block asked about";
    }
    if (name != nullptr) {
        GlobalUnlock(name);
    }
    return nullptr;
}

} // namespace

extern "C" {

int32_t WINAPI nbEditAction(int32_t actionId, Slot* block) {
    if (actionId != 1 && actionId != 2) {
        return 0;
    }
#if MISTAKE(HOST_READ_AFTER_FREE)
    // Hands the new text over, then looks at the old one again.
    Slot old = block[0];
    Assign(&block[0], "world");
    g_seen = old[0];
    return 1;
#elif MISTAKE(HOST_WRITE_AFTER_FREE)
    // Frees the old block first, then capitalises what was in it.
    GlobalFree(block[0]);
    static_cast<volatile char*>(block[0])[0] = 'W';
    block[0] = nullptr;
#endif
    Assign(&block[0], "world");
    return 1;
}

int32_t WINAPI nbExecAction(int32_t actionId, Slot* block) {
    if (actionId == 2) {
        const char* broken = HeapContracts(block[0]);
        g_setVariable("sm_Heaps", broken ? broken : "held");
        return 1;
    }
    if (actionId != 1) {
        return 0;
    }
    const char* which = block[0] != nullptr ? block[0] : "malloc";
    const Heap heap = HeapNamed(which);
    const bool kept = std::strstr(which, "kept") != nullptr;
    auto* text = static_cast<char*>(Allocate(heap, 8));
    if (text == nullptr) {
        return 1;
    }
#if MISTAKE(WRITE_PAST)
    // Eleven characters and a zero byte, into eight.
    Fill(text, 12, 'x');
#else
    Fill(text, 7, 'x');
#endif
    text[7] = 0;
#if MISTAKE(TEXT_WITHOUT_ZERO)
    // The text fills its block, and its zero byte is not in it.
    Fill(text, 8, 'y');
#endif
    g_setVariable("sm_Mem", text);
    if (kept) {
        g_kept = text;
        return 1;
    }
    Free(heap, text);
#if MISTAKE(WRITE_AFTER_FREE)
    static_cast<volatile char*>(text)[2] = 'z';
#endif
#if MISTAKE(HOST_WRITE_PAST)
    if (block[0] != nullptr) {
        // "near..." one byte past the zero byte, anything else eight.
        Fill(block[0], std::strlen(block[0]) + 1 + (std::strncmp(block[0], "near", 4) == 0 ? 1 : 8), 'w');
    }
#endif
    return 1;
}

void WINAPI nbInitPlugIn(HWND, Slot* title, Slot* author, Slot* hint) {
#if MISTAKE(HOST_DOUBLE_FREE)
    // Frees the title's block, and then Assign frees it again.
    GlobalFree(*title);
#endif
    Assign(title, "Sample memory 1.0");
    Assign(author, "Parvex tests");
    Assign(hint, "Memory for the host's tests");
}

void WINAPI nbMessage(int32_t, int32_t) {}

void WINAPI nbRegisterInterfaceAccess(NB_HOST_PROC) {}

void WINAPI nbRegisterPlugIn(NB_ADD_ACTION hostAddAction, NB_HOST_PROC, NB_HOST_PROC,
                             NB_SET_VARIABLE hostSetVariable) {
    g_setVariable = hostSetVariable;
#if MISTAKE(NAME_WITHOUT_ZERO)
    // The name copied without its zero byte into a block just long enough for its letters.
    auto* name = static_cast<char*>(std::malloc(6));
    if (name != nullptr) {
        std::memcpy(name, "sm_Mem", 6);
        hostAddAction(1, name, "Allocates from a heap\r\nsm_Mem \"Heap\"", "\x01", 1, 1);
        std::free(name);
    }
#else
    hostAddAction(1, "sm_Mem", "Allocates from a heap\r\nsm_Mem \"Heap\"", "\x01", 1, 1);
#endif
    hostAddAction(2, "sm_Heaps", "Keeps every heap's promises\r\nsm_Heaps \"Name\"", "\x01", 1, 1);
}

void WINAPI nbRegisterScriptProcessor(NB_HOST_PROC) {}
}
