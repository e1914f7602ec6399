#include "host/module_state.h"

HostAddActionProc g_hostAddAction = nullptr;
HostOpaqueProc g_hostAddFile = nullptr;
HostOpaqueProc g_hostGetVariable = nullptr;
HostSetVariableProc g_hostSetVariable = nullptr;
HostOpaqueProc g_hostRunScript = nullptr;
HostOpaqueProc g_hostInterface = nullptr;
HWND g_hostWindow = nullptr;

// The linker places this at the start of the image; the entry procedure is left doing nothing.
extern "C" IMAGE_DOS_HEADER __ImageBase;

HINSTANCE PluginModule() {
    return reinterpret_cast<HINSTANCE>(&__ImageBase);
}
