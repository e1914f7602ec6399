#include "dialog/dialog_builder.h"
#include "dialog/dialog_font.h"
#include "dialog/dialog_procedure.h"
#include "dialog/dialog_template.h"
#include "dialog/window_records.h"

#include "host/module_state.h"

// Everything but the move and the size: no z-order change, activation, redrawing or WM_WINDOWPOSCHANGING.
constexpr UINT kFitFlags =
    SWP_NOZORDER | SWP_NOREDRAW | SWP_NOACTIVATE | SWP_NOCOPYBITS | SWP_NOOWNERZORDER | SWP_NOSENDCHANGING;

// The template placed the window in dialog units; this puts its outer corner at (x, y) on the screen and
// makes the client area exactly width by height pixels, whatever the caption and borders measure.
static void FitInPixels(HWND dialog, int x, int y, int width, int height) {
    RECT window = {};
    RECT client = {};
    GetWindowRect(dialog, &window);
    GetClientRect(dialog, &client);
    const int ncx = (window.right - window.left) - (client.right - client.left);
    const int ncy = (window.bottom - window.top) - (client.bottom - client.top);
    SetWindowPos(dialog, nullptr, x, y, width + ncx, height + ncy, kFitFlags);
}

HWND CreateDialogWindow(HWND owner, const char* title, int x, int y, int width, int height, DWORD style,
                        DWORD extendedStyle) {
    const std::vector<WORD> words =
        WriteDialogTemplate({style, extendedStyle, x, y, width, height, title != nullptr ? title : "",
                             DialogFontFace(), DialogFontPoints()});
    // WM_INITDIALOG comes while this runs, before the record exists; the procedure answers FALSE.
    HWND dialog = CreateDialogIndirectParamA(PluginModule(), reinterpret_cast<LPCDLGTEMPLATEA>(words.data()),
                                             owner, BuilderDialogProc, 0);
    if (dialog == nullptr) {
        return nullptr;
    }
    FitInPixels(dialog, x, y, width, height);
    WindowRecord record;
    record.window = dialog;
    record.font = reinterpret_cast<HFONT>(SendMessageA(dialog, WM_GETFONT, 0, 0));
    AddWindowRecord(record);
    return dialog;
}
