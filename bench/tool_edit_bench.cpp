// What an unattended edit costs against an exec in parvex-host: each command run as an author runs it, a
// process of its own, many times, with the medians compared. Under Wine it runs twice: as Wine is set up
// by default for a desktop with a window manager (which an X server for tests lacks, so that Wine would
// wait for one at every show and hide of a window), and with Wine leaving the windows to nobody, as in the
// tests' prefixes. Runs under Wine or on Windows:
//   tool_edit_bench.exe [ROUNDS]
#include "bench/tool_runs.h"
#include "standin/standin_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>

namespace {

using toolruns::Median;
using toolruns::RunOnce;

struct Command {
    const char* label;
    std::string arguments;
};

// Wine's per-program setting for parvex-host.exe: "Y" leaves its windows to a window manager, "N" not,
// null removes it (Wine's default then comes from the prefix).
void SetManaged(const char* value) {
    const char* program = "Software\\Wine\\AppDefaults\\parvex-host.exe";
    const std::string driver = std::string(program) + "\\X11 Driver";
    if (value == nullptr) {
        RegDeleteKeyA(HKEY_CURRENT_USER, driver.c_str());
        RegDeleteKeyA(HKEY_CURRENT_USER, program);
        return;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, driver.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) == 0) {
        RegSetValueExA(key, "Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), 2);
        RegCloseKey(key);
    }
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string parvex = "--plugin \"" + standin::PathBesideExecutable("Parvex.dll") + "\" ";
    const std::string sample = "--plugin \"" + standin::PathBesideExecutable("samplecpp_none.dll") + "\" ";
    const std::string alert = "zk_Tandrel Backup Start? Yes/No \"\" 5000 ";
    const std::vector<Command> commands = {
        {"Parvex.dll   exec (its box, --press Yes)", parvex + "exec " + alert + "--press Yes"},
        {"Parvex.dll   edit (its editor, --press Done)", parvex + "edit " + alert + "--press Done"},
        {"C++ sample   exec (no window)", sample + "exec sm_Greet Ann"},
        {"C++ sample   exec, no --press (no window)", sample + "exec sm_Ping"},
        {"C++ sample   edit (its editor, --press Done)", sample + "edit sm_Greet Ann --press Done"},
    };
    const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
    const std::vector<const char*> settings =
        wine ? std::vector<const char*>{"Y", "N"} : std::vector<const char*>{nullptr};
    std::printf("median wall time of %d runs of parvex-host.exe, each a process of its own\n", rounds);
    for (const char* managed : settings) {
        SetManaged(managed);
        if (managed != nullptr) {
            std::printf("\nWine's windows left to a window manager (Managed=%s)%s\n", managed,
                        *managed == 'Y' ? ", Wine's default, with none running"
                                        : ", as in the tests' prefixes");
        }
        for (const Command& command : commands) {
            std::vector<double> times;
            int failed = 0;
            for (int i = 0; i < rounds; ++i) {
                const double ms = RunOnce(command.arguments);
                if (ms < 0) {
                    ++failed;
                } else {
                    times.push_back(ms);
                }
            }
            std::printf("  %-46s %7.0f ms", command.label, Median(times));
            if (failed != 0) {
                std::printf("  (%d runs failed)", failed);
            }
            std::printf("\n");
        }
    }
    SetManaged(nullptr);
    return 0;
}
