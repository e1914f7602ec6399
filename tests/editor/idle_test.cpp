// The open editor while nothing happens: its thread waits instead of polling, and the host still hears
// WM_ENTERIDLE often enough to do its own idle work.
#include "tests/support/plugin_session.h"

#include <atomic>
#include <mutex>

namespace {

using namespace session;

double ThreadCpuMs(HANDLE thread) {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) {
        return -1;
    }
    const auto ms = [](const FILETIME& t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime) /
               1e4;
    };
    return ms(kernel) + ms(user);
}

double NowMs() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) * 1e3 / static_cast<double>(frequency.QuadPart);
}

struct IdleMessage {
    double atMs;
    WPARAM wParam;
    LPARAM lParam;
};

using EditorIdle = PluginSession;

TEST_F(EditorIdle, UsesLittleCpuAndStillSendsTheOwnerEnterIdle) {
    HANDLE dialogThread = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &dialogThread,
                                THREAD_QUERY_INFORMATION, FALSE, 0));
    std::mutex lock;
    std::vector<IdleMessage> idle;
    HWND editor = nullptr;
    double cpuMs = 0, elapsedMs = 0;
    Edit([&](HWND shown) {
        editor = shown;
        Sleep(300); // the first painting and the caret's start are not idling
        standin::ObserveOwner([&](UINT message, WPARAM wParam, LPARAM lParam) {
            if (message != WM_ENTERIDLE) {
                return;
            }
            std::lock_guard<std::mutex> hold(lock);
            idle.push_back({NowMs(), wParam, lParam});
        });
        const double cpu0 = ThreadCpuMs(dialogThread), t0 = NowMs();
        Sleep(2000); // Wine counts thread time in 10 ms steps: two seconds make one step 5 ms per second
        cpuMs = ThreadCpuMs(dialogThread) - cpu0;
        elapsedMs = NowMs() - t0;
        standin::ObserveOwner({});
        PressCloseBox(shown);
    });
    CloseHandle(dialogThread);

    const double perSecond = cpuMs * 1000 / elapsedMs;
    EXPECT_GE(cpuMs, 0) << "GetThreadTimes failed";
    EXPECT_LT(perSecond, 20.0) << "CPU ms per second of the editor's thread while idle (" << cpuMs
                               << " ms in " << static_cast<int>(elapsedMs) << " ms)";

    std::lock_guard<std::mutex> hold(lock);
    EXPECT_GE(static_cast<double>(idle.size()), 5 * elapsedMs / 1000)
        << "WM_ENTERIDLE messages in " << static_cast<int>(elapsedMs) << " ms";
    double longestGapMs = 0;
    for (std::size_t i = 0; i < idle.size(); ++i) {
        EXPECT_EQ(idle[i].wParam, static_cast<WPARAM>(MSGF_DIALOGBOX)) << "message " << i;
        EXPECT_EQ(idle[i].lParam, reinterpret_cast<LPARAM>(editor)) << "message " << i;
        if (i > 0) {
            longestGapMs = std::max(longestGapMs, idle[i].atMs - idle[i - 1].atMs);
        }
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_LT(longestGapMs, 400) << "the longest wait between two WM_ENTERIDLE messages";
}

} // namespace

// An edit that the owner ends while it handles WM_ENTERIDLE is over: the loop does not wait for input first.
TEST_F(EditorIdle, AnEndDuringTheOwnersIdleReturnsWithoutWaiting) {
    double fastestMs = 1e9;
    for (int edit = 0; edit < 5; ++edit) {
        std::atomic<bool> ending{false}, ended{false};
        double endedAtMs = 0;
        const int32_t result = Edit([&](HWND editor) {
            standin::ObserveOwner([&, editor](UINT message, WPARAM, LPARAM) {
                if (message == WM_ENTERIDLE && ending && !ended) {
                    SendMessageA(editor, WM_COMMAND, MAKEWPARAM(kDone, BN_CLICKED), 0);
                    // What the end left in the queue (the owner's repainting) is handled here, so
                    // that nothing but a wait could hold the loop up.
                    MSG left;
                    while (PeekMessageA(&left, nullptr, 0, 0, PM_REMOVE)) {
                        DispatchMessageA(&left);
                    }
                    endedAtMs = NowMs();
                    ended = true;
                }
            });
            ending = true;
            standin::WaitUntil([&] { return ended.load(); }, 5000);
        });
        const double returnedAtMs = NowMs();
        standin::ObserveOwner({});
        EXPECT_EQ(result, 1);
        ASSERT_TRUE(ended) << "the owner never got WM_ENTERIDLE";
        fastestMs = std::min(fastestMs, returnedAtMs - endedAtMs);
    }
    EXPECT_LT(fastestMs, 50) << "ms from the end to nbEditAction's return, the fastest of five edits";
}
