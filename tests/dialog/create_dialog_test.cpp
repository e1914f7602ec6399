// The empty dialog: its styles, its placement in pixels, and what a failed creation leaves.
#include "dialog_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace dialogtest;

// The position and the size refer to different rectangles: x and y place the window's outer
// corner, width and height are those of the client area. For 260 by 290 the client area measures
// just that, and the caption and borders come on top.
TEST_F(DialogTest, DialogIsAHiddenOwnedOverlappedWindowPlacedInPixels) {
    struct Case {
        DWORD style, extendedStyle;
        int x, y, width, height;
        DWORD windowStyle;
        // Windows may add extended bits of its own, so only those in the mask are compared. The
        // first row wants none of its three; the second masks two and wants WS_EX_TOOLWINDOW
        // without WS_EX_TOPMOST.
        DWORD extendedMask, extendedWanted;
    };
    const Case cases[] = {
        // The editor's: an overlapped window gets its caption and clips its siblings from Windows.
        {WS_SYSMENU, 0, 150, 20, 260, 290, 0x00080054 | WS_CAPTION | WS_CLIPSIBLINGS,
         WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_DLGMODALFRAME, 0},
        // Asking for it visible and system-modal changes nothing of that; the extended style is passed on.
        {WS_SYSMENU | WS_VISIBLE | DS_SYSMODAL, WS_EX_TOOLWINDOW, 40, 600, 100, 80,
         0x00080054 | WS_CAPTION | WS_CLIPSIBLINGS, WS_EX_TOPMOST | WS_EX_TOOLWINDOW, WS_EX_TOOLWINDOW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "requested style 0x" << std::hex << c.style);
        g_dialog =
            CreateDialogWindow(g_owner, "Placed", c.x, c.y, c.width, c.height, c.style, c.extendedStyle);
        ASSERT_NE(g_dialog, nullptr);
        EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(g_dialog, GWL_STYLE)), c.windowStyle);
        EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(g_dialog, GWL_EXSTYLE)) & c.extendedMask,
                  c.extendedWanted);
        EXPECT_FALSE(IsWindowVisible(g_dialog));
        EXPECT_EQ(GetWindow(g_dialog, GW_CHILD), nullptr) << "no controls";
        EXPECT_EQ(GetWindow(g_dialog, GW_OWNER), g_owner);
        EXPECT_EQ(GetAncestor(g_dialog, GA_PARENT), GetDesktopWindow()) << "top-level";
        EXPECT_EQ(WindowText(g_dialog), "Placed");
        EXPECT_EQ(GetMenu(g_dialog), nullptr);

        RECT window = {}, client = {};
        GetWindowRect(g_dialog, &window);
        GetClientRect(g_dialog, &client);
        EXPECT_EQ(window.left, c.x);
        EXPECT_EQ(window.top, c.y);
        EXPECT_EQ(client.right, c.width);
        EXPECT_EQ(client.bottom, c.height);
        EXPECT_GT(window.bottom - window.top, c.height) << "a caption and borders around the client area";

        EXPECT_EQ(WindowRecordCount(), 1u);
        // Destroying the window must also drop its record; otherwise the next round would start
        // with one and count two.
        DestroyWindow(g_dialog);
        EXPECT_EQ(WindowRecordCount(), 0u);
    }
}

// Receives the address of a vector through the LPARAM and appends to it. TRUE asks for the next
// window; FALSE would end the enumeration after the first.
BOOL CALLBACK CollectWindow(HWND window, LPARAM list) {
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

// The thread's top-level windows. Besides the owner, the system may have made windows of its own for the
// thread (an input method's, for one), so a test compares these before and after.
std::vector<HWND> WindowsOfThisThread() {
    std::vector<HWND> windows;
    // The callback runs before EnumThreadWindows returns, so passing the address of the local
    // vector is sound.
    EnumThreadWindows(GetCurrentThreadId(), CollectWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

std::string ClassesOf(const std::vector<HWND>& windows) {
    std::string classes;
    for (HWND window : windows) {
        classes += (classes.empty() ? "" : ", ") + ClassOf(window);
    }
    return classes;
}

TEST_F(DialogTest, DialogThatCannotBeCreatedShowsNothingAndLeavesTheOwnerAlone) {
    // Destroyed at once, so gone keeps its handle value but no longer names a window; the third
    // row passes it as owner.
    HWND gone = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    DestroyWindow(gone);
    struct Case {
        const char* what;
        HWND owner;
        DWORD style;
        const char* refusedClass;
    };
    const Case cases[] = {
        {"creation refused", g_owner, WS_SYSMENU, "#32770"},
        {"a child window without a parent", nullptr, WS_CHILD, ""},
        {"an owner that is no longer a window", gone, WS_SYSMENU, ""},
    };
    const std::vector<HWND> before = WindowsOfThisThread();
    // Proves that the enumeration works. If it found nothing, the lists before and after would
    // both be empty and the comparison below would pass without a meaning.
    ASSERT_NE(std::find(before.begin(), before.end(), g_owner), before.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Events pile up across rows, and the count of two below is meant for this row alone.
        g_events.clear();
        g_refusedClass = c.refusedClass;
        HWND dialog = CreateDialogWindow(c.owner, "Never", 150, 20, 260, 290, c.style, 0);
        EXPECT_EQ(dialog, nullptr);
        EXPECT_EQ(AddControl(dialog, ControlKind::Label, 110, "Label", nullptr, 0, 0, 50, 20, 0, 0), nullptr);
        EXPECT_EQ(AddControl(dialog, ControlKind::Image, kImageId, "#1", nullptr, 0, 0, 50, 20, 0, 0),
                  nullptr);
        SetControlColors(dialog, 110, kSystemColor, kTransparent);
        EXPECT_EQ(WindowRecordCount(), 0u);

        // With no dialog there is no window whose closing could end a wait, so the call must come
        // back by itself after the two introductions.
        ShowDialogModal(dialog, RecordingCallback);
        const std::vector<Event> seen = Events('c');
        // Stops here on a wrong count, because the lines below index both entries.
        ASSERT_EQ(seen.size(), 2u) << "the two introductions only";
        EXPECT_EQ(seen[0].message, static_cast<UINT>(WM_INITDIALOG));
        EXPECT_EQ(seen[0].wParam, 0u);
        EXPECT_EQ(seen[1].message, static_cast<UINT>(WM_SIZE));
        EXPECT_EQ(seen[1].wParam, static_cast<WPARAM>(SIZE_RESTORED));
        EXPECT_TRUE(Events('o').empty()) << "the owner is neither cancelled, disabled nor idled";
        EXPECT_TRUE(IsWindowEnabled(g_owner));

        const std::vector<HWND> after = WindowsOfThisThread();
        EXPECT_EQ(after, before) << "no window left but those there before, of classes " << ClassesOf(before)
                                 << "; now " << ClassesOf(after);
    }
}

} // namespace
