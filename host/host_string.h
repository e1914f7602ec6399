// Texts in host-owned cells: null for the empty text, else a GlobalAlloc block holding the text and a zero.
#pragma once

#include "host/text_buffer.h"

#include <cstddef>
#include <string_view>

using HostSlot = char*;

// How far a slot's text is looked for its terminating zero.
constexpr std::size_t kHostStringReach = 16u * 1024u * 1024u;

void ReleaseHostString(HostSlot* slot);
// A slot whose block cannot be allocated is left null.
void AssignHostString(HostSlot* slot, std::string_view text);
// The slot's text as far as its first zero, within the reach and readable memory. False, with `text`
// empty, when there was no memory for the copy.
bool ReadHostString(const char* slotValue, TextBuffer& text);
