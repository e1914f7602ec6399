// The host's thread and process as a call found them, beyond what the guard keeps itself (the current
// directory and the FPU): locks the thread still holds, its COM apartment, the clipboard, what the call left
// in the thread's queue, and the thread's and process's settings that a host relies on. After each call what
// changed and was not put back is a finding, set back where that can be done; a changed environment is a
// note, since some plug-ins change it on purpose. Locks and COM are counted behind the plug-in's own imports
// on the host's thread; everything else is read before and after.
#pragma once

#include "standin/import_watch.h"

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

namespace parvex_host {

// Puts the counting stand-ins behind the plug-in's imports; Unwatch takes them away again, before the
// plug-in is unloaded.
void WatchThreadState(HMODULE plugin);
void UnwatchThreadState();

struct ThreadState {
    std::wstring environment;
    LCID locale = 0;
    LANGID uiLanguage = 0;
    int priority = 0;
    DWORD priorityClass = 0;
    UINT errorMode = 0;
    DWORD threadErrorMode = 0;
    HKL keyboard = nullptr;
    HWND capture = nullptr;
    int cursorCount = 0;
    bool impersonating = false;
    bool processDpiAware = false;
    void* threadDpiContext = nullptr;
    int threadDpiAwareness = -1;
};

// Before a call on the host's thread: reads the state and starts counting the call's locks and COM.
ThreadState BeginThreadState();
// After it: what `entry` changed and left so goes to `found` and is set back where it can be; the
// environment's changes go to `notes`. `imports` knows the mutexes the plug-in holds handles of.
void EndThreadState(const std::string& entry, const ThreadState& before, const standin::ImportWatch& imports,
                    std::vector<std::string>& found, std::vector<std::string>& notes);

} // namespace parvex_host
