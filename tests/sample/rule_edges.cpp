// A plug-in of the tests' own for the edges of parvex-host's rules: each variant (EDGE names it) breaks a
// rule by the least there is to break it by, or a second way beside the one the sample plug-in shows, or
// keeps it in a way that comes close. Two actions, as in the sample: sm_Greet "NAME" (ID 1) and sm_Ping
// (ID 2); a variant does its one thing in the entry point its case runs.
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "nb_plugin.h"

#define EDGE_IS(name) (EDGE == EDGE_##name)
#define EDGE_NONE 0
#define EDGE_WRITE_PAST_ONE 1
#define EDGE_WRITE_PAST_PAGE_END 2
#define EDGE_MOVEABLE_NEW_ACTION 3
#define EDGE_CRASH_AFTER_FINDING 4
#define EDGE_X87_MASKS 5
#define EDGE_X87_ROUNDING 6
#define EDGE_MXCSR_ROUNDING 7
#define EDGE_MXCSR_MASKS 8
#define EDGE_SSE_DIVIDE 9
#define EDGE_X87_DIVIDE 10
#define EDGE_HOST_DISABLED_AT_INIT 11
#define EDGE_HOST_DESTROYED 12
#define EDGE_SET_BETWEEN_CALLS 13
#define EDGE_NULL_HINT 14
#define EDGE_NULL_TYPES 15
#define EDGE_NULL_NAME_AND_HINT 16
#define EDGE_BUSY_BEFORE_LOOP 17
#define EDGE_TIMER_DIES_WITH_WINDOW 18
#define EDGE_TIMER_ON_HOST_LEFT 19
#define EDGE_TIMERS_KILLED 20
#define EDGE_TERMINATE_OPENED 21
#define EDGE_TERMINATE_DUPLICATED 22
#define EDGE_TERMINATE_CHILD 23
#define EDGE_ASSERT_IN_RUNTIME 24
#define EDGE_NEEDS_MISSING_DEEP 25
#define EDGE_FONT_LEFT 26
#define EDGE_EBX_CHANGED 27
#define EDGE_FOUR_BYTES_TAKEN 28
#define EDGE_THREAD_TIMER_ENDED 29
#define EDGE_FLOAT_DIVIDE_BY_ZERO 30
#define EDGE_REGISTRATIONS 31
#define EDGE_SLOTS 32
#define EDGE_TITLE_MOVEABLE 33
#define EDGE_PROCESS_HANDLE_LEFT 34
#define EDGE_HELPER_THEN_DIRECT 35
#define EDGE_CDECL_IN_HELPER 36
#ifndef EDGE
#define EDGE EDGE_NONE
#endif

#if EDGE_IS(NEEDS_MISSING_DEEP)
// From sample_middle.dll beside the plug-in, which imports a function that the sample_versioned.dll beside
// it lacks.
extern "C" __declspec(dllimport) int WINAPI SampleMiddle(int);
#endif

using Slot = NB_SLOT;

namespace {

NB_SET_VARIABLE g_setVariable = nullptr;
HWND g_hostWindow = nullptr;

void Assign(Slot* slot, const char* text) {
    if (*slot != nullptr) {
        GlobalFree(*slot);
    }
    *slot = nullptr;
    const std::size_t length = std::strlen(text);
    if (length != 0) {
        *slot = static_cast<Slot>(GlobalAlloc(GPTR, length + 1));
        if (*slot != nullptr) {
            std::memcpy(*slot, text, length);
        }
    }
}

[[maybe_unused]] void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {}

#if EDGE_IS(SET_BETWEEN_CALLS)
// The host's window, subclassed: whatever the host sends it reaches the plug-in, also between calls.
WNDPROC g_hostProcedure = nullptr;

LRESULT CALLBACK Subclassed(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_ENABLE && wParam != 0) {
        g_setVariable("sm_Late", "1");
    }
    return CallWindowProcA(g_hostProcedure, window, message, wParam, lParam);
}
#endif

#if EDGE_IS(BUSY_BEFORE_LOOP)
// An editor that is shown at once and then busy for a while before its loop takes messages.
bool g_done = false;

LRESULT CALLBACK EditorProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
        g_done = true;
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_CLOSE) {
        g_done = true;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

void BusyEditor() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = EditorProcedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "EdgeEditor";
    RegisterClassA(&windowClass);
    HWND editor = CreateWindowExA(0, "EdgeEditor", "Sample editor", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                  200, 120, g_hostWindow, nullptr, windowClass.hInstance, nullptr);
    CreateWindowExA(0, "BUTTON", "Done", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10, 10, 80, 30, editor,
                    reinterpret_cast<HMENU>(IDOK), windowClass.hInstance, nullptr);
    Sleep(3000); // preparing something, before the loop takes the editor's messages
    g_done = false;
    MSG message;
    while (!g_done && GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    if (IsWindow(editor)) {
        DestroyWindow(editor);
    }
    UnregisterClassA("EdgeEditor", windowClass.hInstance);
}
#endif

#if EDGE_IS(TIMER_DIES_WITH_WINDOW)
// A dialog that ends itself at its timer's first tick, and never kills the timer: EndDialog's destruction
// of the window takes it.
INT_PTR CALLBACK TimedDialog(HWND dialog, UINT message, WPARAM, LPARAM) {
    if (message == WM_INITDIALOG) {
        SetTimer(dialog, 1, 20, nullptr);
        return TRUE;
    }
    if (message == WM_TIMER) {
        EndDialog(dialog, 1);
        return TRUE;
    }
    return FALSE;
}

void TimedDialogAndWindow() {
    // An empty dialog template: style, no controls, at (0, 0), 100 by 50 units, no menu, class or title.
    alignas(4) WORD dialogTemplate[16] = {};
    auto* header = reinterpret_cast<DLGTEMPLATE*>(dialogTemplate);
    header->style = WS_POPUP | WS_CAPTION | DS_MODALFRAME;
    header->cx = 100;
    header->cy = 50;
    DialogBoxIndirectParamA(GetModuleHandleA(nullptr), header, g_hostWindow, TimedDialog, 0);
    // A window of its own with a timer, which DefWindowProc's answer to WM_CLOSE destroys.
    HWND window =
        CreateWindowExA(0, "STATIC", "Timed", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    SetTimer(window, 2, 60000, Tick);
    SendMessageA(window, WM_CLOSE, 0, 0);
}
#endif

#if EDGE_IS(THREAD_TIMER_ENDED)
// A worker that sets a timer of its thread and ends: Windows destroys the timer with the thread.
DWORD WINAPI TimedWorker(void*) {
    SetTimer(nullptr, 0, 60000, Tick);
    return 0;
}
#endif

#if EDGE_IS(HELPER_THEN_DIRECT)
// A helper of its own that sets a variable, called before the entry point sets one itself: the two calls
// come from frames 8 bytes apart, as a stdcall call from a helper with a frame pointer leaves them.
__attribute__((noinline)) void ReportReady() {
    g_setVariable("sm_Ready", "1");
}
#endif

#if EDGE_IS(CDECL_IN_HELPER)
// hostSetVariable declared cdecl, called twice from a helper of its own: the second call finds the stack
// pointer 8 bytes higher than the first.
__attribute__((noinline)) void ReportTwice() {
    const auto set = reinterpret_cast<void(__cdecl*)(const char*, const char*)>(g_setVariable);
    set("sm_One", "1");
    set("sm_Two", "2");
}
#endif

} // namespace

#if EDGE_IS(EBX_CHANGED) || EDGE_IS(FOUR_BYTES_TAKEN)
// nbExecAction as a compiler would never write it: one register of the caller's changed, or half of its
// arguments left on the stack. It returns 1, as for any action of its own.
asm(R"(
    .text
    .globl _nbExecAction@8
_nbExecAction@8:
    movl $1, %eax
)"
#if EDGE_IS(EBX_CHANGED)
    R"(
    movl $0, %ebx
    ret $8
)"
#else
    R"(
    ret $4
)"
#endif
);
#endif

extern "C" {

int32_t WINAPI nbEditAction(int32_t actionId, Slot* block) {
    if (actionId != 1) {
        return actionId == 2 ? 1 : 0;
    }
#if EDGE_IS(MOVEABLE_NEW_ACTION)
    // A new action: the slot was null, and the plug-in stores a moveable handle in it.
    if (block[0] == nullptr) {
        HGLOBAL handle = GlobalAlloc(GHND, 6);
        std::memcpy(GlobalLock(handle), "world", 6);
        GlobalUnlock(handle);
        block[0] = static_cast<Slot>(handle);
        return 1;
    }
#endif
#if EDGE_IS(BUSY_BEFORE_LOOP)
    BusyEditor();
#endif
#if EDGE_IS(SLOTS)
    // The parameter's text names what the edit does with the slot.
    const char* mode = block[0] != nullptr ? block[0] : "";
    const auto is = [mode](const char* word) { return std::strcmp(mode, word) == 0; };
    const std::size_t length = std::strlen("world");
    void* replacement = nullptr;
    if (is("heap")) {
        replacement = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, length + 1);
    } else if (is("local")) {
        replacement = LocalAlloc(LPTR, length + 1);
    } else if (is("nozero")) {
        replacement = GlobalAlloc(GMEM_FIXED, length);
    } else if (is("fixed")) {
        replacement = GlobalAlloc(GMEM_FIXED, length + 1);
        static_cast<char*>(replacement)[length] = 0;
    } else if (is("empty")) {
        GlobalFree(block[0]);
        block[0] = static_cast<Slot>(GlobalAlloc(GPTR, 1));
        return 1;
    }
    if (replacement != nullptr) {
        std::memcpy(replacement, "world", length);
        GlobalFree(block[0]);
        block[0] = static_cast<Slot>(replacement);
        return 1;
    }
    if (is("freed")) {
        // Frees the host's block and forgets to store the new one.
        GlobalFree(block[0]);
        return 1;
    }
#endif
    Assign(&block[0], "world");
    return 1;
}

#if !EDGE_IS(EBX_CHANGED) && !EDGE_IS(FOUR_BYTES_TAKEN)
int32_t WINAPI nbExecAction(int32_t actionId, Slot* block) {
#if EDGE_IS(SLOTS)
    // Past the parameter block: a write into the slot after the last, or a read two slots on.
    if (actionId == 1 && block[0] != nullptr && std::strcmp(block[0], "write") == 0) {
        block[1] = nullptr;
    }
    if (actionId == 1 && block[0] != nullptr && std::strcmp(block[0], "far") == 0 && block[2] != nullptr) {
        return 2;
    }
#endif
#if EDGE_IS(WRITE_PAST_ONE)
    // The text's zero byte written one place too far: the first byte behind the block.
    if (actionId == 1 && block[0] != nullptr) {
        block[0][std::strlen(block[0]) + 1] = 0;
    }
#endif
#if EDGE_IS(WRITE_PAST_PAGE_END)
    // The first byte behind the bytes that keep the block aligned: the page behind the block.
    if (actionId == 1 && block[0] != nullptr) {
        block[0][(std::strlen(block[0]) + 1 + 7) / 8 * 8] = 'x';
    }
#endif
#if EDGE_IS(CRASH_AFTER_FINDING)
    // A rule broken, then a crash: the crash's report carries the finding on a line of its own.
    if (actionId == 1) {
        g_setVariable(nullptr, "Hello");
        *static_cast<volatile int*>(nullptr) = actionId;
    }
#endif
#if EDGE_IS(X87_MASKS) || EDGE_IS(X87_ROUNDING)
    unsigned short control = 0;
    asm volatile("fnstcw %0" : "=m"(control));
    // Invalid operations unmasked, or rounding toward zero.
    control = EDGE_IS(X87_MASKS) ? static_cast<unsigned short>(control & ~0x1)
                                 : static_cast<unsigned short>(control | 0xc00);
    asm volatile("fldcw %0" : : "m"(control));
#endif
#if EDGE_IS(MXCSR_ROUNDING) || EDGE_IS(MXCSR_MASKS)
    unsigned sse = 0;
    asm volatile("stmxcsr %0" : "=m"(sse));
    // Rounding down, or the precision exception unmasked.
    sse = EDGE_IS(MXCSR_ROUNDING) ? (sse & ~0x6000u) | 0x2000u : sse & ~0x1000u;
    asm volatile("ldmxcsr %0" : : "m"(sse));
#endif
#if EDGE_IS(SSE_DIVIDE) || EDGE_IS(X87_DIVIDE)
    // A third is inexact: the division raises the precision flag, which stays set.
#if EDGE_IS(SSE_DIVIDE)
    volatile double one = 1.0, three = 3.0;
    const double third = one / three;
#else
    volatile long double one = 1.0L, three = 3.0L;
    const double third = static_cast<double>(one / three);
#endif
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", third);
    g_setVariable("sm_Third", text);
    return 1;
#endif
#if EDGE_IS(HOST_DESTROYED)
    DestroyWindow(g_hostWindow);
#endif
#if EDGE_IS(SET_BETWEEN_CALLS)
    // Subclasses the host's window and leaves it disabled; the host enables it again after the call.
    g_hostProcedure = reinterpret_cast<WNDPROC>(
        SetWindowLongA(g_hostWindow, GWL_WNDPROC, reinterpret_cast<LONG>(Subclassed)));
    EnableWindow(g_hostWindow, FALSE);
#endif
#if EDGE_IS(TIMER_DIES_WITH_WINDOW)
    TimedDialogAndWindow();
#endif
#if EDGE_IS(TIMER_ON_HOST_LEFT)
    // A timer of the host's window, which outlives the plug-in: its procedure is the plug-in's.
    SetTimer(g_hostWindow, 5, 60000, Tick);
#endif
#if EDGE_IS(TIMERS_KILLED)
    // Two timers of one window and one of the thread, each killed as it should be.
    SetTimer(g_hostWindow, 6, 60000, Tick);
    SetTimer(g_hostWindow, 7, 60000, Tick);
    const UINT_PTR threadTimer = SetTimer(nullptr, 0, 60000, Tick);
    KillTimer(g_hostWindow, 7);
    KillTimer(g_hostWindow, 6);
    KillTimer(nullptr, threadTimer);
#endif
#if EDGE_IS(THREAD_TIMER_ENDED)
    HANDLE worker = CreateThread(nullptr, 0, TimedWorker, nullptr, 0, nullptr);
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
#endif
#if EDGE_IS(FLOAT_DIVIDE_BY_ZERO)
    // Division by zero unmasked in the x87 unit, then a division by zero: a floating-point exception.
    unsigned short unmasked = 0;
    asm volatile("fnstcw %0" : "=m"(unmasked));
    unmasked = static_cast<unsigned short>(unmasked & ~0x4);
    asm volatile("fldcw %0" : : "m"(unmasked));
    volatile long double numerator = 1.0L, zero = 0.0L;
    volatile long double quotient = numerator / zero;
    asm volatile("fwait");
    (void)quotient;
#endif
#if EDGE_IS(PROCESS_HANDLE_LEFT)
    // A handle of its own process, asked about and never closed.
    GetProcessId(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId()));
#endif
#if EDGE_IS(TERMINATE_OPENED)
    TerminateProcess(OpenProcess(PROCESS_TERMINATE, FALSE, GetCurrentProcessId()), 0);
#endif
#if EDGE_IS(TERMINATE_DUPLICATED)
    HANDLE self = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, PROCESS_TERMINATE,
                    FALSE, 0);
    TerminateProcess(self, 0);
#endif
#if EDGE_IS(TERMINATE_CHILD)
    // A child process of its own ended through a handle whose value a closed handle of its own process had
    // just had: the run goes on.
    char command[] = "cmd.exe /c exit";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                       nullptr, nullptr, &startup, &child)) {
        HANDLE own = OpenProcess(PROCESS_TERMINATE, FALSE, GetCurrentProcessId());
        CloseHandle(own);
        HANDLE other = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, child.dwProcessId);
        g_setVariable("sm_SameValue", other == own ? "1" : "0");
        TerminateProcess(other, 0);
        WaitForSingleObject(other, 10000);
        CloseHandle(other);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
#endif
#if EDGE_IS(ASSERT_IN_RUNTIME)
    // The C runtime's own assert: its abort comes from inside msvcrt.dll, not through the plug-in's import.
    assert(actionId == 0);
#endif
#if EDGE_IS(NEEDS_MISSING_DEEP)
    actionId = SampleMiddle(actionId) != 0 ? actionId : 0;
#endif
#if EDGE_IS(FONT_LEFT)
    LOGFONTA font{};
    font.lfHeight = 12;
    std::strcpy(font.lfFaceName, "Tahoma");
    CreateFontIndirectA(&font);
#endif
#if EDGE_IS(HELPER_THEN_DIRECT)
    ReportReady();
#endif
#if EDGE_IS(CDECL_IN_HELPER)
    ReportTwice();
#endif
    if (actionId == 2) {
        g_setVariable("sm_Pong", "1");
        return 1;
    }
    if (actionId != 1) {
        return 0;
    }
    char greeting[128] = "Hello, ";
    if (block[0] != nullptr) {
        std::strncat(greeting, block[0], sizeof greeting - 8);
    }
    g_setVariable("sm_Greeting", greeting);
    return 1;
}
#endif

void WINAPI nbInitPlugIn(HWND host, Slot* title, Slot* author, Slot* hint) {
    g_hostWindow = host;
#if EDGE_IS(HOST_DISABLED_AT_INIT)
    // As a window of its own shown at start-up would, and never enabled again.
    EnableWindow(host, FALSE);
#endif
#if EDGE_IS(TITLE_MOVEABLE)
    GlobalFree(*title);
    HGLOBAL handle = GlobalAlloc(GHND, 10);
    std::memcpy(GlobalLock(handle), "Edges 1.0", 10);
    GlobalUnlock(handle);
    *title = static_cast<Slot>(handle);
#else
    Assign(title, "Edges 1.0");
#endif
    Assign(author, "Parvex tests");
    Assign(hint, "Two actions for the rules' edges");
}

void WINAPI nbMessage(int32_t, int32_t) {}

void WINAPI nbRegisterInterfaceAccess(NB_HOST_PROC) {}

void WINAPI nbRegisterPlugIn(NB_ADD_ACTION hostAddAction, NB_HOST_PROC, NB_HOST_PROC,
                             NB_SET_VARIABLE hostSetVariable) {
    g_setVariable = hostSetVariable;
    const char* name = EDGE_IS(NULL_NAME_AND_HINT) ? nullptr : "sm_Greet";
    const char* hint =
        EDGE_IS(NULL_HINT) || EDGE_IS(NULL_NAME_AND_HINT) ? nullptr : "Greets\r\nsm_Greet \"Name\"";
    hostAddAction(1, name, hint, EDGE_IS(NULL_TYPES) ? nullptr : "\x01", 1, 1);
    hostAddAction(2, "sm_Ping", "Answers\r\nsm_Ping", "", 0, 0);
#if EDGE_IS(REGISTRATIONS)
    // One thing wrong with each, or nothing (the second line in other capitals, a type byte of 10).
    hostAddAction(3, "sm_Empty", "\r\nsm_Empty", "", 0, 0);
    hostAddAction(4, "sm_Two", "Two\r\nsm_Two\r\n", "", 0, 0);
    hostAddAction(5, "sm_Lf", "Lf\nsm_Lf", "", 0, 0);
    hostAddAction(6, "sm_Other", "Other\r\nsm_Greet", "", 0, 0);
    hostAddAction(7, "sm_Chars", "Chars\r\nsm_Chars \"A\"", "1", 1, 1);
    hostAddAction(8, "sm_Count", "Count\r\nsm_Count \"A\"", "\x01\x01", 1, 1);
    hostAddAction(1, "sm_Dup", "Dup\r\nsm_Dup", "", 0, 0);
    hostAddAction(9, "", "Nameless\r\n", "", 0, 0);
    hostAddAction(10, "sm_Caps", "Caps\r\nSM_CAPS \"A\"", "\x0a", 1, 1);
#endif
}

void WINAPI nbRegisterScriptProcessor(NB_HOST_PROC) {}

#if EDGE_IS(SET_BETWEEN_CALLS)
// The host's window gets its own procedure back before the plug-in's code goes.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
    if (reason == DLL_PROCESS_DETACH && g_hostProcedure != nullptr && IsWindow(g_hostWindow)) {
        SetWindowLongA(g_hostWindow, GWL_WNDPROC, reinterpret_cast<LONG>(g_hostProcedure));
    }
    return TRUE;
}
#endif
}
