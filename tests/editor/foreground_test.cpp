// A host with a second application window, behind the one that owns the editor: however the editor closes,
// Windows activates the owner in its place, so the other window is never activated and the host's window
// keeps the foreground.
#include "tests/support/host_interference.h"
#include "tests/support/plugin_session.h"

namespace {

using namespace session;

HWND g_editor = nullptr;
int g_secondActivations = 0;

struct CloseCase {
    const char* label;
    void (*close)(HWND editor);
};

void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.label;
}

const CloseCase kCloseCases[] = {
    {"Done", PressDone},
    {"CloseBox", PressCloseBox},
    {"EndDialogByAHostTimer", [](HWND) { standin::RunOnHostTimer([] { EndDialog(g_editor, IDOK); }); }},
};

LRESULT CALLBACK SecondWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_ACTIVATE && LOWORD(wParam) != WA_INACTIVE) {
        ++g_secondActivations;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

class ForegroundOnClose : public PluginSession, public testing::WithParamInterface<CloseCase> {
  protected:
    void SetUp() override {
        PluginSession::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = SecondWindowProc;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = "ForegroundTestSecondWindow";
        RegisterClassA(&windowClass);
        second_ = CreateWindowExA(0, windowClass.lpszClassName, "Stand-in host, second window",
                                  WS_OVERLAPPEDWINDOW | WS_VISIBLE, 400, 200, 300, 200, nullptr, nullptr,
                                  windowClass.hInstance, nullptr);
        ASSERT_NE(second_, nullptr);
        // Behind the owner, so that it is the next window Windows could activate when the editor goes.
        SetWindowPos(second_, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        SetForegroundWindow(standin::OwnerWindow());
    }
    void TearDown() override {
        if (second_ != nullptr) {
            DestroyWindow(second_);
        }
        g_editor = nullptr;
        PluginSession::TearDown();
    }

    HWND second_ = nullptr;
};

TEST_P(ForegroundOnClose, TheOwnerIsActivatedInTheEditorsPlace) {
    HWND host = standin::OwnerWindow();
    ASSERT_EQ(GetForegroundWindow(), host);
    block = standin::NewBlock({"Title", "Text", "Yes/No", "Question", "1000"});
    g_secondActivations = 0;
    EXPECT_EQ(Edit([](HWND editor) {
                  g_editor = editor;
                  GetParam().close(editor);
              }),
              1);
    EXPECT_EQ(g_secondActivations, 0) << "the host's other window was activated when the editor closed";
    EXPECT_EQ(GetForegroundWindow(), host);
    EXPECT_EQ(GetActiveWindow(), host);
}

INSTANTIATE_TEST_SUITE_P(Ways, ForegroundOnClose, testing::ValuesIn(kCloseCases),
                         [](const testing::TestParamInfo<CloseCase>& info) { return info.param.label; });

} // namespace
