// Checks that the Wine prefix the tests run in has the fonts Windows draws its windows with. Without
// Marlett a caption's close box shows the letter "r" instead of its cross; without the faces the system
// metrics name, every caption, menu and message box falls back to whatever font Wine finds first.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

// The face a device context really draws with once the font is selected: a face that is not installed
// comes back as the one Wine fell back to.
std::string FaceDrawnFor(const LOGFONTA& wanted) {
    HDC dc = GetDC(nullptr);
    HFONT font = CreateFontIndirectA(&wanted);
    HGDIOBJ old = SelectObject(dc, font);
    char face[LF_FACESIZE] = {};
    GetTextFaceA(dc, LF_FACESIZE, face);
    SelectObject(dc, old);
    DeleteObject(font);
    ReleaseDC(nullptr, dc);
    return face;
}

int CALLBACK NoteTrueType(const LOGFONTA*, const TEXTMETRICA*, DWORD type, LPARAM found) {
    if ((type & TRUETYPE_FONTTYPE) != 0) {
        *reinterpret_cast<bool*>(found) = true;
    }
    return 1;
}

bool InstalledAsTrueType(const char* face) {
    LOGFONTA query{};
    query.lfCharSet = DEFAULT_CHARSET;
    std::strncpy(query.lfFaceName, face, LF_FACESIZE - 1);
    bool found = false;
    HDC dc = GetDC(nullptr);
    EnumFontFamiliesExA(dc, &query, NoteTrueType, reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, dc);
    return found;
}

LOGFONTA Face(const char* face) {
    LOGFONTA font{};
    font.lfHeight = -11;
    font.lfCharSet = DEFAULT_CHARSET;
    std::strncpy(font.lfFaceName, face, LF_FACESIZE - 1);
    return font;
}

TEST(Fonts, MarlettIsInstalledWithTheCaptionButtonGlyphs) {
    ASSERT_TRUE(InstalledAsTrueType("Marlett")) << "no TrueType Marlett in the prefix's fonts";
    LOGFONTA marlett = Face("Marlett");
    marlett.lfCharSet = SYMBOL_CHARSET;
    ASSERT_EQ(FaceDrawnFor(marlett), "Marlett");

    // Close, minimize, maximize and restore.
    const char buttons[] = "r012";
    WORD glyphs[4] = {};
    HDC dc = GetDC(nullptr);
    HFONT font = CreateFontIndirectA(&marlett);
    HGDIOBJ old = SelectObject(dc, font);
    EXPECT_EQ(GetGlyphIndicesA(dc, buttons, 4, glyphs, GGI_MARK_NONEXISTING_GLYPHS), 4u);
    SelectObject(dc, old);
    DeleteObject(font);
    ReleaseDC(nullptr, dc);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(glyphs[i], 0xFFFF) << "no glyph for '" << buttons[i] << "'";
    }
}

struct SystemFont {
    const char* label;
    LOGFONTA (*get)();
};

void PrintTo(const SystemFont& c, std::ostream* os) {
    *os << c.label;
}

NONCLIENTMETRICSA Metrics() {
    NONCLIENTMETRICSA metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    return metrics;
}

LOGFONTA IconTitle() {
    LOGFONTA font{};
    SystemParametersInfoA(SPI_GETICONTITLELOGFONT, sizeof font, &font, 0);
    return font;
}

LOGFONTA DefaultGui() {
    LOGFONTA font{};
    GetObjectA(GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font);
    return font;
}

const SystemFont kSystemFonts[] = {
    {"Caption", [] { return Metrics().lfCaptionFont; }},
    {"SmallCaption", [] { return Metrics().lfSmCaptionFont; }},
    {"Menu", [] { return Metrics().lfMenuFont; }},
    {"Status", [] { return Metrics().lfStatusFont; }},
    {"MessageBox", [] { return Metrics().lfMessageFont; }},
    {"IconTitle", IconTitle},
    {"DefaultGui", DefaultGui},
    {"ShellDialog", [] { return Face("MS Shell Dlg"); }},
    {"ShellDialog2", [] { return Face("MS Shell Dlg 2"); }},
};

class SystemFonts : public testing::TestWithParam<SystemFont> {};

// A face named by the system draws as itself (or as what the prefix substitutes for it, e.g. Tahoma for
// "MS Shell Dlg"), never as a fallback picked because it is missing.
TEST_P(SystemFonts, AreInstalledTrueTypeFaces) {
    const LOGFONTA font = GetParam().get();
    ASSERT_NE(font.lfFaceName[0], '\0');
    const std::string drawn = FaceDrawnFor(font);
    EXPECT_TRUE(InstalledAsTrueType(font.lfFaceName)) << font.lfFaceName << " (drawn as " << drawn << ")";
    EXPECT_EQ(drawn, font.lfFaceName);
}

INSTANTIATE_TEST_SUITE_P(Metrics, SystemFonts, testing::ValuesIn(kSystemFonts),
                         [](const testing::TestParamInfo<SystemFont>& info) { return info.param.label; });

} // namespace
