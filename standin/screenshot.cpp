/*
 * Copies a rectangle of the screen into memory and saves such pictures as PNG. Both capture
 * functions reduce their window to a rectangle in screen coordinates and share CaptureScreenRect,
 * so another window lying on top appears in the picture. WritePng starts GDI+ for each call, lets
 * SavePng find the encoder and save, and shuts GDI+ down again.
 */
#include "standin/screenshot.h"

// gdiplus.h needs objidl.h, which WIN32_LEAN_AND_MEAN leaves out.
#include <objidl.h>

#include <gdiplus.h>

namespace standin {

namespace {

Picture CaptureScreenRect(const RECT& rect) {
    Picture picture;
    picture.width = rect.right - rect.left;
    picture.height = rect.bottom - rect.top;
    if (picture.width <= 0 || picture.height <= 0) {
        return {};
    }
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, picture.width, picture.height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, picture.width, picture.height, screen, rect.left, rect.top, SRCCOPY);
    // GetDIBits requires that the bitmap is not selected into a device context, so the old one
    // goes back first.
    SelectObject(memory, old);

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = picture.width;
    info.bmiHeader.biHeight = -picture.height; // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    // At four bytes a pixel each row is already a multiple of four bytes, so GDI adds no padding:
    // 10 by 5 pixels take 200 bytes.
    picture.bgrx.resize(static_cast<std::size_t>(picture.width) * picture.height * 4);
    GetDIBits(memory, bitmap, 0, picture.height, picture.bgrx.data(), &info, DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return picture;
}

bool FindEncoder(const wchar_t* mimeType, CLSID& encoder) {
    UINT count = 0, size = 0;
    if (Gdiplus::GetImageEncodersSize(&count, &size) != Gdiplus::Ok || size == 0) {
        return false;
    }
    // The size is in bytes and covers the strings behind the structures too, so it is not count
    // times the structure's size. The MimeType pointers lead into this buffer; the CLSID is copied
    // out before it goes.
    std::vector<uint8_t> buffer(size);
    auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(buffer.data());
    if (Gdiplus::GetImageEncoders(count, size, codecs) != Gdiplus::Ok) {
        return false;
    }
    for (UINT i = 0; i < count; ++i) {
        if (wcscmp(codecs[i].MimeType, mimeType) == 0) {
            encoder = codecs[i].Clsid;
            return true;
        }
    }
    return false;
}

bool SavePng(const std::wstring& path, const Picture& picture) {
    CLSID png{};
    if (!FindEncoder(L"image/png", png)) {
        return false;
    }
    // The bitmap only borrows the pixels; GDI's unused fourth byte is what PixelFormat32bppRGB ignores.
    Gdiplus::Bitmap bitmap(picture.width, picture.height, picture.width * 4, PixelFormat32bppRGB,
                           const_cast<BYTE*>(picture.bgrx.data()));
    return bitmap.GetLastStatus() == Gdiplus::Ok && bitmap.Save(path.c_str(), &png, nullptr) == Gdiplus::Ok;
}

} // namespace

Picture CaptureClientArea(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    // The client rectangle starts at 0,0. A client area of 300 by 200 whose corner is at 50,80 on
    // the screen becomes 50,80 to 350,280.
    OffsetRect(&client, origin.x, origin.y);
    return CaptureScreenRect(client);
}

Picture CaptureWindow(HWND window) {
    // Already in screen coordinates, so no shift is needed. Starting from zeros, a call that fails
    // leaves an empty rectangle and thus an empty picture.
    RECT rect{};
    GetWindowRect(window, &rect);
    return CaptureScreenRect(rect);
}

bool WritePng(const std::string& path, const Picture& picture) {
    if (picture.width <= 0 || picture.height <= 0) {
        return false;
    }
    const int length = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::wstring widePath(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, widePath.data(), length);
    // The length includes the terminating zero, which must not stay in the string: "a.png"
    // converts to 6 characters and is cut to 5. A failed conversion leaves an empty path.
    widePath.resize(static_cast<std::size_t>(length > 0 ? length - 1 : 0));

    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) {
        return false;
    }
    // The GDI+ bitmap lives inside SavePng, so it is destroyed before the shutdown, as GDI+
    // requires.
    const bool saved = SavePng(widePath, picture);
    Gdiplus::GdiplusShutdown(token);
    return saved;
}

} // namespace standin
