// The tool's frame above a call, checked; crash reports written off the host thread; see stack_wreck.h.
#include "tool/stack_wreck.h"

#include <atomic>
#include <cstdio>

extern "C" {
// volatile, so that each read takes the value from memory: the reporter's thread polls these while
// the host's thread is inside a call.
volatile uintptr_t g_parvexGuardFrame = 0;
volatile uintptr_t g_parvexGuardNext = 0;
volatile uintptr_t g_parvexReturnSlot = 0;
// Of this handler and the label below only the addresses are used here: they are what a sound
// frame holds in its handler field and in its return cell.
EXCEPTION_DISPOSITION __cdecl parvex_guard_frame_handler(EXCEPTION_RECORD*, void*, CONTEXT*, void*);
extern char parvex_call_return[];
}

namespace parvex_host {

namespace {

// A wrecked frame whose thread neither faults nor returns is reported after this long.
constexpr DWORD kWreckGraceMs = 1000;

HANDLE g_reporter = nullptr, g_handOff = nullptr, g_hostThreadHandle = nullptr;
std::atomic<bool> g_stop{false};
FaultReport g_faultReport = nullptr;
TextReport g_textReport = nullptr;
DWORD g_hostThreadId = 0, g_reporterId = 0;
uintptr_t g_stackLow = 0, g_stackHigh = 0; // the host thread's stack reservation
// The exception handed over: copies, since the host thread's stack is not to be trusted.
EXCEPTION_RECORD g_record;
// Filled, like g_record, before g_handOff is set and read after the reporter woke on it; that
// order is what makes the plain copies usable across the two threads.
CONTEXT g_context;

std::string Hex(uintptr_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
    return text;
}

// Reads through the kernel, so that a cell that is not there reads as false instead of faulting.
bool ReadCell(uintptr_t at, uintptr_t& value) {
    SIZE_T got = 0;
    return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(at), &value, sizeof value,
                             &got) &&
           got == sizeof value;
}

// Wakes for a handed-over exception, for the end of the host's thread, and otherwise every 100 ms,
// when it only looks at the frame of the running call.
DWORD WINAPI Reporter(void*) {
    DWORD wreckedSince = 0;
    uintptr_t wreckedFrame = 0;
    for (;;) {
        const HANDLE waits[] = {g_handOff, g_hostThreadHandle};
        // The event comes first in the array, so it wins when both are signalled. Without a handle
        // to the host's thread only the event is waited for, and the polling goes on.
        const DWORD woke = WaitForMultipleObjects(g_hostThreadHandle ? 2 : 1, waits, FALSE, 100);
        // Tested before `woke`, since StopWreckWatch wakes this thread through the same event;
        // otherwise a stop would be reported as a crash with an empty record.
        if (g_stop.load()) {
            return 0;
        }
        if (woke == WAIT_OBJECT_0) {
            EXCEPTION_POINTERS pointers{&g_record, &g_context};
            g_faultReport(&pointers);
        }
        const uintptr_t frame = g_parvexGuardFrame;
        if (woke == WAIT_OBJECT_0 + 1 && frame == 0) {
            return 0; // the host's thread ended with the process
        }
        if (woke == WAIT_OBJECT_0 + 1) {
            // Windows could deliver no exception to the thread (its stack pointer had left its stack), and
            // Wine ends such a thread.
            const std::string wreck = StackWreck();
            g_textReport(" ended the host's thread: an exception came that could not be delivered to it, "
                         "since its stack pointer had left its stack (as after an overrun of a buffer on the "
                         "stack)" +
                         (wreck.empty() ? std::string() : "; " + wreck));
        }
        // Outside a call the frame is 0, and StackWreck would take the unreadable address 0 for a
        // wrecked frame.
        const std::string wreck = frame != 0 ? StackWreck() : std::string();
        if (wreck.empty() || frame != wreckedFrame) {
            // The time starts anew while the frame is sound or when another frame is found
            // wrecked. The unsigned difference survives the counter's wrap: from 0xFFFFFF00 to
            // 0x00000300 is 0x400, 1024 ms, which is past the limit.
            wreckedSince = GetTickCount();
            wreckedFrame = wreck.empty() ? 0 : frame;
        } else if (GetTickCount() - wreckedSince >= kWreckGraceMs) {
            g_textReport(" neither returned nor crashed for " + std::to_string(kWreckGraceMs / 1000) +
                         " s after " + wreck);
        }
    }
}

} // namespace

void StartWreckWatch(DWORD hostThread, FaultReport fault, TextReport text) {
    // A second start while the reporter runs changes nothing, not even the two callbacks.
    if (g_reporter != nullptr) {
        return;
    }
    g_faultReport = fault;
    g_textReport = text;
    g_hostThreadId = hostThread;
    g_stop = false;
    MEMORY_BASIC_INFORMATION stack{};
    // The address of a local lies on the calling thread's stack, so the bounds can be taken only
    // when the host's thread calls. Otherwise they stay 0 and OffTheHostStack answers false.
    if (GetCurrentThreadId() == hostThread && VirtualQuery(&stack, &stack, sizeof stack) != 0) {
        uintptr_t self = 0;
        asm volatile("movl %%fs:0x18, %0" : "=r"(self));
        // AllocationBase is the bottom of the whole reservation, not of the pages committed so
        // far, so a stack that has yet to grow still counts as inside.
        g_stackLow = reinterpret_cast<uintptr_t>(stack.AllocationBase);
        g_stackHigh = reinterpret_cast<uintptr_t>(reinterpret_cast<const NT_TIB*>(self)->StackBase);
    }
    g_handOff = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_hostThreadHandle = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, hostThread);
    g_reporter = CreateThread(nullptr, 0, Reporter, nullptr, 0, &g_reporterId);
}

// The flag is set before the event, so the woken reporter sees it, and the thread is waited for
// before its handles are closed, since it waits on two of them. The reporter itself must not call
// this: it would wait for its own end.
void StopWreckWatch() {
    if (g_reporter == nullptr) {
        return;
    }
    g_stop = true;
    SetEvent(g_handOff);
    WaitForSingleObject(g_reporter, INFINITE);
    for (HANDLE handle : {g_reporter, g_handOff, g_hostThreadHandle}) {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
    g_reporter = g_handOff = g_hostThreadHandle = nullptr;
}

// Whether this thread holds the loader's lock (in DllMain, or in FreeLibrary): the reporter's thread would
// wait for it as soon as it asks which module an address lies in.
bool HoldsLoaderLock() {
    uintptr_t peb = 0;
    asm volatile("movl %%fs:0x30, %0" : "=r"(peb));
    // In a 32-bit process fs:0x30 holds the address of the PEB, and the pointer to the loader's
    // lock is at 0xa0 in it. A critical section's OwningThread holds a thread ID, not a handle.
    const auto* lock = *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(peb + 0xa0);
    return lock != nullptr &&
           reinterpret_cast<uintptr_t>(lock->OwningThread) == static_cast<uintptr_t>(GetCurrentThreadId());
}

// Returns false or not at all: once the exception is handed over, the host's thread sleeps here
// until the process ends.
bool HandOffReport(EXCEPTION_POINTERS* pointers) {
    if (g_reporter == nullptr || GetCurrentThreadId() != g_hostThreadId || HoldsLoaderLock()) {
        return false;
    }
    // Lets the copies be filled once in the life of the process, so nothing overwrites them while
    // the reporter reads.
    static std::atomic<bool> handed{false};
    if (!handed.exchange(true)) {
        g_record = *pointers->ExceptionRecord;
        // A nested record would still point into the host thread's stack, so the chain is cut.
        g_record.ExceptionRecord = nullptr;
        g_context = *pointers->ContextRecord;
        SetEvent(g_handOff);
    }
    for (;;) {
        Sleep(INFINITE);
    }
}

bool OnReporterThread() {
    return g_reporter != nullptr && GetCurrentThreadId() == g_reporterId;
}

void EmergencyReport(const char* entry, const EXCEPTION_RECORD& record) {
    // A static buffer, wsprintfA and WriteFile need neither the heap nor the C runtime's streams,
    // which may be what faulted.
    static char line[256];
    const int n =
        wsprintfA(line,
                  "parvex-host: %s crashed: exception 0x%08lx at 0x%08lx, and the report of it "
                  "faulted too: the plug-in had damaged the host's memory\r\n",
                  entry != nullptr ? entry : "the plug-in", static_cast<unsigned long>(record.ExceptionCode),
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(record.ExceptionAddress)));
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(n), &written, nullptr);
    TerminateProcess(GetCurrentProcess(), 1);
    for (;;) {
        Sleep(INFINITE);
    }
}

bool FrameWrecked() {
    const uintptr_t frame = g_parvexGuardFrame, slot = g_parvexReturnSlot;
    uintptr_t next = 0, handler = 0, returnTo = 0;
    // No call is running, so there is no frame to judge.
    if (frame == 0) {
        return false;
    }
    // The link lies at the frame's address and the handler 4 bytes above it. A registration that
    // cannot be read counts as wrecked, but a return cell that cannot be read does not.
    return !ReadCell(frame, next) || !ReadCell(frame + 4, handler) || next != g_parvexGuardNext ||
           handler != reinterpret_cast<uintptr_t>(parvex_guard_frame_handler) ||
           (slot != 0 && ReadCell(slot, returnTo) &&
            returnTo != reinterpret_cast<uintptr_t>(parvex_call_return));
}

// To be called only while g_parvexGuardFrame is not 0. It makes FrameWrecked's tests but keeps
// their results apart, so that the text can say which part was lost.
std::string StackWreck() {
    const uintptr_t frame = g_parvexGuardFrame, slot = g_parvexReturnSlot;
    uintptr_t next = 0, handler = 0, returnTo = 0;
    const bool linkRead = ReadCell(frame, next), handlerRead = ReadCell(frame + 4, handler);
    const bool returnRead = slot != 0 && ReadCell(slot, returnTo);
    const bool returnLost = returnRead && returnTo != reinterpret_cast<uintptr_t>(parvex_call_return);
    const bool registrationLost = !linkRead || !handlerRead || next != g_parvexGuardNext ||
                                  handler != reinterpret_cast<uintptr_t>(parvex_guard_frame_handler);
    if (!returnLost && !registrationLost) {
        return {};
    }
    std::string said = "it overran its stack into the host's frame above its own: ";
    if (returnLost) {
        // The raw value often shows the text that ran over it: "AAAA" reads 0x41414141.
        said += "the return address into the host now reads " + Hex(returnTo);
    }
    if (registrationLost) {
        said += std::string(returnLost ? " and " : "") + "the host's exception registration " +
                (linkRead && handlerRead ? Hex(next) + " " + Hex(handler) : std::string("cannot be read"));
    }
    return said + ", as after a text copied into a buffer on the stack that is too small for it";
}

bool OffTheHostStack(uintptr_t esp) {
    // The upper bound is exclusive: with a stack from 0x00030000 to 0x00130000, 0x0012FFFC is on
    // it and 0x00130000 is off it. An unknown stack never counts as left.
    return g_stackHigh != 0 && (esp < g_stackLow || esp >= g_stackHigh);
}

bool PluginHandlerBelowGuard(uintptr_t base, uintptr_t end) {
    const uintptr_t frame = g_parvexGuardFrame;
    uintptr_t self = 0; // the thread's own TIB, which fs:0x18 holds
    asm volatile("movl %%fs:0x18, %0" : "=r"(self));
    const auto* tib = reinterpret_cast<const NT_TIB*>(self);
    const auto low = reinterpret_cast<uintptr_t>(tib->StackLimit);
    auto record = reinterpret_cast<uintptr_t>(tib->ExceptionList);
    for (int i = 0; i < 4096 && record != frame; ++i) {
        // Only a sound chain, every registration above the last and below the thunk's, is walked.
        if (record < low || record + 8 > frame || (record & 3) != 0) {
            return false;
        }
        // The first cell is the link to the next older registration, the second its handler. The
        // chain's end mark 0xFFFFFFFF never gets here, as the alignment test above turns it away.
        const auto* registration = reinterpret_cast<const uintptr_t*>(record);
        if (registration[1] >= base && registration[1] < end) {
            return true;
        }
        // Older registrations lie higher on the stack. Demanding that also keeps a damaged chain
        // from leading the walk in a circle.
        if (registration[0] <= record) {
            return false;
        }
        record = registration[0];
    }
    return false;
}

} // namespace parvex_host
