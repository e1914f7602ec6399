// The plug-in's threads at its unload, judged as Windows would judge them: its DllMain runs first, so that
// a thread it tells to stop at DLL_PROCESS_DETACH can do so, and only then are its threads looked at, while
// the loader still holds the DLL mapped. A thread that has ended, or has left the DLL's code for good (it
// returned from its start routine or called ExitThread, and its end waits for the loader's lock), is fine;
// one still in its code would run on in code that is about to go, and is stopped there, for good, before
// the DLL is unmapped.
#pragma once

#include "standin/import_watch.h"

#include <string>
#include <vector>

#include <windows.h>

namespace parvex_host {

// Before FreeLibrary: puts a procedure of the tool's in the loader's entry for the DLL in place of its
// entry point, which calls the plug-in's and then judges its threads at DLL_PROCESS_DETACH. False when the
// loader's entry cannot be found; the caller then stops the threads itself.
bool WatchDetach(HMODULE plugin, standin::ImportWatch& imports);

// After FreeLibrary: when the DLL is still loaded (a thread of it holds a reference of its own), waits a
// while for the thread to unload it through FreeLibraryAndExitThread.
void AwaitDetach();

// After FreeLibrary, for a thread of the plug-in that still runs: whether that is a finding, and why (the
// text after the thread's description). A thread that had left the DLL's code is none.
bool ThreadFinding(DWORD thread, std::string& why);

// The tool no longer watches the DLL (it is gone, or another run follows).
void ForgetDetach();

} // namespace parvex_host
