// The dialog window: the font setting it is created with, its creation in pixels, its one dialog
// procedure, the modal loop that shows it and the way it ends.
#include "dialog/dialog_internal.h"

#include "host/plugin_module.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// ---- Font setting ----------------------------------------------------------------------------------

namespace {

// Per thread, so a dialog built on one thread never takes another thread's setting, and a new thread
// starts without one even when it has the ID of a thread that had one. Windows XP sets up no implicit
// thread-local data (__declspec(thread)) for a DLL loaded with LoadLibrary, so the setting lives in slots
// from TlsAlloc. It is held in the slots' values themselves, four bytes each: the face's characters, up to
// a zero when shorter, then the size. Nothing is allocated for a thread, so nothing is left when it ends.
constexpr std::size_t kFontBytes = kMaxFaceLength + 1;
constexpr std::size_t kFontSlots = kFontBytes / sizeof(DWORD);
static_assert(kFontBytes % sizeof(DWORD) == 0, "the face and the size fill whole slot values");

enum : LONG { kSlotsNone, kSlotsSettingUp, kSlotsReady, kSlotsUnavailable };
volatile LONG g_fontSlotsState = kSlotsNone;
DWORD g_fontSlots[kFontSlots] = {};

// Sets the slots up on the first use in the process, once, whichever threads ask at the same time.
bool FontSlotsReady() {
    for (;;) {
        const LONG state = InterlockedCompareExchange(&g_fontSlotsState, kSlotsSettingUp, kSlotsNone);
        if (state == kSlotsReady) {
            return true;
        }
        if (state == kSlotsUnavailable) {
            return false;
        }
        if (state == kSlotsNone) {
            std::size_t got = 0;
            for (; got < kFontSlots; ++got) {
                g_fontSlots[got] = TlsAlloc();
                if (g_fontSlots[got] == TLS_OUT_OF_INDEXES) {
                    break;
                }
            }
            const bool all = got == kFontSlots;
            while (!all && got-- > 0) {
                TlsFree(g_fontSlots[got]);
            }
            InterlockedExchange(&g_fontSlotsState, all ? kSlotsReady : kSlotsUnavailable);
            return all;
        }
        // Another thread is setting them up; sleeping lets it run whatever its priority.
        Sleep(1);
    }
}

} // namespace

void SetDialogFont(std::string_view face, uint8_t points) {
    if (!FontSlotsReady()) {
        return;
    }
    char bytes[kFontBytes] = {};
    std::copy(face.data(), face.data() + std::min(face.size(), kMaxFaceLength), bytes);
    bytes[kMaxFaceLength] = static_cast<char>(points);
    for (std::size_t i = 0; i < kFontSlots; ++i) {
        DWORD value = 0;
        std::memcpy(&value, bytes + i * sizeof value, sizeof value);
        TlsSetValue(g_fontSlots[i], reinterpret_cast<void*>(static_cast<uintptr_t>(value)));
    }
}

DialogFontSetting ThreadDialogFont() {
    DialogFontSetting setting = {};
    if (!FontSlotsReady()) {
        return setting;
    }
    char bytes[kFontBytes] = {};
    for (std::size_t i = 0; i < kFontSlots; ++i) {
        const auto value = static_cast<DWORD>(reinterpret_cast<uintptr_t>(TlsGetValue(g_fontSlots[i])));
        std::memcpy(bytes + i * sizeof value, &value, sizeof value);
    }
    const auto* zero = static_cast<const char*>(std::memchr(bytes, 0, kMaxFaceLength));
    setting.length = static_cast<uint8_t>(zero != nullptr ? zero - bytes : kMaxFaceLength);
    std::copy(bytes, bytes + setting.length, setting.face.data());
    setting.points = static_cast<uint8_t>(bytes[kMaxFaceLength]);
    return setting;
}

void ReleaseDialogFontSlots() {
    if (InterlockedCompareExchange(&g_fontSlotsState, kSlotsNone, kSlotsReady) != kSlotsReady) {
        return;
    }
    for (DWORD slot : g_fontSlots) {
        TlsFree(slot);
    }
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
    WindowRecord record;
    record.dpi = ScreenDpi();
    FitInPixels(dialog, x, y, ScaleToDpi(width, record.dpi), ScaleToDpi(height, record.dpi));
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

// The owner goes back to the state it had before the first open dialog that holds it, once none does.
void GiveOwnerBack(HWND dialog) {
    if (HWND owner = ReleaseOwner(dialog)) {
        EnableWindow(owner, TRUE);
    }
}

// EndDialog on a dialog that is hidden with its owner hides nothing, so Windows reports no hiding; what it
// does that shows is enable the owner, which the dialog keeps disabled until it ends.
bool EndedWhileHidden(const WindowRecord& record) {
    return record.hiddenWithOwner && record.heldOwner != nullptr &&
           (GetWindowLongA(record.heldOwner, GWL_STYLE) & WS_DISABLED) == 0;
}

// The dialog is still one of the builder's and nothing has ended it. Its record says so rather than
// IsWindow, which would also hold for another window that got the handle of a destroyed one.
bool Running(HWND dialog) {
    const std::optional<WindowRecord> record = FindDialogRecord(dialog);
    return record && !record->ended && !EndedWhileHidden(*record);
}

// What ends a modal dialog that the builder does not end itself. Going (DestroyWindow by anyone, the
// owner's destruction included, which destroys the windows it owns first) gives the owner back while it
// still exists. Being hidden ends it too: EndDialog hides a dialog that it did not create and sets no state
// that anyone can read back, and a dialog hidden by its host is of no more use to the author. Only the
// hiding of the windows of a minimised owner, announced with SW_PARENTCLOSING and undone when the owner is
// restored, ends nothing, unless EndDialog came meanwhile.
void WatchForTheEnd(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_SHOWWINDOW:
        if (wParam != FALSE) {
            if (!Running(dialog)) {
                SetRecordEnded(dialog);
            }
            SetRecordHiddenWithOwner(dialog, false);
        } else if (lParam == SW_PARENTCLOSING) {
            SetRecordHiddenWithOwner(dialog, true);
        }
        break;
    case WM_WINDOWPOSCHANGED: {
        const auto* position = reinterpret_cast<const WINDOWPOS*>(lParam);
        if (position == nullptr || (position->flags & SWP_HIDEWINDOW) == 0) {
            break;
        }
        const std::optional<WindowRecord> record = FindDialogRecord(dialog);
        if (record && record->modal && !record->hiddenWithOwner) {
            SetRecordEnded(dialog);
        }
        break;
    }
    case WM_DESTROY:
        SetRecordEnded(dialog);
        GiveOwnerBack(dialog);
        break;
    default: break;
    }
}

} // namespace

INT_PTR CALLBACK BuilderDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Kept from the dialog manager too, so it never moves the focus on activation.
    if (message == WM_ACTIVATE) {
        return TRUE;
    }
    const INT_PTR result = CallCallback(dialog, message, wParam, lParam);
    WatchForTheEnd(dialog, message, wParam, lParam);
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
        EndDialogWindow(dialog);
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

// A dialog whose thread ended while it was open: Windows destroys a dead thread's windows without a
// message to them, or (Wine after TerminateThread) keeps them where nothing reaches them. Its handle then
// names no window, or one whose thread has ended. A handle given meanwhile to a window of a running thread
// passes for alive, which only keeps the records a little longer. (Wine 10 still answers for a terminated
// thread's input state for a while after its end, so the thread itself is asked.)
bool Orphaned(HWND dialog) {
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, GetWindowThreadProcessId(dialog, nullptr));
    if (thread == nullptr) {
        return true;
    }
    const bool ended = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

// The queue is empty: tell the owner, then sleep until any message arrives, sent ones included.
void Idle(HWND dialog, HWND owner) {
    if (owner != nullptr) {
        SendMessageA(owner, WM_ENTERIDLE, MSGF_DIALOGBOX, reinterpret_cast<LPARAM>(dialog));
    }
    if (Running(dialog)) {
        MsgWaitForMultipleObjectsEx(0, nullptr, kIdleWaitMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

// The loop of DialogBox, with two differences that the builder needs: it runs until the dialog has ended
// in any of the ways ShowDialogModal names, not only by EndDialog, and it takes WM_QUIT as the close box,
// handing the quit back to the caller. Other windows of the thread keep getting their messages. Returns
// whether a quit came, and its exit code.
bool RunLoop(HWND dialog, HWND owner, WPARAM& quitCode) {
    MSG message = {};
    while (Running(dialog)) {
        // A message sent from another thread is handled inside PeekMessageA, which then finds the queue
        // empty: an end that comes that way is seen on the next turn.
        if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            Idle(dialog, owner);
            continue;
        }
        if (message.message == WM_QUIT) {
            quitCode = message.wParam;
            EndDialogWindow(dialog);
            return true;
        }
        if (!Running(dialog) || !IsDialogMessageA(dialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    return false;
}

// Whatever ended the loop, the dialog goes now if it has not gone yet (ended by EndDialog, say, or by a
// quit while a hook kept it from being destroyed). One that Windows will not destroy is hidden and left
// with no dialog procedure and no records: it outlives the edit and maybe this module, so nothing of it
// may call back into either.
void Finish(HWND dialog) {
    if (!FindDialogRecord(dialog)) {
        return;
    }
    GiveOwnerBack(dialog);
    if (DestroyWindow(dialog)) {
        return;
    }
    ShowWindow(dialog, SW_HIDE);
    SetWindowLongA(dialog, DWLP_DLGPROC, 0);
    ForgetDialog(dialog);
}

} // namespace

void DropOrphanedDialogs() {
    HWND dialog = nullptr;
    for (std::size_t i = 0; DialogAt(i, dialog);) {
        if (dialog == nullptr || !Orphaned(dialog)) {
            ++i;
            continue;
        }
        GiveOwnerBack(dialog);
        ForgetDialog(dialog);
        i = 0; // the records have moved
    }
}

void ShowDialogModal(HWND dialog, DialogCallback callback) {
    if (callback != nullptr) {
        Introduce(dialog, callback);
    }
    // Before the owner's state is read: a dead thread's dialog may still hold it.
    DropOrphanedDialogs();
    if (!FindDialogRecord(dialog) || !BeginModal(dialog, callback)) {
        return;
    }
    HWND owner = OwnerOf(dialog);
    if (owner != nullptr) {
        SendMessageA(owner, WM_CANCELMODE, 0, 0);
        // The owner's state is read before the hold and the owner disabled only after it, so a dialog that
        // finds the owner disabled by another open dialog takes that dialog's remembered state instead. Two
        // threads sharing one owner (input attached) can still cross when one lets go as the other takes
        // hold: the newcomer reads the owner still disabled just before it is given back.
        const bool enabledNow = (GetWindowLongA(owner, GWL_STYLE) & WS_DISABLED) == 0;
        HoldOwner(dialog, owner, enabledNow);
        EnableWindow(owner, FALSE);
    }
    ShowWindow(dialog, SW_SHOW);
    WPARAM quitCode = 0;
    const bool quit = RunLoop(dialog, owner, quitCode);
    Finish(dialog);
    // The owner may have been destroyed, taking the dialog with it.
    if (owner != nullptr && IsWindow(owner)) {
        SetFocus(owner);
    }
    if (quit) {
        PostQuitMessage(static_cast<int>(quitCode));
    }
}

void EndDialogWindow(HWND dialog) {
    // The callback and the default processing see WM_CLOSE; neither closes on it.
    SendMessageA(dialog, WM_CLOSE, 0, 0);
    // Whether or not the destruction below succeeds (it fails on another thread, or under a hook that
    // refuses it), the edit is over: the loop then destroys or hides the dialog on its own thread.
    SetRecordEnded(dialog);
    // Given back before the dialog goes, so that Windows can activate the owner in its place.
    GiveOwnerBack(dialog);
    DestroyWindow(dialog);
}
