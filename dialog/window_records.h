// The builder's state for each dialog and control it created, in one collection shared by every thread.
// Each procedure takes the collection's lock for the look-up or change alone and never calls Windows
// while holding it, so callers get copies and do their Windows calls afterwards.
#pragma once

#include "dialog/dialog_builder.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <windows.h>

struct WindowRecord {
    HWND window = nullptr;
    HWND dialog = nullptr;                 // the owning dialog; null in a dialog's own record
    ControlKind kind = ControlKind::Image; // controls only
    DialogCallback callback = nullptr;     // dialogs only, once shown modally
    HFONT font = nullptr;                  // dialogs only
    int32_t textColor = kColorNotSet;
    int32_t backColor = kColorNotSet;
    HBITMAP picture = nullptr; // an image's stretched bitmap, owned by the record
};

void AddWindowRecord(const WindowRecord& record);
std::optional<WindowRecord> FindWindowRecord(HWND window);
// Only a dialog's own record; a control's handle gives nothing.
std::optional<WindowRecord> FindDialogRecord(HWND dialog);

// Each gives false when the window has no record.
bool SetRecordCallback(HWND dialog, DialogCallback callback);
bool SetRecordColors(HWND control, int32_t textColor, int32_t backColor);
bool SetRecordPicture(HWND control, HBITMAP picture);

// Removes the records of the dialog's controls, then its own, and hands back the pictures they owned
// for the caller to delete once the lock is released.
std::vector<HBITMAP> RemoveDialogRecords(HWND dialog);

// How many records exist, dialogs' and controls' together: none once every dialog has gone.
size_t WindowRecordCount();
