#include "standin/alloc_faults.h"

#include "standin/pe_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace standin {

namespace {

using MallocProc = void*(__cdecl*)(size_t);
using CallocProc = void*(__cdecl*)(size_t, size_t);
using ReallocProc = void*(__cdecl*)(void*, size_t);
using FreeProc = void(__cdecl*)(void*);
using GlobalAllocProc = HGLOBAL(WINAPI*)(UINT, SIZE_T);
using GlobalFreeProc = HGLOBAL(WINAPI*)(HGLOBAL);

// What the imports pointed at before; also what the stand-ins call through to.
struct Previous {
    MallocProc malloc = nullptr;
    CallocProc calloc = nullptr;
    ReallocProc realloc = nullptr;
    FreeProc free = nullptr;
    GlobalAllocProc globalAlloc = nullptr;
    GlobalFreeProc globalFree = nullptr;
};

// The plug-in may call from any thread it runs on, while the test reads from its own.
std::mutex g_mutex;
bool g_installed = false;
Previous g_previous;
// Counted from 1, as g_allocations is raised before the comparison: 3 fails the third allocation,
// and 0 lets them all through.
unsigned g_failAt = 0;
unsigned g_allocations = 0;
std::map<void*, size_t> g_live;
std::set<void*> g_liveGlobal;
// An address stays here even when a later GlobalAlloc hands it out again: it was freed at some
// time, not necessarily free now.
std::set<const void*> g_globalFreed;
std::vector<std::string> g_misuses;
HMODULE g_module = nullptr;
std::string g_injection;
std::function<void(const std::string&)> g_onInjection;

std::string Address(const void* block) {
    char text[24];
    std::snprintf(text, sizeof text, "%p", block);
    return text;
}

// The return addresses on the stack that lie in the module, innermost first, as offsets from its base:
// "0x271ec < 0x1a2b < 0x3c4d". The frames are walked along their frame pointers; the shipped DLL's -Os code
// keeps few of them, so the chain often names only the innermost caller.
std::string CallChain(const void* caller) {
    const auto* base = reinterpret_cast<const BYTE*>(g_module);
    const DWORD imageSize = NtHeaders(g_module).OptionalHeader.SizeOfImage;
    void* frames[32];
    const USHORT count = RtlCaptureStackBackTrace(0, 32, frames, nullptr);
    std::string chain;
    int kept = 0;
    for (USHORT i = 0; i < count && kept < 6; ++i) {
        const auto* at = static_cast<const BYTE*>(frames[i]);
        // Frames are dropped until the one equal to `caller` turns up, so the chain starts at the
        // call that failed. If the walk misses that frame, `kept` stays 0 and the fallback below
        // names the caller alone.
        if (at < base || at >= base + imageSize || (kept == 0 && frames[i] != caller)) {
            continue;
        }
        // The longest piece is " < 0x" with eight hex digits, 14 bytes with its zero.
        char text[24];
        std::snprintf(text, sizeof text, "%s0x%lx", kept == 0 ? "" : " < ",
                      static_cast<unsigned long>(at - base));
        chain += text;
        ++kept;
    }
    if (kept == 0) {
        char text[24];
        std::snprintf(text, sizeof text, "0x%lx",
                      static_cast<unsigned long>(static_cast<const BYTE*>(caller) - base));
        chain = text;
    }
    return chain;
}

// Counts one allocation; true when it is the one to fail, which is then described with where in the
// module it was called from.
bool CountAndDecide(const char* call, size_t size, const void* caller) {
    ++g_allocations;
    if (g_allocations != g_failAt) {
        return false;
    }
    // A failing malloc of 100 bytes reads "malloc(100) called from RVA 0x1a2b".
    g_injection = std::string(call) + "(" + std::to_string(size) + ") called from RVA " + CallChain(caller);
    // Runs with g_mutex held, so the callback must not call the query methods or make the module
    // allocate: the mutex is not recursive.
    if (g_onInjection) {
        g_onInjection(g_injection);
    }
    return true;
}

void* __cdecl FaultyMalloc(size_t size) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (CountAndDecide("malloc", size, __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = g_previous.malloc(size);
    if (block != nullptr) {
        g_live[block] = size;
    }
    return block;
}

void* __cdecl FaultyCalloc(size_t count, size_t size) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (CountAndDecide("calloc", count * size, __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = g_previous.calloc(count, size);
    if (block != nullptr) {
        g_live[block] = count * size;
    }
    return block;
}

// Called with the lock held.
void ForgetBlock(void* block, const char* what) {
    // Null may be freed freely. A second free of the same address finds its entry gone and is
    // recorded; the callers still pass the block on to the real function.
    if (block != nullptr && g_live.erase(block) == 0) {
        g_misuses.push_back(std::string(what) + " of " + Address(block) +
                            ", a block not handed out here or already freed");
    }
}

void* __cdecl FaultyRealloc(void* block, size_t size) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Handled ahead of CountAndDecide, since this call frees: it neither counts as an allocation
    // nor can be the one to fail.
    if (block != nullptr && size == 0) {
        // msvcrt frees the block and gives null.
        ForgetBlock(block, "realloc to size 0");
        return g_previous.realloc(block, size);
    }
    if (CountAndDecide("realloc", size, __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr; // the old block stays as it was
    }
    void* moved = g_previous.realloc(block, size);
    if (moved != nullptr) {
        // The old entry goes only after success, as a failed realloc leaves the block live. It
        // must also go before the new one is written: when the block grows in place, `moved`
        // equals `block`, and erasing second would lose the live entry.
        ForgetBlock(block, "realloc");
        g_live[moved] = size;
    }
    return moved;
}

void __cdecl FaultyFree(void* block) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ForgetBlock(block, "free");
    g_previous.free(block);
}

HGLOBAL WINAPI FaultyGlobalAlloc(UINT flags, SIZE_T size) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (CountAndDecide("GlobalAlloc", size, __builtin_return_address(0))) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HGLOBAL block = g_previous.globalAlloc(flags, size);
    if (block != nullptr) {
        g_liveGlobal.insert(block);
    }
    return block;
}

HGLOBAL WINAPI FaultyGlobalFree(HGLOBAL block) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The host's own blocks come here too, from the slots the plug-in fills: not a misuse.
    g_liveGlobal.erase(block);
    g_globalFreed.insert(block);
    return g_previous.globalFree(block);
}

template <typename Proc>
void Patch(HMODULE module, const char* dll, const char* name, Proc standIn, Proc& previous) {
    previous = reinterpret_cast<Proc>(PatchImport(module, dll, name, reinterpret_cast<void*>(standIn)));
}

template <typename Proc> void Restore(HMODULE module, const char* dll, const char* name, Proc previous) {
    // With no earlier address to put back, the import is left alone.
    if (previous != nullptr) {
        PatchImport(module, dll, name, reinterpret_cast<void*>(previous));
    }
}

} // namespace

AllocFaults::AllocFaults(HMODULE module, unsigned failAt, std::function<void(const std::string&)> onInjection)
    : module_(module) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_installed) {
        std::fputs("standin::AllocFaults: one at a time\n", stderr);
        std::abort();
    }
    g_installed = true;
    g_failAt = failAt;
    g_allocations = 0;
    // Blocks the module took from malloc before this point are not in the books, so freeing one
    // from now on is recorded as a misuse.
    g_live.clear();
    g_liveGlobal.clear();
    g_globalFreed.clear();
    g_misuses.clear();
    g_module = module;
    g_injection.clear();
    g_onInjection = std::move(onInjection);
    Patch(module, "msvcrt.dll", "malloc", FaultyMalloc, g_previous.malloc);
    Patch(module, "msvcrt.dll", "calloc", FaultyCalloc, g_previous.calloc);
    Patch(module, "msvcrt.dll", "realloc", FaultyRealloc, g_previous.realloc);
    Patch(module, "msvcrt.dll", "free", FaultyFree, g_previous.free);
    Patch(module, "KERNEL32.dll", "GlobalAlloc", FaultyGlobalAlloc, g_previous.globalAlloc);
    Patch(module, "KERNEL32.dll", "GlobalFree", FaultyGlobalFree, g_previous.globalFree);
}

AllocFaults::~AllocFaults() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The imports go back before g_previous is emptied, as the addresses come from it. The books
    // stay until the next constructor clears them.
    Restore(module_, "msvcrt.dll", "malloc", g_previous.malloc);
    Restore(module_, "msvcrt.dll", "calloc", g_previous.calloc);
    Restore(module_, "msvcrt.dll", "realloc", g_previous.realloc);
    Restore(module_, "msvcrt.dll", "free", g_previous.free);
    Restore(module_, "KERNEL32.dll", "GlobalAlloc", g_previous.globalAlloc);
    Restore(module_, "KERNEL32.dll", "GlobalFree", g_previous.globalFree);
    g_previous = Previous{};
    g_onInjection = nullptr;
    g_installed = false;
}

// Includes the call that was made to fail, but not frees or a realloc to size 0.
unsigned AllocFaults::Allocations() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_allocations;
}

// Sizes are those the module asked for, and the blocks come in address order.
std::vector<HeapBlock> AllocFaults::LiveBlocks() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<HeapBlock> blocks;
    for (const auto& [address, size] : g_live) {
        blocks.push_back({address, size});
    }
    return blocks;
}

std::vector<void*> AllocFaults::LiveGlobalBlocks() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return {g_liveGlobal.begin(), g_liveGlobal.end()};
}

bool AllocFaults::GlobalFreed(const void* block) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_globalFreed.count(block) != 0;
}

// Empty until the chosen allocation has been reached, which tells a run that made too few
// allocations from one that failed.
std::string AllocFaults::Injection() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_injection;
}

std::vector<std::string> AllocFaults::Misuses() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_misuses;
}

} // namespace standin
