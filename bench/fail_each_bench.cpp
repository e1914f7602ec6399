// What --fail-each costs per failure point against one plain run of the same command: each command run
// as an author runs it, a process of its own. The plain run's median of ROUNDS, then the sweep with one
// run at a time (its wall time over its points: the cost per point on one processor), and the sweep with
// one run per processor (its whole wall time). Runs under Wine or on Windows:
//   fail_each_bench.exe [ROUNDS]
#include "bench/tool_runs.h"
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

using toolruns::Median;
using toolruns::RunOnce;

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
