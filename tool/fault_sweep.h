// --fail-each: a command run once to count what the plug-in allocates, then once per allocation with that
// one failing as Windows fails it, each run in a process of its own; and hostile: an action run with hostile
// texts in each parameter in turn. Both judge every run by the tool's rules and sum up what broke.
#pragma once

#include "tool/parse.h"

#include <iosfwd>
#include <string>

#include <windows.h>

namespace parvex_host {

int SweepFailures(const Options& options, std::ostream& out, std::ostream& err);
int HostileTexts(const Options& options, std::ostream& out, std::ostream& err);

// The heaps --fail-only names, as the import watch's families; all four without it.
unsigned FailFamilies(const Options& options);
// In a run with --fail-point: the failed call ("malloc(24)") and each place of its call chain in the DLL,
// written to the run's report as it happens.
void ReportInjection(const std::string& injection, HMODULE plugin);

// How long one run may take when --timeout is not given.
constexpr unsigned kRunTimeoutMs = 10000;

} // namespace parvex_host
