// Watches a module's use of the global heap by standing in for its GlobalAlloc and GlobalFree imports:
// every block it allocates and frees is recorded, and allocation can be made to fail.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <windows.h>

namespace standin {

struct GlobalAllocation {
    void* block;
    UINT flags;
    SIZE_T size;
};

struct HeapLog {
    std::vector<GlobalAllocation> allocations; // failed ones included, with a null block
    std::vector<void*> frees;
    std::string order; // 'a' for each allocation, 'f' for each free, as they were called
};

void WatchGlobalHeap(HMODULE module);
void UnwatchGlobalHeap(HMODULE module);
HeapLog& GlobalHeapLog();
void ClearGlobalHeapLog();
// While set, the watched modules' GlobalAlloc calls fail as they do when memory runs out.
void FailGlobalAlloc(bool fail);

// Watches a module's global heap from a clean log for the lifetime of the object; when it goes, the
// module's imports are its own again (if it is still loaded) and allocation no longer fails.
class HeapWatch {
  public:
    explicit HeapWatch(HMODULE module) : m_module(module) {
        ClearGlobalHeapLog();
        WatchGlobalHeap(module);
    }
    ~HeapWatch();
    HeapWatch(const HeapWatch&) = delete;
    HeapWatch& operator=(const HeapWatch&) = delete;

  private:
    HMODULE m_module;
};

} // namespace standin
