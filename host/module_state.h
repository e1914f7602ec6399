// What the host hands over, one set per loaded module, all null at load. Only the alert action reads any
// of it (the set-variable procedure).
#pragma once

#include <cstdint>

#include <windows.h>

// The host's results are never examined, so its procedures are declared void: with stdcall the callee
// pops its arguments, and EAX is simply not read.
using HostAddActionProc = void(__stdcall*)(int32_t actionId, const char* name, const char* hint,
                                           const char* types, uint32_t paramCount, uint32_t paramCount2);
using HostSetVariableProc = void(__stdcall*)(const char* name, const char* value);
// Stored for the host's sake, never called.
using HostOpaqueProc = void*;

extern HostAddActionProc g_hostAddAction;
extern HostOpaqueProc g_hostAddFile;
extern HostOpaqueProc g_hostGetVariable;
extern HostSetVariableProc g_hostSetVariable;
extern HostOpaqueProc g_hostRunScript;
extern HostOpaqueProc g_hostInterface;
extern HWND g_hostWindow;
