// The time-out texts and what ParseTimeOut makes of them, shared by its own tests and by the check of
// the fuzzer's reference reading.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include <gtest/gtest.h>

namespace timeout_table {

// A text and the milliseconds the message box receives: the result's unsigned 32-bit pattern, so -1
// arrives as 4294967295 and INT32_MIN as 2147483648.
struct BoxCase {
    std::string_view text;
    uint32_t milliseconds;
};

inline void PrintTo(const BoxCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.text);
}

inline constexpr BoxCase kBoxCases[] = {
    {"", 0},
    {"1500", 1500},
    {" 2000ms", 2000},
    {"\t750", 750},
    {"\r\n750", 0},
    {"+750", 750},
    {"- 750", 0},
    {"1,500", 1},
    {"1500.5", 1500},
    {"1501.5", 1502},
    {".5", 0},
    {"2.5e3", 2500},
    {"15e-1", 2},
    {"1e", 1},
    {"1.5.3", 2},
    {"1000.50000000000001", 1001},
    {"1000.500000000000001", 1000},
    {"abc", 0},
    {"-", 0},
    {".", 0},
    {"e5", 0},
    {"0x3E8", 0},
    {"-1", 4294967295u},
    {"2147483647", 2147483647u},
    {"2147483648", 2147483648u},
    {"4294967295", 2147483648u},
    {"99999999999", 2147483648u},
    {"&H3E8", 1000},
    {"&h3e8", 1000},
    {"&O1750", 1000},
    {"&1750", 1000},
    {"&B1111101000", 1000},
    {"&H1G", 1},
    {"&HFF.5", 255},
    {"&H7FFF", 32767},
    {"&H8000", 4294934528u},
    {"&H8000&", 32768},
    {"&H08000", 32768},
    {"&HFFFF", 4294967295u},
    {"&HFFFF?", 65535},
    {"&HFFFFFFFF&&", 2147483648u},
    {"&", 0},
    {"&H", 0},
    {"&9", 0},
    {"& H10", 0},
    {"-&H10", 0},
};

// Rules the texts above leave unexercised, with the signed result.
struct RuleCase {
    std::string_view text;
    int32_t result;
};

inline void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.text);
}

inline constexpr RuleCase kSignificantDigitCases[] = {
    // 19 digits: the last "1" is dropped, not rounded in, so 2.5 is a tie.
    {"2500000000000000001e-18", 2},
    {"-2500000000000000001e-18", -2},
    // 22 digits: the four dropped ones still place the point.
    {"2500000000000000000000e-21", 2},
    // 18 digits keep 1501.49999999999999; a double would read 1501.5 and give 1502.
    {"1501.4999999999999999999", 1501},
    // 20 digits: kept 2147483646.5 is a tie, the full value is not.
    {"21474836465000000001e-10", 2147483646},
    // Leading zeros are not significant: 20 zeros, then 21 significant digits (the last three dropped).
    {"0.00000000000000000000250000000000000000001e21", 2},
    {"000000000000000000001500", 1500},
};

inline constexpr RuleCase kExponentCases[] = {
    {"25d2", 2500},
    {"25D-1", 2},
    {"35d-1", 4},
    {"25E+2", 2500},
    {".25e1", 2},
    {"25.e-1", 2},
    // A letter without digits is exponent 0; the exponent ends at its first non-digit.
    {"25e-", 25},
    {"25e+", 25},
    {"25e+-2", 25},
    {"25ee2", 25},
    {"25e 2", 25},
    {"25e2.5", 2500},
    {"1.2.3e2", 1},
    {"1e0000000000000000000000000003", 1000},
    {"1e9", 1000000000},
    {"1e10", INT32_MIN},
    {"0.000000001e18", 1000000000},
    {"999999999999999999e9", INT32_MIN},
    {"999999999999999999e-18", 1},
    {"500000000000000001e-18", 1},
    {"5000000000000000000e-19", 0},
    {"15e-19", 0},
    {"1e999999999999999999999", INT32_MIN},
    {"-1e999999999999999999999", INT32_MIN},
    {"1e-999999999999999999", 0},
    {"-1e-999999999999999999999", 0},
    {"1e-99999999999999", 0},
    // Exponents that a wrapping 64-bit counter would turn into 0 and 3.
    {"1e18446744073709551616", INT32_MIN},
    {"1e18446744073709551619", INT32_MIN},
    {"1e-18446744073709551616", 0},
    {"0e99999999999", 0},
    {"0.0e999999999999999999999", 0},
    // The point's place and the exponent cancel: 15 * 10^-32 * 10^32, 15 * 10^30 * 10^-31.
    {"0.00000000000000000000000000000015e32", 15},
    {"15000000000000000000000000000000e-31", 2},
};

inline constexpr RuleCase kRoundingCases[] = {
    {"2.5", 2},
    {"3.5", 4},
    {"-2.5", -2},
    {"-3.5", -4},
    {"-0.5", 0},
    {"-0.4", 0},
    {"-0", 0},
    {"-0.51", -1},
    {"0.5000000000000001", 1},
    {"0.49999999999999999", 0},
    {"2147483647.4999", 2147483647},
    {"2147483646.5", 2147483646},
    {"2147483647.5", INT32_MIN},
    {"214748364.75e1", INT32_MIN},
    {"2.147483647e9", 2147483647},
    {"21474836470e-1", 2147483647},
    {"-2147483646.5", -2147483646},
    {"-2147483647.5", INT32_MIN},
    {"-2147483648.5", INT32_MIN},
    {"-2147483648.51", INT32_MIN},
    {"-2147483649", INT32_MIN},
    {"-2147483647", -2147483647},
};

inline constexpr RuleCase kDecimalFormCases[] = {
    {"12abc", 12},   {"  +1.5e3xyz", 1500}, {"++1", 0},  {"+-1", 0},   {"1-2", 1},   {"5.", 5},
    {"1..5", 1},     {"1.e2", 100},         {".e2", 0},  {"+.e1", 0},  {"-.51", -1}, {"1 000", 1},
    {"\n\t 42", 42}, {"\v42", 0},           {"\f42", 0}, {" \r42", 0},
};

inline constexpr RuleCase kRadixCases[] = {
    {"&Hff", 255},
    {"&HfF", 255},
    {"&Q17", 15},
    {"&q17", 15},
    {"&o17", 15},
    {"&b101", 5},
    {"&B102", 2},
    {"&O78", 7},
    {"&H1e3", 483},
    {"&Hg", 0},
    {"&B2", 0},
    {"&8", 0},
    {"&0", 0},
    {"&H-1", 0},
    {"&H+1", 0},
    {"&&H10", 0},
    {"   &H10", 16},
    {"\n\t &H10", 16},
    {"\r&H10", 0},
    // 64 bits fit, 65 do not; leading zeros add none.
    {"&HFFFFFFFFFFFFFFFF", -1},
    {"&H10000000000000000", 0},
    {"&H10000000000000001", 0},
    {"&H1FFFFFFFFFFFFFFFF", 0},
    {"&O3777777777777777777777", 0},
    {"&H0000000000000000000000FFFFFFFFFFFFFFFF", -1},
    {"&B1111111111111111111111111111111111111111111111111111111111111111", -1},
    {"&B10000000000000000000000000000000000000000000000000000000000000000", 0},
    {"&O1777777777777777777777", -1},
    {"&O2000000000000000000000", 0},
    // Signed readings by size, leading zero and suffix.
    {"&H7FFFFFFF", 2147483647},
    {"&H80000000", INT32_MIN},
    {"&HFFFF8000", -32768},
    {"&HFFFFFFFF", -1},
    {"&HFFFFFFFF&", -1},
    {"&H12345&", 74565},
    {"&H10000", 65536},
    {"&H100000000", INT32_MIN},
    {"&H0FFFFFFFF", INT32_MIN},
    {"&H0FFFF", 65535},
    {"&HFFFFFFFF80000000", INT32_MIN},
    {"&HFFFFFFFF80000001", -2147483647},
    {"&HFFFFFFFF7FFFFFFF", INT32_MIN},
    {"&HFFFFFFFF80000000&&", INT32_MIN},
    {"&177777", -1},
    {"&O100000", -32768},
    {"&B1000000000000000", -32768},
    {"&HFFFF%", -1},
    {"&H8000%", -32768},
    {"&H8000&&", 32768},
    {"&H8000&&&", 32768},
    {"&H8000&x", 32768},
    {"&H8000?", 32768},
    {"&H8000 &", -32768},
    {"&HFFFF&", 65535},
    {"&HFFFF&&", 65535},
    {"&H7FFF&", 32767},
    {"&H1%", 1},
    {"&H1?", 1},
    {"&H7FFFFFFFFFFFFFFF?", INT32_MIN},
    {"&H8000000000000000?", 0},
    {"&HFFFFFFFFFFFFFFFF?", 0},
    {"&HFFFFFFFFFFFFFFFF&&", -1},
};

} // namespace timeout_table
