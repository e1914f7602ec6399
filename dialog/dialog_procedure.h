// The one dialog procedure of every dialog the builder creates; it hands messages on to the callback
// that the modal loop installs.
#pragma once

#include <windows.h>

INT_PTR CALLBACK BuilderDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
