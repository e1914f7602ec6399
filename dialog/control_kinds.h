// The five kinds of control: window class, the style used when none is requested, the bits always added
// and what follows the creation.
#pragma once

#include "dialog/control_setup.h"
#include "dialog/dialog_builder.h"

#include <array>
#include <cstddef>

#include <windows.h>

struct ControlKindRow {
    ControlKind kind;
    const char* windowClass;
    DWORD defaultStyle;
    DWORD alwaysAdded;
    void (*setUp)(const NewControl&); // null: nothing to do
};

constexpr DWORD kShownChild = WS_CHILD | WS_VISIBLE;

constexpr std::array<ControlKindRow, 5> kControlKinds = {{
    {ControlKind::Image, "STATIC", kShownChild | SS_BITMAP, kShownChild | SS_BITMAP, SetPicture},
    {ControlKind::Label, "STATIC", kShownChild | SS_LEFT, kShownChild, nullptr},
    {ControlKind::TextBox, "EDIT", kShownChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, kShownChild,
     nullptr},
    {ControlKind::ComboBox, "COMBOBOX", kShownChild | WS_TABSTOP | CBS_SORT | CBS_DROPDOWN, kShownChild,
     FillList},
    {ControlKind::Button, "BUTTON", kShownChild | WS_TABSTOP | BS_PUSHBUTTON, kShownChild, SetDefaultButton},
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
