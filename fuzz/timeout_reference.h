// A second, deliberately plain reading of the "TimeOut" text, which the fuzzer holds ParseTimeOut to.
#pragma once

#include <cstdint>
#include <string_view>

// Same contract as ParseTimeOut, written for obviousness rather than speed: the decimal value is rounded on
// its digit string, radix values are gathered in 128 bits. Linear in the length of the text.
int32_t ReferenceParseTimeOut(std::string_view text);
