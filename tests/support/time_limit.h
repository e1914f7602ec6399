// A test's own time limit on a call that a fault can keep from ever returning to it (a modal loop that
// never ends, a driving thread stuck in a send): nothing can bring such a call back, so the test program
// ends with a failure that names the test and what did not happen, long before CTest's limit would end it
// without a word. Only the worker threads of the limit itself are made; what ends is this one process.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <windows.h>

namespace standin {

// Ends the test program at once, with "<Suite>.<Test> failed: <failure>" on its standard error.
[[noreturn]] inline void EndTestProgram(const std::string& failure) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "\n%s%s%s failed: %s\n", test ? test->test_suite_name() : "the program",
                 test ? "." : "", test ? test->name() : "", failure.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 1);
    for (;;) {
        Sleep(INFINITE);
    }
}

// While it lives, the program ends (EndTestProgram) once `ms` have passed without its being destroyed or
// restarted: "<what>, within the test's own limit of N s". Restart names the next step from any thread,
// such as the wait for a loop to return once the driving thread has closed its window.
class TimeLimit {
  public:
    TimeLimit(DWORD ms, std::string what) : wake_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
        InitializeCriticalSection(&lock_);
        Restart(ms, std::move(what));
        thread_ = CreateThread(nullptr, 0, Watch, this, 0, nullptr);
        if (thread_ == nullptr || wake_ == nullptr) {
            EndTestProgram("no thread or event for the test's own time limit");
        }
    }
    ~TimeLimit() {
        EnterCriticalSection(&lock_);
        over_ = true;
        LeaveCriticalSection(&lock_);
        SetEvent(wake_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        CloseHandle(wake_);
        DeleteCriticalSection(&lock_);
    }
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;

    void Restart(DWORD ms, std::string what) {
        EnterCriticalSection(&lock_);
        start_ = GetTickCount();
        ms_ = ms;
        what_ = std::move(what);
        LeaveCriticalSection(&lock_);
        if (wake_ != nullptr) {
            SetEvent(wake_);
        }
    }

  private:
    static DWORD WINAPI Watch(void* parameter) {
        auto* self = static_cast<TimeLimit*>(parameter);
        for (;;) {
            EnterCriticalSection(&self->lock_);
            if (self->over_) {
                LeaveCriticalSection(&self->lock_);
                return 0;
            }
            const DWORD passed = GetTickCount() - self->start_;
            if (passed >= self->ms_) {
                const std::string failure = self->what_ + ", within the test's own limit of " +
                                            std::to_string(self->ms_ / 1000) + " s";
                LeaveCriticalSection(&self->lock_);
                EndTestProgram(failure);
            }
            const DWORD left = self->ms_ - passed;
            LeaveCriticalSection(&self->lock_);
            WaitForSingleObject(self->wake_, left);
        }
    }

    CRITICAL_SECTION lock_;
    HANDLE wake_;
    HANDLE thread_ = nullptr;
    DWORD start_ = 0;
    DWORD ms_ = 0;
    std::string what_;
    bool over_ = false;
};

} // namespace standin
