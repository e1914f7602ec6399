// What the host learns about the plug-in's single action, and its own description. All of it is built at
// compile time, so registering needs no memory at all. No Win32 here.
#pragma once

#include "alert/alert_tables.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr int32_t kAlertActionId = 1;
constexpr std::string_view kAlertActionName = "zk_Tandrel";
// In block order; the hint names them, the host reads their slots in this order.
constexpr std::array<std::string_view, kAlertParameterCount> kAlertParameterNames = {
    "MSG Title", "MSG Text", "Style", "Icon", "TimeOut"};
// A count raised without a name to go with it leaves the last names empty.
constexpr bool EveryParameterNamed() {
    for (std::string_view name : kAlertParameterNames) {
        if (name.empty()) {
            return false;
        }
    }
    return true;
}
static_assert(EveryParameterNamed());
// Type code 1 for each parameter; the host reads the string up to its zero.
constexpr std::string_view kAlertParameterTypes = "\x01\x01\x01\x01\x01";
static_assert(kAlertParameterTypes.size() == kAlertParameterCount);

constexpr std::string_view kPluginTitle = "Parvex 1.0";
constexpr std::string_view kPluginAuthor = "Malverd";
constexpr std::string_view kPluginHint = "Programmable AlertBox with Timeout";

// The hint's two lines: a description, then a call template whose name is written "zk_TanDREL".
constexpr std::string_view kHintFirstLine = "Display the AlertBox \r\n";
constexpr std::string_view kHintCallName = "zk_TanDREL ";

// Each parameter name in double quotes, one blank between them.
constexpr std::size_t HintLength() {
    std::size_t length = kHintFirstLine.size() + kHintCallName.size() + kAlertParameterCount - 1;
    for (std::string_view name : kAlertParameterNames) {
        length += name.size() + 2;
    }
    return length;
}

struct ActionHint {
    std::array<char, HintLength() + 1> bytes; // zero-terminated
    constexpr std::string_view view() const { return {bytes.data(), bytes.size() - 1}; }
};

constexpr ActionHint BuildAlertActionHint() {
    ActionHint hint{};
    std::size_t at = 0;
    const auto put = [&](std::string_view part) {
        for (char c : part) {
            hint.bytes[at++] = c;
        }
    };
    put(kHintFirstLine);
    put(kHintCallName);
    for (std::size_t i = 0; i < kAlertParameterCount; ++i) {
        put(i == 0 ? "\"" : " \"");
        put(kAlertParameterNames[i]);
        put("\"");
    }
    hint.bytes[at] = '\0';
    return hint;
}

constexpr ActionHint kAlertActionHint = BuildAlertActionHint();

static_assert(
    kAlertActionHint.view() ==
    "Display the AlertBox \r\nzk_TanDREL \"MSG Title\" \"MSG Text\" \"Style\" \"Icon\" \"TimeOut\"");
