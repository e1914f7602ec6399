#include "tests/support/opened_handles.h"

#include "dllfile/code_places.h"
#include "standin/pe_image.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <windows.h>

namespace standin {

namespace {

struct Opened {
    HANDLE handle;
    const char* opener;
    const char* kind;
    const void* caller;
};

// Fixed room and a critical section: the stand-ins may not allocate or take a lock of the runtime's, whose
// own calls come through the same imports.
constexpr int kRoom = 256;
CRITICAL_SECTION g_lock;
Opened g_opened[kRoom];
int g_count = 0;
int g_lost = 0; // opened while the room was full
bool g_installed = false;
bool g_lockReady = false;

using OpenProc = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
using CloseProc = BOOL(WINAPI*)(HANDLE);
OpenProc g_openThread = nullptr;
OpenProc g_openProcess = nullptr;
CloseProc g_closeHandle = nullptr;

void Note(HANDLE handle, const char* opener, const char* kind, const void* caller) {
    if (handle == nullptr) {
        return;
    }
    const DWORD error = GetLastError();
    EnterCriticalSection(&g_lock);
    if (g_count < kRoom) {
        g_opened[g_count++] = {handle, opener, kind, caller};
    } else {
        ++g_lost;
    }
    LeaveCriticalSection(&g_lock);
    SetLastError(error);
}

HANDLE WINAPI CountedOpenThread(DWORD access, BOOL inherit, DWORD id) {
    HANDLE handle = g_openThread(access, inherit, id);
    Note(handle, "OpenThread", "a thread", __builtin_return_address(0));
    return handle;
}

HANDLE WINAPI CountedOpenProcess(DWORD access, BOOL inherit, DWORD id) {
    HANDLE handle = g_openProcess(access, inherit, id);
    Note(handle, "OpenProcess", "a process", __builtin_return_address(0));
    return handle;
}

// A handle's value names nothing else while it is open, so a closed value that is on the list is that one.
BOOL WINAPI CountedCloseHandle(HANDLE handle) {
    const BOOL closed = g_closeHandle(handle);
    if (closed) {
        const DWORD error = GetLastError();
        EnterCriticalSection(&g_lock);
        for (int i = 0; i < g_count; ++i) {
            if (g_opened[i].handle == handle) {
                g_opened[i] = g_opened[--g_count];
                break;
            }
        }
        LeaveCriticalSection(&g_lock);
        SetLastError(error);
    }
    return closed;
}

template <typename Proc> void Patch(const char* function, Proc standIn, Proc& previous) {
    void* was =
        PatchImport(GetModuleHandleA(nullptr), "KERNEL32.dll", function, reinterpret_cast<void*>(standIn));
    if (was == nullptr) {
        std::fprintf(stderr, "standin::OpenedHandles: the test program does not import %s\n", function);
        std::abort();
    }
    previous = reinterpret_cast<Proc>(was);
}

// The previous address stays: a thread of the runtime may be inside a stand-in right now.
template <typename Proc> void Unpatch(const char* function, Proc previous) {
    PatchImport(GetModuleHandleA(nullptr), "KERNEL32.dll", function, reinterpret_cast<void*>(previous));
}

} // namespace

OpenedHandles::OpenedHandles() {
    if (g_installed) {
        std::fputs("standin::OpenedHandles: one at a time\n", stderr);
        std::abort();
    }
    g_installed = true;
    // GoogleTest's handle of this thread, opened at its first per-thread value, is not the tested code's.
    { SCOPED_TRACE("made before the counting of opened handles starts"); }
    if (!g_lockReady) {
        InitializeCriticalSection(&g_lock); // kept for good, for the same reason
        g_lockReady = true;
    }
    EnterCriticalSection(&g_lock);
    g_count = g_lost = 0;
    LeaveCriticalSection(&g_lock);
    Patch("CloseHandle", CountedCloseHandle, g_closeHandle);
    Patch("OpenThread", CountedOpenThread, g_openThread);
    Patch("OpenProcess", CountedOpenProcess, g_openProcess);
}

OpenedHandles::~OpenedHandles() {
    Unpatch("OpenProcess", g_openProcess);
    Unpatch("OpenThread", g_openThread);
    Unpatch("CloseHandle", g_closeHandle);
    g_installed = false;
}

std::vector<std::string> OpenedHandles::StillOpen() const {
    std::vector<Opened> open;
    int lost = 0;
    EnterCriticalSection(&g_lock);
    open.assign(g_opened, g_opened + g_count);
    lost = g_lost;
    LeaveCriticalSection(&g_lock);
    std::vector<std::string> said;
    for (const Opened& o : open) {
        char at[32];
        std::snprintf(at, sizeof at, "%p", o.caller);
        said.push_back(std::string(o.kind) + " handle from " + o.opener + ", opened at " + at +
                       dllfile::CodeOrigin(o.caller, true));
    }
    if (lost > 0) {
        said.push_back(std::to_string(lost) + " more opened while " + std::to_string(kRoom) +
                       " were open, not followed");
    }
    return said;
}

} // namespace standin
