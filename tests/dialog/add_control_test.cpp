// Controls: window class and styles per kind, their texts, fonts and places, combo lists, the default
// button, the stretched picture, and a control that cannot be created.
#include "dialog_fixture.h"

#include "host/plugin_module.h"
#include "resources/background_colours.h"

#include <cstdint>

namespace {

using namespace dialogtest;

// Finds the recorded creation of a window by its handle, or null when none was recorded. The
// result points into g_creations, so it has to be used before that list is cleared or grows. If a
// handle were recorded twice, the earlier entry would win.
const Creation* CreationOf(HWND window) {
    for (const Creation& c : g_creations) {
        if (c.window == window) {
            return &c;
        }
    }
    return nullptr;
}

// Puts one control per row into a single dialog and checks it twice: the arguments recorded when
// the window was created against the created values, then the live window against the kept values.
// The two differ for the text box asked for with WS_BORDER: created with 0x50800002, it keeps
// 0x50000002.
TEST_F(DialogTest, EachKindGetsItsClassAndStyles) {
    struct Case {
        ControlKind kind;
        DWORD style, extendedStyle; // requested
        const char* text;
        const char* windowClass;
        DWORD createdStyle, createdExtendedStyle;
        const char* windowText;
        // What the window keeps of them: an edit control trades a plain border for its own, and a combo
        // box may keep its client edge (Windows) or draw it around its edit field instead (Wine).
        DWORD keptStyle, keptExtendedStyle;
    };
    // Not a style to compare with but a marker: a row holding it takes the branch below that
    // accepts either outcome, while the other rows need an exact match.
    constexpr DWORD kClientEdgeOrNone = 0xFFFFFFFF; // kept: 0 or WS_EX_CLIENTEDGE
    const Case cases[] = {
        // The editor's requests.
        {ControlKind::Image, 0, 0, "#1", "Static", 0x5000000E, 0, "", 0x5000000E, 0},
        {ControlKind::Label, 0, 0, "MSG Caption ", "Static", 0x50000000, 0, "MSG Caption ", 0x50000000, 0},
        {ControlKind::TextBox, 0, 0x200, "", "Edit", 0x50010080, 0x200, "", 0x50010080, 0x200},
        {ControlKind::ComboBox, 0x0002, 0x200, "", "ComboBox", 0x50000002, 0x200, "", 0x50000002,
         kClientEdgeOrNone},
        {ControlKind::Button, 0, 0, "Done", "Button", 0x50010000, 0, "Done", 0x50010000, 0},
        // The default border of a text box always turns into the client edge.
        {ControlKind::TextBox, 0, 0, "typed", "Edit", 0x50010080, 0x200, "typed", 0x50010080, 0x200},
        // A requested style replaces the default; only the child and visible bits are added.
        {ControlKind::TextBox, WS_BORDER | ES_RIGHT, 0, "", "Edit", 0x50800002, 0, "", 0x50000002, 0},
        {ControlKind::ComboBox, 0, 0, "", "ComboBox", 0x50010102, 0, "", 0x50010102, 0},
        {ControlKind::Label, SS_CENTER, WS_EX_TRANSPARENT, "Mid", "Static", 0x50000001, WS_EX_TRANSPARENT,
         "Mid", 0x50000001, WS_EX_TRANSPARENT},
        {ControlKind::Image, SS_BITMAP | SS_CENTERIMAGE, 0, "#1", "Static", 0x5000020E, 0, "", 0x5000020E, 0},
    };
    g_dialog = CreateDialogWindow(g_owner, "Kinds", 150, 20, 260, 290, WS_SYSMENU, 0);
    ASSERT_NE(g_dialog, nullptr);
    // Controls with a text must report this very handle. WM_GETFONT answers null for the system
    // font, so without the check for null a dialog and controls left without a font would agree
    // and pass.
    const HFONT dialogFont = reinterpret_cast<HFONT>(SendMessageA(g_dialog, WM_GETFONT, 0, 0));
    ASSERT_NE(dialogFont, nullptr);
    int id = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "control " << id);
        HWND control =
            AddControl(g_dialog, c.kind, id, c.text, nullptr, 5, 6, 70, 30, c.style, c.extendedStyle);
        ASSERT_NE(control, nullptr);
        // Looked up by handle instead of taking the latest entry, because creating a combo box can
        // create further windows inside it.
        const Creation* created = CreationOf(control);
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(created->windowClass, c.windowClass);
        EXPECT_EQ(created->style, c.createdStyle);
        EXPECT_EQ(created->extendedStyle, c.createdExtendedStyle);
        EXPECT_EQ(created->hasText, c.kind != ControlKind::Image) << "an image is created without a text";
        EXPECT_EQ(created->text, c.kind == ControlKind::Image ? "" : c.text);
        EXPECT_EQ(created->parent, g_dialog);
        // For a child window the menu argument of the creation call carries the control id,
        // widened to pointer size.
        EXPECT_EQ(created->menu, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)));
        EXPECT_EQ(created->instance, PluginModule());
        EXPECT_EQ((std::vector<int>{created->x, created->y, created->cx, created->cy}),
                  (std::vector<int>{5, 6, 70, 30}))
            << "client pixels, unchanged";

        EXPECT_EQ(GetDlgItem(g_dialog, id), control);
        EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(control, GWL_STYLE)), c.keptStyle);
        const auto keptExtendedStyle = static_cast<DWORD>(GetWindowLongA(control, GWL_EXSTYLE));
        if (c.keptExtendedStyle == kClientEdgeOrNone) {
            EXPECT_TRUE(keptExtendedStyle == 0 || keptExtendedStyle == WS_EX_CLIENTEDGE)
                << std::hex << "0x" << keptExtendedStyle;
        } else {
            EXPECT_EQ(keptExtendedStyle, c.keptExtendedStyle);
        }
        EXPECT_EQ(WindowText(control), c.windowText);
        if (c.kind != ControlKind::Image) {
            // A picture static keeps no font.
            EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0)), dialogFont);
        }
        RECT placed = {};
        // GetWindowRect gives screen coordinates; mapping the rectangle's two corners brings them
        // into the dialog's client area, where 5, 6 was asked for. The size is left out: a combo
        // box's height of 30 covers its drop-down list, so its window may be of another height.
        GetWindowRect(control, &placed);
        MapWindowPoints(nullptr, g_dialog, reinterpret_cast<POINT*>(&placed), 2);
        EXPECT_EQ(placed.left, 5);
        EXPECT_EQ(placed.top, 6);
        ++id;
    }
    EXPECT_EQ(WindowRecordCount(), 1u + std::size(cases));
}

TEST_F(DialogTest, ComboListKeepsItsOrderUpToTheFirstEmptyEntry) {
    g_dialog = CreateDialogWindow(g_owner, "Lists", 150, 20, 260, 290, WS_SYSMENU, 0);
    const char* const list[] = {"Zeta", "Alpha", "", "Beta", nullptr};
    // CBS_DROPDOWN replaces the default style as a whole and so brings no CBS_SORT, which keeps
    // the list's order. The next combo box passes 0, gets the default with CBS_SORT and lists
    // Alpha before Zeta; the third has no list to read.
    HWND unsorted =
        AddControl(g_dialog, ControlKind::ComboBox, 122, "", list, 0, 0, 100, 80, CBS_DROPDOWN, 0);
    HWND sorted = AddControl(g_dialog, ControlKind::ComboBox, 123, "", list, 0, 30, 100, 80, 0, 0);
    HWND none = AddControl(g_dialog, ControlKind::ComboBox, 124, "", nullptr, 0, 60, 100, 80, 0, 0);
    const auto entries = [](HWND combo) {
        std::vector<std::string> found;
        const int count = static_cast<int>(SendMessageA(combo, CB_GETCOUNT, 0, 0));
        for (int i = 0; i < count; ++i) {
            // CB_GETLBTEXT writes the text and its terminator without being told the buffer's
            // size, so 32 bytes must exceed the longest entry used in this test.
            char text[32] = {};
            SendMessageA(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
            found.emplace_back(text);
        }
        return found;
    };
    EXPECT_EQ(entries(unsorted), (std::vector<std::string>{"Zeta", "Alpha"}));
    EXPECT_EQ(entries(sorted), (std::vector<std::string>{"Alpha", "Zeta"})) << "the default style sorts";
    EXPECT_TRUE(entries(none).empty());
}

TEST_F(DialogTest, OnlyARequestedDefaultPushButtonBecomesTheDefault) {
    g_dialog = CreateDialogWindow(g_owner, "Buttons", 150, 20, 260, 290, WS_SYSMENU, 0);
    AddControl(g_dialog, ControlKind::Button, 100, "Plain", nullptr, 0, 0, 60, 24, 0, 0);
    // Wine answers with IDOK when no button is the default.
    EXPECT_NE(LOWORD(SendMessageA(g_dialog, DM_GETDEFID, 0, 0)), 100);
    AddControl(g_dialog, ControlKind::Button, 101, "Default", nullptr, 0, 30, 60, 24,
               WS_TABSTOP | BS_DEFPUSHBUTTON, 0);
    // The reply carries two values: DC_HASDEFID in the high word says that a default exists, and
    // the low word is its id.
    const LRESULT defaultId = SendMessageA(g_dialog, DM_GETDEFID, 0, 0);
    EXPECT_EQ(HIWORD(defaultId), DC_HASDEFID);
    EXPECT_EQ(LOWORD(defaultId), 101);
}

// The picture's pixels as 0x00RRGGBB, rows from the top.
std::vector<uint32_t> Pixels(HBITMAP bitmap, int width, int height) {
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A negative height asks for the rows from the top down, so the first width entries are the
    // top row. With a positive height the bottom row would come first.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    // At 32 bits a pixel fills one uint32_t and rows need no padding, so width * height entries
    // hold the picture exactly; at 24 bits rows would be padded to four bytes.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
    HDC screen = GetDC(nullptr);
    const int rows =
        GetDIBits(screen, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    EXPECT_EQ(rows, height);
    return pixels;
}

// Puts red in bits 16 to 23, as 32-bit bitmap pixels do. The Windows RGB macro puts it in the low
// byte, so a COLORREF compared with these pixels would have red and blue swapped.
constexpr uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) {
    return r << 16 | g << 8 | b;
}

TEST_F(DialogTest, ImageShowsTheBackgroundStretchedOverItsClientArea) {
    struct Case {
        int width, height;
        DWORD extendedStyle;
        int pictureWidth, pictureHeight;
    };
    // A sunken edge takes SM_CXEDGE from the left and from the right, hence twice. With edges of 2
    // pixels the 97 by 41 control has a client area of 93 by 37, and the picture must be that
    // size.
    const int edgeX = 2 * GetSystemMetrics(SM_CXEDGE), edgeY = 2 * GetSystemMetrics(SM_CYEDGE);
    // The editor's size, and one with a sunken edge, whose client area is smaller than the control.
    const Case cases[] = {{260, 290, 0, 260, 290}, {97, 41, WS_EX_CLIENTEDGE, 97 - edgeX, 41 - edgeY}};
    g_dialog = CreateDialogWindow(g_owner, "Picture", 150, 20, 300, 300, WS_SYSMENU, 0);
    int id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " by " << c.height);
        HWND image = AddControl(g_dialog, ControlKind::Image, id++, "#1", nullptr, 0, 0, c.width, c.height, 0,
                                c.extendedStyle);
        ASSERT_NE(image, nullptr);
        const auto picture = reinterpret_cast<HBITMAP>(SendMessageA(image, STM_GETIMAGE, IMAGE_BITMAP, 0));
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(FindWindowRecord(image)->picture, picture) << "the control shows the record's own bitmap";

        BITMAP size = {};
        ASSERT_EQ(GetObjectA(picture, sizeof size, &size), static_cast<int>(sizeof size));
        EXPECT_EQ(size.bmWidth, c.pictureWidth);
        EXPECT_EQ(size.bmHeight, c.pictureHeight);

        const int w = size.bmWidth, h = size.bmHeight;
        const std::vector<uint32_t> pixels = Pixels(picture, w, h);
        const std::vector<uint32_t> top(pixels.begin(), pixels.begin() + w);
        const std::vector<uint32_t> bottom(pixels.end() - w, pixels.end());
        // The gradient's first and last columns at the edges, unchanged by the 3-D colour mapping.
        const BackgroundColour first = kBackgroundColumns.front(), last = kBackgroundColumns.back();
        EXPECT_EQ(top.front(), Rgb(first.red, first.green, first.blue));
        EXPECT_EQ(top.back(), Rgb(last.red, last.green, last.blue));
        EXPECT_EQ(top, bottom) << "every row is the same";
        EXPECT_LT(top[w / 4] >> 16, top[3 * w / 4] >> 16) << "red rises to the right";
    }
}

TEST_F(DialogTest, ImageWhosePictureCannotBeLoadedStaysEmpty) {
    g_dialog = CreateDialogWindow(g_owner, "Picture", 150, 20, 260, 290, WS_SYSMENU, 0);
    // The two ways to name a resource, by number after # and by name, must fail alike: the control
    // is created and has a record, but no picture.
    for (const char* name : {"#99", "NOSUCHBITMAP"}) {
        SCOPED_TRACE(name);
        HWND image = AddControl(g_dialog, ControlKind::Image, 10, name, nullptr, 0, 0, 260, 290, 0, 0);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(SendMessageA(image, STM_GETIMAGE, IMAGE_BITMAP, 0), 0);
        ASSERT_TRUE(FindWindowRecord(image).has_value());
        EXPECT_EQ(FindWindowRecord(image)->picture, nullptr);
        DestroyWindow(image);
    }
}

TEST_F(DialogTest, ControlThatCannotBeCreatedIsLeftOutAndTheRestIsBuilt) {
    struct Case {
        ControlKind kind;
        const char* windowClass;
    };
    const Case cases[] = {{ControlKind::Image, "Static"},
                          {ControlKind::Label, "Static"},
                          {ControlKind::TextBox, "Edit"},
                          {ControlKind::ComboBox, "ComboBox"},
                          {ControlKind::Button, "Button"}};
    g_dialog = CreateDialogWindow(g_owner, "Refused", 150, 20, 260, 290, WS_SYSMENU, 0);
    const char* const list[] = {"One", nullptr};
    int id = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.windowClass);
        const size_t records = WindowRecordCount();
        // While this names the class about to be used, AddControl must return null and leave
        // neither a child window nor a record behind.
        g_refusedClass = c.windowClass;
        EXPECT_EQ(AddControl(g_dialog, c.kind, id, "#1", list, 0, 0, 50, 20, 0, 0), nullptr);
        EXPECT_EQ(GetDlgItem(g_dialog, id), nullptr);
        EXPECT_EQ(WindowRecordCount(), records) << "no record for a missing control";
        // Moves the refusal to the dialog class, which this loop does not create, so that the same
        // kind of control with the same arguments but the next id succeeds.
        g_refusedClass = "#32770";
        HWND next = AddControl(g_dialog, c.kind, id + 1, "#1", list, 0, 0, 50, 20, 0, 0);
        EXPECT_NE(next, nullptr);
        EXPECT_EQ(WindowRecordCount(), records + 1);
        id += 2;
    }
}

} // namespace
