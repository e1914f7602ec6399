#include "editor/editor_callback.h"

#include "dialog/dialog_builder.h"
#include "editor/control_table.h"
#include "editor/editor_state.h"

#include <string>

// The whole text, however long: the buffer is sized from the control's own count.
static std::string ControlText(int id) {
    HWND control = GetDlgItem(editorDialog, id);
    std::string text(static_cast<std::size_t>(GetWindowTextLengthA(control)) + 1, '\0');
    text.resize(
        static_cast<std::size_t>(GetWindowTextA(control, text.data(), static_cast<int>(text.size()))));
    return text;
}

static void OnDone() {
    for (std::size_t i = 0; i < kInputIds.size(); ++i) {
        editorTexts[i] = ControlText(kInputIds[i]);
    }
    editorOutcome = "Ok";
    EndDialogWindow(editorDialog, 0);
}

INT_PTR CALLBACK EditorCallback(HWND, UINT message, WPARAM wParam, LPARAM) {
    // Any notification from "Done" counts; Enter and Esc elsewhere arrive as IDOK and IDCANCEL and are
    // ignored.
    if (message == WM_COMMAND && LOWORD(wParam) == kDoneButtonId) {
        OnDone();
    }
    return 0;
}
