// Looking at windows from a host's side: their texts and classes, the open message box, and waiting for
// a condition with a time limit, so that a test that goes wrong fails instead of hanging.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

namespace standin {

std::string WindowText(HWND window);
std::string ClassOf(HWND window);
// The window's text read without sending WM_GETTEXT, so that a busy, waiting or stuck thread cannot stall
// the one that asks.
std::string TitleOf(HWND window);

// The top-level windows of one thread, in z-order; the child windows of a window.
std::vector<HWND> TopLevelWindowsOf(DWORD thread);
std::vector<HWND> ChildWindowsOf(HWND parent);

// The visible top-level windows of a process (this one for 0) with this title and of this class; null
// matches any. Titles are read without sending WM_GETTEXT, so a busy or waiting thread cannot stall it.
std::vector<HWND> VisibleTopLevelWindows(DWORD process, const char* title, const char* className = nullptr);

// A shown, overlapped top-level window of a class of its own, made active on the calling thread.
HWND CreateHostWindow(const char* className, WNDPROC procedure, const char* title, int x, int y);

// A visible top-level dialog-class ("#32770") window, which is what a message box is: of the given
// thread, or of any thread of this process for 0. Null when there is none.
HWND FindVisibleBox(DWORD thread = 0);
HWND WaitForBox(DWORD timeoutMs = 10000, DWORD thread = 0);

// Polls `done` until it holds or the time is up; false when it never held.
template <typename Condition> bool WaitUntil(Condition done, DWORD timeoutMs = 2000, DWORD pollMs = 2) {
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start >= timeoutMs) {
            return false;
        }
        Sleep(pollMs);
    }
    return true;
}

} // namespace standin
