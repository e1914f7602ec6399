#include "dialog/dialog_builder.h"
#include "dialog/window_records.h"

static HWND OwnerOf(HWND dialog) {
    return reinterpret_cast<HWND>(static_cast<LONG_PTR>(GetWindowLongA(dialog, GWL_HWNDPARENT)));
}

// The callback sees these before the dialog shows, as it would from a dialog resource.
static void Introduce(HWND dialog, DialogCallback callback) {
    RECT client = {};
    GetClientRect(dialog, &client);
    callback(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(dialog), 0);
    callback(dialog, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right, client.bottom));
}

static void Idle(HWND dialog, HWND owner) {
    if (owner != nullptr) {
        SendMessageA(owner, WM_ENTERIDLE, MSGF_DIALOGBOX, reinterpret_cast<LPARAM>(dialog));
    }
    Sleep(1);
}

// Other windows of the thread keep getting their messages; the loop ends with the message during which
// the dialog was destroyed.
static void RunLoop(HWND dialog, HWND owner) {
    MSG message = {};
    for (;;) {
        if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            // A message sent from another thread is handled inside PeekMessageA, which then finds the queue
            // empty: a close sent that way must end the loop too, or it idles with no dialog to wait for.
            if (!IsWindow(dialog)) {
                return;
            }
            Idle(dialog, owner);
            continue;
        }
        if (!IsWindow(dialog) || !IsDialogMessageA(dialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        if (!IsWindow(dialog)) {
            return;
        }
    }
}

void ShowDialogModal(HWND dialog, DialogCallback callback) {
    if (callback != nullptr) {
        Introduce(dialog, callback);
    }
    if (!FindDialogRecord(dialog)) {
        return;
    }
    SetRecordCallback(dialog, callback);
    HWND owner = OwnerOf(dialog);
    if (owner != nullptr) {
        SendMessageA(owner, WM_CANCELMODE, 0, 0);
        EnableWindow(owner, FALSE);
    }
    ShowWindow(dialog, SW_SHOW);
    RunLoop(dialog, owner);
    if (owner != nullptr) {
        SetFocus(owner);
    }
}
