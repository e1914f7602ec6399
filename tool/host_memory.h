// The host's memory rules, as parvex-host keeps them for a plug-in: the host's blocks with their guard bytes,
// the parameter block with its guard page, the checks of what a call did to the slots (writes past a block,
// moveable handles), and texts that a host procedure is handed as null.
#pragma once

#include "standin/standin_host.h"
#include "tool/call_watch.h"

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parvex_host {

using standin::Slot;

// A host block holding `text` and its zero byte for the slot named `slot` ("title", "parameter 1"): it ends
// where its pages end, but for the bytes that keep it 8-byte aligned (guard bytes, looked at after every
// call), with a page without access behind it, so that a read or write past it faults at once. Null when
// memory ran out.
Slot NewHostBlock(std::string_view text, const std::string& slot);
// Frees a block the host owns now: one of its own or one the plug-in handed over. A host block that the
// plug-in freed stays, without access, until the session ends.
void FreeBlock(Slot& slot);
// Gives back every host block, at the end of a session.
void ForgetHostBlocks();
// How far past its end the plug-in wrote into a host block: the last guard byte changed; 0 for none.
std::size_t WrittenPast(const void* block);

// The plug-in's GlobalFree, GlobalSize, GlobalFlags, GlobalHandle, GlobalLock and GlobalReAlloc of a host
// block come to the host: its GlobalFree is a delayed free (the block stays without access until the session
// ends, so that a use after it faults and is named), and a second one is named as a double free. The watch
// is also where the plug-in's own blocks are found for the texts a host procedure is handed.
void WatchHostBlocks(standin::ImportWatch& imports);
void UnwatchHostBlocks();

// A text that a host procedure is handed must end inside the block that holds it, when the block is one the
// tool knows, and must not lie in a freed one: said, so that the call is left undone, and read no further
// than the block. The labels of such texts; empty when every text is fine.
std::string UnboundedTexts(const char* procedure,
                           std::initializer_list<std::pair<const char*, const char*>> texts);
// A handle from GlobalAlloc with GMEM_MOVEABLE, which is not the block's address.
bool IsMoveableHandle(Slot slot);
// The slot's text; nullopt for a null slot.
std::optional<std::string> SlotContent(Slot slot);

// What the call did to the host's blocks and slots beyond what the call watch sees: writes past a block's
// end, and moveable handles (whose other findings, read through the handle, would only mislead).
void CheckSlots(const std::string& entry, const std::vector<SlotUse>& slots, const CallWatch& watch,
                std::vector<std::string>& found);

// The action's parameter block: as many slots as it registered, and never none, so that the address is
// one the plug-in may read. It ends where its pages end, with a page without access behind it, so that a
// read or write past its last slot faults at once and is said as such.
struct ParameterBlock {
    unsigned char* pages = nullptr;
    Slot* slots = nullptr;
    std::size_t count = 0;
};

ParameterBlock NewParameterBlock(const standin::AddActionCall& action, const std::vector<std::string>& texts);
void FreeParameterBlock(ParameterBlock& block);

// A null where a host procedure takes a text: said, so that the call is left undone, since the host would
// read through it. The labels of the null texts ("name and value"); empty when none is null.
std::string NullTexts(const char* procedure,
                      std::initializer_list<std::pair<const char*, const char*>> texts);

} // namespace parvex_host
