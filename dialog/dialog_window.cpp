// The dialog window: the font setting it is created with, its creation in pixels, its one dialog
// procedure, the modal loop that shows it and the way it ends.
#include "dialog/dialog_internal.h"

#include "host/plugin_module.h"

#include <algorithm>

// ---- Font setting ----------------------------------------------------------------------------------

namespace {

// Per thread, so a dialog built on one thread never takes another thread's setting. A small table keyed by
// thread ID instead of thread-local data, which Windows XP does not set up for a DLL loaded with
// LoadLibrary. A thread's setting is read right after it is written, so when the table is full the oldest
// entry gives way.
struct ThreadFont {
    DWORD thread;
    DialogFontSetting setting;
};

constexpr std::size_t kFontThreads = 16;
SpinLock g_fontsLock;
ThreadFont g_fonts[kFontThreads] = {};
std::size_t g_nextFont = 0;

// Under the lock.
ThreadFont* FontOf(DWORD thread) {
    for (ThreadFont& entry : g_fonts) {
        if (entry.thread == thread) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

void SetDialogFont(std::string_view face, uint8_t points) {
    const std::size_t length = std::min(face.size(), kMaxFaceLength);
    const DWORD thread = GetCurrentThreadId();
    SpinLockHold hold(g_fontsLock);
    ThreadFont* entry = FontOf(thread);
    if (entry == nullptr) {
        entry = &g_fonts[g_nextFont];
        g_nextFont = (g_nextFont + 1) % kFontThreads;
    }
    entry->thread = thread;
    std::copy(face.data(), face.data() + length, entry->setting.face.data());
    entry->setting.length = static_cast<uint8_t>(length);
    entry->setting.points = points;
}

DialogFontSetting ThreadDialogFont() {
    const DWORD thread = GetCurrentThreadId();
    SpinLockHold hold(g_fontsLock);
    const ThreadFont* entry = FontOf(thread);
    return entry != nullptr ? entry->setting : DialogFontSetting{};
}

// ---- Creation --------------------------------------------------------------------------------------

namespace {

// Everything but the move and the size: no z-order change, activation, redrawing or WM_WINDOWPOSCHANGING.
constexpr UINT kFitFlags =
    SWP_NOZORDER | SWP_NOREDRAW | SWP_NOACTIVATE | SWP_NOCOPYBITS | SWP_NOOWNERZORDER | SWP_NOSENDCHANGING;

// The template placed the window in dialog units; this puts its outer corner at (x, y) on the screen and
// makes the client area exactly width by height pixels, whatever the caption and borders measure.
void FitInPixels(HWND dialog, int x, int y, int width, int height) {
    RECT window = {};
    RECT client = {};
    GetWindowRect(dialog, &window);
    GetClientRect(dialog, &client);
    const int ncx = (window.right - window.left) - (client.right - client.left);
    const int ncy = (window.bottom - window.top) - (client.bottom - client.top);
    SetWindowPos(dialog, nullptr, x, y, width + ncx, height + ncy, kFitFlags);
}

HWND OwnerOf(HWND dialog) {
    return reinterpret_cast<HWND>(static_cast<LONG_PTR>(GetWindowLongA(dialog, GWL_HWNDPARENT)));
}

} // namespace

HWND CreateDialogWindow(HWND owner, const char* title, int x, int y, int width, int height, DWORD style,
                        DWORD extendedStyle) {
    const DialogFontSetting font = ThreadDialogFont();
    DialogTemplate dialogTemplate;
    WriteDialogTemplate(
        {style, extendedStyle, x, y, width, height, title != nullptr ? title : "", font.Face(), font.points},
        dialogTemplate);
    // WM_INITDIALOG comes while this runs, before the record exists; the procedure answers FALSE.
    HWND dialog = CreateDialogIndirectParamA(
        PluginModule(), reinterpret_cast<LPCDLGTEMPLATEA>(dialogTemplate.words), owner, BuilderDialogProc, 0);
    if (dialog == nullptr) {
        return nullptr;
    }
    // The screen position stays; the client area grows with the DPI, as the controls do.
    const int dpi = ScreenDpi();
    FitInPixels(dialog, x, y, ScaleToDpi(width, dpi), ScaleToDpi(height, dpi));
    WindowRecord record;
    record.window = dialog;
    record.font = reinterpret_cast<HFONT>(SendMessageA(dialog, WM_GETFONT, 0, 0));
    // A dialog without its record could never be shown or cleaned up.
    if (!AddWindowRecord(record)) {
        DestroyWindow(dialog);
        return nullptr;
    }
    return dialog;
}

// ---- Dialog procedure ------------------------------------------------------------------------------

namespace {

// Zero when the dialog has no record yet (as while it is being created) or no callback installed.
INT_PTR CallCallback(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    const std::optional<WindowRecord> record = FindDialogRecord(dialog);
    if (!record || record->callback == nullptr) {
        return 0;
    }
    return record->callback(dialog, message, wParam, lParam);
}

// By now the controls are destroyed, so their pictures can go.
void ForgetDialog(HWND dialog) {
    while (HBITMAP picture = TakeDialogPicture(dialog)) {
        DeleteObject(picture);
    }
    RemoveDialogRecords(dialog);
}

// The default processing answers most messages from DWL_MSGRESULT; a value the callback stored there
// itself is kept.
void KeepMessageResult(HWND dialog, INT_PTR result) {
    if (GetWindowLongA(dialog, DWLP_MSGRESULT) == 0) {
        SetWindowLongA(dialog, DWLP_MSGRESULT, static_cast<LONG>(result));
    }
}

// The low four bits of a system command are Windows' own.
bool IsCloseCommand(UINT message, WPARAM wParam) {
    return message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_CLOSE;
}

} // namespace

INT_PTR CALLBACK BuilderDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Kept from the dialog manager too, so it never moves the focus on activation.
    if (message == WM_ACTIVATE) {
        return TRUE;
    }
    const INT_PTR result = CallCallback(dialog, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        ForgetDialog(dialog);
    }
    if (result != 0) {
        KeepMessageResult(dialog, result);
        return result;
    }
    if (message == WM_CTLCOLORSTATIC) {
        return AnswerColorStatic(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
    }
    if (IsCloseCommand(message, wParam)) {
        EndDialogWindow(dialog, 0);
        return TRUE;
    }
    return FALSE;
}

// ---- Modal loop ------------------------------------------------------------------------------------

namespace {

// The longest wait for input between two WM_ENTERIDLE messages to the owner, which hosts use for their
// idle work while the dialog is open.
constexpr DWORD kIdleWaitMs = 100;

// The callback sees these before the dialog shows, as it would from a dialog resource.
void Introduce(HWND dialog, DialogCallback callback) {
    RECT client = {};
    GetClientRect(dialog, &client);
    callback(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(dialog), 0);
    callback(dialog, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right, client.bottom));
}

// The queue is empty: tell the owner, then sleep until any message arrives, sent ones included.
void Idle(HWND dialog, HWND owner) {
    if (owner != nullptr) {
        SendMessageA(owner, WM_ENTERIDLE, MSGF_DIALOGBOX, reinterpret_cast<LPARAM>(dialog));
    }
    if (IsWindow(dialog)) {
        MsgWaitForMultipleObjectsEx(0, nullptr, kIdleWaitMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

// The loop of DialogBox, with two differences that the builder needs: it runs until the window is gone
// (whoever destroyed it) instead of until EndDialog, and it takes WM_QUIT as the close box, handing the quit
// back to the caller. Other windows of the thread keep getting their messages. Returns whether a quit came,
// and its exit code.
bool RunLoop(HWND dialog, HWND owner, WPARAM& quitCode) {
    MSG message = {};
    for (;;) {
        if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            // A message sent from another thread is handled inside PeekMessageA, which then finds the queue
            // empty: a close sent that way ends the loop too.
            if (!IsWindow(dialog)) {
                return false;
            }
            Idle(dialog, owner);
            continue;
        }
        if (message.message == WM_QUIT) {
            quitCode = message.wParam;
            EndDialogWindow(dialog, 0);
            return true;
        }
        if (!IsWindow(dialog) || !IsDialogMessageA(dialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        if (!IsWindow(dialog)) {
            return false;
        }
    }
}

} // namespace

void ShowDialogModal(HWND dialog, DialogCallback callback) {
    if (callback != nullptr) {
        Introduce(dialog, callback);
    }
    if (!FindDialogRecord(dialog)) {
        return;
    }
    SetRecordCallback(dialog, callback);
    HWND owner = OwnerOf(dialog);
    if (owner != nullptr) {
        SendMessageA(owner, WM_CANCELMODE, 0, 0);
        EnableWindow(owner, FALSE);
    }
    ShowWindow(dialog, SW_SHOW);
    WPARAM quitCode = 0;
    const bool quit = RunLoop(dialog, owner, quitCode);
    if (owner != nullptr) {
        SetFocus(owner);
    }
    if (quit) {
        PostQuitMessage(static_cast<int>(quitCode));
    }
}

// No dialog of the builder has anywhere to keep the result, so it goes nowhere.
void EndDialogWindow(HWND dialog, int32_t /*result*/) {
    // The callback and the default processing see WM_CLOSE; neither closes on it.
    SendMessageA(dialog, WM_CLOSE, 0, 0);
    HWND owner = OwnerOf(dialog);
    // Enabled before the dialog goes, so that Windows can activate the owner in its place.
    const bool reenabled = owner != nullptr && EnableWindow(owner, TRUE) != FALSE;
    if (DestroyWindow(dialog)) {
        return;
    }
    if (reenabled) {
        EnableWindow(owner, FALSE);
    }
}
