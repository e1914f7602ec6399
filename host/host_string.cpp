#include "host/host_string.h"

#include <cstring>

#include <windows.h>

void ReleaseHostString(HostSlot* slot) {
    if (*slot != nullptr) {
        GlobalFree(*slot);
    }
    *slot = nullptr;
}

void AssignHostString(HostSlot* slot, std::string_view text) {
    ReleaseHostString(slot);
    if (text.empty()) {
        return;
    }
    // GPTR zero-fills, which supplies the terminator.
    auto* block = static_cast<char*>(GlobalAlloc(GPTR, text.size() + 1));
    if (block == nullptr) {
        return;
    }
    std::memcpy(block, text.data(), text.size());
    *slot = block;
}

constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

// How many bytes from `at` can be read without a fault, looking no further than `limit`. A host text
// need not be a GlobalAlloc block (static data, the stack, another heap), so its size is not asked of
// GlobalSize: the regions of the address space tell what may be read.
static std::size_t ReadableBytes(const char* at, std::size_t limit) {
    MEMORY_BASIC_INFORMATION region = {};
    if (VirtualQuery(at, &region, sizeof region) == 0 || region.State != MEM_COMMIT ||
        (region.Protect & PAGE_GUARD) != 0 || (region.Protect & kReadable) == 0) {
        return 0;
    }
    const std::size_t left = static_cast<const char*>(region.BaseAddress) + region.RegionSize - at;
    return left < limit ? left : limit;
}

// The text's length: up to its first zero, or the end of what may be read, or the reach.
static std::size_t HostTextLength(const char* text) {
    std::size_t length = 0;
    while (length < kHostStringReach) {
        const std::size_t chunk = ReadableBytes(text + length, kHostStringReach - length);
        if (chunk == 0) {
            break;
        }
        const void* zero = std::memchr(text + length, 0, chunk);
        if (zero != nullptr) {
            return static_cast<const char*>(zero) - text;
        }
        length += chunk;
    }
    return length;
}

bool ReadHostString(const char* slotValue, TextBuffer& text) {
    text.Clear();
    if (slotValue == nullptr) {
        return true;
    }
    return text.Assign({slotValue, HostTextLength(slotValue)});
}
