// How the run-time-built editor compares with an ordinary dialog made from a resource template: time to
// visible, CPU while idle, time from a key to its handling, and the DLL's size against its resources. Runs
// under Wine or on Windows:
//   editor_bench.exe [PATH\Parvex.dll]
#include "standin/standin_host.h"
#include "standin/window_helpers.h"
#include "tests/support/host_block.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr int kReferenceDialog = 100;
constexpr int kOpenRounds = 30;
constexpr DWORD kIdleMs = 10000;
constexpr int kKeyRounds = 50;
constexpr int kTextBox = 120; // the same in the editor and in the template

double Now() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// CPU time of one thread; the dialogs run on the main thread, measured from a second one.
double ThreadCpuSeconds(HANDLE thread) {
    FILETIME created, exited, kernel, user;
    GetThreadTimes(thread, &created, &exited, &kernel, &user);
    auto seconds = [](const FILETIME& t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime) /
               1e7;
    };
    return seconds(kernel) + seconds(user);
}

HANDLE g_dialogThread = nullptr;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// --- the plug-in's editor: opened through nbEditAction, owned by a window of ours ------------------------

double g_visibleAt = 0;
bool g_closeAtIdle = true;

LRESULT CALLBACK OwnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The editor's loop sends this once it is shown and has nothing left to do: visible and painted.
    if (message == WM_ENTERIDLE && g_visibleAt == 0) {
        g_visibleAt = Now();
        if (g_closeAtIdle) {
            PostMessageA(reinterpret_cast<HWND>(lParam), WM_SYSCOMMAND, SC_CLOSE, 0);
        }
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND MakeOwner() {
    return standin::CreateHostWindow("BenchOwner", OwnerProc, "Bench owner", 500, 400);
}

double EditorOpenSeconds(const standin::Plugin& plugin, standin::Block& block) {
    g_visibleAt = 0;
    g_closeAtIdle = true;
    const double start = Now();
    plugin.editAction(1, block.data());
    return g_visibleAt - start;
}

// --- the reference: CreateDialogIndirectParam on a resource template, and DialogBox ----------------------

INT_PTR CALLBACK ReferenceProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) {
        return TRUE;
    }
    if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, 0);
        return TRUE;
    }
    return FALSE;
}

const DLGTEMPLATE* ReferenceTemplate() {
    HRSRC found =
        FindResourceA(nullptr, MAKEINTRESOURCEA(kReferenceDialog), MAKEINTRESOURCEA(5)); // RT_DIALOG
    return static_cast<const DLGTEMPLATE*>(LockResource(LoadResource(nullptr, found)));
}

double ReferenceOpenSeconds() {
    const double start = Now();
    HWND dialog =
        CreateDialogIndirectParamA(GetModuleHandleA(nullptr), ReferenceTemplate(), nullptr, ReferenceProc, 0);
    ShowWindow(dialog, SW_SHOW);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (!IsDialogMessageA(dialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    const double visible = Now() - start;
    DestroyWindow(dialog);
    return visible;
}

// CPU used per second by the dialog's thread while the dialog sits open and untouched.
double IdleCpuPerSecond() {
    Sleep(500);
    const double cpu0 = ThreadCpuSeconds(g_dialogThread), t0 = Now();
    Sleep(kIdleMs);
    // Wine's thread times can step back by a little between two readings.
    return std::max(0.0, ThreadCpuSeconds(g_dialogThread) - cpu0) / (Now() - t0);
}

// A key posted to the text box is handled when the box reports its changed text to the dialog; the hook
// on the dialog's thread notes the moment.
std::atomic<double> g_changedAt{0};

LRESULT CALLBACK NoteTextChange(int code, WPARAM wParam, LPARAM lParam) {
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && sent->message == WM_COMMAND && HIWORD(sent->wParam) == EN_CHANGE &&
        LOWORD(sent->wParam) == kTextBox) {
        g_changedAt = Now();
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Seconds from posting a key to the text box until it has changed the box's text, once for each round,
// with the dialog left idle between keys.
std::vector<double> KeyLatencies(HWND dialog) {
    HWND box = GetDlgItem(dialog, kTextBox);
    std::vector<double> latencies;
    Sleep(300);
    for (int round = 0; round < kKeyRounds; ++round) {
        g_changedAt = 0;
        const double posted = Now();
        PostMessageA(box, WM_KEYDOWN, 'A', 1);
        PostMessageA(box, WM_KEYUP, 'A', 0xC0000001);
        while (g_changedAt == 0 && Now() - posted < 2) {
            Sleep(0);
        }
        latencies.push_back(g_changedAt == 0 ? 2 : g_changedAt - posted);
        Sleep(20);
    }
    return latencies;
}

struct Measured {
    double idleCpu = 0;
    std::vector<double> keyLatencies;
};

// Idle CPU, then the keys, while the dialog sits open; `close` ends it.
template <typename Close> void MeasureOpenDialog(HWND dialog, Measured& measured, Close close) {
    measured.idleCpu = IdleCpuPerSecond();
    measured.keyLatencies = KeyLatencies(dialog);
    close();
}

HWND FindTitled(const char* title) {
    HWND window = nullptr;
    while ((window = FindWindowA(nullptr, title)) == nullptr || !IsWindowVisible(window)) {
        Sleep(5);
    }
    return window;
}

Measured MeasureEditor(const standin::Plugin& plugin, standin::Block& block) {
    Measured measured;
    std::thread sampler([&] {
        HWND editor = FindTitled("Parvex Plugin");
        MeasureOpenDialog(editor, measured, [&] { PostMessageA(editor, WM_SYSCOMMAND, SC_CLOSE, 0); });
    });
    g_visibleAt = 1; // no closing at idle this time
    g_closeAtIdle = false;
    HHOOK hook = SetWindowsHookExA(WH_CALLWNDPROC, NoteTextChange, nullptr, GetCurrentThreadId());
    plugin.editAction(1, block.data());
    UnhookWindowsHookEx(hook);
    sampler.join();
    return measured;
}

Measured MeasureDialogBox() {
    Measured measured;
    std::thread sampler([&] {
        HWND dialog = FindTitled("Reference dialog");
        MeasureOpenDialog(dialog, measured, [&] { PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0); });
    });
    HHOOK hook = SetWindowsHookExA(WH_CALLWNDPROC, NoteTextChange, nullptr, GetCurrentThreadId());
    DialogBoxIndirectParamA(GetModuleHandleA(nullptr), ReferenceTemplate(), nullptr, ReferenceProc, 0);
    UnhookWindowsHookEx(hook);
    sampler.join();
    return measured;
}

// --- size --------------------------------------------------------------------------------------------------

struct ResourceSum {
    HMODULE module;
    unsigned long long bytes = 0;
    int count = 0;
};

BOOL CALLBACK AddLanguage(HMODULE module, LPCSTR type, LPCSTR name, WORD language, LONG_PTR param) {
    auto* sum = reinterpret_cast<ResourceSum*>(param);
    sum->bytes += SizeofResource(module, FindResourceExA(module, type, name, language));
    ++sum->count;
    return TRUE;
}

BOOL CALLBACK AddName(HMODULE module, LPCSTR type, LPSTR name, LONG_PTR param) {
    return EnumResourceLanguagesA(module, type, name, AddLanguage, param);
}

BOOL CALLBACK AddType(HMODULE module, LPSTR type, LONG_PTR param) {
    return EnumResourceNamesA(module, type, AddName, param);
}

} // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : standin::PathBesideExecutable("Parvex.dll");
    standin::Plugin plugin;
    std::string error;
    if (!standin::LoadPlugin(path, plugin, error)) {
        std::fprintf(stderr, "editor_bench: %s\n", error.c_str());
        return 1;
    }
    standin::Block block =
        standin::NewBlock({"Backup", "Start the backup now?", "Yes/No", "Question", "5000"});
    MakeOwner();
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_dialogThread,
                    THREAD_QUERY_INFORMATION, FALSE, 0);

    std::vector<double> editor, reference;
    for (int round = 0; round < kOpenRounds; ++round) {
        editor.push_back(EditorOpenSeconds(plugin, block));
        reference.push_back(ReferenceOpenSeconds());
    }
    const Measured editorOpen = MeasureEditor(plugin, block), dialogBox = MeasureDialogBox();

    // Below the clock's resolution a ratio says nothing.
    const auto row = [](const char* what, double ours, double theirs) {
        if (theirs >= 0.01) {
            std::printf("%-50s %10.3f %10.3f %8.2f\n", what, ours, theirs, ours / theirs);
        } else {
            std::printf("%-50s %10.3f %10.3f %8s\n", what, ours, theirs, "-");
        }
    };
    const auto slowest = [](const std::vector<double>& values) {
        return *std::max_element(values.begin(), values.end());
    };
    std::printf("%-50s %10s %10s %8s\n", "(milliseconds)", "editor", "template", "ratio");
    row("open to shown and painted, median of 30 [1]", Median(editor) * 1e3, Median(reference) * 1e3);
    row("CPU per second of the dialog's thread, idle [2]", editorOpen.idleCpu * 1e3, dialogBox.idleCpu * 1e3);
    row("key posted to a text box until handled, median [2]", Median(editorOpen.keyLatencies) * 1e3,
        Median(dialogBox.keyLatencies) * 1e3);
    row("key posted to a text box until handled, slowest [2]", slowest(editorOpen.keyLatencies) * 1e3,
        slowest(dialogBox.keyLatencies) * 1e3);
    std::printf("[1] template: CreateDialogIndirectParam of the resource template, its queue emptied\n"
                "[2] template: DialogBox of the resource template (the system's modal loop); %d keys, %lu ms "
                "idle\n",
                kKeyRounds, kIdleMs);

    ResourceSum sum{plugin.module};
    EnumResourceTypesA(plugin.module, AddType, reinterpret_cast<LONG_PTR>(&sum));
    WIN32_FILE_ATTRIBUTE_DATA file{};
    GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &file);
    std::printf("size: %s %lu bytes, its %d resources %llu bytes, ratio %.1f\n", path.c_str(),
                file.nFileSizeLow, sum.count, sum.bytes,
                static_cast<double>(file.nFileSizeLow) / static_cast<double>(sum.bytes));

    standin::FreeBlock(block);
    standin::UnloadPlugin(plugin);
    return 0;
}
