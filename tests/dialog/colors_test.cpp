// The colours a control is given and how the dialog procedure answers WM_CTLCOLORSTATIC with them.
#include "dialog_fixture.h"

namespace {

using namespace dialogtest;

// Planted in a device context before the question is asked, so that a text colour still equal to
// it shows the procedure set none.
constexpr COLORREF kUntouched = RGB(1, 2, 3);

struct Answer {
    INT_PTR brush;
    COLORREF text;
    int mode;
};

// What the dialog procedure itself answers for the control, and what it did to a fresh device context.
Answer AskDialogProcedure(HWND dialog, HWND control) {
    HDC dc = CreateCompatibleDC(nullptr);
    SetTextColor(dc, kUntouched);
    SetBkMode(dc, OPAQUE);
    // Called directly, so that the procedure's raw answer is seen: 0 hands the message on to the
    // default handling. Sent as a message, it would come back with the default brush instead of 0.
    const INT_PTR brush = BuilderDialogProc(dialog, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                            reinterpret_cast<LPARAM>(control));
    const Answer answer = {brush, GetTextColor(dc), GetBkMode(dc)};
    DeleteDC(dc);
    return answer;
}

// Text and background are answered apart. The text colour is set in each row; the null brush and
// TRANSPARENT mode come with kTransparent, while another background gives 0 and leaves OPAQUE, as
// with 0x01ABCDEF.
TEST_F(DialogTest, ColorStaticAnswersFromTheControlsColors) {
    const INT_PTR nullBrush = reinterpret_cast<INT_PTR>(GetStockObject(NULL_BRUSH));
    const COLORREF windowText = GetSysColor(COLOR_WINDOWTEXT);
    // If the system's window text had the planted colour, the rows that expect it could not tell
    // it from an untouched context.
    ASSERT_NE(windowText, kUntouched);
    struct Case {
        const char* what;
        int32_t text, back;
        INT_PTR brush;
        COLORREF dcText;
        int dcMode;
    };
    const Case cases[] = {
        {"the editor's labels", kSystemColor, kTransparent, nullBrush, windowText, TRANSPARENT},
        {"a colour keeps its low 24 bits", 0x12345678, kTransparent, nullBrush, 0x00345678, TRANSPARENT},
        {"any negative text colour is the system's", kColorNotSet, kTransparent, nullBrush, windowText,
         TRANSPARENT},
        {"an opaque background is left to the default", 0x0000FF00, kColorNotSet, 0, 0x0000FF00, OPAQUE},
        {"a background colour too", -100, 0x01ABCDEF, 0, windowText, OPAQUE},
    };
    g_dialog = CreateDialogWindow(g_owner, "Colours", 150, 20, 260, 290, WS_SYSMENU, 0);
    int id = 110;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HWND label = AddControl(g_dialog, ControlKind::Label, id, "Label", nullptr, 0, 0, 50, 20, 0, 0);
        // Set twice: the second setting replaces the first.
        SetControlColors(g_dialog, id, 0x00FFFFFF, 0x00FFFFFF);
        SetControlColors(g_dialog, id, c.text, c.back);
        const Answer answer = AskDialogProcedure(g_dialog, label);
        EXPECT_EQ(answer.brush, c.brush);
        EXPECT_EQ(answer.text, c.dcText);
        EXPECT_EQ(answer.mode, c.dcMode);
        ++id;
    }
}

TEST_F(DialogTest, ColorStaticGivesNoAnswerForAControlWithoutColors) {
    g_dialog = BuildDialog();
    // One the builder did not create has no record, so setting its colours does nothing.
    HWND foreign = CreateWindowExA(0, "STATIC", "Foreign", WS_CHILD | WS_VISIBLE, 0, 0, 50, 20, g_dialog,
                                   reinterpret_cast<HMENU>(130), nullptr, nullptr);
    SetControlColors(g_dialog, 130, kSystemColor, kTransparent);
    // No control has id 999 and no dialog stands behind the null handle; both calls must pass
    // without effect.
    SetControlColors(g_dialog, 999, kSystemColor, kTransparent);
    SetControlColors(nullptr, 110, kSystemColor, kTransparent);
    for (HWND control : {GetDlgItem(g_dialog, kImageId), GetDlgItem(g_dialog, 120), GetDlgItem(g_dialog, 122),
                         GetDlgItem(g_dialog, kButtonId), foreign}) {
        SCOPED_TRACE(ClassOf(control));
        const Answer answer = AskDialogProcedure(g_dialog, control);
        // Unlike a label with a solid background, which also answers 0 but has its text colour
        // set, these controls must leave the device context as it was.
        EXPECT_EQ(answer.brush, 0);
        EXPECT_EQ(answer.text, kUntouched);
        EXPECT_EQ(answer.mode, OPAQUE);
    }
    // Through the dialog manager a label's answer reaches the control unchanged.
    HDC dc = CreateCompatibleDC(nullptr);
    // For WM_CTLCOLORSTATIC the dialog manager returns the dialog procedure's own value as the
    // message's result, instead of taking it from DWLP_MSGRESULT as it does for ordinary messages,
    // so the brush handle must come through as it is.
    const LRESULT brush = SendMessageA(g_dialog, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                       reinterpret_cast<LPARAM>(GetDlgItem(g_dialog, 110)));
    EXPECT_EQ(brush, reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH)));
    EXPECT_EQ(GetBkMode(dc), TRANSPARENT);
    DeleteDC(dc);
}

} // namespace
