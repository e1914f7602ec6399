// The builder's inner parts, shared by its files and reached by its tests: the template writer, the
// control kinds, the per-thread font setting, the window records and the dialog procedure.
#pragma once

#include "dialog/dialog_builder.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <windows.h>

// ---- Template --------------------------------------------------------------------------------------

// Always set font data, never fail over a control and take the 3-D look.
constexpr DWORD kAddedDialogStyle = DS_SETFONT | DS_NOFAILCREATE | DS_3DLOOK;
// The dialog is shown only by the modal loop, and never system-modal.
constexpr DWORD kRemovedDialogStyle = WS_VISIBLE | DS_SYSMODAL;

constexpr DWORD DialogTemplateStyle(DWORD requested) {
    return (requested | kAddedDialogStyle) & ~kRemovedDialogStyle;
}

// The face is at most 31 characters: what a font's face name holds besides its terminating zero.
constexpr std::size_t kMaxFaceLength = 31;
// A longer title is cut: the template lives in fixed storage.
constexpr std::size_t kMaxTitleLength = 255;

struct DialogTemplateFields {
    DWORD style; // as requested; DialogTemplateStyle is applied when writing
    DWORD extendedStyle;
    int x, y, cx, cy;
    std::string_view title;
    std::string_view face;
    uint8_t points;
};

// Header, no menu, the standard class, the title and its zero, the size, the face and its zero, padding.
// A UTF-16 text has at most as many units as its ANSI text has bytes.
constexpr std::size_t kMaxTemplateWords = 13 + 2 + (kMaxTitleLength + 1) + 1 + (kMaxFaceLength + 1) + 1;

struct DialogTemplate {
    alignas(4) WORD words[kMaxTemplateWords];
    std::size_t count; // padded to a whole number of DWORDs, where a first item would start
};

void WriteDialogTemplate(const DialogTemplateFields& fields, DialogTemplate& out);

// ---- Scale -----------------------------------------------------------------------------------------

// Positions and sizes are given for this DPI, and scaled to the screen's at any other.
constexpr int kDesignDpi = 96;

// value * dpi / 96, rounded to the nearest (Windows' MulDiv); unchanged at 96 DPI.
int ScaleToDpi(int value, int dpi);

// The screen's LOGPIXELSY as this process sees it; 96 when it cannot be read.
int ScreenDpi();

// ---- Font setting ----------------------------------------------------------------------------------

struct DialogFontSetting {
    std::array<char, kMaxFaceLength> face;
    uint8_t length;
    uint8_t points;
    std::string_view Face() const { return {face.data(), length}; }
};

// The calling thread's setting; an empty face and 0 points before its first SetDialogFont, and on a
// system that has no thread-local slots left for it.
DialogFontSetting ThreadDialogFont();

// ---- Controls --------------------------------------------------------------------------------------

struct ControlKindRow {
    ControlKind kind;
    const char* windowClass;
    DWORD defaultStyle;
    DWORD alwaysAdded;
};

constexpr DWORD kShownChild = WS_CHILD | WS_VISIBLE;

constexpr std::array<ControlKindRow, 5> kControlKinds = {{
    {ControlKind::Image, "STATIC", kShownChild | SS_BITMAP, kShownChild | SS_BITMAP},
    {ControlKind::Label, "STATIC", kShownChild | SS_LEFT, kShownChild},
    {ControlKind::TextBox, "EDIT", kShownChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, kShownChild},
    {ControlKind::ComboBox, "COMBOBOX", kShownChild | WS_TABSTOP | CBS_SORT | CBS_DROPDOWN, kShownChild},
    {ControlKind::Button, "BUTTON", kShownChild | WS_TABSTOP | BS_PUSHBUTTON, kShownChild},
}};

constexpr const ControlKindRow& KindRow(ControlKind kind) {
    return kControlKinds[static_cast<std::size_t>(kind)];
}

constexpr bool RowsInKindOrder() {
    for (std::size_t i = 0; i < kControlKinds.size(); ++i) {
        if (static_cast<std::size_t>(kControlKinds[i].kind) != i) {
            return false;
        }
    }
    return true;
}
static_assert(RowsInKindOrder(), "kControlKinds is indexed by ControlKind");

struct ControlStyles {
    DWORD style;
    DWORD extendedStyle;
};

// A requested style replaces the default whole. A default plain border on an input becomes the sunken
// client edge.
constexpr ControlStyles ResolveControlStyles(ControlKind kind, DWORD style, DWORD extendedStyle) {
    const ControlKindRow& row = KindRow(kind);
    if (style != 0) {
        return {style | row.alwaysAdded, extendedStyle};
    }
    const bool input = kind == ControlKind::TextBox || kind == ControlKind::ComboBox;
    if (input && (row.defaultStyle & WS_BORDER) != 0) {
        return {(row.defaultStyle & ~WS_BORDER) | row.alwaysAdded, extendedStyle | WS_EX_CLIENTEDGE};
    }
    return {row.defaultStyle | row.alwaysAdded, extendedStyle};
}

// The dialog procedure's answer to WM_CTLCOLORSTATIC: a brush, or FALSE to leave the colours to the
// default processing.
INT_PTR AnswerColorStatic(HDC dc, HWND control);

// ---- Window records --------------------------------------------------------------------------------

struct WindowRecord {
    HWND window = nullptr;
    HWND dialog = nullptr;                 // the owning dialog; null in a dialog's own record
    ControlKind kind = ControlKind::Image; // controls only
    DialogCallback callback = nullptr;     // dialogs only, once shown modally
    HFONT font = nullptr;                  // dialogs only
    int dpi = 0;                           // dialogs only: the screen's, read once for all its controls
    int32_t textColor = kColorNotSet;
    int32_t backColor = kColorNotSet;
    HBITMAP picture = nullptr; // an image's stretched bitmap, owned by the record
    // Dialogs only, while shown modally:
    bool modal = false;           // ShowDialogModal runs its loop for it
    bool ended = false;           // the loop is to return: the dialog was closed, hidden or told to quit
    bool hiddenWithOwner = false; // hidden because its owner was minimised, which ends nothing
    HWND heldOwner = nullptr;     // the owner this dialog keeps disabled; null once given back
    bool ownerWasEnabled = false; // the owner's state before the first of the open dialogs that hold it
};

// The records of every thread's dialogs are one collection. Each procedure takes the lock for the look-up
// or change alone and never calls Windows or allocates while holding it, so callers get copies.
bool AddWindowRecord(const WindowRecord& record); // false when there is no memory for it
std::optional<WindowRecord> FindWindowRecord(HWND window);
// Only a dialog's own record; a control's handle gives nothing.
std::optional<WindowRecord> FindDialogRecord(HWND dialog);

// For a walk over the collection that calls Windows between its steps: false past its end; otherwise
// `dialog` is the window of record i if that is a dialog's own record, else null. A removal moves other
// records into its place.
bool DialogAt(std::size_t i, HWND& dialog);

// Each gives false when the window has no record.
bool SetRecordColors(HWND control, int32_t textColor, int32_t backColor);
bool SetRecordPicture(HWND control, HBITMAP picture);
bool SetRecordEnded(HWND dialog);
// Marks the dialog as shown modally with the callback, and not ended.
bool BeginModal(HWND dialog, DialogCallback callback);
bool SetRecordHiddenWithOwner(HWND dialog, bool hidden);

// The dialog keeps `owner` disabled from now on. The owner is to come back to `enabledNow`, read before
// the hold, when no other open dialog holds it; otherwise to the state the others remember. Nothing
// when the dialog has no record.
void HoldOwner(HWND dialog, HWND owner, bool enabledNow);
// The dialog no longer keeps its owner disabled. Gives the owner to enable, or null: when the dialog held
// none (any more), when another open dialog still holds it, or when it had been disabled before.
HWND ReleaseOwner(HWND dialog);

// One picture of the dialog's controls, taken out of its record for the caller to delete; null when none
// is left.
HBITMAP TakeDialogPicture(HWND dialog);
// Removes the records of the dialog's controls, then its own.
void RemoveDialogRecords(HWND dialog);

// How many records exist, dialogs' and controls' together: none once every dialog has gone.
std::size_t WindowRecordCount();

// A lock for data that is touched for a few instructions at a time, never across a Windows call or an
// allocation, and that needs nothing set up when the module loads. A waiter that cannot have it at once
// sleeps for a tick between tries: Sleep(0) on Windows XP gives the processor only to threads of its own
// priority, so a waiter of higher priority would keep a pre-empted holder of lower priority from ever
// running to its release on a single processor.
struct SpinLock {
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
};

class SpinLockHold {
  public:
    explicit SpinLockHold(SpinLock& lock) : m_lock(lock) {
        for (unsigned tries = 0; m_lock.busy.test_and_set(std::memory_order_acquire); ++tries) {
            // A holder on another processor is done within these few spins; one that was pre-empted needs
            // the processor itself.
            if (tries < kSpins) {
                YieldProcessor();
            } else {
                Sleep(1);
            }
        }
    }
    ~SpinLockHold() { m_lock.busy.clear(std::memory_order_release); }
    SpinLockHold(const SpinLockHold&) = delete;
    SpinLockHold& operator=(const SpinLockHold&) = delete;

  private:
    static constexpr unsigned kSpins = 64;
    SpinLock& m_lock;
};

// ---- Dialog procedure ------------------------------------------------------------------------------

// The one dialog procedure of every dialog the builder creates; it hands messages on to the callback
// that ShowDialogModal installs.
INT_PTR CALLBACK BuilderDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
