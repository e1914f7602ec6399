// Names the author writes for buttons and icons, and the texts the script reads back. No Win32 here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

struct NamedFlag {
    std::string_view name;
    uint32_t value;
};

struct Outcome {
    int32_t boxResult;
    std::string_view text;
};

// The action's texts in block order: caption, text, style, icon, time-out. The host's block, the editor's
// inputs and the registration all have this many.
constexpr std::size_t kAlertParameterCount = 5;

// MB_SYSTEMMODAL | MB_SETFOREGROUND: every box has these and nothing beyond the style and icon.
constexpr uint32_t kBaseBoxFlags = 0x11000;

constexpr std::array<NamedFlag, 5> kStyleFlags = {{
    {"Ok", 0x0},                 // MB_OK
    {"Ok/Cancel", 0x1},          // MB_OKCANCEL
    {"Abort/Retry/Ignore", 0x2}, // MB_ABORTRETRYIGNORE
    {"Yes/No/Cancel", 0x3},      // MB_YESNOCANCEL
    {"Yes/No", 0x4},             // MB_YESNO
}};

constexpr std::array<NamedFlag, 4> kIconFlags = {{
    {"Information", 0x40}, // MB_ICONINFORMATION
    {"Question", 0x20},    // MB_ICONQUESTION
    {"Exclamation", 0x30}, // MB_ICONEXCLAMATION
    // MB_ICONHAND, not MB_ICONASTERISK: published scripts rely on the stop sign.
    {"Asterisk", 0x10},
}};

// 32000 is what MessageBoxTimeoutA returns when the time-out closed the box.
constexpr int32_t kBoxTimedOut = 32000;

constexpr std::array<Outcome, 8> kOutcomes = {{
    {kBoxTimedOut, "Timeout"},
    {1, "Ok"},     // IDOK
    {6, "Yes"},    // IDYES
    {7, "No"},     // IDNO
    {2, "Cancel"}, // IDCANCEL
    {3, "Abort"},  // IDABORT
    {4, "Retry"},  // IDRETRY
    {5, "Ignore"}, // IDIGNORE
}};

constexpr std::string_view kStatusVariable = "zk_MSGBox_Status";

// Exact, case-sensitive match; no match adds nothing.
template <std::size_t N>
constexpr uint32_t FlagFor(const std::array<NamedFlag, N>& table, std::string_view name) {
    for (const NamedFlag& row : table) {
        if (row.name == name) {
            return row.value;
        }
    }
    return 0;
}

constexpr std::optional<std::string_view> OutcomeText(int32_t boxResult) {
    for (const Outcome& row : kOutcomes) {
        if (row.boxResult == boxResult) {
            return row.text;
        }
    }
    return std::nullopt;
}

constexpr uint32_t BoxFlags(std::string_view style, std::string_view icon) {
    return kBaseBoxFlags | FlagFor(kStyleFlags, style) | FlagFor(kIconFlags, icon);
}

static_assert(BoxFlags("Yes/No", "Question") == 0x11024);
static_assert(BoxFlags("yes/no", "Asterisk") == 0x11010);
