/*
 * Carries out one parsed command: it loads a plug-in, then lists its actions, runs or edits one of
 * them, or plays a script. RunCommand reads a script before a Session loads the plug-in, and the
 * Session keeps it loaded until the command returns. Action words and parameter counts pass
 * through CheckedAction before a call, and what the call did comes back as an Outcome for
 * PrintOutcome. In a script, ScriptRun carries variables from line to line, so a text can use what
 * earlier lines set. Results go to the output stream; a failure puts one line on the error stream
 * and gives status 1.
 */
#include "standin/tool_commands.h"

#include "standin/tool_session.h"

#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>

namespace standin {

namespace {

// A slot's text in quotes, with line breaks and other control bytes made visible.
std::string Visible(const std::string& text) {
    std::string out;
    // Read as unsigned char so that bytes above 127 are not negative; they would otherwise pass
    // the test for codes below 32 and be escaped.
    for (unsigned char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            // Shows the two characters \n, then really breaks the line and indents by 16 spaces,
            // so that the text continues under the column where Padded starts values.
            out += "\\n\n                ";
        } else if (c < 32) {
            // Room for the four characters of an escape and its zero byte: a tab, for instance,
            // becomes \x09.
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string Padded(const std::string& label) {
    // Fills up to a column of 16: "author" gets 10 spaces. A label of 16 characters or more still
    // gets one, so that it never runs into its value.
    return label + std::string(label.size() < 16 ? 16 - label.size() : 1, ' ');
}

std::string Shown(const std::optional<std::string>& slot) {
    // Keeps a null slot apart from an empty text, which shows as a pair of quotes.
    return slot ? "\"" + *slot + "\"" : "(null)";
}

// Says what is wrong: the one line on stderr.
int Fail(std::ostream& err, const std::string& message) {
    err << "parvex-host: " << message << "\n";
    return 1;
}

// The plug-in, loaded and started for as long as the command runs.
class Session {
  public:
    bool Start(const std::string& path, std::string& error) {
        return StartPlugin(path, plugin, description, error);
    }
    // Runs on every way out of RunCommand, also after a failed Start. StopPlugin puts the message
    // box import back before unloading. Pass a Session by reference, since a copy would stop the
    // same plug-in twice.
    ~Session() { StopPlugin(plugin); }

    Plugin plugin;
    // CheckedAction returns pointers into this list of actions, so it must not change while a
    // command is using one.
    Description description;
};

// The action and its texts, checked against what the plug-in registered. An edit may also come without
// texts: the host inserting a new action.
const AddActionCall* CheckedAction(const Description& description, const std::string& word, Step step,
                                   std::size_t textCount, std::string& error) {
    const AddActionCall* action = FindAction(description, word, error);
    if (action == nullptr) {
        return nullptr;
    }
    // With 5 registered parameters, an exec needs exactly 5 texts, while an edit may have 5 or
    // none. Two texts for an edit give "takes 5 parameters (or none, for a new action), 2 given".
    if (textCount == action->paramCount || (step == Step::Edit && textCount == 0)) {
        return action;
    }
    error = action->name + " takes " + std::to_string(action->paramCount) + " parameter" +
            (action->paramCount == 1 ? "" : "s") +
            (step == Step::Edit ? " (or none, for a new action)" : "") + ", " + std::to_string(textCount) +
            " given";
    return nullptr;
}

void PrintActions(const Description& description, std::ostream& out) {
    out << Padded("title") << Shown(description.title) << "\n";
    out << Padded("author") << Shown(description.author) << "\n";
    out << Padded("plug-in hint") << Shown(description.hint) << "\n";
    if (description.actions.empty()) {
        out << "\nthe plug-in registered no action\n";
    }
    for (const AddActionCall& action : description.actions) {
        std::string types;
        // The types are raw bytes, not readable text, so each is printed as a number: bytes 1 and
        // 2 show as "1 2". Unsigned char keeps values above 127 positive.
        for (unsigned char t : action.types) {
            types += (types.empty() ? "" : " ") + std::to_string(t);
        }
        out << "\n";
        out << Padded("action ID") << action.actionId << "\n";
        out << Padded("name") << "\"" << action.name << "\"\n";
        out << Padded("hint") << Visible(action.hint) << "\n";
        // Both counts that the plug-in passed are printed, so that a difference between them can
        // be seen; CheckedAction goes by the first.
        out << Padded("parameters") << action.paramCount << " (types " << (types.empty() ? "none" : types)
            << "; count given twice: " << action.paramCount << ", " << action.paramCount2 << ")\n";
    }
}

// What a run or an edit did, each line after `prefix`.
void PrintOutcome(const Outcome& outcome, const Screenshot& screenshot, const char* entryPoint,
                  const std::string& prefix, std::ostream& out) {
    if (outcome.boxClosedByHost) {
        out << prefix << "(the stand-in host closed the box when its " << outcome.boxMilliseconds
            << " ms time-out elapsed: Wine's message box ignores time-outs)\n";
    }
    // A screenshot that was wanted but failed prints nothing here; ExecOrEdit has already stopped
    // on it through ScreenshotDone.
    if (screenshot.taken && screenshot.written) {
        out << prefix << "(screenshot of " << screenshot.width << " x " << screenshot.height
            << " pixels written to " << screenshot.path << "; the "
            << (screenshot.endedAsTimedOut ? "box was then closed as if by its time-out"
                                           : "window was then closed with its close box")
            << ")\n";
    }
    out << prefix << entryPoint << " returned " << outcome.result << "\n";
    // Lists the calls in the order they were made, so a variable set twice appears twice.
    for (const SetVariableCall& set : outcome.variables) {
        out << prefix << set.name << "=" << set.value << "\n";
    }
}

// Fails when a screenshot was wanted and not written.
bool ScreenshotDone(const Screenshot& screenshot, std::string& error) {
    // An empty path means that no screenshot was asked for, which counts as done.
    if (screenshot.path.empty() || (screenshot.taken && screenshot.written)) {
        return true;
    }
    error = screenshot.taken ? "could not write " + screenshot.path
                             : "no window appeared for the screenshot " + screenshot.path;
    return false;
}

int ExecOrEdit(const Session& session, const Options& options, Step step, std::ostream& out,
               std::ostream& err) {
    // The first operand is the action's name or ID and the rest are its texts, so there must be at
    // least one operand.
    const std::vector<std::string> texts(options.operands.begin() + 1, options.operands.end());
    std::string error;
    const AddActionCall* action =
        CheckedAction(session.description, options.operands[0], step, texts.size(), error);
    if (action == nullptr) {
        return Fail(err, error);
    }
    Screenshot screenshot{options.screenshot};
    const Outcome outcome = step == Step::Exec ? ExecAction(session.plugin, *action, texts, screenshot)
                                               : EditAction(session.plugin, *action, texts, screenshot);
    // Checked before anything is printed: without its screenshot the command fails and shows no
    // outcome, although the action has already run by then.
    if (!ScreenshotDone(screenshot, error)) {
        return Fail(err, error);
    }
    PrintOutcome(outcome, screenshot, step == Step::Exec ? "nbExecAction" : "nbEditAction", "", out);
    if (step == Step::Exec) {
        if (outcome.variables.empty()) {
            out << "the plug-in set no variable\n";
        }
        return 0;
    }
    out << (outcome.handedBack ? "the plug-in handed the parameters back:\n"
                               : "the plug-in left the parameters as they were:\n");
    // Holds one entry for each registered parameter, even if the edit was started with no texts.
    // Numbering is from 1 for the reader.
    for (std::size_t i = 0; i < outcome.slotsAfter.size(); ++i) {
        out << Padded("parameter " + std::to_string(i + 1)) << Shown(outcome.slotsAfter[i]) << "\n";
    }
    return 0;
}

// --- script ---------------------------------------------------------------------------------------------

struct ScriptRun {
    // The references are borrowed from RunCommand, whose session, options and streams must outlive
    // this object.
    const Session& session;
    const std::string& file;
    std::ostream& out;
    std::ostream& err;
    Variables variables;

    int Fail(int line, const std::string& message) {
        // The qualification is needed: inside this struct the plain name finds this two-argument
        // member, which hides the function of the namespace.
        return standin::Fail(err, file + ", line " + std::to_string(line) + ": " + message);
    }

    void Set(const std::string& prefix, const std::string& name, const std::string& value) {
        variables[name] = value;
        out << prefix << name << "=" << value << "\n";
    }

    int Run(const std::vector<ScriptLine>& lines) {
        // Every action and parameter count is checked before the first line runs.
        std::vector<const AddActionCall*> actions;
        for (const ScriptLine& line : lines) {
            std::string error;
            const bool takesAction = line.step == Step::Exec || line.step == Step::Edit;
            // Set and expect lines get a null entry, so that actions[i] always belongs to
            // lines[i]. Null is therefore an error only for a line that takes an action.
            actions.push_back(takesAction ? CheckedAction(session.description, line.word, line.step,
                                                          line.texts.size(), error)
                                          : nullptr);
            if (takesAction && actions.back() == nullptr) {
                return Fail(line.number, error);
            }
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const int status = RunLine(lines[i], actions[i]);
            // The first line that fails ends the script with its status; what earlier lines did is
            // not undone.
            if (status != 0) {
                return status;
            }
        }
        return 0;
    }

    int RunLine(const ScriptLine& line, const AddActionCall* action) {
        std::vector<std::string> texts;
        for (const std::string& written : line.texts) {
            std::string error;
            // Substitution waits until the line runs, so it sees values set by the lines before
            // it: after set NAME "a", the text "[NAME]b" becomes "ab". The result is written
            // straight into the new element of texts.
            if (!Substitute(written, variables, texts.emplace_back(), error)) {
                return Fail(line.number, error);
            }
        }
        const std::string prefix = "line " + std::to_string(line.number) + ": ";
        switch (line.step) {
        // Relies on a set line having one text, and the case below on an expect line having two:
        // the value found, then the value expected.
        case Step::Set: Set(prefix, line.word, texts[0]); return 0;
        case Step::Expect:
            if (texts[0] != texts[1]) {
                return Fail(line.number, "expected \"" + texts[1] + "\", found \"" + texts[0] + "\"");
            }
            out << prefix << "\"" << texts[0] << "\" as expected\n";
            return 0;
        case Step::Exec:
        case Step::Edit: break;
        }
        // Its empty path means that Run starts no screenshot timer, so a window opened from a
        // script is not closed on that account.
        Screenshot none;
        const bool exec = line.step == Step::Exec;
        const Outcome outcome = exec ? ExecAction(session.plugin, *action, texts, none)
                                     : EditAction(session.plugin, *action, texts, none);
        PrintOutcome(outcome, none, exec ? "nbExecAction" : "nbEditAction", prefix, out);
        for (const SetVariableCall& set : outcome.variables) {
            // Stored directly and not through Set, because PrintOutcome has already printed these
            // values. If a name was set twice, the later value stays.
            variables[set.name] = set.value;
        }
        if (!exec) {
            out << prefix
                << (outcome.handedBack ? "the plug-in handed the parameters back\n"
                                       : "the plug-in left the parameters as they were\n");
            for (std::size_t i = 0; i < outcome.slotsAfter.size(); ++i) {
                // A null slot becomes an empty text, so a script cannot tell the two apart. Names
                // from an earlier edit stay: after an edit with 5 parameters and then one with 2,
                // edit3 to edit5 still hold the first one's texts.
                Set(prefix, "edit" + std::to_string(i + 1), outcome.slotsAfter[i].value_or(""));
            }
        }
        return 0;
    }
};

// Reads and parses the whole script, so that a line that does not parse stops it before anything runs.
int ReadScript(const std::string& file, std::vector<ScriptLine>& lines, std::ostream& err) {
    // Binary mode hands the parser the line ends as they are in the file, and a Ctrl-Z byte does
    // not end the reading early.
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) {
        return Fail(err, file + ": cannot be read");
    }
    std::ostringstream text;
    // For an empty file this sets the fail bit on text, which does no harm: str() still gives an
    // empty string to parse.
    text << in.rdbuf();
    ScriptError error;
    if (!ParseScript(text.str(), lines, error)) {
        return Fail(err, file + ", line " + std::to_string(error.line) + ": " + error.message);
    }
    return 0;
}

} // namespace

int RunCommand(const Options& options, std::ostream& out, std::ostream& err) {
    std::vector<ScriptLine> lines;
    // Only a script is read here, and before the plug-in is loaded, so a script with a bad line
    // never runs any plug-in code.
    if (options.command == "script" && ReadScript(options.operands[0], lines, err) != 0) {
        return 1;
    }
    Session session;
    std::string error;
    if (!session.Start(options.plugin.empty() ? PathBesideExecutable("Parvex.dll") : options.plugin, error)) {
        return Fail(err, error);
    }
    if (options.command == "actions") {
        PrintActions(session.description, out);
        return 0;
    }
    if (options.command == "script") {
        ScriptRun run{session, options.operands[0], out, err, {}};
        return run.Run(lines);
    }
    // Every command left at this point other than exec is treated as an edit, so a new command
    // needs its own branch above.
    return ExecOrEdit(session, options, options.command == "exec" ? Step::Exec : Step::Edit, out, err);
}

} // namespace standin
