// The seven procedures the host calls, exported under their stdcall-decorated names.
#pragma once

#include "host/host_string.h"
#include "host/module_state.h"

#include <cstdint>

#include <windows.h>

extern "C" {
// Gives 1 for action 1 even when the edit was closed without "Done", and 0 for any other ID.
int32_t __stdcall nbEditAction(int32_t actionId, HostSlot* block);
int32_t __stdcall nbExecAction(int32_t actionId, HostSlot* block);
void __stdcall nbInitPlugIn(HWND hostWindow, HostSlot* title, HostSlot* author, HostSlot* hint);
// Does nothing with either value.
void __stdcall nbMessage(int32_t code, int32_t value);
void __stdcall nbRegisterInterfaceAccess(HostOpaqueProc hostInterface);
// Stores the four pointers, then registers the action through the first; a null addAction
// registers nothing.
void __stdcall nbRegisterPlugIn(HostAddActionProc addAction, HostOpaqueProc addFile,
                                HostOpaqueProc getVariable, HostSetVariableProc setVariable);
void __stdcall nbRegisterScriptProcessor(HostOpaqueProc runScript);
}
