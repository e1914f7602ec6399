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
using DestroyWindowProc = BOOL(WINAPI*)(HWND);
using DeleteObjectProc = BOOL(WINAPI*)(HGDIOBJ);

struct LiveWindow {
    HWND handle;
    HWND parent; // the parent or owner it was made with
};

struct LiveImage {
    HANDLE handle;
    UINT type;
};

std::mutex g_mutex;
CreateWindowExProc g_createWindow = nullptr;
CreateDialogProc g_createDialog = nullptr;
LoadImageProc g_loadImage = nullptr;
DestroyWindowProc g_destroyWindow = nullptr;
DeleteObjectProc g_deleteObject = nullptr;
std::vector<LiveWindow> g_windows;
std::vector<LiveImage> g_images;
// The counters only rise while a watch lasts; a destroyed window or deleted image leaves the list
// but stays counted.
std::size_t g_windowsMade = 0;
std::size_t g_imagesMade = 0;

// A null window is a failed creation and is neither listed nor counted. Takes the lock itself, so
// the caller must not hold it.
void Keep(HWND window, HWND parent) {
    if (window != nullptr) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_windows.push_back({window, parent});
        ++g_windowsMade;
    }
}

// A destroyed window takes the windows made in it along, and theirs.
void Forget(HWND window) {
    // A worklist, because the list is in no helpful order: a child made while its parent was still
    // being created stands before it. If A holds B and B holds C, the pass for A erases A and B
    // and queues B, the pass for B erases C and queues it, and the pass for C finds nothing. The
    // caller holds the lock.
    std::vector<HWND> gone{window};
    while (!gone.empty()) {
        const HWND next = gone.back();
        gone.pop_back();
        for (auto it = g_windows.begin(); it != g_windows.end();) {
            if (it->handle == next) {
                it = g_windows.erase(it);
            } else if (it->parent == next) {
                // Read the handle before the erase, which destroys the entry. It has to be queued
                // although its entry goes, since its own children are found only by this value.
                gone.push_back(it->handle);
                it = g_windows.erase(it);
            } else {
                ++it;
            }
        }
    }
}

HWND WINAPI WatchedCreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR title, DWORD style, int x, int y,
                                   int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                                   LPVOID param) {
    HWND window =
        g_createWindow(exStyle, className, title, style, x, y, width, height, parent, menu, instance, param);
    Keep(window, parent);
    return window;
}

HWND WINAPI WatchedCreateDialogIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATEA dialogTemplate, HWND owner,
                                              DLGPROC procedure, LPARAM param) {
    HWND dialog = g_createDialog(instance, dialogTemplate, owner, procedure, param);
    Keep(dialog, owner);
    return dialog;
}

HANDLE WINAPI WatchedLoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int width, int height,
                                UINT flags) {
    HANDLE image = g_loadImage(instance, name, type, width, height, flags);
    // A failed load leaves no trace. The type is kept just for the wording in Leftovers.
    if (image != nullptr) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_images.push_back({image, type});
        ++g_imagesMade;
    }
    return image;
}

BOOL WINAPI WatchedDestroyWindow(HWND window) {
    const BOOL destroyed = g_destroyWindow(window);
    // A refused destruction changes nothing, so the window still counts as left over.
    if (destroyed) {
        std::lock_guard<std::mutex> lock(g_mutex);
        Forget(window);
    }
    return destroyed;
}

BOOL WINAPI WatchedDeleteObject(HGDIOBJ object) {
    const BOOL deleted = g_deleteObject(object);
    if (deleted) {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Other GDI objects, such as brushes and fonts, come through here too and match no entry.
        // The loop must stop after the erase, which invalidates its iterator, so one deletion
        // takes off one entry at most.
        for (auto it = g_images.begin(); it != g_images.end(); ++it) {
            if (it->handle == object) {
                g_images.erase(it);
                break;
            }
        }
    }
    return deleted;
}

template <typename Proc>
void Patch(HMODULE module, const char* dll, const char* name, Proc standIn, Proc& previous) {
    previous = reinterpret_cast<Proc>(PatchImport(module, dll, name, reinterpret_cast<void*>(standIn)));
}

template <typename Proc> void Restore(HMODULE module, const char* dll, const char* name, Proc& previous) {
    if (previous != nullptr) {
        PatchImport(module, dll, name, reinterpret_cast<void*>(previous));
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
    g_windowsMade = 0;
    g_imagesMade = 0;
    Patch(module, "USER32.dll", "CreateWindowExA", WatchedCreateWindowExA, g_createWindow);
    Patch(module, "USER32.dll", "CreateDialogIndirectParamA", WatchedCreateDialogIndirectParamA,
          g_createDialog);
    Patch(module, "USER32.dll", "LoadImageA", WatchedLoadImageA, g_loadImage);
    Patch(module, "USER32.dll", "DestroyWindow", WatchedDestroyWindow, g_destroyWindow);
    Patch(module, "GDI32.dll", "DeleteObject", WatchedDeleteObject, g_deleteObject);
}

HandleWatch::~HandleWatch() {
    Restore(module_, "USER32.dll", "CreateWindowExA", g_createWindow);
    Restore(module_, "USER32.dll", "CreateDialogIndirectParamA", g_createDialog);
    Restore(module_, "USER32.dll", "LoadImageA", g_loadImage);
    Restore(module_, "USER32.dll", "DestroyWindow", g_destroyWindow);
    Restore(module_, "GDI32.dll", "DeleteObject", g_deleteObject);
}

std::vector<std::string> HandleWatch::Leftovers() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> left;
    for (const LiveWindow& window : g_windows) {
        // Never destroyed through the module, so the handle is still the window it made.
        char className[64] = {};
        // The buffer starts zeroed, so a failed lookup leaves an empty class name; a name longer
        // than 63 characters is cut.
        GetClassNameA(window.handle, className, sizeof className);
        left.push_back(Describe("window", window.handle) + " of class " + className);
    }
    for (const LiveImage& image : g_images) {
        left.push_back(Describe(image.type == IMAGE_BITMAP ? "bitmap" : "image", image.handle));
    }
    return left;
}

std::size_t HandleWatch::WindowsMade() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_windowsMade;
}

std::size_t HandleWatch::ImagesMade() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_imagesMade;
}

} // namespace standin
