// The one way parvex-host's messages reach stderr: each line starts "parvex-host: " and, while a script
// runs, the script's file and line, so that whatever a line brings about (a rule the plug-in broke, a
// crash, an expired time limit) leads back to it.
#pragma once

#include <string>

namespace parvex_host {

// "FILE, line N" while that line of a script is checked or runs; empty outside a script.
void SetMessagePlace(const std::string& place);
const std::string& MessagePlace();

// `message` as the tool writes it: every line of it prefixed, and ended by a line break.
std::string MessageLines(const std::string& message);

} // namespace parvex_host
