// Action 1 of the built Parvex.dll end to end: the real user32 box on the host's thread, looked at and
// answered from a second thread, and the answer arriving in the stand-in host's variable.
#include "standin/standin_host.h"
#include "standin/window_helpers.h"
#include "tests/support/host_block.h"
#include "tests/support/parvex_load.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

// Generous: Wine may stall for some ten seconds while it starts the desktop of a new session.
constexpr DWORD kBoxAppearsMs = 20000;
constexpr DWORD kBoxClosesMs = 5000;
constexpr auto kGiveUp = std::chrono::seconds(30);
// The message text's static control in the box; the icon's static is told by its SS_ICON style.
constexpr int kBoxTextId = 0xFFFF;

struct BoxCase {
    const char* name;
    std::string_view caption;
    std::string_view text;
    std::string_view style;
    std::string_view icon;
    std::vector<int> buttons; // IDs of the buttons the box shows, ascending
    LPCSTR systemIcon;        // the IDI_ icon shown, null for none
    int click;
    std::string status;
};

void PrintTo(const BoxCase& c, std::ostream* os) {
    *os << c.name;
}

// What the second thread saw of the box while it was open.
struct SeenBox {
    bool found = false;
    std::string className;
    std::string caption;
    std::string text;
    std::vector<int> buttons;
    bool iconControl = false;
    HICON icon = nullptr;
    bool topmost = false;
    bool runStillInside = false; // the host's thread had not yet come back from nbExecAction
    int writesWhileOpen = -1;
    bool clicked = false;
    bool closedByClick = false;
};

using standin::ClassOf;
using standin::TopLevelWindowsOf;
using standin::WindowText;

HWND IconControlOf(HWND box) {
    for (HWND child : standin::ChildWindowsOf(box)) {
        if (ClassOf(child) == "Static" && (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
            return child;
        }
    }
    return nullptr;
}

// A test that went wrong must not leave the host's thread blocked in a box: every dialog it shows is
// answered with each button it has, until the run comes back.
void CloseEverything(DWORD hostThread, const std::atomic<bool>& runReturned) {
    const auto end = Clock::now() + kGiveUp;
    while (!runReturned && Clock::now() < end) {
        for (HWND window : TopLevelWindowsOf(hostThread)) {
            if (ClassOf(window) != "#32770") {
                continue;
            }
            for (int id = IDOK; id <= IDCONTINUE; ++id) {
                if (GetDlgItem(window, id) != nullptr) {
                    PostMessageA(window, WM_COMMAND, id, 0);
                }
            }
            PostMessageA(window, WM_CLOSE, 0, 0);
        }
        Sleep(100);
    }
}

void Automate(DWORD hostThread, const BoxCase& c, const std::atomic<bool>& runReturned,
              const std::atomic<int>& writes, SeenBox& seen) {
    HWND box = nullptr;
    standin::WaitUntil([&] { return runReturned || (box = standin::FindVisibleBox(hostThread)) != nullptr; },
                       kBoxAppearsMs, 20);
    if (box != nullptr) {
        seen.found = true;
        seen.runStillInside = !runReturned;
        seen.writesWhileOpen = writes;
        seen.className = ClassOf(box);
        seen.caption = WindowText(box);
        seen.text = WindowText(GetDlgItem(box, kBoxTextId));
        for (int id = IDOK; id <= IDCONTINUE; ++id) {
            const HWND button = GetDlgItem(box, id);
            if (button != nullptr && IsWindowVisible(button)) {
                seen.buttons.push_back(id);
            }
        }
        if (const HWND iconControl = IconControlOf(box)) {
            seen.iconControl = true;
            seen.icon = reinterpret_cast<HICON>(SendMessageA(iconControl, STM_GETICON, 0, 0));
        }
        seen.topmost = (GetWindowLongA(box, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
        if (const HWND button = GetDlgItem(box, c.click)) {
            seen.clicked = true;
            SendMessageA(button, BM_CLICK, 0, 0);
            seen.closedByClick = standin::WaitUntil([box] { return !IsWindow(box); }, kBoxClosesMs, 20);
        }
    }
    if (!seen.closedByClick) {
        CloseEverything(hostThread, runReturned);
    }
}

class RealBox : public testing::TestWithParam<BoxCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(session::LoadParvex(plugin));
        // The desktop comes up with the process's first window; have that wait happen outside the run.
        ASSERT_NE(GetDesktopWindow(), nullptr);
    }
    void TearDown() override {
        standin::OnSetVariable(nullptr);
        standin::UnloadPlugin(plugin);
    }
    standin::Plugin plugin;
};

TEST_P(RealBox, ShowsTheAskedForBoxAndWritesTheButtonClicked) {
    const BoxCase& c = GetParam();
    // Wine does not close the box when the time-out runs out; the second thread closes it.
    standin::HostBlock block({c.caption, c.text, c.style, c.icon, "60000"});
    std::atomic<bool> runReturned{false};
    std::atomic<int> writes{0};
    standin::OnSetVariable([&writes](const standin::SetVariableCall&) { ++writes; });
    SeenBox seen;
    std::thread automation(Automate, GetCurrentThreadId(), std::cref(c), std::cref(runReturned),
                           std::cref(writes), std::ref(seen));
    const int32_t result = plugin.execAction(1, block.data());
    runReturned = true;
    automation.join();

    EXPECT_EQ(result, 1);
    ASSERT_TRUE(seen.found) << "no box appeared on the host's thread";
    EXPECT_TRUE(seen.runStillInside) << "nbExecAction returned while the box was open";
    EXPECT_EQ(seen.writesWhileOpen, 0);
    EXPECT_EQ(seen.className, "#32770");
    EXPECT_EQ(seen.caption, c.caption);
    EXPECT_EQ(seen.text, c.text);
    EXPECT_EQ(seen.buttons, c.buttons);
    EXPECT_TRUE(seen.topmost) << "a system-modal box stays on top";
    ASSERT_TRUE(seen.iconControl);
    if (c.systemIcon == nullptr) {
        EXPECT_EQ(seen.icon, nullptr);
    } else {
        EXPECT_NE(seen.icon, nullptr);
        EXPECT_EQ(seen.icon, LoadIconA(nullptr, c.systemIcon));
    }
    ASSERT_TRUE(seen.clicked) << "no button " << c.click;
    EXPECT_TRUE(seen.closedByClick);

    ASSERT_EQ(standin::Calls().setVariables.size(), 1u);
    EXPECT_EQ(standin::Calls().setVariables[0].name, "zk_MSGBox_Status");
    EXPECT_EQ(standin::Calls().setVariables[0].value, c.status);
}

const BoxCase kBoxCases[] = {
    {"YesNoQuestionAnsweredNo",
     "Parvex question",
     "Save the changes?\r\nThe old ones are lost.",
     "Yes/No",
     "Question",
     {IDYES, IDNO},
     IDI_QUESTION,
     IDNO,
     "No"},
    {"AbortRetryIgnoreExclamationAnsweredRetry",
     "Disk error",
     "The drive is not ready.",
     "Abort/Retry/Ignore",
     "Exclamation",
     {IDABORT, IDRETRY, IDIGNORE},
     IDI_EXCLAMATION,
     IDRETRY,
     "Retry"},
    {"OkInformationAnsweredOk",
     "Done",
     "All files were copied.",
     "Ok",
     "Information",
     {IDOK},
     IDI_INFORMATION,
     IDOK,
     "Ok"},
    {"YesNoCancelAsteriskShowsTheStopSign",
     "Caf\xE9 \xA9",
     "Quit now?",
     "Yes/No/Cancel",
     "Asterisk",
     {IDCANCEL, IDYES, IDNO},
     IDI_HAND,
     IDCANCEL,
     "Cancel"},
    {"OkCancelWithoutIconAnsweredOk",
     "Copy",
     "Go on?",
     "Ok/Cancel",
     "",
     {IDOK, IDCANCEL},
     nullptr,
     IDOK,
     "Ok"},
    {"EmptyStyleAndUnknownIconGiveOkAlone",
     "Plain",
     "Nothing asked for.",
     "",
     "Warning",
     {IDOK},
     nullptr,
     IDOK,
     "Ok"},
};

INSTANTIATE_TEST_SUITE_P(Boxes, RealBox, testing::ValuesIn(kBoxCases),
                         [](const testing::TestParamInfo<BoxCase>& info) { return info.param.name; });

} // namespace
