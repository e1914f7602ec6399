// The action editor of the built Parvex.dll, opened through the stand-in host and driven from a second
// thread as an author would use it.
#include "standin/screenshot.h"
#include "tests/support/host_block.h"
#include "tests/support/plugin_session.h"
#include "tests/support/time_limit.h"

#include <atomic>

namespace {

using namespace session;
using namespace std::string_view_literals;

std::vector<std::string> ComboEntries(HWND combo) {
    std::vector<std::string> entries;
    const auto count = SendMessageA(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        std::string entry(static_cast<std::size_t>(SendMessageA(combo, CB_GETLBTEXTLEN, i, 0)), '\0');
        SendMessageA(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(entry.data()));
        entries.push_back(entry);
    }
    return entries;
}

using Editor = PluginSession;

TEST_F(Editor, AllSlotsNullStartEmptyAndDoneLeavesThemNull) {
    std::vector<std::string> shown;
    EXPECT_EQ(EditShowingTexts(shown), 1);
    EXPECT_EQ(shown, std::vector<std::string>(5, ""));
    for (standin::Slot slot : block) {
        EXPECT_EQ(slot, nullptr);
    }
    EXPECT_TRUE(standin::Calls().setVariables.empty());
    EXPECT_TRUE(standin::Calls().addActions.empty());
}

TEST_F(Editor, ShowsTheSlotTextsAndTheListsInTheirOwnOrder) {
    block = standin::NewBlock({"Backup", "Start now?", "Yes/No", "Stop sign", "5000"});
    std::vector<std::string> shown, styles, icons;
    Edit([&](HWND editor) {
        shown = InputTexts(editor);
        standin::RunWhenIdle([&] {
            styles = ComboEntries(GetDlgItem(editor, 122));
            icons = ComboEntries(GetDlgItem(editor, 123));
        });
        PressCloseBox(editor);
    });
    EXPECT_EQ(shown, (std::vector<std::string>{"Backup", "Start now?", "Yes/No", "Stop sign", "5000"}));
    EXPECT_EQ(styles,
              (std::vector<std::string>{"Ok", "Ok/Cancel", "Abort/Retry/Ignore", "Yes/No/Cancel", "Yes/No"}));
    EXPECT_EQ(icons, (std::vector<std::string>{"Information", "Question", "Exclamation", "Asterisk"}));
}

TEST_F(Editor, DoneReplacesEveryBlockWithAFreshCopyEvenWithoutChanges) {
    block = standin::NewBlock({"Title", "", "Ok", "Not an icon", "1.5e3"});
    const standin::Block before = block;
    const standin::ImportWatch watch(plugin.module, standin::kGlobalHeap);
    EXPECT_EQ(Edit([&](HWND editor) { PressDone(editor); }), 1);

    const std::vector<std::string_view> texts = {"Title", "", "Ok", "Not an icon", "1.5e3"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(standin::SlotText(block[i]), texts[i]) << "slot " << i + 1;
    }
    EXPECT_EQ(block[1], nullptr);
    EXPECT_EQ(watch.Objects(standin::kGlobalHeap, 'f'),
              (std::vector<void*>{before[0], before[2], before[3], before[4]}));
    // Slot by slot: free the old block, then allocate the new one (none for the empty text).
    EXPECT_EQ(watch.Order(standin::kGlobalHeap), "fafafafa");
    const std::vector<standin::ImportCall> allocations = watch.Calls(standin::kGlobalHeap, 'a');
    ASSERT_EQ(allocations.size(), 4u);
    EXPECT_EQ(allocations[3].size, 6u);
    EXPECT_EQ(allocations[3].flags, 0x40u);
}

TEST_F(Editor, TypedTextsAreWrittenBackUnchangedBlanksIncluded) {
    block = standin::NewBlock({"old", "old", "old", "old", "old"});
    const std::vector<std::string> typed = {"  caption with blanks  ", "Text; \"quoted\" \xe9\xfc", " Yes/No",
                                            "Question ", "&H3E8 "};
    Edit([&](HWND editor) {
        TypeInto(editor, typed);
        PressDone(editor);
    });
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(standin::SlotText(block[i]), typed[i]) << "slot " << i + 1;
    }
}

TEST_F(Editor, ALongerTextThanAnEditControlsDefaultLimitSurvivesTheRoundTrip) {
    // Letters and blanks: Wine's edit control lays out a long run of digits slowly enough to time out.
    std::string longText;
    for (int i = 0; longText.size() < 40000; ++i) {
        longText += static_cast<char>('a' + i % 26);
        longText += i % 7 == 6 ? " " : "";
    }
    block = standin::NewBlock({longText, longText, "Yes/No", "Question", longText});
    std::vector<std::string> shown;
    EditShowingTexts(shown);
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[0].size(), longText.size());
    for (int i : {0, 1, 4}) {
        EXPECT_EQ(standin::SlotText(block[i]), longText) << "slot " << i + 1;
    }
}

// The author clears a filled box: its slot is not given an empty text but left null, its old block freed.
TEST_F(Editor, ASlotEmptiedBeforeDoneBecomesNullAndItsOldBlockIsFreed) {
    block = standin::NewBlock({"Title", "Text", "Yes/No", "Question", "1000"});
    const standin::Block before = block;
    const standin::ImportWatch watch(plugin.module, standin::kGlobalHeap);
    Edit([&](HWND editor) {
        standin::RunWhenIdle([&] {
            for (int id : {120, 122, 124}) {
                SetWindowTextA(GetDlgItem(editor, id), "");
            }
        });
        PressDone(editor);
    });
    EXPECT_EQ(block[0], nullptr);
    EXPECT_EQ(standin::SlotText(block[1]), "Text");
    EXPECT_EQ(block[2], nullptr);
    EXPECT_EQ(standin::SlotText(block[3]), "Question");
    EXPECT_EQ(block[4], nullptr);
    EXPECT_EQ(watch.Objects(standin::kGlobalHeap, 'f'), (std::vector<void*>(before.begin(), before.end())));
    // Slot by slot: the old block goes; only the two kept texts get a new one.
    EXPECT_EQ(watch.Order(standin::kGlobalHeap), "ffaffaf");
}

// "Done" pressed as an author presses it, not by a WM_COMMAND made up for it.
struct DonePress {
    const char* label;
    void (*press)(HWND editor);
};

void PrintTo(const DonePress& c, std::ostream* os) {
    *os << c.label;
}

// A left click at the centre of where the button must be (90, 260, 100 by 24 in the client area).
void ClickAtItsCentre(HWND editor) {
    ClickAt(editor, 90 + 50, 260 + 12);
}

// From the last text box, Tab to "Done", then `key` on it.
void TabToDoneAndPress(HWND editor, WPARAM key) {
    HWND focus = nullptr;
    standin::RunWhenIdle([&] { SetFocus(GetDlgItem(editor, 124)); });
    PostKey(GetDlgItem(editor, 124), VK_TAB);
    standin::WaitForIdle();
    standin::RunWhenIdle([&] { focus = GetFocus(); });
    EXPECT_EQ(GetDlgCtrlID(focus), kDone) << "Tab from 124";
    PostKey(focus, key);
}

class EditorDone : public Editor, public testing::WithParamInterface<DonePress> {};

TEST_P(EditorDone, WritesTheTextsBack) {
    block = standin::NewBlock({"old", "old", "old", "old", "old"});
    const std::vector<std::string> typed = {"Backup", "Start now?", "Yes/No", "Question", "5000"};
    Edit([&](HWND editor) {
        TypeInto(editor, typed);
        GetParam().press(editor);
        for (int waited = 0; waited < 3000 && IsWindow(editor); waited += 10) {
            Sleep(10);
        }
        if (IsWindow(editor)) {
            ADD_FAILURE() << "the editor is still open";
            PressCloseBox(editor);
        }
    });
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(standin::SlotText(block[i]), typed[i]) << "slot " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Presses, EditorDone,
    testing::Values(DonePress{"ClickAtItsCentre", ClickAtItsCentre},
                    DonePress{"TabToItThenSpace", [](HWND editor) { TabToDoneAndPress(editor, VK_SPACE); }},
                    DonePress{"TabToItThenEnter", [](HWND editor) { TabToDoneAndPress(editor, VK_RETURN); }}),
    [](const testing::TestParamInfo<DonePress>& info) { return info.param.label; });

struct GoneInput {
    const char* label;
    int id;
};

void PrintTo(const GoneInput& c, std::ostream* os) {
    *os << c.label;
}

class EditorDoneWithAnInputGone : public Editor, public testing::WithParamInterface<GoneInput> {};

// The host destroys one of the inputs during the edit. "Done" then cannot read every text, and ends the
// edit as the close box does instead of writing the missing one back as empty and the others as typed.
TEST_P(EditorDoneWithAnInputGone, EndsTheEditWritingNothingBack) {
    block = standin::NewBlock({"Title", "Text", "Yes/No", "Question", "1000"});
    const standin::Block before = block;
    const standin::ImportWatch watch(plugin.module, standin::kGlobalHeap);
    bool destroyed = false, ended = false;
    const int32_t result = Edit([&](HWND editor) {
        TypeInto(editor, {"typed caption", "typed text", "Ok", "Information", "2000"});
        standin::RunWhenIdle([&] { destroyed = DestroyWindow(GetDlgItem(editor, GetParam().id)) != FALSE; });
        PressDone(editor);
        ended = standin::WaitUntil([editor] { return !IsWindow(editor); }, 3000);
    });
    ASSERT_TRUE(destroyed) << "the host could not destroy the input";
    EXPECT_TRUE(ended) << "Done did not end the edit";
    EXPECT_EQ(result, 1);
    // Compared as pointers: the blocks of a write-back would have been freed, so they are not printed.
    std::vector<std::string> now;
    for (standin::Slot slot : block) {
        now.push_back(slot != nullptr ? standin::SlotText(slot) : "(null)");
    }
    EXPECT_TRUE(block == before) << "Done wrote back without the input: the slots hold "
                                 << testing::PrintToString(now);
    EXPECT_EQ(watch.Order(standin::kGlobalHeap), "");
}

INSTANTIATE_TEST_SUITE_P(Inputs, EditorDoneWithAnInputGone,
                         testing::Values(GoneInput{"Caption", 120}, GoneInput{"Style", 122},
                                         GoneInput{"TimeOut", 124}),
                         [](const testing::TestParamInfo<GoneInput>& info) { return info.param.label; });

TEST_F(Editor, TheCloseBoxLeavesEverySlotAloneEvenAfterAnEarlierDone) {
    block = standin::NewBlock({"first", "", "Ok", "", "10"});
    Edit([&](HWND editor) { PressDone(editor); });
    const standin::Block afterDone = block;

    const standin::ImportWatch watch(plugin.module, standin::kGlobalHeap);
    EXPECT_EQ(Edit([&](HWND editor) {
                  standin::RunWhenIdle([&] { SetWindowTextA(GetDlgItem(editor, 120), "changed"); });
                  PressCloseBox(editor);
              }),
              1);
    EXPECT_EQ(block, afterDone);
    EXPECT_EQ(standin::SlotText(block[0]), "first");
    EXPECT_TRUE(watch.Order(standin::kGlobalHeap).empty());
}

struct KeyCase {
    const char* label;
    int focusId;
    WPARAM key;
    WORD command; // what the dialog makes of the key
};

// The commands that no control sent (the dialog's own, made of keys) to the editor's dialog on this
// thread, so a test knows its key really arrived.
HHOOK g_commandHook = nullptr;
std::vector<WORD> g_commands;
LRESULT CALLBACK WatchCommands(int code, WPARAM wParam, LPARAM lParam) {
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && sent->message == WM_COMMAND && sent->lParam == 0 &&
        standin::TitleOf(sent->hwnd) == "Parvex Plugin") {
        g_commands.push_back(LOWORD(sent->wParam));
    }
    return CallNextHookEx(g_commandHook, code, wParam, lParam);
}

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.label;
}

class EditorKeys : public Editor, public testing::WithParamInterface<KeyCase> {};

// Enter arrives as IDOK and Esc as IDCANCEL; neither is "Done" and neither closes the editor.
TEST_P(EditorKeys, LeaveTheEditorOpenAndWriteNothing) {
    block = standin::NewBlock({"keep", "", "", "", ""});
    const standin::Block before = block;
    bool openAfterKey = false;
    std::vector<WORD> commandsAfterKey;
    g_commands.clear();
    g_commandHook = SetWindowsHookExA(WH_CALLWNDPROC, WatchCommands, nullptr, GetCurrentThreadId());
    ASSERT_NE(g_commandHook, nullptr);
    Edit([&](HWND editor) {
        HWND target = GetDlgItem(editor, GetParam().focusId);
        standin::RunWhenIdle([&] { SetFocus(target); });
        PostKey(target, GetParam().key);
        standin::WaitForIdle();
        standin::RunWhenIdle([&] { commandsAfterKey = g_commands; });
        openAfterKey = IsWindow(editor) && IsWindowVisible(editor);
        PressCloseBox(editor);
    });
    UnhookWindowsHookEx(g_commandHook);
    g_commandHook = nullptr;
    EXPECT_EQ(commandsAfterKey, std::vector<WORD>{GetParam().command})
        << "the key did not reach the dialog as its command";
    EXPECT_TRUE(openAfterKey);
    EXPECT_EQ(block, before);
}

INSTANTIATE_TEST_SUITE_P(Keys, EditorKeys,
                         testing::Values(KeyCase{"EnterInCaption", 120, VK_RETURN, IDOK},
                                         KeyCase{"EnterInTimeOut", 124, VK_RETURN, IDOK},
                                         KeyCase{"EscapeInText", 121, VK_ESCAPE, IDCANCEL}),
                         [](const testing::TestParamInfo<KeyCase>& info) { return info.param.label; });

TEST_F(Editor, TabVisitsTheTextBoxesAndDoneButNotTheComboBoxes) {
    std::vector<int> visited;
    Edit([&](HWND editor) {
        visited = TabVisits(editor, 120, 4);
        PressCloseBox(editor);
    });
    EXPECT_EQ(visited, (std::vector<int>{121, 124, kDone, 120}));
}

TEST_F(Editor, EveryEditListsTheStylesAndIcons) {
    for (int edit = 0; edit < 2; ++edit) {
        std::size_t styles = 0, icons = 0;
        Edit([&](HWND editor) {
            standin::RunWhenIdle([&] {
                styles = ComboEntries(GetDlgItem(editor, 122)).size();
                icons = ComboEntries(GetDlgItem(editor, 123)).size();
            });
            PressDone(editor);
        });
        EXPECT_EQ(styles, 5u) << "edit " << edit + 1;
        EXPECT_EQ(icons, 4u) << "edit " << edit + 1;
    }
}

TEST_F(Editor, IsTheParvexPluginWindowOwnedByTheActiveWindowAtItsFixedPlace) {
    HWND owner = nullptr;
    RECT outer{}, client{};
    bool ownerDisabled = false;
    Edit([&](HWND editor) {
        owner = GetWindow(editor, GW_OWNER);
        GetWindowRect(editor, &outer);
        GetClientRect(editor, &client);
        ownerDisabled = !IsWindowEnabled(standin::OwnerWindow());
        PressCloseBox(editor);
    });
    EXPECT_EQ(owner, standin::OwnerWindow());
    EXPECT_TRUE(ownerDisabled);
    EXPECT_TRUE(IsWindowEnabled(standin::OwnerWindow()));
    EXPECT_EQ(outer.left, 150);
    EXPECT_EQ(outer.top, 20);
    EXPECT_EQ(client.right, 260);
    EXPECT_EQ(client.bottom, 290);
}

// What an author sees: the gradient, cyan on the left to lilac on the right, showing right beside the
// labels' letters.
TEST_F(Editor, LabelsAreDrawnStraightOverTheGradient) {
    struct Label {
        int id, x, y;
        SIZE cell; // the extent of its text in its own font: where a filled text background would show
    };
    std::vector<Label> labels = {
        {110, 20, 10, {}}, {111, 20, 60, {}}, {112, 20, 110, {}}, {113, 20, 160, {}}, {114, 20, 210, {}}};
    standin::Picture shot;
    Edit([&](HWND editor) {
        standin::RunWhenIdle([&] {
            UpdateWindow(editor);
            for (Label& label : labels) {
                HWND control = GetDlgItem(editor, label.id);
                const std::string text = WindowText(control);
                HDC dc = GetDC(control);
                const HGDIOBJ old =
                    SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageA(control, WM_GETFONT, 0, 0)));
                GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &label.cell);
                SelectObject(dc, old);
                ReleaseDC(control, dc);
            }
        });
        standin::WaitForIdle();
        shot = standin::CaptureClientArea(editor);
        PressCloseBox(editor);
    });
    ASSERT_EQ(shot.width, 260);
    ASSERT_EQ(shot.height, 290);
    EXPECT_TRUE(standin::WritePng("editor.png", shot))
        << "the screenshot is kept beside the tests as editor.png";

    const standin::Rgb left = standin::PixelAt(shot, 1, 4), right = standin::PixelAt(shot, 258, 4);
    EXPECT_LT(left.r, 30);
    EXPECT_GT(left.g, 240);
    EXPECT_EQ(left.b, 255);
    EXPECT_GT(right.r, 230);
    EXPECT_LT(right.g, 190);
    EXPECT_EQ(right.b, 255);

    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    const standin::Rgb grey{GetRValue(face), GetGValue(face), GetBValue(face)};
    // Inside label 110 ("MSG Caption ", 20..140 by 10..30): after its letters, and between them, the
    // pixels are those of the gradient in the same column above the label.
    const POINT besideLetters[] = {{22, 28}, {60, 28}, {100, 15}, {130, 15}, {138, 12}};
    for (const POINT& p : besideLetters) {
        const standin::Rgb above = standin::PixelAt(shot, p.x, 4);
        const standin::Rgb inLabel = standin::PixelAt(shot, p.x, p.y);
        EXPECT_EQ(inLabel, above) << "at " << p.x << "," << p.y;
        EXPECT_FALSE(inLabel == grey) << "at " << p.x << "," << p.y;
    }

    // Within each label's letter cells, around and between the strokes: the gradient of the column, or
    // ink blended into it, which darkens it. A text background, of any colour the dialog or a device
    // context would bring, is lighter than the gradient in red or green somewhere.
    for (const Label& label : labels) {
        SCOPED_TRACE(testing::Message() << "label " << label.id);
        ASSERT_GT(label.cell.cx, 20);
        ASSERT_GT(label.cell.cy, 8);
        int gradient = 0, ink = 0, lighter = 0;
        POINT firstLighter{-1, -1};
        for (int y = label.y; y < label.y + label.cell.cy; ++y) {
            for (int x = label.x; x < label.x + label.cell.cx; ++x) {
                const standin::Rgb above = standin::PixelAt(shot, x, 4), here = standin::PixelAt(shot, x, y);
                if (here == above) {
                    ++gradient;
                } else if (here.r <= above.r && here.g <= above.g && here.b <= above.b) {
                    ++ink;
                } else if (lighter++ == 0) {
                    firstLighter = {x, y};
                }
            }
        }
        EXPECT_EQ(lighter, 0) << "first at " << firstLighter.x << "," << firstLighter.y;
        const int cells = label.cell.cx * label.cell.cy;
        EXPECT_GT(gradient, cells / 3) << "the gradient shows between the strokes";
        EXPECT_GT(ink, cells / 20) << "the letters are drawn";
    }
}

} // namespace

namespace {

// A close sent (not posted) from another thread is handled while the loop looks at an empty queue; the
// edit must still come back to the host instead of idling on.
TEST_F(Editor, ACloseSentFromAnotherThreadEndsTheEdit) {
    std::atomic<bool> returned{false};
    const DWORD hostThread = GetCurrentThreadId();
    const standin::TimeLimit limit(30000, "nbEditAction did not return after its dialog was closed from "
                                          "another thread, nor after a message posted to its thread");
    std::thread driver([&] {
        HWND editor = standin::WaitForWindow("Parvex Plugin");
        ASSERT_NE(editor, nullptr);
        standin::WaitForIdle();
        DWORD_PTR answer = 0;
        SendMessageTimeoutA(editor, WM_SYSCOMMAND, SC_CLOSE, 0, SMTO_BLOCK, 5000, &answer);
        for (int waited = 0; waited < 3000 && !returned; waited += 10) {
            Sleep(10);
        }
        if (!returned) {
            ADD_FAILURE() << "nbEditAction did not return after its dialog was destroyed";
            // Any posted message lets the loop see that the dialog is gone.
            PostThreadMessageA(hostThread, WM_NULL, 0, 0);
        }
    });
    EXPECT_EQ(plugin.editAction(1, block.data()), 1);
    returned = true;
    driver.join();
}

} // namespace
