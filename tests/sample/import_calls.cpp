// A module that does, when asked, one of the things the import watch is to see: it allocates and frees,
// opens and closes handles, makes GDI objects and windows, starts threads, sets timers and ends the process.
// Each function makes the call itself, so that the watch sees it come through this module's imports.
#include <cstdlib>
#include <cstring>
#include <process.h>

#include <windows.h>

#define EXPORT extern "C" __declspec(dllexport)

EXPORT void* Allocate(int heap, unsigned size) {
    switch (heap) {
    case 0: return GlobalAlloc(GMEM_FIXED, size);
    case 1: return LocalAlloc(LMEM_FIXED, size);
    case 2: return HeapAlloc(GetProcessHeap(), 0, size);
    case 3: return std::malloc(size);
    case 4: return std::calloc(size, 1);
    case 5: {
        char text[64] = {};
        std::memset(text, 'x', size < sizeof text ? size - 1 : sizeof text - 1);
        return _strdup(text);
    }
    default: return nullptr;
    }
}

EXPORT void* Reallocate(int heap, void* block, unsigned size) {
    switch (heap) {
    case 0: return GlobalReAlloc(block, size, GMEM_MOVEABLE);
    case 1: return LocalReAlloc(block, size, LMEM_MOVEABLE);
    case 2: return HeapReAlloc(GetProcessHeap(), 0, block, size);
    default: return std::realloc(block, size);
    }
}

EXPORT void Free(int heap, void* block) {
    switch (heap) {
    case 0: GlobalFree(block); break;
    case 1: LocalFree(block); break;
    case 2: HeapFree(GetProcessHeap(), 0, block); break;
    default: std::free(block); break;
    }
}

// `name` names a file to create for 0 and an event to open for 5.
EXPORT HANDLE Open(int kind, const char* name) {
    switch (kind) {
    case 0:
        return CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE,
                           nullptr);
    case 1: return CreateEventA(nullptr, TRUE, FALSE, nullptr);
    case 2: return CreateMutexA(nullptr, FALSE, nullptr);
    case 3: return CreateSemaphoreA(nullptr, 0, 1, nullptr);
    case 4: return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    case 5: return OpenEventA(SYNCHRONIZE, FALSE, name);
    case 6: {
        HANDLE copy = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        return copy;
    }
    default: return nullptr;
    }
}

EXPORT BOOL Close(HANDLE handle) {
    return CloseHandle(handle);
}

EXPORT HBRUSH MakeBrush() {
    return CreateSolidBrush(RGB(1, 2, 3));
}

EXPORT BOOL DeleteBrush(HBRUSH brush) {
    return DeleteObject(brush);
}

EXPORT HWND MakeWindow(HWND parent) {
    return CreateWindowExA(0, "STATIC", "", parent ? WS_CHILD : WS_POPUP, 0, 0, 10, 10, parent, nullptr,
                           nullptr, nullptr);
}

EXPORT BOOL DestroyMadeWindow(HWND window) {
    return DestroyWindow(window);
}

namespace {

HANDLE g_stop;

DWORD WINAPI RunUntilStopped(void*) {
    WaitForSingleObject(g_stop, INFINITE);
    return 0;
}

unsigned __stdcall RunUntilStoppedEx(void*) {
    WaitForSingleObject(g_stop, INFINITE);
    return 0;
}

void __cdecl RunUntilStoppedPlain(void*) {
    WaitForSingleObject(g_stop, INFINITE);
}

} // namespace

// Starts a thread that runs until `stop` is set: with CreateThread (0), _beginthreadex (1) or _beginthread
// (2). Gives the handle the module got, which the caller closes for 0 and 1.
EXPORT HANDLE StartThread(int how, HANDLE stop) {
    g_stop = stop;
    switch (how) {
    case 0: return CreateThread(nullptr, 0, RunUntilStopped, nullptr, 0, nullptr);
    case 1:
        return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, RunUntilStoppedEx, nullptr, 0, nullptr));
    case 2: return reinterpret_cast<HANDLE>(_beginthread(RunUntilStoppedPlain, 0, nullptr));
    default: return nullptr;
    }
}

EXPORT UINT_PTR StartTimer(HWND window, UINT_PTR id) {
    return SetTimer(window, id, 60000, nullptr);
}

EXPORT BOOL StopTimer(HWND window, UINT_PTR id) {
    return KillTimer(window, id);
}

namespace {
void CALLBACK Tick(void*, BOOLEAN) {}
} // namespace

EXPORT HANDLE StartQueueTimer() {
    HANDLE timer = nullptr;
    return CreateTimerQueueTimer(&timer, nullptr, Tick, nullptr, 60000, 0, 0) ? timer : nullptr;
}

EXPORT BOOL StopQueueTimer(HANDLE timer) {
    return DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
}

// Ends the process: ExitProcess (0), TerminateProcess (1), exit (2), _exit (3) or abort (4).
EXPORT void EndProcess(int how, UINT code) {
    switch (how) {
    case 0: ExitProcess(code);
    case 1: TerminateProcess(GetCurrentProcess(), code); break;
    case 2: std::exit(static_cast<int>(code));
    case 3: _exit(static_cast<int>(code));
    case 4: std::abort();
    default: break;
    }
}
