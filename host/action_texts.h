// What the host learns about the plug-in's single action, and its own description. No Win32 here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

constexpr int32_t kAlertActionId = 1;
constexpr std::string_view kAlertActionName = "zk_Tandrel";
// In block order; the hint names them, the host reads their slots in this order.
constexpr std::array<std::string_view, 5> kAlertParameterNames = {"MSG Title", "MSG Text", "Style", "Icon",
                                                                  "TimeOut"};
constexpr std::size_t kAlertParameterCount = kAlertParameterNames.size();
// Type code 1 for each parameter; the host reads the string up to its zero.
constexpr std::string_view kAlertParameterTypes = "\x01\x01\x01\x01\x01";
static_assert(kAlertParameterTypes.size() == kAlertParameterCount);

constexpr std::string_view kPluginTitle = "Parvex 1.0";
constexpr std::string_view kPluginAuthor = "Malverd";
constexpr std::string_view kPluginHint = "Programmable AlertBox with Timeout";

// Two lines: a description, then a call template. Its second line spells the name "zk_TanDREL", as
// authors have always seen it.
std::string BuildAlertActionHint();
