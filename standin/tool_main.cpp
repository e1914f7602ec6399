// parvex-host: plays the NeoBook host for a plug-in DLL, so that its action and editor can be tried
// without the host application.
#include "standin/heap_watch.h"
#include "standin/modal_driver.h"
#include "standin/pe_image.h"
#include "standin/screenshot.h"
#include "standin/standin_host.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: parvex-host [--plugin FILE.dll] register\n"
    "       parvex-host [--plugin FILE.dll] exec TITLE TEXT STYLE ICON TIMEOUT [--screenshot FILE.png]\n"
    "       parvex-host [--plugin FILE.dll] edit [TITLE TEXT STYLE ICON TIMEOUT] [--screenshot FILE.png]\n"
    "\n"
    "  register    load the plug-in, register it and print what the host learns\n"
    "  exec        run action 1 with the five texts and print zk_MSGBox_Status\n"
    "  edit        open the action editor on the five texts and print them when it closes\n"
    "  --plugin    the plug-in to load (default: Parvex.dll beside parvex-host.exe)\n"
    "  --screenshot  write a PNG of the box or editor as it appears, then close it\n"
    "                (the box as if by its time-out, the editor with its close box)\n";

constexpr int kBoxTimedOut = 32000;
constexpr const char* kParameterNames[5] = {"MSG Title", "MSG Text", "Style", "Icon", "TimeOut"};

struct Options {
    std::string plugin;
    std::string command;
    std::vector<std::string> texts;
    std::string screenshot;
};

int Usage(const char* problem) {
    std::fprintf(stderr, "parvex-host: %s\n\n%s", problem, kUsage);
    return 2;
}

// Gives an empty string when the arguments are good, else what is wrong with them.
std::string ParseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--plugin" || arg == "--screenshot") {
            if (i + 1 == argc) {
                return arg + " needs a file name";
            }
            (arg == "--plugin" ? options.plugin : options.screenshot) = argv[++i];
        } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            return "unknown option " + arg;
        } else if (options.command.empty()) {
            options.command = arg;
        } else {
            options.texts.push_back(arg);
        }
    }
    if (options.command.empty()) {
        return "no command given";
    }
    if (options.command != "register" && options.command != "exec" && options.command != "edit") {
        return "unknown command " + options.command;
    }
    const std::size_t n = options.texts.size();
    if (options.command == "register" && (n != 0 || !options.screenshot.empty())) {
        return "register takes no texts and no --screenshot";
    }
    if (options.command == "exec" && n != 5) {
        return "exec needs exactly five texts: TITLE TEXT STYLE ICON TIMEOUT";
    }
    if (options.command == "edit" && n != 0 && n != 5) {
        return "edit takes either no texts or all five: TITLE TEXT STYLE ICON TIMEOUT";
    }
    if (options.plugin.empty()) {
        options.plugin = standin::PathBesideExecutable("Parvex.dll");
    }
    return {};
}

// The hint's line breaks and other control bytes made visible.
std::string Visible(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n\n                ";
        } else if (c < 32) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void PrintSlot(const char* label, standin::Slot slot) {
    if (slot == nullptr) {
        std::printf("%-15s (null)\n", label);
    } else {
        std::printf("%-15s \"%s\"\n", label, slot);
    }
}

int ShowRegistration(const standin::Plugin& plugin) {
    standin::Register(plugin);
    standin::Slot title = nullptr, author = nullptr, hint = nullptr;
    plugin.initPlugIn(nullptr, &title, &author, &hint);
    for (const standin::AddActionCall& action : standin::Calls().addActions) {
        std::printf("action ID       %d\n", action.actionId);
        std::printf("name            \"%s\"\n", action.name.c_str());
        std::printf("hint            %s\n", Visible(action.hint).c_str());
        std::string types;
        for (unsigned char t : action.types) {
            types += (types.empty() ? "" : " ") + std::to_string(t);
        }
        std::printf("parameters      %u (types %s; count given twice: %u, %u)\n", action.paramCount,
                    types.c_str(), action.paramCount, action.paramCount2);
    }
    if (standin::Calls().addActions.empty()) {
        std::printf("the plug-in registered no action\n");
    }
    PrintSlot("title", title);
    PrintSlot("author", author);
    PrintSlot("plug-in hint", hint);
    for (standin::Slot* slot : {&title, &author, &hint}) {
        standin::FreeSlot(*slot);
    }
    return 0;
}

// --- exec -----------------------------------------------------------------------------------------------

bool RunningUnderWine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

using MessageBoxTimeoutProc = int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT, WORD, DWORD);
MessageBoxTimeoutProc g_realBox = nullptr;
std::string g_screenshotPath;
bool g_closedByHost = false;
bool g_screenshotWritten = false;
standin::Picture g_shot;
DWORD g_boxMilliseconds = 0;

BOOL CALLBACK FindBox(HWND window, LPARAM found) {
    char className[16] = {};
    GetClassNameA(window, className, sizeof className);
    if (std::strcmp(className, "#32770") == 0 && IsWindowVisible(window)) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

// Runs in the box's own modal loop, on this thread: the same way Windows ends a timed box.
void CALLBACK CloseBoxTimer(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND box = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), FindBox, reinterpret_cast<LPARAM>(&box));
    if (box == nullptr) {
        return;
    }
    KillTimer(nullptr, timer);
    if (!g_screenshotPath.empty()) {
        UpdateWindow(box);
        g_shot = standin::CaptureWindow(box);
        g_screenshotWritten = standin::WritePng(g_screenshotPath, g_shot);
    }
    g_closedByHost = true;
    EndDialog(box, kBoxTimedOut);
}

// Sits between the plug-in and user32's box, to learn the time-out it asked for and keep it under Wine.
int WINAPI HostedMessageBoxTimeoutA(HWND owner, LPCSTR text, LPCSTR caption, UINT flags, WORD language,
                                    DWORD milliseconds) {
    g_boxMilliseconds = milliseconds;
    UINT_PTR timer = 0;
    if (!g_screenshotPath.empty()) {
        timer = SetTimer(nullptr, 0, 500, CloseBoxTimer);
    } else if (RunningUnderWine() && milliseconds != 0) {
        timer = SetTimer(nullptr, 0, milliseconds, CloseBoxTimer);
    }
    const int result = g_realBox(owner, text, caption, flags, language, milliseconds);
    if (timer != 0) {
        KillTimer(nullptr, timer);
    }
    return result;
}

// No texts: all five slots null.
standin::Block BlockOf(const std::vector<std::string>& texts) {
    std::array<std::string_view, 5> views{};
    std::copy(texts.begin(), texts.begin() + std::min(texts.size(), views.size()), views.begin());
    return standin::NewBlock(views);
}

int Exec(const standin::Plugin& plugin, const Options& options) {
    g_screenshotPath = options.screenshot;
    g_realBox = reinterpret_cast<MessageBoxTimeoutProc>(
        PatchImport(plugin.module, "USER32.dll", "MessageBoxTimeoutA",
                    reinterpret_cast<void*>(HostedMessageBoxTimeoutA)));
    if (g_realBox == nullptr) {
        std::fprintf(stderr, "parvex-host: %s does not import MessageBoxTimeoutA from USER32.dll\n",
                     options.plugin.c_str());
        return 1;
    }
    standin::Register(plugin);
    standin::Block block = BlockOf(options.texts);
    plugin.execAction(1, block.data());
    standin::FreeBlock(block);

    if (g_closedByHost && options.screenshot.empty()) {
        std::printf("(the stand-in host closed the box when its %lu ms time-out elapsed: Wine's message box "
                    "ignores time-outs)\n",
                    static_cast<unsigned long>(g_boxMilliseconds));
    }
    if (!options.screenshot.empty()) {
        if (!g_screenshotWritten) {
            std::fprintf(stderr, "parvex-host: could not write %s\n", options.screenshot.c_str());
            return 1;
        }
        std::printf(
            "(screenshot of %d x %d pixels written to %s; the box was then closed as if by its time-out)\n",
            g_shot.width, g_shot.height, options.screenshot.c_str());
    }
    const auto& sets = standin::Calls().setVariables;
    if (sets.empty()) {
        std::printf("nothing was written to zk_MSGBox_Status\n");
    }
    for (const standin::SetVariableCall& set : sets) {
        std::printf("%s=%s\n", set.name.c_str(), set.value.c_str());
    }
    return 0;
}

// --- edit -----------------------------------------------------------------------------------------------

int Edit(const standin::Plugin& plugin, const Options& options) {
    standin::Register(plugin);
    standin::Block block = BlockOf(options.texts);
    standin::CreateOwnerWindow();
    standin::WatchGlobalHeap(plugin.module);

    bool written = true;
    standin::Picture shot;
    std::thread photographer;
    if (!options.screenshot.empty()) {
        photographer = std::thread([&] {
            HWND editor = standin::WaitForWindow("Parvex Plugin");
            if (editor == nullptr) {
                written = false;
                return;
            }
            standin::WaitForIdle();
            standin::RunWhenIdle([&] { UpdateWindow(editor); });
            standin::WaitForIdle();
            shot = standin::CaptureWindow(editor);
            written = standin::WritePng(options.screenshot, shot);
            PostMessageA(editor, WM_SYSCOMMAND, SC_CLOSE, 0);
        });
    }
    const int32_t result = plugin.editAction(1, block.data());
    if (photographer.joinable()) {
        photographer.join();
    }
    standin::UnwatchGlobalHeap(plugin.module);
    standin::DestroyOwnerWindow();

    if (!options.screenshot.empty()) {
        if (!written) {
            std::fprintf(stderr, "parvex-host: could not write %s\n", options.screenshot.c_str());
            standin::FreeBlock(block);
            return 1;
        }
        std::printf(
            "(screenshot of %d x %d pixels written to %s; the editor was then closed with its close box)\n",
            shot.width, shot.height, options.screenshot.c_str());
    }
    std::printf("nbEditAction returned %d\n", result);
    if (standin::GlobalHeapLog().order.empty()) {
        std::printf("the editor closed without \"Done\": the five texts are unchanged\n");
    } else {
        for (std::size_t i = 0; i < block.size(); ++i) {
            PrintSlot(kParameterNames[i], block[i]);
        }
    }
    standin::FreeBlock(block);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    const std::string problem = ParseArguments(argc, argv, options);
    if (!problem.empty()) {
        return Usage(problem.c_str());
    }
    standin::Plugin plugin;
    std::string error;
    if (!standin::LoadPlugin(options.plugin, plugin, error)) {
        std::fprintf(stderr, "parvex-host: %s\n", error.c_str());
        return 1;
    }
    int status = 0;
    if (options.command == "register") {
        status = ShowRegistration(plugin);
    } else if (options.command == "exec") {
        status = Exec(plugin, options);
    } else {
        status = Edit(plugin, options);
    }
    std::fflush(stdout);
    standin::UnloadPlugin(plugin);
    return status;
}
