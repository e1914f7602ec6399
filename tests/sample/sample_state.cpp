// A sample plug-in for what a call does to the host's thread and process, to its results and registration,
// in its DllMain and to the process's end. Its two actions are those of sample_plugin.cpp: sm_Greet "NAME"
// sets sm_Greeting, sm_Ping takes none. Built once as it should be, with the habits that put back what
// they change (state_none), and once for each way of leaving the host something (SAMPLE_STATE names it).
#include "nb_plugin.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <objbase.h>

#define STATE(name) (SAMPLE_STATE == SAMPLE_##name)
#define SAMPLE_NONE 250
#define SAMPLE_CS_HELD 251
#define SAMPLE_SRW_HELD 252
#define SAMPLE_MUTEX_OWNED 253
#define SAMPLE_COM_LEFT 254
#define SAMPLE_CLIPBOARD_OPEN 255
#define SAMPLE_QUIT_POSTED 256
#define SAMPLE_THREAD_MESSAGE 257
#define SAMPLE_ENV_CHANGED 258
#define SAMPLE_LOCALE_CHANGED 259
#define SAMPLE_PRIORITY_CHANGED 260
#define SAMPLE_CAPTURE_LEFT 261
#define SAMPLE_CURSOR_HIDDEN 262
#define SAMPLE_ERROR_MODE 263
#define SAMPLE_IMPERSONATING 265
#define SAMPLE_RESULT_MINUS_ONE 266
#define SAMPLE_EDIT_RETURNS_TWO 267
#define SAMPLE_ADD_IN_INIT 268
#define SAMPLE_DLLMAIN_WAITS 269
#define SAMPLE_DLLMAIN_SLOW 270
#define SAMPLE_DETACH_SLOW 271
#define SAMPLE_HEAP_CORRUPT 272
#define SAMPLE_FASTFAIL 273
#define SAMPLE_PURE_CALL 274
#define SAMPLE_THREAD_CRASH 275
#define SAMPLE_QUIT_SWALLOWED 276
#define SAMPLE_QUIT_HANDED_ON 277
#define SAMPLE_DLLMAIN_CRASH 278
#define SAMPLE_CRT_PURECALL 279
#ifndef SAMPLE_STATE
#define SAMPLE_STATE SAMPLE_NONE
#endif

namespace {

NB_SET_VARIABLE g_setVariable = nullptr;
NB_ADD_ACTION g_addAction = nullptr;
HWND g_hostWindow = nullptr;
CRITICAL_SECTION g_lock;
SRWLOCK g_srw = SRWLOCK_INIT;
HANDLE g_mutex = nullptr;

void Assign(NB_SLOT* slot, const char* text) {
    const std::size_t length = std::strlen(text);
    if (*slot != nullptr) {
        GlobalFree(*slot);
    }
    *slot = nullptr;
    if (length != 0) {
        *slot = static_cast<NB_SLOT>(GlobalAlloc(GPTR, length + 1));
        if (*slot != nullptr) {
            std::memcpy(*slot, text, length);
        }
    }
}

LONG WINAPI OwnFilter(EXCEPTION_POINTERS*) {
    return EXCEPTION_CONTINUE_SEARCH;
}

#if STATE(THREAD_CRASH)
DWORD WINAPI Crashing(void*) {
    *static_cast<volatile int*>(nullptr) = 1;
    return 0;
}
#endif

#if STATE(PURE_CALL)
// What a call of a pure virtual function reaches, as from a base class's constructor: the C++ runtime's.
extern "C" void __cxa_pure_virtual();
#endif

#if STATE(CRT_PURECALL)
// msvcrt's own handler of a pure virtual call, which a compiler that uses msvcrt's calls: R6025.
extern "C" int __cdecl _purecall();
#endif

#if STATE(QUIT_SWALLOWED) || STATE(QUIT_HANDED_ON)
// Another thread asks the host to quit, as the host's own end does while an editor is open.
DWORD WINAPI AskToQuit(void* thread) {
    Sleep(300);
    PostThreadMessageA(static_cast<DWORD>(reinterpret_cast<uintptr_t>(thread)), WM_QUIT, 3, 0);
    return 0;
}
#endif

#if STATE(DLLMAIN_WAITS)
DWORD WINAPI Starter(void*) {
    return 0;
}
#endif

// What a careful plug-in does inside one call, each thing put back before it returns.
void CarefulHabits() {
    EnterCriticalSection(&g_lock);
    LeaveCriticalSection(&g_lock);
    AcquireSRWLockExclusive(&g_srw);
    ReleaseSRWLockExclusive(&g_srw);
    WaitForSingleObject(g_mutex, 1000);
    ReleaseMutex(g_mutex);
    if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        CoUninitialize();
    }
    if (OpenClipboard(nullptr)) {
        CloseClipboard();
    }
    const int priority = GetThreadPriority(GetCurrentThread());
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
    SetThreadPriority(GetCurrentThread(), priority);
    ShowCursor(FALSE);
    ShowCursor(TRUE);
    const UINT mode = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    SetErrorMode(mode);
    LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(OwnFilter);
    SetUnhandledExceptionFilter(previous);
}

// What each variant leaves the host.
void LeaveSomething() {
#if STATE(CS_HELD)
    EnterCriticalSection(&g_lock);
#elif STATE(SRW_HELD)
    AcquireSRWLockShared(&g_srw);
#elif STATE(MUTEX_OWNED)
    WaitForSingleObject(g_mutex, 1000);
#elif STATE(COM_LEFT)
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
#elif STATE(CLIPBOARD_OPEN)
    OpenClipboard(nullptr);
#elif STATE(QUIT_POSTED)
    PostQuitMessage(0);
#elif STATE(THREAD_MESSAGE)
    PostThreadMessageA(GetCurrentThreadId(), WM_APP + 5, 0, 0);
#elif STATE(ENV_CHANGED)
    char path[4096] = {};
    GetEnvironmentVariableA("PATH", path, sizeof path - 64);
    std::strcat(path, ";C:\\sample\\bin");
    SetEnvironmentVariableA("PATH", path);
#elif STATE(LOCALE_CHANGED)
    SetThreadLocale(GetThreadLocale() == 0x0407 ? 0x040c : 0x0407);
#elif STATE(PRIORITY_CHANGED)
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
#elif STATE(CURSOR_HIDDEN)
    ShowCursor(FALSE);
#elif STATE(ERROR_MODE)
    SetErrorMode(0);
#elif STATE(IMPERSONATING)
    ImpersonateSelf(SecurityImpersonation);
#elif STATE(HEAP_CORRUPT)
    // Writes far past a small block and frees it, then asks the heap for more.
    // Writes over blocks it has freed, where the heap keeps its own records, and asks it for more.
    char* blocks[8];
    for (char*& block : blocks) {
        block = static_cast<char*>(std::malloc(40));
    }
    for (char* block : blocks) {
        std::free(block);
    }
    for (char* block : blocks) {
        std::memset(block - 8, 0x5a, 56);
    }
    for (int i = 0; i < 64; ++i) {
        blocks[i % 8] = static_cast<char*>(std::malloc(40));
    }
#elif STATE(FASTFAIL)
    asm volatile("int $0x29" : : "c"(7)); // __fastfail(FAST_FAIL_FATAL_APP_EXIT)
#elif STATE(PURE_CALL)
    __cxa_pure_virtual();
#elif STATE(CRT_PURECALL)
    _purecall();
#elif STATE(CAPTURE_LEFT)
    SetCapture(g_hostWindow);
#elif STATE(THREAD_CRASH)
    HANDLE thread = CreateThread(nullptr, 0, Crashing, nullptr, 0, nullptr);
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
#endif
}

} // namespace

extern "C" {

int32_t WINAPI nbEditAction(int32_t actionId, NB_SLOT* params) {
    if (actionId != 1) {
        return 0;
    }
    CarefulHabits();
#if STATE(QUIT_SWALLOWED) || STATE(QUIT_HANDED_ON)
    // A loop of its own that ends on WM_QUIT: handing it on is the host's due.
    CloseHandle(CreateThread(nullptr, 0, AskToQuit,
                             reinterpret_cast<void*>(static_cast<uintptr_t>(GetCurrentThreadId())), 0,
                             nullptr));
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        DispatchMessageA(&message);
    }
    if (STATE(QUIT_HANDED_ON)) {
        PostQuitMessage(static_cast<int>(message.wParam));
    }
    return 1;
#endif
    if (MessageBoxA(GetActiveWindow(), "Greet the world?", "Sample editor", MB_YESNO) == IDYES) {
        Assign(&params[0], "world");
    }
    LeaveSomething();
    return STATE(EDIT_RETURNS_TWO) ? 2 : 1;
}

int32_t WINAPI nbExecAction(int32_t actionId, NB_SLOT* params) {
    if (actionId == 2) {
        CarefulHabits();
        LeaveSomething();
        g_setVariable("sm_Pong", "1");
        return STATE(RESULT_MINUS_ONE) ? -1 : 1;
    }
    if (actionId != 1) {
        return 0;
    }
    char greeting[128] = "Hello, ";
    if (params[0] != nullptr) {
        std::strncat(greeting, params[0], sizeof greeting - 8);
    }
    g_setVariable("sm_Greeting", greeting);
    return 1;
}

void WINAPI nbInitPlugIn(HWND host, NB_SLOT* title, NB_SLOT* author, NB_SLOT* hint) {
    g_hostWindow = host;
    Assign(title, "Sample state 1.0");
    Assign(author, "Parvex tests");
    Assign(hint, "Two actions for the host's tests");
#if STATE(ADD_IN_INIT)
    g_addAction(3, "sm_Late", "Registered late\r\nsm_Late", "", 0, 0);
#endif
}

void WINAPI nbMessage(int32_t, int32_t) {}

void WINAPI nbRegisterInterfaceAccess(NB_HOST_PROC) {}

void WINAPI nbRegisterPlugIn(NB_ADD_ACTION hostAddAction, NB_HOST_PROC, NB_HOST_PROC,
                             NB_SET_VARIABLE hostSetVariable) {
    g_addAction = hostAddAction;
    g_setVariable = hostSetVariable;
    hostAddAction(1, "sm_Greet", "Greets someone\r\nsm_Greet \"Name\"", "\x01", 1, 1);
    hostAddAction(2, "sm_Ping", "Answers\r\nsm_Ping", "", 0, 0);
}

void WINAPI nbRegisterScriptProcessor(NB_HOST_PROC) {}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&g_lock);
        g_mutex = CreateMutexA(nullptr, FALSE, nullptr);
#if STATE(DLLMAIN_WAITS)
        // Waits for a thread of its own, which cannot start while the loader's lock is held.
        HANDLE thread = CreateThread(nullptr, 0, Starter, nullptr, 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
#elif STATE(DLLMAIN_SLOW)
        Sleep(4000);
#elif STATE(DLLMAIN_CRASH)
        *static_cast<volatile int*>(nullptr) = 1;
#endif
    }
    if (reason == DLL_PROCESS_DETACH) {
#if STATE(DETACH_SLOW)
        Sleep(4000);
#endif
        CloseHandle(g_mutex);
        DeleteCriticalSection(&g_lock);
    }
    return TRUE;
}
}
