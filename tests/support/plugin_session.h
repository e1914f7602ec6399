// What the tests of the built plug-in share: a fresh load of Parvex.dll registered with the stand-in host,
// and edits and runs driven from a second thread while the plug-in holds the test's main thread.
#pragma once

#include "standin/import_watch.h"
#include "standin/modal_driver.h"
#include "standin/standin_host.h"
#include "standin/window_helpers.h"
#include "tests/support/box_seam.h"
#include "tests/support/host_block.h"
#include "tests/support/parvex_load.h"
#include "tests/support/time_limit.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace session {

constexpr int kDone = 100;
constexpr int kInputs[5] = {120, 121, 122, 123, 124};

using standin::WaitForBox;
using standin::WindowText;

inline void PressDone(HWND editor) {
    PostMessageA(editor, WM_COMMAND, MAKEWPARAM(kDone, BN_CLICKED), 0);
}
inline void PressCloseBox(HWND editor) {
    PostMessageA(editor, WM_SYSCOMMAND, SC_CLOSE, 0);
}

// One press of `key` on `window`, down and up, as the keyboard posts it.
inline void PostKey(HWND window, WPARAM key) {
    PostMessageA(window, WM_KEYDOWN, key, 1);
    PostMessageA(window, WM_KEYUP, key, 0xC0000001);
}

// A left click at the point (x, y) of the editor's client area, posted to whatever window the dialog's own
// hit testing finds there, so that it reaches what shows at that place; gives that window.
inline HWND ClickAt(HWND editor, int x, int y) {
    HWND target = nullptr;
    POINT inTarget{};
    standin::RunWhenIdle([&] {
        POINT point{x, y};
        ClientToScreen(editor, &point);
        target = WindowFromPoint(point);
        inTarget = point;
        ScreenToClient(target, &inTarget);
    });
    const LPARAM at = MAKELPARAM(inTarget.x, inTarget.y);
    PostMessageA(target, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageA(target, WM_LBUTTONUP, 0, at);
    return target;
}

// The control IDs the focus goes to when Tab is pressed `presses` times, starting from the control `from`.
inline std::vector<int> TabVisits(HWND editor, int from, int presses) {
    std::vector<int> visited;
    standin::RunWhenIdle([&] { SetFocus(GetDlgItem(editor, from)); });
    for (int press = 0; press < presses; ++press) {
        HWND focus = nullptr;
        standin::RunWhenIdle([&] { focus = GetFocus(); });
        PostKey(focus, VK_TAB);
        standin::WaitForIdle();
        standin::RunWhenIdle([&] { visited.push_back(GetDlgCtrlID(GetFocus())); });
    }
    return visited;
}

// Sets the editor's input controls on its own thread; empty entries are left as they are.
inline void TypeInto(HWND editor, const std::vector<std::string>& texts) {
    standin::RunWhenIdle([&] {
        for (std::size_t i = 0; i < texts.size() && i < 5; ++i) {
            if (!texts[i].empty()) {
                SetWindowTextA(GetDlgItem(editor, kInputs[i]), texts[i].c_str());
            }
        }
    });
}

inline std::vector<std::string> InputTexts(HWND editor) {
    std::vector<std::string> texts;
    standin::RunWhenIdle([&] {
        for (int id : kInputs) {
            texts.push_back(WindowText(GetDlgItem(editor, id)));
        }
    });
    return texts;
}

class PluginSession : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(LoadParvex(plugin));
        ASSERT_NE(standin::CreateOwnerWindow(), nullptr);
    }
    void TearDown() override {
        standin::DestroyOwnerWindow();
        standin::UnloadPlugin(plugin);
    }

    // One edit on this thread while `drive` works the open editor from a second thread and closes it. If
    // the editor never appears the test fails instead of hanging, and an edit that never returns ends the
    // test in its own time.
    int32_t Edit(const std::function<void(HWND editor)>& drive) {
        std::atomic<bool> returned{false};
        standin::TimeLimit limit(120000, "the editor's driving did not finish");
        std::thread driver([&] {
            HWND editor = nullptr;
            standin::WaitUntil(
                [&] {
                    editor = FindWindowA(nullptr, "Parvex Plugin");
                    return (editor != nullptr && IsWindowVisible(editor)) || returned;
                },
                60000, 5);
            if (editor == nullptr || !IsWindowVisible(editor)) {
                ADD_FAILURE() << (returned ? "nbEditAction returned without showing the editor"
                                           : "the editor never appeared");
            } else {
                standin::WaitForIdle();
                drive(editor);
            }
            limit.Restart(30000, "nbEditAction did not return once the driving was done and the close box "
                                 "was pressed again and again");
            // Whatever the script did, an editor that is still open is closed, so the test ends.
            for (int i = 0; !returned && i < 6000; ++i) {
                if (HWND open = FindWindowA(nullptr, "Parvex Plugin")) {
                    PostMessageA(open, WM_SYSCOMMAND, SC_CLOSE, 0);
                }
                Sleep(10);
            }
        });
        const int32_t result = plugin.editAction(1, block.data());
        returned = true;
        driver.join();
        return result;
    }

    // One edit in which the editor's five texts are read as it shows them, then "Done" is pressed.
    int32_t EditShowingTexts(std::vector<std::string>& shown) {
        return Edit([&](HWND editor) {
            shown = InputTexts(editor);
            PressDone(editor);
        });
    }

    // One run of the action with the real box, answered by pressing the button `buttonId` from a second
    // thread once `inspect` has looked at it.
    int32_t Exec(int buttonId, const std::function<void(HWND box)>& inspect = {}) {
        std::thread answerer([&] {
            HWND box = WaitForBox();
            if (box == nullptr) {
                ADD_FAILURE() << "the box never appeared";
                return;
            }
            if (inspect) {
                inspect(box);
            }
            PostMessageA(box, WM_COMMAND, MAKEWPARAM(buttonId, BN_CLICKED), 0);
        });
        const int32_t result = plugin.execAction(1, block.data());
        answerer.join();
        return result;
    }

    standin::Plugin plugin;
    standin::HostBlock block; // freed with the fixture, after the plug-in has gone
};

} // namespace session
