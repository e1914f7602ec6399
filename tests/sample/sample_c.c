/* The tests' C plug-in, written as an author writes one in plain C: the C sample's two actions (sm_Greet
 * "NAME" sets sm_Greeting, sm_Ping takes no parameters), the last greeting kept in a block of its own
 * between calls and freed when the plug-in is unloaded, and an editor window of its own with a "Done"
 * button, modal over the host's window. It makes no mistake: every command passes. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

/* The host's calls come in through the nb functions, and what one of them learns is left in static
   variables for the others. nbRegisterPlugIn stores the callback that nbExecAction reports
   through, nbInitPlugIn stores the window that the editor is modal over, and DllMain stores the
   instance that the window class is registered with. The first two must therefore have run before
   an action is executed or edited. Text goes back to the host through slots, whose GlobalAlloc
   blocks Assign replaces. */
typedef char* Slot;
typedef void(__stdcall* AddActionProc)(int32_t, const char*, const char*, const char*, uint32_t, uint32_t);
typedef void(__stdcall* SetVariableProc)(const char*, const char*);

enum { kDone = 1, kName = 2 };
static const char kEditorClass[] = "SampleCEditor";

static SetVariableProc g_setVariable;
static HWND g_host;
static HINSTANCE g_instance;
/* The last greeting, kept for the next call with the same name. */
static char* g_lastGreeting;
/* g_open keeps the message loop in nbEditAction running; g_done tells it that g_typed holds a text
   to hand over. */
static int g_open, g_done;
static char g_typed[256];

/* Replaces the block in a slot. GPTR zero-fills, so the terminator is there without being copied:
   "Bob" takes 4 bytes, of which 3 are written. An empty text or a failed allocation leaves the
   slot NULL. The old block is freed first, so `text` must not point into it. */
static void Assign(Slot* slot, const char* text) {
    size_t length = strlen(text);
    if (*slot != NULL) {
        GlobalFree(*slot);
    }
    *slot = NULL;
    if (length != 0) {
        *slot = (Slot)GlobalAlloc(GPTR, length + 1);
        if (*slot != NULL) {
            memcpy(*slot, text, length);
        }
    }
}

static void Close(HWND window) {
    /* The owner first, so that activation goes back to it. */
    EnableWindow(g_host, TRUE);
    /* WM_DESTROY arrives within this call, so g_open is already 0 when it returns. */
    DestroyWindow(window);
}

static LRESULT CALLBACK EditorProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        CreateWindowExA(WS_EX_CLIENTEDGE, "EDIT", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 10, 10, 160, 24,
                        window, (HMENU)kName, g_instance, NULL);
        CreateWindowExA(0, "BUTTON", "Done", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 10, 44, 80,
                        26, window, (HMENU)kDone, g_instance, NULL);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wParam) == kDone) {
            /* Read before Close destroys the edit control; a longer text is cut to 255 characters
               and the terminator. */
            GetDlgItemTextA(window, kName, g_typed, sizeof g_typed);
            g_done = 1;
            Close(window);
        }
        return 0;
    case WM_CLOSE: Close(window); return 0;
    case WM_DESTROY: g_open = 0; return 0;
    default: return DefWindowProcA(window, message, wParam, lParam);
    }
}

int32_t __stdcall nbEditAction(int32_t actionId, Slot* block) {
    WNDCLASSA windowClass;
    HWND editor;
    MSG message;
    if (actionId != 1) {
        /* Action 2 has nothing to edit and succeeds without a window; an unknown id gives 0. */
        return actionId == 2 ? 1 : 0;
    }
    memset(&windowClass, 0, sizeof windowClass);
    windowClass.lpfnWndProc = EditorProcedure;
    windowClass.hInstance = g_instance;
    windowClass.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    windowClass.hCursor = LoadCursorA(NULL, (LPCSTR)IDC_ARROW);
    windowClass.lpszClassName = kEditorClass;
    RegisterClassA(&windowClass);
    g_open = 1;
    /* Cleared for each edit, or an earlier "Done" would count for this one. */
    g_done = 0;
    editor = CreateWindowExA(WS_EX_DLGMODALFRAME, kEditorClass, "Sample C editor",
                             WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 100, 100, 200, 110, g_host, NULL,
                             g_instance, NULL);
    if (editor != NULL) {
        SetDlgItemTextA(editor, kName, block[0] != NULL ? block[0] : "");
        EnableWindow(g_host, FALSE);
        /* g_open is tested first, so that the loop does not wait for another message once the
           editor is gone. */
        while (g_open && GetMessageA(&message, NULL, 0, 0) > 0) {
            /* Handles Tab between the controls and Enter for the default button. */
            if (!IsDialogMessageA(editor, &message)) {
                TranslateMessage(&message);
                DispatchMessageA(&message);
            }
        }
    }
    UnregisterClassA(kEditorClass, g_instance);
    /* Closing the window without "Done" leaves the slot as it was, and the call still gives 1. */
    if (g_done) {
        Assign(&block[0], g_typed);
    }
    return 1;
}

int32_t __stdcall nbExecAction(int32_t actionId, Slot* block) {
    const char* name;
    if (actionId == 2) {
        g_setVariable("sm_Pong", "1");
        return 1;
    }
    if (actionId != 1) {
        return 0;
    }
    name = block[0] != NULL ? block[0] : "world";
    /* The name starts after the 7 characters of "Hello, ", so the kept greeting serves as its own
       key. */
    if (g_lastGreeting == NULL || strcmp(g_lastGreeting + 7, name) != 0) {
        /* 7 for the prefix and 1 for the terminator: "Bob" needs 3 + 8 = 11 bytes. The old
           greeting is freed only after this succeeds, so a failure keeps it. */
        char* greeting = (char*)malloc(strlen(name) + 8);
        if (greeting == NULL) {
            return 0;
        }
        strcpy(greeting, "Hello, ");
        strcat(greeting, name);
        free(g_lastGreeting);
        g_lastGreeting = greeting;
    }
    g_setVariable("sm_Greeting", g_lastGreeting);
    return 1;
}

void __stdcall nbInitPlugIn(HWND host, Slot* title, Slot* author, Slot* hint) {
    g_host = host;
    Assign(title, "Sample C 1.0");
    Assign(author, "Parvex tests");
    Assign(hint, "Two actions for the host's tests, in C");
}

void __stdcall nbMessage(int32_t message, int32_t value) {
    (void)message;
    (void)value;
}

void __stdcall nbRegisterInterfaceAccess(void* procedure) {
    (void)procedure;
}

void __stdcall nbRegisterPlugIn(AddActionProc addAction, void* addFile, void* getVariable,
                                SetVariableProc setVariable) {
    (void)addFile;
    (void)getVariable;
    g_setVariable = setVariable;
    /* The ids given here are the ones nbEditAction and nbExecAction tell the actions apart by. */
    addAction(1, "sm_Greet", "Greets someone\r\nsm_Greet \"Name\"", "\x01", 1, 1);
    addAction(2, "sm_Ping", "Answers\r\nsm_Ping", "", 0, 0);
}

void __stdcall nbRegisterScriptProcessor(void* procedure) {
    (void)procedure;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void* reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        g_instance = instance;
    } else if (reason == DLL_PROCESS_DETACH) {
        free(g_lastGreeting);
        g_lastGreeting = NULL;
    }
    return TRUE;
}
