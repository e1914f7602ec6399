// The plug-in's copies onto the stack, watched for an overrun of the entry point's frame; see
// stack_copies.h.
#include "tool/stack_copies.h"

#include "standin/pe_image.h"
#include "tool/child_runs.h"
#include "tool/plugin_guard.h"

#include <cstring>
#include <string>

namespace parvex_host {

namespace {

using CopyProc = char*(__cdecl*)(char*, const char*);
using CopyCountedProc = char*(__cdecl*)(char*, const char*, size_t);
using MoveProc = void*(__cdecl*)(void*, const void*, size_t);
using WinCopyProc = LPSTR(WINAPI*)(LPSTR, LPCSTR);

// The plug-in's own import targets, kept so that each wrapper can pass the call on once Check has
// looked at it. A pointer stays null until Patch finds that import.
CopyProc g_strcpy, g_strcat;
CopyCountedProc g_strncpy;
MoveProc g_memcpy, g_memmove;
WinCopyProc g_lstrcpyA, g_lstrcatA;
// Ends the checking for good after the first overrun has been said; nothing here sets it back.
bool g_said = false;

// A macro, because __builtin_return_address(0) is the return address of the function it stands in.
// Inside Check it would give a place in the wrapper instead of the plug-in's call.
#define CALLER __builtin_return_address(0)

// Before `length` bytes are written at `to`: when `to` lies below the entry point's return address on the
// stack and the bytes reach it, the copy overruns the buffer it was given.
void Check(const char* import, const void* to, size_t length, const void* caller) {
    const BYTE* slot = static_cast<const BYTE*>(EntryReturnSlot());
    const BYTE* at = static_cast<const BYTE*>(to);
    // `at >= slot` is tested first, so the subtraction cannot go below zero. With the copy
    // starting 64 bytes below the slot, 64 bytes end just under it and pass, while 65 touch its
    // first byte and go on to the next test.
    if (g_said || slot == nullptr || at >= slot || length <= static_cast<size_t>(slot - at)) {
        return;
    }
    // On the same stack: in the one region of memory the thread's stack was reserved as.
    MEMORY_BASIC_INFORMATION where{}, stack{};
    if (VirtualQuery(at, &where, sizeof where) == 0 || VirtualQuery(slot, &stack, sizeof stack) == 0 ||
        where.AllocationBase != stack.AllocationBase) {
        return;
    }
    g_said = true;
    ChildSay("overrun", std::string(import) + " of " + std::to_string(length) + " bytes called at " +
                            PlaceOf(caller, true) +
                            " writes past the entry point's return address on the stack, which lies " +
                            std::to_string(slot - at) + " bytes after where the copy starts");
}

char* __cdecl CheckedStrcpy(char* to, const char* from) {
    // The 1 is for the terminating null, which is written too and can be the byte that reaches the
    // slot.
    Check("strcpy", to, std::strlen(from) + 1, CALLER);
    return g_strcpy(to, from);
}
char* __cdecl CheckedStrcat(char* to, const char* from) {
    // The distance is measured from the start of `to`, so the text already there counts as well:
    // 10 characters with 5 appended make 16 bytes with the null.
    Check("strcat", to, std::strlen(to) + std::strlen(from) + 1, CALLER);
    return g_strcat(to, from);
}
char* __cdecl CheckedStrncpy(char* to, const char* from, size_t count) {
    // strncpy fills up with nulls to `count`, so `count` bytes are written however short `from`
    // is.
    Check("strncpy", to, count, CALLER);
    return g_strncpy(to, from, count);
}
void* __cdecl CheckedMemcpy(void* to, const void* from, size_t count) {
    Check("memcpy", to, count, CALLER);
    return g_memcpy(to, from, count);
}
void* __cdecl CheckedMemmove(void* to, const void* from, size_t count) {
    Check("memmove", to, count, CALLER);
    return g_memmove(to, from, count);
}
LPSTR WINAPI CheckedLstrcpyA(LPSTR to, LPCSTR from) {
    Check("lstrcpyA", to, std::strlen(from) + 1, CALLER);
    return g_lstrcpyA(to, from);
}
LPSTR WINAPI CheckedLstrcatA(LPSTR to, LPCSTR from) {
    Check("lstrcatA", to, std::strlen(to) + std::strlen(from) + 1, CALLER);
    return g_lstrcatA(to, from);
}

template <typename Proc>
void Patch(HMODULE plugin, const char* dll, const char* function, Proc checked, Proc& real) {
    void* previous = standin::PatchImport(plugin, dll, function, reinterpret_cast<void*>(checked));
    // A null result leaves `real` as it was, so a DLL name that the plug-in does not import cannot
    // wipe out the function found under another name.
    if (previous != nullptr) {
        real = reinterpret_cast<Proc>(previous);
    }
}

} // namespace

void WatchStackCopies(HMODULE plugin) {
    // The same function can be bound under any of these names. They share one pointer each, and
    // the last name found supplies it.
    for (const char* crt : {"msvcrt.dll", "ucrtbase.dll", "api-ms-win-crt-string-l1-1-0.dll"}) {
        Patch(plugin, crt, "strcpy", CheckedStrcpy, g_strcpy);
        Patch(plugin, crt, "strcat", CheckedStrcat, g_strcat);
        Patch(plugin, crt, "strncpy", CheckedStrncpy, g_strncpy);
        Patch(plugin, crt, "memcpy", CheckedMemcpy, g_memcpy);
        Patch(plugin, crt, "memmove", CheckedMemmove, g_memmove);
    }
    Patch(plugin, "KERNEL32.dll", "lstrcpyA", CheckedLstrcpyA, g_lstrcpyA);
    Patch(plugin, "KERNEL32.dll", "lstrcatA", CheckedLstrcatA, g_lstrcatA);
}

} // namespace parvex_host
