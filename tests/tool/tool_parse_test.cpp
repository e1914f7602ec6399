// The rules of parvex-host's command line and scripts, on their own.
#include "tool/parse.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using parvex_host::ParseScript;
using parvex_host::ScriptError;
using parvex_host::ScriptLine;
using parvex_host::Step;

// A step without a case of its own falls out of the switch and comes back as "?". No expected
// string in the tables holds that name, so such a step fails its comparison instead of passing for
// another one.
const char* StepName(Step step) {
    switch (step) {
    case Step::Exec: return "exec";
    case Step::Edit: return "edit";
    case Step::Set: return "set";
    case Step::Expect: return "expect";
    }
    return "?";
}

// A line as the tests compare it: "exec zk_Tandrel |Backup|Start|".
std::string Shown(const ScriptLine& line) {
    // The first bar comes after the word and one more after each text, so empty texts stay
    // visible: exec 1 "" "x" "" gives "1 exec 1 ||x||". A line without a word, as expect has,
    // leaves two blanks before the bar. Bars inside a text are not escaped, so a case whose text
    // held one would read like two texts.
    std::string shown = std::to_string(line.number) + " " + StepName(line.step) + " " + line.word + " |";
    for (const std::string& text : line.texts) {
        shown += text + "|";
    }
    // The flag decides, not the caption: a line parsed with press set and an empty caption would
    // still show " press=", and so differ from a line without --press.
    if (line.press) {
        shown += " press=" + line.pressed;
    }
    if (line.close) {
        shown += " close";
    }
    return shown;
}

// Parses a script that must be good and gives its lines in the form of Shown. The check is an
// EXPECT because gtest's ASSERT macros return without a value and so only compile in functions
// that return void. After a failed parse the function goes on and returns whatever lines were
// filled in, so the caller's comparison may fail as well; the first failure carries the parser's
// line and message.
std::vector<std::string> Parsed(const std::string& script) {
    std::vector<ScriptLine> lines;
    ScriptError error;
    EXPECT_TRUE(ParseScript(script, lines, error)) << "line " << error.line << ": " << error.message;
    std::vector<std::string> shown;
    for (const ScriptLine& line : lines) {
        shown.push_back(Shown(line));
    }
    return shown;
}

struct LineCase {
    // gtest builds the test's name from the label, so it must be made of letters, digits and
    // underscores and be unique within its table. The same holds for the labels of the other
    // tables.
    const char* label;
    const char* line;
    const char* parsed; // as Shown gives it, for line 1
};

// gtest finds this overload by the argument's type, so it has to stand in the same namespace as
// the struct. Without it a failure would print the parameter as raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.label;
}

class ScriptLines : public testing::TestWithParam<LineCase> {};

TEST_P(ScriptLines, ParseIntoAStepAWordAndTheTexts) {
    // Compares against a list of exactly one line, so a parse that yields no line, or splits the
    // input into two, fails too.
    EXPECT_EQ(Parsed(GetParam().line), std::vector<std::string>{GetParam().parsed});
}

// Inside a text a doubled quote stands for one: "Say ""yes""" reads as Say "yes", and """" is a
// text of a single quote. Quoting also decides what is an option: in the --press case the quoted
// "--close" stays a text, while the bare --press after it takes the caption. Keywords match in any
// case, but the action's name keeps the spelling it was written with. References stay unresolved
// here, since parsing knows no values.
INSTANTIATE_TEST_SUITE_P(
    Script, ScriptLines,
    testing::Values(
        LineCase{"ActionByName", R"(zk_Tandrel "Backup" "Start now?" "Yes/No" "Question" "5000")",
                 "1 exec zk_Tandrel |Backup|Start now?|Yes/No|Question|5000|"},
        LineCase{"ExecByIdWithTabsAndEmptyTexts", "\texec\t1 \"\"\t\"x\"  \"\" ", "1 exec 1 ||x||"},
        LineCase{"DoubledQuotesStandForOne", R"(zk_Tandrel "Say ""yes""" """" "a""b")",
                 R"(1 exec zk_Tandrel |Say "yes"|"|a"b|)"},
        LineCase{"SemicolonsAndSlashesInsideTextsAreText", R"(zk_Tandrel "; no comment" "// nor this")",
                 "1 exec zk_Tandrel |; no comment|// nor this|"},
        LineCase{"ReferencesAreKeptForTheRun", R"(zk_Tandrel "[title]" "[[x]")",
                 "1 exec zk_Tandrel |[title]|[[x]|"},
        LineCase{"EditWithTexts", R"(edit zk_Tandrel "a" "b")", "1 edit zk_Tandrel |a|b|"},
        LineCase{"EditOfANewAction", "edit zk_Tandrel", "1 edit zk_Tandrel |"},
        LineCase{"KeywordsInAnyCase", R"(EXEC Zk_TANDREL "a")", "1 exec Zk_TANDREL |a|"},
        LineCase{"Set", R"(set Title_2 "Backup ""now""")", R"(1 set Title_2 |Backup "now"|)"},
        LineCase{"EditPressingAButton", R"(edit zk_Tandrel "a" "--close" --press "Do ""it""")",
                 R"(1 edit zk_Tandrel |a|--close| press=Do "it")"},
        LineCase{"NewActionPressingAButton", R"(edit zk_Tandrel --press "Done")",
                 "1 edit zk_Tandrel | press=Done"},
        LineCase{"ExecClosingTheWindow", "zk_Tandrel \"a\"\t--close ", "1 exec zk_Tandrel |a| close"},
        LineCase{"Expect", R"(Expect "[zk_MSGBox_Status]" "Timeout")",
                 "1 expect  |[zk_MSGBox_Status]|Timeout|"}),
    [](const testing::TestParamInfo<LineCase>& info) { return info.param.label; });

TEST(Script, SkipsBlankAndCommentLinesAndCountsThemForTheLineNumbers) {
    // The script begins with a UTF-8 byte order mark, which must not hide the comment sign behind
    // it. It also mixes CRLF with bare LF, puts blanks and a tab before comments, and ends without
    // a line break, so the last line must be read without one.
    const std::string script = "\xEF\xBB\xBF; a comment\r\n"
                               "\r\n"
                               "   // another\r\n"
                               "set a \"1\"\r\n"
                               "\t;\r\n"
                               "zk_Tandrel \"[a]\"\n"
                               "\n"
                               "expect \"x\" \"x\"";
    // The extra parentheses around the expected list are needed: the preprocessor does not treat
    // braces as grouping, so the commas inside would split the macro's arguments.
    EXPECT_EQ(Parsed(script),
              (std::vector<std::string>{"4 set a |1|", "6 exec zk_Tandrel |[a]|", "8 expect  |x|x|"}));
    // A script with nothing to run is a success with no lines, not an error.
    EXPECT_TRUE(Parsed("").empty());
    EXPECT_TRUE(Parsed("\n\n; only comments\n").empty());
}

struct ErrorCase {
    const char* label;
    const char* script;
    // Counted from 1 over every line of the script, skipped ones included. The message itself does
    // not repeat the number.
    int line;
    const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.label;
}

class ScriptErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ScriptErrors, NameTheLineAndWhatIsWrongWithIt) {
    std::vector<ScriptLine> lines;
    ScriptError error;
    // An ASSERT, because the line and the message are only worth comparing once the parse has
    // failed. What the parser leaves in lines after a failure is not checked.
    ASSERT_FALSE(ParseScript(GetParam().script, lines, error));
    EXPECT_EQ(error.line, GetParam().line);
    EXPECT_EQ(error.message, GetParam().message);
}

// Columns count from 1. In zk_Tandrel "a" "b the name fills columns 1 to 10, the first text 12 to
// 14, and the open quote stands in 16. In zk_Tandrel "a"""" the four quotes after the a are two
// doubled ones, so the text that began in column 12 never closes. On a set line --press is no
// option but an unquoted text, and gets that message. The last case also shows that the carriage
// return is not taken into the reported word: it is "y" alone.
INSTANTIATE_TEST_SUITE_P(
    Script, ScriptErrors,
    testing::Values(
        ErrorCase{"QuoteNotClosed", "; fine\nzk_Tandrel \"a\" \"b\n", 2,
                  "the quote in column 16 is not closed"},
        ErrorCase{"QuoteNotClosedAfterADoubledQuote", "zk_Tandrel \"a\"\"\"\"", 1,
                  "the quote in column 12 is not closed"},
        ErrorCase{"NoBlankAfterTheClosingQuote", "\n\n\nzk_Tandrel \"a\"\"b\" \"c\"d", 4,
                  "column 22: a blank must follow the quote that closes the text in column 19"},
        ErrorCase{"NoBlankBeforeTheFirstQuote", "zk_Tandrel\"a\"", 1,
                  "column 11: a blank must come between zk_Tandrel and the quote"},
        ErrorCase{"TextWithoutQuotes", "\nzk_Tandrel \"Backup\" Start", 2,
                  "column 21: a text goes in double quotes: \"Start\""},
        ErrorCase{"CommentAfterTheTexts", "zk_Tandrel \"a\" ; why", 1,
                  "column 16: a text goes in double quotes: \";\""},
        ErrorCase{"LineStartsWithAText", "\"Backup\" \"Start\"", 1,
                  "a line starts with an action's name or ID, or with exec, edit, set or expect"},
        ErrorCase{"ExecWithoutAction", "exec \"a\"", 1, "exec needs an action's name or ID before its texts"},
        ErrorCase{"PressWithoutCaption", "edit zk_Tandrel \"a\" --press", 1,
                  "column 21: --press needs the button's caption in quotes: --press \"Done\""},
        ErrorCase{"TextAfterClose", "edit zk_Tandrel \"a\" --close \"b\"", 1,
                  "column 29: nothing may follow --close"},
        ErrorCase{"TextAfterPress", "zk_Tandrel --press \"a\" \"b\"", 1,
                  "column 24: nothing may follow --press \"TEXT\""},
        ErrorCase{"PressOnASetLine", "set a \"x\" --press \"y\"", 1,
                  "column 11: a text goes in double quotes: \"--press\""},
        ErrorCase{"EditWithoutAnything", "edit", 1, "edit needs an action's name or ID before its texts"},
        ErrorCase{"SetWithoutName", "set \"x\"", 1,
                  "set needs a variable's name and its text: set NAME \"TEXT\""},
        ErrorCase{"SetWithABadName", "set zk-status \"x\"", 1,
                  "column 5: a variable's name is made of letters, digits and _, not zk-status"},
        ErrorCase{"SetWithoutText", "set a", 1,
                  "set needs a variable's name and one text: set NAME \"TEXT\""},
        ErrorCase{"SetWithTwoTexts", "set a \"x\" \"y\"", 1,
                  "set needs a variable's name and one text: set NAME \"TEXT\""},
        ErrorCase{"ExpectWithOneText", "expect \"[zk_MSGBox_Status]\"", 1,
                  "expect needs two texts: expect \"ACTUAL\" \"EXPECTED\""},
        ErrorCase{"ExpectWithAWord", "expect status \"Ok\"", 1,
                  "column 8: a text goes in double quotes: \"status\""},
        // Good lines before the bad one count, blank and comment lines included.
        ErrorCase{"AfterGoodLines", "; fine\r\nzk_Tandrel \"a\" \"b\" \"c\" \"d\" \"e\"\r\n\r\nset x y\r\n",
                  4, "column 7: a text goes in double quotes: \"y\""}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.label; });

// The text goes in as the parser would hand it on, with its outer quotes already gone; the result
// is what must come out for the variables set up in the test below.
struct SubstitutionCase {
    const char* label;
    const char* text;
    const char* result;
};

void PrintTo(const SubstitutionCase& c, std::ostream* os) {
    *os << c.label;
}

// Only the TEST_P uses this fixture; gtest lists its cases under Script/References. The plain TEST
// further down shares the name but derives from testing::Test and is listed under References, so
// the two do not clash.
class References : public testing::TestWithParam<SubstitutionCase> {};

TEST_P(References, AreReplacedByTheValuesSoFar) {
    // Two of the values are there for an edge: "empty" shows that an empty text counts as a value
    // and is not an error, and "nested" holds a reference itself, to show that an inserted value
    // is not searched again.
    const parvex_host::Variables variables = {
        {"zk_MSGBox_Status", "Yes"}, {"title", "Backup"}, {"empty", ""}, {"nested", "[title]"}};
    std::string out, error;
    ASSERT_TRUE(parvex_host::Substitute(GetParam().text, variables, out, error)) << error;
    EXPECT_EQ(out, GetParam().result);
}

// Read from left to right, [[ gives one bracket and starts no reference. So [[title] becomes
// [title], while [[[title] is a bracket followed by a reference and becomes [Backup. Brackets
// around something that is no name, such as [a b] or [], stand as written, and so does [x, which
// is never closed.
INSTANTIATE_TEST_SUITE_P(
    Script, References,
    testing::Values(SubstitutionCase{"Plain", "no references", "no references"},
                    SubstitutionCase{"One", "[title]", "Backup"},
                    SubstitutionCase{"SeveralAndAdjacent", "[title]:[title][empty]!", "Backup:Backup!"},
                    SubstitutionCase{"NameInAnyCase", "[ZK_msgbox_STATUS]", "Yes"},
                    SubstitutionCase{"ValueNotReadAgain", "[nested]", "[title]"},
                    SubstitutionCase{"DoubledBracket", "[[title] [[[title]", "[title] [Backup"},
                    SubstitutionCase{"NotANameStandsAsWritten", "[a b] [] [x-y] [x", "[a b] [] [x-y] [x"},
                    SubstitutionCase{"LoneBrackets", "[ ] ]title[", "[ ] ]title["}),
    [](const testing::TestParamInfo<SubstitutionCase>& info) { return info.param.label; });

// A well-formed name without a value fails the whole text, even though [title] before it could be
// replaced. This is the other side of the brackets around a non-name, which pass unchanged. The
// message repeats the name in its brackets.
TEST(References, ToANameWithoutValueAreAnError) {
    const parvex_host::Variables variables = {{"title", "Backup"}};
    std::string out, error;
    EXPECT_FALSE(parvex_host::Substitute("[title] [zk_MSGBox_Status]", variables, out, error));
    EXPECT_EQ(error, "[zk_MSGBox_Status] has no value yet");
}

// Both ends of the range count as good. The lowest needs care in the parser: the digits 2147483648
// are one more than a positive int32_t can hold, so they are valid only together with the minus
// sign.
TEST(ActionIds, AreDecimalNumbersThatFit32Bits) {
    int32_t id = 7;
    EXPECT_TRUE(parvex_host::ParseActionId("1", id));
    EXPECT_EQ(id, 1);
    EXPECT_TRUE(parvex_host::ParseActionId("-2147483648", id));
    EXPECT_EQ(id, INT32_MIN);
    EXPECT_TRUE(parvex_host::ParseActionId("2147483647", id));
    EXPECT_EQ(id, INT32_MAX);
    // An empty word and a lone minus have no digits; 2147483648 is one past the top. A plus sign,
    // a hex prefix and anything after the digits are refused as well, so the whole word has to be
    // the number.
    for (const char* word : {"", "-", "2147483648", "99999999999", "1a", "+1", "0x1", "zk_Tandrel"}) {
        // Set anew for each word, so that the check below proves a refused word leaves the
        // caller's value alone.
        id = 7;
        EXPECT_FALSE(parvex_host::ParseActionId(word, id)) << word;
        EXPECT_EQ(id, 7) << word;
    }
}

struct ArgumentsCase {
    const char* label;
    // The arguments without the program's own name: the first element is already a command or an
    // option.
    std::vector<std::string> args;
    const char* problem; // empty: good
    const char* shown;   // good ones: "command|operand|...|plugin=...|screenshot=..."
};

void PrintTo(const ArgumentsCase& c, std::ostream* os) {
    *os << c.label;
}

class Arguments : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(Arguments, AreReadOrSayWhatIsWrong) {
    parvex_host::Options options;
    // Checked for good and bad cases alike: an empty expected problem demands that the arguments
    // are accepted. The wording is compared whole, so a changed message needs its case changed
    // too.
    EXPECT_EQ(parvex_host::ParseArguments(GetParam().args, options), GetParam().problem);
    // What the options hold after a problem is left open, so they are compared for good arguments
    // only.
    if (*GetParam().problem == '\0') {
        std::string shown = options.command;
        for (const std::string& operand : options.operands) {
            shown += "|" + operand;
        }
        // These two are shown even when empty, while the parts after them appear only when given.
        // The order is fixed here and does not follow the order of the arguments.
        shown += "|plugin=" + options.plugin + "|screenshot=" + options.screenshot;
        // A timeout of 0 stands for none given, which works because the parser refuses --timeout
        // 0. An empty caption likewise stands for no --press.
        shown += (options.timeoutMs ? "|timeout=" + std::to_string(options.timeoutMs) : "") +
                 std::string(options.trace ? "|trace" : "") +
                 (options.press.empty() ? "" : "|press=" + options.press) + (options.close ? "|close" : "");
        EXPECT_EQ(shown, GetParam().shown);
    }
}

// Before the action an unknown word with dashes is an error; after it, it is a text. So exec
// sm_Greet ----- -x --fast --press Yes has three texts, and --press still counts as an option
// because its name is known. To pass a known name as a text, -- must come first: in --close --
// --close the first closes the window and the second is a text. --help wins over a missing action
// and over the unknown option behind it.
INSTANTIATE_TEST_SUITE_P(
    Tool, Arguments,
    testing::Values(
        ArgumentsCase{"Actions", {"actions"}, "", "actions|plugin=|screenshot="},
        ArgumentsCase{"ExecWithOptionsAnywhere",
                      {"--plugin", "p.dll", "exec", "zk_Tandrel", "a", "--screenshot", "s.png", "b"},
                      "",
                      "exec|zk_Tandrel|a|b|plugin=p.dll|screenshot=s.png"},
        ArgumentsCase{"DoubleDashEndsTheOptions",
                      {"exec", "1", "--", "--plugin", "-x"},
                      "",
                      "exec|1|--plugin|-x|plugin=|screenshot="},
        // A text after the action that only starts with dashes; one that is an option's name needs --.
        ArgumentsCase{"DashedTextsAfterTheAction",
                      {"exec", "sm_Greet", "-----", "-x", "--fast", "--press", "Yes"},
                      "",
                      "exec|sm_Greet|-----|-x|--fast|plugin=|screenshot=|press=Yes"},
        ArgumentsCase{"OptionNameAsATextAfterDoubleDash",
                      {"edit", "sm_Greet", "--close", "--", "--close"},
                      "",
                      "edit|sm_Greet|--close|plugin=|screenshot=|close"},
        ArgumentsCase{"DashedWordBeforeTheAction", {"exec", "-----"}, "unknown option -----", ""},
        ArgumentsCase{"EditOfANewAction", {"edit", "zk_Tandrel"}, "", "edit|zk_Tandrel|plugin=|screenshot="},
        ArgumentsCase{"Script", {"script", "try.txt"}, "", "script|try.txt|plugin=|screenshot="},
        ArgumentsCase{"Help", {"exec", "--help", "--bogus"}, "", "help|plugin=|screenshot="},
        ArgumentsCase{"NoCommand", {}, "no command given", ""},
        ArgumentsCase{"OnlyOptions", {"--plugin", "p.dll"}, "no command given", ""},
        ArgumentsCase{"UnknownCommand", {"register"}, "unknown command register", ""},
        ArgumentsCase{"UnknownOption", {"actions", "--fast"}, "unknown option --fast", ""},
        ArgumentsCase{"PluginWithoutFile", {"actions", "--plugin"}, "--plugin needs a file name", ""},
        ArgumentsCase{"ScreenshotWithoutFile",
                      {"exec", "zk_Tandrel", "--screenshot"},
                      "--screenshot needs a file name",
                      ""},
        ArgumentsCase{"ActionsWithMore", {"actions", "zk_Tandrel"}, "actions takes nothing more", ""},
        ArgumentsCase{"ActionsWithScreenshot",
                      {"actions", "--screenshot", "s.png"},
                      "--screenshot goes with exec and edit",
                      ""},
        ArgumentsCase{"ScriptWithScreenshot",
                      {"script", "t.txt", "--screenshot", "s.png"},
                      "--screenshot goes with exec and edit",
                      ""},
        ArgumentsCase{"ExecWithoutAction", {"exec"}, "exec needs an action's name or ID", ""},
        ArgumentsCase{
            "EditWithoutAction", {"edit", "--screenshot", "s.png"}, "edit needs an action's name or ID", ""},
        ArgumentsCase{"ScriptWithoutFile", {"script"}, "script needs one file", ""},
        ArgumentsCase{"ScriptWithTwoFiles", {"script", "a.txt", "b.txt"}, "script needs one file", ""},
        ArgumentsCase{"Check", {"check", "--trace"}, "", "check|plugin=|screenshot=|trace"},
        ArgumentsCase{"TimeoutTraceAndPress",
                      {"--timeout", "500", "--trace", "edit", "zk_Tandrel", "--press", "Done"},
                      "",
                      "edit|zk_Tandrel|plugin=|screenshot=|timeout=500|trace|press=Done"},
        ArgumentsCase{"ExecClosing", {"exec", "1", "--close"}, "", "exec|1|plugin=|screenshot=|close"},
        ArgumentsCase{"CheckWithMore", {"check", "x"}, "check takes nothing more", ""},
        ArgumentsCase{"TimeoutNotANumber",
                      {"--timeout", "5s", "actions"},
                      "--timeout needs a number of milliseconds (1 to 999999999)",
                      ""},
        ArgumentsCase{"TimeoutZero",
                      {"--timeout", "0", "actions"},
                      "--timeout needs a number of milliseconds (1 to 999999999)",
                      ""},
        ArgumentsCase{"TimeoutMissing",
                      {"actions", "--timeout"},
                      "--timeout needs a number of milliseconds (1 to 999999999)",
                      ""},
        ArgumentsCase{
            "PressWithoutCaption", {"edit", "1", "--press"}, "--press needs a button's caption", ""},
        ArgumentsCase{"PressAndClose",
                      {"edit", "1", "--press", "Done", "--close"},
                      "--press and --close: one way to end the window",
                      ""},
        ArgumentsCase{"PressWithScreenshot",
                      {"exec", "1", "--press", "Ok", "--screenshot", "s.png"},
                      "--screenshot closes the window itself: not with --press or --close",
                      ""},
        ArgumentsCase{"PressForAScript",
                      {"script", "t.txt", "--press", "Done"},
                      "--press goes with exec and edit (a script's line says it after the action's texts)",
                      ""},
        ArgumentsCase{"CloseForCheck",
                      {"check", "--close"},
                      "--close goes with exec and edit (a script's line says it after the action's texts)",
                      ""}),
    [](const testing::TestParamInfo<ArgumentsCase>& info) { return info.param.label; });

} // namespace
