// The editor of the built Parvex.dll at the screen DPI of the lane it runs in (96, 120, 144 or 192): laid
// out for 96 DPI, it must grow with its font at any other, so that every text stays whole and no control
// runs into another. PARVEX_EXPECTED_DPI names the lane's DPI; a process that sees another one fails.
#include "tests/support/host_block.h"
#include "tests/support/plugin_session.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace session;

// Windows hands the real DPI only to a DPI-aware process (Wine 10 too); an unaware one is shown 96 and
// stretched. Set before the first window, as a host's manifest would.
const bool g_dpiAware = SetProcessDPIAware() != FALSE;

int ProcessDpi() {
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi;
}

// Independently of the plug-in's own arithmetic: Windows' rounding of value * dpi / 96.
int Scaled(int value) {
    return MulDiv(value, ProcessDpi(), 96);
}

// The README's example, so the text boxes hold texts an author types.
const std::array<std::string_view, 5> kExample = {"Backup", "Start the backup now?", "Yes/No", "Question",
                                                  "5000"};

class EditorAtDpi : public PluginSession {
  protected:
    void SetUp() override {
        ASSERT_TRUE(g_dpiAware);
        if (const char* expected = std::getenv("PARVEX_EXPECTED_DPI")) {
            ASSERT_EQ(ProcessDpi(), std::atoi(expected)) << "the lane's prefix is not at its DPI";
        }
        PluginSession::SetUp();
        block = standin::NewBlock(kExample);
    }
};

RECT ClientRectIn(HWND dialog, HWND control) {
    RECT r{};
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

struct TextMeasure {
    SIZE extent;     // of the control's text on one line
    LONG lineHeight; // tmHeight
};

// With the font the control itself draws with.
TextMeasure MeasureText(HWND control, const std::string& text) {
    HDC dc = GetDC(control);
    HGDIOBJ font = reinterpret_cast<HGDIOBJ>(SendMessageA(control, WM_GETFONT, 0, 0));
    HGDIOBJ old = SelectObject(dc, font != nullptr ? font : GetStockObject(SYSTEM_FONT));
    TextMeasure m{};
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &m.extent);
    TEXTMETRICA metrics{};
    GetTextMetricsA(dc, &metrics);
    m.lineHeight = metrics.tmHeight;
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return m;
}

enum class Kind { Label, TextBox, Button };

struct TextCase {
    int id;
    Kind kind;
};

constexpr TextCase kTextControls[] = {
    {110, Kind::Label},   {111, Kind::Label},   {112, Kind::Label},
    {113, Kind::Label},   {114, Kind::Label},   {120, Kind::TextBox},
    {121, Kind::TextBox}, {124, Kind::TextBox}, {kDone, Kind::Button},
};

// What a control has for its text, in its own client coordinates. A label draws from its top left corner
// and wraps at its width, and the dialog's client area clips it; a text box draws inside its margins; a
// push button inside its raised edge.
RECT RoomForText(HWND dialog, HWND control, Kind kind) {
    RECT room{};
    GetClientRect(control, &room);
    switch (kind) {
    case Kind::Label: {
        RECT dialogClient{};
        GetClientRect(dialog, &dialogClient);
        const RECT at = ClientRectIn(dialog, control);
        room.right = std::min(room.right, dialogClient.right - at.left);
        room.bottom = std::min(room.bottom, dialogClient.bottom - at.top);
        break;
    }
    case Kind::TextBox: {
        const LRESULT margins = SendMessageA(control, EM_GETMARGINS, 0, 0);
        room.left += LOWORD(margins);
        room.right -= HIWORD(margins);
        break;
    }
    case Kind::Button: InflateRect(&room, -GetSystemMetrics(SM_CXEDGE), -GetSystemMetrics(SM_CYEDGE)); break;
    }
    return room;
}

struct Fit {
    int id;
    TextMeasure text;
    RECT room;
};

TEST_F(EditorAtDpi, EveryTextFitsItsControlInTheControlsOwnFont) {
    std::vector<Fit> fits;
    Edit([&](HWND editor) {
        standin::RunWhenIdle([&] {
            for (const TextCase& c : kTextControls) {
                HWND control = GetDlgItem(editor, c.id);
                fits.push_back(
                    {c.id, MeasureText(control, WindowText(control)), RoomForText(editor, control, c.kind)});
            }
        });
        PressCloseBox(editor);
    });
    ASSERT_EQ(fits.size(), std::size(kTextControls));
    for (const Fit& f : fits) {
        const LONG width = f.room.right - f.room.left;
        const LONG height = f.room.bottom - f.room.top;
        EXPECT_LE(f.text.extent.cx, width) << "control " << f.id << ": the text is wider than its room";
        EXPECT_LE(f.text.lineHeight, height) << "control " << f.id << ": a line is taller than its room";
        EXPECT_GT(f.text.extent.cx, 0) << "control " << f.id << " measured no text";
    }
}

// A label is transparent and only its letters show, so what it covers is its text's box from its top left
// corner; the table lets a label's window reach under the combo box below it. Every other control covers
// its window (a closed combo box is as tall as its edit field).
TEST_F(EditorAtDpi, NoTwoControlsOverlapExceptThePictureBehindThem) {
    struct Covered {
        int id;
        RECT rect;
    };
    std::vector<Covered> covered;
    RECT client{};
    Edit([&](HWND editor) {
        standin::RunWhenIdle([&] {
            GetClientRect(editor, &client);
            for (HWND child : standin::ChildWindowsOf(editor)) {
                if (GetParent(child) != editor) {
                    continue; // a combo box's edit field lies within the combo box
                }
                const int id = GetDlgCtrlID(child);
                if (id == 10) {
                    continue;
                }
                RECT r = ClientRectIn(editor, child);
                if (id >= 110 && id <= 114) {
                    const TextMeasure m = MeasureText(child, WindowText(child));
                    r.right = r.left + m.extent.cx;
                    r.bottom = r.top + m.lineHeight;
                }
                covered.push_back({id, r});
            }
        });
        PressCloseBox(editor);
    });
    ASSERT_EQ(covered.size(), 11u);
    for (std::size_t i = 0; i < covered.size(); ++i) {
        RECT inside{};
        IntersectRect(&inside, &covered[i].rect, &client);
        EXPECT_TRUE(EqualRect(&inside, &covered[i].rect)) << "control " << covered[i].id << " is cut off";
        for (std::size_t j = i + 1; j < covered.size(); ++j) {
            RECT both{};
            EXPECT_FALSE(IntersectRect(&both, &covered[i].rect, &covered[j].rect))
                << "controls " << covered[i].id << " and " << covered[j].id << " overlap";
        }
    }
}

TEST_F(EditorAtDpi, TheClientAreaAndThePictureAreScaledAndTheWindowStaysAtItsPlace) {
    RECT outer{}, client{}, image{};
    BITMAP picture{};
    Edit([&](HWND editor) {
        standin::RunWhenIdle([&] {
            GetWindowRect(editor, &outer);
            GetClientRect(editor, &client);
            HWND background = GetDlgItem(editor, 10);
            image = ClientRectIn(editor, background);
            const auto bitmap =
                reinterpret_cast<HGDIOBJ>(SendMessageA(background, STM_GETIMAGE, IMAGE_BITMAP, 0));
            GetObjectA(bitmap, sizeof picture, &picture);
        });
        PressCloseBox(editor);
    });
    EXPECT_EQ(outer.left, 150);
    EXPECT_EQ(outer.top, 20);
    EXPECT_EQ(client.right, Scaled(260));
    EXPECT_EQ(client.bottom, Scaled(290));
    EXPECT_TRUE(EqualRect(&image, &client)) << "the picture's control does not cover the client area";
    EXPECT_EQ(picture.bmWidth, client.right);
    EXPECT_EQ(picture.bmHeight, client.bottom);
}

// Tab still visits the text boxes and "Done", and "Done" clicked where it shows hands the texts back.
TEST_F(EditorAtDpi, TabOrderHoldsAndDoneClickedWhereItShowsHandsTheTextsBack) {
    const std::vector<std::string> typed = {"Caption", "Text", "Ok/Cancel", "Asterisk", "2500"};
    std::vector<int> visited;
    int hitId = 0;
    Edit([&](HWND editor) {
        TypeInto(editor, typed);
        visited = TabVisits(editor, 120, 4);
        // The centre of where "Done" is laid out (90, 260, 100 by 24 at 96 DPI), found by the dialog's own
        // hit testing, so the click reaches whatever shows there.
        hitId = GetDlgCtrlID(ClickAt(editor, Scaled(90 + 50), Scaled(260 + 12)));
    });
    EXPECT_EQ(visited, (std::vector<int>{121, 124, kDone, 120}));
    EXPECT_EQ(hitId, kDone) << "the click at Done's place hits another control";
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(standin::SlotText(block[i]), typed[i]) << "slot " << i + 1;
    }
}

} // namespace
