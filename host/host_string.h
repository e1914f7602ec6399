// Texts in host-owned cells: null for the empty text, else a GlobalAlloc block holding the text and a zero.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

using HostSlot = char*;

// How far a slot's text is looked for its terminating zero.
constexpr std::size_t kHostStringReach = 16u * 1024u * 1024u;

void ReleaseHostString(HostSlot* slot);
void AssignHostString(HostSlot* slot, std::string_view text);
std::string ReadHostString(const char* slotValue);
