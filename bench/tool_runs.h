// What the benchmarks of parvex-host share: a command run as an author runs it, a process of its own with
// its output thrown away, timed on the wall clock, and the median of such runs.
#pragma once

#include "standin/standin_host.h"

#include <algorithm>
#include <string>
#include <vector>

#include <windows.h>

namespace toolruns {

inline double Now() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// One run of parvex-host.exe with these arguments, in this process's environment: its wall time in ms, or a
// negative number when it did not exit with 0 (or 1 too, when `oneToo`: a run that found what it was
// meant to). Its standard output goes to the file `output` when given, else nowhere.
inline double RunOnce(const std::string& arguments, const char* output = nullptr, bool oneToo = false) {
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
    const bool started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    DWORD status = 1;
    double elapsed = 0;
    if (started) {
        WaitForSingleObject(process.hProcess, 600000);
        elapsed = (Now() - start) * 1000;
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(nul);
    if (output != nullptr && out != INVALID_HANDLE_VALUE) {
        CloseHandle(out);
    }
    return started && (status == 0 || (oneToo && status == 1)) ? elapsed : -1;
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace toolruns
