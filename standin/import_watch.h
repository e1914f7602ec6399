// Watches what a loaded module does through its own imports: stand-ins behind them record every block,
// object, window, handle, thread and timer it makes and lets go of, with the import that made it and where
// in the module it was called from; they can make its allocations fail, and hear of it ending the process.
// Nothing here asks Windows about a value the module may have let go of: handle values are given out
// again, so an old one may name something else. What is live is counted from what was made and let go.
// The only handles asked about are the watch's own copies of the threads the module started.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>

namespace standin {

// The kinds of import a watch stands in for; a watch takes any set of them.
enum ImportFamily : unsigned {
    kGlobalHeap = 1u << 0,  // GlobalAlloc, GlobalReAlloc, GlobalFree
    kLocalHeap = 1u << 1,   // LocalAlloc, LocalReAlloc, LocalFree
    kProcessHeap = 1u << 2, // HeapAlloc, HeapReAlloc, HeapFree of any heap; HeapDestroy frees its blocks
    kCrtHeap = 1u << 3,     // malloc, calloc, realloc, free, _strdup, strdup of any C runtime
    kGdi = 1u << 4,         // every maker of a GDI object, LoadBitmap, LoadImage; DeleteObject, DeleteDC, ...
    kWindows = 1u << 5,     // CreateWindowEx, CreateDialogIndirectParam, CreateDialogParam; DestroyWindow
    kKernel = 1u << 6,      // files, events, mutexes, semaphores, mappings, threads, finds; CloseHandle
    kThreads = 1u << 7,     // CreateThread, _beginthreadex, _beginthread
    kTimers = 1u << 8,      // SetTimer, KillTimer; CreateTimerQueueTimer, DeleteTimerQueueTimer, ...
    kExits = 1u << 9,       // ExitProcess, TerminateProcess of this process, exit, _exit, abort
    // What Windows keeps for the module and calls back, or keeps pointing into its memory: unload_checks.
    kClasses = 1u << 10,    // RegisterClass(Ex)A/W, SetClassLong GCL_WNDPROC (object: the class's atom)
    kHooks = 1u << 11,      // SetWindowsHookExA/W, SetWinEventHook; UnhookWindowsHookEx, UnhookWinEvent
    kProcedures = 1u << 12, // SetWindowLong(Ptr)A/W of GWLP_WNDPROC or a dialog's DWLP_DLGPROC (logged)
    kSubclasses = 1u << 13, // SetWindowSubclass, RemoveWindowSubclass
    kTls = 1u << 14,        // TlsAlloc, TlsFree (object: the index plus one)
    kFls = 1u << 15,        // FlsAlloc, FlsFree (object: the index plus one)
    kLocks = 1u << 16,      // InitializeCriticalSection(AndSpinCount, Ex); DeleteCriticalSection
    kCallbacks = 1u << 17,  // exception filters and handlers, console handlers, waits, work items, atexit
    kHeaps = kGlobalHeap | kLocalHeap | kProcessHeap | kCrtHeap,
    kRegistrations = kClasses | kHooks | kProcedures | kSubclasses | kTls | kFls | kLocks | kCallbacks,
    kEverything = (1u << 18) - 1,
};

// Something the module made and has not let go of, and what made it.
struct MadeObject {
    ImportFamily family;
    const void* object;   // the block, object, window or handle; a timer's id; a thread's handle
    const char* maker;    // the import that made it: "GlobalAlloc", "CreateEventA", ...
    const char* kind;     // "a block", "a brush", "a window", "an event", "a thread", "a timer", ...
    SIZE_T size;          // a block's size in bytes, else 0
    UINT flags;           // what GlobalAlloc, LocalAlloc or LoadImageA were given
    HWND window;          // a window's parent or owner, a window timer's window (a timer queue's handle),
                          // a HeapAlloc block's heap
    DWORD thread;         // the thread that made it; for a thread, its own id
    const void* caller;   // the return address in the module
    unsigned long serial; // made by the serial-th watched call (from 1)
    std::string detail;   // a window's class, when it was given by name; a registered class's name
    // A registration's procedure in the module: a class's or window's procedure, a hook's, a callback's.
    const void* procedure = nullptr;
};

// One call of a watched import, in the order they were made; failed ones included.
struct ImportCall {
    ImportFamily family;
    const char* import;
    char verb;          // 'a' makes, 'r' moves a block (a realloc), 'f' lets go, 'x' ends the process
    const void* object; // what was made (null when it failed), moved to, or let go of
    SIZE_T size;
    UINT flags;
    const void* caller;
    unsigned long serial;
    const void* procedure = nullptr; // what a registration hands Windows to call
};

// A block of the module's heaps that holds an address, as the heap checks know it.
struct HeldBlock {
    const void* block;
    SIZE_T size;           // what the module asked for
    bool freed;            // freed, and held with a pattern in it for a while
    std::string described; // "a block of 8 bytes from malloc, made at RVA 0x1a2b[, freed with free at ...]"
};

// The host's own blocks that the module is handed (a slot's text): no heap's, so the global heap's stand-ins
// answer for them as Windows does for a fixed block, and hand a GlobalFree of one to the host.
struct HostBlockAnswers {
    // Whether `block` is one of the host's: its size, and whether the module freed it already.
    std::function<bool(const void* block, SIZE_T& size, bool& freed)> find;
    // The module's GlobalFree of it, `again` for a second one; the host keeps the block.
    std::function<void(const void* block, const void* caller, bool again)> freed;
};

// How the module asked to end the process: ExitProcess, TerminateProcess, exit, _exit or abort.
struct ExitCall {
    const char* import;
    UINT code; // abort's is 3
    const void* caller;
};

// One at a time; the module's imports are its own again when it goes (if it is still loaded). It may outlive
// the module: what the module left behind at its unload is still there to ask about and describe. Watching
// this executable itself works for the heaps alone, whose stand-ins make no call through its imports.
class ImportWatch {
  public:
    explicit ImportWatch(HMODULE module, unsigned families = kEverything);
    ~ImportWatch();
    ImportWatch(const ImportWatch&) = delete;
    ImportWatch& operator=(const ImportWatch&) = delete;

    // The number of the last watched call so far: what a call makes after it has a greater serial.
    unsigned long Serial() const;

    // What the module made since `since` (a Serial) and still holds. Threads are those that still run.
    std::vector<MadeObject> Live(unsigned families = kEverything, unsigned long since = 0) const;
    // The live entry for this object, if there is one.
    bool Find(unsigned families, const void* object, MadeObject& found) const;
    // How many the module made (successfully), of these families and, unless null, by this import.
    std::size_t Count(unsigned families, const char* maker = nullptr) const;
    // The calls of these families after `since`, of one verb unless 0.
    std::vector<ImportCall> Calls(unsigned families, char verb = 0, unsigned long since = 0) const;
    // Their verbs in a row ("fafa"), and the objects they made or let go of.
    std::string Order(unsigned families, unsigned long since = 0) const;
    std::vector<void*> Objects(unsigned families, char verb, unsigned long since = 0) const;
    // Whether the module let go of `object` after `since`, whoever made it.
    bool LetGo(unsigned families, const void* object, unsigned long since = 0) const;
    // Takes an entry off the live sets without a call: the host owns the block now.
    void Disown(unsigned families, const void* object);
    // Frees and reallocs of C runtime blocks that the module did not get while watched, or had freed.
    std::vector<std::string> Misuses() const;
    // "a block of 24 bytes from malloc, made at RVA 0x271ec", "an event from CreateEventA, made at ...".
    std::string Describe(const MadeObject& made) const;
    // Where an address lies: "RVA 0x271ec" in the module, or the address.
    std::string Place(const void* address) const;

    // The heap checks: guard bytes behind every block, freed blocks filled with a pattern and held a while.
    // On, unless turned off before the watch begins.
    static void HeapChecks(bool on);
    // Looks at every block now: each one found written past its end or after its free since the last time.
    std::vector<std::string> HeapDamage();
    // The module's block (live or freed, not yet given back) that holds `address`.
    bool BlockHolding(const void* address, HeldBlock& held) const;
    void AnswerForHostBlocks(HostBlockAnswers answers);

    // Threads the module started: all of them, and whether one still runs (by its id).
    std::vector<MadeObject> Threads() const;
    bool StillRuns(DWORD threadId) const;
    // Whether a thread that still runs has left the module's code for good: it returned from its start
    // routine, or called ExitThread, FreeLibraryAndExitThread, _endthreadex or _endthread.
    bool Leaving(DWORD threadId) const;
    // Whether no thread is inside the watch's records now: one stopped there would leave them locked.
    bool Quiet() const;

    // Allocation failures. The nth allocation from now (counting from 1) of any heap gives null, with 0
    // none; `onInjection` hears of the failed call as it is made, on the module's thread, before the module
    // sees the null: "malloc(24) called from RVA 0x271ec < 0x1a2b3", the callers found on the stack.
    void FailAt(unsigned n, std::function<void(const std::string&)> onInjection = nullptr);
    // While set, every allocation of these heaps fails (GlobalAlloc alone for kGlobalHeap).
    void FailAll(unsigned families, bool fail);
    // Allocations since FailAt (or the watch's start), the failed one included; a realloc to 0 is none.
    unsigned Allocations() const;
    // The failed call of FailAt, once made (empty before).
    std::string Injection() const;

    // Runs when the module asks to end the process, before the process ends, on the module's thread.
    void OnExit(std::function<void(const ExitCall&)> hear);

  private:
    HMODULE module_;
    unsigned families_;
};

} // namespace standin
