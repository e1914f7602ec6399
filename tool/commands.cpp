// parvex-host's commands (actions, check, exec, edit, script): each checks its action and texts against
// what the plug-in registered, runs it in a session, and prints the outcome and every rule it broke.
#include "tool/commands.h"

#include "tool/messages.h"
#include "tool/session.h"

#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>

#include <windows.h>

namespace parvex_host {

using standin::PathBesideExecutable;

namespace {

// A text with its control bytes written as C writes them, and each line feed as `newline`.
std::string Escaped(const std::string& text, const char* newline) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += newline;
        } else if (c < 32) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A slot's text in quotes, with line breaks and other control bytes made visible.
std::string Visible(const std::string& text) {
    return Escaped(text, "\\n\n                ");
}

// A text within one line of a message: line breaks and other control bytes written as C writes them.
std::string OneLine(const std::string& text) {
    return Escaped(text, "\\n");
}

// Fills a label to 16 characters, so "title" gets 11 blanks. A label of 16 or more gets a single
// blank; without that case the unsigned subtraction would wrap round to a huge count.
std::string Padded(const std::string& label) {
    return label + std::string(label.size() < 16 ? 16 - label.size() : 1, ' ');
}

// Keeps a null slot apart from an empty one: the first shows as (null), the second as a pair of
// quotes.
std::string Shown(const std::optional<std::string>& slot) {
    return slot ? "\"" + *slot + "\"" : "(null)";
}

// Says what is wrong: the one line on stderr.
int Fail(std::ostream& err, const std::string& message) {
    err << MessageLines(message);
    return 1;
}

// Each rule the plug-in broke, one line each; status 1.
int Broke(std::ostream& err, const std::vector<std::string>& problems) {
    for (const std::string& problem : problems) {
        err << MessageLines(problem);
    }
    return 1;
}

// With neither flag the answer keeps its default kind. Press is tested first, but the two do not
// meet: ParseArguments refuses the pair, and a script line may end in only one of them.
Answer AnswerOf(bool press, const std::string& caption, bool close) {
    Answer answer;
    if (press) {
        answer.kind = Answer::Kind::Press;
        answer.caption = caption;
    } else if (close) {
        answer.kind = Answer::Kind::Close;
    }
    return answer;
}

// The action and its texts, checked against what the plug-in registered. An edit may also come without
// texts: the host inserting a new action.
const AddActionCall* CheckedAction(const Description& description, const std::string& word, Step step,
                                   std::size_t textCount, std::string& error) {
    // On a miss the text in `error` is whatever FindAction put there; the callers print it as it
    // is.
    const AddActionCall* action = FindAction(description, word, error);
    if (action == nullptr) {
        return nullptr;
    }
    // For an action of 4 parameters, exec passes with 4 texts only, while edit passes with 4 or 0.
    // Edit with 3 gives "takes 4 parameters (or none, for a new action), 3 given".
    if (textCount == action->paramCount || (step == Step::Edit && textCount == 0)) {
        return action;
    }
    error = action->name + " takes " + std::to_string(action->paramCount) + " parameter" +
            (action->paramCount == 1 ? "" : "s") +
            (step == Step::Edit ? " (or none, for a new action)" : "") + ", " + std::to_string(textCount) +
            " given";
    return nullptr;
}

// Prints the registration as it was received, without judging it; ActionProblems does that for the
// check command.
void PrintActions(const Description& description, std::ostream& out) {
    out << Padded("title") << Shown(description.title) << "\n";
    out << Padded("author") << Shown(description.author) << "\n";
    out << Padded("plug-in hint") << Shown(description.hint) << "\n";
    if (description.actions.empty()) {
        out << "\nthe plug-in registered no action\n";
    }
    for (const AddActionCall& action : description.actions) {
        std::string types;
        // The types are byte values, not characters, so each is printed as a number: the bytes 1
        // and 4 show as "1 4".
        for (unsigned char t : action.types) {
            types += (types.empty() ? "" : " ") + std::to_string(t);
        }
        out << "\n";
        out << Padded("action ID") << action.actionId << "\n";
        out << Padded("name") << "\"" << action.name << "\"\n";
        out << Padded("hint") << Visible(action.hint) << "\n";
        out << Padded("parameters") << action.paramCount << " (types " << (types.empty() ? "none" : types)
            << "; count given twice: " << action.paramCount << ", " << action.paramCount2 << ")\n";
    }
}

// What the plug-in keeps after a call: its own, until the host unloads it.
void PrintNotes(const std::vector<std::string>& notes, const std::string& prefix, std::ostream& out) {
    // Notes go to the normal output and leave the exit status alone, unlike the problems handed to
    // Broke.
    for (const std::string& note : notes) {
        out << prefix << "note: " << note << " (the plug-in's own until it is unloaded)\n";
    }
}

// What a run or an edit did, each line after `prefix`.
void PrintOutcome(const Outcome& outcome, const Screenshot& screenshot, const char* entryPoint,
                  const std::string& prefix, std::ostream& out) {
    // Lines on what the host did to the window come before the return value, since they happened
    // during the call. Variables and notes follow it.
    if (!outcome.answered.empty()) {
        out << prefix << "(the stand-in host " << outcome.answered << ")\n";
    }
    if (outcome.boxClosedByHost) {
        out << prefix << "(the stand-in host closed the box when its " << outcome.boxMilliseconds
            << " ms time-out elapsed: Wine's message box ignores time-outs)\n";
    }
    // A screenshot that was wanted but failed is not mentioned here: ScreenshotDone has already
    // ended the command in that case.
    if (screenshot.taken && screenshot.written) {
        out << prefix << "(screenshot of " << screenshot.width << " x " << screenshot.height
            << " pixels written to " << screenshot.path << "; the "
            << (screenshot.endedAsTimedOut ? "box was then closed as if by its time-out"
                                           : "window was then closed with its close box")
            << ")\n";
    }
    out << prefix << entryPoint << " returned " << outcome.result << "\n";
    for (const SetVariableCall& set : outcome.variables) {
        out << prefix << set.name << "=" << set.value << "\n";
    }
    PrintNotes(outcome.notes, prefix, out);
}

// Fails when a screenshot was wanted and not written.
bool ScreenshotDone(const Screenshot& screenshot, std::string& error) {
    // An empty path means that no screenshot was asked for, which counts as done.
    if (screenshot.path.empty() || (screenshot.taken && screenshot.written)) {
        return true;
    }
    // `taken` tells the two failures apart: a window was captured but its file could not be
    // written, or no window came at all.
    error = screenshot.taken ? "could not write " + screenshot.path
                             : "no window appeared for the screenshot " + screenshot.path;
    return false;
}

int ExecOrEdit(ToolHost& session, const Options& options, Step step, std::ostream& out, std::ostream& err) {
    // The first operand is the action and the rest are its texts. ParseArguments refuses exec and
    // edit without an operand, so begin() + 1 stays within the vector.
    const std::vector<std::string> texts(options.operands.begin() + 1, options.operands.end());
    std::string error;
    const AddActionCall* action =
        CheckedAction(session.Info(), options.operands[0], step, texts.size(), error);
    if (action == nullptr) {
        return Fail(err, error);
    }
    Screenshot screenshot{options.screenshot};
    const Answer answer = AnswerOf(!options.press.empty(), options.press, options.close);
    const Outcome outcome = step == Step::Exec ? session.Exec(*action, texts, screenshot, answer)
                                               : session.Edit(*action, texts, screenshot, answer);
    // Comes before PrintOutcome, so a failed screenshot ends the command with its own message and
    // nothing of the outcome is printed.
    if (!ScreenshotDone(screenshot, error)) {
        return Fail(err, error);
    }
    PrintOutcome(outcome, screenshot, step == Step::Exec ? "nbExecAction" : "nbEditAction", "", out);
    // The outcome is already printed at this point, so the user sees what the call did as well as
    // the rules it broke. Broken rules go before an answer that could not be given; only one of
    // the two is reported.
    if (!outcome.problems.empty()) {
        return Broke(err, outcome.problems);
    }
    if (!outcome.answerError.empty()) {
        return Fail(err, outcome.answerError);
    }
    if (step == Step::Exec) {
        if (outcome.variables.empty()) {
            out << "the plug-in set no variable\n";
        }
        return 0;
    }
    out << (outcome.handedBack ? "the plug-in handed the parameters back:\n"
                               : "the plug-in left the parameters as they were:\n");
    // Slots are numbered from 1, as in the script variables edit1, edit2 and so on.
    for (std::size_t i = 0; i < outcome.slotsAfter.size(); ++i) {
        out << Padded("parameter " + std::to_string(i + 1)) << Shown(outcome.slotsAfter[i]) << "\n";
    }
    return 0;
}

// --- script ---------------------------------------------------------------------------------------------

struct ScriptRun {
    // These references are not owned: the session, the file name and both streams must outlive the
    // run. RunSession fills the members by position, so their order matters there.
    ToolHost& session;
    const std::string& file;
    std::ostream& out;
    std::ostream& err;
    // Lives for the whole script. Set lines, the variables an exec or edit reports and the texts
    // left by an edit all write to it; Substitute reads it for later lines.
    Variables variables;

    int Fail(const std::string& message) { return parvex_host::Fail(err, message); }

    // Every message from here on names the line.
    void At(int line) { SetMessagePlace(file + ", line " + std::to_string(line)); }

    void Set(const std::string& prefix, const std::string& name, const std::string& value) {
        variables[name] = value;
        out << prefix << name << "=" << value << "\n";
    }

    int Run(const std::vector<ScriptLine>& lines) {
        // Every action and parameter count is checked before the first line runs.
        std::vector<const AddActionCall*> actions;
        // Adds one entry for every line, null for set and expect, so that actions[i] always
        // belongs to lines[i] in the second loop. The pointers are kept until the last line has
        // run, so the actions they point to must stay where they are.
        for (const ScriptLine& line : lines) {
            At(line.number);
            std::string error;
            const bool takesAction = line.step == Step::Exec || line.step == Step::Edit;
            actions.push_back(
                takesAction ? CheckedAction(session.Info(), line.word, line.step, line.texts.size(), error)
                            : nullptr);
            if (takesAction && actions.back() == nullptr) {
                return Fail(error);
            }
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            At(lines[i].number);
            const int status = RunLine(lines[i], actions[i]);
            // The first line that fails ends the script. The message place is then left as it is,
            // so findings printed at unload still name that line.
            if (status != 0) {
                return status;
            }
        }
        SetMessagePlace("");
        return 0;
    }

    int RunLine(const ScriptLine& line, const AddActionCall* action) {
        std::vector<std::string> texts;
        // References are replaced only now, not when the script is parsed, because their values
        // come from the lines that ran before. Substitute fills the new last element of `texts` in
        // place.
        for (const std::string& written : line.texts) {
            std::string error;
            if (!Substitute(written, variables, texts.emplace_back(), error)) {
                return Fail(error);
            }
        }
        const std::string prefix = "line " + std::to_string(line.number) + ": ";
        switch (line.step) {
        // ParseLine lets a set line through only with one text and an expect line only with two,
        // so these indexes exist.
        case Step::Set: Set(prefix, line.word, texts[0]); return 0;
        case Step::Expect:
            if (texts[0] != texts[1]) {
                return Fail("expected \"" + texts[1] + "\", found \"" + texts[0] + "\"");
            }
            out << prefix << "\"" << texts[0] << "\" as expected\n";
            return 0;
        case Step::Exec:
        case Step::Edit: break;
        }
        // Has no path, so a line of a script never asks for a screenshot.
        Screenshot none;
        const bool exec = line.step == Step::Exec;
        const Answer answer = AnswerOf(line.press, line.pressed, line.close);
        const Outcome outcome =
            exec ? session.Exec(*action, texts, none, answer) : session.Edit(*action, texts, none, answer);
        PrintOutcome(outcome, none, exec ? "nbExecAction" : "nbEditAction", prefix, out);
        // Stops before the variables are stored, so nothing from a call that broke a rule reaches
        // the table.
        if (!outcome.problems.empty()) {
            return Broke(err, outcome.problems);
        }
        if (!outcome.answerError.empty()) {
            return Fail(outcome.answerError);
        }
        // Stored directly and not through Set, because PrintOutcome has already printed these
        // lines.
        for (const SetVariableCall& set : outcome.variables) {
            variables[set.name] = set.value;
        }
        if (!exec) {
            out << prefix
                << (outcome.handedBack ? "the plug-in handed the parameters back\n"
                                       : "the plug-in left the parameters as they were\n");
            for (std::size_t i = 0; i < outcome.slotsAfter.size(); ++i) {
                // A null slot becomes an empty text here, since a variable has no null state.
                // After an edit of two parameters, a later line can read [edit1] and [edit2].
                Set(prefix, "edit" + std::to_string(i + 1), outcome.slotsAfter[i].value_or(""));
            }
        }
        return 0;
    }
};

// --- check -----------------------------------------------------------------------------------------------

// What the host relies on in each registered action.
std::vector<std::string> ActionProblems(const Description& description) {
    std::vector<std::string> problems;
    const auto& actions = description.actions;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const AddActionCall& action = actions[i];
        const std::string said = "action " + std::to_string(action.actionId) + " \"" + action.name + "\": ";
        if (action.paramCount != action.paramCount2) {
            problems.push_back(said + "hostAddAction was given two parameter counts that differ, " +
                               std::to_string(action.paramCount) + " and " +
                               std::to_string(action.paramCount2) + ": both are the number of parameters");
        }
        if (action.types.size() != action.paramCount) {
            problems.push_back(said + "its parameter types are " + std::to_string(action.types.size()) +
                               " bytes up to the zero byte, for " + std::to_string(action.paramCount) +
                               " parameters: one type byte for each");
        }
        for (unsigned char type : action.types) {
            if (type >= '0' && type <= '9') {
                problems.push_back(
                    said + "its parameter types hold the character \"" +
                    std::string(1, static_cast<char>(type)) + "\" (byte " + std::to_string(type) +
                    ") where a type is the byte value itself, such as " + std::to_string(type - '0') +
                    " (\"\\x0" + std::to_string(type - '0') + "\")");
                break;
            }
        }
        if (action.name.empty()) {
            problems.push_back(said + "the action has no name");
        }
        const std::string& hint = action.hint;
        const std::size_t breakAt = hint.find("\r\n");
        const bool oneBreak = breakAt != std::string::npos &&
                              hint.find_first_of("\r\n", breakAt + 2) == std::string::npos &&
                              hint.find_first_of("\r\n") == breakAt;
        if (!oneBreak) {
            problems.push_back(said +
                               "its hint is not two lines joined by one CR LF (the description, then the " +
                               "action as a script writes it): " + OneLine(hint));
        } else if (breakAt == 0 || breakAt + 2 == hint.size()) {
            problems.push_back(said + "one of its hint's two lines is empty");
        } else if (!EqualIgnoringCase(hint.substr(breakAt + 2, action.name.size()), action.name)) {
            problems.push_back(said + "its hint's second line does not start with the action's name");
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (actions[j].actionId == action.actionId) {
                problems.push_back(said + "the ID " + std::to_string(action.actionId) +
                                   " is registered twice (also for \"" + actions[j].name + "\")");
            }
            if (EqualIgnoringCase(actions[j].name, action.name)) {
                problems.push_back(said + "the name is registered twice, letter case aside (also as ID " +
                                   std::to_string(actions[j].actionId) + ", \"" + actions[j].name + "\")");
            }
        }
    }
    if (actions.empty()) {
        problems.push_back("the plug-in registered no action");
    }
    return problems;
}

int Check(const ToolHost& session, std::ostream& out, std::ostream& err) {
    // Starts from what went wrong during start-up and adds the findings on the actions, so that
    // one run lists both kinds together.
    std::vector<std::string> problems = session.StartProblems();
    out << "the seven entry points are exported under their stdcall names\n";
    const Description& description = session.Info();
    out << Padded("title") << Shown(description.title) << "\n";
    out << Padded("author") << Shown(description.author) << "\n";
    out << Padded("plug-in hint") << Shown(description.hint) << "\n";
    for (const AddActionCall& action : description.actions) {
        out << "action " << action.actionId << " \"" << action.name << "\", " << action.paramCount
            << " parameter" << (action.paramCount == 1 ? "" : "s") << "\n";
    }
    const std::vector<std::string> actionProblems = ActionProblems(description);
    problems.insert(problems.end(), actionProblems.begin(), actionProblems.end());
    if (problems.empty()) {
        out << "every check held: exports, registration, nbInitPlugIn's slots, the stack and what the calls "
               "left\n";
        return 0;
    }
    return Broke(err, problems);
}

// Reads and parses the whole script, so that a line that does not parse stops it before anything runs.
int ReadScript(const std::string& file, std::vector<ScriptLine>& lines, std::ostream& err) {
    // Binary mode keeps the bytes as they are: ParseScript removes the CR before a line feed
    // itself, and text mode on Windows would end the file at a byte 0x1A.
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) {
        return Fail(err, file + ": cannot be read");
    }
    std::ostringstream text;
    text << in.rdbuf();
    ScriptError error;
    if (!ParseScript(text.str(), lines, error)) {
        // The message names the file and line itself, because the message place is set only once
        // the script runs.
        return Fail(err, file + ", line " + std::to_string(error.line) + ": " + error.message);
    }
    return 0;
}

} // namespace

namespace {

int RunSession(ToolHost& session, const Options& options, const std::vector<ScriptLine>& lines,
               std::ostream& out, std::ostream& err) {
    PrintNotes(session.StartNotes(), "", out);
    // Has to come before the test of StartProblems: check lists those problems with its own, while
    // the other commands stop at them.
    if (options.command == "check") {
        return Check(session, out, err);
    }
    if (!session.StartProblems().empty()) {
        return Broke(err, session.StartProblems());
    }
    if (options.command == "actions") {
        PrintActions(session.Info(), out);
        return 0;
    }
    if (options.command == "script") {
        ScriptRun run{session, options.operands[0], out, err, {}};
        return run.Run(lines);
    }
    // Only exec and edit are left here, since ParseArguments lets no other command through.
    return ExecOrEdit(session, options, options.command == "exec" ? Step::Exec : Step::Edit, out, err);
}

} // namespace

int RunCommand(const Options& options, std::ostream& out, std::ostream& err) {
    std::vector<ScriptLine> lines;
    if (options.command == "script" && ReadScript(options.operands[0], lines, err) != 0) {
        return 1;
    }
    const std::string path = options.plugin.empty() ? PathBesideExecutable("Parvex.dll") : options.plugin;
    if (options.command == "check") {
        // Every entry point that is missing, not only the first.
        const std::vector<std::string> missing = MissingExportsOf(path);
        if (!missing.empty()) {
            return Broke(err, missing);
        }
    }
    bool unattended = !options.press.empty() || options.close || !options.screenshot.empty();
    for (const ScriptLine& line : lines) {
        unattended = unattended || line.press || line.close;
    }
    if (unattended) {
        WithoutWindowManager();
    }
    ToolHost session;
    std::string error;
    HostOptions host;
    host.timeoutMs = options.timeoutMs;
    host.trace = options.trace ? &out : nullptr;
    host.faults = &err;
    host.output = &out;
    if (!session.Start(path, host, error)) {
        return Fail(err, error);
    }
    const int status = RunSession(session, options, lines, out, err);
    // The host unloads the plug-in at its end, whatever the run came to.
    const std::vector<std::string> atUnload = session.Finish();
    for (const std::string& note : session.UnloadNotes()) {
        out << "note: " << note << "\n";
    }
    if (!atUnload.empty()) {
        Broke(err, atUnload);
        return 1;
    }
    return status;
}

} // namespace parvex_host
