// A host of our own for a NeoBook plug-in DLL: loads it by path, binds its seven exports by their decorated
// names, hands it host procedures that record every call, and keeps host string slots as GlobalAlloc
// blocks, as the real host does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace standin {

// A host string slot: null, or a GlobalAlloc block holding a zero-terminated text.
using Slot = char*;

using AddActionProc = void(__stdcall*)(int32_t, const char*, const char*, const char*, uint32_t, uint32_t);
using SetVariableProc = void(__stdcall*)(const char*, const char*);
using OpaqueProc = void*;

struct Plugin {
    HMODULE module = nullptr;
    int32_t(__stdcall* editAction)(int32_t, Slot*) = nullptr;
    int32_t(__stdcall* execAction)(int32_t, Slot*) = nullptr;
    void(__stdcall* initPlugIn)(HWND, Slot*, Slot*, Slot*) = nullptr;
    void(__stdcall* message)(int32_t, int32_t) = nullptr;
    void(__stdcall* registerInterfaceAccess)(OpaqueProc) = nullptr;
    void(__stdcall* registerPlugIn)(AddActionProc, OpaqueProc, OpaqueProc, SetVariableProc) = nullptr;
    void(__stdcall* registerScriptProcessor)(OpaqueProc) = nullptr;
};

// Loads the DLL and binds all seven exports; on failure gives false, unloads, and says what is wrong.
bool LoadPlugin(const std::string& path, Plugin& plugin, std::string& error);
void UnloadPlugin(Plugin& plugin);

struct AddActionCall {
    int32_t actionId;
    std::string name;
    std::string hint;
    std::string types; // up to the zero byte
    uint32_t paramCount;
    uint32_t paramCount2;
};

struct SetVariableCall {
    std::string name;
    std::string value;
};

struct CallLog {
    std::vector<AddActionCall> addActions;
    std::vector<SetVariableCall> setVariables;
    // Calls of the procedures a plug-in is handed but should never call (add-file, get-variable, ...).
    std::vector<std::string> otherCalls;
    // The host's variables as the plug-in has set them.
    std::map<std::string, std::string> variables;
};

CallLog& Calls();
void ClearCalls();
// Runs inside every hostSetVariable call, after it has been recorded.
void OnSetVariable(std::function<void(const SetVariableCall&)> observer);

struct HostProcedures {
    AddActionProc addAction;
    OpaqueProc addFile;
    OpaqueProc getVariable;
    SetVariableProc setVariable;
    OpaqueProc runScript;
    OpaqueProc hostInterface;
};

// The recording procedures; every field is set.
HostProcedures RecordingProcedures();

// Registers the plug-in the way the host does at start-up: procedures, script processor, interface access.
void Register(const Plugin& plugin, const HostProcedures& procedures = RecordingProcedures());

// LoadPlugin, then Register with the recording procedures, leaving the call log empty.
bool LoadRegisteredPlugin(const std::string& path, Plugin& plugin, std::string& error);

// Host string slots.
Slot NewSlot(std::string_view text);
std::string SlotText(Slot slot);
void FreeSlot(Slot& slot);
// The full path of a file in the folder of the running executable (where the build puts Parvex.dll).
std::string PathBesideExecutable(const char* fileName);
} // namespace standin
