// The command line, script lines and [name] references, parsed; see parse.h.
#include "tool/parse.h"

#include <algorithm>
#include <limits>

namespace parvex_host {

namespace {

// Only A to Z are changed, whatever the locale, so the bytes of UTF-8 letters beyond ASCII are
// compared as they stand.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Takes an offset from 0 and says it from 1. It counts bytes, so a UTF-8 letter beyond ASCII
// before the spot moves the column by more than one.
std::string Column(std::size_t index) {
    return "column " + std::to_string(index + 1);
}

// Reads one script line into `line`; gives an empty message when it parses, else what is wrong.
class LineReader {
  public:
    explicit LineReader(std::string_view text) : text_(text) {}

    // Like the other At... tests, this moves past blanks but consumes nothing else, so Position()
    // right after one is where the next word or text starts.
    bool AtEnd() {
        SkipBlanks();
        return pos_ == text_.size();
    }

    // True for an empty rest as well, so blank lines are skipped like comments. ParseLine asks
    // this at the start of a line alone: a ; or // further on is no comment.
    bool AtComment() {
        SkipBlanks();
        const std::string_view rest = text_.substr(pos_);
        return rest.empty() || rest[0] == ';' || rest.substr(0, 2) == "//";
    }

    bool AtQuote() {
        SkipBlanks();
        return pos_ < text_.size() && text_[pos_] == '"';
    }

    std::size_t Position() const { return pos_; }

    // A run of characters up to a blank; a quote right after it is an error.
    std::string Word(std::string& error) {
        SkipBlanks();
        const std::size_t start = pos_;
        while (pos_ < text_.size() && !IsBlank(text_[pos_]) && text_[pos_] != '"') {
            ++pos_;
        }
        // For Foo"x" the scan stops at offset 3, and the error names column 4. The word is
        // returned even so; callers must look at `error`.
        if (pos_ < text_.size() && text_[pos_] == '"') {
            error = Column(pos_) + ": a blank must come between " +
                    std::string(text_.substr(start, pos_ - start)) + " and the quote";
        }
        return std::string(text_.substr(start, pos_ - start));
    }

    // A text in double quotes, "" standing for one quote; a blank or the line's end must follow it.
    std::string Quoted(std::string& error) {
        SkipBlanks();
        // Steps over the opening quote without looking at it, so the caller must have had true
        // from AtQuote() first.
        const std::size_t open = pos_++;
        std::string text;
        for (;;) {
            if (pos_ >= text_.size()) {
                error = "the quote in " + Column(open) + " is not closed";
                return {};
            }
            const char c = text_[pos_++];
            if (c != '"') {
                text += c;
            } else if (pos_ < text_.size() && text_[pos_] == '"') {
                // The second quote of a pair is consumed here, or the next round would take it for
                // the closing one: "a""b" reads as a"b.
                text += '"';
                ++pos_;
            } else {
                break;
            }
        }
        if (pos_ < text_.size() && !IsBlank(text_[pos_])) {
            error = Column(pos_) + ": a blank must follow the quote that closes the text in " + Column(open);
        }
        return text;
    }

    // --press or --close, which may end an action's line.
    bool AtAnswer() {
        SkipBlanks();
        const std::string_view rest = text_.substr(pos_);
        // The word must end there, so --pressed does not count. A quote right after it does count,
        // so that --press"Done" goes on to Word, which reports the missing blank.
        const auto isWord = [&](std::string_view word) {
            return rest.substr(0, word.size()) == word &&
                   (rest.size() == word.size() || IsBlank(rest[word.size()]) || rest[word.size()] == '"');
        };
        return isWord("--press") || isWord("--close");
    }

    // The texts up to the line's end (or, on an action's line, up to --press or --close), all quoted.
    std::vector<std::string> Texts(std::string& error, bool answerMayFollow) {
        std::vector<std::string> texts;
        // Quoted's result is pushed even when it fails; the test of `error` then ends the loop,
        // and ParseLine drops the line.
        while (error.empty() && !AtEnd() && !(answerMayFollow && AtAnswer())) {
            if (!AtQuote()) {
                const std::size_t at = pos_;
                const std::string word = Word(error);
                // Replaces whatever Word may have put in `error`: that the text lacks its quotes
                // is the more useful message.
                error = Column(at) + ": a text goes in double quotes: \"" + word + "\"";
                break;
            }
            texts.push_back(Quoted(error));
        }
        return texts;
    }

  private:
    void SkipBlanks() {
        while (pos_ < text_.size() && IsBlank(text_[pos_])) {
            ++pos_;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Gives an empty message when the line parses; `skip` tells a blank or comment line.
std::string ParseLine(std::string_view text, ScriptLine& line, bool& skip) {
    LineReader reader(text);
    skip = reader.AtComment();
    if (skip) {
        return {};
    }
    // Checked before Word, which would stop at once on the quote and complain about an empty word
    // in front of it.
    if (reader.AtQuote()) {
        return "a line starts with an action's name or ID, or with exec, edit, set or expect";
    }
    std::string error;
    const std::string first = reader.Word(error);
    if (!error.empty()) {
        return error;
    }
    // The keywords match in any letter case and come before action names, so an action that is
    // itself called set is reached with: exec set.
    if (EqualIgnoringCase(first, "exec") || EqualIgnoringCase(first, "edit")) {
        line.step = EqualIgnoringCase(first, "exec") ? Step::Exec : Step::Edit;
        if (reader.AtEnd() || reader.AtQuote()) {
            return first + " needs an action's name or ID before its texts";
        }
        line.word = reader.Word(error);
    } else if (EqualIgnoringCase(first, "set")) {
        line.step = Step::Set;
        if (reader.AtEnd() || reader.AtQuote()) {
            return "set needs a variable's name and its text: set NAME \"TEXT\"";
        }
        // AtEnd() above has already skipped the blanks, so this is the name's first character,
        // kept for the message because Word moves on.
        const std::size_t at = reader.Position();
        line.word = reader.Word(error);
        if (error.empty() && !IsVariableName(line.word)) {
            return Column(at) + ": a variable's name is made of letters, digits and _, not " + line.word;
        }
    } else if (EqualIgnoringCase(first, "expect")) {
        line.step = Step::Expect;
    } else {
        // No keyword: the first word is the action itself, so Foo "a" parses like exec Foo "a".
        line.step = Step::Exec;
        line.word = first;
    }
    if (!error.empty()) {
        return error;
    }
    // On set and expect lines --press and --close do not end the texts; Texts refuses them there
    // as unquoted words. The branch for an answer below is thus entered for exec and edit alone.
    line.texts = reader.Texts(error, line.step == Step::Exec || line.step == Step::Edit);
    if (!error.empty()) {
        return error;
    }
    if (reader.AtAnswer()) {
        const std::size_t at = reader.Position();
        const std::string option = reader.Word(error);
        if (option == "--close") {
            line.close = true;
        } else if (!reader.AtQuote()) {
            return Column(at) + ": --press needs the button's caption in quotes: --press \"Done\"";
        } else {
            line.press = true;
            line.pressed = reader.Quoted(error);
        }
        // Only one answer fits on a line: --close --press "Done" fails here, at the column of
        // --press.
        if (error.empty() && !reader.AtEnd()) {
            return Column(reader.Position()) + ": nothing may follow " + option +
                   (line.press ? " \"TEXT\"" : "");
        }
    }
    if (!error.empty()) {
        return error;
    }
    // The number of texts is checked last, so a broken quote or a stray word is reported before a
    // wrong count.
    if (line.step == Step::Set && line.texts.size() != 1) {
        return "set needs a variable's name and one text: set NAME \"TEXT\"";
    }
    if (line.step == Step::Expect && line.texts.size() != 2) {
        return "expect needs two texts: expect \"ACTUAL\" \"EXPECTED\"";
    }
    return {};
}

} // namespace

// Orders names by their lower-case form, so the map treats Name and NAME as one key, and [name]
// finds either.
bool IgnoringCase::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return Lower(x) < Lower(y); });
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes must be compared first: std::equal gets no end for `b` and would read past a
    // shorter one.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IsVariableName(std::string_view name) {
    // all_of is true for an empty range, hence the separate test. Substitute scans with the same
    // IsNameCharacter, so whatever name set accepts can be written as [name].
    return !name.empty() && std::all_of(name.begin(), name.end(), IsNameCharacter);
}

// Goes through the arguments once, filling `options`, then checks how they fit together; options
// may therefore come before or after the command. When an error is returned, `options` is left
// partly filled.
std::string ParseArguments(const std::vector<std::string>& args, Options& options) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The first free argument is the command, later ones its operands. A single dash makes no
        // option, so a negative action ID such as -5 lands here, as does everything after a bare
        // "--".
        if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            (options.command.empty() ? options.command : options.operands.emplace_back()) = arg;
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help") {
            // Returns at once, past the checks below, so --help works without a command. An error
            // in an argument before it still comes first.
            options.command = "help";
            return {};
        } else if (arg == "--plugin" || arg == "--screenshot") {
            if (i + 1 == args.size()) {
                return arg + " needs a file name";
            }
            (arg == "--plugin" ? options.plugin : options.screenshot) = args[++i];
        } else if (arg == "--timeout") {
            const std::string value = i + 1 < args.size() ? args[++i] : "";
            // The order matters: stoul runs only on one to nine digits, so it cannot throw, and
            // 999999999 fits an unsigned. A missing value arrives as "" and gets the same message.
            // Zero is refused, since 0 in timeoutMs stands for no limit.
            if (value.empty() || value.size() > 9 ||
                !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                std::stoul(value) == 0) {
                return "--timeout needs a number of milliseconds (1 to 999999999)";
            }
            options.timeoutMs = static_cast<unsigned>(std::stoul(value));
        } else if (arg == "--trace") {
            options.trace = true;
        } else if (arg == "--press") {
            if (i + 1 == args.size()) {
                return "--press needs a button's caption";
            }
            options.press = args[++i];
            // An empty caption is refused because the checks below read an empty `press` as the
            // option not being given.
            if (options.press.empty()) {
                return "--press needs a button's caption";
            }
        } else if (arg == "--close") {
            options.close = true;
        } else if ((options.command == "exec" || options.command == "edit") && !options.operands.empty()) {
            // After the action: a text that merely starts with "--", such as a divider "-----".
            options.operands.push_back(arg);
        } else {
            return "unknown option " + arg;
        }
    }
    const std::string& command = options.command;
    const std::size_t n = options.operands.size();
    if (command.empty()) {
        return "no command given";
    }
    if (command != "actions" && command != "check" && command != "exec" && command != "edit" &&
        command != "script") {
        return "unknown command " + command;
    }
    const bool action = command == "exec" || command == "edit";
    if (!action && !options.screenshot.empty()) {
        return "--screenshot goes with exec and edit";
    }
    if (!action && (!options.press.empty() || options.close)) {
        return std::string(options.close ? "--close" : "--press") +
               " goes with exec and edit (a script's line says it after the action's texts)";
    }
    if (!options.press.empty() && options.close) {
        return "--press and --close: one way to end the window";
    }
    if ((!options.press.empty() || options.close) && !options.screenshot.empty()) {
        return "--screenshot closes the window itself: not with --press or --close";
    }
    if ((command == "actions" || command == "check") && n != 0) {
        return command + " takes nothing more";
    }
    if ((command == "exec" || command == "edit") && n == 0) {
        return command + " needs an action's name or ID";
    }
    if (command == "script" && n != 1) {
        return "script needs one file";
    }
    return {};
}

// On failure `lines` keeps those parsed before the bad one, so the caller must go by the result.
bool ParseScript(std::string_view script, std::vector<ScriptLine>& lines, ScriptError& error) {
    lines.clear();
    if (script.substr(0, 3) == "\xEF\xBB\xBF") {
        script.remove_prefix(3); // a byte-order mark that editors put before UTF-8
    }
    int number = 0;
    while (!script.empty() || number == 0) {
        ++number;
        const std::size_t end = std::min(script.find('\n'), script.size());
        std::string_view text = script.substr(0, end);
        // The last line may have no line break; `end` is then the size, and removing one character
        // more than is left would be undefined.
        script.remove_prefix(std::min(end + 1, script.size()));
        // In a file with CRLF line ends the \r is no blank to the reader: it would stick to the
        // last word or count as a character after a closing quote.
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
        ScriptLine line;
        // Skipped lines are counted too, so the number matches what an editor shows.
        line.number = number;
        bool skip = false;
        const std::string problem = ParseLine(text, line, skip);
        if (!problem.empty()) {
            error = {number, problem};
            return false;
        }
        if (!skip) {
            lines.push_back(std::move(line));
        }
    }
    return true;
}

// Values go in as they are and are not scanned again: a value that contains [x] keeps it. When
// this returns false, `out` holds the text up to the unknown name.
bool Substitute(std::string_view text, const Variables& variables, std::string& out, std::string& error) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '[') {
            out += text[i];
            continue;
        }
        // [[x] gives [x] as plain text: the pair becomes one bracket, and the rest is copied. With
        // [[[x] the third bracket starts a reference, giving [ and the value.
        if (i + 1 < text.size() && text[i + 1] == '[') {
            out += '[';
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < text.size() && IsNameCharacter(text[end])) {
            ++end;
        }
        // Catches [], [a b] and an unclosed [a. Only the bracket is written and the scan goes on
        // right behind it, so in "[a [x]" the [x] is still replaced. The size is tested before
        // text[end] is read.
        if (end == i + 1 || end == text.size() || text[end] != ']') {
            out += '['; // not a reference: the bracket stands as written
            continue;
        }
        const std::string name(text.substr(i + 1, end - i - 1));
        const auto found = variables.find(name);
        if (found == variables.end()) {
            error = "[" + name + "] has no value yet";
            return false;
        }
        out += found->second;
        // Leaves `i` on the closing bracket, which the loop's own step then passes.
        i = end;
    }
    return true;
}

bool ParseActionId(std::string_view word, int32_t& id) {
    const bool negative = !word.empty() && word[0] == '-';
    const std::string_view digits = word.substr(negative ? 1 : 0);
    // Ten digits hold every 32-bit value and cannot overflow the int64_t below. Leading zeros
    // count towards the ten, and a lone minus leaves no digits and fails. `id` is not touched on
    // failure.
    if (digits.empty() || digits.size() > 10 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    int64_t value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
    }
    // The sign is applied in 64 bits before the range check, so -2147483648 passes while
    // 2147483648 is refused.
    value = negative ? -value : value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    id = static_cast<int32_t>(value);
    return true;
}

} // namespace parvex_host
