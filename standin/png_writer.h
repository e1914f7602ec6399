// Writes 24-bit RGB pictures as PNG files: uncompressed deflate blocks, which every reader accepts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb; // rows top-down, 3 bytes a pixel
};

std::vector<uint8_t> EncodePng(const RgbImage& image);
bool WritePng(const std::string& path, const RgbImage& image);
