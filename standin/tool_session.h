// parvex-host's side of the conversation with a plug-in: starting it up as the host does, finding its
// actions, and running or editing one of them on the calling thread, with the help that a run under Wine
// and a screenshot need.
#pragma once

#include "standin/standin_host.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace standin {

// What the plug-in tells the host at start-up.
struct Description {
    std::vector<AddActionCall> actions;
    // From nbInitPlugIn's three slots; nullopt when a slot stayed null.
    std::optional<std::string> title, author, hint;
};

// LoadPlugin, the host's start-up calls (nbRegisterPlugIn, nbRegisterScriptProcessor,
// nbRegisterInterfaceAccess, nbInitPlugIn), and a stand-in behind the plug-in's MessageBoxTimeoutA when it
// imports one. On failure nothing stays loaded.
bool StartPlugin(const std::string& path, Plugin& plugin, Description& description, std::string& error);
void StopPlugin(Plugin& plugin);

// The action that `word` names: its registered name, letter case aside, or its ID. Null, with what is
// wrong, when there is none.
const AddActionCall* FindAction(const Description& description, std::string_view word, std::string& error);

// Under Wine, whose message box ignores time-outs, the stand-in closes a box that the plug-in shows with
// MessageBoxTimeoutA itself, with the result a time-out gives.
constexpr int kBoxTimedOut = 32000;

struct Screenshot {
    std::string path; // empty: none wanted
    bool taken = false;
    bool written = false;
    int width = 0, height = 0;
    // The window was a box from MessageBoxTimeoutA, ended as if by its time-out; otherwise it was sent
    // its close box's command.
    bool endedAsTimedOut = false;
};

struct Outcome {
    int32_t result = 0;
    std::vector<SetVariableCall> variables; // the plug-in's hostSetVariable calls, in order
    // A box that the stand-in closed at its time-out, and that time-out.
    bool boxClosedByHost = false;
    DWORD boxMilliseconds = 0;
    // Edits: the parameter slots afterwards, and whether the plug-in filled them again.
    std::vector<std::optional<std::string>> slotsAfter; // nullopt: a null slot
    bool handedBack = false;
};

// One call of nbExecAction or nbEditAction with a fresh block of the action's parameter count, filled with
// `texts` (empty texts give null slots, no texts an all-null block). With a screenshot path, the first
// window that the plug-in shows is photographed after half a second and then closed.
Outcome ExecAction(const Plugin& plugin, const AddActionCall& action, const std::vector<std::string>& texts,
                   Screenshot& screenshot);
Outcome EditAction(const Plugin& plugin, const AddActionCall& action, const std::vector<std::string>& texts,
                   Screenshot& screenshot);

bool RunningUnderWine();

} // namespace standin
