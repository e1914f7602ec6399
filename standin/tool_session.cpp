#include "standin/tool_session.h"

#include "standin/heap_watch.h"
#include "standin/modal_driver.h"
#include "standin/pe_image.h"
#include "standin/screenshot.h"
#include "standin/tool_parse.h"
#include "standin/window_helpers.h"

#include <algorithm>
#include <cstring>

namespace standin {

namespace {

using MessageBoxTimeoutProc = int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT, WORD, DWORD);

// The plug-in's box, while it is open: set by the stand-in behind MessageBoxTimeoutA.
MessageBoxTimeoutProc g_realBox = nullptr;
bool g_insideBox = false;
bool g_boxClosedByHost = false;
DWORD g_boxMilliseconds = 0;
// The screenshot wanted during the current call, if any.
Screenshot* g_screenshot = nullptr;

bool IsDialogBox(HWND window) {
    return ClassOf(window) == "#32770";
}

// A visible top-level window of this thread that the host did not make itself.
HWND ShownWindow(bool boxesOnly) {
    for (HWND window : TopLevelWindowsOf(GetCurrentThreadId())) {
        if (IsWindowVisible(window) && window != OwnerWindow() && (!boxesOnly || IsDialogBox(window))) {
            return window;
        }
    }
    return nullptr;
}

// Thread timers run inside the plug-in's modal loop, on this thread: the same way Windows ends a timed box.
void CALLBACK CloseBoxTimer(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND box = ShownWindow(true);
    if (box == nullptr) {
        return;
    }
    KillTimer(nullptr, timer);
    g_boxClosedByHost = true;
    EndDialog(box, kBoxTimedOut);
}

void CALLBACK ScreenshotTimer(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND window = ShownWindow(false);
    if (window == nullptr || g_screenshot == nullptr) {
        return; // nothing shown yet: look again at the next tick
    }
    KillTimer(nullptr, timer);
    RedrawWindow(window, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    const Picture picture = CaptureWindow(window);
    g_screenshot->taken = true;
    g_screenshot->width = picture.width;
    g_screenshot->height = picture.height;
    g_screenshot->written = WritePng(g_screenshot->path, picture);
    if (g_insideBox && IsDialogBox(window)) {
        g_screenshot->endedAsTimedOut = true;
        EndDialog(window, kBoxTimedOut);
    } else {
        PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
}

// Sits between the plug-in and user32's box, to learn the time-out it asked for and keep it under Wine.
int WINAPI HostedMessageBoxTimeoutA(HWND owner, LPCSTR text, LPCSTR caption, UINT flags, WORD language,
                                    DWORD milliseconds) {
    g_boxMilliseconds = milliseconds;
    UINT_PTR timer = 0;
    // A screenshot closes the box itself, and must find it still open.
    if (g_screenshot == nullptr && milliseconds != 0 && RunningUnderWine()) {
        timer = SetTimer(nullptr, 0, milliseconds, CloseBoxTimer);
    }
    g_insideBox = true;
    const int result = g_realBox(owner, text, caption, flags, language, milliseconds);
    g_insideBox = false;
    if (timer != 0) {
        KillTimer(nullptr, timer);
    }
    return result;
}

std::optional<std::string> SlotContent(Slot slot) {
    return slot ? std::optional<std::string>(slot) : std::nullopt;
}

// The action's parameter block: as many slots as it registered, and never none, so that the address is
// one the plug-in may read.
std::vector<Slot> NewSlots(const AddActionCall& action, const std::vector<std::string>& texts) {
    std::vector<Slot> slots(std::max<std::size_t>(action.paramCount, 1), nullptr);
    for (std::size_t i = 0; i < texts.size() && i < slots.size(); ++i) {
        slots[i] = texts[i].empty() ? nullptr : NewSlot(texts[i]);
    }
    return slots;
}

void FreeSlots(std::vector<Slot>& slots) {
    for (Slot& slot : slots) {
        FreeSlot(slot);
    }
}

// Calls `call` with the screenshot timer running, when one is wanted, and collects what the plug-in did.
template <typename Call> Outcome Run(Screenshot& screenshot, Call call) {
    ClearCalls();
    g_boxClosedByHost = false;
    g_boxMilliseconds = 0;
    UINT_PTR timer = 0;
    if (!screenshot.path.empty()) {
        g_screenshot = &screenshot;
        timer = SetTimer(nullptr, 0, 500, ScreenshotTimer);
    }
    Outcome outcome;
    outcome.result = call();
    if (timer != 0) {
        KillTimer(nullptr, timer);
    }
    g_screenshot = nullptr;
    outcome.variables = Calls().setVariables;
    outcome.boxClosedByHost = g_boxClosedByHost;
    outcome.boxMilliseconds = g_boxMilliseconds;
    return outcome;
}

} // namespace

bool RunningUnderWine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

bool StartPlugin(const std::string& path, Plugin& plugin, Description& description, std::string& error) {
    description = Description{};
    if (!LoadPlugin(path, plugin, error)) {
        return false;
    }
    ClearCalls();
    Register(plugin);
    description.actions = Calls().addActions;
    Slot title = nullptr, author = nullptr, hint = nullptr;
    plugin.initPlugIn(nullptr, &title, &author, &hint);
    description.title = SlotContent(title);
    description.author = SlotContent(author);
    description.hint = SlotContent(hint);
    for (Slot* slot : {&title, &author, &hint}) {
        FreeSlot(*slot);
    }
    ClearCalls();
    g_realBox = reinterpret_cast<MessageBoxTimeoutProc>(
        PatchImport(plugin.module, "USER32.dll", "MessageBoxTimeoutA",
                    reinterpret_cast<void*>(HostedMessageBoxTimeoutA)));
    return true;
}

void StopPlugin(Plugin& plugin) {
    if (g_realBox != nullptr && plugin.module != nullptr) {
        PatchImport(plugin.module, "USER32.dll", "MessageBoxTimeoutA", reinterpret_cast<void*>(g_realBox));
    }
    g_realBox = nullptr;
    UnloadPlugin(plugin);
}

const AddActionCall* FindAction(const Description& description, std::string_view word, std::string& error) {
    int32_t id = 0;
    const bool byId = ParseActionId(word, id);
    for (const AddActionCall& action : description.actions) {
        if (byId ? action.actionId == id : EqualIgnoringCase(action.name, word)) {
            return &action;
        }
    }
    std::string known;
    for (const AddActionCall& action : description.actions) {
        known += (known.empty() ? "" : ", ") + action.name + " (ID " + std::to_string(action.actionId) + ")";
    }
    error = (byId ? "no action has the ID " : "unknown action ") + std::string(word) + "; the plug-in " +
            (known.empty() ? "registered none" : "registered " + known);
    return nullptr;
}

Outcome ExecAction(const Plugin& plugin, const AddActionCall& action, const std::vector<std::string>& texts,
                   Screenshot& screenshot) {
    std::vector<Slot> slots = NewSlots(action, texts);
    Outcome outcome = Run(screenshot, [&] { return plugin.execAction(action.actionId, slots.data()); });
    FreeSlots(slots);
    return outcome;
}

Outcome EditAction(const Plugin& plugin, const AddActionCall& action, const std::vector<std::string>& texts,
                   Screenshot& screenshot) {
    std::vector<Slot> slots = NewSlots(action, texts);
    const std::vector<Slot> before = slots;
    // The editor is owned by the host's active window, as in the host.
    CreateOwnerWindow();
    ClearGlobalHeapLog();
    WatchGlobalHeap(plugin.module);
    Outcome outcome = Run(screenshot, [&] { return plugin.editAction(action.actionId, slots.data()); });
    UnwatchGlobalHeap(plugin.module);
    DestroyOwnerWindow();

    // A block freed and allocated again may come back at the same address, so the heap log says too.
    const HeapLog& heap = GlobalHeapLog();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const bool freed = before[i] != nullptr &&
                           std::find(heap.frees.begin(), heap.frees.end(), before[i]) != heap.frees.end();
        outcome.handedBack = outcome.handedBack || slots[i] != before[i] || freed;
    }
    for (std::size_t i = 0; i < action.paramCount && i < slots.size(); ++i) {
        outcome.slotsAfter.push_back(SlotContent(slots[i]));
    }
    ClearGlobalHeapLog();
    FreeSlots(slots);
    return outcome;
}

} // namespace standin
