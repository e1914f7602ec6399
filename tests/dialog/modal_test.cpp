// The modal loop and the dialog procedure, with the dialog driven from a second thread.
#include "dialog_fixture.h"

#include <algorithm>
#include <atomic>

namespace {

using namespace dialogtest;

std::vector<HWND> Controls(HWND dialog) {
    std::vector<HWND> controls;
    for (const TestControl& c : kTestControls) {
        controls.push_back(GetDlgItem(dialog, c.id));
    }
    return controls;
}

bool IsControlOf(HWND dialog, HWND window) {
    return window != nullptr && window != dialog && IsChild(dialog, window);
}

// Posts a key press to the control that has the focus, then waits until the loop has taken it.
void PressKey(HWND dialog, WPARAM key) {
    PostMessageA(InputOf(dialog).hwndFocus, WM_KEYDOWN, key, 1);
    Settle(dialog);
}

TEST_F(DialogTest, CallbackIsIntroducedBeforeTheDialogShowsAndNeverSeesActivation) {
    HWND dialog = BuildDialog();
    HWND focusOnShow = nullptr, focusAfterActivate = nullptr, activeOnShow = nullptr;
    RunModal(dialog, [&](HWND d) {
        WaitUntil([d] { return InputOf(d).hwndActive == d; });
        activeOnShow = InputOf(d).hwndActive;
        focusOnShow = InputOf(d).hwndFocus;
        SendMessageA(d, WM_ACTIVATE, WA_INACTIVE, 0);
        SendMessageA(d, WM_ACTIVATE, WA_ACTIVE, 0);
        SendMessageA(d, WM_ACTIVATE, WA_CLICKACTIVE, 0);
        focusAfterActivate = InputOf(d).hwndFocus;
    });
    const std::vector<Event> seen = Events('c');
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, static_cast<UINT>(WM_INITDIALOG));
    EXPECT_EQ(seen[0].wParam, reinterpret_cast<WPARAM>(dialog));
    EXPECT_EQ(seen[0].lParam, 0);
    EXPECT_EQ(seen[1].message, static_cast<UINT>(WM_SIZE));
    EXPECT_EQ(seen[1].wParam, static_cast<WPARAM>(SIZE_RESTORED));
    EXPECT_EQ(seen[1].lParam, MAKELPARAM(260, 290));
    EXPECT_FALSE(seen[0].dialogVisible);
    EXPECT_FALSE(seen[1].dialogVisible);
    EXPECT_EQ(
        std::count_if(seen.begin(), seen.end(), [](const Event& e) { return e.message == WM_INITDIALOG; }),
        1);

    EXPECT_EQ(activeOnShow, dialog) << "the dialog was activated while shown";
    EXPECT_TRUE(
        std::none_of(seen.begin(), seen.end(), [](const Event& e) { return e.message == WM_ACTIVATE; }));
    // The dialog manager would have put the focus on the first tab stop.
    EXPECT_FALSE(IsControlOf(dialog, focusOnShow));
    EXPECT_FALSE(IsControlOf(dialog, focusAfterActivate));
    EXPECT_EQ(seen.back().message, static_cast<UINT>(WM_NCDESTROY))
        << "the callback sees the dialog to its end";
}

TEST_F(DialogTest, OwnerIsDisabledWhileOpenAndEnabledAndFocusedAfterwards) {
    HWND dialog = BuildDialog();
    bool ownerEnabledWhileOpen = true;
    RunModal(dialog, [&](HWND d) {
        ownerEnabledWhileOpen = IsWindowEnabled(g_owner) != FALSE;
        WaitUntil([d] {
            const std::vector<Event> owner = Events('o');
            return std::any_of(owner.begin(), owner.end(),
                               [](const Event& e) { return e.message == WM_ENTERIDLE; });
        });
        PostMessageA(d, WM_SYSCOMMAND, SC_CLOSE, 0);
    });
    EXPECT_FALSE(ownerEnabledWhileOpen);
    EXPECT_TRUE(IsWindowEnabled(g_owner));
    EXPECT_EQ(GetFocus(), g_owner);

    const std::vector<Event> owner = Events('o');
    ASSERT_GE(owner.size(), 4u);
    // The loop's own WM_CANCELMODE, then the one that EnableWindow sends when it disables a window.
    EXPECT_EQ(owner[0].message, static_cast<UINT>(WM_CANCELMODE));
    EXPECT_EQ(owner[1].message, static_cast<UINT>(WM_CANCELMODE));
    EXPECT_TRUE(owner[0].ownerEnabled) << "cancelled before it is disabled";
    EXPECT_EQ(owner[2].message, static_cast<UINT>(WM_ENABLE));
    EXPECT_EQ(owner[2].wParam, static_cast<WPARAM>(FALSE));
    EXPECT_FALSE(owner[2].dialogVisible) << "disabled before the dialog shows";
    const auto idle =
        std::find_if(owner.begin(), owner.end(), [](const Event& e) { return e.message == WM_ENTERIDLE; });
    ASSERT_NE(idle, owner.end());
    EXPECT_EQ(idle->wParam, static_cast<WPARAM>(MSGF_DIALOGBOX));
    EXPECT_EQ(idle->lParam, reinterpret_cast<LPARAM>(dialog));
    EXPECT_TRUE(idle->dialogVisible);
    const Event& last = owner.back();
    EXPECT_EQ(last.message, static_cast<UINT>(WM_ENABLE));
    EXPECT_EQ(last.wParam, static_cast<WPARAM>(TRUE));
    EXPECT_TRUE(last.dialogExists) << "enabled before the dialog is destroyed";
}

TEST_F(DialogTest, OwnerGetsTheFocusEvenWhenNothingWouldActivateIt) {
    // A hidden owner is not what Windows activates when the dialog goes; only the loop's SetFocus gives it
    // the focus.
    ShowWindow(g_owner, SW_HIDE);
    HWND dialog = BuildDialog();
    RunModal(dialog, [](HWND d) { PostMessageA(d, WM_SYSCOMMAND, SC_CLOSE, 0); });
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(GetFocus(), g_owner);
}

TEST_F(DialogTest, NothingOfTheDialogSurvivesItsClosing) {
    HWND dialog = BuildDialog();
    const std::vector<HWND> controls = Controls(dialog);
    for (HWND control : controls) {
        ASSERT_NE(control, nullptr);
    }
    EXPECT_EQ(WindowRecordCount(), 1u + controls.size());
    const auto picture =
        reinterpret_cast<HGDIOBJ>(SendMessageA(GetDlgItem(dialog, kImageId), STM_GETIMAGE, IMAGE_BITMAP, 0));
    EXPECT_EQ(GetObjectType(picture), static_cast<DWORD>(OBJ_BITMAP));
    RunModal(dialog, [](HWND d) { PostMessageA(d, WM_SYSCOMMAND, SC_CLOSE, 0); });
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(WindowRecordCount(), 0u);
    EXPECT_EQ(GetObjectType(picture), 0u) << "the picture was deleted";
    for (HWND control : controls) {
        EXPECT_FALSE(IsWindow(control));
    }
}

TEST_F(DialogTest, OnlyTheCloseCommandCloses) {
    // Commands, keys and messages that leave the dialog open, one after the other.
    HWND dialog = BuildDialog();
    bool openAfterAll = false;
    RunModal(dialog, [&](HWND d) {
        SendMessageA(d, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(d, 120)), TRUE);
        PressKey(d, VK_ESCAPE);
        PressKey(d, VK_RETURN);
        PostMessageA(d, WM_COMMAND, IDOK, 0);
        PostMessageA(d, WM_COMMAND, IDCANCEL, 0);
        SendMessageA(d, WM_CLOSE, 0, 0);
        Settle(d);
        openAfterAll = IsWindow(d) && IsWindowVisible(d);
        PostMessageA(d, WM_SYSCOMMAND, SC_CLOSE, 0);
    });
    EXPECT_TRUE(openAfterAll);
    EXPECT_TRUE(CallbackSaw(WM_CLOSE, 0));
    std::vector<WPARAM> commands;
    for (const Event& e : Events('c')) {
        if (e.message == WM_COMMAND && (LOWORD(e.wParam) == IDOK || LOWORD(e.wParam) == IDCANCEL)) {
            commands.push_back(LOWORD(e.wParam));
        }
    }
    // Esc, Enter, the two posted commands, and the cancel that the default processing makes of WM_CLOSE.
    EXPECT_EQ(commands, (std::vector<WPARAM>{IDCANCEL, IDOK, IDOK, IDCANCEL, IDCANCEL}));
    EXPECT_FALSE(IsWindow(dialog));

    // What does close it: the close command, however it comes.
    struct Case {
        const char* what;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    const Case closers[] = {
        {"the close command", WM_SYSCOMMAND, SC_CLOSE, 0},
        {"with the low bits of the command set", WM_SYSCOMMAND, SC_CLOSE | 0x0002, 0},
        {"Alt+F4", WM_SYSKEYDOWN, VK_F4, 0x20000001},
    };
    for (const Case& c : closers) {
        SCOPED_TRACE(c.what);
        g_events.clear();
        dialog = BuildDialog();
        bool closed = false;
        RunModal(dialog, [&](HWND d) {
            PostMessageA(d, c.message, c.wParam, c.lParam);
            // Long enough for Wine, which may wait for a window manager when the dialog's window goes.
            closed = WaitUntil([d] { return !IsWindow(d); }, 10000);
        });
        EXPECT_TRUE(closed);
        EXPECT_TRUE(CallbackSaw(WM_SYSCOMMAND, c.message == WM_SYSCOMMAND ? c.wParam : SC_CLOSE));
        EXPECT_TRUE(CallbackSaw(WM_CLOSE, 0)) << "ending sends WM_CLOSE first";
    }
}

TEST_F(DialogTest, TabVisitsTheTabStopsInCreationOrder) {
    HWND dialog = BuildDialog();
    std::vector<int> visited;
    std::vector<int> backwards;
    RunModal(dialog, [&](HWND d) {
        SendMessageA(d, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(d, 120)), TRUE);
        visited.push_back(GetDlgCtrlID(InputOf(d).hwndFocus));
        for (int i = 0; i < 3; ++i) {
            PressKey(d, VK_TAB);
            visited.push_back(GetDlgCtrlID(InputOf(d).hwndFocus));
        }
        // Shift+Tab, as the dialog manager gets it: WM_NEXTDLGCTL with a nonzero wParam.
        for (int i = 0; i < 3; ++i) {
            SendMessageA(d, WM_NEXTDLGCTL, 1, FALSE);
            backwards.push_back(GetDlgCtrlID(InputOf(d).hwndFocus));
        }
    });
    EXPECT_EQ(visited, (std::vector<int>{120, 121, kButtonId, 120})) << "the drop-down is no tab stop";
    EXPECT_EQ(backwards, (std::vector<int>{kButtonId, 121, 120}));
}

TEST_F(DialogTest, CallbackAnswerIsTheResultAndSkipsTheBuildersOwnHandling) {
    const INT_PTR whiteBrush = reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
    g_answer = [whiteBrush](HWND dialog, UINT message, WPARAM, LPARAM) -> INT_PTR {
        if (message == WM_APP + 1) {
            return 0x1234;
        }
        if (message == WM_APP + 2) {
            SetWindowLongA(dialog, DWLP_MSGRESULT, 77);
            return TRUE;
        }
        if (message == WM_CTLCOLORSTATIC) {
            return whiteBrush;
        }
        return 0;
    };
    HWND dialog = BuildDialog();
    LRESULT plain = 0, kept = 0, brush = 0;
    int mode = 0;
    RunModal(dialog, [&](HWND d) {
        plain = SendMessageA(d, WM_APP + 1, 0, 0);
        kept = SendMessageA(d, WM_APP + 2, 0, 0);
        HDC dc = CreateCompatibleDC(nullptr);
        SetBkMode(dc, OPAQUE);
        brush = SendMessageA(d, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                             reinterpret_cast<LPARAM>(GetDlgItem(d, 110)));
        mode = GetBkMode(dc);
        DeleteDC(dc);
    });
    EXPECT_EQ(plain, 0x1234) << "stored as the message result for the sender";
    EXPECT_EQ(kept, 77) << "a result the callback stored itself is kept";
    EXPECT_EQ(brush, whiteBrush);
    EXPECT_EQ(mode, OPAQUE) << "the label's own colours were skipped";
}

TEST_F(DialogTest, CloseCommandTheCallbackHandlesDoesNotClose) {
    g_answer = [](HWND, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        // Handled the first time only, so that the fixture can close the dialog afterwards.
        return message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_CLOSE && !CallbackSaw(kSettled, 0) ? 1 : 0;
    };
    HWND dialog = BuildDialog();
    bool openAfterClose = false;
    RunModal(dialog, [&](HWND d) {
        PostMessageA(d, WM_SYSCOMMAND, SC_CLOSE, 0);
        Settle(d);
        openAfterClose = IsWindow(d) != FALSE;
    });
    EXPECT_TRUE(openAfterClose);
    EXPECT_FALSE(IsWindow(dialog));
}

// Only the loop of a dialog shown modally disables its owner, and only it gives the owner back: ending a
// dialog that was never shown leaves the owner as it is, enabled or disabled, also when the dialog cannot
// be destroyed.
TEST_F(DialogTest, EndingADialogThatWasNeverShownLeavesTheOwnerAlone) {
    for (const bool ownerDisabled : {true, false}) {
        SCOPED_TRACE(ownerDisabled ? "owner disabled" : "owner enabled");
        HWND dialog = BuildDialog();
        EnableWindow(g_owner, ownerDisabled ? FALSE : TRUE);
        g_events.clear();
        // A window can only be destroyed by its own thread, so ending it from another one fails.
        std::atomic<bool> done = false;
        std::thread other([&] {
            EndDialogWindow(dialog);
            done = true;
        });
        PumpUntil([&] { return done.load(); }, "ending the dialog from another thread did not return");
        other.join();
        EXPECT_TRUE(IsWindow(dialog));
        EXPECT_EQ(IsWindowEnabled(g_owner) == FALSE, ownerDisabled);
        std::vector<WPARAM> enables;
        for (const Event& e : Events('o')) {
            if (e.message == WM_ENABLE) {
                enables.push_back(e.wParam);
            }
        }
        EXPECT_EQ(enables, std::vector<WPARAM>{});
        DestroyWindow(dialog);
        EnableWindow(g_owner, TRUE);
    }
}

} // namespace
