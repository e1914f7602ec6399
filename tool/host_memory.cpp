// The host's blocks, the parameter block and the checks of the slots after a call; see host_memory.h.
#include "tool/host_memory.h"

#include "tool/plugin_guard.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include <windows.h>

namespace parvex_host {

namespace {

// A host block ends 8-byte aligned at the end of its pages, as full PageHeap places a block; the bytes
// between its zero byte and the page's end are guard bytes, looked at after every call, and the page behind
// it has no access: a write further on faults at the instruction.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kAlign = 8;
constexpr unsigned char kGuardByte = 0xFD;

// One block in its pages. The text starts at pages + pageBytes less its size rounded up to kAlign,
// so `pages` is what VirtualFree takes and the map's key is what the plug-in sees.
struct HostBlockRecord {
    unsigned char* pages;  // the block's pages, then the page without access
    std::size_t pageBytes; // without that page
    std::size_t size;      // the text and its zero byte
    std::string slot;
    bool freed = false;
    std::string freedBy; // the call that freed it, and where
};
// Keyed by the address given to the plug-in. A block the plug-in freed keeps its record and its
// pages, so a second free or a late use can still be recognised and its address is not given out
// again meanwhile.
std::map<const void*, HostBlockRecord> g_hostBlocks;
// The plug-in's threads may free or ask about a host block while the host makes or frees others.
std::recursive_mutex g_hostBlocksLock;
// Not owned: set by WatchHostBlocks and cleared by UnwatchHostBlocks, so the watch must live from
// one to the other.
standin::ImportWatch* g_imports = nullptr;

std::string Bytes(std::size_t size) {
    return std::to_string(size) + " byte" + (size == 1 ? "" : "s");
}

std::string Described(const HostBlockRecord& record) {
    return "the host's block in the " + record.slot + " slot (" + Bytes(record.size) +
           ": its text and zero byte)";
}

// The first byte of the page without access, and so the end of the guard bytes.
unsigned char* PageEnd(const HostBlockRecord& record) {
    return record.pages + record.pageBytes;
}

// The host block whose pages hold `address`.
HostBlockRecord* HostBlockHolding(const void* address, const void** block) {
    const std::lock_guard<std::recursive_mutex> lock(g_hostBlocksLock);
    const auto* at = static_cast<const unsigned char*>(address);
    for (auto& [start, record] : g_hostBlocks) {
        // Matches anywhere in the block's own pages, including the bytes in front of the text and
        // the guard bytes behind it, so a caller still has to compare with the block's size.
        if (at >= record.pages && at < PageEnd(record)) {
            *block = start;
            return &record;
        }
    }
    return nullptr;
}

// Takes away both regions a block can have: the one from `pages`, set when the plug-in frees it,
// and the one behind the text, set by NewHostBlock. The record must then be dropped, since its
// addresses are gone.
void ReleasePages(const void* block, HostBlockRecord& record) {
    UnguardRegion(record.pages);
    UnguardRegion(static_cast<const char*>(block) + record.size);
    VirtualFree(record.pages, 0, MEM_RELEASE);
}

// The plug-in's GlobalFree of a host block: kept without access, and named should it be touched again.
void HostBlockFreed(const void* block, const void* caller, bool again) {
    const std::lock_guard<std::recursive_mutex> lock(g_hostBlocksLock);
    const auto known = g_hostBlocks.find(block);
    if (known == g_hostBlocks.end()) {
        return;
    }
    HostBlockRecord& record = known->second;
    const char* entry = CurrentEntryPoint();
    const std::string call = entry ? entry : "the plug-in, outside any call of the host,";
    if (again) {
        HostProcedureMisused(call + " freed " + Described(record) + " a second time, with GlobalFree at " +
                             PlaceOf(caller, true) + ": a double free (" + record.freedBy +
                             "); the host ignored it");
        return;
    }
    record.freed = true;
    record.freedBy = call + " freed it with GlobalFree at " + PlaceOf(caller, true);
    DWORD old = 0;
    // The pages lose their access but stay reserved, so any later touch faults instead of reading
    // a stranger's memory.
    VirtualProtect(record.pages, record.pageBytes, PAGE_NOACCESS, &old);
    UnguardRegion(static_cast<const char*>(block) + record.size);
    // Replaces the region behind the text by one over all the pages and the page after them, with
    // the text of who freed the block, so that a later fault can be put down to that call.
    GuardFreedRegion(record.pages, PageEnd(record) + kPage, Described(record), record.freedBy);
}

} // namespace

// Ten characters make size 11, span 16 and one page: the text starts at offset 4080, five guard
// bytes fill 4091 to 4095, and offset 4096 faults. A size that is a multiple of 8 leaves no guard
// bytes, and the first byte past it faults. Gives null when the pages cannot be had.
Slot NewHostBlock(std::string_view text, const std::string& slot) {
    const std::size_t size = text.size() + 1;
    const std::size_t span = (size + kAlign - 1) / kAlign * kAlign;
    const std::size_t pageBytes = (span + kPage - 1) / kPage * kPage;
    auto* pages = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, pageBytes + kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (pages == nullptr) {
        return nullptr;
    }
    DWORD old = 0;
    VirtualProtect(pages + pageBytes, kPage, PAGE_NOACCESS, &old);
    auto block = reinterpret_cast<Slot>(pages + pageBytes - span);
    std::memcpy(block, text.data(), text.size());
    block[text.size()] = 0;
    std::memset(block + size, kGuardByte, span - size);
    HostBlockRecord record{pages, pageBytes, size, slot, false, {}};
    // Starts right behind the zero byte, the same address that ReleasePages and HostBlockFreed use
    // to take the region away. The record is described here, before it is moved into the map.
    GuardRegion(block + size, pages + pageBytes + kPage, Described(record));
    const std::lock_guard<std::recursive_mutex> lock(g_hostBlocksLock);
    g_hostBlocks[block] = std::move(record);
    return block;
}

void FreeBlock(Slot& slot) {
    const std::lock_guard<std::recursive_mutex> lock(g_hostBlocksLock);
    const auto known = g_hostBlocks.find(slot);
    if (known == g_hostBlocks.end()) {
        standin::FreeSlot(slot);
        return;
    }
    // A block already freed by the plug-in stays in the map without access until ForgetHostBlocks;
    // only the slot is cleared.
    if (!known->second.freed) {
        ReleasePages(known->first, known->second);
        g_hostBlocks.erase(known);
    }
    slot = nullptr;
}

// Releases the blocks the plug-in freed as well as those still in use, so no slot may be read
// afterwards.
void ForgetHostBlocks() {
    const std::lock_guard<std::recursive_mutex> lock(g_hostBlocksLock);
    for (auto& [block, record] : g_hostBlocks) {
        ReleasePages(block, record);
    }
    g_hostBlocks.clear();
}

std::size_t WrittenPast(const void* block) {
    const std::lock_guard<std::recursive_mutex> lock(g_hostBlocksLock);
    const auto known = g_hostBlocks.find(block);
    // The pages of a freed block have no access, and looking at its guard bytes would fault here
    // in the host.
    if (known == g_hostBlocks.end() || known->second.freed) {
        return 0;
    }
    const auto* guard = static_cast<const unsigned char*>(block) + known->second.size;
    const std::size_t guardBytes = static_cast<std::size_t>(PageEnd(known->second) - guard);
    // Goes backwards to find the furthest changed byte: with five guard bytes of which the first
    // and third were overwritten, the answer is 3. A written byte equal to kGuardByte cannot be
    // told from an untouched one.
    for (std::size_t i = guardBytes; i > 0; --i) {
        if (guard[i - 1] != kGuardByte) {
            return i;
        }
    }
    return 0;
}

void WatchHostBlocks(standin::ImportWatch& imports) {
    g_imports = &imports;
    // Lets the import watch ask whether an address is the start of a host block, how large it is
    // and whether it was freed; false means the block is not the host's. HostBlockFreed is what it
    // calls for a free.
    imports.AnswerForHostBlocks({[](const void* block, SIZE_T& size, bool& freed) {
                                     const std::lock_guard<std::recursive_mutex> lock(g_hostBlocksLock);
                                     const auto known = g_hostBlocks.find(block);
                                     if (known == g_hostBlocks.end()) {
                                         return false;
                                     }
                                     size = known->second.size;
                                     freed = known->second.freed;
                                     return true;
                                 },
                                 HostBlockFreed});
}

void UnwatchHostBlocks() {
    if (g_imports != nullptr) {
        g_imports->AnswerForHostBlocks({});
    }
    g_imports = nullptr;
}

// Gives the labels of the texts that cannot be read to their end inside their block, joined by
// "and", or an empty string. Null texts are skipped, being NullTexts' business, and so is memory
// that belongs to no known block, such as a literal in the plug-in.
std::string UnboundedTexts(const char* procedure,
                           std::initializer_list<std::pair<const char*, const char*>> texts) {
    std::string labels;
    const char* entry = CurrentEntryPoint();
    const std::string call = std::string(entry ? entry : "the plug-in") + " called " + procedure + " with ";
    for (const auto& [label, text] : texts) {
        if (text == nullptr) {
            continue;
        }
        std::string wrong;
        const void* start = nullptr;
        standin::HeldBlock held{};
        if (const HostBlockRecord* record = HostBlockHolding(text, &start)) {
            const auto* end = static_cast<const char*>(start) + record->size;
            // Must come before the search for the zero byte, because the freed pages cannot be
            // read.
            if (record->freed) {
                // A pointer into the guard bytes is past the end already; the test also keeps the
                // length given to memchr from going negative.
                wrong = "a " + std::string(label) + " in " + Described(*record) + " after " +
                        record->freedBy + ": a use after free";
            } else if (text >= end || std::memchr(text, 0, static_cast<std::size_t>(end - text)) == nullptr) {
                wrong = "a " + std::string(label) + " whose zero byte is not inside its block, " +
                        Described(*record);
            }
        } else if (g_imports != nullptr && g_imports->BlockHolding(text, held)) {
            const auto* end = static_cast<const char*>(held.block) + held.size;
            if (held.freed) {
                wrong = "a " + std::string(label) + " in " + held.described + ": a use after free";
            } else if (std::memchr(text, 0, static_cast<std::size_t>(end - text)) == nullptr) {
                wrong =
                    "a " + std::string(label) + " whose zero byte is not inside its block, " + held.described;
            }
        }
        if (!wrong.empty()) {
            labels += (labels.empty() ? "" : " and ") + std::string(label);
            HostProcedureMisused(call + wrong +
                                 "; the host read no further than the block, and ignored the call");
        }
    }
    return labels;
}

// GlobalLock gives a fixed block's own address back, while for a moveable handle it gives a
// different one, the data's. Host blocks are ruled out first, as they come from VirtualAlloc and
// not from GlobalAlloc.
bool IsMoveableHandle(Slot slot) {
    const void* start = nullptr;
    if (slot == nullptr || HostBlockHolding(slot, &start) != nullptr) {
        return false;
    }
    void* locked = GlobalLock(slot);
    if (locked == nullptr) {
        return false;
    }
    GlobalUnlock(slot);
    return locked != slot;
}

// Keeps a null slot apart from an empty text. It reads to the first zero byte, so the slot must
// hold a proper text address by then.
std::optional<std::string> SlotContent(Slot slot) {
    return slot ? std::optional<std::string>(slot) : std::nullopt;
}

void CheckSlots(const std::string& entry, const std::vector<SlotUse>& slots, const CallWatch& watch,
                std::vector<std::string>& found) {
    for (const SlotUse& slot : slots) {
        const std::string said = entry + ": the " + slot.name + " slot ";
        // A block the plug-in freed during the call is left out, since its guard bytes can no
        // longer be read.
        if (slot.before != nullptr && !watch.GlobalFreed(slot.before)) {
            const std::size_t past = WrittenPast(slot.before);
            if (past != 0) {
                const std::size_t size = g_hostBlocks[slot.before].size;
                found.push_back(
                    entry + " wrote " + std::to_string(past) +
                    " bytes past the end of the host's block in the " + slot.name + " slot (" +
                    std::to_string(size) + " byte" + (size == 1 ? "" : "s") +
                    ": its text and zero byte); a longer text goes in a new block from GlobalAlloc, " +
                    "after GlobalFree of the old one");
            }
        }
        if (slot.after != slot.before && IsMoveableHandle(slot.after)) {
            // Anything said before about what this slot holds came from reading the handle as a
            // text, so it is dropped in favour of the real cause. Overflow findings start with the
            // entry point and "wrote", and stay.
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

// Places the slots right up against a page without access: three parameters take 12 bytes from
// offset 4084, and touching a fourth slot faults. An action without parameters still gets one
// slot, so the address is valid.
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
        // Missing and empty texts both become null slots; texts beyond the slots are left out.
        block.slots[i] = i < texts.size() && !texts[i].empty()
                             ? NewHostBlock(texts[i], "parameter " + std::to_string(i + 1))
                             : nullptr;
    }
    GuardRegion(block.pages + used, block.pages + used + 4096,
                "the parameter block (" + std::to_string(block.count) + " slot" +
                    (block.count == 1 ? "" : "s") + " of 4 bytes; the action registered " +
                    std::to_string(action.paramCount) + " parameter" + (action.paramCount == 1 ? "" : "s") +
                    ")");
    return block;
}

// Frees the slots' array only. The texts must be freed before, as their addresses go with these
// pages, and `count` must be unchanged, as the guarded page's address is worked out from it again.
void FreeParameterBlock(ParameterBlock& block) {
    UnguardRegion(block.pages + (block.count * sizeof(Slot) + 4095) / 4096 * 4096);
    VirtualFree(block.pages, 0, MEM_RELEASE);
    block = ParameterBlock{};
}

// Gives the labels of the null texts, or an empty string when there are none. All of them go into
// one report, "a and b", while UnboundedTexts reports each text by itself.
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
