#include "editor/action_editor.h"

#include "alert/alert_tables.h"
#include "dialog/dialog_builder.h"
#include "editor/control_table.h"

#include <cstddef>

namespace {

// One edit's state. It lives in RunActionEditor's frame and the callback finds it through the dialog's
// DWLP_USER, so an edit opened while another is open (from a second host window) keeps its own. The frame
// clears it again before it returns.
struct EditorState {
    HWND editorDialog = nullptr;
    bool editorDone = false;                      // "Done" found every text: they go back to the host
    TextBuffer editorTexts[kAlertParameterCount]; // the inputs as "Done" found them, in block order
};

EditorState* StateOf(HWND dialog) {
    return reinterpret_cast<EditorState*>(static_cast<LONG_PTR>(GetWindowLongA(dialog, DWLP_USER)));
}

// The dialog no longer leads to this edit's state, which lives in a frame about to return. Only the
// dialog's own value is cleared: a window that got the handle of the destroyed dialog holds another.
void Forget(const EditorState& state) {
    if (IsWindow(state.editorDialog) && StateOf(state.editorDialog) == &state) {
        SetWindowLongA(state.editorDialog, DWLP_USER, 0);
    }
}

// False when the text could not be copied for lack of memory, or the control is missing.
bool ReadControlText(HWND dialog, int id, TextBuffer& text) {
    HWND control = GetDlgItem(dialog, id);
    if (control == nullptr) {
        return false;
    }
    const int length = GetWindowTextLengthA(control);
    char* room = text.Reserve(static_cast<std::size_t>(length));
    if (room == nullptr) {
        return false;
    }
    const int read = GetWindowTextA(control, room, length + 1);
    text.SetLength(static_cast<std::size_t>(read > 0 ? read : 0));
    return true;
}

// Without every text, "Done" ends the edit as the close box does: a text that could not be copied is
// never written back as empty over the author's own.
void OnDone(EditorState& state) {
    bool complete = true;
    for (std::size_t i = 0; i < kInputIds.size(); ++i) {
        complete = ReadControlText(state.editorDialog, kInputIds[i], state.editorTexts[i]) && complete;
    }
    if (complete) {
        state.editorDone = true;
    }
    EndDialogWindow(state.editorDialog);
}

// False when an input could not be made or its slot's text could not be copied: the editor then does
// not open, rather than show that input empty, or not at all, and write the emptiness back.
bool AddEditorControls(HWND dialog, const HostSlot (&slots)[kAlertParameterCount]) {
    for (const EditorControl& c : kEditorControls) {
        HWND control = AddControl(dialog, c.kind, c.id, c.text, c.list, c.x, c.y, c.width, c.height, c.style,
                                  c.extendedStyle);
        if (c.slot < 0) {
            continue;
        }
        TextBuffer text;
        if (control == nullptr || !ReadHostString(slots[c.slot], text)) {
            return false;
        }
        SetWindowTextA(control, text.c_str());
        SetControlColors(dialog, c.id - kLabelIdOffset, kSystemColor, kTransparent);
    }
    return true;
}

} // namespace

void RunActionEditor(HostSlot* block) {
    HostSlot slots[kAlertParameterCount];
    for (std::size_t i = 0; i < kAlertParameterCount; ++i) {
        slots[i] = block[i];
    }
    EditorState state;
    SetDialogFont("Arial", 8);
    state.editorDialog =
        CreateDialogWindow(GetActiveWindow(), "Parvex Plugin", 150, 20, 260, 290, WS_SYSMENU, 0);
    if (state.editorDialog == nullptr) {
        return;
    }
    SetWindowLongA(state.editorDialog, DWLP_USER, reinterpret_cast<LONG>(&state));
    if (!AddEditorControls(state.editorDialog, slots)) {
        Forget(state);
        DestroyWindow(state.editorDialog);
        return;
    }
    ShowDialogModal(state.editorDialog, EditorCallback);
    // A dialog that Windows would not destroy outlives this frame.
    Forget(state);
    if (!state.editorDone) {
        return;
    }
    for (std::size_t i = 0; i < kInputIds.size(); ++i) {
        AssignHostString(&block[i], state.editorTexts[i].view());
    }
}

void UnloadActionEditor() {
    DropOrphanedDialogs();
    ReleaseDialogFontSlots();
}

INT_PTR CALLBACK EditorCallback(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    // Any notification from "Done" counts; Enter and Esc elsewhere arrive as IDOK and IDCANCEL and are
    // ignored.
    if (message != WM_COMMAND || LOWORD(wParam) != kDoneButtonId) {
        return 0;
    }
    EditorState* state = StateOf(dialog);
    if (state != nullptr && state->editorDialog == dialog) {
        OnDone(*state);
    }
    return 0;
}
