// parvex-host's own C++ allocations come from a heap of their own, apart from the C runtime's, which a
// plug-in built on the same runtime shares and may damage: the report of that damage must still be written.
#include <cstddef>
#include <new>

#include <windows.h>

namespace {

HANDLE OwnHeap() {
    static const HANDLE heap = HeapCreate(0, 0, 0);
    return heap;
}

void* Allocate(std::size_t size) noexcept {
    return HeapAlloc(OwnHeap(), 0, size != 0 ? size : 1);
}

} // namespace

void* operator new(std::size_t size) {
    void* block = Allocate(size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void* operator new[](std::size_t size) {
    return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}

void operator delete(void* block) noexcept {
    if (block != nullptr) {
        HeapFree(OwnHeap(), 0, block);
    }
}

void operator delete[](void* block) noexcept {
    operator delete(block);
}

void operator delete(void* block, std::size_t) noexcept {
    operator delete(block);
}

void operator delete[](void* block, std::size_t) noexcept {
    operator delete(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept {
    operator delete(block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept {
    operator delete(block);
}
