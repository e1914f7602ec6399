#include "dialog/dialog_builder.h"

// No dialog of the builder has anywhere to keep the result, so it goes nowhere.
void EndDialogWindow(HWND dialog, int32_t /*result*/) {
    // The callback and the default processing see WM_CLOSE; neither closes on it.
    SendMessageA(dialog, WM_CLOSE, 0, 0);
    HWND owner = reinterpret_cast<HWND>(static_cast<LONG_PTR>(GetWindowLongA(dialog, GWL_HWNDPARENT)));
    // Enabled before the dialog goes, so that Windows can activate the owner in its place.
    const bool reenabled = owner != nullptr && EnableWindow(owner, TRUE) != FALSE;
    if (DestroyWindow(dialog)) {
        return;
    }
    if (reenabled) {
        EnableWindow(owner, FALSE);
    }
}
