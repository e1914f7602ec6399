#include "standin/standin_host.h"

#include "dllfile/load_diagnosis.h"

#include <cstring>
#include <utility>

namespace standin {

namespace {

CallLog g_calls;
std::function<void(const SetVariableCall&)> g_onSetVariable;

void __stdcall RecordAddAction(int32_t actionId, const char* name, const char* hint, const char* types,
                               uint32_t paramCount, uint32_t paramCount2) {
    // A null pointer is logged as empty text, since a std::string cannot be built from null.
    g_calls.addActions.push_back(
        {actionId, name ? name : "", hint ? hint : "", types ? types : "", paramCount, paramCount2});
}

void __stdcall RecordSetVariable(const char* name, const char* value) {
    SetVariableCall call{name ? name : "", value ? value : ""};
    g_calls.setVariables.push_back(call);
    // The list keeps each call in order, the map only the latest value: setting a name to "1" and
    // then "2" leaves two calls and the value "2".
    g_calls.variables[call.name] = call.value;
    // Runs after the log is updated, so the observer already finds this call in it.
    if (g_onSetVariable) {
        g_onSetVariable(call);
    }
}

// Never to be called; their argument lists are unknown to the plug-in's side, so they take none.
void __stdcall RecordAddFile() {
    g_calls.otherCalls.push_back("hostAddFile");
}
void __stdcall RecordGetVariable() {
    g_calls.otherCalls.push_back("hostGetVariable");
}
void __stdcall RecordRunScript() {
    g_calls.otherCalls.push_back("hostRunScript");
}
void __stdcall RecordInterface() {
    g_calls.otherCalls.push_back("hostInterface");
}

// On failure `proc` is null and `error` names the missing export.
template <typename Proc> bool Bind(HMODULE module, const char* name, Proc& proc, std::string& error) {
    proc = reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (proc == nullptr) {
        error = std::string("the plug-in does not export ") + name;
        return false;
    }
    return true;
}

} // namespace

bool LoadPlugin(const std::string& path, Plugin& plugin, std::string& error) {
    plugin = Plugin{};
    const std::string problem = dllfile::ImageProblem(path);
    if (!problem.empty()) {
        error = path + ": " + problem;
        return false;
    }
    plugin.module = LoadLibraryA(path.c_str());
    if (plugin.module == nullptr) {
        error = path + ": " + dllfile::LoadFailure(path, GetLastError());
        return false;
    }
    const bool bound =
        Bind(plugin.module, "_nbEditAction@8", plugin.editAction, error) &&
        Bind(plugin.module, "_nbExecAction@8", plugin.execAction, error) &&
        Bind(plugin.module, "_nbInitPlugIn@16", plugin.initPlugIn, error) &&
        Bind(plugin.module, "_nbMessage@8", plugin.message, error) &&
        Bind(plugin.module, "_nbRegisterInterfaceAccess@4", plugin.registerInterfaceAccess, error) &&
        Bind(plugin.module, "_nbRegisterPlugIn@16", plugin.registerPlugIn, error) &&
        Bind(plugin.module, "_nbRegisterScriptProcessor@4", plugin.registerScriptProcessor, error);
    if (!bound) {
        error = path + ": " + error;
        UnloadPlugin(plugin);
    }
    return bound;
}

// Does nothing harmful on an empty Plugin or a second call, since the handle is null then.
void UnloadPlugin(Plugin& plugin) {
    if (plugin.module != nullptr) {
        FreeLibrary(plugin.module);
    }
    plugin = Plugin{};
}

// Gives the live log, not a copy: later calls show up through the same reference, and ClearCalls
// empties what it refers to.
CallLog& Calls() {
    return g_calls;
}

void ClearCalls() {
    // The observer is kept; only OnSetVariable changes it.
    g_calls = CallLog{};
}

void OnSetVariable(std::function<void(const SetVariableCall&)> observer) {
    g_onSetVariable = std::move(observer);
}

HostProcedures RecordingProcedures() {
    return {RecordAddAction,
            reinterpret_cast<OpaqueProc>(RecordAddFile),
            reinterpret_cast<OpaqueProc>(RecordGetVariable),
            RecordSetVariable,
            reinterpret_cast<OpaqueProc>(RecordRunScript),
            reinterpret_cast<OpaqueProc>(RecordInterface)};
}

// The entry points are called without a check, so the plug-in must have been loaded successfully.
void Register(const Plugin& plugin, const HostProcedures& procedures) {
    plugin.registerPlugIn(procedures.addAction, procedures.addFile, procedures.getVariable,
                          procedures.setVariable);
    plugin.registerScriptProcessor(procedures.runScript);
    plugin.registerInterfaceAccess(procedures.hostInterface);
}

bool LoadRegisteredPlugin(const std::string& path, Plugin& plugin, std::string& error) {
    if (!LoadPlugin(path, plugin, error)) {
        return false;
    }
    Register(plugin);
    // Drops whatever the plug-in called while registering, so the log starts empty for the caller.
    ClearCalls();
    return true;
}

Slot NewSlot(std::string_view text) {
    // GPTR fills the memory with zeros, so the one extra byte is already the terminator: "abc"
    // takes 4 bytes, of which 3 are copied.
    auto slot = static_cast<Slot>(GlobalAlloc(GPTR, text.size() + 1));
    std::memcpy(slot, text.data(), text.size());
    return slot;
}

std::string SlotText(Slot slot) {
    return slot ? std::string(slot) : std::string();
}

void FreeSlot(Slot& slot) {
    if (slot != nullptr) {
        // Whatever the slot holds by now must have come from GlobalAlloc.
        GlobalFree(slot);
    }
    slot = nullptr;
}

std::string PathBesideExecutable(const char* fileName) {
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    // Keeps the last separator. Without one, npos + 1 wraps to 0, the whole path is erased and the
    // bare file name is returned.
    folder.erase(folder.find_last_of("\\/") + 1);
    return folder + fileName;
}

} // namespace standin
