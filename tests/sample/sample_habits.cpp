// The tests' plug-in of correct habits, in C++ linked statically as an author ships it: each variant
// (SAMPLE_HABIT names it) does one thing that a careful plug-in does, which the tool must pass with nothing
// said, and two do it wrong. Its actions are the other samples': sm_Greet "NAME" sets sm_Greeting, sm_Ping
// takes no parameters; its editor has a "Done" button.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <malloc.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <objbase.h>
#include <windows.h>

#define HABIT(name) (SAMPLE_HABIT == HABIT_##name)
#define HABIT_PRIVATE_HEAP 1
#define HABIT_CACHE_AT_DETACH 2
#define HABIT_CLIPBOARD 3
#define HABIT_HANDED_OVER 4
#define HABIT_EXCEPTIONS 5
#define HABIT_IOSTREAMS 6
#define HABIT_THREAD_STOPPED_AT_DETACH 7
#define HABIT_THREAD_JOINED 8
#define HABIT_TLS 9
#define HABIT_COM 10
#define HABIT_THREAD_OWN_REFERENCE 11
// Wrong: a thread told to stop at detach that takes its time to look.
#define HABIT_THREAD_SLOW_AT_DETACH 12
// Wrong: a private heap that is never destroyed.
#define HABIT_HEAP_NOT_DESTROYED 13
// Wrong: memory from operator new and __mingw_aligned_malloc kept for good, and a std::thread left
// running, which are the author's although the runtime's code made them.
#define HABIT_NEW_KEPT 14
#define HABIT_STD_THREAD_LEFT 15
// Wrong: a worker that holds the DLL with a reference of its own and never lets go of it.
#define HABIT_THREAD_KEEPS_REFERENCE 16

using Slot = char*;
using AddActionProc = void(__stdcall*)(int32_t, const char*, const char*, const char*, uint32_t, uint32_t);
using SetVariableProc = void(__stdcall*)(const char*, const char*);

namespace {

SetVariableProc g_setVariable = nullptr;
HWND g_host = nullptr;
HINSTANCE g_instance = nullptr;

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

#if HABIT(PRIVATE_HEAP) || HABIT(HEAP_NOT_DESTROYED)
// Every greeting so far, in a heap of the plug-in's own that lives from load to unload.
HANDLE g_heap = nullptr;
struct Greeting {
    Greeting* next;
    char text[1];
};
Greeting* g_greetings = nullptr;

void Remember(const std::string& text) {
    if (g_heap == nullptr) {
        g_heap = HeapCreate(0, 0, 0);
    }
    auto* greeting = static_cast<Greeting*>(HeapAlloc(g_heap, 0, sizeof(Greeting) + text.size()));
    if (greeting != nullptr) {
        std::memcpy(greeting->text, text.c_str(), text.size() + 1);
        greeting->next = g_greetings;
        g_greetings = greeting;
    }
    // A block that grows once: HeapReAlloc keeps it in the same heap.
    void* scratch = HeapAlloc(g_heap, 0, 8);
    scratch = HeapReAlloc(g_heap, 0, scratch, 64);
    (void)scratch;
}
#endif

#if HABIT(CACHE_AT_DETACH)
// The fonts and texts made once, for every later call, and let go of when the DLL goes.
HFONT g_fonts[3] = {};
char* g_names[3] = {};

void FillCache() {
    for (int i = 0; i < 3; ++i) {
        if (g_fonts[i] == nullptr) {
            g_fonts[i] =
                CreateFontA(12 + 4 * i, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "Tahoma");
            g_names[i] = static_cast<char*>(std::malloc(16));
            std::strcpy(g_names[i], "cached");
        }
    }
}

void EmptyCache() {
    for (int i = 0; i < 3; ++i) {
        if (g_fonts[i] != nullptr) {
            DeleteObject(g_fonts[i]);
        }
        std::free(g_names[i]);
    }
}
#endif

#if HABIT(CLIPBOARD)
// Hands the greeting to the clipboard, which owns the block from then on.
void Copy(const std::string& text) {
    if (!OpenClipboard(g_host)) {
        return;
    }
    EmptyClipboard();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
    if (block != nullptr) {
        std::memcpy(GlobalLock(block), text.c_str(), text.size() + 1);
        GlobalUnlock(block);
        if (SetClipboardData(CF_TEXT, block) == nullptr) {
            GlobalFree(block);
        }
    }
    CloseClipboard();
}
#endif

#if HABIT(HANDED_OVER)
// A round window whose region the window owns, a class whose brush the class owns, and a picture copied
// with its original deleted by the copy.
void Shapes() {
    WNDCLASSA shape{};
    shape.lpfnWndProc = DefWindowProcA;
    shape.hInstance = g_instance;
    shape.hbrBackground = CreateSolidBrush(RGB(10, 20, 30));
    shape.lpszClassName = "SampleShape";
    RegisterClassA(&shape);
    HWND window = CreateWindowExA(0, "SampleShape", "Round", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr,
                                  g_instance, nullptr);
    HRGN round = CreateRectRgn(0, 0, 40, 40);
    if (SetWindowRgn(window, round, FALSE) == 0) {
        DeleteObject(round);
    }
    DestroyWindow(window);
    UnregisterClassA("SampleShape", g_instance);
    HBITMAP picture = CreateBitmap(8, 8, 1, 32, nullptr);
    HANDLE larger = CopyImage(picture, IMAGE_BITMAP, 16, 16, LR_COPYDELETEORG);
    DeleteObject(larger != nullptr ? larger : picture);
}
#endif

#if HABIT(EXCEPTIONS)
// A name that cannot be greeted throws, and the call catches it.
std::string Checked(const std::string& name) {
    if (name.find('!') != std::string::npos) {
        throw std::invalid_argument("no greeting for " + name);
    }
    return "Hello, " + name;
}
#endif

#if HABIT(IOSTREAMS) || HABIT(TLS)
// How many greetings this thread has made.
thread_local int t_greetings = 0;
#endif

#if HABIT(TLS)
DWORD g_slot = TLS_OUT_OF_INDEXES;
#endif

#if HABIT(THREAD_STOPPED_AT_DETACH) || HABIT(THREAD_SLOW_AT_DETACH)
// A worker that runs from the first call until the DLL goes, told to stop in DLL_PROCESS_DETACH.
HANDLE g_stop = nullptr;
HANDLE g_worker = nullptr;
volatile LONG g_ticks = 0;

HANDLE g_running = nullptr;

DWORD WINAPI Worker(void*) {
    SetEvent(g_running);
    for (;;) {
#if HABIT(THREAD_SLOW_AT_DETACH)
        // Looks at its stop only between long pieces of work.
        Sleep(3000);
        if (WaitForSingleObject(g_stop, 0) != WAIT_TIMEOUT) {
            return 0;
        }
#else
        if (WaitForSingleObject(g_stop, 20) != WAIT_TIMEOUT) {
            return 0;
        }
#endif
        InterlockedIncrement(&g_ticks);
    }
}
#endif

#if HABIT(THREAD_OWN_REFERENCE) || HABIT(THREAD_KEEPS_REFERENCE)
// A worker that holds the DLL while it runs, and lets go of it as it ends.
DWORD WINAPI Worker(void*) {
#if HABIT(THREAD_KEEPS_REFERENCE)
    for (;;) {
        Sleep(10);
    }
#endif
    Sleep(200);
    FreeLibraryAndExitThread(g_instance, 0);
}

void StartWorker() {
    HMODULE self = nullptr;
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&Worker),
                           &self)) {
        HANDLE thread = CreateThread(nullptr, 0, Worker, nullptr, 0, nullptr);
        if (thread != nullptr) {
            CloseHandle(thread);
        } else {
            FreeLibrary(self);
        }
    }
}
#endif

#if HABIT(NEW_KEPT)
char* volatile g_kept = nullptr;
void* volatile g_aligned = nullptr;
#endif

#if HABIT(THREAD_JOINED)
DWORD WINAPI Seven(void*) {
    return 7;
}
#endif

// Whatever the habit does in a call; the greeting comes back.
std::string Greet(const std::string& name) {
    std::string greeting = "Hello, " + name;
#if HABIT(PRIVATE_HEAP) || HABIT(HEAP_NOT_DESTROYED)
    Remember(greeting);
#endif
#if HABIT(CACHE_AT_DETACH)
    FillCache();
#endif
#if HABIT(CLIPBOARD)
    Copy(greeting);
#endif
#if HABIT(HANDED_OVER)
    Shapes();
#endif
#if HABIT(EXCEPTIONS)
    try {
        Checked(name + "!");
    } catch (const std::exception& error) {
        greeting = Checked(name);
    }
#endif
#if HABIT(IOSTREAMS)
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "Hello, " << name << " (" << ++t_greetings << ", " << 1234.5 << ")";
    std::locale named("C");
    if (std::use_facet<std::ctype<char>>(named).is(std::ctype_base::alpha, 'a')) {
        greeting = out.str().substr(0, greeting.size());
    }
#endif
#if HABIT(THREAD_STOPPED_AT_DETACH) || HABIT(THREAD_SLOW_AT_DETACH)
    if (g_worker == nullptr) {
        // Started, and running before the call returns.
        g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g_running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g_worker = CreateThread(nullptr, 0, Worker, nullptr, 0, nullptr);
        WaitForSingleObject(g_running, 5000);
        CloseHandle(g_running);
    }
#endif
#if HABIT(THREAD_JOINED)
    // Work done on threads of its own, each ended before the call returns.
    std::string other;
    std::thread helper([&other, &name] { other = "Hello, " + name; });
    helper.join();
    HANDLE thread = CreateThread(nullptr, 0, Seven, nullptr, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    greeting = other;
#endif
#if HABIT(TLS)
    TlsSetValue(g_slot, reinterpret_cast<void*>(static_cast<intptr_t>(++t_greetings)));
#endif
#if HABIT(COM)
    // COM for the length of the call, put back as it was.
    const HRESULT started = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IStream* stream = nullptr;
    if (SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) {
        stream->Release();
    }
    if (SUCCEEDED(started)) {
        CoUninitialize();
    }
#endif
#if HABIT(THREAD_OWN_REFERENCE) || HABIT(THREAD_KEEPS_REFERENCE)
    StartWorker();
#endif
#if HABIT(NEW_KEPT)
    if (g_kept == nullptr) {
        g_kept = new char[40];
        g_aligned = __mingw_aligned_malloc(24, 16);
    }
#endif
#if HABIT(STD_THREAD_LEFT)
    std::thread([] {
        for (;;) {
            Sleep(10);
        }
    }).detach();
#endif
    return greeting;
}

// The editor: the name and "Done", modal over the host's window.
constexpr int kDone = 1;
constexpr int kName = 2;
bool g_open = false;
bool g_done = false;
std::string g_typed;

void Close(HWND window) {
    EnableWindow(g_host, TRUE);
    DestroyWindow(window);
}

LRESULT CALLBACK EditorProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        CreateWindowExA(0, "EDIT", "", WS_CHILD | WS_VISIBLE, 10, 10, 160, 24, window,
                        reinterpret_cast<HMENU>(kName), g_instance, nullptr);
        CreateWindowExA(0, "BUTTON", "Done", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 10, 44, 80, 26, window,
                        reinterpret_cast<HMENU>(kDone), g_instance, nullptr);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wParam) == kDone) {
            char text[256] = {};
            GetDlgItemTextA(window, kName, text, sizeof text);
            g_typed = Greet(text).substr(7);
            g_done = true;
            Close(window);
        }
        return 0;
    case WM_CLOSE: Close(window); return 0;
    case WM_DESTROY: g_open = false; return 0;
    default: return DefWindowProcA(window, message, wParam, lParam);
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
    windowClass.lpszClassName = "SampleHabitEditor";
    RegisterClassA(&windowClass);
    g_open = true;
    g_done = false;
    HWND editor = CreateWindowExA(WS_EX_DLGMODALFRAME, "SampleHabitEditor", "Sample habit editor",
                                  WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 100, 100, 200, 110, g_host,
                                  nullptr, g_instance, nullptr);
    if (editor != nullptr) {
        SetDlgItemTextA(editor, kName, block[0] != nullptr ? block[0] : "");
        EnableWindow(g_host, FALSE);
        MSG message;
        while (g_open && GetMessageA(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    UnregisterClassA("SampleHabitEditor", g_instance);
    if (g_done) {
        Assign(&block[0], g_typed);
    }
    return 1;
}

int32_t __stdcall nbExecAction(int32_t actionId, Slot* block) {
    if (actionId == 2) {
        Greet("world");
        g_setVariable("sm_Pong", "1");
        return 1;
    }
    if (actionId != 1) {
        return 0;
    }
    const std::string greeting = Greet(block[0] != nullptr ? block[0] : "world");
    g_setVariable("sm_Greeting", greeting.c_str());
    return 1;
}

void __stdcall nbInitPlugIn(HWND host, Slot* title, Slot* author, Slot* hint) {
    g_host = host;
    Assign(title, "Sample habits 1.0");
    Assign(author, "Parvex tests");
    Assign(hint, "Two actions, done with care");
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
#if HABIT(TLS)
        g_slot = TlsAlloc();
#endif
    }
    if (reason == DLL_PROCESS_DETACH) {
#if HABIT(PRIVATE_HEAP)
        if (g_heap != nullptr) {
            HeapDestroy(g_heap); // every greeting with it
        }
#endif
#if HABIT(CACHE_AT_DETACH)
        EmptyCache();
#endif
#if HABIT(TLS)
        TlsFree(g_slot);
#endif
#if HABIT(THREAD_STOPPED_AT_DETACH) || HABIT(THREAD_SLOW_AT_DETACH)
        // Told to stop; waiting for it here would wait for good, since its end needs the loader's lock.
        if (g_worker != nullptr) {
            SetEvent(g_stop);
            CloseHandle(g_worker);
            CloseHandle(g_stop);
        }
#endif
    }
    return TRUE;
}
}
