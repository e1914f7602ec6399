// The in-memory template of an empty dialog: a standard DLGTEMPLATE with font data and no items.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <windows.h>

// Always set font data, never fail over a control and take the 3-D look.
constexpr DWORD kAddedDialogStyle = DS_SETFONT | DS_NOFAILCREATE | DS_3DLOOK;
// The dialog is shown only by the modal loop, and never system-modal.
constexpr DWORD kRemovedDialogStyle = WS_VISIBLE | DS_SYSMODAL;

constexpr DWORD DialogTemplateStyle(DWORD requested) {
    return (requested | kAddedDialogStyle) & ~kRemovedDialogStyle;
}

struct DialogTemplateFields {
    DWORD style; // as requested; DialogTemplateStyle is applied when writing
    DWORD extendedStyle;
    int x, y, cx, cy;
    std::string_view title;
    std::string_view face;
    uint8_t points;
};

// Words in template order, ready for CreateDialogIndirectParamA. The vector's storage is DWORD-aligned
// and its length is padded to a whole number of DWORDs, where a first item would start.
std::vector<WORD> WriteDialogTemplate(const DialogTemplateFields& fields);
