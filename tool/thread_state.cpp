// The host's thread and process as each call found them; see thread_state.h.
#include "tool/thread_state.h"

#include "standin/pe_image.h"
#include "tool/plugin_guard.h"

#include <cwchar>
#include <cwctype>
#include <map>

namespace parvex_host {

using standin::MadeObject;
using standin::PatchImport;

namespace {

// objbase.h's, which the tool does not otherwise need.
constexpr DWORD kApartmentThreaded = 0x2;

// Locks the host's thread took in this call and has not given back, by the lock's address.
struct HeldLock {
    const void* lock;
    // Takes less releases within this call. At 0 the entry stays in the table, and EndThreadState
    // passes over it.
    int count;
    char kind; // 'c' a critical section, 'x' an SRW lock held exclusively, 's' one held shared
    const void* caller;
};
// The size of both tables below. They are fixed arrays, so that noting a lock allocates nothing
// inside the plug-in's lock calls.
constexpr int kMaxLocks = 64;
HeldLock g_locks[kMaxLocks];
int g_lockCount = 0;
bool g_lockOverflow = false;

// Objects the host's thread waited for and got in this call: a mutex among them is now its own.
struct Waited {
    // Any kind of handle can stand here, events and processes too; which of them are mutexes the
    // thread owns is asked only in EndThreadState.
    HANDLE handle;
    const void* caller;
};
Waited g_waited[kMaxLocks];
int g_waitedCount = 0;

DWORD g_hostThread = 0;
// The module whose imports are patched, kept so that UnwatchThreadState can put them back.
HMODULE g_watched = nullptr;
// True from the end of BeginThreadState to the start of EndThreadState. The wrappers stay in place
// between calls but then note nothing.
bool g_counting = false;

// COM and OLE started on the host's thread in this call and not ended, with the first call that did.
int g_comInits = 0, g_oleInits = 0;
// Means something only while one of the two counts is above 0; it and the caller belong to the
// call that raised them from nothing.
DWORD g_comModel = 0;
const void* g_comCaller = nullptr;

// The host's WM_QUIT: whether the call took one from the queue, and whether the plug-in posted one first.
bool g_quitReceived = false;
bool g_quitPosted = false;
const void* g_quitCaller = nullptr;
HHOOK g_messageHook = nullptr;

// Each wrapper passes through this before it notes anything, so the tables and counts are touched
// by one thread and need no lock of their own.
bool OnHostThread() {
    return g_counting && GetCurrentThreadId() == g_hostThread;
}

// Entries are found by address and kind together, so shared and exclusive holds of one SRW lock
// are counted apart. Entries are never removed within a call: the table's size limits how many
// different locks are followed, not how many are held at once. The caller kept is the one that
// first took the lock.
void Took(const void* lock, char kind, const void* caller) {
    for (int i = 0; i < g_lockCount; ++i) {
        if (g_locks[i].lock == lock && g_locks[i].kind == kind) {
            ++g_locks[i].count;
            return;
        }
    }
    if (g_lockCount == kMaxLocks) {
        g_lockOverflow = true;
        return;
    }
    g_locks[g_lockCount++] = {lock, 1, kind, caller};
}

// A release with no entry above 0 is passed over, as for a lock taken before this call began; so
// no count goes below 0.
void Gave(const void* lock, char kind) {
    for (int i = 0; i < g_lockCount; ++i) {
        if (g_locks[i].lock == lock && g_locks[i].kind == kind && g_locks[i].count > 0) {
            --g_locks[i].count;
            return;
        }
    }
}

#define CALLER __builtin_return_address(0)

// Notes each handle once, with the place of the first wait that got it, however often it is waited
// for. Once the table is full, further handles are dropped.
void GotObject(HANDLE handle, const void* caller) {
    for (int i = 0; i < g_waitedCount; ++i) {
        if (g_waited[i].handle == handle) {
            return;
        }
    }
    if (g_waitedCount < kMaxLocks) {
        g_waited[g_waitedCount++] = {handle, caller};
    }
}

void GotObjects(DWORD result, DWORD count, const HANDLE* handles, BOOL all, const void* caller) {
    if (!OnHostThread()) {
        return;
    }
    // WAIT_OBJECT_0 + n or WAIT_ABANDONED_0 + n: the nth was got, or all of them.
    const DWORD index = result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count
                            ? result - WAIT_ABANDONED_0
                            : result - WAIT_OBJECT_0;
    // With two handles, results 1 and 0x81 (the second object, got or abandoned) both give index
    // 1. WAIT_TIMEOUT, 0x102, gives 258 and WAIT_FAILED a larger number still, so neither notes
    // anything. An abandoned mutex counts because the waiting thread owns it all the same.
    if (index >= count) {
        return;
    }
    for (DWORD i = 0; i < count; ++i) {
        // A wait for all of them got every handle, whatever index came back.
        if (all || i == index) {
            GotObject(handles[i], caller);
        }
    }
}

using CsProc = void(WINAPI*)(LPCRITICAL_SECTION);
using CsTryProc = BOOL(WINAPI*)(LPCRITICAL_SECTION);
using SrwProc = void(WINAPI*)(PSRWLOCK);
using SrwTryProc = BOOLEAN(WINAPI*)(PSRWLOCK);
using ComInitExProc = HRESULT(WINAPI*)(LPVOID, DWORD);
using ComInitProc = HRESULT(WINAPI*)(LPVOID);
using ComUninitProc = void(WINAPI*)();
using WaitProc = DWORD(WINAPI*)(HANDLE, DWORD);
using WaitExProc = DWORD(WINAPI*)(HANDLE, DWORD, BOOL);
using WaitManyProc = DWORD(WINAPI*)(DWORD, const HANDLE*, BOOL, DWORD);
using WaitManyExProc = DWORD(WINAPI*)(DWORD, const HANDLE*, BOOL, DWORD, BOOL);
using PostQuitProc = void(WINAPI*)(int);
using PostThreadProc = BOOL(WINAPI*)(DWORD, UINT, WPARAM, LPARAM);
using PostProc = BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM);

// What the wrappers call on to. Each is filled by WatchThreadState when the plug-in imports the
// function, and shared by all the DLL names it may be bound under.
CsProc g_enter = nullptr, g_leave = nullptr;
CsTryProc g_tryEnter = nullptr;
SrwProc g_acquireX = nullptr, g_acquireS = nullptr, g_releaseX = nullptr, g_releaseS = nullptr;
SrwTryProc g_tryAcquireX = nullptr, g_tryAcquireS = nullptr;
ComInitExProc g_coInitEx = nullptr;
ComInitProc g_coInit = nullptr, g_oleInit = nullptr;
ComUninitProc g_coUninit = nullptr, g_oleUninit = nullptr;
WaitProc g_wait = nullptr;
WaitExProc g_waitEx = nullptr;
WaitManyProc g_waitMany = nullptr;
WaitManyExProc g_waitManyEx = nullptr;
PostQuitProc g_postQuit = nullptr;
PostThreadProc g_postThreadA = nullptr, g_postThreadW = nullptr;
PostProc g_postA = nullptr, g_postW = nullptr;

void WINAPI WatchedEnter(LPCRITICAL_SECTION cs) {
    // The real call comes first: until it returns, the thread is only waiting for the lock and
    // does not hold it.
    g_enter(cs);
    if (OnHostThread()) {
        Took(cs, 'c', CALLER);
    }
}
BOOL WINAPI WatchedTryEnter(LPCRITICAL_SECTION cs) {
    const BOOL entered = g_tryEnter(cs);
    // A try that failed took nothing and must not be counted, or EndThreadState would give back a
    // lock that the thread never had.
    if (entered && OnHostThread()) {
        Took(cs, 'c', CALLER);
    }
    return entered;
}
void WINAPI WatchedLeave(LPCRITICAL_SECTION cs) {
    if (OnHostThread()) {
        Gave(cs, 'c');
    }
    g_leave(cs);
}
void WINAPI WatchedAcquireX(PSRWLOCK lock) {
    g_acquireX(lock);
    if (OnHostThread()) {
        Took(lock, 'x', CALLER);
    }
}
void WINAPI WatchedAcquireS(PSRWLOCK lock) {
    g_acquireS(lock);
    if (OnHostThread()) {
        Took(lock, 's', CALLER);
    }
}
BOOLEAN WINAPI WatchedTryAcquireX(PSRWLOCK lock) {
    const BOOLEAN got = g_tryAcquireX(lock);
    if (got && OnHostThread()) {
        Took(lock, 'x', CALLER);
    }
    return got;
}
BOOLEAN WINAPI WatchedTryAcquireS(PSRWLOCK lock) {
    const BOOLEAN got = g_tryAcquireS(lock);
    if (got && OnHostThread()) {
        Took(lock, 's', CALLER);
    }
    return got;
}
void WINAPI WatchedReleaseX(PSRWLOCK lock) {
    if (OnHostThread()) {
        Gave(lock, 'x');
    }
    g_releaseX(lock);
}
void WINAPI WatchedReleaseS(PSRWLOCK lock) {
    if (OnHostThread()) {
        Gave(lock, 's');
    }
    g_releaseS(lock);
}

DWORD WINAPI WatchedWait(HANDLE handle, DWORD ms) {
    const DWORD result = g_wait(handle, ms);
    // A wait for one object is treated as a wait for all of an array of one.
    GotObjects(result, 1, &handle, TRUE, CALLER);
    return result;
}
DWORD WINAPI WatchedWaitEx(HANDLE handle, DWORD ms, BOOL alertable) {
    const DWORD result = g_waitEx(handle, ms, alertable);
    GotObjects(result, 1, &handle, TRUE, CALLER);
    return result;
}
DWORD WINAPI WatchedWaitMany(DWORD count, const HANDLE* handles, BOOL all, DWORD ms) {
    const DWORD result = g_waitMany(count, handles, all, ms);
    GotObjects(result, count, handles, all, CALLER);
    return result;
}
DWORD WINAPI WatchedWaitManyEx(DWORD count, const HANDLE* handles, BOOL all, DWORD ms, BOOL alertable) {
    const DWORD result = g_waitManyEx(count, handles, all, ms, alertable);
    GotObjects(result, count, handles, all, CALLER);
    return result;
}

// S_OK and S_FALSE each want their CoUninitialize; RPC_E_CHANGED_MODE started nothing.
void ComStarted(HRESULT result, DWORD model, const void* caller, int& count) {
    if (SUCCEEDED(result) && OnHostThread()) {
        // Nothing is open at this moment, so this call decides the thread's apartment, and its
        // model and place are the ones to report. Later calls only raise their count.
        if (g_comInits + g_oleInits == 0) {
            g_comModel = model;
            g_comCaller = caller;
        }
        ++count;
    }
}
HRESULT WINAPI WatchedCoInitEx(LPVOID reserved, DWORD model) {
    const HRESULT result = g_coInitEx(reserved, model);
    ComStarted(result, model, CALLER, g_comInits);
    return result;
}
HRESULT WINAPI WatchedCoInit(LPVOID reserved) {
    const HRESULT result = g_coInit(reserved);
    // CoInitialize takes no model and always asks for a single-threaded apartment, as
    // OleInitialize below does.
    ComStarted(result, kApartmentThreaded, CALLER, g_comInits);
    return result;
}
HRESULT WINAPI WatchedOleInit(LPVOID reserved) {
    const HRESULT result = g_oleInit(reserved);
    ComStarted(result, kApartmentThreaded, CALLER, g_oleInits);
    return result;
}
void WINAPI WatchedCoUninit() {
    // An uninitialise beyond what this call started is still passed on, but it does not push the
    // count below 0, where it would hide a later start.
    if (OnHostThread() && g_comInits > 0) {
        --g_comInits;
    }
    g_coUninit();
}
void WINAPI WatchedOleUninit() {
    if (OnHostThread() && g_oleInits > 0) {
        --g_oleInits;
    }
    g_oleUninit();
}

// A WM_QUIT the plug-in posts to the host's thread before it took one from the queue is its own; after,
// it hands the host's on.
void QuitPosted(const void* caller) {
    // Only the first such post is kept, with its place; `g_quitReceived` is set by the SeeMessages
    // hook.
    if (OnHostThread() && !g_quitReceived && !g_quitPosted) {
        g_quitPosted = true;
        g_quitCaller = caller;
    }
}
void WINAPI WatchedPostQuit(int code) {
    QuitPosted(CALLER);
    g_postQuit(code);
}
BOOL WINAPI WatchedPostThreadA(DWORD thread, UINT message, WPARAM wParam, LPARAM lParam) {
    // WM_QUIT for any other thread is no concern of the host's. QuitPosted also asks that the post
    // be made on the host's thread.
    if (message == WM_QUIT && thread == g_hostThread) {
        QuitPosted(CALLER);
    }
    return g_postThreadA(thread, message, wParam, lParam);
}
BOOL WINAPI WatchedPostThreadW(DWORD thread, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_QUIT && thread == g_hostThread) {
        QuitPosted(CALLER);
    }
    return g_postThreadW(thread, message, wParam, lParam);
}
BOOL WINAPI WatchedPostA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // PostMessage with no window posts to the calling thread's own queue, so this is another way
    // to quit the host.
    if (message == WM_QUIT && window == nullptr) {
        QuitPosted(CALLER);
    }
    return g_postA(window, message, wParam, lParam);
}
BOOL WINAPI WatchedPostW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_QUIT && window == nullptr) {
        QuitPosted(CALLER);
    }
    return g_postW(window, message, wParam, lParam);
}

// One import to replace: where it is looked for, what takes its place, and the address of the
// pointer that gets the function found there.
struct Seam {
    const char* dll;
    const char* function;
    void* standIn;
    void** previous;
};

// Both arguments must be of the same Proc, so a wrapper whose signature or calling convention
// differs from its pointer's does not compile.
template <typename Proc> Seam MakeSeam(const char* dll, const char* function, Proc standIn, Proc& previous) {
    return {dll, function, reinterpret_cast<void*>(standIn), reinterpret_cast<void**>(&previous)};
}

// Windows' own DLLs under the names a linker may bind them by.
constexpr const char* kSynchDlls[] = {"KERNEL32.dll", "api-ms-win-core-synch-l1-1-0.dll",
                                      "api-ms-win-core-synch-l1-2-0.dll"};

// A list of everything to try. A plug-in imports only some of it, and WatchThreadState passes over
// the rest.
std::vector<Seam> Seams() {
    std::vector<Seam> seams;
    for (const char* dll : kSynchDlls) {
        seams.push_back(MakeSeam(dll, "EnterCriticalSection", WatchedEnter, g_enter));
        seams.push_back(MakeSeam(dll, "TryEnterCriticalSection", WatchedTryEnter, g_tryEnter));
        seams.push_back(MakeSeam(dll, "LeaveCriticalSection", WatchedLeave, g_leave));
        seams.push_back(MakeSeam(dll, "AcquireSRWLockExclusive", WatchedAcquireX, g_acquireX));
        seams.push_back(MakeSeam(dll, "AcquireSRWLockShared", WatchedAcquireS, g_acquireS));
        seams.push_back(MakeSeam(dll, "TryAcquireSRWLockExclusive", WatchedTryAcquireX, g_tryAcquireX));
        seams.push_back(MakeSeam(dll, "TryAcquireSRWLockShared", WatchedTryAcquireS, g_tryAcquireS));
        seams.push_back(MakeSeam(dll, "ReleaseSRWLockExclusive", WatchedReleaseX, g_releaseX));
        seams.push_back(MakeSeam(dll, "ReleaseSRWLockShared", WatchedReleaseS, g_releaseS));
        seams.push_back(MakeSeam(dll, "WaitForSingleObject", WatchedWait, g_wait));
        seams.push_back(MakeSeam(dll, "WaitForSingleObjectEx", WatchedWaitEx, g_waitEx));
        seams.push_back(MakeSeam(dll, "WaitForMultipleObjects", WatchedWaitMany, g_waitMany));
        seams.push_back(MakeSeam(dll, "WaitForMultipleObjectsEx", WatchedWaitManyEx, g_waitManyEx));
    }
    for (const char* dll : {"ole32.dll", "combase.dll"}) {
        seams.push_back(MakeSeam(dll, "CoInitializeEx", WatchedCoInitEx, g_coInitEx));
        seams.push_back(MakeSeam(dll, "CoInitialize", WatchedCoInit, g_coInit));
        seams.push_back(MakeSeam(dll, "CoUninitialize", WatchedCoUninit, g_coUninit));
    }
    seams.push_back(MakeSeam("ole32.dll", "OleInitialize", WatchedOleInit, g_oleInit));
    seams.push_back(MakeSeam("ole32.dll", "OleUninitialize", WatchedOleUninit, g_oleUninit));
    seams.push_back(MakeSeam("USER32.dll", "PostQuitMessage", WatchedPostQuit, g_postQuit));
    seams.push_back(MakeSeam("USER32.dll", "PostThreadMessageA", WatchedPostThreadA, g_postThreadA));
    seams.push_back(MakeSeam("USER32.dll", "PostThreadMessageW", WatchedPostThreadW, g_postThreadW));
    seams.push_back(MakeSeam("USER32.dll", "PostMessageA", WatchedPostA, g_postA));
    seams.push_back(MakeSeam("USER32.dll", "PostMessageW", WatchedPostW, g_postW));
    return seams;
}

// What this one import held before. The shared g_ pointers cannot serve to put it back, since the
// same function found under two DLL names leaves only the last one there.
struct Patched {
    const char* dll;
    const char* function;
    void* previous;
};
std::vector<Patched> g_patched;

// What newer Windows has and older lacks, looked up once.
using GetErrorModeProc = UINT(WINAPI*)();
using GetThreadErrorModeProc = DWORD(WINAPI*)();
using SetThreadErrorModeProc = BOOL(WINAPI*)(DWORD, DWORD*);
using GetThreadUILanguageProc = LANGID(WINAPI*)();
using SetThreadUILanguageProc = LANGID(WINAPI*)(LANGID);
using IsProcessDPIAwareProc = BOOL(WINAPI*)();
using GetThreadDpiContextProc = void*(WINAPI*)();
using SetThreadDpiContextProc = void*(WINAPI*)(void*);
using AwarenessFromContextProc = int(WINAPI*)(void*);
using OpenThreadTokenProc = BOOL(WINAPI*)(HANDLE, DWORD, BOOL, HANDLE*);
using RevertToSelfProc = BOOL(WINAPI*)();
using NtQueryMutantProc = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

// Each of these is null where Windows does not have the function, so every use tests the pointer
// first and leaves its check out without it.
GetErrorModeProc g_getErrorMode = nullptr;
GetThreadErrorModeProc g_getThreadErrorMode = nullptr;
SetThreadErrorModeProc g_setThreadErrorMode = nullptr;
GetThreadUILanguageProc g_getUiLanguage = nullptr;
SetThreadUILanguageProc g_setUiLanguage = nullptr;
IsProcessDPIAwareProc g_isProcessDpiAware = nullptr;
GetThreadDpiContextProc g_getThreadDpi = nullptr;
SetThreadDpiContextProc g_setThreadDpi = nullptr;
AwarenessFromContextProc g_awareness = nullptr;
OpenThreadTokenProc g_openThreadToken = nullptr;
RevertToSelfProc g_revertToSelf = nullptr;
NtQueryMutantProc g_queryMutant = nullptr;

// Uses the module already loaded and loads it only otherwise. Nothing here frees it again, so the
// pointer stays good.
template <typename Proc> void Find(Proc& proc, const char* dll, const char* name) {
    HMODULE module = GetModuleHandleA(dll);
    if (module == nullptr) {
        module = LoadLibraryA(dll);
    }
    proc = module ? reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

LRESULT CALLBACK SeeMessages(int code, WPARAM wParam, LPARAM lParam) {
    // The hook runs for PeekMessage as well as GetMessage, even when the message is left in the
    // queue. So the flag means "seen", and EndThreadState looks whether the message is really
    // gone.
    if (code == HC_ACTION && reinterpret_cast<const MSG*>(lParam)->message == WM_QUIT) {
        g_quitReceived = true;
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

std::wstring Environment() {
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) {
        return {};
    }
    // The block is a row of null-terminated strings closed by an empty one. For "A=1", "B=2" the
    // walk stops at that closing null, and the copy holds 8 characters, each string with its null.
    const wchar_t* end = block;
    while (*end != 0) {
        end += std::wcslen(end) + 1;
    }
    std::wstring copy(static_cast<const wchar_t*>(block), end);
    FreeEnvironmentStringsW(block);
    return copy;
}

// Splits what Environment copied into name and value. Names are put in upper case because Windows
// ignores their case, so a variable set again as "Path" for "PATH" is not taken for a new one.
std::map<std::wstring, std::wstring> Variables(const std::wstring& block) {
    std::map<std::wstring, std::wstring> variables;
    for (std::size_t at = 0; at < block.size();) {
        const std::size_t end = block.find(L'\0', at);
        const std::wstring entry = block.substr(at, end - at);
        // Names may start with '=' (the drives' current directories), so the first '=' after it parts them.
        const std::size_t equals = entry.find(L'=', 1);
        // "=C:=C:\Dir" has its parting '=' at index 3, which gives the name "=C:" and the value
        // "C:\Dir". An entry without one is left out.
        if (equals != std::wstring::npos) {
            std::wstring name = entry.substr(0, equals);
            for (wchar_t& c : name) {
                c = static_cast<wchar_t>(std::towupper(c));
            }
            variables[name] = entry.substr(equals + 1);
        }
        at = end == std::wstring::npos ? block.size() : end + 1;
    }
    return variables;
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        // For reports only: a character outside ASCII becomes a question mark, so different names
        // may read alike.
        out += c < 128 ? static_cast<char>(c) : '?';
    }
    return out;
}

// ShowCursor gives only the count after its change, so the count is raised and lowered again. At
// 0, the first call returns 1, the result is 0, and the second call brings the count back to 0.
int CursorCount() {
    const int count = ShowCursor(TRUE) - 1;
    ShowCursor(FALSE);
    return count;
}

bool Impersonating() {
    HANDLE token = nullptr;
    // A thread has a token of its own only while it impersonates, so failing to open one means no.
    // TRUE has the access checked against the process's identity, since the impersonated user
    // might not be allowed to open the token.
    if (g_openThreadToken == nullptr || !g_openThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        return false;
    }
    CloseHandle(token);
    return true;
}

std::string Hex(uintptr_t value) {
    char text[16];
    wsprintfA(text, "0x%lx", static_cast<unsigned long>(value));
    return text;
}

std::string Placed(const void* caller) {
    // Empty without a caller, so it can be put into any sentence as it is.
    return caller ? " (called at " + PlaceOf(caller, true) + ")" : std::string();
}

// The layout that NtQueryMutant fills for information class 0; the order and sizes of the fields
// must stay as they are.
struct MutantInfo {
    LONG currentCount;
    BOOLEAN ownedByCaller;
    BOOLEAN abandoned;
};

bool OwnedHere(HANDLE mutex) {
    MutantInfo info{};
    // The query fails for a handle that is no mutex, or is closed by now, so the other objects in
    // g_waited drop out here.
    return g_queryMutant != nullptr && g_queryMutant(mutex, 0, &info, sizeof info, nullptr) >= 0 &&
           info.ownedByCaller;
}

} // namespace

// Called once the plug-in is loaded, to put the wrappers into its imports. Nothing is noted until
// BeginThreadState turns the counting on.
void WatchThreadState(HMODULE plugin) {
    g_watched = plugin;
    g_hostThread = GetCurrentThreadId();
    for (const Seam& seam : Seams()) {
        // Null means the plug-in has no such import under this name; the pointer then keeps what
        // an earlier name gave it.
        if (void* previous = PatchImport(plugin, seam.dll, seam.function, seam.standIn)) {
            *seam.previous = previous;
            g_patched.push_back({seam.dll, seam.function, previous});
        }
    }
    // What sets a lock back, where the plug-in does not import it itself.
    if (g_leave == nullptr) {
        Find(g_leave, "kernel32.dll", "LeaveCriticalSection");
    }
    if (g_releaseX == nullptr) {
        Find(g_releaseX, "kernel32.dll", "ReleaseSRWLockExclusive");
    }
    if (g_releaseS == nullptr) {
        Find(g_releaseS, "kernel32.dll", "ReleaseSRWLockShared");
    }
    Find(g_getErrorMode, "kernel32.dll", "GetErrorMode");
    Find(g_getThreadErrorMode, "kernel32.dll", "GetThreadErrorMode");
    Find(g_setThreadErrorMode, "kernel32.dll", "SetThreadErrorMode");
    Find(g_getUiLanguage, "kernel32.dll", "GetThreadUILanguage");
    Find(g_setUiLanguage, "kernel32.dll", "SetThreadUILanguage");
    Find(g_isProcessDpiAware, "user32.dll", "IsProcessDPIAware");
    Find(g_getThreadDpi, "user32.dll", "GetThreadDpiAwarenessContext");
    Find(g_setThreadDpi, "user32.dll", "SetThreadDpiAwarenessContext");
    Find(g_awareness, "user32.dll", "GetAwarenessFromDpiAwarenessContext");
    Find(g_openThreadToken, "advapi32.dll", "OpenThreadToken");
    Find(g_revertToSelf, "advapi32.dll", "RevertToSelf");
    Find(g_queryMutant, "ntdll.dll", "NtQueryMutant");
}

// Counting stops first, then each import gets back exactly what it held itself.
void UnwatchThreadState() {
    g_counting = false;
    for (const Patched& patched : g_patched) {
        PatchImport(g_watched, patched.dll, patched.function, patched.previous);
    }
    g_patched.clear();
    g_watched = nullptr;
}

// To be called on the host's thread right before a call into the plug-in, and paired with
// EndThreadState on the same thread. The settings are returned to the caller, while the counts and
// the hook live in globals, so calls cannot be nested.
ThreadState BeginThreadState() {
    ThreadState state;
    state.environment = Environment();
    state.locale = GetThreadLocale();
    state.uiLanguage = g_getUiLanguage ? g_getUiLanguage() : 0;
    state.priority = GetThreadPriority(GetCurrentThread());
    state.priorityClass = GetPriorityClass(GetCurrentProcess());
    state.errorMode = g_getErrorMode ? g_getErrorMode() : 0;
    state.threadErrorMode = g_getThreadErrorMode ? g_getThreadErrorMode() : 0;
    state.keyboard = GetKeyboardLayout(0);
    state.capture = GetCapture();
    state.cursorCount = CursorCount();
    state.impersonating = Impersonating();
    state.processDpiAware = g_isProcessDpiAware && g_isProcessDpiAware();
    state.threadDpiContext = g_getThreadDpi ? g_getThreadDpi() : nullptr;
    // -1 stands for unknown, and EndThreadState then leaves the DPI comparison out.
    state.threadDpiAwareness =
        g_awareness && state.threadDpiContext ? g_awareness(state.threadDpiContext) : -1;
    g_lockCount = 0;
    g_waitedCount = 0;
    g_lockOverflow = false;
    g_comInits = g_oleInits = 0;
    g_comCaller = nullptr;
    g_quitReceived = g_quitPosted = false;
    g_quitCaller = nullptr;
    g_hostThread = GetCurrentThreadId();
    // Bound to this one thread with a procedure in this same process, which is why no module has
    // to be named.
    g_messageHook = SetWindowsHookExA(WH_GETMESSAGE, SeeMessages, nullptr, g_hostThread);
    // Last, once the tables are empty and the hook is in place.
    g_counting = true;
    return state;
}

// Compares the thread with `before` and undoes what it can, so that the next call starts from a
// clean state and one fault is not reported again for every later call. Broken rules go to
// `found`; a changed environment, which may be meant, goes to `notes`. It must run on the host's
// thread, since most of what it asks about belongs to the calling thread.
void EndThreadState(const std::string& entry, const ThreadState& before, const standin::ImportWatch& imports,
                    std::vector<std::string>& found, std::vector<std::string>& notes) {
    // Off before anything else, so that nothing done below is counted as the plug-in's.
    g_counting = false;
    // The hook has to go before the queue is searched: the PeekMessageA below would otherwise set
    // g_quitReceived itself.
    if (g_messageHook != nullptr) {
        UnhookWindowsHookEx(g_messageHook);
        g_messageHook = nullptr;
    }
    // Put back at the end, so that the many calls between do not change what GetLastError says to
    // the caller.
    const DWORD lastError = GetLastError();
    const std::string setBack = "; the host set it back";

    // Locks: each one still held is given back as many times as it was taken.
    for (int i = 0; i < g_lockCount; ++i) {
        const HeldLock& held = g_locks[i];
        // Taken and given back in equal number.
        if (held.count <= 0) {
            continue;
        }
        const std::string times =
            held.count == 1 ? std::string() : " " + std::to_string(held.count) + " times";
        const std::string at = " at " + Hex(reinterpret_cast<uintptr_t>(held.lock)) + Placed(held.caller);
        if (held.kind == 'c') {
            found.push_back(entry + " entered a critical section" + at + times +
                            " and did not leave it: the host's thread still holds it after the call, and any "
                            "other thread that enters it waits for good (LeaveCriticalSection before "
                            "returning)" +
                            setBack);
            // A critical section counts its entries: entered three times and left once, it stands
            // at 2 here and needs two leaves to be free for other threads.
            for (int n = 0; n < held.count; ++n) {
                g_leave(const_cast<LPCRITICAL_SECTION>(static_cast<const CRITICAL_SECTION*>(held.lock)));
            }
        } else {
            found.push_back(entry + " acquired an SRW lock" + at +
                            (held.kind == 'x' ? " exclusively" : " shared") + times +
                            " and did not release it: the host's thread still holds it after the call, and "
                            "any other thread that acquires it waits for good" +
                            setBack);
            for (int n = 0; n < held.count; ++n) {
                (held.kind == 'x' ? g_releaseX
                                  : g_releaseS)(static_cast<PSRWLOCK>(const_cast<void*>(held.lock)));
            }
        }
    }
    // Mutexes the host's thread owns now: those it got by waiting in this call, and those the plug-in made
    // owned.
    std::vector<std::pair<HANDLE, std::string>> mutexes;
    // A mutex created with its maker as first owner is held without any wait, so g_waited would
    // miss it; the import watch's list of live objects supplies these.
    for (const MadeObject& made : imports.Live(standin::kKernel)) {
        if (std::string(made.kind) == "a mutex") {
            mutexes.push_back({const_cast<HANDLE>(made.object), imports.Describe(made)});
        }
    }
    for (int i = 0; i < g_waitedCount; ++i) {
        bool known = false;
        for (const auto& mutex : mutexes) {
            known = known || mutex.first == g_waited[i].handle;
        }
        // A handle already listed keeps the import watch's description. Others are called a mutex
        // here before that is known, which does no harm: the text is used only if OwnedHere
        // confirms it below.
        if (!known) {
            mutexes.push_back({g_waited[i].handle,
                               "a mutex (handle " + Hex(reinterpret_cast<uintptr_t>(g_waited[i].handle)) +
                                   ", waited for at " + PlaceOf(g_waited[i].caller, true) + ")"});
        }
    }
    for (const auto& [mutex, described] : mutexes) {
        int released = 0;
        // The owner may hold a mutex several times over, so it is released until it is no longer
        // owned. The limit of 1000 keeps the loop from running on without end.
        while (released < 1000 && OwnedHere(mutex) && ReleaseMutex(mutex)) {
            ++released;
        }
        // Nothing released means the handle was no mutex or was not owned, and nothing is said.
        if (released != 0) {
            found.push_back(entry + " left the host's thread owning " + described +
                            (released == 1 ? std::string() : " (" + std::to_string(released) + " times)") +
                            ": a mutex is released (ReleaseMutex) by the thread that took it before the call "
                            "returns, or every other thread that waits for it hangs until the host's thread "
                            "ends" +
                            setBack);
        }
    }
    // COM and OLE: the host's own start-up on its thread fails or runs in the plug-in's apartment.
    if (g_comInits + g_oleInits > 0) {
        // Only the one bit decides: a model of 0x6, apartment-threaded with another flag added, is
        // still single-threaded.
        const std::string apartment =
            g_comModel & kApartmentThreaded ? "a single-threaded apartment" : "the multithreaded apartment";
        found.push_back(entry + " initialised COM on the host's thread (" +
                        (g_oleInits > 0 ? std::string("OleInitialize") : std::string("CoInitializeEx")) +
                        ", " + apartment + ")" + Placed(g_comCaller) + " and did not uninitialise it (" +
                        (g_oleInits > 0 ? "OleUninitialize" : "CoUninitialize") +
                        " before returning): the host's own COM and OLE on its thread then fail "
                        "(RPC_E_CHANGED_MODE) or run in the plug-in's apartment" +
                        setBack);
        // ole32 is loaded: the plug-in called it.
        HMODULE ole = GetModuleHandleA("ole32.dll");
        // The plug-in may not import the function that it failed to call; it is then looked up in
        // ole32 itself.
        const auto oleUninit = g_oleUninit ? g_oleUninit
                                           : reinterpret_cast<ComUninitProc>(reinterpret_cast<void*>(
                                                 ole ? GetProcAddress(ole, "OleUninitialize") : nullptr));
        const auto coUninit = g_coUninit ? g_coUninit
                                         : reinterpret_cast<ComUninitProc>(reinterpret_cast<void*>(
                                               ole ? GetProcAddress(ole, "CoUninitialize") : nullptr));
        // OLE is ended before COM, because OleInitialize rests on a COM start of its own. The
        // counts run down to 0 with the calls.
        for (; g_oleInits > 0 && oleUninit; --g_oleInits) {
            oleUninit();
        }
        for (; g_comInits > 0 && coUninit; --g_comInits) {
            coUninit();
        }
    }
    // The clipboard: closing it succeeds only for the thread that has it open.
    if (CloseClipboard()) {
        found.push_back(entry +
                        " left the clipboard open (OpenClipboard without CloseClipboard): no other program "
                        "can use the clipboard until the host's thread closes it" +
                        setBack);
    }
    // The host's queue: a WM_QUIT is the host's to act on, unless the plug-in took the host's and handed it
    // on.
    MSG message{};
    // Taken out as well as looked for, so that a WM_QUIT left behind does not end the host's next
    // message loop.
    const bool quitLeft = PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE | PM_NOYIELD) != 0;
    // A WM_QUIT that the plug-in posted first, or that is there though none was ever seen taken,
    // is reported. One seen and then found in the queue again was handed on and passes. None left,
    // one seen and none posted first is the case below; one posted first and gone was used up by
    // the plug-in's own loop and passes too.
    if (quitLeft && (g_quitPosted || !g_quitReceived)) {
        found.push_back(
            entry + " left a WM_QUIT in the host's message queue" + Placed(g_quitCaller) +
            " (PostQuitMessage): the host's message loop ends with it and the host quits; a "
            "plug-in's own window ends with DestroyWindow or EndDialog, and only a modal loop that "
            "took the host's WM_QUIT posts it again" +
            setBack);
    } else if (!quitLeft && g_quitReceived && !g_quitPosted) {
        // Taken out without a word may also be a PeekMessage that left it: said only when it is gone.
        found.push_back(entry + " took the host's WM_QUIT out of its queue and did not post it again "
                                "(PostQuitMessage with its wParam): the host, asked to quit, goes on");
    }
    int threadMessages = 0;
    UINT first = 0;
    // Two ranges, 0 to 0x112 and 0x114 upwards, leave out WM_TIMER at 0x113, which a timer without
    // a window keeps bringing.
    for (const auto& range : {std::make_pair(0u, static_cast<UINT>(WM_TIMER - 1)),
                              std::make_pair(static_cast<UINT>(WM_TIMER + 1), 0xffffffffu)}) {
        // The window handle -1 asks only for messages that belong to no window. The limit of 1000
        // ends the loop even if another thread keeps posting.
        while (threadMessages < 1000 && PeekMessageA(&message, reinterpret_cast<HWND>(-1), range.first,
                                                     range.second, PM_REMOVE | PM_NOYIELD)) {
            if (threadMessages++ == 0) {
                first = message.message;
            }
        }
    }
    if (threadMessages != 0) {
        found.push_back(entry + " left " + std::to_string(threadMessages) + " message" +
                        (threadMessages == 1 ? "" : "s") + " for no window in the host's queue (the first " +
                        Hex(first) +
                        ", from PostThreadMessage or PostMessage to no window): the host's message loop gets "
                        "them and has nobody to hand them to; the host took them out");
    }
    // Input state of the thread.
    if (GetCapture() != before.capture && GetCapture() != nullptr) {
        // Said only when some window has the capture now; a capture that merely ended during the
        // call is no fault.
        found.push_back(entry +
                        " left the mouse captured (SetCapture without ReleaseCapture): every mouse "
                        "message goes to that window, not where the author clicks" +
                        setBack);
        ReleaseCapture();
    }
    const int cursors = CursorCount();
    if (cursors != before.cursorCount) {
        found.push_back(entry + " left the cursor's display count at " + std::to_string(cursors) +
                        " where it was " + std::to_string(before.cursorCount) +
                        " (ShowCursor calls that do not pair up): the mouse cursor " +
                        (cursors < 0 ? "stays hidden over the host" : "shows where the host hides it") +
                        setBack);
        // At most one of the two loops does anything. From -2 back to 0 the first runs for -2 and
        // -1, two ShowCursor(TRUE) calls, and the second not at all.
        for (int n = cursors; n < before.cursorCount; ++n) {
            ShowCursor(TRUE);
        }
        for (int n = cursors; n > before.cursorCount; --n) {
            ShowCursor(FALSE);
        }
    }
    // Thread 0 means the calling thread, here the host's.
    if (GetKeyboardLayout(0) != before.keyboard) {
        found.push_back(entry + " changed the host's thread's keyboard layout from " +
                        Hex(reinterpret_cast<uintptr_t>(before.keyboard)) + " to " +
                        Hex(reinterpret_cast<uintptr_t>(GetKeyboardLayout(0))) +
                        " (ActivateKeyboardLayout): the author's keys type other letters in the host" +
                        setBack);
        ActivateKeyboardLayout(before.keyboard, 0);
    }
    // The thread's and process's settings.
    if (GetThreadLocale() != before.locale) {
        // The report is built before the value is set back, here and in the checks that follow,
        // because it reads the changed value afresh; the other way round it would name the old one
        // twice.
        found.push_back(entry + " changed the host's thread's locale from " + Hex(before.locale) + " to " +
                        Hex(GetThreadLocale()) +
                        " (SetThreadLocale): the host's resources, and the formats of its dates and numbers, "
                        "change with it" +
                        setBack);
        SetThreadLocale(before.locale);
    }
    // Without the function BeginThreadState stored 0, which is never compared.
    if (g_getUiLanguage && g_getUiLanguage() != before.uiLanguage) {
        found.push_back(entry + " changed the host's thread's user-interface language from " +
                        Hex(before.uiLanguage) + " to " + Hex(g_getUiLanguage()) +
                        " (SetThreadUILanguage): the host's menus and messages change language with it" +
                        setBack);
        if (g_setUiLanguage) {
            g_setUiLanguage(before.uiLanguage);
        }
    }
    if (GetThreadPriority(GetCurrentThread()) != before.priority) {
        found.push_back(entry + " changed the host's thread's priority from " +
                        std::to_string(before.priority) + " to " +
                        std::to_string(GetThreadPriority(GetCurrentThread())) +
                        " (SetThreadPriority on the thread it was called on)" + setBack);
        SetThreadPriority(GetCurrentThread(), before.priority);
    }
    if (GetPriorityClass(GetCurrentProcess()) != before.priorityClass) {
        found.push_back(entry + " changed the host's process's priority class from " +
                        Hex(before.priorityClass) + " to " + Hex(GetPriorityClass(GetCurrentProcess())) +
                        " (SetPriorityClass)" + setBack);
        SetPriorityClass(GetCurrentProcess(), before.priorityClass);
    }
    if (g_getErrorMode && g_getErrorMode() != before.errorMode) {
        found.push_back(
            entry + " changed the host's process's error mode from " + Hex(before.errorMode) + " to " +
            Hex(g_getErrorMode()) +
            " (SetErrorMode): whether Windows shows its own boxes for the host's crashes and missing "
            "disks changes with it" +
            setBack);
        SetErrorMode(before.errorMode);
    }
    if (g_getThreadErrorMode && g_getThreadErrorMode() != before.threadErrorMode) {
        found.push_back(entry + " changed the host's thread's error mode from " +
                        Hex(before.threadErrorMode) + " to " + Hex(g_getThreadErrorMode()) +
                        " (SetThreadErrorMode)" + setBack);
        // The null says that the mode being replaced is not wanted; the report above has named it
        // already.
        if (g_setThreadErrorMode) {
            g_setThreadErrorMode(before.threadErrorMode, nullptr);
        }
    }
    // Judged only when the thread was not impersonating before the call, since RevertToSelf would
    // take away the earlier token as well.
    if (!before.impersonating && Impersonating()) {
        found.push_back(entry +
                        " left the host's thread impersonating another user (a thread token, as from "
                        "ImpersonateSelf or ImpersonateLoggedOnUser, without RevertToSelf): the host's "
                        "files and registry are then opened as that user" +
                        setBack);
        if (g_revertToSelf) {
            g_revertToSelf();
        }
    }
    if (g_isProcessDpiAware && !before.processDpiAware && g_isProcessDpiAware()) {
        // Set once for the process, and never back: said, not mended.
        found.push_back(entry +
                        " made the host's process DPI-aware (SetProcessDPIAware or "
                        "SetProcessDpiAwareness): Windows stops scaling the host's windows, which the "
                        "host has not declared it can draw at any DPI; this cannot be set back");
    }
    if (g_getThreadDpi && g_awareness && before.threadDpiAwareness >= 0) {
        void* context = g_getThreadDpi();
        const int awareness = context ? g_awareness(context) : -1;
        // The awareness is compared, not the context, which is an opaque handle: two contexts that
        // mean the same awareness do not count as a change. The recorded context is what gets set
        // back.
        if (awareness != before.threadDpiAwareness) {
            found.push_back(
                entry + " changed the host's thread's DPI awareness from " +
                std::to_string(before.threadDpiAwareness) + " to " + std::to_string(awareness) +
                " (SetThreadDpiAwarenessContext without setting back what it returned): the host's "
                "windows made from then on are scaled otherwise" +
                setBack);
            if (g_setThreadDpi) {
                g_setThreadDpi(before.threadDpiContext);
            }
        }
    }
    // The environment: the host's, and inherited by every program it starts; some plug-ins mean to change it.
    const std::wstring environment = Environment();
    // The raw blocks are compared first, so the maps are built only when something differs.
    if (environment != before.environment) {
        const auto was = Variables(before.environment);
        const auto now = Variables(environment);
        std::string changed;
        const auto add = [&](const std::wstring& name, const char* how) {
            if (!name.empty() && name[0] == L'=') {
                return; // a drive's current directory, which the current directory's check covers
            }
            changed += (changed.empty() ? "" : ", ") + Narrow(name) + " (" + how + ")";
        };
        // The first pass finds what is new or different, the second what is gone. From A=1, B=2 to
        // A=3, C=4 the text is "A (changed), C (set), B (removed)".
        for (const auto& [name, value] : now) {
            const auto old = was.find(name);
            if (old == was.end()) {
                add(name, "set");
            } else if (old->second != value) {
                add(name, "changed");
            }
        }
        for (const auto& [name, value] : was) {
            if (now.count(name) == 0) {
                add(name, "removed");
            }
        }
        // The blocks can differ with nothing to tell, as when only a drive's current directory or
        // the case of a name changed.
        if (!changed.empty()) {
            notes.push_back(entry + " changed the host's environment: " + changed +
                            "; the host and every program it starts see it so");
        }
    }
    // The locks that did fit into the table have been reported and given back above all the same.
    if (g_lockOverflow) {
        found.push_back(
            entry + " took more than " + std::to_string(kMaxLocks) +
            " different locks on the host's thread in one call; the ones after that were not followed");
    }
    SetLastError(lastError);
}

} // namespace parvex_host
