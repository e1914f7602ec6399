// The thunk, exception frames, watchdog and reports around each call into the plug-in; see plugin_guard.h.
#include "tool/plugin_guard.h"

#include "tool/stack_wreck.h"

#include "dllfile/code_places.h"
#include "standin/modal_driver.h"
#include "standin/pe_image.h"
#include "standin/window_helpers.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace parvex_host {

using standin::ClassOf;
using standin::NtHeaders;
using standin::OwnerWindow;
using standin::TitleOf;
using standin::VisibleTopLevelWindows;

// What the thunk records around one call.
struct GuardRegisters {
    // The thunk writes these fields by fixed offset, espBefore at 0 up to savedEbp at 24, so their
    // order and sizes may change only together with the assembly.
    uint32_t espBefore; // the stack pointer before the arguments are pushed
    uint32_t espAfter;
    uint32_t ebx, esi, edi, ebp; // after the call
    uint32_t savedEbp;           // the thunk's own frame pointer, which the callee must give back
};

} // namespace parvex_host

extern "C" {
parvex_host::GuardRegisters* g_parvexGuardRegisters = nullptr;
uint32_t __cdecl parvex_call_stdcall(void* proc, const uint32_t* args, uint32_t count,
                                     parvex_host::GuardRegisters* registers);
EXCEPTION_DISPOSITION __cdecl parvex_guard_frame_handler(EXCEPTION_RECORD* record, void* frame,
                                                         CONTEXT* context, void* dispatcher);
}

// Pushes the arguments right to left and calls; the callee must take them off again. EBX, ESI and EDI are
// loaded with marks, so that a callee which changes them shows. An exception frame of the thunk's own is
// the outermost one of the call: whatever the plug-in does not handle itself ends up there.
asm(R"(
    .text
    .globl _parvex_call_stdcall
_parvex_call_stdcall:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    pushl $_parvex_guard_frame_handler
    pushl %fs:0
    movl %esp, %fs:0
    movl (%esp), %ecx
    movl %ecx, _g_parvexGuardNext
    movl %esp, _g_parvexGuardFrame
    movl 20(%ebp), %eax
    movl %eax, _g_parvexGuardRegisters
    movl %esp, 0(%eax)
    movl %ebp, 24(%eax)
    movl 16(%ebp), %ecx
    movl 12(%ebp), %edx
1:
    testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%edx,%ecx,4)
    jmp 1b
2:
    leal -4(%esp), %ecx
    movl %ecx, _g_parvexReturnSlot
    movl 8(%ebp), %eax
    movl $0x1b1b1b1b, %ebx
    movl $0x5e5e5e5e, %esi
    movl $0xd1d1d1d1, %edi
    call *%eax
    .globl _parvex_call_return
_parvex_call_return:
    movl $0, _g_parvexGuardFrame
    movl $0, _g_parvexReturnSlot
    movl _g_parvexGuardRegisters, %ecx
    movl %esp, 4(%ecx)
    movl %ebx, 8(%ecx)
    movl %esi, 12(%ecx)
    movl %edi, 16(%ecx)
    movl %ebp, 20(%ecx)
    movl 0(%ecx), %esp
    movl 24(%ecx), %ebp
    popl %ecx
    movl %ecx, %fs:0
    addl $4, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

namespace parvex_host {

namespace {

// The same values as the thunk loads before the call; if the two places differ, each call is
// reported as having changed its registers.
constexpr uint32_t kMarkEbx = 0x1b1b1b1b, kMarkEsi = 0x5e5e5e5e, kMarkEdi = 0xd1d1d1d1;

struct HostCall {
    const char* name;
    unsigned argBytes;
    uintptr_t frame; // address of the return address
    // Where the function that made the call returns to its own caller in the plug-in, and that return
    // address (0: the function is the entry point itself).
    uintptr_t callerSlot, callerReturn;
};

HMODULE g_plugin = nullptr;
uintptr_t g_base = 0, g_end = 0;
FaultSink g_sink;
std::atomic<const char*> g_entry{nullptr};
unsigned g_entryArgBytes = 0;
std::atomic<const char*> g_hostProcedure{nullptr};
std::atomic<DWORD> g_callStart{0};
DWORD g_timeoutMs = 0;
HANDLE g_watchdog = nullptr;
std::atomic<bool> g_stopWatchdog{false};
std::atomic<bool> g_reporting{false};
std::vector<HostCall> g_hostCalls;
std::vector<std::string>* g_findings = nullptr;
PVOID g_vectored = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;
std::atomic<bool> g_armed{false};
// The thread that calls the plug-in, and the call that returned last, with when.
DWORD g_hostThread = 0;
std::atomic<const char*> g_lastEntry{nullptr};
std::atomic<DWORD> g_returnedAt{0};
std::mutex g_outsideMutex;
std::vector<std::string> g_outside;
// The tool's own waits inside the current call.
std::atomic<DWORD> g_pausedMs{0}, g_pauseStart{0};
std::atomic<bool> g_paused{false};
// A stack overflow is handed to a thread with a stack of its own, which writes the report.
HANDLE g_overflowEvent = nullptr, g_overflowReporter = nullptr;
std::atomic<bool> g_stopReporter{false};
const void* volatile g_overflowAddress = nullptr;
const char* volatile g_overflowEntry = nullptr;
CONTEXT g_overflowContext; // the faulting thread's, for the call that led there
// True only during UnloadGuarded; it widens what VectoredFault reports to faults in any module.
std::atomic<bool> g_unloading{false};
using SignalHandler = void(__cdecl*)(int);
SignalHandler g_previousAbort = SIG_DFL;

// Pages without access behind blocks that the host handed over.
struct GuardedRegion {
    uintptr_t blockEnd, guardEnd; // for a freed block, its start and its end
    std::string what;
    std::string freedBy; // empty for memory behind a block
};
std::vector<GuardedRegion> g_regions;

// digits is the least number of digits, filled with zeros: Hex(0x1a, 8) gives 0x0000001a,
// Hex(0x1a) gives 0x1a.
std::string Hex(uintptr_t value, int digits = 0) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*lx", digits, static_cast<unsigned long>(value));
    return text;
}

bool InPlugin(uintptr_t address) {
    return address >= g_base && address < g_end;
}

// Drops a finding whose exact text is already there, so that a mistake repeated in a loop is told
// once, and drops everything while no call is running. There is no lock: it is for the host's
// thread.
void AddFinding(const std::string& finding) {
    if (g_findings == nullptr) {
        return;
    }
    for (const std::string& known : *g_findings) {
        if (known == finding) {
            return;
        }
    }
    g_findings->push_back(finding);
}

std::string Describe(const EXCEPTION_RECORD& record) {
    const DWORD code = record.ExceptionCode;
    std::string what;
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
        what = "access violation";
        if (record.NumberParameters >= 2) {
            const ULONG_PTR kind = record.ExceptionInformation[0];
            what += kind == 1 ? " writing address " : kind == 8 ? " executing address " : " reading address ";
            what += Hex(record.ExceptionInformation[1], 8);
        }
        break;
    case EXCEPTION_INT_DIVIDE_BY_ZERO: what = "integer division by zero"; break;
    case EXCEPTION_STACK_OVERFLOW: what = "stack overflow"; break;
    case EXCEPTION_ILLEGAL_INSTRUCTION: what = "illegal instruction"; break;
    case EXCEPTION_PRIV_INSTRUCTION: what = "privileged instruction"; break;
    case EXCEPTION_BREAKPOINT: what = "breakpoint"; break;
    case EXCEPTION_DATATYPE_MISALIGNMENT: what = "misaligned data"; break;
    case EXCEPTION_INT_OVERFLOW: what = "integer overflow"; break;
    case EXCEPTION_FLT_DENORMAL_OPERAND: what = "floating-point denormal operand"; break;
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: what = "floating-point division by zero"; break;
    case EXCEPTION_FLT_INEXACT_RESULT: what = "floating-point inexact result"; break;
    case EXCEPTION_FLT_INVALID_OPERATION: what = "floating-point invalid operation"; break;
    case EXCEPTION_FLT_OVERFLOW: what = "floating-point overflow"; break;
    case EXCEPTION_FLT_STACK_CHECK: what = "floating-point stack check"; break;
    case EXCEPTION_FLT_UNDERFLOW: what = "floating-point underflow"; break;
    case 0xC00002B4: what = "floating-point multiple faults"; break;
    case 0xC00002B5: what = "floating-point multiple traps"; break;
    case 0xC0000409: what = "stack buffer overrun"; break;
    case 0xC0000374: what = "heap corruption: the heap found its records damaged"; break;
    case 0xC0000417: what = "an invalid parameter handed to the C runtime"; break;
    case 0xE06D7363: what = "a C++ exception nobody caught (Visual C++)"; break;
    case 0x20474343: what = "a C++ exception nobody caught (GCC)"; break;
    case 0x0EEDFADE: what = "a Delphi exception nobody caught"; break;
    case 0x80000100: // Wine's stub for an import that the DLL it was bound to lacks: the DLL's and its name
        what = "a call of a function that the DLL it is imported from lacks";
        if (record.NumberParameters >= 2 && !IS_INTRESOURCE(record.ExceptionInformation[1])) {
            what += ": " + std::string(reinterpret_cast<const char*>(record.ExceptionInformation[1])) +
                    " from " + reinterpret_cast<const char*>(record.ExceptionInformation[0]);
        }
        break;
    default: what = "unknown exception"; break;
    }
    return Hex(code, 8) + " (" + what + ")";
}

// A return address into the plug-in's code: one that a call instruction there pushed.
bool IsReturnIntoPlugin(uintptr_t value) {
    if (!InPlugin(value) || value - g_base < 8) {
        return false;
    }
    const auto* code = reinterpret_cast<const BYTE*>(value);
    return code[-5] == 0xE8 || code[-6] == 0xFF || code[-2] == 0xFF || code[-3] == 0xFF;
}

// The first return address into the plug-in on the stack: where the plug-in called the code that faulted.
uintptr_t CallerInPlugin(const CONTEXT& context) {
    const auto* stack = reinterpret_cast<const uintptr_t*>(context.Esp);
    for (int i = 0; i < 512; ++i) {
        MEMORY_BASIC_INFORMATION info{};
        if (VirtualQuery(stack + i, &info, sizeof info) == 0 || info.State != MEM_COMMIT ||
            (info.Protect & (PAGE_READWRITE | PAGE_READONLY)) == 0) {
            return 0;
        }
        const uintptr_t value = stack[i];
        if (IsReturnIntoPlugin(value)) {
            return value;
        }
    }
    return 0;
}

// Ends the process with code 1 by TerminateProcess, which runs neither exit functions nor the
// DLLs' detach code, so AtExit does not report a second time and the plug-in gets no further turn.
// The loop keeps the promise not to return.
[[noreturn]] void Report(const std::string& text) {
    if (!g_reporting.exchange(true) && g_sink) {
        g_sink(text);
    }
    TerminateProcess(GetCurrentProcess(), 1);
    for (;;) {
        Sleep(INFINITE);
    }
}

// The start of a sentence that the callers go on with, as in "NAME (inside the host's PROC)"
// followed by " crashed". The phrase for no running call ends in a comma for the same reason.
std::string RunningNow() {
    const char* entry = g_entry.load();
    const char* host = g_hostProcedure.load();
    if (entry == nullptr) {
        return "the plug-in, outside any call of the host,";
    }
    return std::string(entry) + (host ? std::string(" (inside the host's ") + host + ")" : std::string());
}

// A read or write in the guard page behind a block the host handed over, said as such; empty otherwise.
std::string PastABlock(const EXCEPTION_RECORD& record) {
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2) {
        return {};
    }
    const uintptr_t at = record.ExceptionInformation[1];
    for (const GuardedRegion& region : g_regions) {
        if (at >= region.blockEnd && at < region.guardEnd && !region.freedBy.empty()) {
            return RunningNow() + (record.ExceptionInformation[0] == 1 ? " wrote to " : " read ") +
                   region.what + " after its free, a use after free (" + region.freedBy + "), at " +
                   PlaceOf(record.ExceptionAddress);
        }
        if (at >= region.blockEnd && at < region.guardEnd) {
            return RunningNow() + (record.ExceptionInformation[0] == 1 ? " wrote" : " read") +
                   " past the end of " + region.what + ", " + std::to_string(at - region.blockEnd) +
                   (at - region.blockEnd == 1 ? " byte" : " bytes") + " past it, at " +
                   PlaceOf(record.ExceptionAddress);
        }
    }
    return {};
}

// The thread writing a crash report: a fault in the report itself (a heap too damaged to build it) ends
// the process with a status of its own, which the run's parent says.
std::atomic<DWORD> g_reportingThread{0};

[[noreturn]] void ReportException(EXCEPTION_POINTERS* pointers) {
    if (g_reportingThread.exchange(GetCurrentThreadId()) == GetCurrentThreadId()) {
        TerminateProcess(GetCurrentProcess(), kReportFailedStatus);
    }
    // Written on a thread of its own, with nothing taken from the host thread's stack.
    HandOffReport(pointers);
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    const auto address = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
    const std::string past = PastABlock(record);
    const std::string wreck = g_entry.load() != nullptr ? StackWreck() : std::string();
    std::string text = !past.empty() ? past
                                     : RunningNow() + " crashed: exception " + Describe(record) + " at " +
                                           PlaceOf(record.ExceptionAddress);
    MEMORY_BASIC_INFORMATION memory{};
    if (VirtualQuery(record.ExceptionAddress, &memory, sizeof memory) != 0 && memory.Type != MEM_IMAGE) {
        text += " (not code: the plug-in jumped or returned to it, as after a return address on the stack "
                "was lost)";
    } else if (!InPlugin(address)) {
        const uintptr_t caller = CallerInPlugin(*pointers->ContextRecord);
        if (caller != 0) {
            text += ", called from " + PlaceOf(reinterpret_cast<void*>(caller), true);
        }
    }
    if (!wreck.empty()) {
        text += "; " + wreck;
    }
    if (g_entry.load() != nullptr && OffTheHostStack(pointers->ContextRecord->Esp)) {
        text += "; its stack pointer was outside the thread's stack, as after a saved stack or frame pointer "
                "was overwritten";
    }
    if (g_findings != nullptr) {
        for (const std::string& finding : *g_findings) {
            text += "\n" + finding;
        }
    }
    Report(text);
}

bool IsFault(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
    case 0xC00002B4:
    case 0xC00002B5: return true;
    default: return false;
    }
}

// First: a fault in the plug-in's own code during a call, before anything else can swallow it.
LONG CALLBACK VectoredFault(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    if (OnReporterThread() && IsFault(record.ExceptionCode)) {
        EmergencyReport(g_entry.load(), record);
    }
    // Whatever is left of the stack is too little for a report: another thread writes it.
    if (record.ExceptionCode == EXCEPTION_STACK_OVERFLOW && g_overflowEvent != nullptr) {
        g_overflowAddress = record.ExceptionAddress;
        g_overflowEntry = g_entry.load();
        g_overflowContext = *pointers->ContextRecord;
        SetEvent(g_overflowEvent);
        for (;;) {
            Sleep(INFINITE);
        }
    }
    // The heap's and the runtime's own ends of the process, wherever they are raised, are the call's doing.
    if (g_entry.load() != nullptr &&
        (record.ExceptionCode == 0xC0000374 || record.ExceptionCode == 0xC0000409 ||
         record.ExceptionCode == 0xC0000417)) {
        ReportException(pointers);
    }
    // Whatever comes once the host's frame above the call is wrecked: the registration chain that Windows
    // would walk for it leads into garbage.
    const DWORD code = record.ExceptionCode;
    if (GetCurrentThreadId() == g_hostThread && g_entry.load() != nullptr && code != 0x40010006 &&
        code != 0x4001000A && code != 0x406D1388 && FrameWrecked()) {
        ReportException(pointers);
    }
    // Wine's loader catches every fault in DllMain, in whatever module it happens.
    if (g_unloading.load() && IsFault(record.ExceptionCode) && GetCurrentThreadId() == g_hostThread) {
        ReportException(pointers);
    }
    // A host block touched past its end or after its free, by whatever code the plug-in had do it (the C
    // runtime's strcpy, say), before a handler of Wine's around a window procedure can swallow it.
    if (g_entry.load() != nullptr && !PastABlock(record).empty()) {
        ReportException(pointers);
    }
    HMODULE module = nullptr;
    const bool inNoModule = record.ExceptionAddress == nullptr ||
                            !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                    GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                static_cast<LPCSTR>(record.ExceptionAddress), &module);
    // Code that runs off into data (a return address lost on a damaged stack) faults in no module at all.
    // A plug-in that registered a handler of its own may handle its fault itself; what it leaves comes to
    // the thunk's.
    if (g_entry.load() != nullptr && IsFault(record.ExceptionCode) &&
        (InPlugin(reinterpret_cast<uintptr_t>(record.ExceptionAddress)) || inNoModule) &&
        !(GetCurrentThreadId() == g_hostThread && PluginHandlerBelowGuard(g_base, g_end))) {
        ReportException(pointers);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// For what reaches no other handler, such as an exception on a thread the plug-in started, which
// does not have the thunk's frame under it. No value is returned, as ReportException does not come
// back.
LONG WINAPI LastChance(EXCEPTION_POINTERS* pointers) {
    ReportException(pointers);
}

DWORD WINAPI OverflowReporter(void*) {
    WaitForSingleObject(g_overflowEvent, INFINITE);
    if (g_stopReporter.load()) {
        return 0;
    }
    const char* entry = g_overflowEntry;
    std::string place = PlaceOf(g_overflowAddress);
    // Code of no function of its own (the stack probe that alloca and a large array call) is placed at
    // the call that led there.
    const uintptr_t caller = CallerInPlugin(g_overflowContext);
    if (caller != 0 && (!InPlugin(reinterpret_cast<uintptr_t>(g_overflowAddress)) ||
                        place.find("(no symbol") != std::string::npos)) {
        place += ", called from " + PlaceOf(reinterpret_cast<void*>(caller), true);
    }
    Report((entry ? std::string(entry) : std::string("the plug-in, outside any call of the host,")) +
           " crashed: exception 0xc00000fd (stack overflow) at " + place +
           ": it used up its thread's stack (a recursion without end, or too large an array on the stack)");
}

void __cdecl OnAbort(int) {
    Report(RunningNow() + " ended the process through the C runtime's abort, which std::terminate calls " +
           "for a C++ exception that nobody caught (what the runtime wrote comes before this line)");
}

// The C runtime's exit runs this before it ends the process: with the guard armed, that end was not the
// tool's choice.
void AtExit() {
    // DisarmGuard clears the flag first of all, so the tool's own exit after that passes without a
    // word.
    if (g_armed.load()) {
        Report(RunningNow() +
               " ended the process through the C runtime's exit: a plug-in never ends its host");
    }
}

DWORD WINAPI Watchdog(void*) {
    while (!g_stopWatchdog.load()) {
        Sleep(10);
        const char* entry = g_entry.load();
        const DWORD now = GetTickCount();
        const DWORD paused = g_pausedMs.load() + (g_paused.load() ? now - g_pauseStart.load() : 0);
        if (entry == nullptr || now - g_callStart.load() - paused < g_timeoutMs) {
            continue;
        }
        // Named before its windows are closed, which may let the call return before the report is out.
        const std::string running = RunningNow();
        std::string open;
        const std::vector<HWND> windows = VisibleTopLevelWindows(0, nullptr);
        for (HWND window : windows) {
            if (window != OwnerWindow()) {
                open += (open.empty() ? "" : ", ") + ClassOf(window) + " \"" + TitleOf(window) + "\"";
            }
        }
        for (HWND window : windows) {
            PostMessageA(window, WM_CLOSE, 0, 0);
        }
        Report(running + " did not return within " + std::to_string(g_timeoutMs) + " ms (--timeout); " +
               (open.empty() ? "no window was open" : "open windows, now closed: " + open));
    }
    return 0;
}

} // namespace

} // namespace parvex_host

extern "C" EXCEPTION_DISPOSITION __cdecl parvex_guard_frame_handler(EXCEPTION_RECORD* record, void*,
                                                                    CONTEXT* context, void*) {
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0 ||
        record->ExceptionCode == 0x40010006 || record->ExceptionCode == 0x4001000A) {
        return ExceptionContinueSearch;
    }
    EXCEPTION_POINTERS pointers{record, context};
    parvex_host::ReportException(&pointers);
}

namespace parvex_host {

std::string PlaceOf(const void* address, bool returnAddress) {
    HMODULE module = nullptr;
    if (address == nullptr ||
        !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module) ||
        module == nullptr || reinterpret_cast<uintptr_t>(module) > reinterpret_cast<uintptr_t>(address)) {
        return Hex(reinterpret_cast<uintptr_t>(address), 8) + " (in no module)";
    }
    char path[MAX_PATH] = {};
    GetModuleFileNameA(module, path, MAX_PATH);
    const char* name = std::strrchr(path, '\\');
    return std::string(name ? name + 1 : path) + "+" +
           Hex(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(module)) +
           dllfile::CodeOrigin(address, returnAddress);
}

void ArmGuard(HMODULE plugin, FaultSink sink, DWORD timeoutMs) {
    g_plugin = plugin;
    g_base = reinterpret_cast<uintptr_t>(plugin);
    g_end = g_base + NtHeaders(plugin).OptionalHeader.SizeOfImage;
    g_sink = std::move(sink);
    g_timeoutMs = timeoutMs;
    dllfile::PreloadCodeOrigins(plugin);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    if (g_vectored == nullptr) {
        g_vectored = AddVectoredExceptionHandler(1, VectoredFault);
    }
    g_previousFilter = SetUnhandledExceptionFilter(LastChance);
    g_hostThread = GetCurrentThreadId();
    if (g_overflowEvent == nullptr) {
        g_stopReporter = false;
        g_overflowEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g_overflowReporter = CreateThread(nullptr, 0, OverflowReporter, nullptr, 0, nullptr);
    }
    StartWreckWatch(
        g_hostThread, [](EXCEPTION_POINTERS* pointers) { ReportException(pointers); },
        [](const std::string& text) { Report(RunningNow() + text); });
    g_previousAbort = std::signal(SIGABRT, OnAbort);
    static const bool atExit = std::atexit(AtExit) == 0;
    (void)atExit;
    g_armed = true;
    if (timeoutMs != 0 && g_watchdog == nullptr) {
        g_stopWatchdog = false;
        g_watchdog = CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr);
    }
}

void DisarmGuard() {
    g_armed = false;
    std::signal(SIGABRT, g_previousAbort == SIG_ERR ? SIG_DFL : g_previousAbort);
    if (g_overflowEvent != nullptr) {
        g_stopReporter = true;
        SetEvent(g_overflowEvent);
        WaitForSingleObject(g_overflowReporter, INFINITE);
        CloseHandle(g_overflowReporter);
        CloseHandle(g_overflowEvent);
        g_overflowEvent = g_overflowReporter = nullptr;
    }
    StopWreckWatch();
    ClearGuardRegions();
    {
        std::lock_guard<std::mutex> lock(g_outsideMutex);
        g_outside.clear();
    }
    g_lastEntry = nullptr;
    if (g_watchdog != nullptr) {
        g_stopWatchdog = true;
        WaitForSingleObject(g_watchdog, INFINITE);
        CloseHandle(g_watchdog);
        g_watchdog = nullptr;
    }
    if (g_vectored != nullptr) {
        RemoveVectoredExceptionHandler(g_vectored);
        g_vectored = nullptr;
    }
    SetUnhandledExceptionFilter(g_previousFilter);
    g_plugin = nullptr;
    g_base = g_end = 0;
    g_sink = nullptr;
}

const char* CurrentEntryPoint() {
    return g_entry.load();
}

const void* EntryReturnSlot() {
    const GuardRegisters* registers = g_parvexGuardRegisters;
    if (g_entry.load() == nullptr || registers == nullptr) {
        return nullptr;
    }
    // The thunk noted the stack pointer before it pushed the arguments and called.
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(registers->espBefore - g_entryArgBytes - 4));
}

// Ends the whole process, as a crash does; nothing after the call runs.
void EndRun(const std::string& text) {
    Report(text);
}

void GuardRegion(const void* blockEnd, const void* guardEnd, std::string what) {
    g_regions.push_back(
        {reinterpret_cast<uintptr_t>(blockEnd), reinterpret_cast<uintptr_t>(guardEnd), std::move(what), {}});
}

void GuardFreedRegion(const void* begin, const void* end, std::string what, std::string freedBy) {
    g_regions.push_back({reinterpret_cast<uintptr_t>(begin), reinterpret_cast<uintptr_t>(end),
                         std::move(what), std::move(freedBy)});
}

void UnguardRegion(const void* at) {
    for (auto it = g_regions.begin(); it != g_regions.end();) {
        it = it->blockEnd == reinterpret_cast<uintptr_t>(at) ? g_regions.erase(it) : it + 1;
    }
}

void ClearGuardRegions() {
    g_regions.clear();
}

void PauseCallClock() {
    // The start is stored before the flag, as the watchdog uses it as soon as it sees the flag.
    // Pauses do not nest: a second one moves the start.
    g_pauseStart = GetTickCount();
    g_paused = true;
}

void ResumeCallClock() {
    // Taking the flag and clearing it in one step makes a resume without a pause do nothing.
    if (g_paused.exchange(false)) {
        g_pausedMs += GetTickCount() - g_pauseStart.load();
    }
}

bool HostProcedureCalled(const char* name, unsigned argBytes, void* const* frame) {
    const char* entry = g_entry.load();
    const DWORD thread = GetCurrentThreadId();
    if (thread != g_hostThread || entry == nullptr) {
        std::string said = std::string(name) + " was called";
        if (thread != g_hostThread) {
            said += " from another thread (" + std::to_string(thread) +
                    ") than the host's, which calls the entry points,";
        }
        const char* last = g_lastEntry.load();
        if (entry != nullptr) {
            said += std::string(" while ") + entry + " ran";
        } else if (last != nullptr) {
            said += std::string(" after ") + last + " had returned (" +
                    std::to_string(GetTickCount() - g_returnedAt.load()) + " ms after)";
        } else {
            said += " before the host had called the plug-in";
        }
        said += ": the host's procedures belong to the host's thread, during a call of the plug-in; the host "
                "ignored it";
        std::lock_guard<std::mutex> lock(g_outsideMutex);
        g_outside.push_back(said);
        return false;
    }
    const auto returnAddress = reinterpret_cast<uintptr_t>(frame[0]);
    const auto at = reinterpret_cast<uintptr_t>(frame);
    const std::string advice = "; declare the host procedures __stdcall (WINAPI)";
    if (InPlugin(returnAddress) && returnAddress + 6 <= g_end) {
        const auto* code = reinterpret_cast<const BYTE*>(returnAddress);
        const bool addImm8 = code[0] == 0x83 && code[1] == 0xC4 && code[2] == argBytes;
        uint32_t imm32 = 0;
        std::memcpy(&imm32, code + 2, 4);
        const bool addImm32 = code[0] == 0x81 && code[1] == 0xC4 && imm32 == argBytes;
        if (argBytes != 0 && (addImm8 || addImm32)) {
            AddFinding("the plug-in calls " + std::string(name) + " as a cdecl procedure: it takes the " +
                       std::to_string(argBytes) +
                       " bytes of arguments off the stack again after the call (at " + PlaceOf(code) +
                       "), which the host procedure has already done" + advice);
        }
    }
    // Calls from the same place in the plug-in's code find the stack pointer where the last one left it; one
    // whose arguments came off the stack twice moves it up by exactly their size. Not so when the last call
    // came from a function that has returned since, whose frame this call's arguments now take: a helper
    // with a frame pointer, whose stdcall call sits just that much lower.
    uintptr_t callerSlot = 0, callerReturn = 0;
    const uintptr_t top = g_parvexGuardRegisters != nullptr ? g_parvexGuardRegisters->espBefore : 0;
    for (uintptr_t slot = at + 4 + argBytes; slot + 4 <= top; slot += 4) {
        if (IsReturnIntoPlugin(*reinterpret_cast<const uintptr_t*>(slot))) {
            callerSlot = slot;
            callerReturn = *reinterpret_cast<const uintptr_t*>(slot);
            break;
        }
    }
    if (!g_hostCalls.empty()) {
        const HostCall& last = g_hostCalls.back();
        const bool lastCallerReturned =
            last.callerSlot != 0 && *reinterpret_cast<const uintptr_t*>(last.callerSlot) != last.callerReturn;
        if (last.argBytes != 0 && at == last.frame + last.argBytes && !lastCallerReturned) {
            AddFinding("the stack pointer is " + std::to_string(last.argBytes) +
                       " bytes higher at this call of " + name + " than at the call of " + last.name +
                       " before it: the plug-in calls " + last.name +
                       " as a cdecl procedure, which leaves the stack " + std::to_string(last.argBytes) +
                       " bytes off" + advice);
        }
    }
    g_hostCalls.push_back({name, argBytes, at, callerSlot, callerReturn});
    g_hostProcedure = name;
    return true;
}

void HostProcedureMisused(const std::string& finding) {
    AddFinding(finding);
}

// Empties the list as it hands it over, so each call is told once. CallEntryPoint takes what has
// gathered by the time it returns; what comes after the last call has to be fetched before
// DisarmGuard clears it.
std::vector<std::string> TakeOutsideCalls() {
    std::lock_guard<std::mutex> lock(g_outsideMutex);
    std::vector<std::string> taken;
    taken.swap(g_outside);
    return taken;
}

// Belongs after a HostProcedureCalled that returned true. After a refused call from another thread
// it would wipe the name of the procedure the host's thread is in.
void HostProcedureReturned() {
    g_hostProcedure = nullptr;
}

namespace {

// What a call must leave of the process's state as it found it.
struct ProcessState {
    std::string directory;
    uint16_t x87 = 0;
    uint32_t mxcsr = 0;
};

ProcessState ReadState() {
    ProcessState state;
    char directory[MAX_PATH * 2] = {};
    GetCurrentDirectoryA(sizeof directory, directory);
    state.directory = directory;
    asm volatile("fnstcw %0" : "=m"(state.x87));
    asm volatile("stmxcsr %0" : "=m"(state.mxcsr));
    return state;
}

void RestoreState(const ProcessState& state) {
    SetCurrentDirectoryA(state.directory.c_str());
    asm volatile("fldcw %0" : : "m"(state.x87));
    asm volatile("ldmxcsr %0" : : "m"(state.mxcsr));
}

constexpr const char* kRounding[] = {"to nearest", "down", "up", "toward zero"};
// MXCSR's settings: denormals are zero, the exception masks, rounding and flush to zero.
constexpr uint32_t kMxcsrControls = 0xffc0;

// The parts of the x87 control word that differ, in words.
std::string X87Change(uint16_t before, uint16_t after) {
    // Indexed by bits 8 and 9 of the control word: from 0x037f to 0x027f they go from 3 to 2, told
    // as "precision 64 bits became 53 bits". Rounding is in bits 10 and 11.
    constexpr const char* kPrecision[] = {"24 bits", "(reserved)", "53 bits", "64 bits"};
    std::string said;
    const auto add = [&](const std::string& part) { said += (said.empty() ? "" : ", ") + part; };
    if (((before ^ after) >> 8 & 3) != 0) {
        add(std::string("precision ") + kPrecision[before >> 8 & 3] + " became " +
            kPrecision[after >> 8 & 3]);
    }
    if (((before ^ after) >> 10 & 3) != 0) {
        add(std::string("rounding ") + kRounding[before >> 10 & 3] + " became " + kRounding[after >> 10 & 3]);
    }
    if (((before ^ after) & 0x3f) != 0) {
        add("exception masks changed");
    }
    return said.empty() ? std::string() : " (" + said + ")";
}

// Rounding sits in bits 13 and 14 here, but with the same four meanings as in the x87 word, so
// both share kRounding. From 0x1f80 to 0x9fc0 gives "flush to zero on, denormals are zero on".
std::string MxcsrChange(uint32_t before, uint32_t after) {
    std::string said;
    const auto add = [&](const std::string& part) { said += (said.empty() ? "" : ", ") + part; };
    if (((before ^ after) >> 13 & 3) != 0) {
        add(std::string("rounding ") + kRounding[before >> 13 & 3] + " became " + kRounding[after >> 13 & 3]);
    }
    if (((before ^ after) & 0x8000) != 0) {
        add(std::string("flush to zero ") + (after & 0x8000 ? "on" : "off"));
    }
    if (((before ^ after) & 0x40) != 0) {
        add(std::string("denormals are zero ") + (after & 0x40 ? "on" : "off"));
    }
    if (((before ^ after) & 0x1f80) != 0) {
        add("exception masks changed");
    }
    return said.empty() ? std::string() : " (" + said + ")";
}

std::string Hex4(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04lx", static_cast<unsigned long>(value));
    return text;
}

} // namespace

uint32_t CallEntryPoint(const char* name, void* proc, std::initializer_list<uint32_t> args,
                        std::vector<std::string>& findings) {
    GuardRegisters registers{};
    const unsigned argBytes = static_cast<unsigned>(args.size() * 4);
    std::vector<std::string>* outerFindings = g_findings;
    // The findings so far live on the heap while the call runs: a report must not read them from a stack
    // that the plug-in may overrun.
    auto callFindings = std::make_unique<std::vector<std::string>>(std::move(findings));
    const uintptr_t outerFrame = g_parvexGuardFrame, outerNext = g_parvexGuardNext,
                    outerSlot = g_parvexReturnSlot;
    const char* outerEntry = g_entry.load();
    const ProcessState stateBefore = ReadState();
    g_hostCalls.clear();
    g_findings = callFindings.get();
    g_pausedMs = 0;
    g_paused = false;
    g_callStart = GetTickCount();
    g_entry = name;
    g_entryArgBytes = argBytes;
    const uint32_t result =
        parvex_call_stdcall(proc, args.begin(), static_cast<uint32_t>(args.size()), &registers);
    g_parvexGuardFrame = outerFrame;
    g_parvexGuardNext = outerNext;
    g_parvexReturnSlot = outerSlot;
    g_entry = outerEntry;
    g_callStart = GetTickCount();
    g_lastEntry = name;
    g_returnedAt = GetTickCount();

    // The host goes on with its own state again, so that the next call is judged on its own.
    const ProcessState stateAfter = ReadState();
    RestoreState(stateBefore);
    const std::string notBack = " and did not set it back: the host's ";
    if (stateAfter.directory != stateBefore.directory) {
        AddFinding(std::string(name) + " changed the current directory from " + stateBefore.directory +
                   " to " + stateAfter.directory + notBack + "relative paths change with it");
    }
    if (stateAfter.x87 != stateBefore.x87) {
        AddFinding(std::string(name) + " changed the x87 FPU control word from " + Hex4(stateBefore.x87) +
                   " to " + Hex4(stateAfter.x87) + X87Change(stateBefore.x87, stateAfter.x87) + notBack +
                   "floating point changes with it");
    }
    // MXCSR's low six bits are sticky exception flags that any division may raise, not settings.
    const uint32_t mxcsrBefore = stateBefore.mxcsr & kMxcsrControls,
                   mxcsrAfter = stateAfter.mxcsr & kMxcsrControls;
    if (mxcsrAfter != mxcsrBefore) {
        AddFinding(std::string(name) + " changed the SSE control register MXCSR from " + Hex4(mxcsrBefore) +
                   " to " + Hex4(mxcsrAfter) + MxcsrChange(mxcsrBefore, mxcsrAfter) + notBack +
                   "floating point changes with it");
    }
    for (const std::string& outside : TakeOutsideCalls()) {
        AddFinding(outside);
    }

    const int off = static_cast<int>(registers.espAfter - registers.espBefore);
    unsigned hostBytes = 0;
    std::string hostNames;
    for (const HostCall& call : g_hostCalls) {
        hostBytes += call.argBytes;
        if (hostNames.find(call.name) == std::string::npos) {
            hostNames += (hostNames.empty() ? "" : ", ") + std::string(call.name);
        }
    }
    const std::string n = std::to_string(off < 0 ? -off : off);
    if (off < 0 && static_cast<unsigned>(-off) == argBytes) {
        AddFinding(std::string(name) + " left its " + n +
                   " bytes of arguments on the stack (the stack pointer " + "was " + n +
                   " bytes low after it returned): it is compiled cdecl, and the host calls it " +
                   "as stdcall; declare the entry points __stdcall (WINAPI)");
    } else if (off < 0) {
        AddFinding(std::string(name) + " took " + std::to_string(argBytes + off) +
                   " bytes of arguments off the stack where it has " + std::to_string(argBytes) +
                   " (the stack pointer was " + n + " bytes low after it returned)");
    } else if (off > 0) {
        AddFinding(std::string(name) + " returned with the stack pointer " + n + " bytes too high" +
                   (hostBytes != 0 && off % 4 == 0 && static_cast<unsigned>(off) <= hostBytes
                        ? ": the arguments of host procedures it called (" + hostNames +
                              ") came off the stack twice, as when the plug-in declares them cdecl"
                        : std::string(": it took more than its ") + std::to_string(argBytes) +
                              " bytes of arguments off the stack"));
    }
    std::string changed;
    const struct {
        const char* reg;
        bool same;
    } kept[] = {{"EBX", registers.ebx == kMarkEbx},
                {"ESI", registers.esi == kMarkEsi},
                {"EDI", registers.edi == kMarkEdi},
                {"EBP", registers.ebp == registers.savedEbp}};
    for (const auto& k : kept) {
        if (!k.same) {
            changed += (changed.empty() ? "" : ", ") + std::string(k.reg);
        }
    }
    if (!changed.empty()) {
        AddFinding(
            std::string(name) + " returned with " + changed +
            " changed, which a stdcall procedure keeps for its caller" +
            (hostNames.empty()
                 ? std::string()
                 : " (a stack left off by host procedures called as cdecl does this, and so does a "
                   "write past the end of a buffer on the stack, which lies below the saved registers)"));
    }
    findings = std::move(*callFindings);
    g_findings = outerFindings;
    g_hostCalls.clear();
    return result;
}

// Sends FreeLibrary itself through the thunk as if it were an entry point with one argument, so
// that the plug-in's detach code runs under the same checks. The guard must still be armed for a
// crash in it to be reported. DllMain runs only if this gives up the last reference to the DLL.
std::vector<std::string> UnloadGuarded(HMODULE plugin) {
    std::vector<std::string> findings;
    g_unloading = true;
    CallEntryPoint("the plug-in's DllMain at unload (DLL_PROCESS_DETACH, in FreeLibrary)",
                   reinterpret_cast<void*>(FreeLibrary),
                   {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(plugin))}, findings);
    g_unloading = false;
    return findings;
}

} // namespace parvex_host
