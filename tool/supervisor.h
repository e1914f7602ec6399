// The run in a process of its own under a small parent, so that every end of it is said: an end that the
// run could not report itself (the heap found damaged, a fail-fast end, an exception no handler saw, the C
// runtime's own fatal exits, Wine ending the process) reaches the parent as an exit status other than 0, 1
// and 2, and the parent says what it means, with the call that was running, and ends with 1.
#pragma once

#include <string>

namespace parvex_host {

// In the parent: runs this same command line as the run and gives the status to end with. In the run
// itself: returns -1 at once, and the run goes on.
int SuperviseRun();

// What the run is doing now ("nbExecAction", "the plug-in's DllMain at load ..."), for the parent to name
// should the process end without a word; null between calls.
void SayRunning(const char* what);

// What an exit status other than 0, 1 and 2 means.
std::string ExitStatusMeaning(unsigned long status);

} // namespace parvex_host
