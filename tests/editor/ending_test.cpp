// The editor of the built Parvex.dll ended by the host's own code rather than by the author: a timer that
// destroys it or calls EndDialog, a quit while a hook will not let it be destroyed, an owner the host had
// disabled itself. nbEditAction returns, writes nothing back, and leaves nothing that points at the edit.
#include "standin/import_watch.h"
#include "standin/pe_image.h"
#include "tests/support/host_interference.h"
#include "tests/support/plugin_session.h"
#include "tests/support/time_limit.h"

#include <atomic>

namespace {

using namespace session;

constexpr int kQuitCode = 23;

HWND g_editor = nullptr; // once the driver has found it; what a refusing case's hook keeps alive

struct EndCase {
    const char* label;
    bool refuseDestroy;
    bool hostDisabledOwner; // the host had disabled its window before the edit
    void (*work)();         // run by the host's timer; none: the close box
    bool quits;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.label;
}

const EndCase kEndCases[] = {
    {"DestroyWindowByAHostTimer", false, false, [] { DestroyWindow(g_editor); }, false},
    {"EndDialogByAHostTimer", false, false, [] { EndDialog(g_editor, IDOK); }, false},
    {"QuitWhileAHookRefusesTheDestruction", true, false, [] { PostQuitMessage(kQuitCode); }, true},
    {"HiddenByAHostTimer", false, false, [] { ShowWindow(g_editor, SW_HIDE); }, false},
    // Neither EndDialog nor the editor's destruction gives the host's window back here: only the end of
    // the edit does.
    {"HiddenByAHostTimerWhileAHookRefusesTheDestruction", true, false, [] { ShowWindow(g_editor, SW_HIDE); },
     false},
    {"CloseBoxWithAnOwnerTheHostHadDisabled", false, true, nullptr, false},
    {"DestroyWindowWithAnOwnerTheHostHadDisabled", false, true, [] { DestroyWindow(g_editor); }, false},
    // As when the host's window is minimised and restored: the editor is already hidden when EndDialog
    // hides it, which Windows then does not report as a hiding.
    {"EndDialogWhileHiddenWithItsOwner", false, false,
     [] {
         ShowOwnedPopups(standin::OwnerWindow(), FALSE);
         EndDialog(g_editor, IDOK);
         ShowOwnedPopups(standin::OwnerWindow(), TRUE);
     },
     false},
};

class EditorEnding : public PluginSession, public testing::WithParamInterface<EndCase> {
  protected:
    void TearDown() override {
        standin::StopRefusingDestroy();
        MSG message;
        while (PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
        g_editor = nullptr;
        PluginSession::TearDown();
    }
};

TEST_P(EditorEnding, EndsTheEditWithoutWritingBackAndLeavesNothingPointingAtIt) {
    const EndCase& c = GetParam();
    block = standin::NewBlock({"Title", "Text", "Yes/No", "Question", "1000"});
    const standin::Block before = block;
    HWND owner = standin::OwnerWindow();
    if (c.hostDisabledOwner) {
        EnableWindow(owner, FALSE);
    }
    if (c.refuseDestroy) {
        standin::RefuseDestroyOf(&g_editor);
    }
    const standin::ImportWatch watch(plugin.module, standin::kGlobalHeap | standin::kKernel);
    std::atomic<bool> returned{false};
    bool returnedInTime = false;
    bool ownerDisabledWhileOpen = false;
    standin::TimeLimit limit(90000, "the editor never appeared, and nbEditAction did not return");
    std::thread driver([&] {
        g_editor = standin::WaitForWindow("Parvex Plugin", 60000);
        if (g_editor == nullptr) {
            ADD_FAILURE() << "the editor never appeared";
            return;
        }
        standin::WaitForIdle();
        limit.Restart(30000, "nbEditAction did not return, neither when the case ended the editor nor when "
                             "the test destroyed it");
        ownerDisabledWhileOpen = !IsWindowEnabled(owner);
        TypeInto(g_editor, {"typed, never to be written back", "", "", "", ""});
        if (c.work != nullptr) {
            standin::RunOnHostTimer(c.work);
        } else {
            PressCloseBox(g_editor);
        }
        returnedInTime = standin::WaitUntil([&] { return returned.load(); }, 5000);
        for (int i = 0; !returned && i < 100; ++i) {
            standin::RunWhenIdle(
                [] {
                    standin::StopRefusingDestroy();
                    DestroyWindow(g_editor);
                },
                100);
        }
    });
    const int32_t result = plugin.editAction(1, block.data());
    returned = true;
    driver.join();
    HWND focus = GetFocus();
    MSG quit{};
    const bool quitCame = PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;

    EXPECT_TRUE(returnedInTime) << "nbEditAction did not return when the editor was ended";
    EXPECT_EQ(result, 1);
    EXPECT_EQ(block, before) << "an edit not ended by Done wrote back";
    EXPECT_EQ(watch.Order(standin::kGlobalHeap), "");
    for (const standin::MadeObject& left : watch.Live(standin::kKernel)) {
        ADD_FAILURE() << watch.Describe(left) << " left open";
    }
    EXPECT_TRUE(ownerDisabledWhileOpen);
    EXPECT_EQ(IsWindowEnabled(owner) == FALSE, c.hostDisabledOwner) << "the owner is not as it was";
    // A window the host has disabled takes no focus.
    if (!c.hostDisabledOwner) {
        EXPECT_EQ(focus, owner);
    }
    EXPECT_EQ(quitCame, c.quits);
    if (c.quits) {
        EXPECT_EQ(quit.wParam, static_cast<WPARAM>(kQuitCode));
    }
    EXPECT_EQ(IsWindow(g_editor) != FALSE, c.refuseDestroy)
        << "the editor was left behind, or the hook did not hold";
    if (IsWindow(g_editor)) {
        EXPECT_FALSE(IsWindowVisible(g_editor));
        EXPECT_EQ(GetWindowLongA(g_editor, DWLP_USER), 0) << "the editor still points at the finished edit";
        // "Done" on what is left must not reach the edit that has returned.
        SendMessageA(g_editor, WM_COMMAND, MAKEWPARAM(kDone, BN_CLICKED), 0);
        EXPECT_EQ(block, before);
        standin::StopRefusingDestroy();
        DestroyWindow(g_editor);
    }
    EnableWindow(owner, TRUE);
}

// A host whose hook kept the editor from being destroyed still has it after the edit, and may unload the
// plug-in before it destroys that window itself: what is left must never call into the unloaded DLL, and
// nothing of the edit may be left in the plug-in.
TEST_F(EditorEnding, AnEditorThatOutlivesItsEditNeverCallsTheUnloadedPlugin) {
    block = standin::NewBlock({"Title", "Text", "Yes/No", "Question", "1000"});
    standin::RefuseDestroyOf(&g_editor);
    std::vector<std::string> heapLeft, objectsLeft;
    {
        const standin::ImportWatch watch(plugin.module, standin::kCrtHeap | standin::kGdi | standin::kKernel);
        EXPECT_EQ(Edit([](HWND editor) {
                      g_editor = editor;
                      PressCloseBox(editor);
                  }),
                  1);
        for (const standin::MadeObject& left : watch.Live(standin::kCrtHeap)) {
            heapLeft.push_back(std::to_string(left.size) + " bytes");
        }
        for (const standin::MadeObject& left : watch.Live(standin::kGdi | standin::kKernel)) {
            objectsLeft.push_back(watch.Describe(left));
        }
    }
    standin::StopRefusingDestroy();
    ASSERT_TRUE(IsWindow(g_editor)) << "the hook did not keep the editor";
    EXPECT_FALSE(IsWindowVisible(g_editor));
    EXPECT_EQ(heapLeft, std::vector<std::string>{}) << "malloc blocks the edit left";
    EXPECT_EQ(objectsLeft, std::vector<std::string>{});

    const auto* base = reinterpret_cast<const BYTE*>(plugin.module);
    const DWORD size = standin::NtHeaders(plugin.module).OptionalHeader.SizeOfImage;
    standin::UnloadPlugin(plugin);
    const auto* procedure = reinterpret_cast<const BYTE*>(GetWindowLongA(g_editor, DWLP_DLGPROC));
    ASSERT_FALSE(procedure >= base && procedure < base + size)
        << "the editor's dialog procedure is still the unloaded plug-in's";
    // The host goes on using its window: this crashed in the unloaded plug-in's code.
    EXPECT_TRUE(SendMessageA(g_editor, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("Kept by the host")));
    EXPECT_EQ(WindowText(g_editor), "Kept by the host");
    EXPECT_TRUE(DestroyWindow(g_editor));
}

INSTANTIATE_TEST_SUITE_P(Ways, EditorEnding, testing::ValuesIn(kEndCases),
                         [](const testing::TestParamInfo<EndCase>& info) { return info.param.label; });

} // namespace
