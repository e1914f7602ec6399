// The in-memory dialog template and the per-thread font setting that goes into it.
#include "dialog_fixture.h"

#include <string_view>

namespace {

using namespace dialogtest;

struct Written {
    std::vector<WORD> words;
    bool aligned; // the storage starts on a DWORD boundary
};

Written Write(const DialogTemplateFields& fields) {
    DialogTemplate out;
    WriteDialogTemplate(fields, out);
    return {std::vector<WORD>(out.words, out.words + out.count),
            reinterpret_cast<uintptr_t>(out.words) % 4 == 0};
}

std::string_view Face() {
    static DialogFontSetting s_setting;
    s_setting = ThreadDialogFont();
    return s_setting.Face();
}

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
        const Written written = Write(c.fields);
        EXPECT_EQ(written.words, expected);
        EXPECT_EQ(written.words.size() % 2, 0u);
        EXPECT_TRUE(written.aligned);
    }
}

TEST(DialogTemplate, ConvertsAnsiTextsToUtf16) {
    // 0xE9 is e-acute and 0x80 the euro sign in the Western code page, Wine's for an English or C locale.
    if (GetACP() != 1252) {
        GTEST_SKIP() << "the ANSI code page is " << GetACP();
    }
    const std::vector<WORD> words = Write({WS_SYSMENU, 0, 0, 0, 10, 10, "Caf\xE9 \x80", "Arial", 8}).words;
    const std::vector<WORD> title(words.begin() + 11, words.begin() + 18);
    EXPECT_EQ(title, (std::vector<WORD>{'C', 'a', 'f', 0x00E9, ' ', 0x20AC, 0}));
}

TEST(DialogTemplate, ALongTitleOrFaceIsCutToFitTheFixedStorage) {
    const std::string title(kMaxTitleLength + 40, 't');
    const std::string face(kMaxFaceLength + 5, 'f');
    const std::vector<WORD> words = Write({WS_SYSMENU, 0, 0, 0, 10, 10, title, face, 8}).words;
    ASSERT_LE(words.size(), kMaxTemplateWords);
    std::vector<WORD> expected = Header(0x00080054, 0, 0, 0, 10, 10);
    expected.insert(expected.end(), kMaxTitleLength, 't');
    expected.push_back(0);
    expected.push_back(8);
    expected.insert(expected.end(), kMaxFaceLength, 'f');
    expected.push_back(0);
    if (expected.size() % 2 != 0) {
        expected.push_back(0);
    }
    EXPECT_EQ(words, expected);
}

TEST_F(DialogTest, FontSettingIsPerThreadAndKeepsWhatAFaceNameHolds) {
    const std::string longFace = "Abcdefghijklmnopqrstuvwxyz0123456789";
    SetDialogFont(longFace, 9);
    EXPECT_EQ(Face(), longFace.substr(0, 31));
    EXPECT_EQ(ThreadDialogFont().points, 9);

    std::string otherFace;
    unsigned otherPoints = 0;
    std::thread other([&] {
        // A new thread starts with nothing of the first thread's setting.
        otherFace = std::string(Face()) + "|";
        SetDialogFont("Courier New", 20);
        otherFace += std::string(Face());
        otherPoints = ThreadDialogFont().points;
    });
    other.join();
    EXPECT_EQ(otherFace, "|Courier New");
    EXPECT_EQ(otherPoints, 20u);
    EXPECT_EQ(Face(), longFace.substr(0, 31)) << "another thread's setting leaves this one alone";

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
