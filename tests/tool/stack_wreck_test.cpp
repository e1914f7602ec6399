// Plug-ins that wreck their own stack (tests/sample/sample_wreck.c), each given its worst text: every run
// ends at once with status 1 and a report that names the exception and the place, the same report from
// every folder the DLL is loaded from, with and without --timeout. Texts that a command line cannot
// carry, or that start with dashes, reach the action too.
#include "tests/tool/tool_run.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

using toolrun::RunTool;
using toolrun::ToolRun;

// `size` bytes of `pattern` repeated.
std::string Text(std::size_t size, const std::string& pattern) {
    std::string text;
    while (text.size() < size) {
        text += pattern;
    }
    text.resize(size);
    return text;
}

struct WreckCase {
    const char* label;
    const char* variant; // samplewreck_<variant>.dll
    std::string text;    // sm_Greet's text
    bool inScript;       // longer than a command line carries: the text goes in a script
    DWORD status;
    std::vector<std::string> said; // each appears in what the tool writes on stderr
};

void PrintTo(const WreckCase& c, std::ostream* os) {
    *os << c.label;
}

const std::string kCrashed = "nbExecAction crashed: exception 0xc0000005 (access violation ";
const std::string kOverranA = "it overran its stack into the host's frame above its own: the return address "
                              "into the host now reads 0x41414141 and the host's exception registration "
                              "0x41414141 0x41414141, as after a text copied into a buffer on the stack";
const std::string kOverran = "it overran its stack into the host's frame above its own: the return address ";

class StackWreck : public testing::TestWithParam<WreckCase> {};

// 20 runs, each from a folder of its own whose name has another length, every other one with --timeout.
TEST_P(StackWreck, EndsEveryRunAtOnceWithTheSameReport) {
    const WreckCase& c = GetParam();
    const std::string dll = "samplewreck_" + std::string(c.variant) + ".dll";
    const std::string base = "wreck-" + std::string(c.label);
    CreateDirectoryA(base.c_str(), nullptr);
    const std::string script = base + "\\text.txt";
    if (c.inScript) {
        std::ofstream(script, std::ios::binary) << "sm_Greet \"" << c.text << "\"\n";
    }
    std::string first;
    for (int run = 0; run < 20; ++run) {
        const std::string folder = base + "\\" + std::string(run + 1, 'p');
        const std::string copy = folder + "\\" + dll;
        CreateDirectoryA(folder.c_str(), nullptr);
        ASSERT_TRUE(CopyFileA(standin::PathBesideExecutable(dll.c_str()).c_str(), copy.c_str(), FALSE));
        std::vector<std::string> args = {"--plugin", copy};
        if (run % 2 == 1) {
            args.insert(args.end(), {"--timeout", "10000"});
        }
        if (c.inScript) {
            args.insert(args.end(), {"script", script});
        } else {
            args.insert(args.end(), {"exec", "sm_Greet", c.text});
        }
        const DWORD start = GetTickCount();
        const ToolRun run_ = toolrun::RunProgram("parvex-host.exe", args, {}, 20000);
        const DWORD elapsed = GetTickCount() - start;
        DeleteFileA(copy.c_str());
        RemoveDirectoryA(folder.c_str());
        ASSERT_EQ(run_.exitCode, c.status) << "run " << run << ": " << run_.err;
        ASSERT_LT(elapsed, 15000u) << "run " << run;
        for (const std::string& words : c.said) {
            ASSERT_NE(run_.err.find(words), std::string::npos)
                << "run " << run << ", missing: " << words << "\nstderr: " << run_.err;
        }
        for (std::size_t at = 0; at < run_.err.size(); at = run_.err.find('\n', at) + 1) {
            ASSERT_EQ(run_.err.compare(at, 13, "parvex-host: "), 0) << "run " << run << ": " << run_.err;
        }
        ASSERT_EQ(run_.err.find("terminate"), std::string::npos) << run_.err;
        if (run == 0) {
            first = run_.err;
        } else {
            ASSERT_EQ(run_.err, first) << "run " << run << " said otherwise than the first";
        }
    }
    DeleteFileA(script.c_str());
    RemoveDirectoryA(base.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    SampleWreck, StackWreck,
    testing::Values(
        // sprintf of the text into a char[256]: the overrun reaches the host's frame, and the larger ones
        // the end of the stack or past it.
        WreckCase{"Overrun300", "overrun", Text(300, "A"), false, 1, {kCrashed, kOverranA}},
        WreckCase{"Overrun600", "overrun", Text(600, "A"), false, 1, {kCrashed, kOverranA}},
        WreckCase{"Overrun4096", "overrun", Text(4096, "A"), false, 1, {kCrashed, kOverranA}},
        WreckCase{"Overrun30000", "overrun", Text(30000, "A"), false, 1, {kCrashed, kOverranA}},
        WreckCase{"Overrun40K", "overrun", Text(40000, "A"), true, 1, {kCrashed, kOverranA}},
        WreckCase{"Overrun1M", "overrun", Text(1 << 20, "A"), true, 1, {kCrashed, kOverranA}},
        // Bytes that differ from cell to cell, so that the host's frame holds no two values alike.
        WreckCase{"OverrunText30000", "overrun", Text(30000, "Hello world "), false, 1, {kCrashed, kOverran}},
        // A parser past an unclosed quote reads on past its host block, which ends where its page ends: the
        // read faults at the instruction, the same every run.
        WreckCase{
            "UnclosedQuote",
            "unclosed",
            "\"abc",
            false,
            1,
            {"nbExecAction read past the end of the host's block in the parameter 1 slot (5 bytes: its text "
             "and zero byte), 3 bytes past it, at samplewreck_unclosed.dll+",
             "(in QuotedWord, "}},
        // The fault comes in libgcc's stack probe, which has no function symbol of its own: placed at the
        // call that led there.
        WreckCase{"Alloca",
                  "alloca",
                  Text(600, "x"),
                  false,
                  1,
                  {"parvex-host: nbExecAction crashed: exception 0xc00000fd (stack overflow) at "
                   "samplewreck_alloca.dll+0x",
                   "(no symbol: 0x", " bytes past the end of ", "), called from samplewreck_alloca.dll+0x",
                   " (in Workspace, ", "sample_wreck.c:"}},
        WreckCase{
            "WildJump",
            "wild_jump",
            "ABCD",
            false,
            1,
            {"parvex-host: nbExecAction crashed: exception 0xc0000005 (access violation executing address "
             "0x44434241) at 0x44434241 (in no module) (not code: the plug-in jumped or returned to it"}},
        // A wrecked frame whose call goes on for good: ended after 1 s, also without --timeout.
        WreckCase{"OverrunThenWait",
                  "then_wait",
                  Text(600, "A"),
                  false,
                  1,
                  {"parvex-host: nbExecAction neither returned nor crashed for 1 s after " + kOverranA}},
        // A fault that the plug-in's own SEH frame handles is its own business; its overrun afterwards is
        // not.
        WreckCase{"OwnHandlerHandlesItsFault", "seh", "Ann", false, 0, {}},
        WreckCase{"OwnHandlerThenOverrun", "seh", Text(600, "A"), false, 1, {kCrashed, kOverranA}}),
    [](const testing::TestParamInfo<WreckCase>& info) { return std::string(info.param.label); });

std::string Sample(const char* variant) {
    return standin::PathBesideExecutable(variant);
}

// A text after the action that starts with dashes is a text, as is anything after "--".
TEST(CommandLineTexts, ThatStartWithDashesReachTheAction) {
    const struct {
        std::vector<std::string> args;
        const char* greeting;
    } cases[] = {{{"exec", "sm_Greet", "-----"}, "sm_Greeting=Hello, -----\n"},
                 {{"exec", "sm_Greet", "-x"}, "sm_Greeting=Hello, -x\n"},
                 {{"exec", "sm_Greet", "--", "--close"}, "sm_Greeting=Hello, --close\n"}};
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--plugin", Sample("sample_none.dll")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 0u) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_NE(run.out.find(c.greeting), std::string::npos) << run.out;
    }
}

// A text longer than a command line carries runs from a script, whole.
TEST(CommandLineTexts, LongerThanACommandLineRunFromAScript) {
    const std::string text = Text(40000, "0123456789");
    std::ofstream("long-text.txt", std::ios::binary)
        << "set long \"" << text << "\"\nexpect \"[long]\" \"" << text << "\"\nsm_Greet \"[long]\"\n";
    const ToolRun run = RunTool({"--plugin", Sample("sample_none.dll"), "script", "long-text.txt"});
    DeleteFileA("long-text.txt");
    EXPECT_EQ(run.exitCode, 0u) << run.err.substr(0, 500);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("line 2: \"" + text + "\" as expected\n"), std::string::npos);
    EXPECT_NE(run.out.find("line 3: sm_Greeting=Hello, 0123456789"), std::string::npos)
        << run.out.substr(0, 500);
}

} // namespace
