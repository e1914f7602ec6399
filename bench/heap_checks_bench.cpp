// What parvex-host's heap checks cost (guard bytes behind every block the plug-in allocates, freed blocks
// filled and held a while, the host's blocks at the ends of their pages): each command run as an author runs
// it, a process of its own, with the checks on and with them off (PARVEX_HOST_HEAP_CHECKS=off, which only
// this benchmark sets), one after the other in every round so that a changing load falls on both alike.
// Runs under Wine or on Windows:
//   heap_checks_bench.exe [ROUNDS]
#include "bench/tool_runs.h"
#include "standin/standin_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <windows.h>

namespace {

using toolruns::Median;

// With the heap checks on or off: off is the environment's setting for the one run.
double RunOnce(const std::string& arguments, bool checks) {
    SetEnvironmentVariableA("PARVEX_HOST_HEAP_CHECKS", checks ? nullptr : "off");
    const double ms = toolruns::RunOnce(arguments);
    SetEnvironmentVariableA("PARVEX_HOST_HEAP_CHECKS", nullptr);
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string sample = "--plugin \"" + standin::PathBesideExecutable("samplecpp_none.dll") + "\" ";
    // A hundred calls, each greeting someone new: the sample makes and caches a text and a map entry for
    // each, and frees the texts it made on the way.
    const std::string script = standin::PathBesideExecutable("heap_checks_bench.txt");
    {
        std::ofstream lines(script, std::ios::binary);
        for (int i = 0; i < 100; ++i) {
            lines << "sm_Greet \"Someone with a name long enough for the heap, number " << i << "\"\n";
        }
    }
    const struct {
        const char* label;
        std::string arguments;
    } commands[] = {
        {"C++ sample exec sm_Greet Ann", sample + "exec sm_Greet Ann"},
        {"C++ sample script of 100 calls", sample + "script \"" + script + "\""},
    };
    std::printf("median wall time of %d runs of parvex-host.exe, each a process of its own\n", rounds);
    int status = 0;
    for (const auto& command : commands) {
        std::vector<double> on, off;
        int failed = 0;
        for (int i = 0; i < rounds; ++i) {
            for (bool checks : {true, false}) {
                const double ms = RunOnce(command.arguments, checks);
                if (ms < 0) {
                    ++failed;
                } else {
                    (checks ? on : off).push_back(ms);
                }
            }
        }
        const double ratio = Median(off) > 0 ? Median(on) / Median(off) : 0;
        std::printf("  %-34s checks on %6.0f ms, off %6.0f ms: %.2fx%s\n", command.label, Median(on),
                    Median(off), ratio, failed != 0 ? " (some runs failed)" : "");
        if (failed != 0) {
            status = 1;
        }
    }
    DeleteFileA(script.c_str());
    return status;
}
