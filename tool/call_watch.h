// What one call into a plug-in leaves behind, and what the plug-in still holds at its unload. After a call,
// only what hurts the host then is a finding: the host string slots filled against the host's rules, and a
// visible window left open. What the plug-in keeps (memory, GDI objects, hidden windows, kernel handles, its
// threads and timers) is its own until the host unloads it, so it is only a note; at unload, once
// FreeLibrary has run its static destructors, everything still held or running is a finding, with the call
// that made it. The import watch counts what it makes and frees; windows are counted as they are live.
#pragma once

#include "standin/import_watch.h"
#include "standin/standin_host.h"
#include "tool/runtime_made.h"
#include "tool/unload_registrations.h"

#include <string>
#include <vector>

#include <windows.h>

namespace parvex_host {

using standin::ImportWatch;
using standin::Slot;

// A host string slot as the host handed it over and as the call left it.
struct SlotUse {
    std::string name; // "title", "parameter 2", ...
    Slot before;
    Slot after;
};

// One at a time; the plug-in's imports are its own again when it goes.
class CallWatch {
  public:
    explicit CallWatch(HMODULE plugin);
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;

    // Before each call.
    void Begin();
    // After it: what `entry` broke in filling the slots or left open; in `notes`, what it made and still
    // holds or runs beyond the blocks in `slots`.
    std::vector<std::string> End(const std::string& entry, const std::vector<SlotUse>& slots,
                                 std::vector<std::string>& notes);
    // Before FreeLibrary: the plug-in's threads that still run are stopped where they are, since their code
    // is about to go.
    void StopThreads();
    // After FreeLibrary: everything the plug-in still held or ran, each with the call that made it; in
    // `notes`, what a DLL without symbols still had that its runtime may have made for itself.
    std::vector<std::string> AtUnload(std::vector<std::string>& notes);
    // Whether the plug-in freed this block with GlobalFree since Begin.
    bool GlobalFreed(const void* block) const;
    // Everything the plug-in has made through its imports, and what it still holds.
    ImportWatch& Imports() { return imports_; }

  private:
    // "in nbExecAction of FILE, line N": the host's call that made the serial-th watched call.
    std::string When(unsigned long serial) const;

    HMODULE plugin_;
    ImageRange image_;
    ImportWatch imports_;
    RuntimeMade runtime_; // what the runtimes linked in make for themselves, which is nobody's finding
    unsigned long mark_ = 0;
    std::vector<HWND> windowsBefore_;
    // Each call so far: the serials of the watched imports it made, and its entry point.
    struct Call {
        unsigned long first, last;
        std::string entry;
    };
    std::vector<Call> calls_;
};

} // namespace parvex_host
