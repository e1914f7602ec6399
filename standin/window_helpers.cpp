/*
 * Collects window handles with the Win32 enumeration calls, then filters them or reads their
 * texts. One callback serves the child, thread and desktop-wide enumerations, each passing its own
 * vector through the LPARAM. The search for a message box filters the process-wide list, and
 * waiting for a box repeats that search until it succeeds or the time is up. Nothing is remembered
 * between calls, so a returned handle may belong to a window that has since been destroyed.
 */
#include "standin/window_helpers.h"

#include <cwchar>

namespace standin {

std::string WindowText(HWND window) {
    // The extra character is room for the terminator; the resize then cuts the string to the count
    // copied, so a failed read gives an empty text.
    std::string text(static_cast<std::size_t>(GetWindowTextLengthA(window)) + 1, '\0');
    text.resize(static_cast<std::size_t>(GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::string ClassOf(HWND window) {
    char name[256] = {};
    return std::string(name, static_cast<std::size_t>(GetClassNameA(window, name, sizeof name)));
}

std::string TitleOf(HWND window) {
    wchar_t wide[256] = {};
    InternalGetWindowText(window, wide, 256);
    char text[512] = {};
    WideCharToMultiByte(CP_ACP, 0, wide, -1, text, sizeof text, nullptr, nullptr);
    return text;
}

namespace {

BOOL CALLBACK CollectWindow(HWND window, LPARAM list) {
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

bool HasTitle(HWND window, const char* title) {
    wchar_t wanted[256] = {};
    wchar_t actual[256] = {};
    // At most 255 characters are converted, which leaves the last zero of the array as the
    // terminator.
    MultiByteToWideChar(CP_ACP, 0, title, -1, wanted, 255);
    InternalGetWindowText(window, actual, 256);
    return std::wcscmp(wanted, actual) == 0;
}

} // namespace

std::vector<HWND> ChildWindowsOf(HWND parent) {
    std::vector<HWND> windows;
    EnumChildWindows(parent, CollectWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

std::vector<HWND> VisibleTopLevelWindows(DWORD process, const char* title, const char* className) {
    const DWORD wanted = process != 0 ? process : GetCurrentProcessId();
    std::vector<HWND> all;
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&all));
    std::vector<HWND> found;
    for (HWND window : all) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == wanted && IsWindowVisible(window) && (title == nullptr || HasTitle(window, title)) &&
            (className == nullptr || ClassOf(window) == className)) {
            found.push_back(window);
        }
    }
    return found;
}

HWND CreateHostWindow(const char* className, WNDPROC procedure, const char* title, int x, int y) {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = className;
    // A class name keeps the procedure it was first registered with, so each procedure needs a
    // name of its own.
    RegisterClassA(&windowClass);
    HWND window = CreateWindowExA(0, className, title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, y, 320, 200,
                                  nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    SetForegroundWindow(window);
    SetActiveWindow(window);
    SetFocus(window);
    return window;
}

std::vector<HWND> TopLevelWindowsOf(DWORD thread) {
    std::vector<HWND> windows;
    EnumThreadWindows(thread, CollectWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

HWND FindVisibleBox(DWORD thread) {
    for (HWND window : VisibleTopLevelWindows(0, nullptr, "#32770")) {
        if (thread == 0 || GetWindowThreadProcessId(window, nullptr) == thread) {
            return window;
        }
    }
    return nullptr;
}

HWND WaitForBox(DWORD timeoutMs, DWORD thread) {
    HWND box = nullptr;
    // Each poll stores its result in box, so a time-out returns null and not an older handle.
    WaitUntil([&] { return (box = FindVisibleBox(thread)) != nullptr; }, timeoutMs);
    return box;
}

} // namespace standin
