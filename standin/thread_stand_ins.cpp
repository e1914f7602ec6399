// The import watch's stand-ins for what runs beside or after a call: threads, timers, and the process's end.
#include "standin/import_records.h"

#include <cstdlib>

namespace standin::records {

namespace {

#define CALLER __builtin_return_address(0)

using CreateThreadProc = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                                         LPDWORD);
using BeginThreadExProc = uintptr_t(__cdecl*)(void*, unsigned, unsigned(__stdcall*)(void*), void*, unsigned,
                                              unsigned*);
using BeginThreadProc = uintptr_t(__cdecl*)(void(__cdecl*)(void*), unsigned, void*);
using DuplicateHandleProc = BOOL(WINAPI*)(HANDLE, HANDLE, HANDLE, LPHANDLE, DWORD, BOOL, DWORD);
CreateThreadProc g_createThread;
BeginThreadExProc g_beginThreadEx;
BeginThreadProc g_beginThread;

// A handle of the watch's own for the thread, so that whether it still runs can be asked at any time later.
HANDLE Keep(HANDLE thread) {
    // Stays null if the duplication fails; the result of the call is not looked at, so a null
    // return is the only sign.
    HANDLE kept = nullptr;
    const auto duplicate = reinterpret_cast<DuplicateHandleProc>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "DuplicateHandle")));
    // Asks only for the right to wait on the thread and to query it, which is enough to tell
    // whether it has ended. The source handle stays open and remains the caller's to close.
    duplicate(GetCurrentProcess(), thread, GetCurrentProcess(), &kept, SYNCHRONIZE | THREAD_QUERY_INFORMATION,
              FALSE, 0);
    return kept;
}

// A started thread: one entry for it (with the watch's own handle) and, if the module got a handle it has
// to close, one for that handle.
void ThreadMade(const char* import, HANDLE thread, DWORD id, bool moduleCloses, const void* caller) {
    // A start that failed is still reported, with a null handle, and returns early because there
    // is nothing to duplicate and no handle for the module to close.
    if (thread == nullptr) {
        Made({kThreads, import, nullptr, caller, "a thread"});
        return;
    }
    Making made{kThreads, import, thread, caller, "a thread"};
    made.thread = id;
    made.keep = Keep(thread);
    Made(made);
    if (moduleCloses) {
        // The same handle value is reported under two kinds on purpose: the thread can end while
        // its handle is still open, and the handle can be closed while the thread still runs.
        Made({kKernel, import, thread, caller, "a thread"});
    }
}

// A started thread runs its start routine through one of the watch's own, which notes when it has returned:
// the thread has then left the module's code for good, also while its end still waits for the loader.
template <typename Result> struct Start {
    Result(WINAPI* start)(void*);
    void* argument;
};

template <typename Result> Result WINAPI NotedStart(void* context) {
    const Start<Result> run = *static_cast<Start<Result>*>(context);
    delete static_cast<Start<Result>*>(context);
    const Result result = run.start(run.argument);
    Leaving(GetCurrentThreadId());
    return result;
}

HANDLE WINAPI WatchedCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                                  LPVOID argument, DWORD flags, LPDWORD idOut) {
    DWORD id = 0;
    auto* run = new Start<DWORD>{start, argument};
    HANDLE thread = g_createThread(security, stack, NotedStart<DWORD>, run, flags, &id);
    if (thread == nullptr) {
        delete run;
    }
    if (idOut != nullptr) {
        *idOut = id;
    }
    ThreadMade("CreateThread", thread, id, true, CALLER);
    return thread;
}

uintptr_t __cdecl WatchedBeginThreadEx(void* security, unsigned stack, unsigned(__stdcall* start)(void*),
                                       void* argument, unsigned flags, unsigned* idOut) {
    unsigned id = 0;
    auto* run = new Start<unsigned>{start, argument};
    const uintptr_t thread = g_beginThreadEx(security, stack, NotedStart<unsigned>, run, flags, &id);
    if (thread == 0) {
        delete run;
    }
    if (idOut != nullptr) {
        *idOut = id;
    }
    ThreadMade("_beginthreadex", reinterpret_cast<HANDLE>(thread), id, true, CALLER);
    return thread;
}

// _beginthread's thread closes its own handle when it ends, maybe before _beginthread has returned: it
// waits at a gate until the watch has a handle of its own, which cannot then name some other thread.
struct Gated {
    // Allocated by WatchedBeginThread. Once the thread has started, GatedStart owns it and frees
    // both it and the gate; if the thread could not start, WatchedBeginThread does so.
    void(__cdecl* start)(void*);
    void* argument;
    HANDLE gate;
};

void __cdecl GatedStart(void* context) {
    auto* gated = static_cast<Gated*>(context);
    WaitForSingleObject(gated->gate, INFINITE);
    CloseHandle(gated->gate);
    const Gated run = *gated;
    delete gated;
    run.start(run.argument);
    Leaving(GetCurrentThreadId());
}

uintptr_t __cdecl WatchedBeginThread(void(__cdecl* start)(void*), unsigned stack, void* argument) {
    // Created unsignalled and with manual reset: the new thread blocks even if it runs at once,
    // and the gate stays open once set, however late the thread gets to its wait.
    auto* gated = new Gated{start, argument, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    const uintptr_t thread = g_beginThread(GatedStart, stack, gated);
    // The thread never ran, so GatedStart will not free the block and the event; they are released
    // here.
    if (thread == static_cast<uintptr_t>(-1)) {
        CloseHandle(gated->gate);
        delete gated;
        Made({kThreads, "_beginthread", nullptr, CALLER, "a thread"});
        return thread;
    }
    const HANDLE handle = reinterpret_cast<HANDLE>(thread);
    // Must come before SetEvent, while the thread is held at the gate and its handle is still
    // valid. The last flag is false because the runtime closes this handle itself, so no entry is
    // made for the module to close. _beginthread gives no id, hence GetThreadId.
    ThreadMade("_beginthread", handle, GetThreadId(handle), false, CALLER);
    // From here on the block belongs to the new thread, which may already have deleted it; do not
    // touch gated after this line.
    SetEvent(gated->gate);
    return thread;
}

// A thread that ends itself leaves the module's code for good.
using ExitThreadProc = void(WINAPI*)(DWORD);
using FreeLibraryAndExitThreadProc = void(WINAPI*)(HMODULE, DWORD);
using EndThreadExProc = void(__cdecl*)(unsigned);
using EndThreadProc = void(__cdecl*)();
ExitThreadProc g_exitThread;
FreeLibraryAndExitThreadProc g_freeLibraryAndExitThread;
EndThreadExProc g_endThreadEx;
EndThreadProc g_endThread;

void WINAPI WatchedExitThread(DWORD code) {
    Leaving(GetCurrentThreadId());
    g_exitThread(code);
}
void WINAPI WatchedFreeLibraryAndExitThread(HMODULE module, DWORD code) {
    Leaving(GetCurrentThreadId());
    g_freeLibraryAndExitThread(module, code);
}
void __cdecl WatchedEndThreadEx(unsigned code) {
    Leaving(GetCurrentThreadId());
    g_endThreadEx(code);
}
void __cdecl WatchedEndThread() {
    Leaving(GetCurrentThreadId());
    g_endThread();
}

// --- timers -----------------------------------------------------------------------------------------------

using SetTimerProc = UINT_PTR(WINAPI*)(HWND, UINT_PTR, UINT, TIMERPROC);
using KillTimerProc = BOOL(WINAPI*)(HWND, UINT_PTR);
using CreateTimerQueueTimerProc = BOOL(WINAPI*)(PHANDLE, HANDLE, WAITORTIMERCALLBACK, PVOID, DWORD, DWORD,
                                                ULONG);
using DeleteTimerQueueTimerProc = BOOL(WINAPI*)(HANDLE, HANDLE, HANDLE);
using DeleteTimerQueueExProc = BOOL(WINAPI*)(HANDLE, HANDLE);
using DeleteTimerQueueProc = BOOL(WINAPI*)(HANDLE);
SetTimerProc g_setTimer;
KillTimerProc g_killTimer;
CreateTimerQueueTimerProc g_createTimerQueueTimer;
DeleteTimerQueueTimerProc g_deleteTimerQueueTimer;
DeleteTimerQueueExProc g_deleteTimerQueueEx;
DeleteTimerQueueProc g_deleteTimerQueue;

UINT_PTR WINAPI WatchedSetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC procedure) {
    // For example, a call with a window and id 7 is recorded under 7. A call without a window that
    // passes 7 and gets 31 back is recorded under 31, the value KillTimer will later be given.
    const UINT_PTR set = g_setTimer(window, id, elapse, procedure);
    // A window's timer is named by the window and the id it was given; a thread's by the id it gets.
    Making made{kTimers, "SetTimer", set == 0 ? nullptr : reinterpret_cast<void*>(window ? id : set), CALLER,
                window ? "a window's timer" : "a thread's timer"};
    // Two windows may use the same timer id, so the window is recorded too; WatchedKillTimer
    // passes it along with the id.
    made.window = window;
    made.size = elapse;
    Made(made);
    return set;
}

BOOL WINAPI WatchedKillTimer(HWND window, UINT_PTR id) {
    const BOOL killed = g_killTimer(window, id);
    // Only a successful kill is reported, so a call with a wrong id or window leaves the timer's
    // entry alone.
    if (killed) {
        LetGo(kTimers, "KillTimer", reinterpret_cast<void*>(id), CALLER, window);
    }
    return killed;
}

BOOL WINAPI WatchedCreateTimerQueueTimer(PHANDLE timer, HANDLE queue, WAITORTIMERCALLBACK callback,
                                         PVOID argument, DWORD due, DWORD period, ULONG flags) {
    const BOOL made = g_createTimerQueueTimer(timer, queue, callback, argument, due, period, flags);
    // The timer handle is read from the caller's variable only after success, since a failed call
    // need not have written it.
    Making making{kTimers, "CreateTimerQueueTimer", made ? *timer : nullptr, CALLER, "a timer-queue timer"};
    // The window field carries the queue here, cast only to fit. It is what lets the deletion of a
    // whole queue find its timers; null means the default queue.
    making.window = static_cast<HWND>(queue);
    making.size = due;
    Made(making);
    return made;
}

BOOL WINAPI WatchedDeleteTimerQueueTimer(HANDLE queue, HANDLE timer, HANDLE done) {
    const BOOL deleted = g_deleteTimerQueueTimer(queue, timer, done);
    // ERROR_IO_PENDING: the timer is deleted, its callback still running.
    if (deleted || GetLastError() == ERROR_IO_PENDING) {
        LetGo(kTimers, "DeleteTimerQueueTimer", timer, CALLER, static_cast<HWND>(queue));
    }
    return deleted;
}

BOOL WINAPI WatchedDeleteTimerQueueEx(HANDLE queue, HANDLE done) {
    const BOOL deleted = g_deleteTimerQueueEx(queue, done);
    // Deleting a queue deletes the timers in it, so they are all let go of together, found by the
    // queue that WatchedCreateTimerQueueTimer recorded. A pending deletion counts as done here
    // too.
    if (deleted || GetLastError() == ERROR_IO_PENDING) {
        LetGoOfAllIn(kTimers, "DeleteTimerQueueEx", static_cast<HWND>(queue), CALLER);
    }
    return deleted;
}

BOOL WINAPI WatchedDeleteTimerQueue(HANDLE queue) {
    const BOOL deleted = g_deleteTimerQueue(queue);
    if (deleted || GetLastError() == ERROR_IO_PENDING) {
        LetGoOfAllIn(kTimers, "DeleteTimerQueue", static_cast<HWND>(queue), CALLER);
    }
    return deleted;
}

// --- the process's end
// --------------------------------------------------------------------------------------

using ExitProcessProc = void(WINAPI*)(UINT);
using TerminateProcessProc = BOOL(WINAPI*)(HANDLE, UINT);
using ExitProc = void(__cdecl*)(int);
using AbortProc = void(__cdecl*)();
ExitProcessProc g_exitProcess;
TerminateProcessProc g_terminateProcess;
ExitProc g_exit, g_quickExit;
AbortProc g_abort;

void WINAPI WatchedExitProcess(UINT code) {
    Exiting("ExitProcess", code, CALLER);
    g_exitProcess(code);
}

BOOL WINAPI WatchedTerminateProcess(HANDLE process, UINT code) {
    if (IsThisProcess(process)) {
        Exiting("TerminateProcess", code, CALLER);
    }
    return g_terminateProcess(process, code);
}

void __cdecl WatchedExit(int code) {
    Exiting("exit", static_cast<UINT>(code), CALLER);
    g_exit(code);
}

// Stands in for _exit, not for the runtime's quick_exit, whatever the name suggests; the record
// says "_exit" as well.
void __cdecl WatchedQuickExit(int code) {
    Exiting("_exit", static_cast<UINT>(code), CALLER);
    g_quickExit(code);
}

void __cdecl WatchedAbort() {
    // 3 is the exit code with which Microsoft's runtime ends a process on abort; the function has
    // no argument to take one from.
    Exiting("abort", 3, CALLER);
    g_abort();
}

} // namespace

void AddThreadSeams(std::vector<Seam>& seams) {
    const char* k = "KERNEL32.dll";
    const char* u = "USER32.dll";
    seams.insert(
        seams.end(),
        {
            MakeSeam(kThreads, k, "CreateThread", WatchedCreateThread, g_createThread),
            MakeSeam(kThreads, k, "ExitThread", WatchedExitThread, g_exitThread),
            MakeSeam(kThreads, k, "FreeLibraryAndExitThread", WatchedFreeLibraryAndExitThread,
                     g_freeLibraryAndExitThread),
            MakeSeam(kTimers, u, "SetTimer", WatchedSetTimer, g_setTimer),
            MakeSeam(kTimers, u, "KillTimer", WatchedKillTimer, g_killTimer),
            MakeSeam(kTimers, k, "CreateTimerQueueTimer", WatchedCreateTimerQueueTimer,
                     g_createTimerQueueTimer),
            MakeSeam(kTimers, k, "DeleteTimerQueueTimer", WatchedDeleteTimerQueueTimer,
                     g_deleteTimerQueueTimer),
            MakeSeam(kTimers, k, "DeleteTimerQueueEx", WatchedDeleteTimerQueueEx, g_deleteTimerQueueEx),
            MakeSeam(kTimers, k, "DeleteTimerQueue", WatchedDeleteTimerQueue, g_deleteTimerQueue),
            MakeSeam(kExits, k, "ExitProcess", WatchedExitProcess, g_exitProcess),
            MakeSeam(kExits, k, "TerminateProcess", WatchedTerminateProcess, g_terminateProcess),
        });
    AddForEachRuntime(
        seams, {
                   MakeSeam(kThreads, nullptr, "_beginthreadex", WatchedBeginThreadEx, g_beginThreadEx),
                   MakeSeam(kThreads, nullptr, "_beginthread", WatchedBeginThread, g_beginThread),
                   MakeSeam(kThreads, nullptr, "_endthreadex", WatchedEndThreadEx, g_endThreadEx),
                   MakeSeam(kThreads, nullptr, "_endthread", WatchedEndThread, g_endThread),
                   MakeSeam(kExits, nullptr, "exit", WatchedExit, g_exit),
                   MakeSeam(kExits, nullptr, "_exit", WatchedQuickExit, g_quickExit),
                   MakeSeam(kExits, nullptr, "abort", WatchedAbort, g_abort),
               });
}

} // namespace standin::records
