// The host's blocks, the parameter block and the checks of the slots after a call; see host_memory.h.
#include "tool/host_memory.h"

#include "tool/plugin_guard.h"

#include <algorithm>
#include <cstring>
#include <map>

#include <windows.h>

namespace parvex_host {

namespace {

// The host's blocks carry guard bytes behind the text and its zero byte, looked at after every call: a
// write past a block's end shows there, before it damages the heap.
constexpr std::size_t kGuardBytes = 512;
constexpr unsigned char kGuardByte = 0xFD;
std::map<const void*, std::size_t> g_hostBlocks; // each live host block, and its size without the guard

} // namespace

Slot NewHostBlock(std::string_view text) {
    const std::size_t size = text.size() + 1;
    auto block = static_cast<Slot>(GlobalAlloc(GMEM_FIXED, size + kGuardBytes));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, text.data(), text.size());
    block[text.size()] = 0;
    std::memset(block + size, kGuardByte, kGuardBytes);
    g_hostBlocks[block] = size;
    return block;
}

void ForgetHostBlock(const void* block) {
    g_hostBlocks.erase(block);
}

void FreeBlock(Slot& slot) {
    ForgetHostBlock(slot);
    standin::FreeSlot(slot);
}

void ForgetHostBlocks() {
    g_hostBlocks.clear();
}

std::size_t WrittenPast(const void* block) {
    const auto known = g_hostBlocks.find(block);
    if (known == g_hostBlocks.end()) {
        return 0;
    }
    const auto* guard = static_cast<const unsigned char*>(block) + known->second;
    for (std::size_t i = kGuardBytes; i > 0; --i) {
        if (guard[i - 1] != kGuardByte) {
            return i;
        }
    }
    return 0;
}

bool IsMoveableHandle(Slot slot) {
    if (slot == nullptr) {
        return false;
    }
    void* locked = GlobalLock(slot);
    if (locked == nullptr) {
        return false;
    }
    GlobalUnlock(slot);
    return locked != slot;
}

std::optional<std::string> SlotContent(Slot slot) {
    return slot ? std::optional<std::string>(slot) : std::nullopt;
}

void CheckSlots(const std::string& entry, const std::vector<SlotUse>& slots, const CallWatch& watch,
                std::vector<std::string>& found) {
    for (const SlotUse& slot : slots) {
        const std::string said = entry + ": the " + slot.name + " slot ";
        if (slot.before != nullptr && !watch.GlobalFreed(slot.before)) {
            const std::size_t past = WrittenPast(slot.before);
            if (past != 0) {
                const std::size_t size = g_hostBlocks[slot.before];
                found.push_back(
                    entry + " wrote " + std::to_string(past) + (past == kGuardBytes ? " or more" : "") +
                    (past == 1 ? " byte" : " bytes") + " past the end of the host's block in the " +
                    slot.name + " slot (" + std::to_string(size) + " byte" + (size == 1 ? "" : "s") +
                    ": its text and zero byte); a longer text goes in a new block from GlobalAlloc, " +
                    "after GlobalFree of the old one");
            }
        }
        if (slot.after != slot.before && IsMoveableHandle(slot.after)) {
            found.erase(std::remove_if(found.begin(), found.end(),
                                       [&](const std::string& f) { return f.rfind(said, 0) == 0; }),
                        found.end());
            found.push_back(said +
                            "holds a moveable memory handle (GlobalAlloc with GMEM_MOVEABLE, which GHND " +
                            "includes), not the block's address: the host reads the slot as the text's " +
                            "address; allocate with GMEM_FIXED (GPTR)");
        }
    }
}

ParameterBlock NewParameterBlock(const standin::AddActionCall& action,
                                 const std::vector<std::string>& texts) {
    ParameterBlock block;
    block.count = std::max<std::size_t>(action.paramCount, 1);
    const std::size_t bytes = block.count * sizeof(Slot);
    const std::size_t used = (bytes + 4095) / 4096 * 4096;
    block.pages = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, used + 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    DWORD old = 0;
    VirtualProtect(block.pages + used, 4096, PAGE_NOACCESS, &old);
    block.slots = reinterpret_cast<Slot*>(block.pages + used - bytes);
    for (std::size_t i = 0; i < block.count; ++i) {
        block.slots[i] = i < texts.size() && !texts[i].empty() ? NewHostBlock(texts[i]) : nullptr;
    }
    GuardRegion(block.pages + used, block.pages + used + 4096,
                "the parameter block (" + std::to_string(block.count) + " slot" +
                    (block.count == 1 ? "" : "s") + " of 4 bytes; the action registered " +
                    std::to_string(action.paramCount) + " parameter" + (action.paramCount == 1 ? "" : "s") +
                    ")");
    return block;
}

void FreeParameterBlock(ParameterBlock& block) {
    ClearGuardRegions();
    VirtualFree(block.pages, 0, MEM_RELEASE);
    block = ParameterBlock{};
}

std::string NullTexts(const char* procedure,
                      std::initializer_list<std::pair<const char*, const char*>> texts) {
    std::string nulls;
    for (const auto& [label, text] : texts) {
        if (text == nullptr) {
            nulls += (nulls.empty() ? "" : " and ") + std::string(label);
        }
    }
    if (nulls.empty()) {
        return nulls;
    }
    const char* entry = CurrentEntryPoint();
    HostProcedureMisused(std::string(entry ? entry : "the plug-in") + " called " + procedure +
                         " with a null " + nulls +
                         ", where a text belongs (\"\" for an empty one); the host would read " +
                         "through it, so the call was ignored");
    return nulls;
}

} // namespace parvex_host
