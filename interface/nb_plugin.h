/* nb_plugin.h: the interface between the NeoBook host and a plug-in DLL, for plug-ins in C or C++.

   A plug-in is a 32-bit Windows DLL that exports the seven entry points below under their stdcall
   names (_nbEditAction@8 and so on, ordinals 1 to 7). Every entry point and every host procedure is
   stdcall (WINAPI: the arguments are pushed right to left and the callee takes them off), and every
   argument is 32 bits wide. With MinGW, link nb_plugin.def, which gives the exports those names; do not
   also mark the entry points __declspec(dllexport), or each is exported a second time without its
   leading underscore. Texts are zero-terminated ANSI strings. */
#ifndef NB_PLUGIN_H
#define NB_PLUGIN_H

#include <stdint.h>
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A host string slot: a 32-bit cell that holds null, for the empty text, or the address of a
   GlobalAlloc block holding the text and its zero byte. To fill one, GlobalFree the block it holds (if
   any), then store null for the empty text or a block of GlobalAlloc(GPTR, length + 1) with the text
   copied in. The block is the host's from then on. A slot the host hands over to be read is read only
   during that call and never freed. */
typedef char *NB_SLOT;

/* hostAddAction: registers one action. `types` holds one type byte per parameter (the byte value, such
   as 1, not the character "1") and a zero byte after them; `count` and `count2` are both the number of
   parameters. `hint` is two lines joined by "\r\n": what the action does, then the action as a script
   writes it, starting with its name. The host copies the texts during the call. */
typedef void(WINAPI *NB_ADD_ACTION)(int32_t actionId, const char *name, const char *hint, const char *types,
                                    uint32_t count, uint32_t count2);

/* hostSetVariable: sets the script variable `name` to `value`. The host copies both during the call. */
typedef void(WINAPI *NB_SET_VARIABLE)(const char *name, const char *value);

/* hostAddFile, hostGetVariable, hostRunScript and hostInterface: their addresses are handed over to be
   kept; the interface gives no arguments for them, so a plug-in does not call them. */
typedef void *NB_HOST_PROC;

/* Ordinal 1. Edits action `actionId`'s parameters: `params` is the address of its parameter slots, one
   per registered parameter, in order; a new action comes with all of them null. Fill the slots again to
   hand the edited texts back, or leave them as they are (the author cancelled). 1 for an action of this
   plug-in, 0 for any other ID. */
int32_t WINAPI nbEditAction(int32_t actionId, NB_SLOT *params);

/* Ordinal 2. Runs action `actionId` with the texts in its parameter slots (read them, do not change or
   free them). 1 for an action of this plug-in, 0 for any other ID. */
int32_t WINAPI nbExecAction(int32_t actionId, NB_SLOT *params);

/* Ordinal 3. `hostWindow` is the host's main window; fill the three slots with the plug-in's title,
   author and one-line hint. */
void WINAPI nbInitPlugIn(HWND hostWindow, NB_SLOT *title, NB_SLOT *author, NB_SLOT *hint);

/* Ordinal 4. A notification from the host: `code`, and a second value whose meaning depends on it. */
void WINAPI nbMessage(int32_t code, int32_t value);

/* Ordinal 5. Hands over hostInterface. */
void WINAPI nbRegisterInterfaceAccess(NB_HOST_PROC hostInterface);

/* Ordinal 6. Hands over four host procedures; the host calls it before it runs any action. Register
   every action here, with addAction, before returning. */
void WINAPI nbRegisterPlugIn(NB_ADD_ACTION addAction, NB_HOST_PROC addFile, NB_HOST_PROC getVariable,
                             NB_SET_VARIABLE setVariable);

/* Ordinal 7. Hands over hostRunScript. */
void WINAPI nbRegisterScriptProcessor(NB_HOST_PROC runScript);

#ifdef __cplusplus
}
#endif

#endif
