#include "alert/show_alert.h"

#include "alert/alert_tables.h"
#include "alert/parse_timeout.h"
#include "host/module_state.h"

#include <string>

#include <windows.h>

// Exported by user32 under this name since Windows XP, but not declared by the SDK headers. user32 reads
// the language as a WORD; declaring the whole 32-bit stack slot makes sure its upper half is zero too.
extern "C" __declspec(dllimport) int WINAPI MessageBoxTimeoutA(HWND owner, LPCSTR text, LPCSTR caption,
                                                               UINT type, DWORD language, DWORD milliseconds);

// An empty caption or text goes to the box as no string at all, which gives Windows' own defaults.
static const char* OrNull(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

static void ReportOutcome(int32_t boxResult) {
    const auto outcome = OutcomeText(boxResult);
    if (!outcome || g_hostSetVariable == nullptr) {
        return;
    }
    const std::string name(kStatusVariable);
    const std::string value(*outcome);
    g_hostSetVariable(name.c_str(), value.c_str());
}

void ShowAlert(const std::string& caption, const std::string& text, std::string_view style,
               std::string_view icon, std::string_view timeOut) {
    const auto milliseconds = static_cast<uint32_t>(ParseTimeOut(timeOut));
    const int result =
        MessageBoxTimeoutA(nullptr, OrNull(text), OrNull(caption), BoxFlags(style, icon), 0, milliseconds);
    ReportOutcome(result);
}
