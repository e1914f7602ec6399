// Dialogs put together at run time: an empty dialog from an in-memory template, controls added one by one
// in client pixels, run modally on the calling thread with a callback that sees the dialog's messages.
// Failures are not reported beyond a null handle; nothing here throws or aborts.
#pragma once

#include <cstdint>
#include <string_view>

#include <windows.h>

enum class ControlKind { Image, Label, TextBox, ComboBox, Button };

// Called like a dialog procedure; nonzero means the message was handled.
using DialogCallback = INT_PTR(CALLBACK*)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Colour values: 0 or more is a COLORREF, and the special values below.
constexpr int32_t kSystemColor = -1;
constexpr int32_t kTransparent = -2;
constexpr int32_t kColorNotSet = -3;

// The face (at most 31 characters are kept) and size of the dialogs this thread creates afterwards.
void SetDialogFont(std::string_view face, uint8_t points);
// Gives back the thread-local slots the font settings use; for the module's unloading, after which no
// thread uses the builder any more.
void ReleaseDialogFontSlots();

// Hidden, without controls; the client area is exactly width by height pixels with its outer top left
// corner at (x, y) on the screen. Null when the dialog cannot be created.
HWND CreateDialogWindow(HWND owner, const char* title, int x, int y, int width, int height, DWORD style,
                        DWORD extendedStyle);

// A style of 0 asks for the kind's default. `list` fills a combo box: entries up to a null or empty one.
// For an image, `text` names the bitmap resource stretched over the control. Null when nothing was created.
HWND AddControl(HWND dialog, ControlKind kind, int id, const char* text, const char* const* list, int x,
                int y, int width, int height, DWORD style, DWORD extendedStyle);

void SetControlColors(HWND dialog, int id, int32_t textColor, int32_t backColor);

// Returns once the dialog has ended, whoever ended it: EndDialogWindow, its close box, DestroyWindow,
// EndDialog or any other hiding but the one with a minimised owner, the owner's destruction, or a WM_QUIT,
// which closes the dialog as its close box would and is posted again for the caller's own loop. By then
// the callback is no longer called, the owner is as it was before the first of the open dialogs it owns,
// and the dialog is destroyed (only hidden, if Windows refuses to destroy it).
void ShowDialogModal(HWND dialog, DialogCallback callback);

void EndDialogWindow(HWND dialog);

// Drops what the builder keeps for dialogs whose thread ended while they were open, which Windows never
// tells them: their records and pictures, and their hold on an owner, which goes back as when they end.
// ShowDialogModal does it before it holds an owner; for the module's unloading too.
void DropOrphanedDialogs();
