#include "standin/handle_watch.h"

#include "standin/pe_image.h"

#include <cstdio>
#include <mutex>

namespace standin {

namespace {

using CreateWindowExProc = HWND(WINAPI*)(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND, HMENU,
                                         HINSTANCE, LPVOID);
using CreateDialogProc = HWND(WINAPI*)(HINSTANCE, LPCDLGTEMPLATEA, HWND, DLGPROC, LPARAM);
using LoadImageProc = HANDLE(WINAPI*)(HINSTANCE, LPCSTR, UINT, int, int, UINT);

struct Made {
    HANDLE handle;
    UINT imageType; // for images; windows leave it 0
};

std::mutex g_mutex;
CreateWindowExProc g_createWindow = nullptr;
CreateDialogProc g_createDialog = nullptr;
LoadImageProc g_loadImage = nullptr;
std::vector<HWND> g_windows;
std::vector<Made> g_images;

void Keep(HWND window) {
    if (window != nullptr) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_windows.push_back(window);
    }
}

HWND WINAPI WatchedCreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR title, DWORD style, int x, int y,
                                   int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                                   LPVOID param) {
    HWND window =
        g_createWindow(exStyle, className, title, style, x, y, width, height, parent, menu, instance, param);
    Keep(window);
    return window;
}

HWND WINAPI WatchedCreateDialogIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATEA dialogTemplate, HWND owner,
                                              DLGPROC procedure, LPARAM param) {
    HWND dialog = g_createDialog(instance, dialogTemplate, owner, procedure, param);
    Keep(dialog);
    return dialog;
}

HANDLE WINAPI WatchedLoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int width, int height,
                                UINT flags) {
    HANDLE image = g_loadImage(instance, name, type, width, height, flags);
    if (image != nullptr) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_images.push_back({image, type});
    }
    return image;
}

template <typename Proc> void Patch(HMODULE module, const char* name, Proc standIn, Proc& previous) {
    previous =
        reinterpret_cast<Proc>(PatchImport(module, "USER32.dll", name, reinterpret_cast<void*>(standIn)));
}

template <typename Proc> void Restore(HMODULE module, const char* name, Proc& previous) {
    if (previous != nullptr) {
        PatchImport(module, "USER32.dll", name, reinterpret_cast<void*>(previous));
    }
    previous = nullptr;
}

std::string Describe(const char* what, HANDLE handle) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %p", what, handle);
    return text;
}

} // namespace

HandleWatch::HandleWatch(HMODULE module) : module_(module) {
    g_windows.clear();
    g_images.clear();
    Patch(module, "CreateWindowExA", WatchedCreateWindowExA, g_createWindow);
    Patch(module, "CreateDialogIndirectParamA", WatchedCreateDialogIndirectParamA, g_createDialog);
    Patch(module, "LoadImageA", WatchedLoadImageA, g_loadImage);
}

HandleWatch::~HandleWatch() {
    Restore(module_, "CreateWindowExA", g_createWindow);
    Restore(module_, "CreateDialogIndirectParamA", g_createDialog);
    Restore(module_, "LoadImageA", g_loadImage);
}

std::vector<std::string> HandleWatch::Leftovers() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> left;
    for (HWND window : g_windows) {
        if (IsWindow(window)) {
            char className[64] = {};
            GetClassNameA(window, className, sizeof className);
            left.push_back(Describe("window", window) + " of class " + className);
        }
    }
    for (const Made& image : g_images) {
        // Icons and cursors are no GDI objects; the plug-in loads none, and would show up as bitmaps if so.
        if (GetObjectType(image.handle) != 0) {
            left.push_back(Describe(image.imageType == IMAGE_BITMAP ? "bitmap" : "image", image.handle));
        }
    }
    return left;
}

} // namespace standin
