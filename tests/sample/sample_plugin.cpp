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
#else
        Assign(&block[0], "world");
#endif
    }
    return 1;
}

int32_t ENTRY nbExecAction(int32_t actionId, Slot* block) {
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

void ENTRY nbInitPlugIn(HWND, Slot* title, Slot* author, Slot* hint) {
#if MISTAKE(TITLE_STRDUP)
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
}
