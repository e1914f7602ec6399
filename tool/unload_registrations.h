// What Windows still keeps for a plug-in once FreeLibrary has unmapped it: window classes, hooks, window
// procedures and subclasses, exception filters and handlers, console handlers, waits, work items, exit
// procedures that point into the image it had, and the TLS and FLS indices and critical sections it never
// gave back. Live classes, windows, subclasses and the exception filter are asked of Windows (a class by
// name and module, a window's procedure); the rest, which Windows cannot be asked about, are counted from
// what the import watch saw made and undone. Each finding is then undone by the tool, where it can be, so
// that the host itself goes on to its end.
#pragma once

#include "standin/import_watch.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>

namespace parvex_host {

// The plug-in's image as it was mapped, kept from before its unload.
struct ImageRange {
    uintptr_t base = 0;
    uintptr_t end = 0;
    bool Holds(const void* address) const {
        const auto at = reinterpret_cast<uintptr_t>(address);
        return at >= base && at < end;
    }
};

// After FreeLibrary: each registration left pointing into `image`, with the call that made it and `when`
// (the host's call that was running at that serial, and its script line).
// `runtimes` tells what the C and C++ runtimes linked in made for themselves: a TLS index or a critical
// section in a block of theirs is no finding.
std::vector<std::string>
RegistrationsLeft(const standin::ImportWatch& imports, const ImageRange& image,
                  const std::function<std::string(unsigned long serial)>& when,
                  const std::function<bool(const standin::MadeObject&)>& runtimes = {});

// Stops the plug-in's multimedia timers that are still set, so that none ticks into code that is gone: once
// its DllMain has run at unload, while its code is still mapped, and again after FreeLibrary. They stay
// recorded, and RegistrationsLeft names them.
void StopMultimediaTimers(const standin::ImportWatch& imports);

} // namespace parvex_host
