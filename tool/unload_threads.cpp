// The plug-in's threads at its unload; see unload_threads.h.
#include "tool/unload_threads.h"

#include "tool/unload_registrations.h"

#include <algorithm>

namespace parvex_host {

namespace {

using EntryProc = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

// How long a thread has, after the plug-in's DllMain has returned, to leave the DLL's code: a thread told to
// stop there wakes and returns at once, and then waits in its ExitThread for the loader's lock.
constexpr DWORD kLeaveMs = 500;

HMODULE g_plugin = nullptr;
standin::ImportWatch* g_imports = nullptr;
EntryProc g_entry = nullptr;
EntryProc* g_entrySlot = nullptr;
bool g_armed = false;
bool g_detachSeen = false;
std::vector<DWORD> g_inside;

// Runs in FreeLibrary, under the loader's lock, once the plug-in's DllMain has returned: nothing here may
// wait for that lock.
void JudgeThreads() {
    std::vector<DWORD> waiting;
    for (const standin::MadeObject& thread : g_imports->Live(standin::kThreads)) {
        // A thread that unloads the DLL itself (FreeLibraryAndExitThread) is leaving it.
        if (thread.thread != GetCurrentThreadId()) {
            waiting.push_back(thread.thread);
        }
    }
    const DWORD started = GetTickCount();
    for (;;) {
        std::vector<DWORD> inside;
        for (DWORD id : waiting) {
            if (g_imports->StillRuns(id) && !g_imports->Leaving(id)) {
                inside.push_back(id);
            }
        }
        if (inside.empty() || GetTickCount() - started >= kLeaveMs) {
            // Those still in the DLL's code stay stopped there: the code is about to go. Never while one of
            // them is inside the watch's records, which the unload's report reads.
            for (int attempt = 0; attempt < 50; ++attempt) {
                std::vector<HANDLE> stopped;
                for (DWORD id : inside) {
                    if (HANDLE handle = OpenThread(THREAD_SUSPEND_RESUME, FALSE, id)) {
                        SuspendThread(handle);
                        stopped.push_back(handle);
                    }
                }
                const bool quiet = g_imports->Quiet();
                for (HANDLE handle : stopped) {
                    if (!quiet) {
                        ResumeThread(handle);
                    }
                    CloseHandle(handle);
                }
                if (quiet) {
                    break;
                }
                Sleep(1);
            }
            g_inside = inside;
            return;
        }
        waiting = inside;
        Sleep(5);
    }
}

bool StillLoaded() {
    HMODULE still = nullptr;
    return g_plugin != nullptr &&
           GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCSTR>(g_plugin), &still) &&
           still == g_plugin;
}

BOOL WINAPI DetachThunk(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    const BOOL result = g_entry != nullptr ? g_entry(instance, reason, reserved) : TRUE;
    if (reason == DLL_PROCESS_DETACH && instance == g_plugin && !g_detachSeen) {
        g_detachSeen = true;
        JudgeThreads();
        // A periodic timer the plug-in left would tick into the unmapped code before the unload's report.
        if (g_imports != nullptr) {
            StopMultimediaTimers(*g_imports);
        }
    }
    return result;
}

// The loader's entry for the module: the PEB's loader data (at 0x0c) holds the list in load order (at
// 0x0c), whose entries hold the module's base at 0x18 and its entry point at 0x1c, on 32-bit Windows and in
// Wine. Walked holding the loader's lock (the PEB's, at 0xa0).
EntryProc* EntrySlotOf(HMODULE module) {
    BYTE* peb = nullptr;
    asm("movl %%fs:0x30, %0" : "=r"(peb));
    auto* lock = *reinterpret_cast<CRITICAL_SECTION**>(peb + 0xa0);
    BYTE* loaderData = *reinterpret_cast<BYTE**>(peb + 0x0c);
    if (lock == nullptr || loaderData == nullptr) {
        return nullptr;
    }
    EntryProc* slot = nullptr;
    EnterCriticalSection(lock);
    auto* head = reinterpret_cast<LIST_ENTRY*>(loaderData + 0x0c);
    for (LIST_ENTRY* link = head->Flink; link != head && link != nullptr; link = link->Flink) {
        auto* entry = reinterpret_cast<BYTE*>(link);
        if (*reinterpret_cast<HMODULE*>(entry + 0x18) == module) {
            slot = reinterpret_cast<EntryProc*>(entry + 0x1c);
            break;
        }
    }
    LeaveCriticalSection(lock);
    return slot;
}

} // namespace

bool WatchDetach(HMODULE plugin, standin::ImportWatch& imports) {
    ForgetDetach();
    EntryProc* slot = EntrySlotOf(plugin);
    if (slot == nullptr) {
        return false;
    }
    g_plugin = plugin;
    g_imports = &imports;
    g_entry = *slot;
    g_entrySlot = slot;
    *slot = DetachThunk;
    g_armed = true;
    return true;
}

void AwaitDetach() {
    constexpr DWORD kWaitMs = 2000;
    const DWORD started = GetTickCount();
    while (g_armed && !g_detachSeen && StillLoaded() && GetTickCount() - started < kWaitMs) {
        Sleep(5);
    }
}

bool ThreadFinding(DWORD thread, std::string& why) {
    constexpr const char* kWayOut =
        "end a thread before the call that started it returns, or let the thread hold the DLL with a "
        "reference of its own (GetModuleHandleExA or LoadLibraryA of itself) and end through "
        "FreeLibraryAndExitThread";
    if (!g_armed) {
        why = ", still running: its code is gone, and it would crash the host";
        return true;
    }
    if (!g_detachSeen) {
        why =
            std::string(", still running in the plug-in, which a reference of its own kept loaded after the "
                        "host's FreeLibrary: the host can never unload it; such a thread ends by itself "
                        "through FreeLibraryAndExitThread once its work is done");
        return true;
    }
    if (std::find(g_inside.begin(), g_inside.end(), thread) == g_inside.end()) {
        return false; // it had left the DLL's code, and ends after the unload
    }
    why = std::string(
              ", still running: its code is gone, and it would crash the host. Half a second after the "
              "plug-in's DllMain returned from DLL_PROCESS_DETACH it was still in the DLL's code, where "
              "the tool stopped it before the code went. The host gives no notice before it unloads a "
              "plug-in, and a thread told to stop at DLL_PROCESS_DETACH races with the unmapping of its "
              "code: ") +
          kWayOut;
    return true;
}

void ForgetDetach() {
    // Still loaded (a thread of it holds a reference of its own): its entry point is its own again.
    if (g_entrySlot != nullptr && !g_detachSeen && StillLoaded()) {
        *g_entrySlot = g_entry;
    }
    g_plugin = nullptr;
    g_imports = nullptr;
    g_entry = nullptr;
    g_entrySlot = nullptr;
    g_armed = false;
    g_detachSeen = false;
    g_inside.clear();
}

} // namespace parvex_host
