// The unattended answering of the plug-in's windows; see unattended.h.
#include "tool/unattended.h"

#include "standin/modal_driver.h"
#include "standin/pe_image.h"
#include "standin/screenshot.h"
#include "standin/window_helpers.h"
#include "tool/messages.h"
#include "tool/parse.h"
#include "tool/plugin_guard.h"

#include <cstring>
#include <vector>

namespace parvex_host {

using standin::CaptureWindow;

using standin::TopLevelWindowsOf;
using standin::WritePng;

using standin::ChildWindowsOf;
using standin::ClassOf;
using standin::OwnerWindow;
using standin::TitleOf;
using standin::VisibleTopLevelWindows;

namespace {

using MessageBoxTimeoutProc = int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT, WORD, DWORD);

// The plug-in's box, while it is open: set by the stand-in behind MessageBoxTimeoutA.
MessageBoxTimeoutProc g_realBox = nullptr;
bool g_insideBox = false;
bool g_boxClosedByHost = false;
DWORD g_boxMilliseconds = 0;
// The screenshot wanted during the current call, if any, and the timer that takes it.
Screenshot* g_screenshot = nullptr;
UINT_PTR g_screenshotTimer = 0;
// The screenshot is taken this long after the window first shows; the wait is the tool's, not the plug-in's.
constexpr DWORD kScreenshotDelayMs = 500, kScreenshotTickMs = 20;
bool g_screenshotWaiting = false;
DWORD g_shownAt = 0;

bool IsDialogBox(HWND window) {
    return ClassOf(window) == "#32770";
}

// A visible top-level window of this thread that the host did not make itself.
HWND ShownWindow(bool boxesOnly) {
    for (HWND window : TopLevelWindowsOf(GetCurrentThreadId())) {
        if (IsWindowVisible(window) && window != OwnerWindow() && (!boxesOnly || IsDialogBox(window))) {
            return window;
        }
    }
    return nullptr;
}

// Thread timers run inside the plug-in's modal loop, on this thread: the same way Windows ends a timed box.
void CALLBACK CloseBoxTimer(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND box = ShownWindow(true);
    if (box == nullptr) {
        return;
    }
    KillTimer(nullptr, timer);
    g_boxClosedByHost = true;
    EndDialog(box, kBoxTimedOut);
}

void CALLBACK ScreenshotTimer(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND window = ShownWindow(false);
    if (window == nullptr || g_screenshot == nullptr) {
        // Nothing shown (or no longer): look again at the next tick, on the plug-in's time.
        if (g_screenshotWaiting) {
            g_screenshotWaiting = false;
            ResumeCallClock();
        }
        return;
    }
    // The wait for the picture, and the picture, are the tool's time, not the plug-in's.
    if (!g_screenshotWaiting) {
        g_screenshotWaiting = true;
        g_shownAt = GetTickCount();
        PauseCallClock();
    }
    if (GetTickCount() - g_shownAt < kScreenshotDelayMs) {
        return;
    }
    KillTimer(nullptr, timer);
    g_screenshotTimer = 0;
    RedrawWindow(window, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    const standin::Picture picture = CaptureWindow(window);
    g_screenshot->taken = true;
    g_screenshot->width = picture.width;
    g_screenshot->height = picture.height;
    g_screenshot->written = WritePng(g_screenshot->path, picture);
    g_screenshotWaiting = false;
    ResumeCallClock();
    if (g_insideBox && IsDialogBox(window)) {
        g_screenshot->endedAsTimedOut = true;
        EndDialog(window, kBoxTimedOut);
    } else {
        PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
}

// Sits between the plug-in and user32's box, to learn the time-out it asked for and keep it under Wine.
int WINAPI HostedMessageBoxTimeoutA(HWND owner, LPCSTR text, LPCSTR caption, UINT flags, WORD language,
                                    DWORD milliseconds) {
    g_boxMilliseconds = milliseconds;
    UINT_PTR timer = 0;
    // A screenshot closes the box itself, and must find it still open.
    if (g_screenshot == nullptr && milliseconds != 0 && RunningUnderWine()) {
        timer = SetTimer(nullptr, 0, milliseconds, CloseBoxTimer);
    }
    g_insideBox = true;
    const int result = g_realBox(owner, text, caption, flags, language, milliseconds);
    g_insideBox = false;
    if (timer != 0) {
        KillTimer(nullptr, timer);
    }
    return result;
}

// A button's caption as a person reads it: without the & that marks its access key.
std::string Caption(HWND window) {
    const std::string text = TitleOf(window);
    std::string caption;
    for (const char* c = text.c_str(); *c != 0; ++c) {
        if (*c != '&' || c[1] == '&') {
            caption += *c;
        }
        if (*c == '&' && c[1] == '&') {
            ++c;
        }
    }
    return caption;
}

// How long --press and --close wait for a window that can be answered, and for the call to end after the
// answer, before they end the run: never a hang.
constexpr DWORD kAnswerLimitMs = 10000;

std::string Named(HWND window) {
    return ClassOf(window) + " \"" + TitleOf(window) + "\"";
}

} // namespace

bool RunningUnderWine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

// Wine waits up to 2 s for a window manager whenever a window that it leaves to one is shown or hidden,
// and a run with nobody at the screen has none: for such a run this program's windows are Wine's own
// (its per-program "Managed" setting, read once as its display driver loads with the first window). The
// setting is there only for that moment, and what was there before is put back.
void WithoutWindowManager() {
    if (!RunningUnderWine()) {
        return;
    }
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    const char* name = std::strrchr(path, '\\');
    const std::string program = std::string("Software\\Wine\\AppDefaults\\") + (name ? name + 1 : path);
    HKEY existing = nullptr;
    const bool hadProgram = RegOpenKeyExA(HKEY_CURRENT_USER, program.c_str(), 0, KEY_READ, &existing) == 0;
    if (hadProgram) {
        RegCloseKey(existing);
    }
    HKEY key = nullptr;
    DWORD created = 0;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, (program + "\\X11 Driver").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, &created) != 0) {
        return;
    }
    char before[64] = {};
    DWORD beforeSize = sizeof before - 1, type = 0;
    const bool had =
        RegQueryValueExA(key, "Managed", nullptr, &type, reinterpret_cast<BYTE*>(before), &beforeSize) == 0;
    RegSetValueExA(key, "Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>("N"), 2);
    HWND first = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    DestroyWindow(first);
    if (had) {
        RegSetValueExA(key, "Managed", 0, type, reinterpret_cast<const BYTE*>(before), beforeSize);
    } else {
        RegDeleteValueA(key, "Managed");
    }
    RegCloseKey(key);
    if (created == REG_CREATED_NEW_KEY) {
        RegDeleteKeyA(HKEY_CURRENT_USER, (program + "\\X11 Driver").c_str());
    }
    if (!hadProgram) {
        RegDeleteKeyA(HKEY_CURRENT_USER, program.c_str());
    }
}

void WatchBoxes(HMODULE plugin) {
    g_realBox = reinterpret_cast<MessageBoxTimeoutProc>(standin::PatchImport(
        plugin, "USER32.dll", "MessageBoxTimeoutA", reinterpret_cast<void*>(HostedMessageBoxTimeoutA)));
}

void UnwatchBoxes(HMODULE plugin) {
    if (g_realBox != nullptr) {
        standin::PatchImport(plugin, "USER32.dll", "MessageBoxTimeoutA", reinterpret_cast<void*>(g_realBox));
    }
    g_realBox = nullptr;
}

void BeginCallWindows(Screenshot& screenshot) {
    g_boxClosedByHost = false;
    g_boxMilliseconds = 0;
    g_screenshotTimer = 0;
    if (!screenshot.path.empty()) {
        g_screenshot = &screenshot;
        g_screenshotWaiting = false;
        g_screenshotTimer = SetTimer(nullptr, 0, kScreenshotTickMs, ScreenshotTimer);
    }
}

BoxSeen EndCallWindows() {
    if (g_screenshotTimer != 0) {
        KillTimer(nullptr, g_screenshotTimer);
        g_screenshotTimer = 0;
    }
    if (g_screenshotWaiting) {
        g_screenshotWaiting = false;
        ResumeCallClock();
    }
    g_screenshot = nullptr;
    return {g_boxClosedByHost, g_boxMilliseconds};
}

void AnswerWindow(const Answer& answer, const char* entry, DWORD thread, const std::atomic<bool>& returned,
                  std::string& answered, std::string& error) {
    const std::string what =
        answer.kind == Answer::Kind::Close ? std::string("close") : "press \"" + answer.caption + "\" in";
    const std::string limit = " (--press and --close wait " + std::to_string(kAnswerLimitMs / 1000) + " s)";
    const DWORD start = GetTickCount();
    HWND window = nullptr;
    HWND elsewhere = nullptr;
    while (!returned.load() && window == nullptr) {
        Sleep(5);
        for (HWND candidate : VisibleTopLevelWindows(0, nullptr)) {
            if (candidate == OwnerWindow()) {
                continue;
            }
            if (GetWindowThreadProcessId(candidate, nullptr) == thread) {
                window = candidate;
                break;
            }
            elsewhere = elsewhere != nullptr ? elsewhere : candidate;
        }
        // A call that shows nothing is busy, which --timeout is for; one whose window is on another thread
        // waits for an answer that can never come.
        if (window == nullptr && elsewhere != nullptr && !returned.load() &&
            GetTickCount() - start >= kAnswerLimitMs) {
            EndRun(std::string(entry) + " showed " + Named(elsewhere) +
                   " on another thread than the host's, which called it: --press and --close answer a window "
                   "of " +
                   "the host's thread, and the call waits for this one; the run ended" + limit);
        }
    }
    if (window == nullptr) {
        error = "the plug-in showed no window to " + what;
        return;
    }
    DWORD_PTR ignored = 0;
    // Its thread takes messages: it waits for input.
    if (!SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, kAnswerLimitMs, &ignored) &&
        GetLastError() == ERROR_TIMEOUT && !returned.load()) {
        EndRun(std::string(entry) + " showed " + Named(window) + " but took no messages for " +
               std::to_string(kAnswerLimitMs / 1000) +
               " s: without a message loop nobody can answer the window; " + "the run ended" + limit);
    }
    PauseCallClock();
    Sleep(20);
    const std::string title = "\"" + Caption(window) + "\"";
    bool pressed = false;
    if (answer.kind == Answer::Kind::Close) {
        answered = "closed " + title + " with its close box";
        PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
        pressed = true;
    }
    std::string buttons;
    for (HWND child : pressed ? std::vector<HWND>{} : ChildWindowsOf(window)) {
        if (lstrcmpiA(ClassOf(child).c_str(), "Button") != 0 || !IsWindowVisible(child)) {
            continue;
        }
        if (EqualIgnoringCase(Caption(child), answer.caption)) {
            answered = "pressed \"" + Caption(child) + "\" in " + title;
            PostMessageA(GetParent(child), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(child), BN_CLICKED),
                         reinterpret_cast<LPARAM>(child));
            pressed = true;
            break;
        }
        buttons += (buttons.empty() ? "" : ", ") + ("\"" + Caption(child) + "\"");
    }
    if (!pressed) {
        error = title + " has no button \"" + answer.caption + "\"" +
                (buttons.empty() ? std::string(" (it has none)") : "; its buttons: " + buttons) +
                "; it was closed with its close box";
        PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    ResumeCallClock();
    // The answer should end the call; a window that stays, or another one after it, would wait for good.
    DWORD since = GetTickCount();
    while (!returned.load()) {
        Sleep(5);
        std::string open;
        for (HWND left : VisibleTopLevelWindows(0, nullptr)) {
            if (left != OwnerWindow()) {
                open += (open.empty() ? "" : ", ") + Named(left);
            }
        }
        if (open.empty()) {
            since = GetTickCount(); // busy, not waiting: --timeout's business
        } else if (GetTickCount() - since >= kAnswerLimitMs) {
            EndRun(std::string(entry) + " did not return within " + std::to_string(kAnswerLimitMs / 1000) +
                   " s after the tool " + (answered.empty() ? "closed " + title : answered) +
                   "; still open: " + open + "; the run ended" + limit);
        }
    }
}

} // namespace parvex_host
