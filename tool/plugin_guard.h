// Calls into a plug-in the way a careful host makes them: each entry point through a small thunk that
// notes the stack pointer and the registers a stdcall procedure must keep, inside an exception frame of its
// own, with a watchdog for a time limit. A crash or an expired limit is reported and ends the process at
// once with status 1; what the thunk saw is handed back as findings.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <windows.h>

namespace parvex_host {

// Where a report goes before the process ends (the tool prints it to stderr and flushes its output).
using FaultSink = std::function<void(const std::string&)>;

// Arms the handlers for calls into `plugin`: an exception frame around each call, a vectored handler for
// faults in the plug-in's own code (which Wine may otherwise swallow inside a window procedure), the
// process's last-chance filter, a thread that reports a stack overflow (the faulting thread has no stack
// left to do it), the C runtime's SIGABRT (abort, and std::terminate through it) and its exit, when the
// tool did not choose it. `timeoutMs` 0: no limit.
void ArmGuard(HMODULE plugin, FaultSink sink, DWORD timeoutMs);
void DisarmGuard();

// The exit status of a run whose crash report itself crashed, which the run's parent says.
constexpr unsigned kReportFailedStatus = 0x7a11;

// Reports `text` through the sink and ends the process at once with status 1.
[[noreturn]] void EndRun(const std::string& text);

// Memory behind a block that the host hands over, which the plug-in must not touch (a page without
// access): a fault there is said as a read or write past the block's end, `what` naming the block.
void GuardRegion(const void* blockEnd, const void* guardEnd, std::string what);
// A block of the host's that the plug-in freed, kept without access: a fault in it is said as a use after
// free, `freedBy` naming the call that freed it and where.
void GuardFreedRegion(const void* begin, const void* end, std::string what, std::string freedBy);
// The region that starts (or whose block ends) at `at` is watched no more.
void UnguardRegion(const void* at);
void ClearGuardRegions();

// The tool's own waits inside a call (finding and pressing a window), which --timeout does not count.
void PauseCallClock();
void ResumeCallClock();

// FreeLibrary inside the guard: a fault in the plug-in's DllMain or in its static destructors is reported
// (Wine's loader would swallow it); what else that call broke comes back.
std::vector<std::string> UnloadGuarded(HMODULE plugin);

// "Parvex.dll+0x1a2b", or "kernel32.dll+0x..." for an address in another module, followed by the
// function, file and line where the module's symbols tell them; a return address is placed at its call.
std::string PlaceOf(const void* address, bool returnAddress = false);

// One call of a stdcall entry point with 32-bit arguments. Rule breaks that the thunk saw (the stack
// pointer or a kept register changed, a host procedure called as cdecl) are appended to `findings`.
uint32_t CallEntryPoint(const char* name, void* proc, std::initializer_list<uint32_t> args,
                        std::vector<std::string>& findings);

// The host procedures report each call here, first thing: `name` and its argument bytes, with the
// procedure's frame (the address of its return address) so that the caller's treatment of the stack shows.
// False for a call from another thread than the host's, or after the call that the plug-in was in had
// returned: such a call is noted, not credited to any call, and reported by TakeOutsideCalls.
bool HostProcedureCalled(const char* name, unsigned argBytes, void* const* frame);
void HostProcedureReturned();
// A rule that a host procedure saw broken (a null text), for the findings of the call running now.
void HostProcedureMisused(const std::string& finding);
// The host procedures called outside a call since the last time, one line each.
std::vector<std::string> TakeOutsideCalls();

// The entry point running now, or null.
const char* CurrentEntryPoint();
// While an entry point runs, where on the stack its return address lies: the top of its frame. Null
// between calls.
const void* EntryReturnSlot();

} // namespace parvex_host
