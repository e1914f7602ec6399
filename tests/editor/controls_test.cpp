// The editor's controls as the built Parvex.dll asks Windows for them, and the colours its labels are
// painted with: its CreateWindowExA, SetTextColor, SetBkMode and GetSysColor imports are put behind
// recorders for the length of one edit.
#include "standin/pe_image.h"
#include "tests/support/plugin_session.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iomanip>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <tuple>

namespace {

using namespace session;

// --- CreateWindowExA ------------------------------------------------------------------------------------

struct Requested {
    // For a child window the menu argument of CreateWindowExA carries the control's ID, and that
    // is where this value is taken from.
    int id;
    std::string windowClass; // upper case: class names are compared without regard to case
    // No value stands for a null pointer, which the test keeps apart from an empty string.
    std::optional<std::string> text;
    int x, y, width, height;
    DWORD style, extendedStyle;

    // Equality rests on this list alone, so a field added to the struct is compared only once it
    // is added here too. The tie holds references and must not outlive the object.
    auto Key() const { return std::tie(id, windowClass, text, x, y, width, height, style, extendedStyle); }
    bool operator==(const Requested& o) const { return Key() == o.Key(); }
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a row that differs. The
// closing std::dec matters because std::hex stays in force on the stream.
void PrintTo(const Requested& r, std::ostream* os) {
    *os << "{id " << r.id << ", " << r.windowClass << ", text ";
    if (r.text) {
        *os << '"' << *r.text << '"';
    } else {
        *os << "null";
    }
    *os << ", at " << r.x << "," << r.y << " size " << r.width << "x" << r.height << std::hex << ", style 0x"
        << r.style << ", extended 0x" << r.extendedStyle << std::dec << "}";
}

// One recorded call. The parent, instance and parameter stand outside the row because they are not
// part of the table: the first two are known only at run time.
struct CreateCall {
    Requested requested;
    HWND parent;
    HINSTANCE instance;
    void* param;
};

using CreateWindowExAProc = HWND(WINAPI*)(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND, HMENU,
                                          HINSTANCE, LPVOID);
// The recorder calls through this pointer, so it has to be set between patching the import and
// opening the editor.
CreateWindowExAProc g_realCreateWindowExA = nullptr;
std::vector<CreateCall> g_createCalls; // written on the editor's thread while it is being built

// Logs the call before passing it on unchanged, so the log keeps the order of the requests and
// also holds one that Windows then refuses.
HWND WINAPI RecordingCreateWindowExA(DWORD extendedStyle, LPCSTR windowClass, LPCSTR text, DWORD style, int x,
                                     int y, int width, int height, HWND parent, HMENU menu,
                                     HINSTANCE instance, LPVOID param) {
    std::string className;
    // A window class may be given as an atom in the low word instead of a pointer, and reading
    // that as a string would fault. Atom 129, for example, is logged as "#129".
    if (IS_INTRESOURCE(windowClass)) {
        className = "#" + std::to_string(reinterpret_cast<UINT_PTR>(windowClass));
    } else {
        className = windowClass;
        // Taking the character as unsigned char keeps a negative char away from std::toupper, for
        // which it would be undefined behaviour.
        std::transform(className.begin(), className.end(), className.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    g_createCalls.push_back({{static_cast<int>(reinterpret_cast<INT_PTR>(menu)), className,
                              text != nullptr ? std::optional<std::string>(text) : std::nullopt, x, y, width,
                              height, style, extendedStyle},
                             parent,
                             instance,
                             param});
    return g_realCreateWindowExA(extendedStyle, windowClass, text, style, x, y, width, height, parent, menu,
                                 instance, param);
}

// Puts a recorder behind one import of the plug-in for as long as it lives.
class ImportPatch {
  public:
    // Only the pointers to the two names are kept, and the destructor uses them again, so they
    // must outlive the patch; the string literals passed here do.
    ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement)
        : module_(module), dll_(dll), function_(function) {
        original_ = standin::PatchImport(module, dll, function, replacement);
    }
    ~ImportPatch() {
        // With no original there is nothing to put back.
        if (original_ != nullptr) {
            standin::PatchImport(module_, dll_, function_, original_);
        }
    }
    // A copy would put the original back when it is destroyed, while the first patch is still
    // meant to be in force.
    ImportPatch(const ImportPatch&) = delete;
    ImportPatch& operator=(const ImportPatch&) = delete;
    void* Original() const { return original_; }

  private:
    HMODULE module_;
    const char* dll_;
    const char* function_;
    void* original_;
};

using EditorControls = PluginSession;

// Every row of the control table, in its order: kind (as class and style), ID, text, place and size.
TEST_F(EditorControls, EachControlIsRequestedWithItsRowOfTheTable) {
    const std::optional<std::string> none;
    const std::string empty;
    // Order counts, since the rows are compared index by index. Places and sizes are those of the
    // 96 DPI layout. The picture is the only row with null text; the text and combo boxes ask for
    // an empty string.
    const std::vector<Requested> expected = {
        {10, "STATIC", none, 0, 0, 260, 290, 0x5000000E, 0},
        {110, "STATIC", std::string("MSG Caption "), 20, 10, 120, 20, 0x50000000, 0},
        {120, "EDIT", empty, 20, 30, 200, 20, 0x50010080, 0x200},
        {111, "STATIC", std::string("MSG Text: "), 20, 60, 220, 20, 0x50000000, 0},
        {121, "EDIT", empty, 20, 80, 200, 20, 0x50010080, 0x200},
        {112, "STATIC", std::string("MSG Style"), 20, 110, 120, 20, 0x50000000, 0},
        {122, "COMBOBOX", empty, 20, 127, 220, 20, 0x50000002, 0x200},
        {113, "STATIC", std::string("MSG Icon"), 20, 160, 120, 20, 0x50000000, 0},
        {123, "COMBOBOX", empty, 20, 177, 220, 20, 0x50000002, 0x200},
        {114, "STATIC", std::string("TimeOut Value (In milliseconds)"), 20, 210, 280, 20, 0x50000000, 0},
        {124, "EDIT", empty, 20, 230, 200, 20, 0x50010080, 0x200},
        {100, "BUTTON", std::string("Done"), 90, 260, 100, 24, 0x50010000, 0},
    };
    // The log is a global, so calls left from an earlier run in the same process would shift every
    // row.
    g_createCalls.clear();
    HWND editor = nullptr;
    {
        // The inner block ends the patch before the results are checked, and its destructor also
        // restores the import when the assertion below leaves the test early.
        ImportPatch patch(plugin.module, "USER32.dll", "CreateWindowExA",
                          reinterpret_cast<void*>(RecordingCreateWindowExA));
        g_realCreateWindowExA = reinterpret_cast<CreateWindowExAProc>(patch.Original());
        ASSERT_NE(g_realCreateWindowExA, nullptr) << "the plug-in imports CreateWindowExA from USER32";
        Edit([&](HWND shown) {
            editor = shown;
            PressCloseBox(shown);
        });
    }
    std::vector<Requested> requested;
    for (const CreateCall& call : g_createCalls) {
        requested.push_back(call.requested);
        // By now the editor has been closed; its handle is only compared as a value, not used as a
        // window.
        EXPECT_EQ(call.parent, editor) << "control " << call.requested.id;
        EXPECT_EQ(call.instance, plugin.module) << "control " << call.requested.id;
        EXPECT_EQ(call.param, nullptr) << "control " << call.requested.id;
    }
    // Stops the test on a different count, because the loop below indexes both vectors by the same
    // number.
    ASSERT_EQ(requested.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(requested[i], expected[i]) << "row " << i + 1;
    }
}

// --- label colours ----------------------------------------------------------------------------------------

// What the plug-in set on device contexts, by the control that the dialog was asked to colour with it.
struct ColourLog {
    // A device context handle can be used again for another control, so each message overwrites
    // the entry and the latest control counts.
    std::map<HDC, HWND> controlOf;       // from the WM_CTLCOLOR* message that brought the context
    std::map<HWND, HBRUSH> staticAnswer; // the dialog's answer to WM_CTLCOLORSTATIC
    // A list of pairs rather than a map, so that a second, different colour for the same control
    // is not lost.
    std::vector<std::pair<HWND, COLORREF>> textColours;
    std::vector<std::pair<HWND, int>> backgroundModes;
    bool recording = false;
};

ColourLog g_colours; // used on the editor's thread only
HWND g_colouredDialog = nullptr;
// As a COLORREF this is 0x00654321, red in the lowest byte. An unusual value shows that a label's
// colour really came from GetSysColor and was not fixed or left at a default.
constexpr COLORREF kWindowText = RGB(0x21, 0x43, 0x65); // what the plug-in is told the system colour is

using SetTextColorProc = COLORREF(WINAPI*)(HDC, COLORREF);
using SetBkModeProc = int(WINAPI*)(HDC, int);
using GetSysColorProc = DWORD(WINAPI*)(int);
SetTextColorProc g_realSetTextColor = nullptr;
SetBkModeProc g_realSetBkMode = nullptr;
GetSysColorProc g_realGetSysColor = nullptr;

// Null means that no colour message brought this context; the test turns it into ID 0, which is
// not among the expected labels.
HWND ControlOf(HDC dc) {
    const auto found = g_colours.controlOf.find(dc);
    return found == g_colours.controlOf.end() ? nullptr : found->second;
}

COLORREF WINAPI RecordingSetTextColor(HDC dc, COLORREF colour) {
    if (g_colours.recording) {
        g_colours.textColours.emplace_back(ControlOf(dc), colour);
    }
    return g_realSetTextColor(dc, colour);
}

int WINAPI RecordingSetBkMode(HDC dc, int mode) {
    if (g_colours.recording) {
        g_colours.backgroundModes.emplace_back(ControlOf(dc), mode);
    }
    return g_realSetBkMode(dc, mode);
}

// Only the window-text index is faked, so everything else is drawn in the real system colours.
DWORD WINAPI MarkedGetSysColor(int index) {
    return index == COLOR_WINDOWTEXT ? kWindowText : g_realGetSysColor(index);
}

// The editor's own control that `window` is or lies in (a combo box's edit field reports as its combo).
HWND DialogChild(HWND window) {
    // Climbs until the parent is the dialog. From a combo box's edit field the first step reaches
    // the combo box, whose parent is the dialog, so the combo box is returned. A window outside
    // the dialog ends in null.
    while (window != nullptr && GetParent(window) != g_colouredDialog) {
        window = GetParent(window);
    }
    return window;
}

// The seven WM_CTLCOLOR* messages have consecutive numbers, 0x0132 to 0x0138, so a range check
// covers them.
bool IsCtlColor(UINT message) {
    return message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC;
}

// A WH_CALLWNDPROC hook runs before the window procedure, so the context is already tied to its
// control when the plug-in's handler sets colours on it. These messages carry the context in
// wParam and the control in lParam.
LRESULT CALLBACK BeforeDialogProc(int code, WPARAM wParam, LPARAM lParam) {
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && sent->hwnd == g_colouredDialog && IsCtlColor(sent->message)) {
        g_colours.controlOf[reinterpret_cast<HDC>(sent->wParam)] =
            DialogChild(reinterpret_cast<HWND>(sent->lParam));
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// The answer exists only once the window procedure has returned, hence a second hook of the kind
// that is given lResult.
LRESULT CALLBACK AfterDialogProc(int code, WPARAM wParam, LPARAM lParam) {
    const auto* sent = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
    if (code == HC_ACTION && g_colours.recording && sent->hwnd == g_colouredDialog &&
        sent->message == WM_CTLCOLORSTATIC) {
        g_colours.staticAnswer[DialogChild(reinterpret_cast<HWND>(sent->lParam))] =
            reinterpret_cast<HBRUSH>(sent->lResult);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// A full repaint of the open editor: every label must be answered with the system window-text colour on a
// transparent background (the stock null brush), and no other control may be touched.
TEST_F(EditorControls, APaintColoursEveryLabelAndNothingElse) {
    ImportPatch text(plugin.module, "GDI32.dll", "SetTextColor",
                     reinterpret_cast<void*>(RecordingSetTextColor));
    ImportPatch mode(plugin.module, "GDI32.dll", "SetBkMode", reinterpret_cast<void*>(RecordingSetBkMode));
    ImportPatch sys(plugin.module, "USER32.dll", "GetSysColor", reinterpret_cast<void*>(MarkedGetSysColor));
    g_realSetTextColor = reinterpret_cast<SetTextColorProc>(text.Original());
    g_realSetBkMode = reinterpret_cast<SetBkModeProc>(mode.Original());
    g_realGetSysColor = reinterpret_cast<GetSysColorProc>(sys.Original());
    ASSERT_NE(g_realSetTextColor, nullptr);
    ASSERT_NE(g_realSetBkMode, nullptr);
    ASSERT_NE(g_realGetSysColor, nullptr);

    // Both hooks cover the current thread only, so they see the editor's messages only if its
    // windows belong to this thread. The module is null because the procedures lie in this
    // process.
    const HHOOK before = SetWindowsHookExA(WH_CALLWNDPROC, BeforeDialogProc, nullptr, GetCurrentThreadId());
    const HHOOK after = SetWindowsHookExA(WH_CALLWNDPROCRET, AfterDialogProc, nullptr, GetCurrentThreadId());
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    ColourLog seen;
    std::map<HWND, int> ids;
    Edit([&](HWND editor) {
        standin::RunWhenIdle([&] {
            g_colouredDialog = editor;
            // Drops what was logged before this point, such as contexts noted by the first hook,
            // which does not look at the recording flag.
            g_colours = ColourLog{};
            g_colours.recording = true;
            // RDW_UPDATENOW paints before the call returns, so the repaint falls between setting
            // and clearing the flag. RDW_ALLCHILDREN brings in the controls.
            RedrawWindow(editor, nullptr, nullptr,
                         RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
            UpdateWindow(editor);
            g_colours.recording = false;
            seen = g_colours;
            // Visits direct children only, which matches what DialogChild returns. The IDs are
            // read here because the windows are gone once the edit is over.
            for (HWND child = GetWindow(editor, GW_CHILD); child != nullptr;
                 child = GetWindow(child, GW_HWNDNEXT)) {
                ids[child] = GetDlgCtrlID(child);
            }
        });
        PressCloseBox(editor);
    });
    UnhookWindowsHookEx(before);
    UnhookWindowsHookEx(after);
    g_colouredDialog = nullptr;
    ASSERT_EQ(ids.size(), 12u);

    // A null control gives 0, and so does a handle missing from the map, because operator[] adds
    // it with a zero value.
    const auto idOf = [&](HWND control) { return control == nullptr ? 0 : ids[control]; };
    // A set for each ID lets repeated equal calls collapse into one, while a control given two
    // different colours ends up with two entries and fails the comparison.
    std::map<int, std::set<COLORREF>> textColours;
    std::map<int, std::set<int>> modes;
    for (const auto& [control, colour] : seen.textColours) {
        textColours[idOf(control)].insert(colour);
    }
    for (const auto& [control, backgroundMode] : seen.backgroundModes) {
        modes[idOf(control)].insert(backgroundMode);
    }
    const std::set<COLORREF> windowText = {kWindowText};
    const std::set<int> transparent = {TRANSPARENT};
    const HBRUSH nullBrush = static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
    // The union of both maps, so a control that had only its background mode set counts as touched
    // too.
    std::set<int> touched;
    for (const auto& entry : textColours) {
        touched.insert(entry.first);
    }
    for (const auto& entry : modes) {
        touched.insert(entry.first);
    }
    EXPECT_EQ(touched, (std::set<int>{110, 111, 112, 113, 114}))
        << "only the labels get colours (0: a context that came with no WM_CTLCOLOR* message)";
    // A label that was never coloured yields an empty set here and fails as well.
    for (int label : {110, 111, 112, 113, 114}) {
        EXPECT_EQ(textColours[label], windowText) << "label " << label;
        EXPECT_EQ(modes[label], transparent) << "label " << label;
    }
    for (const auto& [control, answer] : seen.staticAnswer) {
        const int id = idOf(control);
        if (id >= 110 && id <= 114) {
            EXPECT_EQ(answer, nullBrush) << "label " << id;
        } else {
            EXPECT_NE(answer, nullBrush) << "control " << id << " is left to the default colours";
        }
    }
    EXPECT_EQ(seen.staticAnswer.size(), 6u) << "the five labels and the image paint as statics";
}

using GetDeviceCapsProc = int(WINAPI*)(HDC, int);
GetDeviceCapsProc g_realGetDeviceCaps = nullptr;
// A plain call counter, atomic so that it stays right from whichever thread the plug-in asks.
std::atomic<int> g_dpiReads{0};

// Other capabilities pass through uncounted, so the plug-in may query them freely.
int WINAPI CountingGetDeviceCaps(HDC dc, int index) {
    if (index == LOGPIXELSY) {
        ++g_dpiReads;
    }
    return g_realGetDeviceCaps(dc, index);
}

// The screen's DPI is one for the whole editor: read once, not again for each of its twelve controls.
TEST_F(EditorControls, TheScreensDpiIsReadOnceForTheWholeEditor) {
    g_dpiReads = 0;
    // The patch sits in the plug-in's own import, so queries that Windows makes for itself while
    // building the dialog are not counted.
    ImportPatch patch(plugin.module, "GDI32.dll", "GetDeviceCaps",
                      reinterpret_cast<void*>(CountingGetDeviceCaps));
    g_realGetDeviceCaps = reinterpret_cast<GetDeviceCapsProc>(patch.Original());
    ASSERT_NE(g_realGetDeviceCaps, nullptr) << "the plug-in does not import GetDeviceCaps";
    EXPECT_EQ(Edit(PressCloseBox), 1);
    EXPECT_EQ(g_dpiReads, 1);
}

} // namespace
