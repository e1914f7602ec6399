// Pictures of windows as they appear on the screen, and PNG files of them written with GDI+.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ostream>

#include <windows.h>

namespace standin {

// Pixels as GDI copies them off the screen: rows top-down, four bytes a pixel (blue, green, red, unused).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgrx;
};

// The window's client area, or its whole outer rectangle, copied from the screen; empty when the
// rectangle is.
Picture CaptureClientArea(HWND window);
Picture CaptureWindow(HWND window);

// False when the picture is empty or the file cannot be written.
bool WritePng(const std::string& path, const Picture& picture);

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << int{c.r} << "," << int{c.g} << "," << int{c.b} << ")";
}

inline Rgb PixelAt(const Picture& picture, int x, int y) {
    const auto* p = &picture.bgrx[(static_cast<std::size_t>(y) * picture.width + x) * 4];
    return {p[2], p[1], p[0]};
}

} // namespace standin
