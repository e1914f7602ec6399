#include <windows.h>

// Nothing to set up or tear down: every reason, process detach included, is answered TRUE.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
