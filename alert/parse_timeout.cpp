// Time-out text to milliseconds with exact arithmetic on the decimal digits: a binary double would round
// texts such as "1501.4999999999999999999" the wrong way.
#include "alert/parse_timeout.h"

#include <cstddef>
#include <cstdint>

// A mantissa keeps this many significant digits; the rest only move the decimal point.
constexpr int kMaxDigits = 18;
// Exponent digits stop accumulating here. With |decimal point shift| bounded by the text's length, any
// exponent this large still settles the result (0 or out of range) exactly as the true one would.
constexpr int64_t kExponentCap = 100'000'000'000'000'000;
constexpr uint64_t kTwoTo31 = uint64_t{1} << 31;
constexpr uint64_t kTwoTo32 = uint64_t{1} << 32;
constexpr uint64_t kTwoTo63 = uint64_t{1} << 63;

// Radix suffixes that select how the digits' value reads as a signed number.
enum RadixSuffix { kSuffixNone, kSuffixInteger, kSuffixLong, kSuffixLongLong, kSuffixUnsigned };

static bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}
static bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
static bool IsSign(char c) {
    return c == '+' || c == '-';
}
static bool IsExponentLetter(char c) {
    return c == 'E' || c == 'e' || c == 'D' || c == 'd';
}

// 0 to 15 for a hexadecimal digit, 16 for anything else, so one comparison with the base rejects it.
static unsigned HexDigitValue(char c) {
    if (IsDigit(c)) {
        return static_cast<unsigned>(c - '0');
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<unsigned>(c - 'A' + 10);
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned>(c - 'a' + 10);
    }
    return 16;
}

// Bits per digit of the base a letter after "&" selects, or 0 for a character that is no base letter.
static unsigned BaseLetterBits(char c) {
    switch (c) {
    case 'H':
    case 'h': return 4;
    case 'B':
    case 'b': return 1;
    case 'O':
    case 'o':
    case 'Q':
    case 'q': return 3;
    default: return 0;
    }
}

static int32_t ToInt32(int64_t value) {
    return value >= INT32_MIN && value <= INT32_MAX ? static_cast<int32_t>(value) : INT32_MIN;
}

// Two's complement reading, spelled out so it does not lean on implementation-defined conversion.
static int64_t AsSigned64(uint64_t value) {
    return value < kTwoTo63 ? static_cast<int64_t>(value) : -static_cast<int64_t>(~value) - 1;
}

// The significant digits, most significant first and the first never 0, times 10^shift, rounded half to
// even, with the sign applied. Worked on the digits themselves: nothing here divides, so the DLL needs no
// 64-bit division from libgcc.
static int32_t RoundScaled(const uint8_t* digits, int kept, int64_t shift, bool negative) {
    if (kept == 0) {
        return 0;
    }
    // Eleven places before the point make at least 10^10, and ten from a first digit of 3 on at least
    // 3 * 10^9, both beyond 2^31; fewer than none leave less than 0.1. What is left fits 32 bits.
    const int64_t places = kept + shift;
    if (places > 10 || (places == 10 && digits[0] > 2)) {
        return INT32_MIN;
    }
    if (places < 0) {
        return 0;
    }
    const int whole = static_cast<int>(places);
    uint32_t magnitude = 0;
    int j = 0;
    for (; j < whole && j < kept; ++j) {
        magnitude = magnitude * 10 + digits[j];
    }
    for (; j < whole; ++j) {
        magnitude *= 10;
    }
    if (whole < kept) {
        // Up above a half; at exactly a half, only to an even result.
        const uint8_t next = digits[whole];
        bool up = next > 5;
        if (next == 5) {
            up = magnitude % 2 == 1;
            for (j = whole + 1; j < kept && !up; ++j) {
                up = digits[j] != 0;
            }
        }
        magnitude += up ? 1 : 0;
    }
    if (magnitude >= kTwoTo31) {
        return INT32_MIN; // also -2^31 itself
    }
    const auto value = static_cast<int32_t>(magnitude);
    return negative ? -value : value;
}

static int32_t ParseDecimal(std::string_view text, std::size_t i) {
    const std::size_t n = text.size();
    bool negative = false;
    if (i < n && IsSign(text[i])) {
        negative = text[i] == '-';
        ++i;
    }

    uint8_t digits[kMaxDigits];
    int kept = 0;      // significant digits in the mantissa
    int64_t shift = 0; // power of ten that places the mantissa's last kept digit
    bool anyDigit = false;
    bool seenPoint = false;
    for (; i < n; ++i) {
        const char c = text[i];
        if (c == '.') {
            if (seenPoint) {
                break;
            }
            seenPoint = true;
            continue;
        }
        if (!IsDigit(c)) {
            break;
        }
        anyDigit = true;
        if (kept == 0 && c == '0') {
            // Not significant, but after the point it still moves the point.
            if (seenPoint) {
                --shift;
            }
        } else if (kept < kMaxDigits) {
            digits[kept++] = static_cast<uint8_t>(c - '0');
            if (seenPoint) {
                --shift;
            }
        } else if (!seenPoint) {
            ++shift; // dropped without rounding, yet still a place before the point
        }
    }
    if (!anyDigit) {
        return 0;
    }

    if (i < n && IsExponentLetter(text[i])) {
        ++i;
        bool exponentNegative = false;
        if (i < n && IsSign(text[i])) {
            exponentNegative = text[i] == '-';
            ++i;
        }
        int64_t exponent = 0;
        for (; i < n && IsDigit(text[i]); ++i) {
            if (exponent < kExponentCap) {
                exponent = exponent * 10 + (text[i] - '0');
            }
        }
        shift += exponentNegative ? -exponent : exponent;
    }
    return RoundScaled(digits, kept, shift, negative);
}

// i is just past the "&".
static int32_t ParseRadix(std::string_view text, std::size_t i) {
    const std::size_t n = text.size();
    unsigned bitsPerDigit = i < n ? BaseLetterBits(text[i]) : 0;
    if (bitsPerDigit != 0) {
        ++i;
    } else {
        bitsPerDigit = 3; // no letter: octal digits follow the "&" at once
    }

    const std::size_t first = i;
    uint64_t value = 0;
    for (; i < n; ++i) {
        const unsigned digit = HexDigitValue(text[i]);
        if (digit >= 1u << bitsPerDigit) {
            break;
        }
        if (value >> (64 - bitsPerDigit) != 0) {
            return 0; // needs more than 64 bits
        }
        value = value << bitsPerDigit | digit;
    }
    if (i == first) {
        return 0;
    }

    RadixSuffix suffix = kSuffixNone;
    if (i < n) {
        switch (text[i]) {
        case '%': suffix = kSuffixInteger; break;
        case '?': suffix = kSuffixUnsigned; break;
        case '&': suffix = i + 1 < n && text[i + 1] == '&' ? kSuffixLongLong : kSuffixLong; break;
        default: break;
        }
    }

    int64_t number = 0;
    if (suffix == kSuffixUnsigned) {
        number = value < kTwoTo63 ? static_cast<int64_t>(value) : 0;
    } else if (text[first] == '0' || suffix == kSuffixLongLong || value >= kTwoTo32) {
        number = AsSigned64(value);
    } else if (value < 65536) {
        // A 16-bit integer unless the "&" suffix asks for a long.
        const bool wraps = suffix != kSuffixLong && value >= 32768;
        number = static_cast<int64_t>(value) - (wraps ? 65536 : 0);
    } else {
        number = static_cast<int64_t>(value) - static_cast<int64_t>(value >= kTwoTo31 ? kTwoTo32 : 0);
    }
    return ToInt32(number);
}

int32_t ParseTimeOut(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) {
        ++i;
    }
    if (i < text.size() && text[i] == '&') {
        return ParseRadix(text, i + 1);
    }
    return ParseDecimal(text, i);
}
