#include "exports/entry_points.h"

#include "alert/alert_action.h"
#include "editor/action_editor.h"
#include "exports/action_texts.h"

HostAddActionProc g_hostAddAction = nullptr;
HostOpaqueProc g_hostAddFile = nullptr;
HostOpaqueProc g_hostGetVariable = nullptr;
HostSetVariableProc g_hostSetVariable = nullptr;
HostOpaqueProc g_hostRunScript = nullptr;
HostOpaqueProc g_hostInterface = nullptr;
HWND g_hostWindow = nullptr;

// Nothing to set up. Unloaded by FreeLibrary, the module gives back the editor's thread-local slots, which
// a host that loads it again and again would otherwise run out of; when the process ends, they go with it.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        UnloadActionEditor();
    }
    return TRUE;
}

// The texts are constants of the module: the host copies what it keeps before the call returns.
static void RegisterAlertAction() {
    if (g_hostAddAction == nullptr) {
        return;
    }
    g_hostAddAction(kAlertActionId, kAlertActionName.data(), kAlertActionHint.bytes.data(),
                    kAlertParameterTypes.data(), kAlertParameterCount, kAlertParameterCount);
}

extern "C" {

void __stdcall nbRegisterPlugIn(HostAddActionProc addAction, HostOpaqueProc addFile,
                                HostOpaqueProc getVariable, HostSetVariableProc setVariable) {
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
