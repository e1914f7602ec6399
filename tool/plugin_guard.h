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

namespace standin {

// Where a report goes before the process ends (the tool prints it to stderr and flushes its output).
using FaultSink = std::function<void(const std::string&)>;

// Arms the handlers for calls into `plugin`: an exception frame around each call, a vectored handler for
// faults in the plug-in's own code (which Wine may otherwise swallow inside a window procedure) and the
// process's last-chance filter. `timeoutMs` 0: no limit.
void ArmGuard(HMODULE plugin, FaultSink sink, DWORD timeoutMs);
void DisarmGuard();

// "Parvex.dll+0x1a2b", or "kernel32.dll+0x..." for an address in another module, followed by the
// function, file and line where the module's symbols tell them; a return address is placed at its call.
std::string PlaceOf(const void* address, bool returnAddress = false);

// One call of a stdcall entry point with 32-bit arguments. Rule breaks that the thunk saw (the stack
// pointer or a kept register changed, a host procedure called as cdecl) are appended to `findings`.
uint32_t CallEntryPoint(const char* name, void* proc, std::initializer_list<uint32_t> args,
                        std::vector<std::string>& findings);

// The host procedures report each call here, first thing: `name` and its argument bytes, with the
// procedure's frame (the address of its return address) so that the caller's treatment of the stack shows.
void HostProcedureCalled(const char* name, unsigned argBytes, void* const* frame);
void HostProcedureReturned();

// The entry point running now, or null.
const char* CurrentEntryPoint();

} // namespace standin
