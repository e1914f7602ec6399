/*
 * Creates one child control on a dialog that already has a record, and returns null when that
 * record or the new window is missing. The kind's table row supplies the window class, the styles
 * and an optional follow-up step. The control's own record is added before that follow-up runs,
 * because setting a picture writes to it.
 */
#include "dialog/control_kinds.h"
#include "dialog/dialog_builder.h"
#include "dialog/window_records.h"

#include "host/module_state.h"

#include <optional>

static HWND CreateControlWindow(HWND dialog, ControlKind kind, int id, const char* text, int x, int y,
                                int width, int height, DWORD style, DWORD extendedStyle) {
    const ControlStyles styles = ResolveControlStyles(kind, style, extendedStyle);
    // An image's text names its picture; the control itself has none.
    const char* windowText = kind == ControlKind::Image ? nullptr : text;
    // For a child window the menu argument carries the control id, which GetDlgItem later searches
    // for.
    return CreateWindowExA(styles.extendedStyle, KindRow(kind).windowClass, windowText, styles.style, x, y,
                           width, height, dialog, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           PluginModule(), nullptr);
}

HWND AddControl(HWND dialog, ControlKind kind, int id, const char* text, const std::vector<std::string>* list,
                int x, int y, int width, int height, DWORD style, DWORD extendedStyle) {
    const std::optional<WindowRecord> owner = FindDialogRecord(dialog);
    if (!owner) {
        return nullptr;
    }
    HWND control = CreateControlWindow(dialog, kind, id, text, x, y, width, height, style, extendedStyle);
    if (control == nullptr) {
        return nullptr;
    }
    SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(owner->font), TRUE);
    WindowRecord record;
    record.window = control;
    record.dialog = dialog;
    record.kind = kind;
    AddWindowRecord(record);
    if (KindRow(kind).setUp != nullptr) {
        // Passes the style as requested, not as resolved, so a 0 that asked for the default still
        // arrives as 0.
        KindRow(kind).setUp({dialog, control, id, text, list, style});
    }
    return control;
}
