// The session with a plug-in: its host procedures, start-up, calls and unload; see session.h.
#include "tool/session.h"

#include "dllfile/load_diagnosis.h"
#include "standin/modal_driver.h"
#include "standin/pe_image.h"
#include "tool/dllmain_watch.h"
#include "tool/host_memory.h"
#include "tool/messages.h"
#include "tool/parse.h"
#include "tool/plugin_guard.h"
#include "tool/supervisor.h"
#include "tool/thread_state.h"
#include "tool/unload_threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <thread>

namespace parvex_host {

using standin::ReadExports;

using standin::Calls;
using standin::ClearCalls;
using standin::CreateOwnerWindow;
using standin::DestroyOwnerWindow;
using standin::ExitCall;
using standin::ExportedName;
using standin::ExportTable;
using standin::HostProcedures;
using standin::ImportWatch;
using standin::OpaqueProc;
using standin::OwnerWindow;
using standin::RecordingProcedures;

namespace {

// Borrowed from HostOptions by Start and set back to null at the end of Finish, so the stream must
// outlive the session. It stands at file level because the host procedures are plain functions
// that the plug-in calls, with no ToolHost to reach it through. Null turns tracing off.
std::ostream* g_trace = nullptr;
// Set by LeaveWindowsToProcessEnd and never cleared here, so it holds for later sessions in the
// process too.
bool g_leaveWindows = false;
// Called in Start once the import watch stands and before the first entry point is called. Its
// counterpart below is called in Finish after the unload has been judged, just before the watch is
// destroyed.
std::function<void(ImportWatch&, HMODULE)> g_watching;
std::function<void(const ImportWatch&)> g_unwatching;

// The decorated stdcall names, as GetProcAddress must find them: the number after @ is the size of
// the arguments in bytes, so @8 is two 4-byte arguments and @16 is four. MissingExports derives
// the undecorated spellings from these.
constexpr const char* kExports[] = {"_nbEditAction@8",
                                    "_nbExecAction@8",
                                    "_nbInitPlugIn@16",
                                    "_nbMessage@8",
                                    "_nbRegisterInterfaceAccess@4",
                                    "_nbRegisterPlugIn@16",
                                    "_nbRegisterScriptProcessor@4"};

std::string Address(const void* pointer) {
    char text[16];
    // Eight hex digits hold a whole pointer because the plug-in and its host are 32-bit; with 0x
    // and the terminator that is 11 of the 16 bytes.
    std::snprintf(text, sizeof text, "0x%08lx",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

// A text as C writes it, or null.
std::string Quoted(const char* text) {
    // Without quotation marks, so that a null pointer cannot be mistaken for the text "null".
    if (text == nullptr) {
        return "null";
    }
    std::string out = "\"";
    // Read as unsigned: with a signed char, a byte from 0x80 up would be negative, pass the test
    // for less than 32 below and be escaped as a control character instead of being copied as it
    // is.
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
                // Two digits, so byte 1 becomes \x01: four characters and the terminator, within
                // the 8 of the buffer.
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
        // Flushed line by line, so that the last line written is still seen when the plug-in's
        // next step crashes or ends the process.
        g_trace->flush();
    }
}

// --- the host procedures the plug-in is handed ------------------------------------------------------------

// Each notes its frame with the guard first, so that a caller that treats it as cdecl shows.
#define HOST_FRAME(name, bytes)                                                                              \
    HostProcedureCalled(name, bytes, static_cast<void* const*>(__builtin_frame_address(0)) + 1)

// Checks in an order that matters: the frame, then null texts, then texts without an end, and only
// then the trace, since Quoted reads up to the terminator. Once the frame check has passed, each
// way out calls HostProcedureReturned; a new early return must do so too.
void __stdcall HostAddAction(int32_t actionId, const char* name, const char* hint, const char* types,
                             uint32_t paramCount, uint32_t paramCount2) {
    // Six arguments of 4 bytes make 24. HOST_FRAME takes the address just above the saved frame
    // pointer, where the return address lies, so it has to be expanded in the host procedure
    // itself: in a helper it would describe the helper's frame.
    if (!HOST_FRAME("hostAddAction", 24)) {
        return;
    }
    const std::string nulls =
        NullTexts("hostAddAction", {{"name", name}, {"hint", hint}, {"parameter types", types}});
    if (!nulls.empty()) {
        Trace("  hostAddAction(...): a null " + nulls);
        HostProcedureReturned();
        return;
    }
    const std::string unbounded =
        UnboundedTexts("hostAddAction", {{"name", name}, {"hint", hint}, {"parameter types", types}});
    if (!unbounded.empty()) {
        Trace("  hostAddAction(...): a " + unbounded + " that does not end inside its block");
        HostProcedureReturned();
        return;
    }
    Trace("  hostAddAction(" + std::to_string(actionId) + ", " + Quoted(name) + ", " + Quoted(hint) + ", " +
          Quoted(types) + ", " + std::to_string(paramCount) + ", " + std::to_string(paramCount2) + ")");
    // The host takes actions while nbRegisterPlugIn runs; one added later is dropped, which an author
    // would only see as an unknown action.
    const char* entry = CurrentEntryPoint();
    // CurrentEntryPoint is null when no entry point is running, which must be tested before a
    // std::string is made of it. The report then says "no call" in place of a name.
    if (entry == nullptr || std::string(entry) != "nbRegisterPlugIn") {
        HostProcedureMisused(std::string("hostAddAction was called in ") + (entry ? entry : "no call") +
                             ", outside nbRegisterPlugIn, at " + PlaceOf(__builtin_return_address(0), true) +
                             ": the host registers actions only "
                             "while nbRegisterPlugIn runs, and ignored action " +
                             std::to_string(actionId) + " \"" + name +
                             "\"; call hostAddAction from nbRegisterPlugIn");
        HostProcedureReturned();
        return;
    }
    // What is recorded here during nbRegisterPlugIn is what Start copies into the description, and
    // so what FindAction can find.
    RecordingProcedures().addAction(actionId, name, hint, types, paramCount, paramCount2);
    HostProcedureReturned();
}

// Goes through the same checks in the same order as HostAddAction, with two pointers making 8
// bytes. It has no test of the running entry point: a variable may be set during any call, and
// ToolHost::Call hands those set in its own call to the caller.
void __stdcall HostSetVariable(const char* name, const char* value) {
    if (!HOST_FRAME("hostSetVariable", 8)) {
        return;
    }
    const std::string nulls = NullTexts("hostSetVariable", {{"name", name}, {"value", value}});
    if (!nulls.empty()) {
        Trace("  hostSetVariable(...): a null " + nulls);
        HostProcedureReturned();
        return;
    }
    const std::string unbounded = UnboundedTexts("hostSetVariable", {{"name", name}, {"value", value}});
    if (!unbounded.empty()) {
        Trace("  hostSetVariable(...): a " + unbounded + " that does not end inside its block");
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
// The name must be a string literal, since the macro joins it to its neighbours at compile time.
HOST_STUB(HostAddFile, "hostAddFile")
HOST_STUB(HostGetVariable, "hostGetVariable")
HOST_STUB(HostRunScript, "hostRunScript")
HOST_STUB(HostInterface, "hostInterface")

// The host's main window, which the plug-in is handed and whose owned windows disable it for a while: it
// must be enabled and shown again once a call returns.
void CheckHostWindow(const std::string& entry, std::vector<std::string>& found) {
    // Each fault is put right as soon as it is noted, so that it is reported against the entry
    // point that caused it and not again after the next call.
    HWND host = OwnerWindow();
    if (host == nullptr) {
        return;
    }
    if (!IsWindow(host)) {
        found.push_back(entry + " destroyed the host window");
        // The later calls need an owner window as well. The tests below are skipped, as they ask
        // about the handle that is gone.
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
        // SW_SHOWNA shows the window without activating it, so the repair does not move the focus.
        ShowWindow(host, SW_SHOWNA);
    }
}

} // namespace

// Gives one line for each required name the module lacks, saying what it exports instead; an empty
// list means that all were found.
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
            // The exact name without its underscore is the better explanation, so it replaces a
            // looser match found earlier, while the looser one is taken only if nothing was found
            // before. With both nbexecaction and nbExecAction@8 exported, the message names the
            // second, whichever comes first in the table.
            if (exported.name == bare) {
                instead = bare + " instead: the name lacks the leading underscore of a stdcall name (with " +
                          "mingw, export it through a .def file line " + decorated + " = " + bare + ")";
            } else if (instead.empty() && EqualIgnoringCase(exported.name, plain)) {
                instead = exported.name + " instead, without the decoration (@ and the argument bytes) of " +
                          "a stdcall name";
            }
        }
        // Nothing resembles the wanted name, so the exports themselves are listed, up to twelve:
        // of 15 names, 12 are written out, followed by "and 3 more".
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

std::vector<std::string> MissingExportsOf(const std::string& path) {
    // Loaded without running DllMain or binding its imports: only the export table is looked at.
    HMODULE module = dllfile::ImageProblem(path).empty()
                         ? LoadLibraryExA(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES)
                         : nullptr;
    // An empty list therefore also means that the file could not be looked at. Start relies on
    // this: it then keeps the error that LoadPlugin gave.
    if (module == nullptr) {
        return {};
    }
    std::vector<std::string> missing = MissingExports(module);
    // The lines are strings of their own, so they outlive the module they were read from.
    FreeLibrary(module);
    for (std::string& line : missing) {
        line = path + ": " + line;
    }
    return missing;
}

ToolHost::~ToolHost() {
    // After an explicit Finish this finds no module and no armed guard, and unloads nothing twice.
    // What an unload finds here is lost, so a caller who wants the findings calls Finish first.
    Finish();
}

// Unloads the plug-in and returns what the unload showed. The watch must outlive FreeLibrary,
// because DllMain still runs under it and AtUnload judges what remains afterwards. The steps
// outside the first block also serve a session whose load failed.
std::vector<std::string> ToolHost::Finish() {
    std::vector<std::string> found;
    if (plugin_.module != nullptr) {
        UnwatchBoxes(plugin_.module);
        Trace("FreeLibrary");
        UnwatchThreadState();
        // The plug-in's DllMain may stop its threads: they are judged once it has returned.
        if (watch_ && !WatchDetach(plugin_.module, watch_->Imports())) {
            // Reached when WatchDetach answers false: StopThreads then comes before FreeLibrary,
            // since there is no later moment inside the unload to rely on.
            watch_->StopThreads();
        }
        // With --timeout the guard's own watchdog times the unload, and says it; two at once would race.
        if (!unloadTimedByGuard_) {
            DllMainBegins("the plug-in's DllMain at unload (DLL_PROCESS_DETACH, in FreeLibrary)",
                          dllMainLimitMs_, plugin_.module);
        }
        SayRunning("the plug-in's DllMain at unload (DLL_PROCESS_DETACH, in FreeLibrary)");
        found = UnloadGuarded(plugin_.module);
        SayRunning(nullptr);
        DllMainEnded();
        AwaitDetach();
        // The entry points in it went with the DLL. The null module also makes a second Finish
        // skip this block.
        plugin_ = Plugin{};
        const std::vector<std::string> outside = TakeOutsideCalls();
        found.insert(found.end(), outside.begin(), outside.end());
        if (watch_) {
            const std::vector<std::string> held = watch_->AtUnload(unloadNotes_);
            found.insert(found.end(), held.begin(), held.end());
            // The hook gets a reference into watch_, which is destroyed a few lines below, so it
            // must copy what it wants to keep.
            if (g_unwatching) {
                g_unwatching(watch_->Imports());
            }
        }
        ForgetDetach();
        UnwatchHostBlocks();
        watch_.reset();
    }
    // Kept apart from the module test because Start arms the guard only after a successful load.
    if (armed_) {
        DisarmGuard();
        armed_ = false;
    }
    // Start begins this watch before it loads anything, so it is stopped here even when no plug-in
    // was loaded.
    StopDllMainWatch();
    if (!g_leaveWindows) {
        DestroyOwnerWindow();
    }
    ForgetHostBlocks();
    // Done last, so that the steps above can still trace, and so that no later Trace writes to a
    // stream the caller may have destroyed.
    g_trace = nullptr;
    return found;
}

// Both hooks hold for the whole process and replace the earlier pair; an empty function turns its
// hook off. The first has to be set before Start to be called for that session.
void SetWatchHooks(std::function<void(ImportWatch&, HMODULE)> watching,
                   std::function<void(const ImportWatch&)> unwatching) {
    g_watching = std::move(watching);
    g_unwatching = std::move(unwatching);
}

void LeaveWindowsToProcessEnd() {
    g_leaveWindows = true;
}

// Loads the plug-in, arms the guard and the watches, then calls the three register functions and
// nbInitPlugIn in that order. It returns false only if the DLL does not load; what goes wrong in
// the start-up calls is gathered in startProblems_ and the result is still true.
bool ToolHost::Start(const std::string& path, const HostOptions& options, std::string& error) {
    description_ = Description{};
    g_trace = options.trace;
    std::ostream* faults = options.faults;
    std::ostream* output = options.output;
    // Captures the two stream pointers by value, because the sink is called after Start has
    // returned and its locals are gone. The output is flushed before the report is written, so
    // that the report comes after what the tool had already said.
    const auto sink = [faults, output](const std::string& report) {
        if (output != nullptr) {
            output->flush();
        }
        if (faults != nullptr) {
            *faults << MessageLines(report);
            faults->flush();
        }
    };
    // DllMain runs inside LoadLibrary and FreeLibrary, under a limit of its own.
    dllMainLimitMs_ = options.timeoutMs != 0 ? options.timeoutMs : kDllMainLimitMs;
    // A timeout of 5000 makes 5000 the DllMain limit and leaves the unload to the guard. With 0
    // the limit is kDllMainLimitMs, and Finish times the unload through DllMainBegins.
    unloadTimedByGuard_ = options.timeoutMs != 0;
    StartDllMainWatch(sink);
    DllMainBegins("the plug-in's DllMain at load (DLL_PROCESS_ATTACH, in LoadLibrary)", dllMainLimitMs_,
                  nullptr);
    SayRunning("the plug-in's DllMain at load (DLL_PROCESS_ATTACH, in LoadLibrary)");
    const bool loaded = LoadPlugin(path, plugin_, error);
    SayRunning(nullptr);
    // Ended before the result is looked at, so that the limit does not go on running after a
    // failed load.
    DllMainEnded();
    if (!loaded) {
        // Say what the DLL exports in place of the first name missing.
        const std::vector<std::string> missing = MissingExportsOf(path);
        if (!missing.empty()) {
            error = missing.front();
        }
        return false;
    }
    // Wine loads a DLL one of whose imports is missing, where Windows refuses it: say so before it runs.
    if (RunningUnderWine()) {
        for (const std::string& lacking : dllfile::MissingFunctions(path)) {
            startProblems_.push_back(lacking +
                                     ": Windows refuses to load a DLL one of whose imports is missing "
                                     "(Wine loads it and stops at the call)");
        }
    }
    ArmGuard(plugin_.module, sink, options.timeoutMs);
    armed_ = true;
    // The heap checks cost a little; only the benchmark that measures what they cost turns them off.
    const char* heapChecks = std::getenv("PARVEX_HOST_HEAP_CHECKS");
    // Only the exact value "off" disables the checks; unset or anything else leaves them on. The
    // choice is made before the CallWatch below is created.
    ImportWatch::HeapChecks(heapChecks == nullptr || std::string(heapChecks) != "off");
    watch_ = std::make_unique<CallWatch>(plugin_.module);
    WatchThreadState(plugin_.module);
    WatchHostBlocks(watch_->Imports());
    if (g_watching) {
        g_watching(watch_->Imports(), plugin_.module);
    }
    // A plug-in that ends the process is heard before the process ends.
    const ImportWatch& imports = watch_->Imports();
    // The captured reference points into watch_, which Finish destroys only after FreeLibrary, so
    // an exit from DllMain at unload is still reported with its place.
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

    // Drops what was recorded before the start-up calls, so that the description's actions come
    // from these calls alone.
    ClearCalls();
    const HostProcedures procedures{HostAddAction,
                                    reinterpret_cast<OpaqueProc>(HostAddFile),
                                    reinterpret_cast<OpaqueProc>(HostGetVariable),
                                    HostSetVariable,
                                    reinterpret_cast<OpaqueProc>(HostRunScript),
                                    reinterpret_cast<OpaqueProc>(HostInterface)};
    // The frame shared by the four start-up calls: the watches open, the entry point runs, and the
    // watches close in reverse order before its problems are added to startProblems_. It returns
    // the slots with `after` filled in. ToolHost::Call follows the same sequence for actions, so a
    // change to one usually concerns the other.
    const auto call = [&](const char* name, void* proc, std::initializer_list<uint32_t> args,
                          const std::string& shown, std::vector<SlotUse> slots = {}) {
        Trace(std::string(name) + "(" + shown + ")");
        watch_->Begin();
        std::vector<std::string> found;
        const ThreadState state = BeginThreadState();
        SayRunning(name);
        CallEntryPoint(name, proc, args, found);
        SayRunning(nullptr);
        EndThreadState(name, state, watch_->Imports(), found, startNotes_);
        // Until here `after` holds the address of the slot, not its content: for the title it is
        // &slots[0], and this reads slots[0] as the plug-in left it. It must happen before End and
        // CheckSlots, which judge by the content.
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
    // Taken now, because the ClearCalls at the end of Start empties the record.
    description_.actions = Calls().addActions;

    // The host hands over slots that hold blocks of its own, which the plug-in frees before filling them.
    Slot slots[3] = {NewHostBlock("", "title"), NewHostBlock("", "author"), NewHostBlock("", "plug-in hint")};
    // The plug-in may overwrite the slots, and these copies are then the only way to tell the
    // host's own blocks from those it put in their place.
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
    // Null counts as readable, being an empty answer and not a broken one. A moveable handle is no
    // address of a text, so it is ruled out before the pointer is probed, for at most 65536
    // characters.
    const auto readable = [](Slot slot) {
        return slot == nullptr || (!IsMoveableHandle(slot) && !IsBadStringPtrA(slot, 1 << 16));
    };
    Trace("  title " + Quoted(readable(slots[0]) ? slots[0] : nullptr) + ", author " +
          Quoted(readable(slots[1]) ? slots[1] : nullptr) + ", plug-in hint " +
          Quoted(readable(slots[2]) ? slots[2] : nullptr));
    // Read only what is a readable text; a slot that broke the rules is reported, not trusted.
    for (int i = 0; i < 3; ++i) {
        const bool fine = readable(slots[i]);
        std::optional<std::string>* field[] = {&description_.title, &description_.author, &description_.hint};
        *field[i] = fine ? SlotContent(slots[i]) : std::optional<std::string>("(unreadable)");
        const bool freed = watch_->GlobalFreed(before[i]);
        // An unchanged address alone does not show that the block is still the host's: the plug-in
        // may have freed it and been given the same address again. Hence the question to the watch
        // before the block is freed.
        if (slots[i] == before[i] && !freed && WrittenPast(slots[i]) == 0) {
            FreeBlock(slots[i]);
        }
    }
    ClearCalls();
    // Begun only after the start-up calls are over; Finish ends it before the unload.
    WatchBoxes(plugin_.module);
    return true;
}

// Returns a pointer into description.actions, valid only while that list is unchanged. A word that
// parses as an ID is compared with IDs alone, so an action named "12" is not found by its name. Of
// several matches the first registered wins, and names are compared without regard to case.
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

// Runs one action or its editor from building the parameter block to freeing it. Everything that
// judges the slots comes after the call and before the loop at the end, which frees blocks and so
// ends the use of their contents.
Outcome ToolHost::Call(bool edit, const AddActionCall& action, const std::vector<std::string>& texts,
                       Screenshot& screenshot, const Answer& answer) {
    const char* name = edit ? "nbEditAction" : "nbExecAction";
    ParameterBlock block = NewParameterBlock(action, texts);
    Slot* slots = block.slots;
    // A copy of the pointers, since the plug-in may replace those in the block itself. The checks
    // and the freeing below compare the two.
    const std::vector<Slot> before(slots, slots + block.count);
    // The host's window is the active one when the author starts an action or its editor.
    if (HWND host = OwnerWindow()) {
        SetForegroundWindow(host);
        SetActiveWindow(host);
    }
    ClearCalls();
    BeginCallWindows(screenshot);
    std::string shown;
    for (Slot slot : before) {
        shown += (shown.empty() ? "" : ", ") + Quoted(slot);
    }
    Trace(std::string(name) + "(" + std::to_string(action.actionId) + ", " + Address(slots) + " -> [" +
          shown + "])");
    Outcome outcome;
    // Atomic because the answering thread reads it while this one writes it.
    std::atomic<bool> returned{false};
    std::thread answering;
    if (answer.kind != Answer::Kind::None) {
        // Started before the entry point, which does not return while a modal window is open, so
        // this thread could not answer it. The thread holds references to locals of this function
        // and must be joined before they go.
        answering =
            std::thread(AnswerWindow, std::cref(answer), name, GetCurrentThreadId(), std::cref(returned),
                        std::ref(outcome.answered), std::ref(outcome.answerError));
    }
    watch_->Begin();
    const ThreadState state = BeginThreadState();
    SayRunning(name);
    outcome.result = static_cast<int32_t>(CallEntryPoint(
        name,
        edit ? reinterpret_cast<void*>(plugin_.editAction) : reinterpret_cast<void*>(plugin_.execAction),
        {static_cast<uint32_t>(action.actionId), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slots))},
        outcome.problems));
    SayRunning(nullptr);
    // Set before the join, so that the thread can learn that the call is over and no window will
    // come. After the join, outcome.answered and outcome.answerError are complete and can be read
    // here.
    returned = true;
    if (answering.joinable()) {
        answering.join();
    }
    EndThreadState(name, state, watch_->Imports(), outcome.problems, outcome.notes);
    // A truth value to the host: 1 or 0, with no other bit set.
    if (outcome.result != 0 && outcome.result != 1) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08lx",
                      static_cast<unsigned long>(static_cast<uint32_t>(outcome.result)));
        outcome.problems.push_back(
            std::string(name) + " returned " + std::to_string(outcome.result) + " (" + hex +
            "): an entry point returns 1 for an action of its own and 0 for any other, "
            "with every other bit zero");
    }
    Trace(std::string(name) + " returned " + std::to_string(outcome.result));
    const BoxSeen box = EndCallWindows();
    std::vector<SlotUse> uses;
    for (std::size_t i = 0; i < block.count; ++i) {
        uses.push_back({"parameter " + std::to_string(i + 1), before[i], slots[i]});
    }
    std::vector<std::string> left = watch_->End(name, uses, outcome.notes);
    CheckSlots(name, uses, *watch_, left);
    CheckHostWindow(name, left);
    outcome.problems.insert(outcome.problems.end(), left.begin(), left.end());
    // Copied into the outcome, since the next call begins with ClearCalls.
    outcome.variables = Calls().setVariables;
    outcome.boxClosedByHost = box.closedByHost;
    outcome.boxMilliseconds = box.milliseconds;

    std::string replaced;
    for (std::size_t i = 0; i < block.count; ++i) {
        const bool freed = before[i] != nullptr && watch_->GlobalFreed(before[i]);
        // A slot with the same address still counts as changed if its block was freed, because a
        // new block can be given the old address.
        const bool changed = slots[i] != before[i] || freed;
        outcome.handedBack = outcome.handedBack || changed;
        if (changed) {
            replaced += (replaced.empty() ? "" : ", ") + std::to_string(i + 1);
        }
        const bool moveable = slots[i] != before[i] && IsMoveableHandle(slots[i]);
        // Slots beyond the action's own parameters are still checked and freed, but their contents
        // are not reported.
        if (i < action.paramCount) {
            const bool readable = slots[i] == nullptr || (!moveable && !IsBadStringPtrA(slots[i], 1 << 16));
            outcome.slotsAfter.push_back(readable ? SlotContent(slots[i])
                                                  : std::optional<std::string>("(unreadable)"));
        }
        // The host's blocks, and the plug-in's GlobalAlloc blocks, which are the host's now; nothing else is
        // the host's to free.
        // A host block written past its end may have damaged the heap behind it: it is left alone.
        const bool hostBlock = slots[i] == before[i] && !freed;
        // The plug-in's blocks are freed only if the call had no problem at all, since a problem
        // may mean that the pointer is not one the host can free. The finding about an edit that
        // returned 0 is added after this loop, so it does not keep a block from being freed.
        if ((hostBlock && WrittenPast(slots[i]) == 0) || (!hostBlock && outcome.problems.empty())) {
            FreeBlock(slots[i]);
        }
    }
    // The list gives parameter numbers from 1, such as "1, 3". A result of 1 with replaced blocks
    // is the normal outcome of an edit and is not reported.
    if (edit && outcome.result == 0 && !replaced.empty()) {
        outcome.problems.push_back(std::string(name) +
                                   " returned 0, which tells the host the action was not " +
                                   "edited, but it replaced the block of parameter " + replaced +
                                   ": an edit that returns 0 leaves every slot as it was");
    }
    // Comes last because `slots` points into this block and the loop above reads through it.
    FreeParameterBlock(block);
    return outcome;
}

} // namespace parvex_host
