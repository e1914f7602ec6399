// The copies a plug-in makes through its imports (strcpy, strcat, strncpy, memcpy, memmove, lstrcpyA,
// lstrcatA), watched in the runs of hostile: a copy into memory on the stack that reaches the entry
// point's return address overruns a fixed buffer there. It is said, with the place of the call, before the
// copy is made: once it is made, the stack that would have told whose buffer it was is gone.
#pragma once

#include <windows.h>

namespace parvex_host {

void WatchStackCopies(HMODULE plugin);

} // namespace parvex_host
