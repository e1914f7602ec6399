#include "dialog/control_colors.h"

#include "dialog/dialog_builder.h"
#include "dialog/window_records.h"

#include <optional>

constexpr int32_t kColorRefBits = 0x00FFFFFF;

// Any negative text colour means the system's.
static constexpr int32_t NormalTextColor(int32_t color) {
    return color < 0 ? kSystemColor : color & kColorRefBits;
}

// Transparency is for backgrounds only; any other negative value means the system colour.
static constexpr int32_t NormalBackColor(int32_t color) {
    if (color == kTransparent) {
        return kTransparent;
    }
    return color < 0 ? kSystemColor : color & kColorRefBits;
}

void SetControlColors(HWND dialog, int id, int32_t textColor, int32_t backColor) {
    HWND control = GetDlgItem(dialog, id);
    if (control == nullptr) {
        return;
    }
    // Nothing is repainted: the colours apply from the control's next painting.
    SetRecordColors(control, NormalTextColor(textColor), NormalBackColor(backColor));
}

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
    // The stock brush fills nothing, so whatever lies behind the control shows around its letters.
    SetBkMode(dc, TRANSPARENT);
    return reinterpret_cast<INT_PTR>(GetStockObject(NULL_BRUSH));
}
