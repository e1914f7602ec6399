#include "alert/alert_action.h"

#include "alert/alert_tables.h"
#include "alert/parse_timeout.h"
#include "host/module_state.h"

#include <cstddef>

#include <windows.h>

// Exported by user32 under this name since Windows XP, but not declared by the SDK headers. user32 reads
// the language as a WORD; declaring the whole 32-bit stack slot makes sure its upper half is zero too.
extern "C" __declspec(dllimport) int WINAPI MessageBoxTimeoutA(HWND owner, LPCSTR text, LPCSTR caption,
                                                               UINT type, DWORD language, DWORD milliseconds);

// The texts come from TextBuffer, so they are zero-terminated; an empty one goes as no string at all.
static const char* OrNull(std::string_view text) {
    return text.empty() ? nullptr : text.data();
}

// The variable's name and value are constants of the module: the host copies what it keeps.
static void ReportOutcome(int32_t boxResult) {
    const auto outcome = OutcomeText(boxResult);
    if (!outcome || g_hostSetVariable == nullptr) {
        return;
    }
    g_hostSetVariable(kStatusVariable.data(), outcome->data());
}

void ShowAlert(std::string_view caption, std::string_view text, std::string_view style, std::string_view icon,
               std::string_view timeOut) {
    const auto milliseconds = static_cast<uint32_t>(ParseTimeOut(timeOut));
    const int result =
        MessageBoxTimeoutA(nullptr, OrNull(text), OrNull(caption), BoxFlags(style, icon), 0, milliseconds);
    ReportOutcome(result);
}

// A text that cannot be copied for lack of memory reads as empty, like a null slot.
void RunAlertAction(const HostSlot* block) {
    static_assert(kAlertParameterCount == 5, "ShowAlert takes each text by its place in the block");
    TextBuffer texts[kAlertParameterCount];
    for (std::size_t i = 0; i < kAlertParameterCount; ++i) {
        ReadHostString(block[i], texts[i]);
    }
    ShowAlert(texts[0].view(), texts[1].view(), texts[2].view(), texts[3].view(), texts[4].view());
}
