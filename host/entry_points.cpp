/*
 * Answers the host's calls. Registration keeps the host's procedures in the module's globals and
 * registers the one action straight away; init fills the host's three text slots. The run and edit
 * calls compare the ID first, pass the host's slots on for a match and answer 1, and answer 0 for
 * another ID without touching the slots.
 */
#include "host/entry_points.h"

#include "alert/alert_action.h"
#include "editor/action_editor.h"
#include "host/action_texts.h"
#include "host/module_state.h"

#include <string>

static void RegisterAlertAction() {
    if (g_hostAddAction == nullptr) {
        return;
    }
    // A string_view promises no terminating zero, so the texts are copied into strings, which
    // outlive the call below.
    const std::string name(kAlertActionName);
    const std::string hint = BuildAlertActionHint();
    const std::string types(kAlertParameterTypes);
    g_hostAddAction(kAlertActionId, name.c_str(), hint.c_str(), types.c_str(), kAlertParameterCount,
                    kAlertParameterCount);
}

extern "C" {

void __stdcall nbRegisterPlugIn(HostAddActionProc addAction, HostOpaqueProc addFile,
                                HostOpaqueProc getVariable, HostSetVariableProc setVariable) {
    // Stored before RegisterAlertAction runs, which reads g_hostAddAction and does nothing while
    // it is null.
    g_hostAddAction = addAction;
    g_hostAddFile = addFile;
    g_hostGetVariable = getVariable;
    g_hostSetVariable = setVariable;
    RegisterAlertAction();
}

void __stdcall nbInitPlugIn(HWND hostWindow, HostSlot* title, HostSlot* author, HostSlot* hint) {
    g_hostWindow = hostWindow;
    AssignHostString(title, kPluginTitle);
    AssignHostString(author, kPluginAuthor);
    AssignHostString(hint, kPluginHint);
}

void __stdcall nbRegisterScriptProcessor(HostOpaqueProc runScript) {
    g_hostRunScript = runScript;
}

void __stdcall nbRegisterInterfaceAccess(HostOpaqueProc hostInterface) {
    g_hostInterface = hostInterface;
}

void __stdcall nbMessage(int32_t, int32_t) {}

int32_t __stdcall nbExecAction(int32_t actionId, HostSlot* block) {
    if (actionId != kAlertActionId) {
        return 0;
    }
    RunAlertAction(block);
    return 1;
}

int32_t __stdcall nbEditAction(int32_t actionId, HostSlot* block) {
    if (actionId != kAlertActionId) {
        return 0;
    }
    RunActionEditor(block);
    return 1;
}

} // extern "C"
