// The editor's controls in creation order, which is also the Tab order of those that are tab stops.
#pragma once

#include "alert/alert_tables.h"
#include "dialog/dialog_builder.h"

#include <array>
#include <cstddef>
#include <cstdint>

// The IDs and dialog units fit 16 bits, which keeps the table small.
struct EditorControl {
    int16_t id;
    ControlKind kind;
    const char* text;
    int16_t x, y, width, height;
    DWORD style; // 0: the kind's default
    DWORD extendedStyle;
    const char* const* list; // a combo box's entries, ending in a null
    int slot;                // the parameter an input control edits, in block order; -1 for the others
};

// The names a combo box lists, in table order, ending in a null.
template <std::size_t N>
constexpr std::array<const char*, N + 1> ListOf(const std::array<NamedFlag, N>& table) {
    std::array<const char*, N + 1> list{};
    for (std::size_t i = 0; i < N; ++i) {
        list[i] = table[i].name.data(); // the names are literals, so zero-terminated
    }
    list[N] = nullptr;
    return list;
}

constexpr auto kStyleList = ListOf(kStyleFlags);
constexpr auto kIconList = ListOf(kIconFlags);

constexpr int kDoneButtonId = 100;
// Each input's label has the input's ID less this.
constexpr int kLabelIdOffset = 10;

constexpr DWORD kClientEdge = WS_EX_CLIENTEDGE;
// Requested in place of the default, so the combo boxes are neither sorted nor tab stops.
constexpr DWORD kPlainDropDown = CBS_DROPDOWN;

constexpr std::array<EditorControl, 12> kEditorControls = {{
    {10, ControlKind::Image, "#1", 0, 0, 260, 290, 0, 0, nullptr, -1},
    {110, ControlKind::Label, "MSG Caption ", 20, 10, 120, 20, 0, 0, nullptr, -1},
    {120, ControlKind::TextBox, "", 20, 30, 200, 20, 0, kClientEdge, nullptr, 0},
    {111, ControlKind::Label, "MSG Text: ", 20, 60, 220, 20, 0, 0, nullptr, -1},
    {121, ControlKind::TextBox, "", 20, 80, 200, 20, 0, kClientEdge, nullptr, 1},
    {112, ControlKind::Label, "MSG Style", 20, 110, 120, 20, 0, 0, nullptr, -1},
    {122, ControlKind::ComboBox, "", 20, 127, 220, 20, kPlainDropDown, kClientEdge, kStyleList.data(), 2},
    {113, ControlKind::Label, "MSG Icon", 20, 160, 120, 20, 0, 0, nullptr, -1},
    {123, ControlKind::ComboBox, "", 20, 177, 220, 20, kPlainDropDown, kClientEdge, kIconList.data(), 3},
    // Wider than the room left of it; the dialog clips it rather than growing.
    {114, ControlKind::Label, "TimeOut Value (In milliseconds)", 20, 210, 280, 20, 0, 0, nullptr, -1},
    {124, ControlKind::TextBox, "", 20, 230, 200, 20, 0, kClientEdge, nullptr, 4},
    {kDoneButtonId, ControlKind::Button, "Done", 90, 260, 100, 24, 0, 0, nullptr, -1},
}};

// The input controls' IDs in block order.
constexpr std::array<int, kAlertParameterCount> kInputIds = {120, 121, 122, 123, 124};
