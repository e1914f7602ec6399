// Runs one hidden test of the calling test program in a child process of its own, so that a crash or a
// hang there names what it was doing and spares the test that started it; and, in that worker, the lines
// it reports back.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

namespace standin {

struct WorkerRun {
    bool started = false;
    DWORD startError = 0;  // GetLastError when it did not start
    bool finished = false; // ended by itself within the time; otherwise it was terminated
    DWORD exitCode = 0;
    std::vector<std::string> lines; // what it wrote to its standard output and error, without line ends
};

// Starts this executable with only the test `filter` (gtest's --gtest_filter, disabled tests included) and
// with the environment variable `variable` set to `value` for it alone, and waits up to `timeoutMs`.
WorkerRun RunWorkerTest(const char* filter, const char* variable, const std::string& value, DWORD timeoutMs);

// In the worker: one line for the test that started it, "<tag>: <text>", flushed at once so that a crash
// loses none; from any thread.
void Say(const char* tag, const std::string& text);

} // namespace standin
