// What --fail-each costs per failure point against one plain run of the same command: each command run
// as an author runs it, a process of its own. The plain run's median of ROUNDS, then the sweep with one
// run at a time (its wall time over its points: the cost per point on one processor), and the sweep with
// one run per processor (its whole wall time). Runs under Wine or on Windows:
//   fail_each_bench.exe [ROUNDS]
#include "standin/standin_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>

namespace {

double Now() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// One run of parvex-host.exe: its wall time in ms, or a negative number when it did not exit with 0 (or 1,
// when `oneToo`: a sweep that found points not handled). Its standard output goes to `output` when given.
double RunOnce(const std::string& arguments, const char* output = nullptr, bool oneToo = false) {
    std::string command = "\"" + standin::PathBesideExecutable("parvex-host.exe") + "\" " + arguments;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    HANDLE out =
        output ? CreateFileA(output, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr)
               : nul;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = nul;
    PROCESS_INFORMATION process{};
    const double start = Now();
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        CloseHandle(nul);
        return -1;
    }
    WaitForSingleObject(process.hProcess, 600000);
    const double elapsed = (Now() - start) * 1000;
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    for (HANDLE h : {process.hProcess, process.hThread, nul}) {
        CloseHandle(h);
    }
    if (output) {
        CloseHandle(out);
    }
    return status == 0 || (oneToo && status == 1) ? elapsed : -1;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The number of failure points the sweep's summary gives.
int Points(const char* output) {
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const std::size_t at = all.find("summary: ");
    return at == std::string::npos ? 0 : std::atoi(all.c_str() + at + 9);
}

struct Command {
    const char* what;
    std::string plugin;
    const char* arguments;
};

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    const Command commands[] = {
        {"the C++ sample's edit --press Done", "samplecpp_none.dll", "edit sm_Greet Ann --press Done"},
        {"Parvex.dll's exec --press Yes", "Parvex.dll",
         "exec zk_Tandrel Backup \"Start the backup now?\" Yes/No Question 5000 --press Yes"},
    };
    int status = 0;
    for (const Command& command : commands) {
        const std::string plugin =
            "--plugin \"" + standin::PathBesideExecutable(command.plugin.c_str()) + "\" ";
        std::vector<double> plain;
        for (int i = 0; i < rounds; ++i) {
            plain.push_back(RunOnce(plugin + command.arguments));
        }
        if (*std::min_element(plain.begin(), plain.end()) < 0) {
            std::printf("%s: a plain run failed\n", command.what);
            status = 1;
            continue;
        }
        const char* output = "fail_each_bench.out";
        const double one = RunOnce(plugin + "--fail-each --jobs 1 " + command.arguments, output, true);
        const int points = Points(output);
        const double all = RunOnce(plugin + "--fail-each " + command.arguments, output, true);
        DeleteFileA(output);
        if (one < 0 || all < 0 || points == 0) {
            std::printf("%s: the sweep failed\n", command.what);
            status = 1;
            continue;
        }
        // The sweep's own plain run comes before its points: the points share what is left.
        const double perPoint = (one - Median(plain)) / points;
        std::printf("%s: plain run %.0f ms (median of %d); sweep of %d points, one at a time: %.0f ms, "
                    "%.0f ms a point, %.2f times a plain run; one run per processor: %.0f ms\n",
                    command.what, Median(plain), rounds, points, one, perPoint, perPoint / Median(plain),
                    all);
    }
    return status;
}
