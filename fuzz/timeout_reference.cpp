#include "fuzz/timeout_reference.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using Int128 = __int128;
using UInt128 = unsigned __int128;

constexpr UInt128 kTwoTo16 = UInt128{1} << 16;
constexpr UInt128 kTwoTo15 = UInt128{1} << 15;
constexpr UInt128 kTwoTo31 = UInt128{1} << 31;
constexpr UInt128 kTwoTo32 = UInt128{1} << 32;
constexpr UInt128 kTwoTo63 = UInt128{1} << 63;
constexpr UInt128 kTwoTo64 = UInt128{1} << 64;

// Only the first 18 significant digits of a mantissa count.
constexpr std::size_t kSignificantDigits = 18;

// An exponent's value is held saturated at 10^30. Every other term of the point's place is a count of
// characters, at most 2^64, so a saturated exponent still leaves the place beyond 10^29 either way: far
// outside the few places (-19 to 10) in which an int32 result depends on it, just as the true exponent would.
constexpr Int128 kExponentCap = static_cast<Int128>(1000000000000000LL) * 1000000000000000LL;

bool IsAt(std::string_view text, std::size_t i, char c) {
    return i < text.size() && text[i] == c;
}

bool IsDecimalDigit(char c) {
    return c >= '0' && c <= '9';
}

// The digit's value in the base, or -1 when it is not a digit of that base.
int DigitIn(char c, int base) {
    int value = -1;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    }
    return value < base ? value : -1;
}

// A decimal integer's digits (no leading zero; empty for zero) and its sign, as int32 or INT32_MIN when
// outside. Compared as digit strings, so no width can overflow.
int32_t FromDigits(bool negative, const std::string& magnitude) {
    if (magnitude.empty()) {
        return 0; // -0 is plain 0
    }
    const std::string limit = negative ? "2147483648" : "2147483647";
    const bool fits =
        magnitude.size() < limit.size() || (magnitude.size() == limit.size() && magnitude <= limit);
    if (!fits) {
        return INT32_MIN;
    }
    int64_t value = 0;
    for (char c : magnitude) {
        value = value * 10 + (c - '0');
    }
    return static_cast<int32_t>(negative ? -value : value);
}

// Adds one to a string of decimal digits ("" reads as 0).
std::string PlusOne(std::string digits) {
    std::size_t i = digits.size();
    while (i > 0) {
        --i;
        if (digits[i] != '9') {
            ++digits[i];
            return digits;
        }
        digits[i] = '0';
    }
    return "1" + digits;
}

int32_t ReadDecimal(std::string_view text, std::size_t i) {
    bool negative = false;
    if (IsAt(text, i, '+') || IsAt(text, i, '-')) {
        negative = text[i] == '-';
        ++i;
    }

    // The mantissa: every digit in order, and how many of them stand before the point.
    std::string digits;
    std::size_t digitsBeforePoint = 0;
    bool sawPoint = false;
    while (i < text.size()) {
        if (IsDecimalDigit(text[i])) {
            digits += text[i];
            if (!sawPoint) {
                ++digitsBeforePoint;
            }
        } else if (text[i] == '.' && !sawPoint) {
            sawPoint = true;
        } else {
            break;
        }
        ++i;
    }
    if (digits.empty()) {
        return 0;
    }

    Int128 exponent = 0;
    if (i < text.size() && (text[i] == 'E' || text[i] == 'e' || text[i] == 'D' || text[i] == 'd')) {
        ++i;
        bool exponentNegative = false;
        if (IsAt(text, i, '+') || IsAt(text, i, '-')) {
            exponentNegative = text[i] == '-';
            ++i;
        }
        while (i < text.size() && IsDecimalDigit(text[i])) {
            exponent = exponent * 10 + (text[i] - '0');
            if (exponent > kExponentCap) {
                exponent = kExponentCap;
            }
            ++i;
        }
        if (exponentNegative) {
            exponent = -exponent;
        }
    }

    // Significant digits start at the first non-zero one; only 18 are kept, the rest become zeros.
    const std::size_t firstNonZero = digits.find_first_not_of('0');
    if (firstNonZero == std::string::npos) {
        return 0;
    }
    const std::string kept = digits.substr(firstNonZero, kSignificantDigits);

    // value = kept * 10^scale, exactly.
    const Int128 scale = static_cast<Int128>(digitsBeforePoint) - static_cast<Int128>(firstNonZero) -
                         static_cast<Int128>(kept.size()) + exponent;

    std::string whole;    // the integer part's digits
    std::string fraction; // the digits after the point
    if (scale >= 0) {
        // kept starts with a non-zero digit: an integer of more than 10 digits is outside int32.
        if (static_cast<Int128>(kept.size()) + scale > 10) {
            return INT32_MIN;
        }
        whole = kept + std::string(static_cast<std::size_t>(scale), '0');
    } else {
        const Int128 placesAfterPoint = -scale;
        if (placesAfterPoint > static_cast<Int128>(kept.size())) {
            return 0; // below 0.1: the first digit after the point is a 0
        }
        const std::size_t split = kept.size() - static_cast<std::size_t>(placesAfterPoint);
        whole = kept.substr(0, split);
        fraction = kept.substr(split);
    }

    // Round to nearest, a half to the even neighbour, by reading the dropped digits.
    bool roundUp = false;
    if (!fraction.empty()) {
        if (fraction[0] > '5') {
            roundUp = true;
        } else if (fraction[0] == '5') {
            const bool aboveHalf = fraction.find_first_not_of('0', 1) != std::string::npos;
            const bool wholeIsOdd = !whole.empty() && (whole.back() - '0') % 2 == 1;
            roundUp = aboveHalf || wholeIsOdd;
        }
    }
    if (roundUp) {
        whole = PlusOne(whole);
    }
    return FromDigits(negative, whole);
}

// i is just past the "&".
int32_t ReadRadix(std::string_view text, std::size_t i) {
    int base = 8;
    if (i < text.size()) {
        const char letter = text[i];
        if (letter == 'H' || letter == 'h') {
            base = 16;
            ++i;
        } else if (letter == 'B' || letter == 'b') {
            base = 2;
            ++i;
        } else if (letter == 'O' || letter == 'o' || letter == 'Q' || letter == 'q') {
            base = 8;
            ++i;
        }
    }

    // Below 2^64 before a step, so value * 16 + 15 stays below 2^68; once at or past 2^64 it only grows.
    UInt128 value = 0;
    bool tooWide = false;
    const std::size_t firstDigit = i;
    while (i < text.size() && DigitIn(text[i], base) >= 0) {
        if (!tooWide) {
            value = value * static_cast<UInt128>(base) + static_cast<UInt128>(DigitIn(text[i], base));
            tooWide = value >= kTwoTo64;
        }
        ++i;
    }
    if (i == firstDigit || tooWide) {
        return 0;
    }
    const bool leadingZero = text[firstDigit] == '0';

    std::string_view suffix;
    const std::string_view rest = text.substr(i);
    if (rest.substr(0, 2) == "&&") {
        suffix = "&&";
    } else if (rest.substr(0, 1) == "&" || rest.substr(0, 1) == "%" || rest.substr(0, 1) == "?") {
        suffix = rest.substr(0, 1);
    }

    Int128 number = 0;
    if (suffix == "?") {
        number = value < kTwoTo63 ? static_cast<Int128>(value) : 0;
    } else if (leadingZero || suffix == "&&" || value >= kTwoTo32) {
        // Two's complement of 64 bits.
        number = value >= kTwoTo63 ? static_cast<Int128>(value) - static_cast<Int128>(kTwoTo64)
                                   : static_cast<Int128>(value);
    } else if (value < kTwoTo16) {
        if (suffix == "&" || value < kTwoTo15) {
            number = static_cast<Int128>(value);
        } else {
            number = static_cast<Int128>(value) - static_cast<Int128>(kTwoTo16);
        }
    } else {
        number = value >= kTwoTo31 ? static_cast<Int128>(value) - static_cast<Int128>(kTwoTo32)
                                   : static_cast<Int128>(value);
    }

    if (number < INT32_MIN || number > INT32_MAX) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(number);
}

} // namespace

int32_t ReferenceParseTimeOut(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) {
        ++i;
    }
    if (IsAt(text, i, '&')) {
        return ReadRadix(text, i + 1);
    }
    return ReadDecimal(text, i);
}
