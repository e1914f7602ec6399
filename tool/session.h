// parvex-host's side of the conversation with a plug-in: starting it up as the host does, with the host
// procedures it is handed, finding its actions, running or editing one of them on the calling thread, and
// unloading it. The host's blocks and slots are host_memory.h's, the answering of its windows unattended.h's.
// Every call into the plug-in goes through the guard (plugin_guard.h) and the call watch (call_watch.h): a
// crash or an expired time limit ends the process, and every other rule the call broke comes back as a
// problem.
#pragma once

#include "standin/standin_host.h"
#include "tool/call_watch.h"
#include "tool/unattended.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace parvex_host {

using standin::AddActionCall;
using standin::Plugin;
using standin::SetVariableCall;

// What the plug-in tells the host at start-up.
struct Description {
    std::vector<AddActionCall> actions;
    // From nbInitPlugIn's three slots; nullopt when a slot stayed null.
    std::optional<std::string> title, author, hint;
};

struct HostOptions {
    DWORD timeoutMs = 0;            // 0: calls may take as long as they like
    std::ostream* trace = nullptr;  // where every call in and out is written, if anywhere
    std::ostream* faults = nullptr; // where a crash or an expired limit is reported before the process ends
    std::ostream* output = nullptr; // flushed before the process ends that way
};

// For the runs that --fail-each and hostile start: told of the import watch once it watches the plug-in
// (before nbRegisterPlugIn), and again after FreeLibrary, before it lets go.
void SetWatchHooks(std::function<void(ImportWatch&, HMODULE)> watching,
                   std::function<void(const ImportWatch&)> unwatching);

// The seven exports under the names the host binds; for each one missing, what the DLL exports instead.
// Empty when all seven are there.
std::vector<std::string> MissingExports(HMODULE module);
// The same for the DLL at `path`, each line starting with the path, from a look at its export table alone:
// its DllMain does not run and its imports are not bound. Empty when it cannot even be mapped.
std::vector<std::string> MissingExportsOf(const std::string& path);

// The action that `word` names: its registered name, letter case aside, or its ID. Null, with what is
// wrong, when there is none.
const AddActionCall* FindAction(const Description& description, std::string_view word, std::string& error);

struct Outcome {
    int32_t result = 0;
    std::vector<SetVariableCall> variables; // the plug-in's hostSetVariable calls, in order
    // A box that the stand-in closed at its time-out, and that time-out.
    bool boxClosedByHost = false;
    DWORD boxMilliseconds = 0;
    // Edits: the parameter slots afterwards, and whether the plug-in filled them again.
    std::vector<std::optional<std::string>> slotsAfter; // nullopt: a null slot
    bool handedBack = false;
    // The rules of the interface that the call broke.
    std::vector<std::string> problems;
    // What the call made and the plug-in still holds or runs, which is its own until it is unloaded.
    std::vector<std::string> notes;
    // What the answer did ("pressed "Done" in ..."), or why it could not.
    std::string answered;
    std::string answerError;
};

class ToolHost {
  public:
    ToolHost() = default;
    ~ToolHost();
    ToolHost(const ToolHost&) = delete;
    ToolHost& operator=(const ToolHost&) = delete;

    // LoadPlugin and the host's start-up calls (nbRegisterPlugIn, nbRegisterScriptProcessor,
    // nbRegisterInterfaceAccess, nbInitPlugIn). False when the DLL cannot be loaded or bound; the rules that
    // the start-up calls broke are in StartProblems().
    bool Start(const std::string& path, const HostOptions& options, std::string& error);
    const Description& Info() const { return description_; }
    const std::vector<std::string>& StartProblems() const { return startProblems_; }
    const std::vector<std::string>& StartNotes() const { return startNotes_; }
    HMODULE Module() const { return plugin_.module; }

    // One call of nbExecAction or nbEditAction with a fresh block of the action's parameter count, filled
    // with `texts` (empty texts give null slots, no texts an all-null block). With a screenshot path, the
    // first window that the plug-in shows is photographed after half a second and then closed.
    Outcome Exec(const AddActionCall& action, const std::vector<std::string>& texts, Screenshot& screenshot,
                 const Answer& answer = {});
    Outcome Edit(const AddActionCall& action, const std::vector<std::string>& texts, Screenshot& screenshot,
                 const Answer& answer = {});

    // Unloads the plug-in as the host does at its end: FreeLibrary inside the guard, then what the plug-in
    // still holds or runs, and host procedures called outside a call since the last one. Once only; the
    // destructor does it when nobody has.
    std::vector<std::string> Finish();
    // What Finish could not judge, for stdout.
    const std::vector<std::string>& UnloadNotes() const { return unloadNotes_; }

  private:
    Outcome Call(bool edit, const AddActionCall& action, const std::vector<std::string>& texts,
                 Screenshot& screenshot, const Answer& answer);

    Plugin plugin_;
    Description description_;
    std::vector<std::string> startProblems_, startNotes_, unloadNotes_;
    std::unique_ptr<CallWatch> watch_;
    bool armed_ = false;
    DWORD dllMainLimitMs_ = 0;
    bool unloadTimedByGuard_ = false;
};

// For a process that ends once the run is over: the host's window is left for the process's end to take,
// since destroying a window can cost Wine a wait for a window manager.
void LeaveWindowsToProcessEnd();

} // namespace parvex_host
