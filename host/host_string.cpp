#include "host/host_string.h"

#include <cstring>
#include <new>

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

// A host block without a terminator must not lead the search past its end; the heap knows the size of
// blocks it handed out (0 for anything else, where only the fixed reach applies).
static std::size_t SearchReach(const char* slotValue) {
    const SIZE_T blockSize = GlobalSize(const_cast<char*>(slotValue));
    return blockSize != 0 && blockSize < kHostStringReach ? blockSize : kHostStringReach;
}

std::string ReadHostString(const char* slotValue) {
    if (slotValue == nullptr) {
        return {};
    }
    const std::size_t reach = SearchReach(slotValue);
    const void* zero = std::memchr(slotValue, 0, reach);
    const std::size_t length = zero != nullptr ? static_cast<const char*>(zero) - slotValue : reach;
    try {
        return std::string(slotValue, length);
    } catch (const std::bad_alloc&) {
        return {};
    }
}
