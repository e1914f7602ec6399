// Answering the plug-in's windows with nobody at the screen: --press and --close, the screenshot, the box
// that Wine would leave open past its time-out, the switch that keeps Wine from waiting for a window
// manager, and the 10-second rule that keeps each of them from a hang.
#pragma once

#include <atomic>
#include <string>

#include <windows.h>

namespace parvex_host {

// Under Wine, whose message box ignores time-outs, the stand-in closes a box that the plug-in shows with
// MessageBoxTimeoutA itself, with the result a time-out gives.
constexpr int kBoxTimedOut = 32000;

struct Screenshot {
    std::string path; // empty: none wanted
    bool taken = false;
    bool written = false;
    int width = 0, height = 0;
    // The window was a box from MessageBoxTimeoutA, ended as if by its time-out; otherwise it was sent
    // its close box's command.
    bool endedAsTimedOut = false;
};

// How the first window that the plug-in shows is ended, once it waits for input: by the button with this
// caption, or by its close box.
struct Answer {
    enum class Kind { None, Press, Close } kind = Kind::None;
    std::string caption;
};

// What a call's box was: closed by the stand-in at its time-out, and the time-out it asked for.
struct BoxSeen {
    bool closedByHost = false;
    DWORD milliseconds = 0;
};

bool RunningUnderWine();

// For a run with nobody at the screen, before its first window: under Wine, the tool's windows are then not
// left to a window manager, which Wine would wait for on every show and hide.
void WithoutWindowManager();

// The stand-in behind the plug-in's import of MessageBoxTimeoutA, and the import given back.
void WatchBoxes(HMODULE plugin);
void UnwatchBoxes(HMODULE plugin);

// Around one call on the host's thread: the screenshot, if its path is set, is taken of the first window the
// plug-in shows, half a second after it appears, which is then closed. EndCallWindows says what the
// call's box was.
void BeginCallWindows(Screenshot& screenshot);
BoxSeen EndCallWindows();

// From a thread of its own while `entry` runs on `thread`: waits for the first window the plug-in shows on
// that thread and for the thread to take messages, then presses the button or the close box at once.
// `answered` says what it did ("pressed "Done" in ..."), `error` why it could not. A window that nobody can
// answer, and a call that goes on after the answer, end the run after 10 s.
void AnswerWindow(const Answer& answer, const char* entry, DWORD thread, const std::atomic<bool>& returned,
                  std::string& answered, std::string& error);

} // namespace parvex_host
