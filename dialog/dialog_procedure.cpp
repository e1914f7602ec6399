#include "dialog/dialog_procedure.h"

#include "dialog/control_colors.h"
#include "dialog/dialog_builder.h"
#include "dialog/window_records.h"

#include <optional>

// Zero when the dialog has no record yet (as while it is being created) or no callback installed.
static INT_PTR CallCallback(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    const std::optional<WindowRecord> record = FindDialogRecord(dialog);
    if (!record || record->callback == nullptr) {
        return 0;
    }
    return record->callback(dialog, message, wParam, lParam);
}

// By now the controls are destroyed, so their pictures can go.
static void ForgetDialog(HWND dialog) {
    for (HBITMAP picture : RemoveDialogRecords(dialog)) {
        DeleteObject(picture);
    }
}

// The default processing answers most messages from DWL_MSGRESULT; a value the callback stored there
// itself is kept.
static void KeepMessageResult(HWND dialog, INT_PTR result) {
    if (GetWindowLongA(dialog, DWLP_MSGRESULT) == 0) {
        SetWindowLongA(dialog, DWLP_MSGRESULT, static_cast<LONG>(result));
    }
}

// The low four bits of a system command are Windows' own.
static bool IsCloseCommand(UINT message, WPARAM wParam) {
    return message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_CLOSE;
}

INT_PTR CALLBACK BuilderDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Kept from the dialog manager too, so it never moves the focus on activation.
    if (message == WM_ACTIVATE) {
        return TRUE;
    }
    const INT_PTR result = CallCallback(dialog, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        ForgetDialog(dialog);
    }
    if (result != 0) {
        KeepMessageResult(dialog, result);
        return result;
    }
    if (message == WM_CTLCOLORSTATIC) {
        return AnswerColorStatic(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
    }
    if (IsCloseCommand(message, wParam)) {
        EndDialogWindow(dialog, 0);
        return TRUE;
    }
    return FALSE;
}
