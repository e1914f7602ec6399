// Reads the "TimeOut" parameter as a number of milliseconds. No Win32 here.
#pragma once

#include <cstdint>
#include <string_view>

// Decimal ("1500", "2.5e3", "15D-1") or "&"-radix ("&H3E8", "&O1750", "&B101") text, rounded half to even.
// Never fails: a text that is not a number gives 0, a number outside int32 gives INT32_MIN.
int32_t ParseTimeOut(std::string_view text);
