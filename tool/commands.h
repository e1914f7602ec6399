// parvex-host's commands: actions, exec, edit and script, run on the calling thread.
#pragma once

#include "tool/parse.h"

#include <iosfwd>

namespace parvex_host {

// Loads the plug-in, runs the command and unloads it again. What the command prints goes to `out`; what
// went wrong goes to `err`, one line starting "parvex-host: ". Gives the exit status: 0, or 1 after an
// error (the plug-in unloaded and every window closed all the same).
int RunCommand(const Options& options, std::ostream& out, std::ostream& err);

} // namespace parvex_host
