// DllMain under a time limit; see dllmain_watch.h.
#include "tool/dllmain_watch.h"

#include "tool/plugin_guard.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace parvex_host {

namespace {

// Watches a plug-in's DllMain for overrunning its time limit and, at load, for faulting.
// StartDllMainWatch takes the calling thread as the one to watch and starts a second thread that
// polls g_what; DllMainBegins arms the watch by storing the call's name there, and DllMainEnded
// disarms it. On an overrun the watcher suspends the host thread, looks on its stack for an
// address in the DLL, reports it and ends the process. A fault at load is reported on the host
// thread itself, by a vectored handler. The threads share the globals below.
std::function<void(const std::string&)> g_say;
HANDLE g_thread = nullptr, g_ready = nullptr, g_hostThread = nullptr;
DWORD g_hostThreadId = 0;
std::atomic<bool> g_stop{false};
std::atomic<const char*> g_what{nullptr};
std::atomic<DWORD> g_started{0}, g_limit{0};
HMODULE g_module = nullptr;
// The images there before the load: any other one is the plug-in's or came with it.
std::vector<uintptr_t> g_imagesBefore;

// Walks the 32-bit user address space region by region with VirtualQuery. An image is mapped as
// several neighbouring regions with one AllocationBase, so comparing with the last base found is
// enough to list it once.
std::vector<uintptr_t> Images() {
    std::vector<uintptr_t> bases;
    MEMORY_BASIC_INFORMATION info{};
    for (uintptr_t at = 0x10000;
         at < 0x7fff0000u && VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info);
         at = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize) {
        const auto base = reinterpret_cast<uintptr_t>(info.AllocationBase);
        if (info.Type == MEM_IMAGE && (bases.empty() || bases.back() != base)) {
            bases.push_back(base);
        }
        // A region of size zero would leave `at` where it is and loop for ever.
        if (info.RegionSize == 0) {
            break;
        }
    }
    return bases;
}

// Looks only at the region that holds `at`: a range that runs on into the next region is refused,
// even when that one could be read too. A guard page is refused because reading it raises an
// exception.
bool Readable(const void* at, std::size_t size) {
    MEMORY_BASIC_INFORMATION info{};
    return VirtualQuery(at, &info, sizeof info) != 0 && info.State == MEM_COMMIT &&
           (info.Protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE)) !=
               0 &&
           (info.Protect & PAGE_GUARD) == 0 &&
           reinterpret_cast<uintptr_t>(at) + size <=
               reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
}

// The image's own name, from its export directory in memory.
std::string ImageName(uintptr_t base) {
    // Follows the headers by hand, from DOS header to NT headers to export directory to name, and
    // tests each one with Readable before using it. An image without an export directory gives an
    // empty string, and the callers then write "the DLL".
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (!Readable(dos, sizeof *dos) || dos->e_magic != IMAGE_DOS_SIGNATURE) {
        return {};
    }
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (!Readable(nt, sizeof *nt)) {
        return {};
    }
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.VirtualAddress == 0) {
        return {};
    }
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    if (!Readable(exports, sizeof *exports) || exports->Name == 0) {
        return {};
    }
    const char* name = reinterpret_cast<const char*>(base + exports->Name);
    return Readable(name, 1) ? std::string(name, strnlen(name, 260)) : std::string();
}

bool Watched(uintptr_t base) {
    // At unload the module is known and only it counts. At load there is no handle yet, so an
    // image counts when it is not in the list DllMainBegins took just before.
    if (g_module != nullptr) {
        return base == reinterpret_cast<uintptr_t>(g_module);
    }
    for (uintptr_t known : g_imagesBefore) {
        if (known == base) {
            return false;
        }
    }
    return true;
}

// The innermost return address on the host thread's stack into the DLL being loaded or unloaded. Nothing
// is allocated while the thread is held: it may hold the heap's lock.
std::string WhereItIs() {
    if (SuspendThread(g_hostThread) == static_cast<DWORD>(-1)) {
        return {};
    }
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    uintptr_t found = 0, foundBase = 0;
    if (GetThreadContext(g_hostThread, &context)) {
        // The stack grows down, so going up from Esp meets the innermost calls first, and the
        // first match ends the search. At most 16384 words, 64 KiB, are read.
        const auto* stack = reinterpret_cast<const uintptr_t*>(context.Esp);
        for (int i = 0; i < 16384 && found == 0 && Readable(stack + i, sizeof(uintptr_t)); ++i) {
            const uintptr_t value = stack[i];
            MEMORY_BASIC_INFORMATION info{};
            if (value < 0x10000 || VirtualQuery(reinterpret_cast<void*>(value), &info, sizeof info) == 0 ||
                info.Type != MEM_IMAGE) {
                continue;
            }
            const auto base = reinterpret_cast<uintptr_t>(info.AllocationBase);
            const auto* code = reinterpret_cast<const BYTE*>(value);
            // A return address follows a call instruction, so the bytes before it must look like
            // one: E8 five bytes back for a direct call, FF six, two or three bytes back for the
            // indirect forms. This sorts out most pointers into the image that are mere data.
            if (Watched(base) && value - base >= 8 && Readable(code - 6, 6) &&
                (code[-5] == 0xE8 || code[-6] == 0xFF || code[-2] == 0xFF || code[-3] == 0xFF)) {
                found = value;
                foundBase = base;
            }
        }
    }
    ResumeThread(g_hostThread);
    if (found == 0) {
        return {};
    }
    const std::string name = ImageName(foundBase);
    char offset[16];
    // One is taken off so that the offset falls inside the call and not on the instruction after
    // it: a return address of 0x10001235 in an image at 0x10000000 is shown as +0x1234.
    std::snprintf(offset, sizeof offset, "+0x%lx", static_cast<unsigned long>(found - 1 - foundBase));
    return (name.empty() ? std::string("the DLL") : name) + offset;
}

// The thread that holds the process's loader lock (the PEB's LoaderLock, at 0xa0 on 32-bit Windows and Wine).
DWORD LoaderLockOwner() {
    const BYTE* peb = nullptr;
    asm("movl %%fs:0x30, %0" : "=r"(peb));
    const auto* lock = *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(peb + 0xa0);
    // OwningThread holds a thread id in spite of its handle type, so it can be compared with
    // g_hostThreadId.
    return lock == nullptr ? 0 : static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(lock->OwningThread));
}

DWORD WINAPI Watch(void*) {
    SetEvent(g_ready);
    while (!g_stop.load()) {
        Sleep(5);
        const char* what = g_what.load();
        // The unsigned difference stays right when the tick count wraps: started at 0xFFFFFFF0 and
        // read at 0x10, it gives 32 ms.
        if (what == nullptr || GetTickCount() - g_started.load() < g_limit.load()) {
            continue;
        }
        const std::string at = WhereItIs();
        const bool locked = LoaderLockOwner() == g_hostThreadId;
        std::string text = std::string(what) + " did not return within " + std::to_string(g_limit.load()) +
                           " ms" +
                           (at.empty() ? std::string() : ": it was at " + at + " (the call it waits in)");
        if (locked) {
            text +=
                ", holding the loader's lock. Windows runs every DllMain under that lock, so a thread that "
                "DllMain starts cannot begin, and one it waits for cannot end, until DllMain returns: start "
                "threads and wait for them in an entry point, not in DllMain";
        } else {
            text += "; DllMain runs before anything else of the plug-in, and the host waits for it";
        }
        // At unload the guard is armed, and its own watchdog may say the same first.
        if (g_module != nullptr) {
            EndRun(text);
        }
        if (g_say) {
            g_say(text);
        }
        // ExitProcess would need the loader's lock to tell the DLLs, and the stuck thread may hold
        // it, so the process is ended without that.
        TerminateProcess(GetCurrentProcess(), 1);
    }
    return 0;
}

// A fault in DllMain at load, which the loader would swallow (LoadLibrary then fails with error 998 under
// Wine): said at once, on the faulting thread, which holds the loader's lock itself.
PVOID g_loadHandler = nullptr;

LONG CALLBACK LoadFault(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    const DWORD code = record.ExceptionCode;
    const bool fault = code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_INT_DIVIDE_BY_ZERO ||
                       code == EXCEPTION_ILLEGAL_INSTRUCTION || code == EXCEPTION_PRIV_INSTRUCTION ||
                       code == EXCEPTION_STACK_OVERFLOW || code == 0xC0000409 || code == 0xC0000374;
    const char* what = g_what.load();
    // Other exception codes, such as those of a C++ throw, go on to their own handlers, as do
    // faults on other threads or outside a DllMain call.
    if (!fault || what == nullptr || GetCurrentThreadId() != g_hostThreadId) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const auto address = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
    MEMORY_BASIC_INFORMATION info{};
    const bool image =
        VirtualQuery(record.ExceptionAddress, &info, sizeof info) != 0 && info.Type == MEM_IMAGE;
    const auto base = reinterpret_cast<uintptr_t>(info.AllocationBase);
    if (image && !Watched(base)) {
        return EXCEPTION_CONTINUE_SEARCH; // Windows' own code, which may fault and handle it
    }
    char text[160];
    std::snprintf(text, sizeof text, " crashed: exception 0x%08lx", static_cast<unsigned long>(code));
    std::string said = std::string(what) + text;
    if (code == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 2) {
        std::snprintf(text, sizeof text, " (access violation %s address 0x%08lx)",
                      record.ExceptionInformation[0] == 1   ? "writing"
                      : record.ExceptionInformation[0] == 8 ? "executing"
                                                            : "reading",
                      static_cast<unsigned long>(record.ExceptionInformation[1]));
        said += text;
    }
    // A jump through a bad pointer leaves an address in no image; it is still reported, since no
    // module can be asked to handle it.
    if (image) {
        const std::string name = ImageName(base);
        // This is the faulting instruction itself, not a return address, so nothing is taken off
        // as in WhereItIs.
        std::snprintf(text, sizeof text, "+0x%lx", static_cast<unsigned long>(address - base));
        said += " at " + (name.empty() ? std::string("the DLL") : name) + text;
    } else {
        std::snprintf(text, sizeof text, " at 0x%08lx (in no module)", static_cast<unsigned long>(address));
        said += text;
    }
    if (g_say) {
        g_say(said + ": Windows' loader would refuse the DLL, or end the host with it");
    }
    TerminateProcess(GetCurrentProcess(), 1);
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

// Must run on the thread that will load the plug-in, since that thread's id and handle are kept. A
// second call while the watcher runs only replaces `say`.
void StartDllMainWatch(std::function<void(const std::string&)> say) {
    g_say = std::move(say);
    if (g_thread != nullptr) {
        return;
    }
    g_hostThreadId = GetCurrentThreadId();
    // GetCurrentThread gives a pseudo handle that means whichever thread uses it; the watcher
    // would suspend itself with it, so it needs a real one.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_hostThread,
                    THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0);
    // StopDllMainWatch leaves this true, and a watcher started again would end at once without the
    // reset.
    g_stop = false;
    g_ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_thread = CreateThread(nullptr, 0, Watch, nullptr, 0, nullptr);
    // Started for sure: a thread's start also needs the loader's lock.
    WaitForSingleObject(g_ready, 5000);
}

void StopDllMainWatch() {
    if (g_thread == nullptr) {
        return;
    }
    g_what = nullptr;
    g_stop = true;
    // The watcher sees g_stop after its current 5 ms sleep. Its exit needs the loader's lock, so
    // calling this from a DllMain would wait for ever. The handles and g_say are released only
    // after it has ended, as it uses them.
    WaitForSingleObject(g_thread, INFINITE);
    for (HANDLE* handle : {&g_thread, &g_ready, &g_hostThread}) {
        CloseHandle(*handle);
        *handle = nullptr;
    }
    g_say = nullptr;
}

// Keeps the pointer `what` and not a copy, so the text must live until DllMainEnded.
void DllMainBegins(const char* what, DWORD limitMs, HMODULE module) {
    g_module = module;
    if (module == nullptr) {
        g_imagesBefore = Images();
        // The 1 puts the handler at the front of the list, and vectored handlers run before the
        // loader's own frame-based one can swallow the fault.
        g_loadHandler = AddVectoredExceptionHandler(1, LoadFault);
    }
    g_limit = limitMs;
    g_started = GetTickCount();
    // Stored last, because a non-null g_what is what makes the watcher read the limit, the start
    // and the module; stored earlier, it could be judged by the previous call's values.
    g_what = what;
}

void DllMainEnded() {
    g_what = nullptr;
    if (g_loadHandler != nullptr) {
        RemoveVectoredExceptionHandler(g_loadHandler);
        g_loadHandler = nullptr;
    }
}

} // namespace parvex_host
