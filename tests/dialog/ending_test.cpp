// However a modal dialog ends, and whoever ends it, the loop returns, the owner is as it was before, and
// nothing of the dialog is left to call back into the caller: the ways the host's own code can end it (a
// timer, EndDialog, a quit, its window going), and the hiding with a minimised owner that must not end it.
// Then dialogs run modally inside one another, with one owner or two, closed in either order.
#include "dialog_fixture.h"
#include "tests/support/host_interference.h"

#include <algorithm>
#include <atomic>

namespace {

using namespace dialogtest;
using standin::RunOnHostTimer; // the host's own timer, dispatched by the dialog's loop

constexpr UINT kProbe = WM_APP + 7;
constexpr int kQuitCode = 41;

// The owner of one case: the stand-in host's window, or one of the host's own that it may destroy. The
// host's own passes its idle messages on, so that the driving jobs run during either.
HWND g_hostWindow = nullptr;
LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_ENTERIDLE) {
        return SendMessageA(standin::OwnerWindow(), message, wParam, lParam);
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

std::vector<MSG> TakeQuits() {
    std::vector<MSG> quits;
    MSG message{};
    while (quits.size() < 5 && PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        quits.push_back(message);
    }
    return quits;
}

struct EndCase {
    const char* label;
    bool refuseDestroy; // a hook refuses DestroyWindow of the dialog throughout
    bool ownHostWindow; // the owner is the host's window of the case, which the case may destroy
    void (*end)(HWND dialog);
    bool quits;     // the case posts WM_QUIT, which must come back to the test's loop
    bool ownerGoes; // the case destroys the owner
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.label;
}

const EndCase kEndCases[] = {
    {"CloseBox", false, false, [](HWND d) { PostMessageA(d, WM_SYSCOMMAND, SC_CLOSE, 0); }, false, false},
    {"DestroyWindowByAHostTimer", false, false, [](HWND) { RunOnHostTimer([] { DestroyWindow(g_dialog); }); },
     false, false},
    {"EndDialogByAHostTimer", false, false, [](HWND) { RunOnHostTimer([] { EndDialog(g_dialog, 3); }); },
     false, false},
    {"EndDialogFromAnotherThread", false, false, [](HWND d) { EndDialog(d, 3); }, false, false},
    {"QuitMessage", false, false, [](HWND) { RunOnHostTimer([] { PostQuitMessage(kQuitCode); }); }, true,
     false},
    {"QuitMessageWhileDestroyWindowFails", true, false,
     [](HWND) { RunOnHostTimer([] { PostQuitMessage(kQuitCode); }); }, true, false},
    {"CloseBoxWhileDestroyWindowFails", true, false,
     [](HWND d) { PostMessageA(d, WM_SYSCOMMAND, SC_CLOSE, 0); }, false, false},
    {"EndDialogWhileDestroyWindowFails", true, false,
     [](HWND) { RunOnHostTimer([] { EndDialog(g_dialog, 3); }); }, false, false},
    {"HiddenByAHostTimer", false, false, [](HWND) { RunOnHostTimer([] { ShowWindow(g_dialog, SW_HIDE); }); },
     false, false},
    // Neither EndDialog nor the dialog's destruction gives the owner back here: only the loop's end does.
    {"HiddenByAHostTimerWhileDestroyWindowFails", true, false,
     [](HWND) { RunOnHostTimer([] { ShowWindow(g_dialog, SW_HIDE); }); }, false, false},
    {"OwnerDestroyedByAHostTimer", false, true,
     [](HWND) { RunOnHostTimer([] { DestroyWindow(g_hostWindow); }); }, false, true},
};

class DialogEnding : public DialogTest, public testing::WithParamInterface<EndCase> {
  protected:
    void TearDown() override {
        standin::StopRefusingDestroy();
        if (g_hostWindow != nullptr && IsWindow(g_hostWindow)) {
            DestroyWindow(g_hostWindow);
        }
        g_hostWindow = nullptr;
        TakeQuits();
        DialogTest::TearDown();
    }
};

TEST_P(DialogEnding, TheLoopReturnsWithTheOwnerAsItWasAndNothingLeftToCallBack) {
    const EndCase& c = GetParam();
    HWND owner = g_owner;
    if (c.ownHostWindow) {
        g_hostWindow = standin::CreateHostWindow("DialogEndingHostWindow", HostWindowProc,
                                                 "Host window of the case", 700, 300);
        ASSERT_NE(g_hostWindow, nullptr);
        owner = g_hostWindow;
    }
    HWND dialog = BuildDialog(owner);
    ASSERT_NE(dialog, nullptr);
    if (c.refuseDestroy) {
        standin::RefuseDestroyOf(&g_dialog);
    }
    std::atomic<bool> returned{false};
    bool returnedInTime = false;
    standin::TimeLimit limit(30000, "the dialog never showed, and its loop did not return");
    std::thread driver([&] {
        if (!WaitUntil([dialog] { return IsWindowVisible(dialog) != FALSE; }, 10000)) {
            return;
        }
        standin::WaitForIdle();
        limit.Restart(30000, "the loop did not return, neither when the case ended the dialog nor when the "
                             "test destroyed it");
        c.end(dialog);
        returnedInTime = WaitUntil([&] { return returned.load(); }, 5000);
        // The loop that never ended is ended here, so that the test goes on to report it.
        for (int i = 0; !returned && i < 100; ++i) {
            standin::RunWhenIdle(
                [&] {
                    standin::StopRefusingDestroy();
                    DestroyWindow(dialog);
                },
                100);
        }
    });
    ShowDialogModal(dialog, RecordingCallback);
    returned = true;
    driver.join();
    HWND focus = GetFocus();
    const std::vector<MSG> quits = TakeQuits();
    const std::size_t seenBefore = Events('c').size();

    EXPECT_TRUE(returnedInTime) << "the loop went on after the dialog was ended";
    if (!c.ownerGoes) {
        EXPECT_TRUE(IsWindowEnabled(owner)) << "the owner stays disabled";
        EXPECT_EQ(focus, owner);
    }
    if (c.quits) {
        ASSERT_EQ(quits.size(), 1u) << "the quit must come back to the caller's loop once";
        EXPECT_EQ(quits[0].wParam, static_cast<WPARAM>(kQuitCode));
    } else {
        EXPECT_TRUE(quits.empty());
    }
    // Only a dialog that cannot be destroyed outlives the loop; one whose hook refused is still there, so
    // the case really ran against a failing DestroyWindow.
    EXPECT_EQ(IsWindow(dialog) != FALSE, c.refuseDestroy)
        << "the dialog was left behind, or the hook did not hold";
    if (IsWindow(dialog)) {
        // Hidden, and calling nobody.
        EXPECT_FALSE(IsWindowVisible(dialog));
        SendMessageA(dialog, kProbe, 0, 0);
        SendMessageA(dialog, WM_COMMAND, kButtonId, 0);
        EXPECT_EQ(Events('c').size(), seenBefore) << "the callback is still called after the loop returned";
        standin::StopRefusingDestroy();
        EXPECT_TRUE(DestroyWindow(dialog));
    }
    EXPECT_EQ(WindowRecordCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, DialogEnding, testing::ValuesIn(kEndCases),
                         [](const testing::TestParamInfo<EndCase>& info) { return info.param.label; });

// A minimised owner hides the windows it owns (the owned window is told so with SW_PARENTCLOSING) and
// shows them again when it is restored. That hiding is not the end of the dialog.
TEST_F(DialogTest, HidingWithTheOwnerDoesNotEndTheDialog) {
    HWND dialog = BuildDialog();
    bool hiddenWithOwner = false, openWhileHidden = false, shownAgain = false, ownerDisabled = false;
    RunModal(dialog, [&](HWND d) {
        standin::RunWhenIdle([] { ShowOwnedPopups(g_owner, FALSE); });
        hiddenWithOwner = !IsWindowVisible(d);
        standin::WaitForIdle();
        Sleep(200);
        standin::WaitForIdle();
        openWhileHidden = IsWindow(d) && CallbackSaw(WM_SHOWWINDOW, FALSE, SW_PARENTCLOSING);
        standin::RunWhenIdle([] { ShowOwnedPopups(g_owner, TRUE); });
        standin::WaitForIdle();
        shownAgain = IsWindowVisible(d) != FALSE;
        ownerDisabled = !IsWindowEnabled(g_owner);
        Settle(d);
    });
    EXPECT_TRUE(hiddenWithOwner) << "Windows did not hide the dialog with its owner";
    EXPECT_TRUE(openWhileHidden) << "the dialog ended when it was hidden with its owner";
    EXPECT_TRUE(shownAgain);
    EXPECT_TRUE(ownerDisabled) << "the owner was enabled while the dialog was open";
    EXPECT_TRUE(CallbackSaw(kSettled, 0)) << "the loop no longer ran the dialog";
    EXPECT_TRUE(IsWindowEnabled(g_owner));
}

// ---- Dialogs inside one another -------------------------------------------------------------------

constexpr UINT kStartInner = WM_APP + 8;

// The host's second window: it starts the inner dialog's loop when told to, as a handler of the host does.
HWND g_innerDialog = nullptr;
LRESULT CALLBACK StarterProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kStartInner) {
        ShowDialogModal(g_innerDialog, RecordingCallback);
        return 0;
    }
    return HostWindowProc(window, message, wParam, lParam);
}

struct NestCase {
    const char* label;
    bool sharedOwner;  // both dialogs have the stand-in host's window as owner
    bool outerFirst;   // the outer dialog is closed while the inner one's loop runs
    bool hostDisabled; // the host had disabled its windows before the first dialog
};

void PrintTo(const NestCase& c, std::ostream* os) {
    *os << c.label;
}

const NestCase kNestCases[] = {
    {"SharedOwnerInnerFirst", true, false, false},        {"SharedOwnerOuterFirst", true, true, false},
    {"TwoOwnersInnerFirst", false, false, false},         {"TwoOwnersOuterFirst", false, true, false},
    {"SharedDisabledOwnerInnerFirst", true, false, true}, {"SharedDisabledOwnerOuterFirst", true, true, true},
    {"TwoDisabledOwnersOuterFirst", false, true, true},
};

class NestedDialogs : public DialogTest, public testing::WithParamInterface<NestCase> {
  protected:
    void TearDown() override {
        if (g_hostWindow != nullptr && IsWindow(g_hostWindow)) {
            DestroyWindow(g_hostWindow);
        }
        g_hostWindow = nullptr;
        g_innerDialog = nullptr;
        DialogTest::TearDown();
    }
};

// While either dialog is open its owner stays disabled; once both have gone, every owner is as the host
// left it before the first.
TEST_P(NestedDialogs, EachOwnerStaysDisabledWhileADialogOfItsIsOpenAndComesBackAsItWas) {
    const NestCase& c = GetParam();
    g_hostWindow =
        standin::CreateHostWindow("NestedDialogsHostWindow", StarterProc, "Second host window", 700, 300);
    ASSERT_NE(g_hostWindow, nullptr);
    HWND outerOwner = g_owner;
    HWND innerOwner = c.sharedOwner ? g_owner : g_hostWindow;
    if (c.hostDisabled) {
        EnableWindow(outerOwner, FALSE);
        EnableWindow(innerOwner, FALSE);
    }
    HWND outer = BuildDialog(outerOwner);
    g_innerDialog = CreateDialogWindow(innerOwner, "Inner", 450, 60, 200, 120, WS_SYSMENU, 0);
    ASSERT_NE(outer, nullptr);
    ASSERT_NE(g_innerDialog, nullptr);
    HWND inner = g_innerDialog;

    struct Seen {
        bool outerOwnerEnabled, innerOwnerEnabled, open;
    };
    Seen bothOpen{}, oneOpen{};
    auto look = [&](HWND stillOpen) {
        return Seen{IsWindowEnabled(outerOwner) != FALSE, IsWindowEnabled(innerOwner) != FALSE,
                    IsWindow(stillOpen) != FALSE};
    };
    standin::TimeLimit limit(60000, "the nested dialogs did not both show, and the loop did not return");
    std::thread driver([&] {
        if (!WaitUntil([outer] { return IsWindowVisible(outer) != FALSE; }, 10000)) {
            return;
        }
        standin::WaitForIdle();
        PostMessageA(g_hostWindow, kStartInner, 0, 0);
        if (!WaitUntil([inner] { return IsWindowVisible(inner) != FALSE; }, 10000)) {
            return;
        }
        standin::WaitForIdle();
        bothOpen = look(inner);
        HWND first = c.outerFirst ? outer : inner;
        HWND second = c.outerFirst ? inner : outer;
        PostMessageA(first, WM_SYSCOMMAND, SC_CLOSE, 0);
        WaitUntil([first] { return !IsWindow(first); }, 5000);
        standin::WaitForIdle();
        oneOpen = look(second);
        limit.Restart(20000, "the loops did not both return once both dialogs had been closed");
        PostMessageA(second, WM_SYSCOMMAND, SC_CLOSE, 0);
        WaitUntil([second] { return !IsWindow(second); }, 5000);
    });
    ShowDialogModal(outer, RecordingCallback);
    driver.join();

    EXPECT_FALSE(bothOpen.outerOwnerEnabled);
    EXPECT_FALSE(bothOpen.innerOwnerEnabled);
    EXPECT_TRUE(oneOpen.open) << "closing one dialog closed the other";
    EXPECT_FALSE(c.outerFirst ? oneOpen.innerOwnerEnabled : oneOpen.outerOwnerEnabled)
        << "the owner of the dialog still open was enabled";
    EXPECT_FALSE(IsWindow(outer));
    EXPECT_FALSE(IsWindow(inner));
    EXPECT_EQ(IsWindowEnabled(outerOwner) != FALSE, !c.hostDisabled);
    EXPECT_EQ(IsWindowEnabled(innerOwner) != FALSE, !c.hostDisabled);
    EnableWindow(outerOwner, TRUE);
    EnableWindow(innerOwner, TRUE);
}

INSTANTIATE_TEST_SUITE_P(Orders, NestedDialogs, testing::ValuesIn(kNestCases),
                         [](const testing::TestParamInfo<NestCase>& info) { return info.param.label; });

} // namespace
