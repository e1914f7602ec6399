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
#include <map>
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
bool g_leaveWindows = false;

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

// A null where a text belongs: said, and the call left undone, since the host would read through it.
bool NullTexts(const char* procedure, std::initializer_list<std::pair<const char*, const char*>> texts) {
    std::string nulls;
    for (const auto& [label, text] : texts) {
        if (text == nullptr) {
            nulls += (nulls.empty() ? "" : " and ") + std::string(label);
        }
    }
    if (nulls.empty()) {
        return false;
    }
    const char* entry = CurrentEntryPoint();
    HostProcedureMisused(std::string(entry ? entry : "the plug-in") + " called " + procedure +
                         " with a null " + nulls +
                         ", where a text belongs (\"\" for an empty one); the host would read " +
                         "through it, so the call was ignored");
    Trace("  " + std::string(procedure) + "(...): a null " + nulls);
    return true;
}

void __stdcall HostAddAction(int32_t actionId, const char* name, const char* hint, const char* types,
                             uint32_t paramCount, uint32_t paramCount2) {
    if (!HOST_FRAME("hostAddAction", 24)) {
        return;
    }
    if (NullTexts("hostAddAction", {{"name", name}, {"hint", hint}, {"parameter types", types}})) {
        HostProcedureReturned();
        return;
    }
    Trace("  hostAddAction(" + std::to_string(actionId) + ", " + Quoted(name) + ", " + Quoted(hint) + ", " +
          Quoted(types) + ", " + std::to_string(paramCount) + ", " + std::to_string(paramCount2) + ")");
    RecordingProcedures().addAction(actionId, name, hint, types, paramCount, paramCount2);
    HostProcedureReturned();
}

void __stdcall HostSetVariable(const char* name, const char* value) {
    if (!HOST_FRAME("hostSetVariable", 8)) {
        return;
    }
    if (NullTexts("hostSetVariable", {{"name", name}, {"value", value}})) {
        HostProcedureReturned();
        return;
    }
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
    // The picture is the tool's time, not the plug-in's.
    PauseCallClock();
    RedrawWindow(window, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    const Picture picture = CaptureWindow(window);
    g_screenshot->taken = true;
    g_screenshot->width = picture.width;
    g_screenshot->height = picture.height;
    g_screenshot->written = WritePng(g_screenshot->path, picture);
    ResumeCallClock();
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

// The host's blocks carry guard bytes behind the text and its zero byte, looked at after every call: a
// write past a block's end shows there, before it damages the heap.
constexpr std::size_t kGuardBytes = 512;
constexpr unsigned char kGuardByte = 0xFD;
std::map<const void*, std::size_t> g_hostBlocks; // each live host block, and its size without the guard

Slot NewHostBlock(std::string_view text) {
    const std::size_t size = text.size() + 1;
    auto block = static_cast<Slot>(GlobalAlloc(GMEM_FIXED, size + kGuardBytes));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, text.data(), text.size());
    block[text.size()] = 0;
    std::memset(block + size, kGuardByte, kGuardBytes);
    g_hostBlocks[block] = size;
    return block;
}

void ForgetHostBlock(const void* block) {
    g_hostBlocks.erase(block);
}

// Frees a block the host owns now: one of its own or one the plug-in handed over.
void FreeBlock(Slot& slot) {
    ForgetHostBlock(slot);
    FreeSlot(slot);
}

// How far past its end the plug-in wrote into a host block: the last guard byte changed; 0 for none.
std::size_t WrittenPast(const void* block) {
    const auto known = g_hostBlocks.find(block);
    if (known == g_hostBlocks.end()) {
        return 0;
    }
    const auto* guard = static_cast<const unsigned char*>(block) + known->second;
    for (std::size_t i = kGuardBytes; i > 0; --i) {
        if (guard[i - 1] != kGuardByte) {
            return i;
        }
    }
    return 0;
}

// A handle from GlobalAlloc with GMEM_MOVEABLE, which is not the block's address.
bool IsMoveableHandle(Slot slot) {
    if (slot == nullptr) {
        return false;
    }
    void* locked = GlobalLock(slot);
    if (locked == nullptr) {
        return false;
    }
    GlobalUnlock(slot);
    return locked != slot;
}

// What the call did to the host's blocks and slots beyond what the call watch sees: writes past a block's
// end, and moveable handles (whose other findings, read through the handle, would only mislead).
void CheckSlots(const std::string& entry, const std::vector<SlotUse>& slots, const CallWatch& watch,
                std::vector<std::string>& found) {
    for (const SlotUse& slot : slots) {
        const std::string said = entry + ": the " + slot.name + " slot ";
        if (slot.before != nullptr && !watch.GlobalFreed(slot.before)) {
            const std::size_t past = WrittenPast(slot.before);
            if (past != 0) {
                const std::size_t size = g_hostBlocks[slot.before];
                found.push_back(
                    entry + " wrote " + std::to_string(past) + (past == kGuardBytes ? " or more" : "") +
                    " bytes past the end of the host's block in the " + slot.name + " slot (" +
                    std::to_string(size) + " byte" + (size == 1 ? "" : "s") +
                    ": its text and zero byte); a longer text goes in a new block from GlobalAlloc, " +
                    "after GlobalFree of the old one");
            }
        }
        if (slot.after != slot.before && IsMoveableHandle(slot.after)) {
            found.erase(std::remove_if(found.begin(), found.end(),
                                       [&](const std::string& f) { return f.rfind(said, 0) == 0; }),
                        found.end());
            found.push_back(said +
                            "holds a moveable memory handle (GlobalAlloc with GMEM_MOVEABLE, which GHND " +
                            "includes), not the block's address: the host reads the slot as the text's " +
                            "address; allocate with GMEM_FIXED (GPTR)");
        }
    }
}

// The action's parameter block: as many slots as it registered, and never none, so that the address is
// one the plug-in may read. It ends where its pages end, with a page without access behind it, so that a
// read or write past its last slot faults at once and is said as such.
struct ParameterBlock {
    BYTE* pages = nullptr;
    Slot* slots = nullptr;
    std::size_t count = 0;
};

ParameterBlock NewParameterBlock(const AddActionCall& action, const std::vector<std::string>& texts) {
    ParameterBlock block;
    block.count = std::max<std::size_t>(action.paramCount, 1);
    const std::size_t bytes = block.count * sizeof(Slot);
    const std::size_t used = (bytes + 4095) / 4096 * 4096;
    block.pages =
        static_cast<BYTE*>(VirtualAlloc(nullptr, used + 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    DWORD old = 0;
    VirtualProtect(block.pages + used, 4096, PAGE_NOACCESS, &old);
    block.slots = reinterpret_cast<Slot*>(block.pages + used - bytes);
    for (std::size_t i = 0; i < block.count; ++i) {
        block.slots[i] = i < texts.size() && !texts[i].empty() ? NewHostBlock(texts[i]) : nullptr;
    }
    GuardRegion(block.pages + used, block.pages + used + 4096,
                "the parameter block (" + std::to_string(block.count) + " slot" +
                    (block.count == 1 ? "" : "s") + " of 4 bytes; the action registered " +
                    std::to_string(action.paramCount) + " parameter" + (action.paramCount == 1 ? "" : "s") +
                    ")");
    return block;
}

void FreeParameterBlock(ParameterBlock& block) {
    ClearGuardRegions();
    VirtualFree(block.pages, 0, MEM_RELEASE);
    block = ParameterBlock{};
}

// The host's main window, which the plug-in is handed and whose owned windows disable it for a while: it
// must be enabled and shown again once a call returns.
void CheckHostWindow(const std::string& entry, std::vector<std::string>& found) {
    HWND host = OwnerWindow();
    if (host == nullptr) {
        return;
    }
    if (!IsWindow(host)) {
        found.push_back(entry + " destroyed the host window");
        CreateOwnerWindow();
        return;
    }
    if (!IsWindowEnabled(host)) {
        found.push_back(entry +
                        " left the host window disabled: a window that disables its owner enables it " +
                        "again before it goes");
        EnableWindow(host, TRUE);
    }
    if (!IsWindowVisible(host)) {
        found.push_back(entry + " left the host window hidden");
        ShowWindow(host, SW_SHOWNA);
    }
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

// How long --press and --close wait for a window that can be answered, and for the call to end after the
// answer, before they end the run: never a hang.
constexpr DWORD kAnswerLimitMs = 10000;

std::string Named(HWND window) {
    return ClassOf(window) + " \"" + TitleOf(window) + "\"";
}

// From a thread of its own: waits for the first window the plug-in shows on the host's thread and for that
// thread to take messages, then presses the button or the close box at once. What it waits for once the
// window waits for input is the tool's time, not the plug-in's.
void AnswerWindow(const Answer& answer, const char* entry, DWORD thread, const std::atomic<bool>& returned,
                  Outcome& outcome) {
    const std::string what =
        answer.kind == Answer::Kind::Close ? std::string("close") : "press \"" + answer.caption + "\" in";
    const std::string limit = " (--press and --close wait " + std::to_string(kAnswerLimitMs / 1000) + " s)";
    const DWORD start = GetTickCount();
    HWND window = nullptr;
    HWND elsewhere = nullptr;
    while (!returned.load() && window == nullptr) {
        Sleep(5);
        for (HWND candidate : VisibleTopLevelWindows(0, nullptr)) {
            if (candidate == OwnerWindow()) {
                continue;
            }
            if (GetWindowThreadProcessId(candidate, nullptr) == thread) {
                window = candidate;
                break;
            }
            elsewhere = elsewhere != nullptr ? elsewhere : candidate;
        }
        // A call that shows nothing is busy, which --timeout is for; one whose window is on another thread
        // waits for an answer that can never come.
        if (window == nullptr && elsewhere != nullptr && !returned.load() &&
            GetTickCount() - start >= kAnswerLimitMs) {
            EndRun(std::string(entry) + " showed " + Named(elsewhere) +
                   " on another thread than the host's, which called it: --press and --close answer a window "
                   "of " +
                   "the host's thread, and the call waits for this one; the run ended" + limit);
        }
    }
    if (window == nullptr) {
        outcome.answerError = "the plug-in showed no window to " + what;
        return;
    }
    DWORD_PTR ignored = 0;
    // Its thread takes messages: it waits for input.
    if (!SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, kAnswerLimitMs, &ignored) &&
        GetLastError() == ERROR_TIMEOUT && !returned.load()) {
        EndRun(std::string(entry) + " showed " + Named(window) + " but took no messages for " +
               std::to_string(kAnswerLimitMs / 1000) +
               " s: without a message loop nobody can answer the window; " + "the run ended" + limit);
    }
    PauseCallClock();
    Sleep(20);
    const std::string title = "\"" + Caption(window) + "\"";
    bool pressed = false;
    if (answer.kind == Answer::Kind::Close) {
        outcome.answered = "closed " + title + " with its close box";
        PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
        pressed = true;
    }
    std::string buttons;
    for (HWND child : pressed ? std::vector<HWND>{} : ChildWindowsOf(window)) {
        if (lstrcmpiA(ClassOf(child).c_str(), "Button") != 0 || !IsWindowVisible(child)) {
            continue;
        }
        if (EqualIgnoringCase(Caption(child), answer.caption)) {
            outcome.answered = "pressed \"" + Caption(child) + "\" in " + title;
            PostMessageA(GetParent(child), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(child), BN_CLICKED),
                         reinterpret_cast<LPARAM>(child));
            pressed = true;
            break;
        }
        buttons += (buttons.empty() ? "" : ", ") + ("\"" + Caption(child) + "\"");
    }
    if (!pressed) {
        outcome.answerError =
            title + " has no button \"" + answer.caption + "\"" +
            (buttons.empty() ? std::string(" (it has none)") : "; its buttons: " + buttons) +
            "; it was closed with its close box";
        PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    ResumeCallClock();
    // The answer should end the call; a window that stays, or another one after it, would wait for good.
    DWORD since = GetTickCount();
    while (!returned.load()) {
        Sleep(5);
        std::string open;
        for (HWND left : VisibleTopLevelWindows(0, nullptr)) {
            if (left != OwnerWindow()) {
                open += (open.empty() ? "" : ", ") + Named(left);
            }
        }
        if (open.empty()) {
            since = GetTickCount(); // busy, not waiting: --timeout's business
        } else if (GetTickCount() - since >= kAnswerLimitMs) {
            EndRun(std::string(entry) + " did not return within " + std::to_string(kAnswerLimitMs / 1000) +
                   " s after the tool " + (outcome.answered.empty() ? "closed " + title : outcome.answered) +
                   "; still open: " + open + "; the run ended" + limit);
        }
    }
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
    Finish();
}

std::vector<std::string> ToolHost::Finish() {
    std::vector<std::string> found;
    if (plugin_.module != nullptr) {
        if (g_realBox != nullptr) {
            PatchImport(plugin_.module, "USER32.dll", "MessageBoxTimeoutA",
                        reinterpret_cast<void*>(g_realBox));
        }
        g_realBox = nullptr;
        Trace("FreeLibrary");
        if (watch_) {
            watch_->StopThreads();
        }
        found = UnloadGuarded(plugin_.module);
        plugin_ = Plugin{};
        const std::vector<std::string> outside = TakeOutsideCalls();
        found.insert(found.end(), outside.begin(), outside.end());
        if (watch_) {
            const std::vector<std::string> held = watch_->AtUnload();
            found.insert(found.end(), held.begin(), held.end());
        }
        watch_.reset();
    }
    if (armed_) {
        DisarmGuard();
        armed_ = false;
    }
    if (!g_leaveWindows) {
        DestroyOwnerWindow();
    }
    g_hostBlocks.clear();
    g_trace = nullptr;
    return found;
}

void LeaveWindowsToProcessEnd() {
    g_leaveWindows = true;
}

// Wine waits up to 2 s for a window manager whenever a window that it leaves to one is shown or hidden,
// and a run with nobody at the screen has none: for such a run this program's windows are Wine's own
// (its per-program "Managed" setting, read once as its display driver loads with the first window). The
// setting is there only for that moment, and what was there before is put back.
void WithoutWindowManager() {
    if (!RunningUnderWine()) {
        return;
    }
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    const char* name = std::strrchr(path, '\\');
    const std::string program = std::string("Software\\Wine\\AppDefaults\\") + (name ? name + 1 : path);
    HKEY existing = nullptr;
    const bool hadProgram = RegOpenKeyExA(HKEY_CURRENT_USER, program.c_str(), 0, KEY_READ, &existing) == 0;
    if (hadProgram) {
        RegCloseKey(existing);
    }
    HKEY key = nullptr;
    DWORD created = 0;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, (program + "\\X11 Driver").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, &created) != 0) {
        return;
    }
    char before[64] = {};
    DWORD beforeSize = sizeof before - 1, type = 0;
    const bool had =
        RegQueryValueExA(key, "Managed", nullptr, &type, reinterpret_cast<BYTE*>(before), &beforeSize) == 0;
    RegSetValueExA(key, "Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>("N"), 2);
    HWND first = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    DestroyWindow(first);
    if (had) {
        RegSetValueExA(key, "Managed", 0, type, reinterpret_cast<const BYTE*>(before), beforeSize);
    } else {
        RegDeleteValueA(key, "Managed");
    }
    RegCloseKey(key);
    if (created == REG_CREATED_NEW_KEY) {
        RegDeleteKeyA(HKEY_CURRENT_USER, (program + "\\X11 Driver").c_str());
    }
    if (!hadProgram) {
        RegDeleteKeyA(HKEY_CURRENT_USER, program.c_str());
    }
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
    // A plug-in that ends the process is heard before the process ends.
    const ImportWatch& imports = watch_->Imports();
    watch_->Imports().OnExit([&imports](const ExitCall& exit) {
        const char* entry = CurrentEntryPoint();
        const std::string import = exit.import;
        const std::string code = "(" + std::to_string(exit.code) + ")";
        const std::string how =
            import == "abort" ? "the C runtime's abort, which std::terminate calls for a C++ exception that "
                                "nobody caught (what the runtime wrote comes before this line);"
            : import == "exit" || import == "_exit" ? "the C runtime's " + import + code + ","
                                                    : import + code + ",";
        EndRun((entry ? std::string(entry) : std::string("the plug-in, outside any call of the host,")) +
               " ended the process through " + how + " called at " + imports.Place(exit.caller) +
               ": a plug-in never ends its host");
    });
    // The host's main window, as NeoBook hands its own to nbInitPlugIn; it owns the editors and boxes.
    HWND hostWindow = CreateOwnerWindow();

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
        std::vector<std::string> left = watch_->End(name, slots, startNotes_);
        CheckSlots(name, slots, *watch_, left);
        CheckHostWindow(name, left);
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
    Slot slots[3] = {NewHostBlock(""), NewHostBlock(""), NewHostBlock("")};
    const Slot before[3] = {slots[0], slots[1], slots[2]};
    // The slot's address stands in `after` until the call has returned.
    std::vector<SlotUse> uses = {{"title", before[0], reinterpret_cast<Slot>(&slots[0])},
                                 {"author", before[1], reinterpret_cast<Slot>(&slots[1])},
                                 {"plug-in hint", before[2], reinterpret_cast<Slot>(&slots[2])}};
    uses = call("nbInitPlugIn", reinterpret_cast<void*>(plugin_.initPlugIn),
                {word(hostWindow), word(&slots[0]), word(&slots[1]), word(&slots[2])},
                Address(hostWindow) + ", " + Address(&slots[0]) + ", " + Address(&slots[1]) + ", " +
                    Address(&slots[2]),
                uses);
    Trace("  title " + Quoted(IsMoveableHandle(slots[0]) ? nullptr : slots[0]) + ", author " +
          Quoted(IsMoveableHandle(slots[1]) ? nullptr : slots[1]) + ", plug-in hint " +
          Quoted(IsMoveableHandle(slots[2]) ? nullptr : slots[2]));
    // Read only what is a readable text; a slot that broke the rules is reported, not trusted.
    for (int i = 0; i < 3; ++i) {
        const bool fine =
            slots[i] == nullptr || (!IsMoveableHandle(slots[i]) && !IsBadStringPtrA(slots[i], 1 << 16));
        std::optional<std::string>* field[] = {&description_.title, &description_.author, &description_.hint};
        *field[i] = fine ? SlotContent(slots[i]) : std::optional<std::string>("(unreadable)");
        const bool freed = watch_->GlobalFreed(before[i]);
        if (freed) {
            ForgetHostBlock(before[i]);
        }
        if (slots[i] == before[i] && !freed && WrittenPast(slots[i]) == 0) {
            FreeBlock(slots[i]);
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
    ParameterBlock block = NewParameterBlock(action, texts);
    Slot* slots = block.slots;
    const std::vector<Slot> before(slots, slots + block.count);
    // The host's window is the active one when the author starts an action or its editor.
    if (HWND host = OwnerWindow()) {
        SetForegroundWindow(host);
        SetActiveWindow(host);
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
    for (Slot slot : before) {
        shown += (shown.empty() ? "" : ", ") + Quoted(slot);
    }
    Trace(std::string(name) + "(" + std::to_string(action.actionId) + ", " + Address(slots) + " -> [" +
          shown + "])");
    Outcome outcome;
    std::atomic<bool> returned{false};
    std::thread answering;
    if (answer.kind != Answer::Kind::None) {
        answering = std::thread(AnswerWindow, std::cref(answer), name, GetCurrentThreadId(),
                                std::cref(returned), std::ref(outcome));
    }
    watch_->Begin();
    outcome.result = static_cast<int32_t>(CallEntryPoint(
        name,
        edit ? reinterpret_cast<void*>(plugin_.editAction) : reinterpret_cast<void*>(plugin_.execAction),
        {static_cast<uint32_t>(action.actionId), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slots))},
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
    for (std::size_t i = 0; i < block.count; ++i) {
        uses.push_back({"parameter " + std::to_string(i + 1), before[i], slots[i]});
    }
    std::vector<std::string> left = watch_->End(name, uses, outcome.notes);
    CheckSlots(name, uses, *watch_, left);
    CheckHostWindow(name, left);
    outcome.problems.insert(outcome.problems.end(), left.begin(), left.end());
    outcome.variables = Calls().setVariables;
    outcome.boxClosedByHost = g_boxClosedByHost;
    outcome.boxMilliseconds = g_boxMilliseconds;

    std::string replaced;
    for (std::size_t i = 0; i < block.count; ++i) {
        const bool freed = before[i] != nullptr && watch_->GlobalFreed(before[i]);
        if (freed) {
            ForgetHostBlock(before[i]);
        }
        const bool changed = slots[i] != before[i] || freed;
        outcome.handedBack = outcome.handedBack || changed;
        if (changed) {
            replaced += (replaced.empty() ? "" : ", ") + std::to_string(i + 1);
        }
        const bool moveable = slots[i] != before[i] && IsMoveableHandle(slots[i]);
        if (i < action.paramCount) {
            const bool readable = slots[i] == nullptr || (!moveable && !IsBadStringPtrA(slots[i], 1 << 16));
            outcome.slotsAfter.push_back(readable ? SlotContent(slots[i])
                                                  : std::optional<std::string>("(unreadable)"));
        }
        // The host's blocks, and the plug-in's GlobalAlloc blocks, which are the host's now; nothing else is
        // the host's to free.
        // A host block written past its end may have damaged the heap behind it: it is left alone.
        const bool hostBlock = slots[i] == before[i] && !freed;
        if ((hostBlock && WrittenPast(slots[i]) == 0) || (!hostBlock && outcome.problems.empty())) {
            FreeBlock(slots[i]);
        }
    }
    if (edit && outcome.result == 0 && !replaced.empty()) {
        outcome.problems.push_back(std::string(name) +
                                   " returned 0, which tells the host the action was not " +
                                   "edited, but it replaced the block of parameter " + replaced +
                                   ": an edit that returns 0 leaves every slot as it was");
    }
    FreeParameterBlock(block);
    return outcome;
}

} // namespace standin
