/*
 * Builds a complete PNG in memory and then writes it out in one go. EncodePng emits the signature
 * and three chunks, each framed by PutChunk with its length and checksum. The pixel rows pass
 * through StoredZlib first, which wraps them in a valid zlib stream without compressing them.
 */
#include "standin/png_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

// Entry n is the remainder of the single byte n, worked out low bit first with the reversed
// polynomial, so Crc can take a whole byte a step.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Starts from all ones and inverts the result, as PNG demands. The four bytes "IEND" alone give
// 0xAE426082.
uint32_t Crc(const uint8_t* data, std::size_t size) {
    uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

void PutBig32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

void PutChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    PutBig32(out, static_cast<uint32_t>(data.size()));
    // The checksum covers the type and the data but not the length, so its start is taken after
    // the length was written.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutBig32(out, Crc(out.data() + start, out.size() - start));
}

// A zlib stream of stored blocks (at most 65535 bytes each) with its Adler-32.
std::vector<uint8_t> StoredZlib(const std::vector<uint8_t>& raw) {
    // Read as one big-endian number, the two header bytes must be a multiple of 31: 0x7801 is 31
    // times 991.
    std::vector<uint8_t> z = {0x78, 0x01};
    std::size_t pos = 0;
    // The body runs at least once, so empty input still gets the final block the stream needs.
    // 70000 bytes make blocks of 65535 and 4465, the second marked as last.
    do {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
        const bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0);
        // The length and its complement are little-endian, unlike the other numbers in the file:
        // 4465 is written as 71 11 8E EE.
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
        pos += n;
    } while (pos < raw.size());
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        // Reducing at every byte keeps both sums below 65521, so each fits its 16-bit half of the
        // checksum.
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    PutBig32(z, (b << 16) | a);
    return z;
}

} // namespace

std::vector<uint8_t> EncodePng(const RgbImage& image) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    PutBig32(header, static_cast<uint32_t>(image.width));
    PutBig32(header, static_cast<uint32_t>(image.height));
    header.insert(header.end(),
                  {8, 2, 0, 0, 0}); // 8 bits, truecolour, deflate, no filter choice, no interlace
    PutChunk(out, "IHDR", header);

    // Each row starts with filter type 0 (none).
    std::vector<uint8_t> raw;
    const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
    raw.reserve((stride + 1) * image.height);
    for (int y = 0; y < image.height; ++y) {
        raw.push_back(0);
        // The rows must lie without padding, and `rgb` must hold width * height * 3 bytes.
        const auto row = image.rgb.begin() + y * stride;
        raw.insert(raw.end(), row, row + stride);
    }
    PutChunk(out, "IDAT", StoredZlib(raw));
    PutChunk(out, "IEND", {});
    return out;
}

bool WritePng(const std::string& path, const RgbImage& image) {
    const std::vector<uint8_t> png = EncodePng(image);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    // The file is closed even after a short write, and closing can itself report a failure to
    // write buffered data.
    return std::fclose(file) == 0 && written;
}
