/* A plug-in in plain C with the input bugs real plug-ins have, each built into a variant of its own
 * (SAMPLE_WRECK names it): sm_Greet "NAME" is where the bug is, sm_Ping does nothing wrong. What each bug
 * does to the stack depends only on the text it is given, so one variant takes every size of damage. */
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nb_plugin.h"

#define SAMPLE_WRECK_OVERRUN 450   /* sprintf of the text into a char[256] on the stack */
#define SAMPLE_WRECK_UNCLOSED 451  /* a parser that copies a quoted word and walks past an unclosed quote */
#define SAMPLE_WRECK_ALLOCA 452    /* an alloca of the text's length times 4096 */
#define SAMPLE_WRECK_WILD_JUMP 453 /* calls the text's first four bytes as an address */
#define SAMPLE_WRECK_SEH 454       /* handles its own fault with SEH, then overruns its stack */
#define SAMPLE_WRECK_THEN_WAIT 456 /* overruns its stack with the text, then waits for good */
#if !defined(SAMPLE_WRECK) || SAMPLE_WRECK < 450 || SAMPLE_WRECK > 456 || SAMPLE_WRECK == 455
#error SAMPLE_WRECK names no bug
#endif

static NB_SET_VARIABLE g_setVariable;

static void Assign(NB_SLOT* slot, const char* text) {
    size_t length = strlen(text);
    if (*slot != NULL) {
        GlobalFree(*slot);
    }
    *slot = NULL;
    if (length != 0) {
        *slot = (NB_SLOT)GlobalAlloc(GPTR, length + 1);
        if (*slot != NULL) {
            memcpy(*slot, text, length);
        }
    }
}

#if SAMPLE_WRECK == SAMPLE_WRECK_UNCLOSED
/* The word between the first two quotes, copied until the closing quote: an unclosed one walks on past
 * the text's zero byte. */
__attribute__((noinline)) static void QuotedWord(const char* text, char* word) {
    const char* p = strchr(text, '"');
    if (p == NULL) {
        word[0] = 0;
        return;
    }
    for (++p; *p != '"'; ++p) {
        *word++ = *p;
    }
    *word = 0;
}
#endif

#if SAMPLE_WRECK == SAMPLE_WRECK_ALLOCA
/* Room for the text's pages of work: 4096 bytes for each of its bytes, which a long text makes more
 * than the stack. */
__attribute__((noinline)) static size_t Workspace(const char* text) {
    size_t length = strlen(text);
    char* room = alloca(length * 4096 + 1);
    memset(room, 0, length * 4096 + 1);
    return strlen(room) + length;
}
#endif

#if SAMPLE_WRECK == SAMPLE_WRECK_SEH
/* A fault that its own SEH frame handles, the way a plug-in probes memory. */
static EXCEPTION_DISPOSITION __cdecl Recover(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                             void* dispatcher) {
    (void)record;
    (void)frame;
    (void)dispatcher;
    context->Eip += 6; /* past the faulting movl $1, (%eax) */
    return ExceptionContinueExecution;
}

__attribute__((noinline)) static int Probe(void) {
    int survived;
    __asm__ volatile("pushl %1\n\t"
                     "pushl %%fs:0\n\t"
                     "movl %%esp, %%fs:0\n\t"
                     "xorl %%eax, %%eax\n\t"
                     "movl $1, (%%eax)\n\t"
                     "movl $1, %%eax\n\t"
                     "popl %%fs:0\n\t"
                     "addl $4, %%esp"
                     : "=&a"(survived)
                     : "r"(Recover)
                     : "memory");
    return survived;
}
#endif

int32_t WINAPI nbExecAction(int32_t actionId, NB_SLOT* block) {
    char greeting[256];
    if (actionId == 2) {
        g_setVariable("sm_Pong", "1");
        return 1;
    }
    if (actionId != 1) {
        return 0;
    }
    const char* name = block[0] != NULL ? block[0] : "";
#if SAMPLE_WRECK == SAMPLE_WRECK_OVERRUN || SAMPLE_WRECK == SAMPLE_WRECK_SEH
#if SAMPLE_WRECK == SAMPLE_WRECK_SEH
    if (!Probe()) {
        return 1;
    }
#endif
    sprintf(greeting, "Hello, %s", name);
#elif SAMPLE_WRECK == SAMPLE_WRECK_UNCLOSED
    QuotedWord(name, greeting);
#elif SAMPLE_WRECK == SAMPLE_WRECK_ALLOCA
    snprintf(greeting, sizeof greeting, "Hello, %u", (unsigned)Workspace(name));
#elif SAMPLE_WRECK == SAMPLE_WRECK_WILD_JUMP
    {
        void (*jump)(void) = NULL;
        memcpy(&jump, name, strlen(name) < sizeof jump ? strlen(name) : sizeof jump);
        jump();
        snprintf(greeting, sizeof greeting, "Hello, %s", name);
    }
#elif SAMPLE_WRECK == SAMPLE_WRECK_THEN_WAIT
    strcpy(greeting, name);
    for (;;) {
        Sleep(10);
    }
#else
    snprintf(greeting, sizeof greeting, "Hello, %s", name);
#endif
    g_setVariable("sm_Greeting", greeting);
    return 1;
}

int32_t WINAPI nbEditAction(int32_t actionId, NB_SLOT* block) {
    (void)block;
    return actionId == 1 || actionId == 2;
}

void WINAPI nbInitPlugIn(HWND host, NB_SLOT* title, NB_SLOT* author, NB_SLOT* hint) {
    (void)host;
    Assign(title, "Sample wreck 1.0");
    Assign(author, "Parvex tests");
    Assign(hint, "A plug-in that wrecks its own stack");
}

void WINAPI nbMessage(int32_t code, int32_t value) {
    (void)code;
    (void)value;
}

void WINAPI nbRegisterInterfaceAccess(NB_HOST_PROC hostInterface) {
    (void)hostInterface;
}

void WINAPI nbRegisterPlugIn(NB_ADD_ACTION hostAddAction, NB_HOST_PROC addFile, NB_HOST_PROC getVariable,
                             NB_SET_VARIABLE hostSetVariable) {
    (void)addFile;
    (void)getVariable;
    g_setVariable = hostSetVariable;
    hostAddAction(1, "sm_Greet", "Greets someone\r\nsm_Greet \"Name\"", "\x01", 1, 1);
    hostAddAction(2, "sm_Ping", "Answers\r\nsm_Ping", "", 0, 0);
}

void WINAPI nbRegisterScriptProcessor(NB_HOST_PROC runScript) {
    (void)runScript;
}
