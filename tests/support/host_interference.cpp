/*
 * Refuses a window's destruction through a CBT hook on one thread, and runs work from a timer
 * callback. Neither callback receives a context argument, so the target, the hook and the work
 * reach them through globals.
 */
#include "tests/support/host_interference.h"

#include "standin/modal_driver.h"

namespace standin {

namespace {

HHOOK g_refuseHook = nullptr;
const HWND* g_refused = nullptr;

LRESULT CALLBACK RefuseDestroy(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_DESTROYWND && reinterpret_cast<HWND>(wParam) == *g_refused) {
        return 1;
    }
    return CallNextHookEx(g_refuseHook, code, wParam, lParam);
}

void (*g_timerWork)() = nullptr;

void CALLBACK OnTimer(HWND, UINT, UINT_PTR id, DWORD) {
    // A timer repeats until it is killed, so it goes first: work that runs a message loop of its
    // own is then not started again from inside itself.
    KillTimer(nullptr, id);
    if (g_timerWork != nullptr) {
        g_timerWork();
    }
}

} // namespace

void RefuseDestroyOf(const HWND* target) {
    g_refused = target;
    g_refuseHook = SetWindowsHookExA(WH_CBT, RefuseDestroy, nullptr, GetCurrentThreadId());
}

void StopRefusingDestroy() {
    if (g_refuseHook != nullptr) {
        UnhookWindowsHookEx(g_refuseHook);
        g_refuseHook = nullptr;
    }
}

void RunOnHostTimer(void (*work)()) {
    g_timerWork = work;
    RunWhenIdle([] { SetTimer(nullptr, 0, 1, OnTimer); });
}

} // namespace standin
