// What the tests of the built plug-in share: a fresh load of Parvex.dll registered with the stand-in host,
// and edits and runs driven from a second thread while the plug-in holds the test's main thread.
#pragma once

#include "standin/heap_watch.h"
#include "standin/modal_driver.h"
#include "standin/standin_host.h"

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace session {

constexpr int kDone = 100;
constexpr int kInputs[5] = {120, 121, 122, 123, 124};

inline std::string WindowText(HWND window) {
    std::string text(static_cast<std::size_t>(GetWindowTextLengthA(window)) + 1, '\0');
    text.resize(static_cast<std::size_t>(GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

inline void PressDone(HWND editor) {
    PostMessageA(editor, WM_COMMAND, MAKEWPARAM(kDone, BN_CLICKED), 0);
}
inline void PressCloseBox(HWND editor) {
    PostMessageA(editor, WM_SYSCOMMAND, SC_CLOSE, 0);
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

struct BoxSearch {
    DWORD process;
    HWND found;
};

inline BOOL CALLBACK MatchBox(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<BoxSearch*>(param);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char className[16] = {};
    GetClassNameA(window, className, sizeof className);
    if (process == search->process && std::strcmp(className, "#32770") == 0 && IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// A visible top-level "#32770" window of this process: the open message box.
inline HWND WaitForBox(DWORD timeoutMs = 10000) {
    BoxSearch search{GetCurrentProcessId(), nullptr};
    const DWORD start = GetTickCount();
    do {
        EnumWindows(MatchBox, reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr) {
            return search.found;
        }
        Sleep(2);
    } while (GetTickCount() - start < timeoutMs);
    return nullptr;
}

class PluginSession : public testing::Test {
  protected:
    void SetUp() override {
        standin::ClearCalls();
        standin::ClearGlobalHeapLog();
        std::string error;
        ASSERT_TRUE(standin::LoadRegisteredPlugin(standin::PathBesideExecutable("Parvex.dll"), plugin, error))
            << error;
        ASSERT_NE(standin::CreateOwnerWindow(), nullptr);
    }
    void TearDown() override {
        standin::UnwatchGlobalHeap(plugin.module);
        standin::DestroyOwnerWindow();
        standin::FreeBlock(block);
        standin::UnloadPlugin(plugin);
        standin::ClearGlobalHeapLog();
    }

    // One edit on this thread while `drive` works the open editor from a second thread and closes it. If
    // the editor never appears the test fails instead of hanging. `waitMs` bounds the wait for the editor to
    // appear and then the wait for it to settle.
    int32_t Edit(const std::function<void(HWND editor)>& drive, DWORD waitMs = 10000) {
        std::thread driver([&] {
            HWND editor = standin::WaitForWindow("Parvex Plugin", waitMs);
            if (editor == nullptr) {
                ADD_FAILURE() << "the editor never appeared";
                return;
            }
            standin::WaitForIdle(waitMs);
            drive(editor);
        });
        const int32_t result = plugin.editAction(1, block.data());
        driver.join();
        return result;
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
    standin::Block block{};
};

} // namespace session
