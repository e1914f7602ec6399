#pragma once

#include <windows.h>

// Sees every message of the editor dialog; acts only on "Done" and always leaves the message unhandled.
INT_PTR CALLBACK EditorCallback(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
