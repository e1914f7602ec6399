/*
 * Replaces a module's GlobalAlloc and GlobalFree imports with two procedures that log each call
 * and pass it on to kernel32, unless allocation is set to fail. The log and the failure switch are
 * file-wide, shared by all modules watched at once.
 */
#include "standin/heap_watch.h"

#include "standin/pe_image.h"

namespace standin {

namespace {

HeapLog g_log;
bool g_failAlloc = false;

// The real procedures, looked up rather than called by name: the watched module may be this executable,
// whose own imports are then the stand-ins.
using GlobalAllocProc = HGLOBAL(WINAPI*)(UINT, SIZE_T);
using GlobalFreeProc = HGLOBAL(WINAPI*)(HGLOBAL);

template <typename Proc> Proc Kernel32(const char* name) {
    return reinterpret_cast<Proc>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), name)));
}

GlobalAllocProc RealGlobalAlloc() {
    // Looked up at the first call and kept from then on.
    static const auto proc = Kernel32<GlobalAllocProc>("GlobalAlloc");
    return proc;
}

GlobalFreeProc RealGlobalFree() {
    static const auto proc = Kernel32<GlobalFreeProc>("GlobalFree");
    return proc;
}

HGLOBAL WINAPI WatchedGlobalAlloc(UINT flags, SIZE_T size) {
    HGLOBAL block = nullptr;
    if (g_failAlloc) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else {
        block = RealGlobalAlloc()(flags, size);
    }
    // Logged after the call because the entry needs the block; a failed allocation is logged with
    // null.
    g_log.allocations.push_back({block, flags, size});
    g_log.order += 'a';
    return block;
}

HGLOBAL WINAPI WatchedGlobalFree(HGLOBAL block) {
    g_log.frees.push_back(block);
    g_log.order += 'f';
    return RealGlobalFree()(block);
}

} // namespace

void WatchGlobalHeap(HMODULE module) {
    PatchImport(module, "KERNEL32.dll", "GlobalAlloc", reinterpret_cast<void*>(WatchedGlobalAlloc));
    PatchImport(module, "KERNEL32.dll", "GlobalFree", reinterpret_cast<void*>(WatchedGlobalFree));
}

void UnwatchGlobalHeap(HMODULE module) {
    // Puts back the address looked up in kernel32, not one saved while patching.
    PatchImport(module, "KERNEL32.dll", "GlobalAlloc", reinterpret_cast<void*>(RealGlobalAlloc()));
    PatchImport(module, "KERNEL32.dll", "GlobalFree", reinterpret_cast<void*>(RealGlobalFree()));
}

HeapLog& GlobalHeapLog() {
    return g_log;
}

void ClearGlobalHeapLog() {
    // Assigns into the same object, so a reference from GlobalHeapLog stays valid and sees the
    // emptied log.
    g_log = HeapLog{};
    g_failAlloc = false;
}

void FailGlobalAlloc(bool fail) {
    g_failAlloc = fail;
}

HeapWatch::~HeapWatch() {
    FailGlobalAlloc(false);
    UnwatchGlobalHeap(m_module);
}

} // namespace standin
