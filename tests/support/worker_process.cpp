/*
 * Runs one gtest test in a child copy of this executable and collects what it prints.
 * RunWorkerTest hands the value over through the environment, waits with a limit, then reads the
 * child's output file back into lines. Say is the child's side and writes such lines.
 */
#include "tests/support/worker_process.h"

#include <cstdio>
#include <fstream>
#include <mutex>

namespace standin {

WorkerRun RunWorkerTest(const char* filter, const char* variable, const std::string& value, DWORD timeoutMs) {
    WorkerRun run;
    char exe[MAX_PATH] = {}, folder[MAX_PATH] = {}, outputPath[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    GetTempPathA(MAX_PATH, folder);
    GetTempFileNameA(folder, "pvw", 0, outputPath);

    // Its output goes to a file rather than a pipe, so that a child that writes much cannot block on it.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE output = CreateFileA(outputPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = output;
    startup.hStdError = output;
    std::string command =
        std::string("\"") + exe + "\" --gtest_filter=" + filter + " --gtest_also_run_disabled_tests";
    SetEnvironmentVariableA(variable, value.c_str());
    PROCESS_INFORMATION process{};
    run.started = CreateProcessA(exe, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                 &process) != FALSE;
    // The error code is read at once, before the calls below can overwrite it.
    run.startError = run.started ? 0 : GetLastError();
    // The child got its copy of the environment when it was created, so the variable can go from
    // this process now, and children started later do not inherit it.
    SetEnvironmentVariableA(variable, nullptr);
    CloseHandle(output);
    if (!run.started) {
        DeleteFileA(outputPath);
        return run;
    }
    run.finished = WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0;
    if (!run.finished) {
        TerminateProcess(process.hProcess, 1);
        // TerminateProcess returns before the child is gone. Waiting makes the exit code final and
        // closes the child's handle on the output file before that file is read and deleted.
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    std::ifstream lines(outputPath, std::ios::binary);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        run.lines.push_back(line);
    }
    lines.close();
    DeleteFileA(outputPath);
    return run;
}

namespace {
std::mutex g_sayMutex;
}

void Say(const char* tag, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_sayMutex);
    std::printf("%s: %s\n", tag, text.c_str());
    std::fflush(stdout);
}

} // namespace standin
