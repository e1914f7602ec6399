// A plug-in of the tests' own whose failure paths are tried: sf_Greet "NAME" sets sf_Greeting to a greeting
// built in memory of its own, and its editor (no window) hands back the name with a greeting before it.
// Built as it should be, handling every failed allocation (samplefail_none.dll), and once with each mistake
// that only a failure or a hostile text brings out (SAMPLE_FAILURE names it).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <windows.h>

#define FAILURE(name) (SAMPLE_FAILURE == SAMPLE_##name)
#define SAMPLE_NONE 0
#define SAMPLE_GLOBALALLOC_UNCHECKED 400
#define SAMPLE_CHAR256 401
#define SAMPLE_WSPRINTF_FORMAT 402
#define SAMPLE_LEAK_ON_FAILURE 403
#define SAMPLE_SLOT_TRUNCATED 404
#define SAMPLE_HANG_ON_FAILURE 405
#ifndef SAMPLE_FAILURE
#define SAMPLE_FAILURE SAMPLE_NONE
#endif

using Slot = char*;
using AddActionProc = void(__stdcall*)(int32_t, const char*, const char*, const char*, uint32_t, uint32_t);
using SetVariableProc = void(__stdcall*)(const char*, const char*);

namespace {

SetVariableProc g_setVariable = nullptr;

void Assign(Slot* slot, const char* text) {
    const size_t length = std::strlen(text);
    if (*slot != nullptr) {
        GlobalFree(*slot);
    }
    *slot = nullptr;
    if (length == 0) {
        return;
    }
    *slot = static_cast<Slot>(GlobalAlloc(GPTR, length + 1));
#if FAILURE(GLOBALALLOC_UNCHECKED)
    std::memcpy(*slot, text, length); // sample: the unchecked copy
#else
    if (*slot != nullptr) {
        std::memcpy(*slot, text, length);
    }
#endif
}

// "Hello, NAME", in a block of its own that grows as it is written; null when memory runs out (or, in the
// truncating variant, what fitted so far).
char* Greeting(const char* name) {
    const char* parts[] = {"Hello", ", ", name};
    size_t size = 0;
    char* text = static_cast<char*>(std::malloc(1));
    if (text == nullptr) {
        return nullptr;
    }
    text[0] = 0;
    for (const char* part : parts) {
        char* grown = static_cast<char*>(std::realloc(text, size + std::strlen(part) + 1));
        if (grown == nullptr) {
#if FAILURE(SLOT_TRUNCATED)
            return text; // what fitted so far
#else
            std::free(text);
            return nullptr;
#endif
        }
        text = grown;
        std::memcpy(text + size, part, std::strlen(part) + 1);
        size += std::strlen(part);
    }
    return text;
}

#if FAILURE(CHAR256)
void CopyName(char* to, const char* name) {
    std::strcpy(to, name); // sample: the fixed buffer's copy
}
#endif

} // namespace

extern "C" {

int32_t __stdcall nbEditAction(int32_t actionId, Slot* block) {
    if (actionId != 1) {
        return 0;
    }
    char* greeting = Greeting(block[0] != nullptr ? block[0] : "");
    if (greeting != nullptr) {
        Assign(&block[0], greeting);
        std::free(greeting);
    }
    return 1;
}

int32_t __stdcall nbExecAction(int32_t actionId, Slot* block) {
    if (actionId != 1) {
        return 0;
    }
    const char* name = block[0] != nullptr ? block[0] : "";
#if FAILURE(CHAR256)
    char copy[256];
    CopyName(copy, name);
    name = copy;
#elif FAILURE(WSPRINTF_FORMAT)
    char line[1025];
    wsprintfA(line, name, lstrlenA(name)); // sample: the text as the format
    name = line;
#endif
    // The name kept while the greeting is made, as a plug-in keeps what it may need again.
    char* kept = static_cast<char*>(std::malloc(std::strlen(name) + 1));
    if (kept == nullptr) {
#if FAILURE(HANG_ON_FAILURE)
        // Waits for memory to come back, which it never does here.
        for (;;) {
            Sleep(10); // sample: the wait for memory
        }
#endif
        return 1;
    }
    std::strcpy(kept, name);
    char* greeting = Greeting(kept);
    if (greeting == nullptr) {
#if !FAILURE(LEAK_ON_FAILURE)
        std::free(kept);
#endif
        return 1;
    }
    g_setVariable("sf_Greeting", greeting);
    std::free(greeting);
    std::free(kept);
    return 1;
}

void __stdcall nbInitPlugIn(HWND, Slot* title, Slot* author, Slot* hint) {
    Assign(title, "Sample failures 1.0");
    Assign(author, "Parvex tests");
    Assign(hint, "One action whose failure paths are tried");
}

void __stdcall nbMessage(int32_t, int32_t) {}
void __stdcall nbRegisterInterfaceAccess(void*) {}

void __stdcall nbRegisterPlugIn(AddActionProc addAction, void*, void*, SetVariableProc setVariable) {
    g_setVariable = setVariable;
    addAction(1, "sf_Greet", "Greets someone\r\nsf_Greet \"Name\"", "\x01", 1, 1);
}

void __stdcall nbRegisterScriptProcessor(void*) {}

} // extern "C"
