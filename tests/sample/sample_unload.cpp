// A plug-in of the tests' own that hands Windows its procedures and memory: sm_Ping registers a window
// class, sets hooks, subclasses the host's window, takes TLS and FLS indices, initialises critical sections,
// installs exception and console handlers, registers a wait and starts a multimedia timer. Built correct
// (sampleunload_none.dll), it undoes each of them when it is unloaded; each mistake (UNLOAD_MISTAKE) leaves
// one of them for after its unload, or queues a work item that never ends, or hands the C runtime an exit
// procedure.
#include "nb_plugin.h"

#include <commctrl.h>
#include <cstdint>
#include <cstdlib>
#include <mmsystem.h>

#define LEAVES(name) (UNLOAD_MISTAKE == UNLOAD_##name)
#define UNLOAD_NONE 0
#define UNLOAD_CLASS_LEFT 1
#define UNLOAD_CLASS_OF_HOST 2
#define UNLOAD_HOST_CLASS_PROCEDURE 3
#define UNLOAD_HOOK_LEFT 4
#define UNLOAD_WIN_EVENT_HOOK_LEFT 5
#define UNLOAD_HOST_SUBCLASSED 6
#define UNLOAD_COMCTL_SUBCLASS_LEFT 7
#define UNLOAD_TLS_LEFT 8
#define UNLOAD_FLS_LEFT 9
#define UNLOAD_SECTION_IN_IMAGE 10
#define UNLOAD_SECTION_IN_FREED_BLOCK 11
#define UNLOAD_FILTER_LEFT 12
#define UNLOAD_VECTORED_LEFT 13
#define UNLOAD_CONSOLE_HANDLER_LEFT 14
#define UNLOAD_WAIT_LEFT 15
#define UNLOAD_WORK_ITEM_RUNNING 16
#define UNLOAD_MULTIMEDIA_TIMER_LEFT 17
#define UNLOAD_EXIT_PROCEDURE 18
#ifndef UNLOAD_MISTAKE
#define UNLOAD_MISTAKE UNLOAD_NONE
#endif

// msvcrt's own atexit, which a DLL of another compiler's may call: the procedure joins the process's list.
// (MinGW's atexit in a DLL is the DLL's own.) Its import's cell, read as a call through it reads it.
extern "C" void* g_processAtexit __asm__("__imp__atexit");

using Slot = NB_SLOT;

namespace {

HINSTANCE g_instance = nullptr;
HWND g_host = nullptr;
NB_SET_VARIABLE g_setVariable = nullptr;
const char* const kClass = "SampleUnloadWindow";
ATOM g_class = 0;
HHOOK g_hook = nullptr;
HWINEVENTHOOK g_winEventHook = nullptr;
WNDPROC g_hostProcedure = nullptr;
LONG_PTR g_hostClassProcedure = 0;
bool g_subclassed = false;
DWORD g_tls = TLS_OUT_OF_INDEXES;
DWORD g_fls = FLS_OUT_OF_INDEXES;
CRITICAL_SECTION g_section;
bool g_sectionReady = false;
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;
bool g_filterSet = false;
PVOID g_vectored = nullptr;
bool g_consoleHandler = false;
HANDLE g_waitEvent = nullptr;
HANDLE g_wait = nullptr;
HANDLE g_never = nullptr;
UINT g_timer = 0;

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(window, message, wParam, lParam);
}

LRESULT CALLBACK HostProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return CallWindowProcA(g_hostProcedure, window, message, wParam, lParam);
}

LRESULT CALLBACK HostClassProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return CallWindowProcA(reinterpret_cast<WNDPROC>(g_hostClassProcedure), window, message, wParam, lParam);
}

LRESULT CALLBACK Subclass(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    return DefSubclassProc(window, message, wParam, lParam);
}

LRESULT CALLBACK CbtHook(int code, WPARAM wParam, LPARAM lParam) {
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void CALLBACK WinEvent(HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) {}

void NTAPI FlsCallback(void*) {}

LONG WINAPI Filter(EXCEPTION_POINTERS*) {
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG CALLBACK Vectored(EXCEPTION_POINTERS*) {
    return EXCEPTION_CONTINUE_SEARCH;
}

BOOL WINAPI ConsoleHandler(DWORD) {
    return FALSE;
}

void CALLBACK Waited(void*, BOOLEAN) {}

// A work item that never ends. One that ends cannot tell the plug-in so from its own code without a race:
// it still returns through that code after saying it, so the correct plug-in queues none.
DWORD WINAPI Work(void*) {
    WaitForSingleObject(g_never, INFINITE);
    return 0;
}

// A hook on a thread of the plug-in's own goes with the thread: nothing to undo.
DWORD WINAPI HookAndEnd(void*) {
    SetWindowsHookExA(WH_GETMESSAGE, CbtHook, nullptr, GetCurrentThreadId());
    return 0;
}

void CALLBACK Tick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

void __cdecl AtEnd() {}

void Assign(Slot* slot, const char* text) {
    if (*slot != nullptr) {
        GlobalFree(*slot);
    }
    *slot = static_cast<Slot>(GlobalAlloc(GPTR, lstrlenA(text) + 1));
    if (*slot != nullptr) {
        lstrcpyA(*slot, text);
    }
}

// Everything the plug-in hands over, kept until it is unloaded.
void Register() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.hInstance = LEAVES(CLASS_OF_HOST) ? GetModuleHandleA(nullptr) : g_instance;
    windowClass.lpszClassName = kClass;
    g_class = RegisterClassA(&windowClass);
    g_hook = SetWindowsHookExA(WH_CBT, CbtHook, nullptr, GetCurrentThreadId());
    if (HANDLE thread = CreateThread(nullptr, 0, HookAndEnd, nullptr, 0, nullptr)) {
        WaitForSingleObject(thread, 5000);
        CloseHandle(thread);
    }
    g_winEventHook = SetWinEventHook(EVENT_OBJECT_CREATE, EVENT_OBJECT_DESTROY, nullptr, WinEvent,
                                     GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
    g_hostProcedure = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(g_host, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(HostProcedure)));
    g_hostClassProcedure =
        SetClassLongPtrA(g_host, GCLP_WNDPROC, reinterpret_cast<LONG_PTR>(HostClassProcedure));
    g_subclassed = SetWindowSubclass(g_host, Subclass, 7, 0) != FALSE;
    g_tls = TlsAlloc();
    g_fls = FlsAlloc(FlsCallback);
    InitializeCriticalSection(&g_section);
    g_sectionReady = true;
    auto* inBlock = static_cast<CRITICAL_SECTION*>(std::malloc(sizeof(CRITICAL_SECTION)));
    if (inBlock != nullptr) {
        InitializeCriticalSectionAndSpinCount(inBlock, 100);
        if (!LEAVES(SECTION_IN_FREED_BLOCK)) {
            DeleteCriticalSection(inBlock);
        }
        std::free(inBlock);
    }
    g_previousFilter = SetUnhandledExceptionFilter(Filter);
    g_filterSet = true;
    g_vectored = AddVectoredExceptionHandler(0, Vectored);
    g_consoleHandler = SetConsoleCtrlHandler(ConsoleHandler, TRUE) != FALSE;
    g_waitEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    RegisterWaitForSingleObject(&g_wait, g_waitEvent, Waited, nullptr, INFINITE, 0);
    g_never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (LEAVES(WORK_ITEM_RUNNING)) {
        QueueUserWorkItem(Work, nullptr, WT_EXECUTEDEFAULT);
    }
    // Killed synchronously: timeKillEvent then waits for a tick that is running.
    g_timer = timeSetEvent(1000, 10, Tick, 0, TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
    if (LEAVES(EXIT_PROCEDURE)) {
        reinterpret_cast<int(__cdecl*)(void(__cdecl*)())>(g_processAtexit)(AtEnd);
    }
}

// What the plug-in gives back as it is unloaded: each but the one its mistake leaves.
void Unregister() {
    if (g_timer != 0 && !LEAVES(MULTIMEDIA_TIMER_LEFT)) {
        timeKillEvent(g_timer);
    }
    if (g_wait != nullptr && !LEAVES(WAIT_LEFT)) {
        UnregisterWait(g_wait);
    }
    if (!LEAVES(WAIT_LEFT) && !LEAVES(WORK_ITEM_RUNNING)) {
        CloseHandle(g_waitEvent);
        CloseHandle(g_never);
    }
    if (g_consoleHandler && !LEAVES(CONSOLE_HANDLER_LEFT)) {
        SetConsoleCtrlHandler(ConsoleHandler, FALSE);
    }
    if (g_vectored != nullptr && !LEAVES(VECTORED_LEFT)) {
        RemoveVectoredExceptionHandler(g_vectored);
    }
    if (g_filterSet && !LEAVES(FILTER_LEFT)) {
        SetUnhandledExceptionFilter(g_previousFilter);
    }
    if (g_sectionReady && !LEAVES(SECTION_IN_IMAGE)) {
        DeleteCriticalSection(&g_section);
    }
    if (g_fls != FLS_OUT_OF_INDEXES && !LEAVES(FLS_LEFT)) {
        FlsFree(g_fls);
    }
    if (g_tls != TLS_OUT_OF_INDEXES && !LEAVES(TLS_LEFT)) {
        TlsFree(g_tls);
    }
    if (g_subclassed && !LEAVES(COMCTL_SUBCLASS_LEFT)) {
        RemoveWindowSubclass(g_host, Subclass, 7);
    }
    if (g_hostClassProcedure != 0 && !LEAVES(HOST_CLASS_PROCEDURE)) {
        SetClassLongPtrA(g_host, GCLP_WNDPROC, g_hostClassProcedure);
    }
    if (g_hostProcedure != nullptr && !LEAVES(HOST_SUBCLASSED)) {
        SetWindowLongPtrA(g_host, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_hostProcedure));
    }
    if (g_winEventHook != nullptr && !LEAVES(WIN_EVENT_HOOK_LEFT)) {
        UnhookWinEvent(g_winEventHook);
    }
    if (g_hook != nullptr && !LEAVES(HOOK_LEFT)) {
        UnhookWindowsHookEx(g_hook);
    }
    if (g_class != 0 && !LEAVES(CLASS_LEFT) && !LEAVES(CLASS_OF_HOST)) {
        UnregisterClassA(kClass, LEAVES(CLASS_OF_HOST) ? GetModuleHandleA(nullptr) : g_instance);
    }
}

} // namespace

extern "C" {

int32_t WINAPI nbEditAction(int32_t actionId, Slot*) {
    return actionId == 1 ? 1 : 0;
}

int32_t WINAPI nbExecAction(int32_t actionId, Slot*) {
    if (actionId != 1) {
        return 0;
    }
    if (g_class == 0) {
        Register();
    }
    g_setVariable("sm_Pong", "1");
    return 1;
}

void WINAPI nbInitPlugIn(HWND host, Slot* title, Slot* author, Slot* hint) {
    g_host = host;
    Assign(title, "Sample unload 1.0");
    Assign(author, "Parvex tests");
    Assign(hint, "What a plug-in hands Windows");
}

void WINAPI nbMessage(int32_t, int32_t) {}

void WINAPI nbRegisterInterfaceAccess(NB_HOST_PROC) {}

void WINAPI nbRegisterPlugIn(NB_ADD_ACTION addAction, NB_HOST_PROC, NB_HOST_PROC,
                             NB_SET_VARIABLE setVariable) {
    g_setVariable = setVariable;
    addAction(1, "sm_Ping", "Answers\r\nsm_Ping", "", 0, 0);
}

void WINAPI nbRegisterScriptProcessor(NB_HOST_PROC) {}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void* reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_instance = instance;
    } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        Unregister();
    }
    return TRUE;
}
}
