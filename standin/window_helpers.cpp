#include "standin/window_helpers.h"

namespace standin {

std::string WindowText(HWND window) {
    std::string text(static_cast<std::size_t>(GetWindowTextLengthA(window)) + 1, '\0');
    text.resize(static_cast<std::size_t>(GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::string ClassOf(HWND window) {
    char name[256] = {};
    return std::string(name, static_cast<std::size_t>(GetClassNameA(window, name, sizeof name)));
}

namespace {

BOOL CALLBACK CollectWindow(HWND window, LPARAM list) {
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

bool IsVisibleBoxOfThisProcess(HWND window) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    return process == GetCurrentProcessId() && IsWindowVisible(window) && ClassOf(window) == "#32770";
}

} // namespace

std::vector<HWND> TopLevelWindowsOf(DWORD thread) {
    std::vector<HWND> windows;
    EnumThreadWindows(thread, CollectWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

HWND FindVisibleBox(DWORD thread) {
    std::vector<HWND> windows;
    if (thread != 0) {
        windows = TopLevelWindowsOf(thread);
    } else {
        EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&windows));
    }
    for (HWND window : windows) {
        if (IsVisibleBoxOfThisProcess(window)) {
            return window;
        }
    }
    return nullptr;
}

HWND WaitForBox(DWORD timeoutMs, DWORD thread) {
    HWND box = nullptr;
    WaitUntil([&] { return (box = FindVisibleBox(thread)) != nullptr; }, timeoutMs);
    return box;
}

} // namespace standin
