// The plug-in's DllMain at load (inside LoadLibrary) and at unload (inside FreeLibrary) under a time limit:
// --timeout's, or 10 s without it, as long as the tool gives a window nobody answers. A DllMain that takes
// longer is named, with where it is, and the run ends. The loader's lock is held all that time, so the
// thread that watches was started before, and its report takes nothing the lock guards: no module lookup,
// no loading, only memory it reads itself.
#pragma once

#include <functional>
#include <string>

#include <windows.h>

namespace parvex_host {

constexpr DWORD kDllMainLimitMs = 10000;

// Starts the watching thread on the host's thread, before the plug-in is loaded; `say` writes a report
// before the process ends with status 1.
void StartDllMainWatch(std::function<void(const std::string&)> say);
void StopDllMainWatch();

// Around LoadLibrary (`module` null: whatever DLL the load brings in) and FreeLibrary (`module` the
// plug-in). `what` names the call in the report.
void DllMainBegins(const char* what, DWORD limitMs, HMODULE module);
void DllMainEnded();

} // namespace parvex_host
