// What the builder does for a new control after creating it, depending on its kind.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

struct NewControl {
    HWND dialog;
    HWND control;
    int id;
    const char* text;
    const std::vector<std::string>* list;
    DWORD requestedStyle;
};

// An image's picture: the bitmap resource named by the text, stretched to the control's client area.
void SetPicture(const NewControl& c);
// A combo box's entries in list order, up to the first empty one.
void FillList(const NewControl& c);
// A requested default push button becomes the dialog's default.
void SetDefaultButton(const NewControl& c);
