// A plug-in that overruns its stack reaches the frames above its own: the thunk's return address and its
// exception registration. From then on nothing on the host thread's stack can be trusted, and Windows'
// dispatcher would walk the broken registration chain into garbage. So the tool checks that frame at every
// exception, writes every crash report on a thread of its own, and watches the host thread from there: a
// thread that ends inside a call, or stays in one with its frame wrecked, is reported too.
#pragma once

#include <cstdint>
#include <string>

#include <windows.h>

extern "C" {
// Set by the thunk for the call running now: the address of its exception registration (0 outside a
// call), what that registration's link must hold, and the cell that holds the call's return address.
extern volatile uintptr_t g_parvexGuardFrame;
extern volatile uintptr_t g_parvexGuardNext;
extern volatile uintptr_t g_parvexReturnSlot;
}

namespace parvex_host {

// How a report is made: from the exception (on the reporter's thread, with copies of the record and
// context), or from a text alone.
using FaultReport = void (*)(EXCEPTION_POINTERS* pointers);
using TextReport = void (*)(const std::string& text);

// Starts the reporter's thread, which also watches `hostThread` (the thread that calls the plug-in).
void StartWreckWatch(DWORD hostThread, FaultReport fault, TextReport text);
void StopWreckWatch();

// On the host thread: hands the exception to the reporter's thread and waits there for the process to end.
// False elsewhere, or when no reporter runs.
bool HandOffReport(EXCEPTION_POINTERS* pointers);

// A fault on the reporter's thread itself (the plug-in damaged the tool's memory too): a fixed line made
// without the heap, then the end of the process with status 1.
bool OnReporterThread();
[[noreturn]] void EmergencyReport(const char* entry, const EXCEPTION_RECORD& record);

// Whether the tool's frame above the running call is no longer as the thunk left it; allocates nothing.
bool FrameWrecked();
// Empty while the tool's frame above the running call is as the thunk left it, else what became of it.
std::string StackWreck();

// Whether `esp` lies outside the host thread's stack (its whole reservation).
bool OffTheHostStack(uintptr_t esp);

// On the host thread during a call: whether an exception registration of the plug-in's own (its handler in
// [base, end)) stands between the thread's newest one and the thunk's, so that the plug-in may handle the
// exception itself.
bool PluginHandlerBelowGuard(uintptr_t base, uintptr_t end);

} // namespace parvex_host
