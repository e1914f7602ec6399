// The import watch's stand-ins for what Windows keeps for a module and calls later, or keeps pointing into
// its memory: window classes, hooks, window procedures and subclasses, TLS and FLS indices, critical
// sections, exception filters and handlers, console handlers, waits, work items, multimedia timers and
// exit procedures. Each notes the procedure it hands over, so that what is left at unload can be named.
#include "standin/import_records.h"

#include <cstring>
#include <string>

#include <mmsystem.h>

namespace standin::records {

namespace {

#define CALLER __builtin_return_address(0)

template <typename Char> std::string NameOf(const Char* name) {
    std::string said;
    if (name == nullptr || reinterpret_cast<ULONG_PTR>(name) >> 16 == 0) {
        return said; // an atom
    }
    for (; *name != 0 && said.size() < 256; ++name) {
        said += static_cast<char>(*name > 0 && *name < 128 ? *name : '?');
    }
    return said;
}

// --- window classes ---------------------------------------------------------------------------------------

template <typename Class> using RegisterClassProc = ATOM(WINAPI*)(const Class*);
template <typename Class> RegisterClassProc<Class> g_registerClass;

template <typename Class> constexpr const char* kRegisterClass = "";
template <> constexpr const char* kRegisterClass<WNDCLASSA> = "RegisterClassA";
template <> constexpr const char* kRegisterClass<WNDCLASSW> = "RegisterClassW";
template <> constexpr const char* kRegisterClass<WNDCLASSEXA> = "RegisterClassExA";
template <> constexpr const char* kRegisterClass<WNDCLASSEXW> = "RegisterClassExW";

// A class is asked about later by its name and module: its atom only tells the entries apart.
template <typename Class> ATOM WINAPI WatchedRegisterClass(const Class* windowClass) {
    const ATOM atom = g_registerClass<Class>(windowClass);
    Making made{kClasses, kRegisterClass<Class>, reinterpret_cast<void*>(static_cast<ULONG_PTR>(atom)),
                CALLER, "a window class"};
    if (windowClass != nullptr) {
        made.detail = NameOf(windowClass->lpszClassName);
        made.window = reinterpret_cast<HWND>(windowClass->hInstance);
        made.procedure = reinterpret_cast<const void*>(windowClass->lpfnWndProc);
    }
    Made(made);
    return atom;
}

// SetClassLong and SetWindowLong: only the procedures count. On 32-bit Windows the Ptr forms are macros, but
// a module may still import them from a user32 that exports them.
using SetLongProc = LONG(WINAPI*)(HWND, int, LONG);
SetLongProc g_setClassLongA, g_setClassLongW, g_setClassLongPtrA, g_setClassLongPtrW;
SetLongProc g_setWindowLongA, g_setWindowLongW, g_setWindowLongPtrA, g_setWindowLongPtrW;

// The module's last error is the real call's, whatever the records ask of the window after it.
class KeepError {
  public:
    KeepError() : error_(GetLastError()) {}
    ~KeepError() { SetLastError(error_); }

  private:
    DWORD error_;
};

// The record's `size` holds the procedure it replaced, for putting back.
void ClassProcedureSet(const char* import, HWND window, LONG procedure, LONG previous, const void* caller) {
    const KeepError keep;
    char name[256] = {};
    GetClassNameA(window, name, sizeof name);
    Making made{kClasses, import,
                reinterpret_cast<void*>(static_cast<ULONG_PTR>(GetClassWord(window, GCW_ATOM))), caller,
                "a window class's procedure"};
    made.detail = name;
    made.window = reinterpret_cast<HWND>(GetClassLongPtrA(window, GCLP_HMODULE));
    made.procedure = reinterpret_cast<const void*>(static_cast<LONG_PTR>(procedure));
    made.flags = static_cast<UINT>(GCL_WNDPROC);
    made.size = static_cast<SIZE_T>(previous);
    Made(made);
}

#define STAND_IN_SET_CLASS_LONG(name, proc)                                                                  \
    LONG WINAPI Watched##name(HWND window, int index, LONG value) {                                          \
        const LONG previous = proc(window, index, value);                                                    \
        if (index == GCL_WNDPROC && previous != 0) {                                                         \
            ClassProcedureSet(#name, window, value, previous, CALLER);                                       \
        }                                                                                                    \
        return previous;                                                                                     \
    }
STAND_IN_SET_CLASS_LONG(SetClassLongA, g_setClassLongA)
STAND_IN_SET_CLASS_LONG(SetClassLongW, g_setClassLongW)
STAND_IN_SET_CLASS_LONG(SetClassLongPtrA, g_setClassLongPtrA)
STAND_IN_SET_CLASS_LONG(SetClassLongPtrW, g_setClassLongPtrW)

bool IsDialog(HWND window) {
    const KeepError keep;
    char name[16] = {};
    return GetClassNameA(window, name, sizeof name) > 0 && std::strcmp(name, "#32770") == 0;
}

// The window's record holds the last procedure set; the log keeps every one, with its index in `flags`.
void WindowProcedureSet(const char* import, HWND window, int index, LONG procedure, const void* caller) {
    Making made{kProcedures, import, window, caller,
                index == GWL_WNDPROC ? "a window procedure" : "a dialog procedure"};
    made.procedure = reinterpret_cast<const void*>(static_cast<LONG_PTR>(procedure));
    made.flags = static_cast<UINT>(index);
    Made(made);
}

#define STAND_IN_SET_WINDOW_LONG(name, proc)                                                                 \
    LONG WINAPI Watched##name(HWND window, int index, LONG value) {                                          \
        SetLastError(0);                                                                                     \
        const LONG previous = proc(window, index, value);                                                    \
        const bool done = previous != 0 || GetLastError() == 0;                                              \
        if (done && (index == GWL_WNDPROC || (index == DWL_DLGPROC && IsDialog(window)))) {                  \
            WindowProcedureSet(#name, window, index, value, CALLER);                                         \
        }                                                                                                    \
        return previous;                                                                                     \
    }
STAND_IN_SET_WINDOW_LONG(SetWindowLongA, g_setWindowLongA)
STAND_IN_SET_WINDOW_LONG(SetWindowLongW, g_setWindowLongW)
STAND_IN_SET_WINDOW_LONG(SetWindowLongPtrA, g_setWindowLongPtrA)
STAND_IN_SET_WINDOW_LONG(SetWindowLongPtrW, g_setWindowLongPtrW)

// --- hooks ------------------------------------------------------------------------------------------------

const char* HookName(int type) {
    switch (type) {
    case WH_MSGFILTER: return "WH_MSGFILTER";
    case WH_JOURNALRECORD: return "WH_JOURNALRECORD";
    case WH_JOURNALPLAYBACK: return "WH_JOURNALPLAYBACK";
    case WH_KEYBOARD: return "WH_KEYBOARD";
    case WH_GETMESSAGE: return "WH_GETMESSAGE";
    case WH_CALLWNDPROC: return "WH_CALLWNDPROC";
    case WH_CBT: return "WH_CBT";
    case WH_SYSMSGFILTER: return "WH_SYSMSGFILTER";
    case WH_MOUSE: return "WH_MOUSE";
    case WH_DEBUG: return "WH_DEBUG";
    case WH_SHELL: return "WH_SHELL";
    case WH_FOREGROUNDIDLE: return "WH_FOREGROUNDIDLE";
    case WH_CALLWNDPROCRET: return "WH_CALLWNDPROCRET";
    case WH_KEYBOARD_LL: return "WH_KEYBOARD_LL";
    case WH_MOUSE_LL: return "WH_MOUSE_LL";
    default: return "an unknown type";
    }
}

using SetWindowsHookExProc = HHOOK(WINAPI*)(int, HOOKPROC, HINSTANCE, DWORD);
using UnhookProc = BOOL(WINAPI*)(HANDLE);
using SetWinEventHookProc = HWINEVENTHOOK(WINAPI*)(DWORD, DWORD, HMODULE, WINEVENTPROC, DWORD, DWORD, DWORD);
SetWindowsHookExProc g_setWindowsHookExA, g_setWindowsHookExW;
UnhookProc g_unhookWindowsHookEx, g_unhookWinEvent;
SetWinEventHookProc g_setWinEventHook;

// A hook's record: its type in `flags` and `detail`, the thread it watches (0: all) in `size`.
void HookSet(const char* import, HHOOK hook, int type, HOOKPROC procedure, DWORD thread, const void* caller) {
    Making made{kHooks, import, hook, caller, "a window hook"};
    made.flags = static_cast<UINT>(type);
    made.detail = HookName(type);
    made.size = thread;
    made.procedure = reinterpret_cast<const void*>(procedure);
    Made(made);
}

HHOOK WINAPI WatchedSetWindowsHookExA(int type, HOOKPROC procedure, HINSTANCE module, DWORD thread) {
    HHOOK hook = g_setWindowsHookExA(type, procedure, module, thread);
    HookSet("SetWindowsHookExA", hook, type, procedure, thread, CALLER);
    return hook;
}

HHOOK WINAPI WatchedSetWindowsHookExW(int type, HOOKPROC procedure, HINSTANCE module, DWORD thread) {
    HHOOK hook = g_setWindowsHookExW(type, procedure, module, thread);
    HookSet("SetWindowsHookExW", hook, type, procedure, thread, CALLER);
    return hook;
}

BOOL WINAPI WatchedUnhookWindowsHookEx(HANDLE hook) {
    const BOOL done = g_unhookWindowsHookEx(hook);
    if (done) {
        LetGo(kHooks, "UnhookWindowsHookEx", hook, CALLER);
    }
    return done;
}

HWINEVENTHOOK WINAPI WatchedSetWinEventHook(DWORD first, DWORD last, HMODULE module, WINEVENTPROC procedure,
                                            DWORD process, DWORD thread, DWORD flags) {
    HWINEVENTHOOK hook = g_setWinEventHook(first, last, module, procedure, process, thread, flags);
    Making made{kHooks, "SetWinEventHook", hook, CALLER, "a WinEvent hook"};
    made.flags = flags;
    made.size = thread;
    made.procedure = reinterpret_cast<const void*>(procedure);
    Made(made);
    return hook;
}

BOOL WINAPI WatchedUnhookWinEvent(HANDLE hook) {
    const BOOL done = g_unhookWinEvent(hook);
    if (done) {
        LetGo(kHooks, "UnhookWinEvent", hook, CALLER);
    }
    return done;
}

// --- subclasses (comctl32) --------------------------------------------------------------------------------

using SubclassProcedure = LRESULT(CALLBACK*)(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);
using SetWindowSubclassProc = BOOL(WINAPI*)(HWND, SubclassProcedure, UINT_PTR, DWORD_PTR);
using RemoveWindowSubclassProc = BOOL(WINAPI*)(HWND, SubclassProcedure, UINT_PTR);
SetWindowSubclassProc g_setWindowSubclass;
RemoveWindowSubclassProc g_removeWindowSubclass;

// A subclass is named by its window and procedure (the record's `window` field holds the procedure), its
// id in `size`.
BOOL WINAPI WatchedSetWindowSubclass(HWND window, SubclassProcedure procedure, UINT_PTR id, DWORD_PTR data) {
    // comctl32 stays loaded, so that what the module leaves subclassed can still be asked about after it.
    static const bool pinned = [] {
        HMODULE comctl = nullptr;
        return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                  reinterpret_cast<LPCSTR>(g_setWindowSubclass), &comctl) != FALSE;
    }();
    (void)pinned;
    const BOOL done = g_setWindowSubclass(window, procedure, id, data);
    Making made{kSubclasses, "SetWindowSubclass", done ? window : nullptr, CALLER, "a subclass"};
    made.window = reinterpret_cast<HWND>(reinterpret_cast<void*>(procedure));
    made.procedure = reinterpret_cast<const void*>(procedure);
    made.size = id;
    Made(made);
    return done;
}

BOOL WINAPI WatchedRemoveWindowSubclass(HWND window, SubclassProcedure procedure, UINT_PTR id) {
    const BOOL done = g_removeWindowSubclass(window, procedure, id);
    if (done) {
        LetGo(kSubclasses, "RemoveWindowSubclass", window, CALLER,
              reinterpret_cast<HWND>(reinterpret_cast<void*>(procedure)));
    }
    return done;
}

// --- TLS and FLS indices, critical sections ---------------------------------------------------------------

using TlsAllocProc = DWORD(WINAPI*)();
using IndexFreeProc = BOOL(WINAPI*)(DWORD);
using FlsAllocProc = DWORD(WINAPI*)(PFLS_CALLBACK_FUNCTION);
TlsAllocProc g_tlsAlloc;
IndexFreeProc g_tlsFree, g_flsFree;
FlsAllocProc g_flsAlloc;

// Index 0 is an index: the records hold it plus one, and a failure (0xffffffff) as null.
void* IndexObject(DWORD index) {
    return reinterpret_cast<void*>(static_cast<ULONG_PTR>(index + 1));
}

DWORD WINAPI WatchedTlsAlloc() {
    const DWORD index = g_tlsAlloc();
    Made({kTls, "TlsAlloc", IndexObject(index), CALLER, "a TLS index"});
    return index;
}

BOOL WINAPI WatchedTlsFree(DWORD index) {
    const BOOL done = g_tlsFree(index);
    if (done) {
        LetGo(kTls, "TlsFree", IndexObject(index), CALLER);
    }
    return done;
}

DWORD WINAPI WatchedFlsAlloc(PFLS_CALLBACK_FUNCTION callback) {
    const DWORD index = g_flsAlloc(callback);
    Making made{kFls, "FlsAlloc", IndexObject(index), CALLER, "an FLS index"};
    made.procedure = reinterpret_cast<const void*>(callback);
    Made(made);
    return index;
}

BOOL WINAPI WatchedFlsFree(DWORD index) {
    const BOOL done = g_flsFree(index);
    if (done) {
        LetGo(kFls, "FlsFree", IndexObject(index), CALLER);
    }
    return done;
}

using InitializeCsProc = void(WINAPI*)(LPCRITICAL_SECTION);
using InitializeCsSpinProc = BOOL(WINAPI*)(LPCRITICAL_SECTION, DWORD);
using InitializeCsExProc = BOOL(WINAPI*)(LPCRITICAL_SECTION, DWORD, DWORD);
using DeleteCsProc = void(WINAPI*)(LPCRITICAL_SECTION);
InitializeCsProc g_initializeCs;
InitializeCsSpinProc g_initializeCsSpin;
InitializeCsExProc g_initializeCsEx;
DeleteCsProc g_deleteCs;

void WINAPI WatchedInitializeCriticalSection(LPCRITICAL_SECTION section) {
    g_initializeCs(section);
    Made({kLocks, "InitializeCriticalSection", section, CALLER, "a critical section"});
}

BOOL WINAPI WatchedInitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spins) {
    const BOOL done = g_initializeCsSpin(section, spins);
    Made({kLocks, "InitializeCriticalSectionAndSpinCount", done ? section : nullptr, CALLER,
          "a critical section"});
    return done;
}

BOOL WINAPI WatchedInitializeCriticalSectionEx(LPCRITICAL_SECTION section, DWORD spins, DWORD flags) {
    const BOOL done = g_initializeCsEx(section, spins, flags);
    Made({kLocks, "InitializeCriticalSectionEx", done ? section : nullptr, CALLER, "a critical section"});
    return done;
}

void WINAPI WatchedDeleteCriticalSection(LPCRITICAL_SECTION section) {
    g_deleteCs(section);
    LetGo(kLocks, "DeleteCriticalSection", section, CALLER);
}

// --- callbacks of the process -----------------------------------------------------------------------------

using SetFilterProc = LPTOP_LEVEL_EXCEPTION_FILTER(WINAPI*)(LPTOP_LEVEL_EXCEPTION_FILTER);
using AddVectoredProc = PVOID(WINAPI*)(ULONG, PVECTORED_EXCEPTION_HANDLER);
using RemoveVectoredProc = ULONG(WINAPI*)(PVOID);
using SetConsoleCtrlHandlerProc = BOOL(WINAPI*)(PHANDLER_ROUTINE, BOOL);
using RegisterWaitProc = BOOL(WINAPI*)(PHANDLE, HANDLE, WAITORTIMERCALLBACK, PVOID, ULONG, ULONG);
using UnregisterWaitProc = BOOL(WINAPI*)(HANDLE);
using UnregisterWaitExProc = BOOL(WINAPI*)(HANDLE, HANDLE);
using QueueUserWorkItemProc = BOOL(WINAPI*)(LPTHREAD_START_ROUTINE, PVOID, ULONG);
SetFilterProc g_setUnhandledExceptionFilter;
AddVectoredProc g_addVectoredExceptionHandler, g_addVectoredContinueHandler;
RemoveVectoredProc g_removeVectoredExceptionHandler, g_removeVectoredContinueHandler;
SetConsoleCtrlHandlerProc g_setConsoleCtrlHandler;
RegisterWaitProc g_registerWait;
UnregisterWaitProc g_unregisterWait;
UnregisterWaitExProc g_unregisterWaitEx;
QueueUserWorkItemProc g_queueUserWorkItem;

// The filter in force is asked of Windows later; the log names who set it, and `size` holds the filter it
// displaced, for putting back.
LPTOP_LEVEL_EXCEPTION_FILTER WINAPI WatchedSetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
    const LPTOP_LEVEL_EXCEPTION_FILTER previous = g_setUnhandledExceptionFilter(filter);
    Making made{kCallbacks, "SetUnhandledExceptionFilter", reinterpret_cast<const void*>(filter), CALLER,
                "an unhandled-exception filter"};
    made.procedure = reinterpret_cast<const void*>(filter);
    made.size = reinterpret_cast<SIZE_T>(previous);
    Made(made);
    return previous;
}

#define STAND_IN_VECTORED(name, proc, kind)                                                                  \
    PVOID WINAPI Watched##name(ULONG first, PVECTORED_EXCEPTION_HANDLER handler) {                           \
        PVOID handle = proc(first, handler);                                                                 \
        Making made{kCallbacks, #name, handle, CALLER, kind};                                                \
        made.procedure = reinterpret_cast<const void*>(handler);                                             \
        Made(made);                                                                                          \
        return handle;                                                                                       \
    }
STAND_IN_VECTORED(AddVectoredExceptionHandler, g_addVectoredExceptionHandler, "a vectored exception handler")
STAND_IN_VECTORED(AddVectoredContinueHandler, g_addVectoredContinueHandler, "a vectored continue handler")

#define STAND_IN_REMOVE_VECTORED(name, proc)                                                                 \
    ULONG WINAPI Watched##name(PVOID handle) {                                                               \
        const ULONG done = proc(handle);                                                                     \
        if (done != 0) {                                                                                     \
            LetGo(kCallbacks, #name, handle, CALLER);                                                        \
        }                                                                                                    \
        return done;                                                                                         \
    }
STAND_IN_REMOVE_VECTORED(RemoveVectoredExceptionHandler, g_removeVectoredExceptionHandler)
STAND_IN_REMOVE_VECTORED(RemoveVectoredContinueHandler, g_removeVectoredContinueHandler)

// A console handler is named by its procedure; a null one (Ctrl+C ignored) hands over no address.
BOOL WINAPI WatchedSetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    const BOOL done = g_setConsoleCtrlHandler(handler, add);
    if (done && handler != nullptr && add) {
        Making made{kCallbacks, "SetConsoleCtrlHandler", reinterpret_cast<const void*>(handler), CALLER,
                    "a console control handler"};
        made.procedure = reinterpret_cast<const void*>(handler);
        Made(made);
    } else if (done && handler != nullptr) {
        LetGo(kCallbacks, "SetConsoleCtrlHandler", reinterpret_cast<const void*>(handler), CALLER);
    }
    return done;
}

BOOL WINAPI WatchedRegisterWaitForSingleObject(PHANDLE wait, HANDLE object, WAITORTIMERCALLBACK callback,
                                               PVOID context, ULONG milliseconds, ULONG flags) {
    const BOOL done = g_registerWait(wait, object, callback, context, milliseconds, flags);
    Making made{kCallbacks, "RegisterWaitForSingleObject", done ? *wait : nullptr, CALLER, "a wait"};
    made.procedure = reinterpret_cast<const void*>(callback);
    made.flags = flags;
    Made(made);
    return done;
}

// ERROR_IO_PENDING: unregistered, its callback still running.
BOOL WINAPI WatchedUnregisterWait(HANDLE wait) {
    const BOOL done = g_unregisterWait(wait);
    if (done || GetLastError() == ERROR_IO_PENDING) {
        LetGo(kCallbacks, "UnregisterWait", wait, CALLER);
    }
    return done;
}

BOOL WINAPI WatchedUnregisterWaitEx(HANDLE wait, HANDLE event) {
    const BOOL done = g_unregisterWaitEx(wait, event);
    if (done || GetLastError() == ERROR_IO_PENDING) {
        LetGo(kCallbacks, "UnregisterWaitEx", wait, CALLER);
    }
    return done;
}

bool InLoadedModule(const void* address) {
    HMODULE module = nullptr;
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCSTR>(address), &module) != FALSE;
}

// A work item runs through the watch, which knows so whether it has run to its end; one that starts after
// its module is gone is skipped rather than called into nothing.
struct WorkItem {
    LPTHREAD_START_ROUTINE start;
    PVOID context;
};

DWORD WINAPI RunWorkItem(PVOID context) {
    auto* item = static_cast<WorkItem*>(context);
    if (!InLoadedModule(reinterpret_cast<const void*>(item->start))) {
        // Queued while the module was there, started once it was gone: skipped, and kept as a work item
        // that had not run to its end, whichever the pool took up first, this or the unload's look.
        return 0;
    }
    const DWORD result = item->start(item->context);
    LetGo(kCallbacks, "(the work item's end)", item, nullptr);
    delete item;
    return result;
}

BOOL WINAPI WatchedQueueUserWorkItem(LPTHREAD_START_ROUTINE start, PVOID context, ULONG flags) {
    auto* item = new WorkItem{start, context};
    // Noted before it is queued: it may run to its end before the queueing returns.
    Making made{kCallbacks, "QueueUserWorkItem", item, CALLER, "a work item"};
    made.procedure = reinterpret_cast<const void*>(start);
    Made(made);
    const BOOL done = g_queueUserWorkItem(RunWorkItem, item, flags);
    if (!done) {
        LetGo(kCallbacks, "QueueUserWorkItem", item, CALLER);
        delete item;
    }
    return done;
}

// --- multimedia timers ------------------------------------------------------------------------------------

using TimeSetEventProc = UINT(WINAPI*)(UINT, UINT, LPTIMECALLBACK, DWORD_PTR, UINT);
using TimeKillEventProc = UINT(WINAPI*)(UINT);
TimeSetEventProc g_timeSetEvent;
TimeKillEventProc g_timeKillEvent;
// Told apart from the other timers of no window by this in their window field.
const HWND kMultimediaTimer = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

// A one-shot timer ends by itself once it has fired, which the watch does not hear: only periodic ones are
// kept.
UINT WINAPI WatchedTimeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user,
                                UINT flags) {
    const UINT id = g_timeSetEvent(delay, resolution, callback, user, flags);
    if ((flags & TIME_PERIODIC) != 0) {
        Making made{kTimers, "timeSetEvent", reinterpret_cast<void*>(static_cast<ULONG_PTR>(id)), CALLER,
                    "a multimedia timer"};
        made.window = kMultimediaTimer;
        made.size = delay;
        made.procedure = reinterpret_cast<const void*>(callback);
        Made(made);
    }
    return id;
}

UINT WINAPI WatchedTimeKillEvent(UINT id) {
    const UINT result = g_timeKillEvent(id);
    if (result == TIMERR_NOERROR) {
        LetGo(kTimers, "timeKillEvent", reinterpret_cast<void*>(static_cast<ULONG_PTR>(id)), CALLER,
              kMultimediaTimer);
    }
    return result;
}

// --- exit procedures of a C runtime -----------------------------------------------------------------------

// A procedure handed to a C runtime DLL's own atexit runs at the process's end, long after the module is
// gone: the runtime is handed one of these instead, which calls it only while its module is loaded.
using ExitProcedure = void(__cdecl*)();
using AtExitProc = int(__cdecl*)(ExitProcedure);
using OnExitProc = ExitProcedure(__cdecl*)(ExitProcedure);
AtExitProc g_atexit, g_crtAtexit;
OnExitProc g_onexit;
constexpr int kExitThunks = 16;
ExitProcedure g_exitProcedures[kExitThunks];
volatile LONG g_exitThunksUsed = 0;

template <int N> void __cdecl ExitThunk() {
    if (InLoadedModule(reinterpret_cast<const void*>(g_exitProcedures[N]))) {
        g_exitProcedures[N]();
    }
}

template <int... N> constexpr ExitProcedure kThunks[] = {ExitThunk<N>...};
constexpr const ExitProcedure* Thunks() {
    return kThunks<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>;
}

ExitProcedure Thunked(const char* import, ExitProcedure procedure, const void* caller) {
    Making made{kCallbacks, import, reinterpret_cast<const void*>(procedure), caller, "an exit procedure"};
    made.procedure = reinterpret_cast<const void*>(procedure);
    Made(made);
    const LONG slot = InterlockedIncrement(&g_exitThunksUsed) - 1;
    if (procedure == nullptr || slot >= kExitThunks) {
        return procedure;
    }
    g_exitProcedures[slot] = procedure;
    return Thunks()[slot];
}

int __cdecl WatchedAtexit(ExitProcedure procedure) {
    return g_atexit(Thunked("atexit", procedure, CALLER));
}

int __cdecl WatchedCrtAtexit(ExitProcedure procedure) {
    return g_crtAtexit(Thunked("_crt_atexit", procedure, CALLER));
}

ExitProcedure __cdecl WatchedOnexit(ExitProcedure procedure) {
    const ExitProcedure thunk = Thunked("_onexit", procedure, CALLER);
    return g_onexit(thunk) == nullptr ? nullptr : procedure;
}

} // namespace

void AddRegistrationSeams(std::vector<Seam>& seams) {
    const char* k = "KERNEL32.dll";
    const char* u = "USER32.dll";
    const char* c = "COMCTL32.dll";
    const char* w = "WINMM.dll";
    seams.insert(
        seams.end(),
        {
            MakeSeam(kClasses, u, "RegisterClassA", WatchedRegisterClass<WNDCLASSA>,
                     g_registerClass<WNDCLASSA>),
            MakeSeam(kClasses, u, "RegisterClassW", WatchedRegisterClass<WNDCLASSW>,
                     g_registerClass<WNDCLASSW>),
            MakeSeam(kClasses, u, "RegisterClassExA", WatchedRegisterClass<WNDCLASSEXA>,
                     g_registerClass<WNDCLASSEXA>),
            MakeSeam(kClasses, u, "RegisterClassExW", WatchedRegisterClass<WNDCLASSEXW>,
                     g_registerClass<WNDCLASSEXW>),
            MakeSeam(kClasses, u, "SetClassLongA", WatchedSetClassLongA, g_setClassLongA),
            MakeSeam(kClasses, u, "SetClassLongW", WatchedSetClassLongW, g_setClassLongW),
            MakeSeam(kClasses, u, "SetClassLongPtrA", WatchedSetClassLongPtrA, g_setClassLongPtrA),
            MakeSeam(kClasses, u, "SetClassLongPtrW", WatchedSetClassLongPtrW, g_setClassLongPtrW),
            MakeSeam(kProcedures, u, "SetWindowLongA", WatchedSetWindowLongA, g_setWindowLongA),
            MakeSeam(kProcedures, u, "SetWindowLongW", WatchedSetWindowLongW, g_setWindowLongW),
            MakeSeam(kProcedures, u, "SetWindowLongPtrA", WatchedSetWindowLongPtrA, g_setWindowLongPtrA),
            MakeSeam(kProcedures, u, "SetWindowLongPtrW", WatchedSetWindowLongPtrW, g_setWindowLongPtrW),
            MakeSeam(kHooks, u, "SetWindowsHookExA", WatchedSetWindowsHookExA, g_setWindowsHookExA),
            MakeSeam(kHooks, u, "SetWindowsHookExW", WatchedSetWindowsHookExW, g_setWindowsHookExW),
            MakeSeam(kHooks, u, "UnhookWindowsHookEx", WatchedUnhookWindowsHookEx, g_unhookWindowsHookEx),
            MakeSeam(kHooks, u, "SetWinEventHook", WatchedSetWinEventHook, g_setWinEventHook),
            MakeSeam(kHooks, u, "UnhookWinEvent", WatchedUnhookWinEvent, g_unhookWinEvent),
            MakeSeam(kSubclasses, c, "SetWindowSubclass", WatchedSetWindowSubclass, g_setWindowSubclass),
            MakeSeam(kSubclasses, c, "RemoveWindowSubclass", WatchedRemoveWindowSubclass,
                     g_removeWindowSubclass),
            MakeSeam(kTls, k, "TlsAlloc", WatchedTlsAlloc, g_tlsAlloc),
            MakeSeam(kTls, k, "TlsFree", WatchedTlsFree, g_tlsFree),
            MakeSeam(kFls, k, "FlsAlloc", WatchedFlsAlloc, g_flsAlloc),
            MakeSeam(kFls, k, "FlsFree", WatchedFlsFree, g_flsFree),
            MakeSeam(kLocks, k, "InitializeCriticalSection", WatchedInitializeCriticalSection,
                     g_initializeCs),
            MakeSeam(kLocks, k, "InitializeCriticalSectionAndSpinCount",
                     WatchedInitializeCriticalSectionAndSpinCount, g_initializeCsSpin),
            MakeSeam(kLocks, k, "InitializeCriticalSectionEx", WatchedInitializeCriticalSectionEx,
                     g_initializeCsEx),
            MakeSeam(kLocks, k, "DeleteCriticalSection", WatchedDeleteCriticalSection, g_deleteCs),
            MakeSeam(kCallbacks, k, "SetUnhandledExceptionFilter", WatchedSetUnhandledExceptionFilter,
                     g_setUnhandledExceptionFilter),
            MakeSeam(kCallbacks, k, "AddVectoredExceptionHandler", WatchedAddVectoredExceptionHandler,
                     g_addVectoredExceptionHandler),
            MakeSeam(kCallbacks, k, "AddVectoredContinueHandler", WatchedAddVectoredContinueHandler,
                     g_addVectoredContinueHandler),
            MakeSeam(kCallbacks, k, "RemoveVectoredExceptionHandler", WatchedRemoveVectoredExceptionHandler,
                     g_removeVectoredExceptionHandler),
            MakeSeam(kCallbacks, k, "RemoveVectoredContinueHandler", WatchedRemoveVectoredContinueHandler,
                     g_removeVectoredContinueHandler),
            MakeSeam(kCallbacks, k, "SetConsoleCtrlHandler", WatchedSetConsoleCtrlHandler,
                     g_setConsoleCtrlHandler),
            MakeSeam(kCallbacks, k, "RegisterWaitForSingleObject", WatchedRegisterWaitForSingleObject,
                     g_registerWait),
            MakeSeam(kCallbacks, k, "UnregisterWait", WatchedUnregisterWait, g_unregisterWait),
            MakeSeam(kCallbacks, k, "UnregisterWaitEx", WatchedUnregisterWaitEx, g_unregisterWaitEx),
            MakeSeam(kCallbacks, k, "QueueUserWorkItem", WatchedQueueUserWorkItem, g_queueUserWorkItem),
            MakeSeam(kTimers, w, "timeSetEvent", WatchedTimeSetEvent, g_timeSetEvent),
            MakeSeam(kTimers, w, "timeKillEvent", WatchedTimeKillEvent, g_timeKillEvent),
        });
    AddForEachRuntime(seams, {
                                 MakeSeam(kCallbacks, nullptr, "atexit", WatchedAtexit, g_atexit),
                                 MakeSeam(kCallbacks, nullptr, "_crt_atexit", WatchedCrtAtexit, g_crtAtexit),
                                 MakeSeam(kCallbacks, nullptr, "_onexit", WatchedOnexit, g_onexit),
                             });
}

} // namespace standin::records
