// Shared by the dialog builder's tests: a small dialog of the tests' own, an owner window that logs what
// it is sent, a callback that logs what it sees, a creation hook, and a second thread that drives the
// dialog while the modal loop runs on the test's thread.
#pragma once

#include "dialog/dialog_builder.h"
#include "dialog/dialog_internal.h"
#include "standin/modal_driver.h"
#include "standin/window_helpers.h"
#include "tests/support/opened_handles.h"
#include "tests/support/time_limit.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace dialogtest {

// What the owner window or the callback saw, with the dialog's state at that moment.
struct Event {
    char source; // 'o' the owner window, 'c' the callback
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool dialogExists;
    bool dialogVisible;
    bool ownerEnabled;
};

// What the creation hook saw of each CreateWindowExA call on the test's thread.
struct Creation {
    HWND window;
    std::string windowClass;
    bool hasText;
    std::string text;
    DWORD style;
    DWORD extendedStyle;
    int x, y, cx, cy;
    HWND parent;
    HMENU menu;
    HINSTANCE instance;
};

inline std::mutex g_eventsLock;
inline std::vector<Event> g_events;
inline HWND g_dialog = nullptr;
inline HWND g_owner = nullptr;
// What the callback answers; 0 for everything unless a test says otherwise.
inline std::function<INT_PTR(HWND, UINT, WPARAM, LPARAM)> g_answer;

inline std::vector<Creation> g_creations;
inline std::string g_refusedClass; // windows of this class are refused by the creation hook
inline HHOOK g_creationHook = nullptr;

inline void Log(char source, UINT message, WPARAM wParam, LPARAM lParam) {
    const Event event = {source,
                         message,
                         wParam,
                         lParam,
                         IsWindow(g_dialog) != FALSE,
                         IsWindowVisible(g_dialog) != FALSE,
                         IsWindowEnabled(g_owner) != FALSE};
    std::lock_guard<std::mutex> hold(g_eventsLock);
    g_events.push_back(event);
}

inline std::vector<Event> Events(char source) {
    std::lock_guard<std::mutex> hold(g_eventsLock);
    std::vector<Event> kept;
    for (const Event& e : g_events) {
        if (e.source == source) {
            kept.push_back(e);
        }
    }
    return kept;
}

inline bool CallbackSaw(UINT message, WPARAM wParam) {
    for (const Event& e : Events('c')) {
        if (e.message == message && e.wParam == wParam) {
            return true;
        }
    }
    return false;
}

inline bool CallbackSaw(UINT message, WPARAM wParam, LPARAM lParam) {
    for (const Event& e : Events('c')) {
        if (e.message == message && e.wParam == wParam && e.lParam == lParam) {
            return true;
        }
    }
    return false;
}

inline INT_PTR CALLBACK RecordingCallback(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    Log('c', message, wParam, lParam);
    return g_answer ? g_answer(dialog, message, wParam, lParam) : 0;
}

inline void LogOwner(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CANCELMODE || message == WM_ENABLE || message == WM_ENTERIDLE) {
        Log('o', message, wParam, lParam);
    }
}

using standin::ClassOf;
using standin::WindowText;

inline LRESULT CALLBACK CreationHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_CREATEWND) {
        HWND window = reinterpret_cast<HWND>(wParam);
        const CREATESTRUCTA& cs = *reinterpret_cast<CBT_CREATEWNDA*>(lParam)->lpcs;
        const bool hasText = cs.lpszName != nullptr;
        g_creations.push_back({window, ClassOf(window), hasText, hasText ? cs.lpszName : "",
                               static_cast<DWORD>(cs.style), cs.dwExStyle, cs.x, cs.y, cs.cx, cs.cy,
                               cs.hwndParent, cs.hMenu, cs.hInstance});
        if (!g_refusedClass.empty() && ClassOf(window) == g_refusedClass) {
            return 1;
        }
    }
    return CallNextHookEx(g_creationHook, code, wParam, lParam);
}

using standin::WaitUntil;

// Returns once the dialog's thread has handled every message posted to it before.
constexpr UINT kSettled = WM_APP + 99;
inline void Settle(HWND dialog) {
    static LPARAM s_marker = 0;
    const LPARAM marker = ++s_marker;
    PostMessageA(dialog, kSettled, 0, marker);
    if (!WaitUntil([marker] { return CallbackSaw(kSettled, 0, marker); })) {
        ADD_FAILURE() << "the dialog's loop did not handle a message posted to it within 2 s";
    }
}

// The keyboard focus and active window of another thread, which GetFocus cannot see.
inline GUITHREADINFO InputOf(HWND window) {
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info);
    return info;
}

struct TestControl {
    int id;
    ControlKind kind;
    const char* text;
    int x, y, width, height;
    DWORD style;
    DWORD extendedStyle;
};

// A small dialog like the editor's: a picture under everything, two labelled text boxes with a drop-down
// between them that is no tab stop, and a button.
constexpr int kImageId = 10;
constexpr int kButtonId = 100;
constexpr TestControl kTestControls[] = {
    {kImageId, ControlKind::Image, "#1", 0, 0, 260, 290, 0, 0},
    {110, ControlKind::Label, "First ", 20, 10, 120, 20, 0, 0},
    {120, ControlKind::TextBox, "", 20, 30, 200, 20, 0, WS_EX_CLIENTEDGE},
    {111, ControlKind::Label, "Choice", 20, 60, 120, 20, 0, 0},
    {122, ControlKind::ComboBox, "", 20, 77, 220, 20, CBS_DROPDOWN, WS_EX_CLIENTEDGE},
    {112, ControlKind::Label, "Second", 20, 110, 120, 20, 0, 0},
    {121, ControlKind::TextBox, "", 20, 130, 200, 20, 0, WS_EX_CLIENTEDGE},
    {kButtonId, ControlKind::Button, "Close", 90, 260, 100, 24, 0, 0},
};
inline const char* const kChoices[] = {"Zeta", "Alpha", "Mu", nullptr};

class DialogTest : public testing::Test {
  protected:
    void SetUp() override {
        handles_.emplace();
        g_owner = standin::CreateOwnerWindow();
        ASSERT_NE(g_owner, nullptr);
        standin::ObserveOwner(LogOwner);
        g_dialog = nullptr;
        g_events.clear();
        g_answer = nullptr;
        g_creations.clear();
        g_refusedClass.clear();
        g_creationHook = SetWindowsHookExA(WH_CBT, CreationHook, nullptr, GetCurrentThreadId());
        SetDialogFont("Arial", 8);
    }

    void TearDown() override {
        UnhookWindowsHookEx(g_creationHook);
        if (IsWindow(g_dialog)) {
            DestroyWindow(g_dialog);
        }
        standin::ObserveOwner({});
        standin::DestroyOwnerWindow();
        EXPECT_EQ(WindowRecordCount(), 0u) << "every record goes with its dialog";
        for (const std::string& open : handles_->StillOpen()) {
            ADD_FAILURE() << open << ", never closed";
        }
        handles_.reset();
    }

    // The dialog of these tests, owned by the owner window, hidden and not yet shown.
    HWND BuildDialog(HWND owner = g_owner) {
        g_dialog = CreateDialogWindow(owner, "Builder Test", 150, 20, 260, 290, WS_SYSMENU, 0);
        for (const TestControl& c : kTestControls) {
            const char* const* list = c.kind == ControlKind::ComboBox ? kChoices : nullptr;
            AddControl(g_dialog, c.kind, c.id, c.text, list, c.x, c.y, c.width, c.height, c.style,
                       c.extendedStyle);
            if (c.kind == ControlKind::Label) {
                SetControlColors(g_dialog, c.id, kSystemColor, kTransparent);
            }
        }
        return g_dialog;
    }

    // Runs the dialog modally on this thread while `script` drives it from a second one, starting once
    // the dialog shows. Whatever the script does, the dialog is then closed, so the loop ends; one that
    // does not ends the test in its own time.
    void RunModal(HWND dialog, const std::function<void(HWND)>& script) {
        standin::TimeLimit limit(60000, "the dialog's script did not finish");
        std::thread automation([dialog, &script, &limit] {
            if (WaitUntil([dialog] { return IsWindowVisible(dialog) != FALSE; })) {
                script(dialog);
            }
            limit.Restart(15000, "the modal loop did not return once its script was done and the close box "
                                 "was pressed");
            if (IsWindow(dialog)) {
                PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
            }
        });
        ShowDialogModal(dialog, RecordingCallback);
        automation.join();
    }

  private:
    std::optional<standin::OpenedHandles> handles_;
};

// Processes this thread's messages until `done` holds, for when another thread sends to its windows. The
// other thread may be stuck in its send, so a `done` that does not come ends the test, naming `what` did
// not happen.
template <typename Condition> void PumpUntil(Condition done, const char* what, DWORD timeoutMs = 10000) {
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start >= timeoutMs) {
            standin::EndTestProgram(std::string(what) + " within " + std::to_string(timeoutMs / 1000) + " s");
        }
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        Sleep(1);
    }
}

} // namespace dialogtest
