// How parvex-host's messages are worded into lines for stderr; see messages.h.
#include "tool/messages.h"

#include <algorithm>

namespace parvex_host {

namespace {

std::string g_place;

} // namespace

void SetMessagePlace(const std::string& place) {
    g_place = place;
}

const std::string& MessagePlace() {
    return g_place;
}

std::string MessageLines(const std::string& message) {
    const std::string prefix = "parvex-host: " + (g_place.empty() ? std::string() : g_place + ": ");
    std::string lines;
    // The <= lets an empty message, or the empty rest after a final line break, still give a line:
    // "a\n" becomes two lines, the second with the prefix alone. At the last line find gives npos,
    // which min cuts to the size.
    for (std::size_t start = 0; start <= message.size();) {
        const std::size_t end = std::min(message.find('\n', start), message.size());
        lines += prefix + message.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return lines;
}

} // namespace parvex_host
