#include "standin/modal_driver.h"

#include "standin/window_helpers.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace standin {

namespace {

struct Job {
    std::function<void()> work;
    bool done = false;
};

HWND g_owner = nullptr;
std::mutex g_mutex;
std::condition_variable g_changed;
std::deque<Job*> g_jobs;
// Wake-up markers: the last posted to the owner, the last it handled, and the last it had handled when
// WM_ENTERIDLE came.
LPARAM g_wakePosted = 0, g_wakeHandled = 0, g_wakeBeforeIdle = 0;
std::function<void(UINT, WPARAM, LPARAM)> g_observer;

void RunQueuedJobs() {
    for (;;) {
        Job* job = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_jobs.empty()) {
                return;
            }
            job = g_jobs.front();
            g_jobs.pop_front();
        }
        job->work();
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            job->done = true;
        }
        g_changed.notify_all();
    }
}

void Observe(UINT message, WPARAM wParam, LPARAM lParam) {
    std::function<void(UINT, WPARAM, LPARAM)> observer;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        observer = g_observer;
    }
    if (observer) {
        observer(message, wParam, lParam);
    }
}

LRESULT CALLBACK OwnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NULL) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_wakeHandled = lParam;
        return 0;
    }
    Observe(message, wParam, lParam);
    if (message != WM_ENTERIDLE) {
        return DefWindowProcA(window, message, wParam, lParam);
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_wakeBeforeIdle = g_wakeHandled;
    }
    g_changed.notify_all();
    RunQueuedJobs();
    return 0;
}

// A modal loop that waits for messages between its idle moments wakes on this one, empties its queue
// (the marker comes after everything posted before it) and sends WM_ENTERIDLE at once. Called with
// g_mutex held.
LPARAM WakeOwner() {
    const LPARAM marker = ++g_wakePosted;
    if (g_owner != nullptr) {
        PostMessageA(g_owner, WM_NULL, 0, marker);
    }
    return marker;
}

} // namespace

HWND CreateOwnerWindow() {
    g_owner = CreateHostWindow("StandinHostWindow", OwnerProc, "Stand-in host", 400, 300);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_wakePosted = g_wakeHandled = g_wakeBeforeIdle = 0;
    return g_owner;
}

void DestroyOwnerWindow() {
    if (g_owner != nullptr) {
        DestroyWindow(g_owner);
    }
    g_owner = nullptr;
}

HWND OwnerWindow() {
    return g_owner;
}

bool RunWhenIdle(std::function<void()> work, DWORD timeoutMs) {
    Job job{std::move(work)};
    std::unique_lock<std::mutex> lock(g_mutex);
    g_jobs.push_back(&job);
    WakeOwner();
    if (g_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return job.done; })) {
        return true;
    }
    // Never ran: take it back so that nothing refers to it once this frame is gone.
    for (auto it = g_jobs.begin(); it != g_jobs.end(); ++it) {
        if (*it == &job) {
            g_jobs.erase(it);
            return false;
        }
    }
    // Taken just now: it is running, so wait for it to finish.
    g_changed.wait(lock, [&] { return job.done; });
    return true;
}

bool WaitForIdle(DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(g_mutex);
    const LPARAM marker = WakeOwner();
    return g_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return g_wakeBeforeIdle >= marker; });
}

void ObserveOwner(std::function<void(UINT, WPARAM, LPARAM)> observer) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_observer = std::move(observer);
}

HWND WaitForWindow(const char* title, DWORD timeoutMs) {
    HWND window = nullptr;
    WaitUntil(
        [&] {
            window = FindWindowA(nullptr, title);
            return window != nullptr && IsWindowVisible(window);
        },
        timeoutMs, 5);
    return window != nullptr && IsWindowVisible(window) ? window : nullptr;
}

} // namespace standin
