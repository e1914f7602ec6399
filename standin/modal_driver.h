// Drives a plug-in's modal dialog from a second thread. The thread that calls the plug-in first makes an
// owner window of its own the active window; the dialog's modal loop then sends that owner WM_ENTERIDLE
// whenever its queue is empty, and the owner runs the jobs queued by the driving thread right there, on
// the dialog's own thread, where focus and keyboard state behave as for a person at the screen.
#pragma once

#include <functional>

#include <windows.h>

namespace standin {

// Creates the owner on the calling thread and activates it; one at a time.
HWND CreateOwnerWindow();
void DestroyOwnerWindow();
HWND OwnerWindow();
// From the driving thread: runs `job` on the owner's thread at its next idle moment, and waits for it.
// False when the dialog did not become idle within the time.
bool RunWhenIdle(std::function<void()> job, DWORD timeoutMs = 10000);
// Waits for the queue of the owner's thread to be empty once more: everything posted before was handled.
bool WaitForIdle(DWORD timeoutMs = 10000);
// Called on the owner's thread with every message the owner gets (for WM_ENTERIDLE before the queued jobs
// run); an empty function stops it. Set it from any thread.
void ObserveOwner(std::function<void(UINT, WPARAM, LPARAM)> observer);

// Waits for a visible top-level window with this title; null after the time.
HWND WaitForWindow(const char* title, DWORD timeoutMs = 10000);

} // namespace standin
