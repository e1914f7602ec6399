// Keeps Wine's desktop process alive for a whole test run. Wine starts that process along with the first
// window of a session and ends it about a second after the last windowed process is gone; started by a
// test, it inherits CTest's output pipe and holds up every test by that second. Started once, detached,
// before CTest, it belongs to nobody's pipe. It ends with the Wine server.
#include <windows.h>

int main() {
    HWND window = CreateWindowExA(0, "STATIC", "desktop keeper", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  GetModuleHandleA(nullptr), nullptr);
    if (window == nullptr) {
        return 1;
    }
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        DispatchMessageA(&message);
    }
    return 0;
}
