// Checks the settings every test's prefix is made with. Without them a run is not wrong in an obvious way:
// a window manager's absence costs 2 s at every hide, frames are left undrawn so pictures differ, and a
// crash waits in Wine's debugger instead of ending its test. scripts/wine-run sets them.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct Setting {
    HKEY root;
    const char* key;
    const char* name;
    const char* value;
    const char* without; // what goes wrong without it
};

const Setting kSettings[] = {
    {HKEY_CURRENT_USER, "Software\\Wine\\X11 Driver", "Decorated", "N",
     "captions and borders are left to a window manager the X server does not have"},
    {HKEY_CURRENT_USER, "Software\\Wine\\X11 Driver", "Managed", "N",
     "every hide or destroy of a window waits 2 s for a window manager"},
    {HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug", "Debugger", "false",
     "a crash starts Wine's debugger, which waits for a person"},
    {HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug", "Auto", "1",
     "a crash asks whether to debug instead of ending the program"},
};

std::string ValueOf(const Setting& setting) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(setting.root, setting.key, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return "(no key)";
    }
    char text[64] = {};
    DWORD type = 0;
    DWORD size = sizeof text - 1;
    LONG status = RegQueryValueExA(key, setting.name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        return "(no value)";
    }
    return type == REG_SZ ? std::string(text) : "(not a text)";
}

TEST(Settings, EveryPrefixIsMadeForTestsWithNobodyAtTheScreen) {
    for (const Setting& setting : kSettings) {
        EXPECT_EQ(ValueOf(setting), setting.value)
            << setting.key << "\\" << setting.name << ": without it, " << setting.without;
    }
}

} // namespace
