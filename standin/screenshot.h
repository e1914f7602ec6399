// Pictures of windows as they appear on the screen.
#pragma once

#include "standin/png_writer.h"

#include <ostream>

#include <windows.h>

// The window's client area, or its whole outer rectangle, copied from the screen.
RgbImage CaptureClientArea(HWND window);
RgbImage CaptureWindow(HWND window);

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << int{c.r} << "," << int{c.g} << "," << int{c.b} << ")";
}

inline Rgb PixelAt(const RgbImage& image, int x, int y) {
    const auto* p = &image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3];
    return {p[0], p[1], p[2]};
}
