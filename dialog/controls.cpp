// Controls of the builder's dialogs: creation by kind, what each kind needs after its creation, and the
// colours kept for labels.
#include "dialog/dialog_internal.h"

#include "host/plugin_module.h"

namespace {

// An image's picture: the bitmap resource named by the text, loaded at the control's client size so that
// it comes back already stretched over it.
void SetPicture(HWND control, const char* resource) {
    if (resource == nullptr) {
        return;
    }
    RECT client = {};
    GetClientRect(control, &client);
    HANDLE loaded =
        LoadImageA(PluginModule(), resource, IMAGE_BITMAP, client.right, client.bottom, LR_LOADMAP3DCOLORS);
    if (loaded == nullptr) {
        return;
    }
    HBITMAP picture = static_cast<HBITMAP>(loaded);
    SetRecordPicture(control, picture);
    const LRESULT previous =
        SendMessageA(control, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(picture));
    if (previous != 0 && reinterpret_cast<HBITMAP>(previous) != picture) {
        DeleteObject(reinterpret_cast<HGDIOBJ>(previous));
    }
}

// Entries in list order, up to the first null or empty one.
void FillList(HWND combo, const char* const* list) {
    if (list == nullptr) {
        return;
    }
    for (; *list != nullptr && **list != '\0'; ++list) {
        SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(*list));
    }
}

// A requested default push button becomes the dialog's default.
void SetDefaultButton(HWND dialog, int id, DWORD requestedStyle) {
    if ((requestedStyle & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
        SendMessageA(dialog, DM_SETDEFID, static_cast<WPARAM>(id), 0);
    }
}

void SetUpControl(HWND dialog, HWND control, ControlKind kind, int id, const char* text,
                  const char* const* list, DWORD requestedStyle) {
    switch (kind) {
    case ControlKind::Image: SetPicture(control, text); break;
    case ControlKind::ComboBox: FillList(control, list); break;
    case ControlKind::Button: SetDefaultButton(dialog, id, requestedStyle); break;
    case ControlKind::Label:
    case ControlKind::TextBox: break;
    }
}

constexpr int32_t kColorRefBits = 0x00FFFFFF;

// Any negative text colour means the system's.
constexpr int32_t NormalTextColor(int32_t color) {
    return color < 0 ? kSystemColor : color & kColorRefBits;
}

// Transparency is for backgrounds only; any other negative value means the system colour.
constexpr int32_t NormalBackColor(int32_t color) {
    if (color == kTransparent) {
        return kTransparent;
    }
    return color < 0 ? kSystemColor : color & kColorRefBits;
}

} // namespace

HWND AddControl(HWND dialog, ControlKind kind, int id, const char* text, const char* const* list, int x,
                int y, int width, int height, DWORD style, DWORD extendedStyle) {
    const std::optional<WindowRecord> owner = FindDialogRecord(dialog);
    if (!owner) {
        return nullptr;
    }
    const ControlStyles styles = ResolveControlStyles(kind, style, extendedStyle);
    // An image's text names its picture; the control itself has none.
    const char* windowText = kind == ControlKind::Image ? nullptr : text;
    const int dpi = owner->dpi;
    HWND control = CreateWindowExA(
        styles.extendedStyle, KindRow(kind).windowClass, windowText, styles.style, ScaleToDpi(x, dpi),
        ScaleToDpi(y, dpi), ScaleToDpi(width, dpi), ScaleToDpi(height, dpi), dialog,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), PluginModule(), nullptr);
    if (control == nullptr) {
        return nullptr;
    }
    SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(owner->font), TRUE);
    WindowRecord record;
    record.window = control;
    record.dialog = dialog;
    record.kind = kind;
    // A control without its record could not be cleaned up with its dialog.
    if (!AddWindowRecord(record)) {
        DestroyWindow(control);
        return nullptr;
    }
    SetUpControl(dialog, control, kind, id, text, list, style);
    return control;
}

void SetControlColors(HWND dialog, int id, int32_t textColor, int32_t backColor) {
    HWND control = GetDlgItem(dialog, id);
    if (control == nullptr) {
        return;
    }
    // Nothing is repainted: the colours apply from the control's next painting.
    SetRecordColors(control, NormalTextColor(textColor), NormalBackColor(backColor));
}

// Static controls ask their dialog for colours before they paint. A transparent label gets the stock
// NULL_BRUSH, which fills nothing, and a transparent text mode, so the picture behind it shows around its
// letters: unlike a default static control, which paints its whole rectangle in the dialog colour.
INT_PTR AnswerColorStatic(HDC dc, HWND control) {
    const std::optional<WindowRecord> record = FindWindowRecord(control);
    if (!record || record->textColor == kColorNotSet) {
        return FALSE;
    }
    const COLORREF text = record->textColor == kSystemColor ? GetSysColor(COLOR_WINDOWTEXT)
                                                            : static_cast<COLORREF>(record->textColor);
    SetTextColor(dc, text);
    if (record->backColor != kTransparent) {
        return FALSE;
    }
    SetBkMode(dc, TRANSPARENT);
    return reinterpret_cast<INT_PTR>(GetStockObject(NULL_BRUSH));
}
