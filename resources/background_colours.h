// Written by resources/generate.py with background.bmp; edit the colours there and rerun it.
// The background's column colours, left to right, as (red, green, blue); every row repeats them.
#pragma once

#include <array>
#include <cstdint>

struct BackgroundColour {
    std::uint8_t red, green, blue;
};

// clang-format off
constexpr std::array<BackgroundColour, 32> kBackgroundColumns = {{
    {7, 253, 255}, {15, 251, 255}, {23, 248, 255}, {30, 246, 255}, {38, 243, 255}, {46, 241, 255},
    {54, 238, 255}, {61, 236, 255}, {69, 233, 255}, {77, 231, 255}, {84, 229, 255}, {92, 226, 255},
    {100, 224, 255}, {108, 221, 255}, {115, 219, 255}, {123, 216, 255}, {131, 214, 255}, {139, 211, 255},
    {146, 209, 255}, {154, 206, 255}, {162, 204, 255}, {169, 202, 255}, {177, 199, 255}, {185, 197, 255},
    {193, 194, 255}, {200, 192, 255}, {208, 189, 255}, {216, 187, 255}, {224, 184, 255}, {231, 182, 255},
    {239, 179, 255}, {247, 177, 255},
}};
// clang-format on
