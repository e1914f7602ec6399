/*
 * Finishes a newly created control by loading its picture, filling its list or making it the
 * dialog's default button, and quietly does nothing when the input for that step is absent.
 */
#include "dialog/control_setup.h"

#include "dialog/window_records.h"

#include "host/module_state.h"

void SetPicture(const NewControl& c) {
    if (c.text == nullptr) {
        return;
    }
    RECT client = {};
    GetClientRect(c.control, &client);
    // Loaded at the control's size, so the bitmap comes back already stretched over it.
    HANDLE loaded =
        LoadImageA(PluginModule(), c.text, IMAGE_BITMAP, client.right, client.bottom, LR_LOADMAP3DCOLORS);
    if (loaded == nullptr) {
        return;
    }
    HBITMAP picture = static_cast<HBITMAP>(loaded);
    SetRecordPicture(c.control, picture);
    const LRESULT previous =
        SendMessageA(c.control, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(picture));
    // STM_SETIMAGE returns the bitmap shown before, which the control does not free itself.
    if (previous != 0 && reinterpret_cast<HBITMAP>(previous) != picture) {
        DeleteObject(reinterpret_cast<HGDIOBJ>(previous));
    }
}

void FillList(const NewControl& c) {
    if (c.list == nullptr) {
        return;
    }
    for (const std::string& entry : *c.list) {
        // An empty entry ends the list instead of being skipped: "a", "", "b" adds only "a".
        if (entry.empty()) {
            return;
        }
        SendMessageA(c.control, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry.c_str()));
    }
}

void SetDefaultButton(const NewControl& c) {
    // The button type is a number, not a set of flags: BS_AUTOCHECKBOX (3) contains the bit of
    // BS_DEFPUSHBUTTON (1), so the whole masked field is compared.
    if ((c.requestedStyle & BS_TYPEMASK) != BS_DEFPUSHBUTTON) {
        return;
    }
    SendMessageA(c.dialog, DM_SETDEFID, static_cast<WPARAM>(c.id), 0);
}
