// A small plug-in of the tests' own, with two actions: sm_Greet "NAME" sets sm_Greeting, sm_Ping takes
// no parameters. Built once as it should be and once for each mistake that plug-in authors make
// (SAMPLE_MISTAKE names it), so that the tests can show parvex-host finding each of them. The correct one
// is built from nothing but this file, nb_plugin.h and nb_plugin.def, the two that parvex-host's zip
// carries.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#define MISTAKE(name) (SAMPLE_MISTAKE == SAMPLE_##name)
#define SAMPLE_NONE 0
#define SAMPLE_CDECL_ENTRIES 1
#define SAMPLE_CDECL_HOST 2
#define SAMPLE_NULL_WRITE 3
#define SAMPLE_COUNTS_DIFFER 4
#define SAMPLE_TITLE_STRDUP 5
#define SAMPLE_TITLE_CONSTANT 6
#define SAMPLE_TITLE_NOT_FREED 7
#define SAMPLE_TITLE_EMPTY_BLOCK 8
#define SAMPLE_WINDOW_LEFT 9
#define SAMPLE_NEVER_RETURNS 10
#define SAMPLE_NO_UNDERSCORE 11
#define SAMPLE_GDI_LEAK 12
#define SAMPLE_HEAP_LEAK 13
#define SAMPLE_HINT_ONE_LINE 14
#define SAMPLE_SAME_NAME_TWICE 15
#define SAMPLE_EDIT_SLOT_STRDUP 16
#define SAMPLE_CDECL_HOST_PUSHED 17
#define SAMPLE_CRASH_IN_WINDOW 18
#define SAMPLE_CRASH_DWARF4 19
#define SAMPLE_CRASH_DWARF5 20
#define SAMPLE_CRASH_IN_HELPER 21
#define SAMPLE_DLLMAIN_FALSE 22
#define SAMPLE_NEEDS_ABSENT 23
#define SAMPLE_NEEDS_ABSENT_DEEP 24
#define SAMPLE_NEEDS_MISSING_FUNCTION 25
#define SAMPLE_CRASH_IN_RUNTIME 26
#define SAMPLE_WRITE_PAST_SLOT 27
#define SAMPLE_WRITE_PAST_TITLE 28
#define SAMPLE_WRITE_PAST_FAR 29
#define SAMPLE_MOVEABLE_SLOT 30
#define SAMPLE_READ_PAST_BLOCK 31
#define SAMPLE_ABORT 32
#define SAMPLE_STACK_OVERFLOW 33
#define SAMPLE_CRASH_AT_UNLOAD 34
#define SAMPLE_HOST_DISABLED 35
#define SAMPLE_HOST_HIDDEN 36
#define SAMPLE_DIRECTORY_CHANGED 37
#define SAMPLE_FPU_PRECISION 38
#define SAMPLE_MXCSR_CHANGED 39
#define SAMPLE_SET_FROM_THREAD 40
#define SAMPLE_SET_NULL_VALUE 41
#define SAMPLE_SET_NULL_NAME 42
#define SAMPLE_EDIT_ZERO_REPLACED 43
#define SAMPLE_EXIT_PROCESS 44
#define SAMPLE_NO_MESSAGE_LOOP 45
#define SAMPLE_BOX_ON_THREAD 46
#define SAMPLE_EXIT_CRT 47
#define SAMPLE_TERMINATE_PROCESS 48
#define SAMPLE_THREAD_LEFT 49
#define SAMPLE_TIMER_LEFT 50
#define SAMPLE_HANDLES_LEFT 51
#define SAMPLE_BOX_TWICE 52
// Built without a mistake named, it is the correct plug-in.
#ifndef SAMPLE_MISTAKE
#define SAMPLE_MISTAKE SAMPLE_NONE
#endif

#if MISTAKE(CDECL_ENTRIES)
// The header's stdcall declarations would not let cdecl definitions through: here they declare other names.
#define nbEditAction declared_nbEditAction
#define nbExecAction declared_nbExecAction
#define nbInitPlugIn declared_nbInitPlugIn
#define nbMessage declared_nbMessage
#define nbRegisterInterfaceAccess declared_nbRegisterInterfaceAccess
#define nbRegisterPlugIn declared_nbRegisterPlugIn
#define nbRegisterScriptProcessor declared_nbRegisterScriptProcessor
#include "nb_plugin.h"
#undef nbEditAction
#undef nbExecAction
#undef nbInitPlugIn
#undef nbMessage
#undef nbRegisterInterfaceAccess
#undef nbRegisterPlugIn
#undef nbRegisterScriptProcessor
#define ENTRY __cdecl
#else
#include "nb_plugin.h"
#define ENTRY WINAPI
#endif

#if MISTAKE(CDECL_HOST) || MISTAKE(CDECL_HOST_PUSHED)
using AddActionProc = void(__cdecl*)(int32_t, const char*, const char*, const char*, uint32_t, uint32_t);
using SetVariableProc = void(__cdecl*)(const char*, const char*);
#else
using AddActionProc = NB_ADD_ACTION;
using SetVariableProc = NB_SET_VARIABLE;
#endif

// From a DLL that is not beside the plug-in, directly or through one that is
// (tests/sample/sample_dependency).
#if MISTAKE(NEEDS_ABSENT)
extern "C" __declspec(dllimport) int WINAPI SampleAbsent(int);
#define SampleDependency SampleAbsent
#elif MISTAKE(NEEDS_ABSENT_DEEP)
extern "C" __declspec(dllimport) int WINAPI SampleDependency(int);
#elif MISTAKE(NEEDS_MISSING_FUNCTION)
// Linked with a newer sample_versioned.dll than the one beside it, which lacks this function.
extern "C" __declspec(dllimport) int WINAPI SampleAdded(int);
#define SampleDependency SampleAdded
#endif

using Slot = NB_SLOT;

namespace {

AddActionProc g_addAction = nullptr;
void* volatile g_lost = nullptr;
SetVariableProc g_setVariable = nullptr;
HWND g_hostWindow = nullptr;

#if MISTAKE(STACK_OVERFLOW)
// Each level keeps a block of its own on the stack, and the last level never comes. The block is small, so
// that each new page of the stack is first touched near its top, as a plug-in's ordinary recursion touches
// it: Wine (10) ends a thread without any exception when the fault leaves no room above the stack's last
// page for the exception's own frame, which a kilobyte frame touched first at its far end can do.
int Deeper(int level) {
    volatile char room[64];
    room[level % sizeof room] = static_cast<char>(level);
    return level < 0 ? 0 : Deeper(level + 1) + room[0];
}
#endif

#if MISTAKE(SET_FROM_THREAD)
// Reports a result a while after the call that started it has returned, from its own thread.
HANDLE g_reported = nullptr;

DWORD WINAPI LateReport(void*) {
    Sleep(300);
    g_setVariable("sm_Late", "1");
    SetEvent(g_reported);
    return 0;
}
#endif

#if MISTAKE(THREAD_LEFT)
// Works on in the background, for good.
DWORD WINAPI Background(void*) {
    for (;;) {
        Sleep(10);
    }
}
#endif

#if MISTAKE(TIMER_LEFT)
void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {}
#endif

#if MISTAKE(BOX_ON_THREAD)
DWORD WINAPI BoxOnItsOwn(void*) {
    MessageBoxA(nullptr, "Greet the world?", "Sample editor", MB_YESNO);
    return 0;
}
#endif

void Assign(Slot* slot, const char* text) {
    const std::size_t length = std::strlen(text);
#if MISTAKE(TITLE_NOT_FREED)
#else
    if (*slot != nullptr) {
        GlobalFree(*slot);
    }
#endif
    *slot = nullptr;
    if (length == 0 && !MISTAKE(TITLE_EMPTY_BLOCK)) {
        return;
    }
    *slot = static_cast<Slot>(GlobalAlloc(GPTR, length + 1));
    if (*slot != nullptr) {
        std::memcpy(*slot, text, length);
    }
}

#if MISTAKE(CRASH_IN_WINDOW)
// The editor's window procedure faults as the window is set up, inside user32's dispatch.
LRESULT CALLBACK CrashingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        *static_cast<volatile int*>(nullptr) = 1;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}
#endif

#if MISTAKE(CRASH_DWARF4) || MISTAKE(CRASH_DWARF5) || MISTAKE(CRASH_IN_HELPER)
// A function of the plug-in's own, not exported, that faults: the tool is to name it, and with -g its line.
__attribute__((noipa)) void StoreGreeting(Slot* block, int32_t actionId) {
    static_cast<volatile int*>(nullptr)[actionId] = block[0] != nullptr; // sample: the crash's line
}
#endif

#if MISTAKE(CRASH_IN_RUNTIME)
// Hands the C runtime a null text: the fault is in msvcrt, the call that caused it is here (not a tail
// call, so that this function's frame is still on the stack).
__attribute__((noipa)) std::size_t MeasureGreeting(const char* text) {
    const std::size_t length = std::strlen(text); // sample: the runtime's crash's line
    return length + 1;                            // the line after the call, where its return address is
}
#endif

} // namespace

#if MISTAKE(DLLMAIN_FALSE)
// Refuses to be loaded, as a plug-in does whose start-up finds something missing.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
}
#endif

extern "C" {

int32_t ENTRY nbEditAction(int32_t actionId, Slot* block) {
    if (actionId != 1) {
        return actionId == 2 ? 1 : 0;
    }
#if MISTAKE(HOST_HIDDEN)
    ShowWindow(g_hostWindow, SW_HIDE);
#endif
#if MISTAKE(MOVEABLE_SLOT)
    GlobalFree(block[0]);
    HGLOBAL handle = GlobalAlloc(GHND, 6);
    std::memcpy(GlobalLock(handle), "world", 6);
    GlobalUnlock(handle);
    block[0] = static_cast<Slot>(handle);
    return 1;
#endif
#if MISTAKE(EDIT_ZERO_REPLACED)
    Assign(&block[0], "world");
    return 0;
#endif
#if MISTAKE(NO_MESSAGE_LOOP)
    // A window that is shown, and a wait that never looks at its messages.
    CreateWindowExA(0, "STATIC", "Sample editor", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                    nullptr, nullptr, nullptr);
    Sleep(60000);
    return 1;
#endif
#if MISTAKE(BOX_ON_THREAD)
    HANDLE thread = CreateThread(nullptr, 0, BoxOnItsOwn, nullptr, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return 1;
#endif
#if MISTAKE(CRASH_IN_WINDOW)
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = CrashingProcedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "SampleEditor";
    RegisterClassA(&windowClass);
    CreateWindowExA(0, "SampleEditor", "Sample editor", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                    windowClass.hInstance, nullptr);
#endif
    if (MessageBoxA(GetActiveWindow(), "Greet the world?", "Sample editor", MB_YESNO) == IDYES) {
#if MISTAKE(EDIT_SLOT_STRDUP)
        GlobalFree(block[0]);
        block[0] = strdup("world");
#elif MISTAKE(WRITE_PAST_SLOT)
        // Writes the new text into the host's block, which holds only the old one.
        std::strcpy(block[0], "the whole world");
#else
        Assign(&block[0], "world");
#endif
    }
#if MISTAKE(BOX_TWICE)
    // A second question that the first answer does not end.
    MessageBoxA(GetActiveWindow(), "Really?", "Sample editor", MB_YESNO);
#endif
#if MISTAKE(HOST_DISABLED)
    // Disables the host as a modal window of its own would, and forgets to enable it again.
    EnableWindow(g_hostWindow, FALSE);
#endif
    return 1;
}

int32_t ENTRY nbExecAction(int32_t actionId, Slot* block) {
#if MISTAKE(ABORT)
    std::abort();
#endif
#if MISTAKE(EXIT_PROCESS)
    ExitProcess(0);
#endif
#if MISTAKE(EXIT_CRT)
    std::exit(5);
#endif
#if MISTAKE(TERMINATE_PROCESS)
    TerminateProcess(GetCurrentProcess(), 7);
#endif
#if MISTAKE(THREAD_LEFT)
    CloseHandle(CreateThread(nullptr, 0, Background, nullptr, 0, nullptr));
#endif
#if MISTAKE(TIMER_LEFT)
    SetTimer(nullptr, 0, 50, Tick);
#endif
#if MISTAKE(HANDLES_LEFT)
    CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CreateFileA("sample-log.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE,
                nullptr);
#endif
#if MISTAKE(STACK_OVERFLOW)
    return Deeper(actionId);
#endif
#if MISTAKE(DIRECTORY_CHANGED)
    SetCurrentDirectoryA("C:\\");
#endif
#if MISTAKE(FPU_PRECISION)
    // 24-bit precision, as some graphics libraries set it.
    unsigned short control = 0;
    asm volatile("fnstcw %0" : "=m"(control));
    control = static_cast<unsigned short>(control & ~0x300);
    asm volatile("fldcw %0" : : "m"(control));
#endif
#if MISTAKE(MXCSR_CHANGED)
    unsigned sse = 0;
    asm volatile("stmxcsr %0" : "=m"(sse));
    sse |= 0x8040; // flush to zero, denormals are zero
    asm volatile("ldmxcsr %0" : : "m"(sse));
#endif
#if MISTAKE(SET_FROM_THREAD)
    if (actionId == 2) {
        g_reported = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        CloseHandle(CreateThread(nullptr, 0, LateReport, nullptr, 0, nullptr));
        return 1;
    }
    // The next call is still running when the report comes.
    WaitForSingleObject(g_reported, 10000);
#endif
#if MISTAKE(SET_NULL_VALUE)
    g_setVariable("sm_Greeting", nullptr);
#endif
#if MISTAKE(SET_NULL_NAME)
    g_setVariable(nullptr, "Hello");
#endif
#if MISTAKE(READ_PAST_BLOCK)
    // Reads a second parameter that the action never registered.
    if (actionId == 1 && block[1] != nullptr) {
        return 2;
    }
#endif
#if MISTAKE(WRITE_PAST_FAR)
    if (actionId == 1 && block[0] != nullptr) {
        std::memset(block[0], 'x', 130 + std::strlen(block[0]) + 1);
    }
#endif
#if MISTAKE(NULL_WRITE)
    *static_cast<volatile int*>(nullptr) = actionId;
#endif
#if MISTAKE(NEVER_RETURNS)
    for (;;) {
        Sleep(10);
    }
#endif
    if (actionId == 2) {
#if MISTAKE(WINDOW_LEFT)
        CreateWindowExA(0, "STATIC", "Pong", WS_POPUP | WS_VISIBLE, 10, 10, 80, 30, nullptr, nullptr, nullptr,
                        nullptr);
#endif
#if MISTAKE(GDI_LEAK)
        CreateSolidBrush(RGB(1, 2, 3));
#endif
#if MISTAKE(HEAP_LEAK)
        g_lost = std::malloc(40);
#endif
        g_setVariable("sm_Pong", "1");
        return 1;
    }
    if (actionId != 1) {
        return 0;
    }
#if MISTAKE(CRASH_DWARF4) || MISTAKE(CRASH_DWARF5) || MISTAKE(CRASH_IN_HELPER)
    StoreGreeting(block, actionId);
#endif
#if MISTAKE(NEEDS_ABSENT) || MISTAKE(NEEDS_ABSENT_DEEP) || MISTAKE(NEEDS_MISSING_FUNCTION)
    actionId = SampleDependency(actionId);
#endif
#if MISTAKE(CRASH_IN_RUNTIME)
    actionId += static_cast<int32_t>(MeasureGreeting(nullptr));
#endif
    char greeting[128] = "Hello, ";
    if (block[0] != nullptr) {
        std::strncat(greeting, block[0], sizeof greeting - 8);
    }
    g_setVariable("sm_Greeting", greeting);
    return 1;
}

void ENTRY nbInitPlugIn(HWND host, Slot* title, Slot* author, Slot* hint) {
    g_hostWindow = host;
#if MISTAKE(WRITE_PAST_TITLE)
    // Copies the title into the host's block instead of a new one of its own.
    std::strcpy(*title, "Sample 1.0");
#elif MISTAKE(TITLE_STRDUP)
    GlobalFree(*title);
    *title = strdup("Sample 1.0");
#elif MISTAKE(TITLE_CONSTANT)
    GlobalFree(*title);
    *title = const_cast<char*>("Sample 1.0");
#elif MISTAKE(TITLE_EMPTY_BLOCK)
    Assign(title, "");
#else
    Assign(title, "Sample 1.0");
#endif
    Assign(author, "Parvex tests");
    Assign(hint, "Two actions for the host's tests");
}

void ENTRY nbMessage(int32_t, int32_t) {}

void ENTRY nbRegisterInterfaceAccess(NB_HOST_PROC) {}

void ENTRY nbRegisterPlugIn(NB_ADD_ACTION hostAddAction, NB_HOST_PROC, NB_HOST_PROC,
                            NB_SET_VARIABLE hostSetVariable) {
    const auto addAction = reinterpret_cast<AddActionProc>(hostAddAction);
    g_addAction = addAction;
    g_setVariable = reinterpret_cast<SetVariableProc>(hostSetVariable);
    addAction(1, "sm_Greet",
              MISTAKE(HINT_ONE_LINE) ? "Greets someone: sm_Greet \"Name\""
                                     : "Greets someone\r\nsm_Greet \"Name\"",
              "\x01", 1, MISTAKE(COUNTS_DIFFER) ? 2 : 1);
    addAction(2, MISTAKE(SAME_NAME_TWICE) ? "SM_GREET" : "sm_Ping", "Answers\r\nsm_Ping", "", 0, 0);
}

void ENTRY nbRegisterScriptProcessor(NB_HOST_PROC) {}

#if MISTAKE(SET_FROM_THREAD)
// The reporting thread takes a while to end, under the loader's lock as every thread's end does, so the
// host's unload comes while it is still ending.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
    if (reason == DLL_THREAD_DETACH) {
        Sleep(300);
    }
    return TRUE;
}
#endif

#if MISTAKE(CRASH_AT_UNLOAD)
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
    if (reason == DLL_PROCESS_DETACH) {
        *static_cast<volatile int*>(nullptr) = 1;
    }
    return TRUE;
}
#endif
}
