// The in-memory dialog template and the per-thread font setting that goes into it.
#include "dialog/dialog_font.h"
#include "dialog/dialog_template.h"
#include "dialog_fixture.h"

#include <string_view>

namespace {

using namespace dialogtest;

void Append(std::vector<WORD>& words, std::u16string_view text) {
    words.insert(words.end(), text.begin(), text.end());
    words.push_back(0);
}

// Header: style, extended style, no items, position and size; then no menu and the standard class.
std::vector<WORD> Header(DWORD style, DWORD extendedStyle, short x, short y, short cx, short cy) {
    return {LOWORD(style),
            HIWORD(style),
            LOWORD(extendedStyle),
            HIWORD(extendedStyle),
            0,
            static_cast<WORD>(x),
            static_cast<WORD>(y),
            static_cast<WORD>(cx),
            static_cast<WORD>(cy),
            0,
            0};
}

TEST(DialogTemplate, IsAStandardTemplateWithTitleAndFontAndNoItems) {
    struct Case {
        DialogTemplateFields fields;
        DWORD style;
        std::u16string_view title;
        std::u16string_view face;
        bool padded;
    };
    const Case cases[] = {
        // The editor's: 32 words, already a whole number of DWORDs.
        {{WS_SYSMENU, 0, 150, 20, 260, 290, "Parvex Plugin", "Arial", 8},
         0x00080054,
         u"Parvex Plugin",
         u"Arial",
         false},
        // Shown or system-modal are taken out; a negative position and an odd length are kept and padded.
        {{WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_SYSMODAL | DS_MODALFRAME, WS_EX_TOOLWINDOW, -5, 7, 1, 2,
          "Ab", "Courier New", 11},
         0x80C000D4,
         u"Ab",
         u"Courier New",
         true},
        {{0, WS_EX_TOPMOST, 0, 0, 0, 0, "", "", 0}, 0x00000054, u"", u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "title " << c.fields.title);
        std::vector<WORD> expected = Header(c.style, c.fields.extendedStyle, static_cast<short>(c.fields.x),
                                            static_cast<short>(c.fields.y), static_cast<short>(c.fields.cx),
                                            static_cast<short>(c.fields.cy));
        Append(expected, c.title);
        expected.push_back(c.fields.points);
        Append(expected, c.face);
        if (c.padded) {
            expected.push_back(0);
        }
        const std::vector<WORD> words = WriteDialogTemplate(c.fields);
        EXPECT_EQ(words, expected);
        EXPECT_EQ(words.size() % 2, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(words.data()) % 4, 0u);
    }
}

TEST(DialogTemplate, ConvertsAnsiTextsToUtf16) {
    // 0xE9 is e-acute and 0x80 the euro sign in the Western code page, Wine's for an English or C locale.
    if (GetACP() != 1252) {
        GTEST_SKIP() << "the ANSI code page is " << GetACP();
    }
    const std::vector<WORD> words =
        WriteDialogTemplate({WS_SYSMENU, 0, 0, 0, 10, 10, "Caf\xE9 \x80", "Arial", 8});
    const std::vector<WORD> title(words.begin() + 11, words.begin() + 18);
    EXPECT_EQ(title, (std::vector<WORD>{'C', 'a', 'f', 0x00E9, ' ', 0x20AC, 0}));
}

TEST_F(DialogTest, FontSettingIsPerThreadAndKeepsAtMost31Characters) {
    const std::string longFace = "Abcdefghijklmnopqrstuvwxyz0123456789";
    SetDialogFont(longFace, 9);
    EXPECT_EQ(DialogFontFace(), longFace.substr(0, 31));
    EXPECT_EQ(DialogFontPoints(), 9);

    std::string otherFace;
    unsigned otherPoints = 0;
    std::thread other([&] {
        // A new thread starts with nothing of the first thread's setting.
        otherFace = std::string(DialogFontFace()) + "|";
        SetDialogFont("Courier New", 20);
        otherFace += std::string(DialogFontFace());
        otherPoints = DialogFontPoints();
    });
    other.join();
    EXPECT_EQ(otherFace, "|Courier New");
    EXPECT_EQ(otherPoints, 20u);
    EXPECT_EQ(DialogFontFace(), longFace.substr(0, 31)) << "another thread's setting leaves this one alone";

    // The dialog's font is made from the setting: its face and its height in pixels of the screen.
    SetDialogFont("Arial", 8);
    std::thread([] { SetDialogFont("Courier New", 20); }).join();
    HWND dialog = CreateDialogWindow(g_owner, "Font", 150, 20, 260, 290, WS_SYSMENU, 0);
    ASSERT_NE(dialog, nullptr);
    g_dialog = dialog;
    LOGFONTA font = {};
    ASSERT_NE(GetObjectA(reinterpret_cast<HFONT>(SendMessageA(dialog, WM_GETFONT, 0, 0)), sizeof font, &font),
              0);
    HDC screen = GetDC(nullptr);
    const int pixelsPerInch = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    EXPECT_STREQ(font.lfFaceName, "Arial");
    EXPECT_EQ(font.lfHeight, -MulDiv(8, pixelsPerInch, 72));
}

} // namespace
