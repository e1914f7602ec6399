// What the C and C++ runtimes linked into a plug-in make for themselves through its imports, which is never
// the author's to free: libgcc's unwinder and emulated thread-local data, winpthreads, libstdc++ and the
// MinGW runtime's start-up, locks, buffers and tables. Told from the author's own by the function that made
// the call, from the DLL's symbols: a function of theirs makes it for itself, unless it is one that makes
// something for its caller (operator new, pthread_create, ...), whose object is the caller's. The runtimes
// make no GDI objects, windows or timers, and threads only when asked: those are always the author's.
#pragma once

#include "standin/import_watch.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

namespace parvex_host {

class RuntimeMade {
  public:
    // Reads the symbols from the DLL's file while it is loaded; they serve after its unload too.
    explicit RuntimeMade(HMODULE plugin);

    // Whether the DLL carries symbols to tell them apart by.
    bool HasSymbols() const { return !functions_.empty(); }
    // Whether the runtime made `made` for itself: a block, a kernel handle, a critical section, a TLS index.
    bool ForItself(const standin::MadeObject& made) const;
    // Whether `made` could be the runtime's own in a DLL without symbols that carries libstdc++ or
    // winpthreads (their names are in its data): a block, a lock, an event, a critical section, a TLS index.
    // Such a DLL cannot be judged.
    bool Ambiguous(const standin::MadeObject& made) const;

  private:
    struct Function {
        uint32_t rva;
        std::string name; // as a person writes it: without the C name's underscore, demangled
    };
    const BYTE* base_;
    bool carriesRuntime_ = false;
    std::vector<Function> functions_;
    std::vector<std::pair<uint32_t, uint32_t>> code_; // the code sections' RVAs, from and to
};

} // namespace parvex_host
