#include "tool/session.h"

#include "standin/load_diagnosis.h"
#include "standin/modal_driver.h"
#include "standin/pe_image.h"
#include "standin/screenshot.h"
#include "standin/window_helpers.h"
#include "tool/messages.h"
#include "tool/parse.h"
#include "tool/plugin_guard.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <thread>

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
std::ostream* g_trace = nullptr;

constexpr const char* kExports[] = {"_nbEditAction@8",
                                    "_nbExecAction@8",
                                    "_nbInitPlugIn@16",
                                    "_nbMessage@8",
                                    "_nbRegisterInterfaceAccess@4",
                                    "_nbRegisterPlugIn@16",
                                    "_nbRegisterScriptProcessor@4"};

std::string Address(const void* pointer) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

// A text as C writes it, or null.
std::string Quoted(const char* text) {
    if (text == nullptr) {
        return "null";
    }
    std::string out = "\"";
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c) {
        switch (*c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (*c < 32) {
                char code[8];
                std::snprintf(code, sizeof code, "\\x%02X", *c);
                out += code;
            } else {
                out += static_cast<char>(*c);
            }
        }
    }
    return out + "\"";
}

void Trace(const std::string& line) {
    if (g_trace != nullptr) {
        *g_trace << "trace: " << line << "\n";
        g_trace->flush();
    }
}

// --- the host procedures the plug-in is handed ------------------------------------------------------------

// Each notes its frame with the guard first, so that a caller that treats it as cdecl shows.
#define HOST_FRAME(name, bytes)                                                                              \
    HostProcedureCalled(name, bytes, static_cast<void* const*>(__builtin_frame_address(0)) + 1)

void __stdcall HostAddAction(int32_t actionId, const char* name, const char* hint, const char* types,
                             uint32_t paramCount, uint32_t paramCount2) {
    HOST_FRAME("hostAddAction", 24);
    Trace("  hostAddAction(" + std::to_string(actionId) + ", " + Quoted(name) + ", " + Quoted(hint) + ", " +
          Quoted(types) + ", " + std::to_string(paramCount) + ", " + std::to_string(paramCount2) + ")");
    RecordingProcedures().addAction(actionId, name, hint, types, paramCount, paramCount2);
    HostProcedureReturned();
}

void __stdcall HostSetVariable(const char* name, const char* value) {
    HOST_FRAME("hostSetVariable", 8);
    Trace("  hostSetVariable(" + Quoted(name) + ", " + Quoted(value) + ")");
    RecordingProcedures().setVariable(name, value);
    HostProcedureReturned();
}

// What the tool does not provide: the call is noted and does nothing.
#define HOST_STUB(function, name)                                                                            \
    void __stdcall function() {                                                                              \
        Trace("  " name "(...): not provided by parvex-host, which does nothing");                           \
        Calls().otherCalls.push_back(name);                                                                  \
    }
HOST_STUB(HostAddFile, "hostAddFile")
HOST_STUB(HostGetVariable, "hostGetVariable")
HOST_STUB(HostRunScript, "hostRunScript")
HOST_STUB(HostInterface, "hostInterface")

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

// A button's caption as a person reads it: without the & that marks its access key.
std::string Caption(HWND window) {
    const std::string text = TitleOf(window);
    std::string caption;
    for (const char* c = text.c_str(); *c != 0; ++c) {
        if (*c != '&' || c[1] == '&') {
            caption += *c;
        }
        if (*c == '&' && c[1] == '&') {
            ++c;
        }
    }
    return caption;
}

// From a thread of its own: waits for the first window the plug-in shows and for its thread to take
// messages, then presses the button or the close box.
void AnswerWindow(const Answer& answer, DWORD thread, const std::atomic<bool>& returned, Outcome& outcome) {
    HWND window = nullptr;
    while (!returned.load() && window == nullptr) {
        Sleep(10);
        for (HWND candidate : TopLevelWindowsOf(thread)) {
            if (IsWindowVisible(candidate) && candidate != OwnerWindow()) {
                window = candidate;
                break;
            }
        }
    }
    if (window == nullptr) {
        outcome.answerError = "the plug-in showed no window to " +
                              (answer.kind == Answer::Kind::Close ? std::string("close")
                                                                  : "press \"" + answer.caption + "\" in");
        return;
    }
    DWORD_PTR ignored = 0;
    // Its loop takes messages: it waits for input.
    SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &ignored);
    Sleep(100);
    const std::string title = "\"" + Caption(window) + "\"";
    if (answer.kind == Answer::Kind::Close) {
        outcome.answered = "closed " + title + " with its close box";
        PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
        return;
    }
    std::string buttons;
    for (HWND child : ChildWindowsOf(window)) {
        if (lstrcmpiA(ClassOf(child).c_str(), "Button") != 0 || !IsWindowVisible(child)) {
            continue;
        }
        if (EqualIgnoringCase(Caption(child), answer.caption)) {
            outcome.answered = "pressed \"" + Caption(child) + "\" in " + title;
            PostMessageA(GetParent(child), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(child), BN_CLICKED),
                         reinterpret_cast<LPARAM>(child));
            return;
        }
        buttons += (buttons.empty() ? "" : ", ") + ("\"" + Caption(child) + "\"");
    }
    outcome.answerError = title + " has no button \"" + answer.caption + "\"" +
                          (buttons.empty() ? std::string(" (it has none)") : "; its buttons: " + buttons) +
                          "; it was closed with its close box";
    PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
}

} // namespace

bool RunningUnderWine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

std::vector<std::string> MissingExports(HMODULE module) {
    const ExportTable table = ReadExports(module);
    std::vector<std::string> missing;
    for (const char* wanted : kExports) {
        if (GetProcAddress(module, wanted) != nullptr) {
            continue;
        }
        const std::string decorated = wanted;
        const std::string bare = decorated.substr(1);             // nbExecAction@8
        const std::string plain = bare.substr(0, bare.find('@')); // nbExecAction
        std::string instead;
        for (const ExportedName& exported : table.names) {
            if (exported.name == bare) {
                instead = bare + " instead: the name lacks the leading underscore of a stdcall name (with " +
                          "mingw, export it through a .def file line " + decorated + " = " + bare + ")";
            } else if (instead.empty() && EqualIgnoringCase(exported.name, plain)) {
                instead = exported.name + " instead, without the decoration (@ and the argument bytes) of " +
                          "a stdcall name";
            }
        }
        if (instead.empty()) {
            std::string names;
            std::size_t shown = 0;
            for (const ExportedName& exported : table.names) {
                if (shown++ < 12) {
                    names += (names.empty() ? "" : ", ") + exported.name;
                }
            }
            if (table.names.size() > 12) {
                names += " and " + std::to_string(table.names.size() - 12) + " more";
            }
            instead = names.empty() ? "no name at all" : names;
        }
        missing.push_back("the plug-in does not export " + decorated + "; it exports " + instead);
    }
    return missing;
}

ToolHost::~ToolHost() {
    if (g_realBox != nullptr && plugin_.module != nullptr) {
        PatchImport(plugin_.module, "USER32.dll", "MessageBoxTimeoutA", reinterpret_cast<void*>(g_realBox));
    }
    g_realBox = nullptr;
    watch_.reset();
    if (armed_) {
        DisarmGuard();
    }
    g_trace = nullptr;
    UnloadPlugin(plugin_);
}

bool ToolHost::Start(const std::string& path, const HostOptions& options, std::string& error) {
    description_ = Description{};
    g_trace = options.trace;
    if (!LoadPlugin(path, plugin_, error)) {
        // Say what the DLL exports in place of the first name missing.
        HMODULE module = ImageProblem(path).empty()
                             ? LoadLibraryExA(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES)
                             : nullptr;
        if (module != nullptr) {
            const std::vector<std::string> missing = MissingExports(module);
            if (!missing.empty()) {
                error = path + ": " + missing.front();
            }
            FreeLibrary(module);
        }
        return false;
    }
    // Wine loads a DLL one of whose imports is missing, where Windows refuses it: say so before it runs.
    if (RunningUnderWine()) {
        for (const std::string& lacking : MissingFunctions(path)) {
            startProblems_.push_back(lacking +
                                     ": Windows refuses to load a DLL one of whose imports is missing "
                                     "(Wine loads it and stops at the call)");
        }
    }
    std::ostream* faults = options.faults;
    std::ostream* output = options.output;
    ArmGuard(
        plugin_.module,
        [faults, output](const std::string& report) {
            if (output != nullptr) {
                output->flush();
            }
            if (faults != nullptr) {
                *faults << MessageLines(report);
                faults->flush();
            }
        },
        options.timeoutMs);
    armed_ = true;
    watch_ = std::make_unique<CallWatch>(plugin_.module);

    ClearCalls();
    const HostProcedures procedures{HostAddAction,
                                    reinterpret_cast<OpaqueProc>(HostAddFile),
                                    reinterpret_cast<OpaqueProc>(HostGetVariable),
                                    HostSetVariable,
                                    reinterpret_cast<OpaqueProc>(HostRunScript),
                                    reinterpret_cast<OpaqueProc>(HostInterface)};
    const auto call = [&](const char* name, void* proc, std::initializer_list<uint32_t> args,
                          const std::string& shown, std::vector<SlotUse> slots = {}) {
        Trace(std::string(name) + "(" + shown + ")");
        watch_->Begin();
        std::vector<std::string> found;
        CallEntryPoint(name, proc, args, found);
        for (SlotUse& slot : slots) {
            slot.after = *reinterpret_cast<Slot*>(slot.after);
        }
        const std::vector<std::string> left = watch_->End(name, slots);
        found.insert(found.end(), left.begin(), left.end());
        Trace(std::string(name) + " returned");
        startProblems_.insert(startProblems_.end(), found.begin(), found.end());
        return slots;
    };
    const auto word = [](const void* pointer) {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
    };
    call("nbRegisterPlugIn", reinterpret_cast<void*>(plugin_.registerPlugIn),
         {word(reinterpret_cast<void*>(procedures.addAction)), word(procedures.addFile),
          word(procedures.getVariable), word(reinterpret_cast<void*>(procedures.setVariable))},
         Address(reinterpret_cast<void*>(procedures.addAction)) + ", " + Address(procedures.addFile) + ", " +
             Address(procedures.getVariable) + ", " +
             Address(reinterpret_cast<void*>(procedures.setVariable)));
    call("nbRegisterScriptProcessor", reinterpret_cast<void*>(plugin_.registerScriptProcessor),
         {word(procedures.runScript)}, Address(procedures.runScript));
    call("nbRegisterInterfaceAccess", reinterpret_cast<void*>(plugin_.registerInterfaceAccess),
         {word(procedures.hostInterface)}, Address(procedures.hostInterface));
    description_.actions = Calls().addActions;

    // The host hands over slots that hold blocks of its own, which the plug-in frees before filling them.
    Slot slots[3] = {NewSlot(""), NewSlot(""), NewSlot("")};
    const Slot before[3] = {slots[0], slots[1], slots[2]};
    // The slot's address stands in `after` until the call has returned.
    std::vector<SlotUse> uses = {{"title", before[0], reinterpret_cast<Slot>(&slots[0])},
                                 {"author", before[1], reinterpret_cast<Slot>(&slots[1])},
                                 {"plug-in hint", before[2], reinterpret_cast<Slot>(&slots[2])}};
    uses = call("nbInitPlugIn", reinterpret_cast<void*>(plugin_.initPlugIn),
                {0, word(&slots[0]), word(&slots[1]), word(&slots[2])},
                "0x00000000, " + Address(&slots[0]) + ", " + Address(&slots[1]) + ", " + Address(&slots[2]),
                uses);
    Trace("  title " + Quoted(slots[0]) + ", author " + Quoted(slots[1]) + ", plug-in hint " +
          Quoted(slots[2]));
    // Read only what is a readable text; a slot that broke the rules is reported, not trusted.
    for (int i = 0; i < 3; ++i) {
        const bool fine = slots[i] == nullptr || !IsBadStringPtrA(slots[i], 1 << 16);
        std::optional<std::string>* field[] = {&description_.title, &description_.author, &description_.hint};
        *field[i] = fine ? SlotContent(slots[i]) : std::optional<std::string>("(unreadable)");
        const bool hostBlock = slots[i] == before[i] && !watch_->GlobalFreed(before[i]);
        if (hostBlock) {
            FreeSlot(slots[i]);
        }
    }
    ClearCalls();
    g_realBox = reinterpret_cast<MessageBoxTimeoutProc>(
        PatchImport(plugin_.module, "USER32.dll", "MessageBoxTimeoutA",
                    reinterpret_cast<void*>(HostedMessageBoxTimeoutA)));
    return true;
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

Outcome ToolHost::Exec(const AddActionCall& action, const std::vector<std::string>& texts,
                       Screenshot& screenshot, const Answer& answer) {
    return Call(false, action, texts, screenshot, answer);
}

Outcome ToolHost::Edit(const AddActionCall& action, const std::vector<std::string>& texts,
                       Screenshot& screenshot, const Answer& answer) {
    return Call(true, action, texts, screenshot, answer);
}

Outcome ToolHost::Call(bool edit, const AddActionCall& action, const std::vector<std::string>& texts,
                       Screenshot& screenshot, const Answer& answer) {
    const char* name = edit ? "nbEditAction" : "nbExecAction";
    std::vector<Slot> slots = NewSlots(action, texts);
    const std::vector<Slot> before = slots;
    // The editor is owned by the host's active window, as in the host.
    if (edit) {
        CreateOwnerWindow();
    }
    ClearCalls();
    g_boxClosedByHost = false;
    g_boxMilliseconds = 0;
    UINT_PTR timer = 0;
    if (!screenshot.path.empty()) {
        g_screenshot = &screenshot;
        timer = SetTimer(nullptr, 0, 500, ScreenshotTimer);
    }
    std::string shown;
    for (Slot slot : slots) {
        shown += (shown.empty() ? "" : ", ") + Quoted(slot);
    }
    Trace(std::string(name) + "(" + std::to_string(action.actionId) + ", " + Address(slots.data()) + " -> [" +
          shown + "])");
    Outcome outcome;
    std::atomic<bool> returned{false};
    std::thread answering;
    if (answer.kind != Answer::Kind::None) {
        answering = std::thread(AnswerWindow, std::cref(answer), GetCurrentThreadId(), std::cref(returned),
                                std::ref(outcome));
    }
    watch_->Begin();
    outcome.result = static_cast<int32_t>(CallEntryPoint(
        name,
        edit ? reinterpret_cast<void*>(plugin_.editAction) : reinterpret_cast<void*>(plugin_.execAction),
        {static_cast<uint32_t>(action.actionId),
         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slots.data()))},
        outcome.problems));
    returned = true;
    if (answering.joinable()) {
        answering.join();
    }
    Trace(std::string(name) + " returned " + std::to_string(outcome.result));
    if (timer != 0) {
        KillTimer(nullptr, timer);
    }
    g_screenshot = nullptr;
    std::vector<SlotUse> uses;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        uses.push_back({"parameter " + std::to_string(i + 1), before[i], slots[i]});
    }
    const std::vector<std::string> left = watch_->End(name, uses);
    outcome.problems.insert(outcome.problems.end(), left.begin(), left.end());
    if (edit) {
        DestroyOwnerWindow();
    }
    outcome.variables = Calls().setVariables;
    outcome.boxClosedByHost = g_boxClosedByHost;
    outcome.boxMilliseconds = g_boxMilliseconds;

    for (std::size_t i = 0; i < slots.size(); ++i) {
        const bool freed = before[i] != nullptr && watch_->GlobalFreed(before[i]);
        outcome.handedBack = outcome.handedBack || slots[i] != before[i] || freed;
        if (i < action.paramCount) {
            const bool readable = slots[i] == nullptr || !IsBadStringPtrA(slots[i], 1 << 16);
            outcome.slotsAfter.push_back(readable ? SlotContent(slots[i])
                                                  : std::optional<std::string>("(unreadable)"));
        }
        // The host's blocks, and the plug-in's GlobalAlloc blocks, which are the host's now; nothing else is
        // the host's to free.
        const bool hostBlock = slots[i] == before[i] && !freed;
        if (hostBlock || outcome.problems.empty()) {
            FreeSlot(slots[i]);
        }
    }
    return outcome;
}

} // namespace standin
