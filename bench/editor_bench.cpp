// How the run-time-built editor compares with an ordinary dialog made from a resource template: time to
// visible, CPU while idle, time from a key to its handling, and the DLL's size against its resources. Runs
// under Wine or on Windows:
//   editor_bench.exe [PATH\Parvex.dll]
#include "standin/pe_image.h"
#include "standin/standin_host.h"
#include "standin/window_helpers.h"
#include "tests/support/host_block.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <thread>
#include <vector>

namespace {

constexpr int kReferenceDialog = 100;
constexpr int kOpenRounds = 30;
constexpr DWORD kIdleMs = 10000;
constexpr int kKeyRounds = 50;
constexpr int kTextBox = 120; // the same in the editor and in the template

double Now() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// CPU time of one thread; the dialogs run on the main thread, measured from a second one.
double ThreadCpuSeconds(HANDLE thread) {
    FILETIME created, exited, kernel, user;
    GetThreadTimes(thread, &created, &exited, &kernel, &user);
    auto seconds = [](const FILETIME& t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime) /
               1e7;
    };
    return seconds(kernel) + seconds(user);
}

HANDLE g_dialogThread = nullptr;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// --- the calls the editor makes, timed behind the DLL's imports ------------------------------------------

// Seconds spent in each kind of call since the last reset. Only the calls on the dialogs' thread count, so
// a sampling thread's own calls never do.
enum CallKind {
    kCreateDialog,
    kFitWindow,
    kCreateImage,
    kCreateLabel,
    kCreateTextBox,
    kCreateComboBox,
    kCreateButton,
    kLoadImage,
    kSetImage,
    kSetFont,
    kAddString,
    kSetText,
    kShowWindow,
    kCallKinds
};
constexpr const char* kCallNames[kCallKinds] = {
    "CreateDialogIndirectParamA (empty dialog)",
    "SetWindowPos (fit in pixels)",
    "CreateWindowExA STATIC picture",
    "CreateWindowExA STATIC labels (6)",
    "CreateWindowExA EDIT (3)",
    "CreateWindowExA COMBOBOX (2)",
    "CreateWindowExA BUTTON",
    "LoadImageA stretched background",
    "SendMessageA STM_SETIMAGE",
    "SendMessageA WM_SETFONT (12)",
    "SendMessageA CB_ADDSTRING (9)",
    "SetWindowTextA (5)",
    "ShowWindow",
};
double g_callSeconds[kCallKinds] = {};
DWORD g_timedThread = 0;

void ResetCallTimes() {
    std::fill(std::begin(g_callSeconds), std::end(g_callSeconds), 0.0);
}

// Adds the time from its making to its end to one kind of call, if on the dialogs' thread.
struct CallTimer {
    int kind;
    double start = Now();
    explicit CallTimer(int k) : kind(GetCurrentThreadId() == g_timedThread ? k : -1) {}
    ~CallTimer() {
        if (kind >= 0) {
            g_callSeconds[kind] += Now() - start;
        }
    }
};

decltype(&CreateDialogIndirectParamA) g_createDialog;
decltype(&SetWindowPos) g_setWindowPos;
decltype(&CreateWindowExA) g_createWindow;
decltype(&LoadImageA) g_loadImage;
decltype(&SendMessageA) g_sendMessage;
decltype(&SetWindowTextA) g_setWindowText;
decltype(&ShowWindow) g_showWindow;

HWND WINAPI TimedCreateDialog(HINSTANCE instance, LPCDLGTEMPLATEA dialogTemplate, HWND owner,
                              DLGPROC procedure, LPARAM param) {
    CallTimer timer(kCreateDialog);
    return g_createDialog(instance, dialogTemplate, owner, procedure, param);
}

BOOL WINAPI TimedSetWindowPos(HWND window, HWND after, int x, int y, int cx, int cy, UINT flags) {
    CallTimer timer(kFitWindow);
    return g_setWindowPos(window, after, x, y, cx, cy, flags);
}

int CreateKind(const char* className, DWORD style) {
    if (lstrcmpiA(className, "EDIT") == 0) {
        return kCreateTextBox;
    }
    if (lstrcmpiA(className, "COMBOBOX") == 0) {
        return kCreateComboBox;
    }
    if (lstrcmpiA(className, "BUTTON") == 0) {
        return kCreateButton;
    }
    return (style & SS_TYPEMASK) == SS_BITMAP ? kCreateImage : kCreateLabel;
}

HWND WINAPI TimedCreateWindow(DWORD extendedStyle, LPCSTR className, LPCSTR text, DWORD style, int x, int y,
                              int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                              LPVOID param) {
    CallTimer timer(HIWORD(reinterpret_cast<UINT_PTR>(className)) != 0 ? CreateKind(className, style) : -1);
    return g_createWindow(extendedStyle, className, text, style, x, y, width, height, parent, menu, instance,
                          param);
}

HANDLE WINAPI TimedLoadImage(HINSTANCE instance, LPCSTR name, UINT type, int cx, int cy, UINT flags) {
    CallTimer timer(kLoadImage);
    return g_loadImage(instance, name, type, cx, cy, flags);
}

LRESULT WINAPI TimedSendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const int kind = message == STM_SETIMAGE   ? kSetImage
                     : message == WM_SETFONT   ? kSetFont
                     : message == CB_ADDSTRING ? kAddString
                                               : -1;
    CallTimer timer(kind);
    return g_sendMessage(window, message, wParam, lParam);
}

BOOL WINAPI TimedSetWindowText(HWND window, LPCSTR text) {
    CallTimer timer(kSetText);
    return g_setWindowText(window, text);
}

// When the editor's ShowWindow began and ended, splitting its opening into building, showing and its loop.
double g_showStart = 0, g_showEnd = 0;

BOOL WINAPI TimedShowWindow(HWND window, int command) {
    const bool first = g_showStart == 0 && GetCurrentThreadId() == g_timedThread;
    if (first) {
        g_showStart = Now();
    }
    BOOL shown;
    {
        CallTimer timer(kShowWindow);
        shown = g_showWindow(window, command);
    }
    if (first) {
        g_showEnd = Now();
    }
    return shown;
}

template <typename Function> void Time(HMODULE module, const char* name, Function& original, Function timed) {
    original = reinterpret_cast<Function>(
        standin::PatchImport(module, "user32.dll", name, reinterpret_cast<void*>(timed)));
    if (original == nullptr) {
        std::fprintf(stderr, "editor_bench: the DLL does not import %s\n", name);
        std::exit(1);
    }
}

void TimeEditorCalls(HMODULE module) {
    g_timedThread = GetCurrentThreadId();
    Time(module, "CreateDialogIndirectParamA", g_createDialog, &TimedCreateDialog);
    Time(module, "SetWindowPos", g_setWindowPos, &TimedSetWindowPos);
    Time(module, "CreateWindowExA", g_createWindow, &TimedCreateWindow);
    Time(module, "LoadImageA", g_loadImage, &TimedLoadImage);
    Time(module, "SendMessageA", g_sendMessage, &TimedSendMessage);
    Time(module, "SetWindowTextA", g_setWindowText, &TimedSetWindowText);
    Time(module, "ShowWindow", g_showWindow, &TimedShowWindow);
}

// --- the plug-in's editor: opened through nbEditAction, owned by a window of ours ------------------------

double g_visibleAt = 0;
double g_firstIdleAt = 0;
bool g_closeAtIdle = true;
HWND g_owner = nullptr;

LRESULT CALLBACK OwnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // A modal loop, the editor's or DialogBox's, sends this whenever its queue is empty, the first time once
    // its dialog is shown. The editor's loop has painted the dialog by then; DialogBox under Wine sends its
    // first right after showing the dialog, before any painting. So whatever is still unpainted is painted
    // here, at once, and the dialog counts as shown and painted after that. Then it is closed as by its
    // close box, which the reference answers with IDCANCEL.
    if (message == WM_ENTERIDLE && g_visibleAt == 0) {
        g_firstIdleAt = Now();
        HWND dialog = reinterpret_cast<HWND>(lParam);
        RedrawWindow(dialog, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
        g_visibleAt = Now();
        if (g_closeAtIdle) {
            PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
        }
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND MakeOwner() {
    return standin::CreateHostWindow("BenchOwner", OwnerProc, "Bench owner", 500, 400);
}

struct EditorSteps {
    double build = 0, show = 0, loop = 0, total = 0;
    double calls[kCallKinds] = {};
};

// One opening: building the dialog (up to ShowWindow), showing it, its loop until idle, and the time of
// each kind of call the editor made.
EditorSteps EditorOpenSeconds(const standin::Plugin& plugin, standin::Block& block) {
    g_visibleAt = g_firstIdleAt = 0;
    g_closeAtIdle = true;
    g_showStart = g_showEnd = 0;
    ResetCallTimes();
    const double start = Now();
    plugin.editAction(1, block.data());
    EditorSteps steps;
    steps.total = g_visibleAt - start;
    steps.build = g_showStart - start;
    steps.show = g_showEnd - g_showStart;
    steps.loop = g_visibleAt - g_showEnd;
    std::copy(std::begin(g_callSeconds), std::end(g_callSeconds), steps.calls);
    return steps;
}

// --- the reference: the same controls from a resource template, with the system's dialog functions ------

INT_PTR CALLBACK ReferenceProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) {
        return TRUE;
    }
    if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, 0);
        return TRUE;
    }
    return FALSE;
}

const DLGTEMPLATE* ReferenceTemplate() {
    HRSRC found =
        FindResourceA(nullptr, MAKEINTRESOURCEA(kReferenceDialog), MAKEINTRESOURCEA(5)); // RT_DIALOG
    return static_cast<const DLGTEMPLATE*>(LockResource(LoadResource(nullptr, found)));
}

// CreateDialogIndirectParamA, ShowWindow and the queue emptied, each step timed.
struct ReferenceSteps {
    double create = 0, show = 0, total = 0;
};

ReferenceSteps ReferenceOpenSeconds() {
    ReferenceSteps steps;
    const double start = Now();
    HWND dialog =
        CreateDialogIndirectParamA(GetModuleHandleA(nullptr), ReferenceTemplate(), g_owner, ReferenceProc, 0);
    const double created = Now();
    ShowWindow(dialog, SW_SHOW);
    const double shown = Now();
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (!IsDialogMessageA(dialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    steps.total = Now() - start;
    steps.create = created - start;
    steps.show = shown - created;
    DestroyWindow(dialog);
    return steps;
}

// DialogBoxIndirectParamA until its loop first sends the owner WM_ENTERIDLE and the dialog is painted, as
// the editor is measured; and until that WM_ENTERIDLE alone.
struct DialogBoxSteps {
    double painted = 0, firstIdle = 0;
};

DialogBoxSteps DialogBoxOpenSeconds() {
    g_visibleAt = g_firstIdleAt = 0;
    g_closeAtIdle = true;
    const double start = Now();
    DialogBoxIndirectParamA(GetModuleHandleA(nullptr), ReferenceTemplate(), g_owner, ReferenceProc, 0);
    return {g_visibleAt - start, g_firstIdleAt - start};
}

// The editor's one call that its design fixes, alone: the background loaded at the picture's size, as the
// editor loads it (the size grows with the screen's DPI, as the editor's does).
double StretchedLoadSeconds(HMODULE module, int width, int height) {
    const double start = Now();
    HANDLE picture = LoadImageA(module, "#1", IMAGE_BITMAP, width, height, LR_LOADMAP3DCOLORS);
    const double loaded = Now() - start;
    DeleteObject(picture);
    return loaded;
}

// CPU used per second by the dialog's thread while the dialog sits open and untouched.
double IdleCpuPerSecond() {
    Sleep(500);
    const double cpu0 = ThreadCpuSeconds(g_dialogThread), t0 = Now();
    Sleep(kIdleMs);
    // Wine's thread times can step back by a little between two readings.
    return std::max(0.0, ThreadCpuSeconds(g_dialogThread) - cpu0) / (Now() - t0);
}

// A key posted to the text box is handled when the box reports its changed text to the dialog; the hook
// on the dialog's thread notes the moment.
std::atomic<double> g_changedAt{0};

LRESULT CALLBACK NoteTextChange(int code, WPARAM wParam, LPARAM lParam) {
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && sent->message == WM_COMMAND && HIWORD(sent->wParam) == EN_CHANGE &&
        LOWORD(sent->wParam) == kTextBox) {
        g_changedAt = Now();
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Seconds from posting a key to the text box until it has changed the box's text, once for each round,
// with the dialog left idle between keys.
std::vector<double> KeyLatencies(HWND dialog) {
    HWND box = GetDlgItem(dialog, kTextBox);
    std::vector<double> latencies;
    Sleep(300);
    for (int round = 0; round < kKeyRounds; ++round) {
        g_changedAt = 0;
        const double posted = Now();
        PostMessageA(box, WM_KEYDOWN, 'A', 1);
        PostMessageA(box, WM_KEYUP, 'A', 0xC0000001);
        while (g_changedAt == 0 && Now() - posted < 2) {
            Sleep(0);
        }
        latencies.push_back(g_changedAt == 0 ? 2 : g_changedAt - posted);
        Sleep(20);
    }
    return latencies;
}

struct Measured {
    double idleCpu = 0;
    std::vector<double> keyLatencies;
};

// Idle CPU, then the keys, while the dialog sits open; `close` ends it.
template <typename Close> void MeasureOpenDialog(HWND dialog, Measured& measured, Close close) {
    measured.idleCpu = IdleCpuPerSecond();
    measured.keyLatencies = KeyLatencies(dialog);
    close();
}

HWND FindTitled(const char* title) {
    HWND window = nullptr;
    while ((window = FindWindowA(nullptr, title)) == nullptr || !IsWindowVisible(window)) {
        Sleep(5);
    }
    return window;
}

Measured MeasureEditor(const standin::Plugin& plugin, standin::Block& block) {
    Measured measured;
    std::thread sampler([&] {
        HWND editor = FindTitled("Parvex Plugin");
        MeasureOpenDialog(editor, measured, [&] { PostMessageA(editor, WM_SYSCOMMAND, SC_CLOSE, 0); });
    });
    g_visibleAt = 1; // no closing at idle this time
    g_closeAtIdle = false;
    HHOOK hook = SetWindowsHookExA(WH_CALLWNDPROC, NoteTextChange, nullptr, GetCurrentThreadId());
    plugin.editAction(1, block.data());
    UnhookWindowsHookEx(hook);
    sampler.join();
    return measured;
}

Measured MeasureDialogBox() {
    Measured measured;
    std::thread sampler([&] {
        HWND dialog = FindTitled("Reference dialog");
        MeasureOpenDialog(dialog, measured, [&] { PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0); });
    });
    HHOOK hook = SetWindowsHookExA(WH_CALLWNDPROC, NoteTextChange, nullptr, GetCurrentThreadId());
    DialogBoxIndirectParamA(GetModuleHandleA(nullptr), ReferenceTemplate(), nullptr, ReferenceProc, 0);
    UnhookWindowsHookEx(hook);
    sampler.join();
    return measured;
}

// --- size --------------------------------------------------------------------------------------------------

struct ResourceSum {
    HMODULE module;
    unsigned long long bytes = 0;
    int count = 0;
};

BOOL CALLBACK AddLanguage(HMODULE module, LPCSTR type, LPCSTR name, WORD language, LONG_PTR param) {
    auto* sum = reinterpret_cast<ResourceSum*>(param);
    sum->bytes += SizeofResource(module, FindResourceExA(module, type, name, language));
    ++sum->count;
    return TRUE;
}

BOOL CALLBACK AddName(HMODULE module, LPCSTR type, LPSTR name, LONG_PTR param) {
    return EnumResourceLanguagesA(module, type, name, AddLanguage, param);
}

BOOL CALLBACK AddType(HMODULE module, LPSTR type, LONG_PTR param) {
    return EnumResourceNamesA(module, type, AddName, param);
}

} // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : standin::PathBesideExecutable("Parvex.dll");
    standin::Plugin plugin;
    std::string error;
    if (!standin::LoadPlugin(path, plugin, error)) {
        std::fprintf(stderr, "editor_bench: %s\n", error.c_str());
        return 1;
    }
    standin::Block block =
        standin::NewBlock({"Backup", "Start the backup now?", "Yes/No", "Question", "5000"});
    g_owner = MakeOwner();
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_dialogThread,
                    THREAD_QUERY_INFORMATION, FALSE, 0);
    TimeEditorCalls(plugin.module);
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    const int pictureWidth = MulDiv(260, dpi, 96), pictureHeight = MulDiv(290, dpi, 96);

    // One round of each in turn, so that the machine's changing load falls on all of them alike.
    std::vector<double> editor, editorOwn, build, show, loop, load, reference, referenceCreate, referenceShow,
        referencePump, dialogBox, dialogBoxFirstIdle, buildRest;
    std::vector<double> calls[kCallKinds];
    for (int round = 0; round < kOpenRounds; ++round) {
        const EditorSteps steps = EditorOpenSeconds(plugin, block);
        editor.push_back(steps.total);
        editorOwn.push_back(steps.total - steps.calls[kLoadImage]);
        build.push_back(steps.build);
        show.push_back(steps.show);
        loop.push_back(steps.loop);
        double timed = 0;
        for (int k = 0; k < kCallKinds; ++k) {
            calls[k].push_back(steps.calls[k]);
            timed += k == kShowWindow ? 0 : steps.calls[k];
        }
        buildRest.push_back(steps.build - timed);
        const ReferenceSteps referenceSteps = ReferenceOpenSeconds();
        reference.push_back(referenceSteps.total);
        referenceCreate.push_back(referenceSteps.create);
        referenceShow.push_back(referenceSteps.show);
        referencePump.push_back(referenceSteps.total - referenceSteps.create - referenceSteps.show);
        const DialogBoxSteps boxSteps = DialogBoxOpenSeconds();
        dialogBox.push_back(boxSteps.painted);
        dialogBoxFirstIdle.push_back(boxSteps.firstIdle);
        load.push_back(StretchedLoadSeconds(plugin.module, pictureWidth, pictureHeight));
    }
    const Measured editorOpen = MeasureEditor(plugin, block), dialogBoxOpen = MeasureDialogBox();

    // Below the clock's resolution a ratio says nothing.
    const auto row = [](const char* what, double ours, double theirs) {
        if (theirs >= 0.01) {
            std::printf("%-58s %9.3f %9.3f %7.2f\n", what, ours, theirs, ours / theirs);
        } else {
            std::printf("%-58s %9.3f %9.3f %7s\n", what, ours, theirs, "-");
        }
    };
    const auto slowest = [](const std::vector<double>& values) {
        return *std::max_element(values.begin(), values.end());
    };
    std::printf("%-58s %9s %9s %7s\n", "(milliseconds, medians of 30 unless said)", "editor", "system",
                "ratio");
    row("open to shown and painted, vs DialogBoxIndirectParamA [1]", Median(editor) * 1e3,
        Median(dialogBox) * 1e3);
    row("  the same without its stretched LoadImageA [1][2]", Median(editorOwn) * 1e3,
        Median(dialogBox) * 1e3);
    row("  DialogBoxIndirectParamA's first WM_ENTERIDLE, unpainted", Median(editorOwn) * 1e3,
        Median(dialogBoxFirstIdle) * 1e3);
    row("open to shown and painted, vs CreateDialogIndirectParamA [3]", Median(editor) * 1e3,
        Median(reference) * 1e3);
    row("  the same without its stretched LoadImageA [2][3]", Median(editorOwn) * 1e3,
        Median(reference) * 1e3);
    row("  building the dialog, vs CreateDialogIndirectParamA", Median(build) * 1e3,
        Median(referenceCreate) * 1e3);
    row("  ShowWindow", Median(show) * 1e3, Median(referenceShow) * 1e3);
    row("  the loop until idle, vs emptying the queue", Median(loop) * 1e3, Median(referencePump) * 1e3);
    std::printf("%-58s %9.3f\n", "LoadImageA of the background alone, stretched [4]", Median(load) * 1e3);
    row("CPU per second of the dialog's thread, idle [5]", editorOpen.idleCpu * 1e3,
        dialogBoxOpen.idleCpu * 1e3);
    row("key posted to a text box until handled, median [5]", Median(editorOpen.keyLatencies) * 1e3,
        Median(dialogBoxOpen.keyLatencies) * 1e3);
    row("key posted to a text box until handled, slowest [5]", slowest(editorOpen.keyLatencies) * 1e3,
        slowest(dialogBoxOpen.keyLatencies) * 1e3);
    std::printf(
        "[1] system: DialogBoxIndirectParamA of the same controls from a resource template, until its "
        "loop first sends the owner WM_ENTERIDLE and what is left unpainted then is painted\n"
        "[2] the opening less the time inside the editor's LoadImageA, in each round\n"
        "[3] system: CreateDialogIndirectParamA of that template, ShowWindow, its queue emptied\n"
        "[4] LoadImageA(the DLL, \"#1\", IMAGE_BITMAP, %d, %d, LR_LOADMAP3DCOLORS) at %d DPI, in the "
        "same rounds\n"
        "[5] system: DialogBoxIndirectParamA of the template (the system's modal loop); %d keys, %lu ms "
        "idle\n",
        pictureWidth, pictureHeight, dpi, kKeyRounds, kIdleMs);
    std::printf("\nthe editor's calls in one opening (medians):\n");
    for (int k = 0; k < kCallKinds; ++k) {
        std::printf("  %-56s %9.3f\n", kCallNames[k], Median(calls[k]) * 1e3);
    }
    std::printf("  %-56s %9.3f\n", "everything else before ShowWindow", Median(buildRest) * 1e3);

    ResourceSum sum{plugin.module};
    EnumResourceTypesA(plugin.module, AddType, reinterpret_cast<LONG_PTR>(&sum));
    WIN32_FILE_ATTRIBUTE_DATA file{};
    GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &file);
    std::printf("size: %s %lu bytes, its %d resources %llu bytes, ratio %.1f\n", path.c_str(),
                file.nFileSizeLow, sum.count, sum.bytes,
                static_cast<double>(file.nFileSizeLow) / static_cast<double>(sum.bytes));

    standin::FreeBlock(block);
    standin::UnloadPlugin(plugin);
    return 0;
}
