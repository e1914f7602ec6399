// The module this code is linked into, for templates and resources: the DLL, or a test executable that
// links the same code.
#pragma once

#include <windows.h>

// The linker places this at the start of the image.
extern "C" IMAGE_DOS_HEADER __ImageBase;

inline HINSTANCE PluginModule() {
    return reinterpret_cast<HINSTANCE>(&__ImageBase);
}
