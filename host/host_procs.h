// The procedures that the host hands over. Their results are never examined, so they are declared void:
// with stdcall the callee pops its arguments, and EAX is simply not read.
#pragma once

#include <cstdint>

using HostAddActionProc = void(__stdcall*)(int32_t actionId, const char* name, const char* hint,
                                           const char* types, uint32_t paramCount, uint32_t paramCount2);
using HostSetVariableProc = void(__stdcall*)(const char* name, const char* value);
// Stored for the host's sake, never called.
using HostOpaqueProc = void*;
