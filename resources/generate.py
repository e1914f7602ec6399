#!/usr/bin/env python3
"""Writes the plug-in's bitmaps and icon, and the background's colours for the tests
(background_colours.h). Run from the repo root: python3 resources/generate.py [OUTPUT_FOLDER]

The output is committed; rerun this only after changing a picture here. Pure standard library and
deterministic, so rerunning it without changes leaves the files byte for byte as they are, which a test
checks: the pictures, the colours the tests expect and this script cannot drift apart.
"""

import math
import struct
import sys
from pathlib import Path

OUT = Path(__file__).resolve().parent

# The editor's background: one row of 32 (red, green, blue) column colours, cyan to lilac.
BACKGROUND_COLUMNS = [
    (7, 253, 255), (15, 251, 255), (23, 248, 255), (30, 246, 255), (38, 243, 255), (46, 241, 255),
    (54, 238, 255), (61, 236, 255), (69, 233, 255), (77, 231, 255), (84, 229, 255), (92, 226, 255),
    (100, 224, 255), (108, 221, 255), (115, 219, 255), (123, 216, 255), (131, 214, 255), (139, 211, 255),
    (146, 209, 255), (154, 206, 255), (162, 204, 255), (169, 202, 255), (177, 199, 255), (185, 197, 255),
    (193, 194, 255), (200, 192, 255), (208, 189, 255), (216, 187, 255), (224, 184, 255), (231, 182, 255),
    (239, 179, 255), (247, 177, 255),
]

PELS_PER_METRE = 3780  # 96 dpi
SUPERSAMPLE = 4  # sub-pixels per pixel side, for smooth edges


def info_header(width, height, bits, image_size, colours_used=0):
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, image_size,
                       PELS_PER_METRE, PELS_PER_METRE, colours_used, 0)


def bmp_file(width, rows_top_down, bits):
    """A bottom-up BI_RGB .bmp from rows of (r, g, b) pixels; rows need no padding at these sizes."""
    pixels = bytearray()
    for row in reversed(rows_top_down):
        for r, g, b in row:
            pixels += bytes((b, g, r, 0xFF)) if bits == 32 else bytes((b, g, r))
    header = info_header(width, len(rows_top_down), bits, len(pixels))
    offset = 14 + len(header)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + header + bytes(pixels)


def render(size, paint):
    """Averages paint(x, y) -> (r, g, b) or None over sub-pixels; None is 'nothing here'.

    Returns rows of (colour, coverage): the mean colour of the painted sub-pixels and their share.
    """
    n = SUPERSAMPLE
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            hits = [c for sy in range(n) for sx in range(n)
                    if (c := paint(px + (sx + 0.5) / n, py + (sy + 0.5) / n)) is not None]
            if hits:
                colour = tuple(round(sum(c[i] for c in hits) / len(hits)) for i in range(3))
            else:
                colour = (0, 0, 0)
            row.append((colour, len(hits) / (n * n)))
        rows.append(row)
    return rows


def in_gear(x, y, cx, cy, hole, body, tip, teeth):
    """A gear wheel: a ring from hole to body radius, with teeth that taper out to the tip radius."""
    r = math.hypot(x - cx, y - cy)
    if r < hole or r > tip:
        return False
    if r <= body:
        return True
    phase = (math.atan2(y - cy, x - cx) / (2 * math.pi) * teeth) % 1.0
    half_width = 0.26 - 0.08 * (r - body) / (tip - body)  # in teeth periods: wide root, narrow tip
    return abs(phase - 0.5) < half_width


GEAR_GREY = (112, 112, 112)
GROUND_GREY = (220, 220, 220)
FRAME_BLUE = (150, 200, 250)


def gear_rows(framed):
    size = 24

    def paint(x, y):
        if framed and min(x, y, size - x, size - y) < 2:
            return FRAME_BLUE
        return GEAR_GREY if in_gear(x, y, 12, 12, 2.6, 7.0, 9.6, 8) else GROUND_GREY

    return [[colour for colour, _ in row] for row in render(size, paint)]


# The icon: a small message window with a clock in front of its lower right corner.
ICON_SIZE = 32
OUTLINE = (48, 48, 48)
TITLE_BLUE = (0, 90, 180)
WINDOW_BODY = (240, 240, 240)
TEXT_GREY = (150, 150, 150)
CLOCK_FACE = (255, 255, 255)
HAND = (20, 20, 20)
CLOSE_RED = (220, 50, 40)


def near_segment(x, y, ax, ay, bx, by, half_width):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - ax - t * dx, y - ay - t * dy) <= half_width


def paint_icon(x, y):
    cx, cy = 22.0, 22.0
    r = math.hypot(x - cx, y - cy)
    if r <= 9.0:  # the clock, in front of the window
        if r > 7.5:
            return OUTLINE
        if near_segment(x, y, cx, cy, cx, cy - 5.6, 0.9) or near_segment(x, y, cx, cy, cx + 4.2, cy, 0.9):
            return HAND
        if r > 5.0 and any(near_segment(x, y, cx + 6.8 * dx, cy + 6.8 * dy, cx + 5.4 * dx, cy + 5.4 * dy, 0.6)
                           for dx, dy in ((0, -1), (1, 0), (0, 1), (-1, 0))):
            return HAND  # hour marks at 12, 3, 6 and 9
        return CLOCK_FACE
    if 1 <= x < 27 and 2 <= y < 24:  # the window
        if x < 2 or x >= 26 or y < 3 or y >= 23:
            return OUTLINE
        if y < 8:
            return CLOSE_RED if 21 <= x < 25 and 4 <= y < 7 else TITLE_BLUE
        if 4 <= x < 14 and (10 <= y < 12 or 14 <= y < 16 or (18 <= y < 20 and x < 10)):
            return TEXT_GREY  # lines of message text
        return WINDOW_BODY
    return None


def icon_file():
    """A one-image .ico: 32x32, 8 bits per pixel with a 256-entry palette, XOR and AND masks."""
    rows = render(ICON_SIZE, paint_icon)
    opaque = [[coverage >= 0.5 for _, coverage in row] for row in rows]
    colours = sorted({c for row, row_opaque in zip(rows, opaque) for (c, _), o in zip(row, row_opaque) if o})
    palette = [(0, 0, 0)] + colours  # index 0, black, lies under the transparent pixels
    assert len(palette) <= 256, len(palette)
    index = {c: i for i, c in enumerate(palette)}
    palette += [(0, 0, 0)] * (256 - len(palette))

    xor = bytearray()
    and_mask = bytearray()
    for row, row_opaque in zip(reversed(rows), reversed(opaque)):
        xor += bytes(index[c] if o else 0 for (c, _), o in zip(row, row_opaque))
        bits = 0
        for o in row_opaque:
            bits = (bits << 1) | (0 if o else 1)  # a set AND bit lets the screen show through
        and_mask += bits.to_bytes(ICON_SIZE // 8, "big")
    dib = (info_header(ICON_SIZE, 2 * ICON_SIZE, 8, len(xor) + len(and_mask))
           + b"".join(bytes((b, g, r, 0)) for r, g, b in palette) + xor + and_mask)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", ICON_SIZE, ICON_SIZE, 0, 0, 1, 8, len(dib), 6 + 16)
    return directory + entry + dib


def colours_header():
    """The background's column colours as C++, for the tests that read the bitmap."""
    rows = []
    for start in range(0, len(BACKGROUND_COLUMNS), 6):
        rows.append("    " + ", ".join("{%d, %d, %d}" % c for c in BACKGROUND_COLUMNS[start:start + 6]) + ",")
    return "\n".join([
        "// Written by resources/generate.py with background.bmp; edit the colours there and rerun it.",
        "// The background's column colours, left to right, as (red, green, blue); every row repeats them.",
        "#pragma once",
        "",
        "#include <array>",
        "#include <cstdint>",
        "",
        "struct BackgroundColour {",
        "    std::uint8_t red, green, blue;",
        "};",
        "",
        "// clang-format off",
        "constexpr std::array<BackgroundColour, %d> kBackgroundColumns = {{" % len(BACKGROUND_COLUMNS),
        *rows,
        "}};",
        "// clang-format on",
        "",
    ])


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else OUT
    background = [BACKGROUND_COLUMNS] * 32
    (out / "background.bmp").write_bytes(bmp_file(32, background, 24))
    (out / "gear.bmp").write_bytes(bmp_file(24, gear_rows(framed=False), 32))
    (out / "gear_framed.bmp").write_bytes(bmp_file(24, gear_rows(framed=True), 32))
    (out / "parvex.ico").write_bytes(icon_file())
    (out / "background_colours.h").write_text(colours_header(), encoding="utf-8", newline="\n")


if __name__ == "__main__":
    main()
