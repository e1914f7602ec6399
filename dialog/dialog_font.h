// The font setting of the calling thread, which the dialogs it creates take into their templates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The face is at most 31 characters: what a font's face name holds besides its terminating zero.
constexpr std::size_t kMaxFaceLength = 31;

std::string_view DialogFontFace();
uint8_t DialogFontPoints();
