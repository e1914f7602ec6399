// The screen's DPI, by which the builder scales every position and size it is given: they are meant at
// 96 DPI, while the dialog's font, given in points, grows with the DPI.
#include "dialog/dialog_internal.h"

int ScreenDpi() {
    HDC screen = GetDC(nullptr);
    if (screen == nullptr) {
        return kDesignDpi;
    }
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : kDesignDpi;
}

int ScaleToDpi(int value, int dpi) {
    return dpi == kDesignDpi ? value : MulDiv(value, dpi, kDesignDpi);
}
