// parvex-host's two ways of trying a plug-in's failure paths, run as a user runs them: --fail-each, every
// allocation failing in turn, and hostile, hostile texts in every parameter. Parvex.dll must come through
// both; the failure samples (tests/sample/sample_failures.cpp) each break one rule that only a failure or a
// hostile text brings out, and must be found with the place.
#include "standin/standin_host.h"
#include "tests/tool/tool_run.h"

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using toolrun::RunTool;
using toolrun::ToolRun;

std::string Failing(const std::string& variant) {
    return standin::PathBesideExecutable(("samplefail_" + variant + ".dll").c_str());
}

std::string Parvex() {
    return standin::PathBesideExecutable("Parvex.dll");
}

// "summary: 19 failure points, 19 handled, 0 not handled": the three numbers.
struct Summary {
    int points = -1, handled = -1, broken = -1;
};
Summary SummaryOf(const std::string& out) {
    std::smatch found;
    Summary summary;
    if (std::regex_search(
            out, found, std::regex(R"(summary: (\d+) failure points?, (\d+) handled, (\d+) not handled)"))) {
        summary = {std::stoi(found[1]), std::stoi(found[2]), std::stoi(found[3])};
    }
    return summary;
}

std::string Shown(const ToolRun& run) {
    return "exit " + std::to_string(run.exitCode) + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
}

// --- every allocation failing in turn ----------------------------------------------------------------------

TEST(FailEach, ParvexHandlesEveryFailureOfItsActionAndOfItsEditor) {
    const std::vector<std::vector<std::string>> commands = {
        {"exec", "zk_Tandrel", "Backup", "Start the backup now?", "Yes/No", "Question", "5000", "--press",
         "Yes"},
        {"edit", "zk_Tandrel", "Backup", "Start the backup now?", "Yes/No", "Question", "5000", "--press",
         "Done"},
    };
    for (const std::vector<std::string>& command : commands) {
        std::vector<std::string> args = {"--plugin", Parvex(), "--fail-each"};
        args.insert(args.end(), command.begin(), command.end());
        const ToolRun run = RunTool(args);
        const Summary summary = SummaryOf(run.out);
        EXPECT_EQ(run.exitCode, 0u) << Shown(run);
        // Registration, the action's five texts and, for the editor, its records and the five slots.
        EXPECT_GE(summary.points, command[0] == "edit" ? 15 : 8) << Shown(run);
        EXPECT_EQ(summary.handled, summary.points) << Shown(run);
        EXPECT_EQ(summary.broken, 0) << Shown(run);
        EXPECT_NE(run.out.find("GlobalAlloc("), std::string::npos) << Shown(run);
        EXPECT_EQ(run.out.find("NOT HANDLED"), std::string::npos) << Shown(run);
    }
}

// Each outcome of a failure point, from a plug-in that handles them all and from one mistake each: what
// broke, and the place of the failed call with function, file and line.
struct Outcome {
    const char* variant;
    std::vector<std::string> command;
    int broken; // failure points not handled
    std::vector<const char*> said;
};

class FailEachOutcome : public testing::TestWithParam<Outcome> {};

TEST_P(FailEachOutcome, IsSaidForEachPointAndSummedUpByPlace) {
    const Outcome& outcome = GetParam();
    std::vector<std::string> args = {"--plugin", Failing(outcome.variant), "--timeout", "2000",
                                     "--fail-each"};
    args.insert(args.end(), outcome.command.begin(), outcome.command.end());
    const ToolRun run = RunTool(args);
    const Summary summary = SummaryOf(run.out);
    EXPECT_EQ(run.exitCode, outcome.broken == 0 ? 0u : 1u) << Shown(run);
    // Three GlobalAllocs for nbInitPlugIn's slots, the action's copy and the greeting's malloc and reallocs.
    EXPECT_EQ(summary.points, 8) << Shown(run);
    EXPECT_EQ(summary.broken, outcome.broken) << Shown(run);
    EXPECT_EQ(summary.handled, summary.points - outcome.broken) << Shown(run);
    for (const char* said : outcome.said) {
        EXPECT_NE(run.out.find(said), std::string::npos) << "missing: " << said << "\n" << Shown(run);
    }
    if (outcome.broken != 0) {
        EXPECT_NE(run.err.find("parvex-host: --fail-each: " + std::to_string(outcome.broken) +
                               " of 8 failure "
                               "points not handled"),
                  std::string::npos)
            << Shown(run);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, FailEachOutcome,
    testing::Values(
        Outcome{"none",
                {"exec", "sf_Greet", "Ann"},
                0,
                {"realloc at samplefail_none.dll+", "Greeting(char const*), ", "sample_failures.cpp:",
                 "      3 points (6, 7, 8): handled\n", "point 4 of 8: malloc(4) failed\n"}},
        Outcome{"globalalloc_unchecked",
                {"exec", "sf_Greet", "Ann"},
                3,
                {"point 1 of 8: GlobalAlloc(20) failed\n",
                 "NOT HANDLED:\n      nbInitPlugIn crashed: exception "
                 "0xc0000005 (access violation writing address 0x00000000)",
                 "Assign(char**, char const*), ", "      3 points (1, 2, 3): not handled\n"}},
        Outcome{
            "leak_on_failure",
            {"exec", "sf_Greet", "Ann"},
            4,
            {"NOT HANDLED:\n      at unload, after FreeLibrary ran its static destructors, the plug-in still "
             "had a block of 4 bytes from malloc",
             "      3 points (6, 7, 8): not handled\n"}},
        Outcome{
            "slot_truncated",
            {"edit", "sf_Greet", "Ann"},
            2,
            {"parameter 1 was lost: it holds 5 bytes \"Hello\", neither its text before the edit (3 bytes "
             "\"Ann\") nor the one the run without failures handed back (10 bytes \"Hello, Ann\")",
             "handed back null, the empty text"}},
        Outcome{"hang_on_failure",
                {"exec", "sf_Greet", "Ann"},
                1,
                {"point 4 of 8: malloc(4) failed\n    at samplefail_hang_on_failure.dll+",
                 "NOT HANDLED:\n      nbExecAction did not return within 2000 ms (--timeout)"}}),
    [](const testing::TestParamInfo<Outcome>& info) { return std::string(info.param.variant); });

TEST(FailEach, NarrowedToOneHeapFailsOnlyItsAllocations) {
    const ToolRun run = RunTool({"--plugin", Failing("globalalloc_unchecked"), "--fail-each", "--fail-only",
                                 "malloc", "exec", "sf_Greet", "Ann"});
    EXPECT_EQ(run.exitCode, 0u) << Shown(run);
    EXPECT_EQ(SummaryOf(run.out).points, 5) << Shown(run);
    EXPECT_NE(run.out.find("5 allocations (malloc)"), std::string::npos) << Shown(run);
    EXPECT_EQ(run.out.find("GlobalAlloc("), std::string::npos) << Shown(run);
}

TEST(FailEach, ACommandThatFailsWithoutAFailureIsSaidAndNothingIsSwept) {
    const ToolRun run = RunTool({"--plugin", Failing("none"), "--fail-each", "exec", "sf_Nothing", "Ann"});
    EXPECT_EQ(run.exitCode, 1u) << Shown(run);
    EXPECT_NE(run.err.find("unknown action sf_Nothing"), std::string::npos) << Shown(run);
    EXPECT_NE(run.err.find("the command does not run clean without a failure"), std::string::npos)
        << Shown(run);
    EXPECT_EQ(run.out.find("point 1"), std::string::npos) << Shown(run);
}

// --- hostile texts -----------------------------------------------------------------------------------------

TEST(Hostile, ParvexHoldsEveryRuleWithEveryHostileTextInEveryParameter) {
    const ToolRun run = RunTool({"--plugin", Parvex(), "hostile", "zk_Tandrel", "Backup",
                                 "Start the backup now?", "Ok", "Question", "5000", "--press", "OK"});
    EXPECT_EQ(run.exitCode, 0u) << Shown(run);
    std::smatch found;
    ASSERT_TRUE(std::regex_search(
        run.out, found,
        std::regex(
            R"(summary: (\d+) runs \((\d+) texts in 5 parameters\), (\d+) held every rule, 0 broke one)")))
        << Shown(run);
    EXPECT_EQ(std::stoi(found[1]), 5 * std::stoi(found[2])) << Shown(run);
    EXPECT_EQ(found[1], found[3]) << Shown(run);
}

// A fixed char[256] that a long text overruns, and a text that becomes wsprintfA's format: each text that
// broke a rule is named with its parameter and shown safely, the others are not.
TEST(Hostile, FindsTheFixedBufferThatALongTextOverruns) {
    const ToolRun run = RunTool({"--plugin", Failing("char256"), "hostile", "sf_Greet", "Ann"});
    EXPECT_EQ(run.exitCode, 1u) << Shown(run);
    EXPECT_EQ(run.out.find("255 bytes"), std::string::npos) << Shown(run);
    for (const char* length : {"4096", "65536", "1048576"}) {
        // Where the wrecked stack makes it fault is Wine's business; the copy that overran it, named before
        // it was made, is the tool's.
        EXPECT_NE(
            run.out.find(std::string("parameter 1, a long text, ") + length +
                         " bytes \"AAAAAAAAAAAAAAAAAAAAAAAA\"...:\n    nbExecAction crashed: exception "),
            std::string::npos)
            << length << "\n"
            << Shown(run);
        EXPECT_NE(run.out.find(std::string("    strcpy of ") + std::to_string(std::stoul(length) + 1) +
                               " bytes called at samplefail_char256.dll+"),
                  std::string::npos)
            << length << "\n"
            << Shown(run);
    }
    EXPECT_NE(run.out.find("(in (anonymous namespace)::CopyName(char*, char const*), "), std::string::npos)
        << Shown(run);
    EXPECT_NE(run.out.find(") writes past the entry point's return address on the stack, which lies "),
              std::string::npos)
        << Shown(run);
    // A return to an address made of the text's bytes is said as such.
    if (run.out.find("executing address 0x41414141") != std::string::npos) {
        EXPECT_NE(
            run.out.find("    0x41414141 is made of the text's own bytes: the text was copied over a return "
                         "address or a pointer, past the end of a fixed buffer"),
            std::string::npos)
            << Shown(run);
    }
    EXPECT_NE(run.err.find("parvex-host: hostile: "), std::string::npos) << Shown(run);
}

TEST(Hostile, FindsTheTextHandedToWsprintfAsItsFormatWithThePlace) {
    std::ofstream("own-texts.txt", std::ios::binary) << "plain\n\\x25s and more\n";
    const ToolRun run = RunTool(
        {"--plugin", Failing("wsprintf_format"), "hostile", "sf_Greet", "Ann", "--texts", "own-texts.txt"});
    EXPECT_EQ(run.exitCode, 1u) << Shown(run);
    const std::string place = "called from samplefail_wsprintf_format.dll+";
    EXPECT_NE(run.out.find(
                  "parameter 1, format directives, 16 bytes \"%s%s%s%s%s%s%s%s\":\n    nbExecAction crashed"),
              std::string::npos)
        << Shown(run);
    EXPECT_NE(
        run.out.find("parameter 1, the author's own, 11 bytes \"%s and more\":\n    nbExecAction crashed"),
        std::string::npos)
        << Shown(run);
    EXPECT_NE(run.out.find(place), std::string::npos) << Shown(run);
    EXPECT_NE(run.out.find("(in nbExecAction@8, "), std::string::npos) << Shown(run);
    EXPECT_EQ(run.out.find("\"plain\""), std::string::npos) << Shown(run);
    EXPECT_EQ(run.out.find("\"%n%n%n%n\""), std::string::npos) << Shown(run); // wsprintf has no %n
}

TEST(Hostile, FindsNothingInAPluginThatTakesAnyText) {
    // No false finding: every text, the megabyte one too, reaches the correct sample, which greets with it.
    const ToolRun run = RunTool({"--plugin", Failing("none"), "hostile", "sf_Greet", "Ann"});
    EXPECT_EQ(run.exitCode, 0u) << Shown(run);
    EXPECT_NE(run.out.find("held every rule, 0 broke one"), std::string::npos) << Shown(run);
}

TEST(FailurePathsCommandLine, NamesWhatDoesNotGoTogether) {
    const std::vector<std::pair<std::vector<std::string>, const char*>> cases = {
        {{"--fail-each", "actions"}, "--fail-each goes with exec, edit and script"},
        {{"--fail-each", "--fail-only", "malloc,VirtualAlloc", "exec", "x"}, "not \"VirtualAlloc\""},
        {{"--fail-only", "malloc", "exec", "x"}, "--fail-only narrows --fail-each: give both"},
        {{"--jobs", "2", "exec", "x"}, "--jobs goes with --fail-each and hostile"},
        {{"--jobs", "0", "hostile", "x"}, "--jobs needs a number"},
        {{"hostile"}, "hostile needs an action's name or ID"},
        {{"--texts", "a.txt", "exec", "x"}, "--texts goes with hostile"},
    };
    for (const auto& [args, said] : cases) {
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 2u) << Shown(run);
        EXPECT_NE(run.err.find(said), std::string::npos) << said << "\n" << Shown(run);
    }
}

} // namespace
