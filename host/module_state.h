// What the host hands over, one set per loaded module, all null at load.
#pragma once

#include "host/host_procs.h"

#include <windows.h>

extern HostAddActionProc g_hostAddAction;
extern HostOpaqueProc g_hostAddFile;
extern HostOpaqueProc g_hostGetVariable;
extern HostSetVariableProc g_hostSetVariable;
extern HostOpaqueProc g_hostRunScript;
extern HostOpaqueProc g_hostInterface;
extern HWND g_hostWindow;

// The module this code is linked into, for templates and resources.
HINSTANCE PluginModule();
