// What parvex-host is asked to do: its command line, the lines of a script and the [name] references in
// their texts. Nothing here needs Windows, so the rules can be tested on their own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace parvex_host {

struct Options {
    std::string plugin; // empty: Parvex.dll beside the tool
    std::string command;
    std::vector<std::string> operands; // what follows the command: ACTION [PARAM...], or the script's file
    std::string screenshot;
    unsigned timeoutMs = 0; // --timeout: 0 for no limit
    bool trace = false;     // --trace
    std::string press;      // --press TEXT: the button to press in the first window shown
    bool close = false;     // --close: that window's close box instead
    // --fail-each: the command once per allocation, that one failing; --fail-only narrows the heaps to
    // those named (malloc, HeapAlloc, GlobalAlloc, LocalAlloc), empty for all of them.
    bool failEach = false;
    std::vector<std::string> failOnly;
    unsigned jobs = 0;     // --jobs N: runs side by side, 0 for one per processor
    std::string textsFile; // --texts FILE: the author's own texts for hostile, one a line
    // Not in the usage: what the sweep and hostile tell each run they start, in a process of its own.
    long failPoint = -1;     // --fail-point N: the Nth allocation fails; 0 counts them only
    std::string childReport; // --child-report FILE: where the run writes what its starter reads
    std::string paramsFrom;  // --params-from FILE: the action's texts, of any length, from a file
};

// The heaps that --fail-only may name, in the order the Guide gives them.
constexpr const char* kFailFamilies[] = {"malloc", "HeapAlloc", "GlobalAlloc", "LocalAlloc"};

// Empty when the arguments (without the program's name) are good, else what is wrong with them.
std::string ParseArguments(const std::vector<std::string>& args, Options& options);

enum class Step {
    Exec,   // [exec] ACTION "TEXT"...
    Edit,   // edit ACTION "TEXT"...
    Set,    // set NAME "TEXT"
    Expect, // expect "ACTUAL" "EXPECTED"
};

struct ScriptLine {
    int number = 0; // in the file, from 1
    Step step = Step::Exec;
    std::string word;               // the action's name or ID, or the variable's name
    std::vector<std::string> texts; // the quoted texts, "" read as ", [name] references still in them
    // After an action's texts: --press "TEXT" or --close, for the first window the call shows.
    bool press = false;
    std::string pressed;
    bool close = false;
};

struct ScriptError {
    int line = 0;
    std::string message;
};

// The lines that do something, in order; false with the first line that does not parse.
bool ParseScript(std::string_view script, std::vector<ScriptLine>& lines, ScriptError& error);

// Variable names are compared without regard to letter case.
struct IgnoringCase {
    bool operator()(const std::string& a, const std::string& b) const;
};
using Variables = std::map<std::string, std::string, IgnoringCase>;

bool EqualIgnoringCase(std::string_view a, std::string_view b);
// Letters, digits and underscores.
bool IsVariableName(std::string_view name);

// Replaces every [name] by the variable's value and every [[ by [; any other bracket stands as written.
// False, saying which, when a name has no value.
bool Substitute(std::string_view text, const Variables& variables, std::string& out, std::string& error);

// An action given by ID: a decimal number that fits 32 bits, with an optional minus sign.
bool ParseActionId(std::string_view word, int32_t& id);

} // namespace parvex_host
