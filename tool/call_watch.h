// What one call into a plug-in leaves behind: windows, GDI objects and heap blocks that it made and did not
// let go of, and the host string slots that it filled against the host's rules. The import watch counts
// what it makes and frees; windows are counted as they are live.
#pragma once

#include "standin/import_watch.h"
#include "standin/standin_host.h"

#include <string>
#include <vector>

#include <windows.h>

namespace standin {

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
    // After it: what `entry` left behind beyond the blocks in `slots`, and how it filled the slots.
    std::vector<std::string> End(const std::string& entry, const std::vector<SlotUse>& slots);
    // Whether the plug-in freed this block with GlobalFree since Begin.
    bool GlobalFreed(const void* block) const;
    // Everything the plug-in has made through its imports, and what it still holds.
    ImportWatch& Imports() { return imports_; }

  private:
    HMODULE plugin_;
    ImportWatch imports_;
    unsigned long mark_ = 0;
    std::vector<HWND> windowsBefore_;
};

} // namespace standin
