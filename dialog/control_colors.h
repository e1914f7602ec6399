// The colours kept for a control and the dialog's answer to WM_CTLCOLORSTATIC from it.
#pragma once

#include <windows.h>

// A brush as the dialog procedure's answer, or FALSE to leave the colours to the default processing.
INT_PTR AnswerColorStatic(HDC dc, HWND control);
