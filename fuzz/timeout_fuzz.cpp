// Feeds every input to ParseTimeOut and to the plain reference reading, and stops at the first text on
// which they disagree, printing it escaped with both results (libFuzzer then saves it as a crash file).
#include "alert/parse_timeout.h"
#include "fuzz/timeout_reference.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string Escaped(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const int32_t parsed = ParseTimeOut(text);
    const int32_t expected = ReferenceParseTimeOut(text);
    if (parsed != expected) {
        std::fprintf(stderr, "ParseTimeOut(\"%s\") gives %d, the reference %d\n", Escaped(text).c_str(),
                     static_cast<int>(parsed), static_cast<int>(expected));
        std::abort();
    }
    return 0;
}
