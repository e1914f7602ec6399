// The tests' C++ plug-in, written as an author writes one with the standard library: a class that holds its
// texts in std::string, a cache in a global object that lives from load to unload, and an editor window of
// its own with a "Done" button, modal over the host's window. Its actions are the C sample's: sm_Greet
// "NAME" sets sm_Greeting, sm_Ping takes no parameters. Built as it should be (samplecpp_none.dll) and
// with each C++ mistake (SAMPLE_MISTAKE names it).
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include <windows.h>

#define MISTAKE(name) (SAMPLE_MISTAKE == SAMPLE_##name)
#define SAMPLE_NONE 0
#define SAMPLE_THROW 1
#define SAMPLE_THROW_IN_WINDOW 2

using Slot = char*;
using AddActionProc = void(__stdcall*)(int32_t, const char*, const char*, const char*, uint32_t, uint32_t);
using SetVariableProc = void(__stdcall*)(const char*, const char*);

namespace {

// Greetings made once are kept for the next call.
class Greeter {
  public:
    const std::string& Greet(const std::string& name) {
        std::string& greeting = cache_[name];
        if (greeting.empty()) {
            greeting = "Hello, " + name;
        }
        return greeting;
    }

  private:
    std::map<std::string, std::string> cache_;
};

Greeter g_greeter;
SetVariableProc g_setVariable = nullptr;
HWND g_host = nullptr;
HINSTANCE g_instance = nullptr;

constexpr int kDone = 1;
constexpr int kName = 2;
constexpr const char* kEditorClass = "SampleCppEditor";

// The editor's state while it is open.
bool g_open = false;
bool g_done = false;
std::string g_typed;

void Close(HWND window) {
    // The owner first, so that activation goes back to it.
    EnableWindow(g_host, TRUE);
    DestroyWindow(window);
}

LRESULT CALLBACK EditorProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
#if MISTAKE(THROW_IN_WINDOW)
        throw std::runtime_error("the editor cannot start");
#endif
        CreateWindowExA(WS_EX_CLIENTEDGE, "EDIT", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 10, 10, 160, 24,
                        window, reinterpret_cast<HMENU>(kName), g_instance, nullptr);
        CreateWindowExA(0, "BUTTON", "Done", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 10, 44,
                        80, 26, window, reinterpret_cast<HMENU>(kDone), g_instance, nullptr);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wParam) == kDone) {
            char text[256] = {};
            GetDlgItemTextA(window, kName, text, sizeof text);
            g_typed = text;
            g_done = true;
            Close(window);
        }
        return 0;
    case WM_CLOSE: Close(window); return 0;
    case WM_DESTROY: g_open = false; return 0;
    default: return DefWindowProcA(window, message, wParam, lParam);
    }
}

void Assign(Slot* slot, const std::string& text) {
    if (*slot != nullptr) {
        GlobalFree(*slot);
    }
    *slot = nullptr;
    if (!text.empty()) {
        *slot = static_cast<Slot>(GlobalAlloc(GPTR, text.size() + 1));
        if (*slot != nullptr) {
            std::memcpy(*slot, text.c_str(), text.size());
        }
    }
}

} // namespace

extern "C" {

int32_t __stdcall nbEditAction(int32_t actionId, Slot* block) {
    if (actionId != 1) {
        return actionId == 2 ? 1 : 0;
    }
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = EditorProcedure;
    windowClass.hInstance = g_instance;
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    windowClass.lpszClassName = kEditorClass;
    RegisterClassA(&windowClass);
    g_open = true;
    g_done = false;
    HWND editor = CreateWindowExA(WS_EX_DLGMODALFRAME, kEditorClass, "Sample C++ editor",
                                  WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 100, 100, 200, 110, g_host,
                                  nullptr, g_instance, nullptr);
    if (editor != nullptr) {
        SetDlgItemTextA(editor, kName, block[0] != nullptr ? block[0] : "");
        EnableWindow(g_host, FALSE);
        MSG message;
        while (g_open && GetMessageA(&message, nullptr, 0, 0) > 0) {
            if (!IsDialogMessageA(editor, &message)) {
                TranslateMessage(&message);
                DispatchMessageA(&message);
            }
        }
    }
    UnregisterClassA(kEditorClass, g_instance);
    if (g_done) {
        Assign(&block[0], g_typed);
    }
    return 1;
}

int32_t __stdcall nbExecAction(int32_t actionId, Slot* block) {
    if (actionId == 2) {
        g_setVariable("sm_Pong", "1");
        return 1;
    }
    if (actionId != 1) {
        return 0;
    }
    const std::string name = block[0] != nullptr ? block[0] : "world";
#if MISTAKE(THROW)
    throw std::invalid_argument("no greeting for " + name);
#endif
    g_setVariable("sm_Greeting", g_greeter.Greet(name).c_str());
    return 1;
}

void __stdcall nbInitPlugIn(HWND host, Slot* title, Slot* author, Slot* hint) {
    g_host = host;
    Assign(title, "Sample C++ 1.0");
    Assign(author, "Parvex tests");
    Assign(hint, "Two actions for the host's tests, in C++");
}

void __stdcall nbMessage(int32_t, int32_t) {}

void __stdcall nbRegisterInterfaceAccess(void*) {}

void __stdcall nbRegisterPlugIn(AddActionProc addAction, void*, void*, SetVariableProc setVariable) {
    g_setVariable = setVariable;
    addAction(1, "sm_Greet", "Greets someone\r\nsm_Greet \"Name\"", "\x01", 1, 1);
    addAction(2, "sm_Ping", "Answers\r\nsm_Ping", "", 0, 0);
}

void __stdcall nbRegisterScriptProcessor(void*) {}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_instance = instance;
    }
    return TRUE;
}
}
