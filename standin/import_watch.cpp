#include "standin/import_watch.h"

#include "standin/heap_guard.h"
#include "standin/import_records.h"
#include "standin/pe_image.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

namespace standin {

namespace {

// The family is part of the key because a block, a handle and a timer id may have the same value.
// The window is null except for timers: id 1 in two windows makes two entries.
struct Key {
    unsigned family;
    const void* object;
    HWND window; // timers are named by their window and id together
    bool operator<(const Key& other) const {
        return std::tie(family, object, window) < std::tie(other.family, other.object, other.window);
    }
};

struct Thread {
    MadeObject made;
    HANDLE keep;          // the watch's own handle of the thread: its value cannot be given to anything else
    bool leaving = false; // it returned from its start routine, or called ExitThread or the like
};

// The module may call from any thread it runs, while the watch is read from another.
std::mutex g_mutex;
bool g_installed = false;
// The module's place in memory, kept from the start: its headers are gone once it is unloaded, and what it
// left behind is still to be described then.
const BYTE* g_base = nullptr;
DWORD g_imageSize = 0;
std::vector<records::Seam> g_seams;
std::map<Key, MadeObject> g_live;
std::vector<Thread> g_threads;
std::vector<ImportCall> g_calls;
// Successful makings by family and import name. Letting an object go does not lower them.
std::map<std::pair<unsigned, std::string>, std::size_t> g_made;
std::vector<std::string> g_misuses;
// The first call gets 1, so a `since` of 0 takes in everything.
unsigned long g_serial = 0;
// The number of the allocation to fail. At 0 none is picked, since the count is already 1 when it
// is first compared.
unsigned g_failAt = 0;
// A mask of the families whose allocations all fail.
unsigned g_failAll = 0;
unsigned g_allocations = 0;
std::string g_injection;
std::function<void(const std::string&)> g_onInjection;
std::function<void(const ExitCall&)> g_onExit;

// Keeps the module's last error across the records' own work.
class KeepLastError {
  public:
    // Declare it ahead of the lock guard: locals are destroyed in reverse, so the error is put
    // back after the mutex has been released.
    KeepLastError() : error_(GetLastError()) {}
    ~KeepLastError() { SetLastError(error_); }

  private:
    DWORD error_;
};

bool Usable(const void* object) {
    return object != nullptr && object != INVALID_HANDLE_VALUE;
}

// Called with the lock held.
unsigned long Log(ImportFamily family, const char* import, char verb, const void* object, SIZE_T size,
                  UINT flags, const void* caller) {
    g_calls.push_back({family, import, verb, object, size, flags, caller, ++g_serial, nullptr});
    return g_serial;
}

bool InModule(const void* address, DWORD& rva) {
    const auto* at = static_cast<const BYTE*>(address);
    // The range leaves out its end: with base 0x10000000 and size 0x5000, address 0x10004fff gives
    // 0x4fff and 0x10005000 is outside. `rva` is written only on success.
    if (g_base == nullptr || at < g_base || at >= g_base + g_imageSize) {
        return false;
    }
    rva = static_cast<DWORD>(at - g_base);
    return true;
}

// `format` must consume exactly one unsigned long; text beyond 31 characters is cut.
std::string Hex(const char* format, unsigned long value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The return addresses on the stack that lie in the module, innermost first, as offsets from its base:
// "0x271ec < 0x1a2b < 0x3c4d". The frames are walked along their frame pointers; code built with -Os keeps
// few of them, so the chain often names only the innermost caller.
std::string CallChain(const void* caller) {
    void* frames[32];
    const USHORT count = RtlCaptureStackBackTrace(0, 32, frames, nullptr);
    std::string chain;
    int kept = 0;
    for (USHORT i = 0; i < count && kept < 6; ++i) {
        DWORD rva = 0;
        if (!InModule(frames[i], rva) || (kept == 0 && frames[i] != caller)) {
            continue;
        }
        chain += Hex(kept == 0 ? "0x%lx" : " < 0x%lx", rva);
        ++kept;
    }
    DWORD rva = 0;
    // The walk may miss the caller altogether; its address is then given alone. A caller outside
    // the module gives an empty chain.
    if (kept == 0 && InModule(caller, rva)) {
        chain = Hex("0x%lx", rva);
    }
    return chain;
}

std::string Bytes(SIZE_T size) {
    return std::to_string(size) + " byte" + (size == 1 ? "" : "s");
}

// Timers are named by their window (or queue) and id together, subclasses by their window and procedure.
HWND KeyWindow(unsigned family, HWND window) {
    return family == kTimers || family == kSubclasses ? window : nullptr;
}

bool StillRunning(HANDLE keep) {
    // A thread's handle is signalled once the thread has ended, so a wait of zero length is a
    // plain query. A failed wait counts as not running.
    return WaitForSingleObject(keep, 0) == WAIT_TIMEOUT;
}

} // namespace

namespace records {

void AddForEachRuntime(std::vector<Seam>& seams, std::initializer_list<Seam> each) {
    for (const char* crt : {"msvcrt.dll", "ucrtbase.dll", "api-ms-win-crt-heap-l1-1-0.dll",
                            "api-ms-win-crt-string-l1-1-0.dll", "api-ms-win-crt-runtime-l1-1-0.dll"}) {
        // Copied because the list's elements are const. The copies differ only in their DLL and
        // share one `previous` slot for each function.
        for (Seam seam : each) {
            seam.dll = crt;
            seams.push_back(seam);
        }
    }
}

void Made(const Making& making) {
    const KeepLastError keep;
    std::lock_guard<std::mutex> lock(g_mutex);
    const unsigned long serial =
        Log(making.family, making.import, 'a', Usable(making.object) ? making.object : nullptr, making.size,
            making.flags, making.caller);
    g_calls.back().procedure = making.procedure;
    if (!Usable(making.object)) {
        return;
    }
    ++g_made[{making.family, making.import}];
    MadeObject made{
        making.family, making.object, making.import, making.kind ? making.kind : "a block",
        making.size,   making.flags,  making.window, making.thread ? making.thread : GetCurrentThreadId(),
        making.caller, serial,        making.detail, making.procedure};
    if (making.family == kThreads) {
        g_threads.push_back({made, making.keep, false});
    } else {
        g_live[{making.family, making.object, KeyWindow(making.family, making.window)}] = made;
    }
}

bool Moved(ImportFamily family, const char* import, const void* from, const void* to, SIZE_T size,
           const void* caller, HWND window) {
    const KeepLastError keep;
    std::lock_guard<std::mutex> lock(g_mutex);
    const unsigned long serial = Log(family, import, 'r', to, size, 0, caller);
    const bool known = from == nullptr || g_live.erase({family, from, nullptr}) != 0;
    if (to != nullptr) {
        ++g_made[{family, import}];
        g_live[{family, to, nullptr}] = {
            family, to, import, "a block", size, 0, window, GetCurrentThreadId(), caller, serial, {}};
    }
    return known;
}

bool LetGo(ImportFamily family, const char* import, const void* object, const void* caller, HWND window) {
    const KeepLastError keep;
    std::lock_guard<std::mutex> lock(g_mutex);
    Log(family, import, 'f', object, 0, 0, caller);
    return g_live.erase({family, object, KeyWindow(family, window)}) != 0;
}

void LetGoOfWindow(const char* import, HWND window, const void* caller) {
    const KeepLastError keep;
    std::lock_guard<std::mutex> lock(g_mutex);
    Log(kWindows, import, 'f', window, 0, 0, caller);
    // One pass over the live set for each window that goes. If W has timer 5 and a child C with
    // timer 7, the pass for W erases W, timer 5 and C and queues C; the pass for C erases timer 7.
    // Only the call for W is logged.
    std::vector<HWND> gone{window};
    while (!gone.empty()) {
        const HWND next = gone.back();
        gone.pop_back();
        for (auto it = g_live.begin(); it != g_live.end();) {
            const MadeObject& made = it->second;
            const bool ownWindow = made.family == kWindows && made.object == next;
            // For a window entry this field is the window it was made in, for a timer the window
            // it belongs to.
            const bool madeInIt = (made.family == kWindows || made.family == kTimers) && made.window == next;
            if (ownWindow || madeInIt) {
                // Only child windows are queued, as nothing is made in a timer. This comes before
                // the erase because `made` refers into the entry.
                if (!ownWindow && made.family == kWindows) {
                    gone.push_back(static_cast<HWND>(const_cast<void*>(made.object)));
                }
                it = g_live.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void LetGoOfAllIn(ImportFamily family, const char* import, HWND window, const void* caller) {
    const KeepLastError keep;
    std::lock_guard<std::mutex> lock(g_mutex);
    Log(family, import, 'f', window, 0, 0, caller);
    for (auto it = g_live.begin(); it != g_live.end();) {
        // Erasing yields the next iterator; stepping on from an erased one would be invalid.
        it = it->second.family == family && it->second.window == window ? g_live.erase(it) : std::next(it);
    }
}

bool ShouldFail(ImportFamily family, const char* import, SIZE_T size, const void* caller) {
    const KeepLastError keep;
    std::function<void(const std::string&)> hear;
    std::string injection;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Counted before either test, so allocations that are made to fail are in the total,
        // whatever their family.
        ++g_allocations;
        // Failures by family leave no injection text and call no listener.
        if ((g_failAll & family) != 0) {
            return true;
        }
        // Equality makes it fail once: with g_failAt at 3, calls 1 and 2 pass, call 3 fails and
        // call 4 passes again.
        if (g_allocations != g_failAt) {
            return false;
        }
        // Reads, for example, "malloc(24) called from RVA 0x271ec < 0x1a2b".
        g_injection =
            std::string(import) + "(" + std::to_string(size) + ") called from RVA " + CallChain(caller);
        injection = g_injection;
        hear = g_onInjection;
    }
    // Called on copies with the lock released, so the listener may query the watch; its methods
    // lock the same mutex, which this thread must not already hold.
    if (hear) {
        hear(injection);
    }
    return true;
}

void Leaving(DWORD thread) {
    const KeepLastError keep;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Thread& made : g_threads) {
        if (made.made.thread == thread && StillRunning(made.keep)) {
            made.leaving = true;
        }
    }
}

std::string Place(const void* address) {
    DWORD rva = 0;
    if (InModule(address, rva)) {
        return Hex("RVA 0x%lx", rva);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    return text;
}

void Misuse(const std::string& what) {
    const KeepLastError keep;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_misuses.push_back(what);
}

void Exiting(const char* import, UINT code, const void* caller) {
    std::function<void(const ExitCall&)> hear;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The exit code is logged in the flags field, with no object.
        Log(kExits, import, 'x', nullptr, 0, code, caller);
        hear = g_onExit;
    }
    if (hear) {
        hear({import, code, caller});
    }
}

} // namespace records

ImportWatch::ImportWatch(HMODULE module, unsigned families) : module_(module), families_(families) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_installed) {
        std::fputs("standin::ImportWatch: one at a time\n", stderr);
        std::abort();
    }
    g_installed = true;
    g_base = reinterpret_cast<const BYTE*>(module);
    g_imageSize = NtHeaders(module).OptionalHeader.SizeOfImage;
    g_seams.clear();
    records::AddHeapSeams(g_seams);
    records::AddHandleSeams(g_seams);
    records::AddThreadSeams(g_seams);
    records::AddReleaseSeams(g_seams);
    records::AddHeapGuardSeams(g_seams);
    records::AddRegistrationSeams(g_seams);
    for (const records::Seam& seam : g_seams) {
        if ((seam.family & families) == 0) {
            continue;
        }
        // A stand-in calls what the import pointed at before; several C runtimes share one of them.
        void* previous = PatchImport(module, seam.dll, seam.function, seam.standIn);
        if (previous != nullptr) {
            *seam.previous = previous;
        }
    }
}

ImportWatch::~ImportWatch() {
    // The freed blocks held for the checks go back to their heaps while the real frees are still known.
    guard::Reset();
    std::lock_guard<std::mutex> lock(g_mutex);
    // Last patched first: two stand-ins for one import chain, and unwind in turn.
    for (auto seam = g_seams.rbegin(); seam != g_seams.rend(); ++seam) {
        if ((seam->family & families_) != 0 && *seam->previous != nullptr) {
            PatchImport(module_, seam->dll, seam->function, *seam->previous);
        }
    }
    for (const records::Seam& seam : g_seams) {
        *seam.previous = nullptr;
    }
    for (const Thread& thread : g_threads) {
        CloseHandle(thread.keep);
    }
    g_seams.clear();
    records::ForgetOwnProcessHandles();
    g_live.clear();
    g_threads.clear();
    g_calls.clear();
    g_made.clear();
    g_misuses.clear();
    g_serial = 0;
    g_failAt = g_failAll = g_allocations = 0;
    g_injection.clear();
    g_onInjection = nullptr;
    g_onExit = nullptr;
    g_base = nullptr;
    g_imageSize = 0;
    g_installed = false;
}

unsigned long ImportWatch::Serial() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_serial;
}

// `since` is exclusive: with a mark of 12 from Serial, the object with serial 13 is the first that
// can be returned. Results come in key order, not in order of making, with the threads still
// running at the end.
std::vector<MadeObject> ImportWatch::Live(unsigned families, unsigned long since) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<MadeObject> live;
    for (const auto& [key, made] : g_live) {
        if ((made.family & families) != 0 && made.serial > since) {
            live.push_back(made);
        }
    }
    if ((families & kThreads) != 0) {
        for (const Thread& thread : g_threads) {
            if (thread.made.serial > since && StillRunning(thread.keep)) {
                live.push_back(thread.made);
            }
        }
    }
    return live;
}

// Scans instead of looking up a key, because `families` may hold several bits and a timer's window
// is not given. Threads are not searched, and `found` is untouched when nothing matches.
bool ImportWatch::Find(unsigned families, const void* object, MadeObject& found) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& [key, made] : g_live) {
        if ((made.family & families) != 0 && made.object == object) {
            found = made;
            return true;
        }
    }
    return false;
}

// A null `maker` takes in every import of the families. Objects since let go are included, and so
// are blocks a realloc returned.
std::size_t ImportWatch::Count(unsigned families, const char* maker) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::size_t count = 0;
    for (const auto& [key, made] : g_made) {
        if ((key.first & families) != 0 && (maker == nullptr || key.second == maker)) {
            count += made;
        }
    }
    return count;
}

// In the order the calls were logged; a verb of 0 matches any.
std::vector<ImportCall> ImportWatch::Calls(unsigned families, char verb, unsigned long since) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<ImportCall> calls;
    for (const ImportCall& call : g_calls) {
        if ((call.family & families) != 0 && (verb == 0 || call.verb == verb) && call.serial > since) {
            calls.push_back(call);
        }
    }
    return calls;
}

// Takes no lock because Calls does, and locking here as well would lock the mutex twice. An
// allocation, a realloc and a free give "arf".
std::string ImportWatch::Order(unsigned families, unsigned long since) const {
    std::string order;
    for (const ImportCall& call : Calls(families, 0, since)) {
        order += call.verb;
    }
    return order;
}

std::vector<void*> ImportWatch::Objects(unsigned families, char verb, unsigned long since) const {
    std::vector<void*> objects;
    for (const ImportCall& call : Calls(families, verb, since)) {
        objects.push_back(const_cast<void*>(call.object));
    }
    return objects;
}

// Tells that a release was logged, not that the object was live at the time. A block given up
// through a moving realloc is logged as 'r' and does not show here.
bool ImportWatch::LetGo(unsigned families, const void* object, unsigned long since) const {
    for (const ImportCall& call : Calls(families, 'f', since)) {
        if (call.object == object) {
            return true;
        }
    }
    return false;
}

void ImportWatch::Disown(unsigned families, const void* object) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto it = g_live.begin(); it != g_live.end();) {
            it = (it->second.family & families) != 0 && it->second.object == object ? g_live.erase(it)
                                                                                    : std::next(it);
        }
    }
    // Its new owner frees it: the checks no longer look at it.
    guard::Forget(object);
}

void ImportWatch::HeapChecks(bool on) {
    guard::SetChecks(on);
}

std::vector<std::string> ImportWatch::HeapDamage() {
    guard::CheckAll();
    return guard::TakeDamage();
}

bool ImportWatch::BlockHolding(const void* address, HeldBlock& held) const {
    return guard::Holding(address, held);
}

void ImportWatch::AnswerForHostBlocks(HostBlockAnswers answers) {
    guard::SetHostBlocks(std::move(answers));
}

std::vector<std::string> ImportWatch::Misuses() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_misuses;
}

std::string ImportWatch::Place(const void* address) const {
    return records::Place(address);
}

std::string ImportWatch::Describe(const MadeObject& made) const {
    // For a heap block the size takes the place of the kind, giving "a block of 24 bytes from
    // malloc, made at RVA 0x1a2b".
    std::string said = (made.family & kHeaps) != 0 ? "a block of " + Bytes(made.size) : made.kind;
    if (made.family == kThreads) {
        said += " (id " + std::to_string(made.thread) + ")";
    } else if (made.family == kTimers) {
        said += Hex(" (id %lu)", reinterpret_cast<unsigned long>(made.object));
    }
    if (!made.detail.empty()) {
        said += " of class " + made.detail;
    }
    return said + " from " + made.maker + ", made at " + Place(made.caller);
}

// Includes threads that have ended, unlike Live.
std::vector<MadeObject> ImportWatch::Threads() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<MadeObject> threads;
    for (const Thread& thread : g_threads) {
        threads.push_back(thread.made);
    }
    return threads;
}

bool ImportWatch::StillRuns(DWORD threadId) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Thread& thread : g_threads) {
        // The first match is enough: Windows does not reuse a thread's id while a handle to it is
        // open, and the watch keeps one. An unknown id counts as not running.
        if (thread.made.thread == threadId) {
            return StillRunning(thread.keep);
        }
    }
    return false;
}

bool ImportWatch::Leaving(DWORD threadId) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Thread& thread : g_threads) {
        if (thread.made.thread == threadId && StillRunning(thread.keep)) {
            return thread.leaving;
        }
    }
    return false;
}

bool ImportWatch::Quiet() const {
    if (!g_mutex.try_lock()) {
        return false;
    }
    g_mutex.unlock();
    return true;
}

// Starts the count again, so `n` is measured from this call; 0 turns the single failure off.
// Families set by FailAll stay set.
void ImportWatch::FailAt(unsigned n, std::function<void(const std::string&)> onInjection) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failAt = n;
    g_allocations = 0;
    g_injection.clear();
    g_onInjection = std::move(onInjection);
}

void ImportWatch::FailAll(unsigned families, bool fail) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Changes only the given bits, so families switched on in separate calls add up and can be
    // switched off one by one.
    g_failAll = fail ? g_failAll | families : g_failAll & ~families;
}

unsigned ImportWatch::Allocations() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Counted since the watch began or since the last FailAt, whichever is later.
    return g_allocations;
}

std::string ImportWatch::Injection() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Empty until the allocation chosen by FailAt has been reached.
    return g_injection;
}

void ImportWatch::OnExit(std::function<void(const ExitCall&)> hear) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Replaces the earlier listener; an empty function means that none is called.
    g_onExit = std::move(hear);
}

} // namespace standin
