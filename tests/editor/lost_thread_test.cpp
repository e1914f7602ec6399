// An edit whose thread ends while its editor is open: a worker whose input is attached to the host's main
// thread, so that the host's window owns its editor, ends from inside the editor's loop (ExitThread in a
// timer of its own) or is ended from outside (TerminateThread). Windows destroys a dead thread's windows
// without telling them. What the plug-in kept for that editor must not keep the host's window disabled in
// later edits, nor stay in memory.
#include "standin/import_watch.h"
#include "tests/support/plugin_session.h"

#include <atomic>

namespace {

using namespace session;

struct LostThreadCase {
    const char* label;
    bool endsItself; // ExitThread from the editor's loop; otherwise TerminateThread from the main thread
};

void PrintTo(const LostThreadCase& c, std::ostream* os) {
    *os << c.label;
}

const LostThreadCase kLostThreadCases[] = {
    {"ExitThreadFromATimerInTheEditorsLoop", true},
    {"TerminateThreadFromTheMainThread", false},
};

struct Worker {
    standin::Plugin* plugin;
    standin::Slot* block;
    DWORD mainThread;
    bool endsItself;
};

std::atomic<HWND> g_lostEditor{nullptr}; // read by the worker's timer

void CALLBACK EndThisThread(HWND, UINT, UINT_PTR, DWORD) {
    if (g_lostEditor != nullptr) {
        ExitThread(0);
    }
}

DWORD WINAPI EditOnWorker(void* parameter) {
    const auto* worker = static_cast<const Worker*>(parameter);
    // The host's active window is this thread's too, and so the editor's owner.
    AttachThreadInput(GetCurrentThreadId(), worker->mainThread, TRUE);
    if (worker->endsItself) {
        SetTimer(nullptr, 0, 50, EndThisThread);
    }
    worker->plugin->editAction(1, worker->block);
    return 1; // the edit returned: the thread did not end inside it
}

// Handles this thread's messages (the worker's editor disables and enables the host's window from its
// thread) until `done` holds or the time is up.
template <typename Condition> bool PumpUntil(Condition done, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start >= timeoutMs) {
            return false;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    return true;
}

class LostThread : public PluginSession, public testing::WithParamInterface<LostThreadCase> {
  protected:
    void TearDown() override {
        g_lostEditor = nullptr;
        PluginSession::TearDown();
    }

    // A worker opens an editor owned by the host's window, and its thread ends while it is open.
    testing::AssertionResult LoseAnEditorsThread() {
        HWND host = standin::OwnerWindow();
        Worker worker{&plugin, workerBlock_.data(), GetCurrentThreadId(), GetParam().endsItself};
        HANDLE thread = CreateThread(nullptr, 0, EditOnWorker, &worker, 0, nullptr);
        if (thread == nullptr) {
            return testing::AssertionFailure() << "no worker thread";
        }
        // Named to the worker only once it is seen open: a worker told of the hidden editor as it is made
        // could end before the editor showed, and the case would never see it open.
        const bool opened = PumpUntil(
            [&] {
                HWND editor = FindWindowA(nullptr, "Parvex Plugin");
                if (editor == nullptr || !IsWindowVisible(editor) || IsWindowEnabled(host)) {
                    return false;
                }
                g_lostEditor = editor;
                return true;
            },
            10000);
        if (opened && !GetParam().endsItself) {
            Sleep(100);
            TerminateThread(thread, 0);
        }
        const bool ended = PumpUntil([&] { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }, 10000);
        DWORD exitCode = 0;
        GetExitCodeThread(thread, &exitCode);
        CloseHandle(thread);
        if (!opened) {
            return testing::AssertionFailure()
                   << "the worker's editor never opened with the host's window as its owner";
        }
        if (!ended) {
            return testing::AssertionFailure() << "the worker never ended";
        }
        if (exitCode != 0) {
            return testing::AssertionFailure()
                   << "the worker's edit returned instead of its thread ending inside it";
        }
        return testing::AssertionSuccess();
    }

    standin::HostBlock workerBlock_{{"Lost title", "Lost text", "Ok", "Question", "100"}};
};

TEST_P(LostThread, LeavesNeitherTheHostWindowDisabledNorAnythingOfTheEditBehind) {
    HWND host = standin::OwnerWindow();
    const standin::ImportWatch watch(plugin.module, standin::kCrtHeap | standin::kGdi | standin::kKernel);
    ASSERT_TRUE(LoseAnEditorsThread());

    // The host takes its window back, and edits on. (Wine 8 keeps the window of a terminated thread, but
    // nothing can reach it any more.)
    EnableWindow(host, TRUE);
    SetForegroundWindow(host);
    SetActiveWindow(host);
    for (int edit = 1; edit <= 3; ++edit) {
        block = standin::NewBlock({"Title", "Text", "Yes/No", "Question", "1000"});
        std::vector<std::string> shown;
        EXPECT_EQ(EditShowingTexts(shown), 1);
        EXPECT_EQ(standin::SlotText(block[0]), "Title") << "edit " << edit;
        EXPECT_TRUE(IsWindowEnabled(host)) << "the host's window stayed disabled after edit " << edit;
        EnableWindow(host, TRUE);
    }
    // The dead thread's windows went without the plug-in destroying them; its blocks and picture are the
    // plug-in's.
    for (const standin::MadeObject& left : watch.Live(standin::kCrtHeap | standin::kGdi | standin::kKernel)) {
        ADD_FAILURE() << watch.Describe(left) << " left behind";
    }
}

// With no edit after it, the plug-in's unloading gives the host's window back and frees what it kept.
TEST_P(LostThread, WhatTheDeadEditorHeldGoesWithThePluginsUnloading) {
    HWND host = standin::OwnerWindow();
    const standin::ImportWatch watch(plugin.module, standin::kCrtHeap | standin::kGdi | standin::kKernel);
    ASSERT_TRUE(LoseAnEditorsThread());
    ASSERT_FALSE(IsWindowEnabled(host));
    standin::UnloadPlugin(plugin);
    EXPECT_TRUE(IsWindowEnabled(host)) << "the host's window stayed disabled after the unloading";
    for (const standin::MadeObject& left : watch.Live(standin::kCrtHeap | standin::kGdi | standin::kKernel)) {
        ADD_FAILURE() << watch.Describe(left) << " left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, LostThread, testing::ValuesIn(kLostThreadCases),
                         [](const testing::TestParamInfo<LostThreadCase>& info) { return info.param.label; });

} // namespace
