// Correct habits of plug-in authors, each built into a variant of the habits sample (tests/sample/
// sample_habits.cpp): a private heap, caches freed at detach, what is handed to the system, the C++
// runtime's own objects, threads stopped at detach or joined, TLS, COM. Each passes every command with
// status 0 and nothing on standard error; the same habits done wrong are still found.
#include "tests/tool/tool_run.h"

#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

using toolrun::RunTool;
using toolrun::ToolRun;

std::string Habit(const std::string& variant) {
    return standin::PathBesideExecutable(("samplehabit_" + variant + ".dll").c_str());
}

struct Command {
    const char* label;
    std::vector<std::string> args;
    const char* out;              // appears in what the tool writes on stdout
    const char* script = nullptr; // the lines of a script to run
};

const Command kCommands[] = {
    {"Check", {"check"}, "every check held"},
    {"Exec", {"exec", "sm_Greet", "Ann"}, "sm_Greeting=Hello, Ann\n"},
    {"EditDone",
     {"edit", "sm_Greet", "Ann", "--press", "Done"},
     "the plug-in handed the parameters back:\nparameter 1     \"Ann\"\n"},
    {"Script",
     {},
     "line 5: \"Hello, Bo\" as expected\n",
     "sm_Greet \"Bo\"\nsm_Ping\nedit sm_Greet \"Bo\" --press \"Done\"\nsm_Greet \"[edit1]\"\n"
     "expect \"[sm_Greeting]\" \"Hello, Bo\"\n"},
};

const char* const kHabits[] = {
    "private_heap",        "cache_at_detach", "clipboard", "handed_over", "exceptions",
    "iostreams",           "thread_joined",   "tls",       "com",         "thread_stopped_at_detach",
    "thread_own_reference"};

class CorrectHabit : public testing::TestWithParam<std::tuple<const char*, Command>> {};

TEST_P(CorrectHabit, PassesWithStatusZeroAndNothingOnStandardError) {
    const auto& [habit, command] = GetParam();
    std::vector<std::string> args = {"--plugin", Habit(habit), "--timeout", "5000"};
    args.insert(args.end(), command.args.begin(), command.args.end());
    const std::string file = std::string("habit-") + habit + ".txt";
    if (command.script != nullptr) {
        std::ofstream(file, std::ios::binary) << command.script;
        args.insert(args.end(), {"script", file});
    }
    const ToolRun run = RunTool(args);
    DeleteFileA(file.c_str());
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find(command.out), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(HabitsSample, CorrectHabit,
                         testing::Combine(testing::ValuesIn(kHabits), testing::ValuesIn(kCommands)),
                         [](const testing::TestParamInfo<std::tuple<const char*, Command>>& info) {
                             return std::string(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).label;
                         });

// The same habits done wrong, and what the runtime's code made for the author, are findings still.
struct WrongHabitCase {
    const char* variant;
    std::vector<std::string> args;
    std::vector<std::string> said; // each appears on stderr
};

void PrintTo(const WrongHabitCase& c, std::ostream* os) {
    *os << c.variant;
}

class WrongHabit : public testing::TestWithParam<WrongHabitCase> {};

TEST_P(WrongHabit, IsFoundWithStatusOne) {
    std::vector<std::string> args = {"--plugin", Habit(GetParam().variant)};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const DWORD start = GetTickCount();
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.exitCode, 1u) << run.out << run.err;
    for (const std::string& words : GetParam().said) {
        EXPECT_NE(run.err.find(words), std::string::npos) << "missing: " << words << "\nstderr: " << run.err;
    }
    EXPECT_LT(GetTickCount() - start, 20000u);
}

INSTANTIATE_TEST_SUITE_P(
    HabitsSample, WrongHabit,
    testing::Values(
        // Told to stop at detach, it looks only every 3 s: still in its code when the code goes.
        WrongHabitCase{
            "thread_slow_at_detach",
            {"exec", "sm_Ping"},
            {"the plug-in still had a thread (id ", " from CreateThread, made at RVA 0x",
             " in nbExecAction, still running: its code is gone, and it would crash the host. Half a "
             "second after the plug-in's DllMain returned from DLL_PROCESS_DETACH it was still in the "
             "DLL's code",
             "a thread told to stop at DLL_PROCESS_DETACH races with the unmapping of its code: end a "
             "thread before the call that started it returns, or let the thread hold the DLL with a "
             "reference of its own (GetModuleHandleExA or LoadLibraryA of itself) and end through "
             "FreeLibraryAndExitThread"}},
        // Holds the DLL for good: the host's FreeLibrary cannot unload it.
        WrongHabitCase{"thread_keeps_reference",
                       {"exec", "sm_Ping"},
                       {"the plug-in still had a thread (id ",
                        ", still running in the plug-in, which a reference of its own kept loaded after the "
                        "host's FreeLibrary: the host can never unload it"}},
        WrongHabitCase{"heap_not_destroyed",
                       {"exec", "sm_Greet", "Ann"},
                       {"the plug-in still had a private heap from HeapCreate, made at RVA 0x",
                        "the plug-in still had a block of 18 bytes from HeapAlloc, made at RVA 0x",
                        "the plug-in still had a block of 64 bytes from HeapReAlloc, made at RVA 0x"}},
        // Made inside the runtime (operator new, __mingw_aligned_malloc, pthread_create), for the author.
        WrongHabitCase{"new_kept",
                       {"exec", "sm_Greet", "Ann"},
                       {"the plug-in still had a block of 40 bytes from malloc, made at RVA 0x",
                        "the plug-in still had a block of 44 bytes from malloc, made at RVA 0x"}},
        WrongHabitCase{"std_thread_left",
                       {"exec", "sm_Ping"},
                       {"from _beginthreadex, made at RVA 0x", "still running: its code is gone"}}),
    [](const testing::TestParamInfo<WrongHabitCase>& info) { return std::string(info.param.variant); });

// Stripped, the C++ runtime's own cannot be told from the author's: not judged, and said so on stdout.
TEST(StrippedHabit, WhatTheRuntimeMayHaveMadeIsANoteThatSaysHowToHaveItJudged) {
    const ToolRun run = RunTool({"--plugin", Habit("exceptions_stripped"), "exec", "sm_Greet", "Ann"});
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("note: at unload the plug-in still had "), std::string::npos) << run.out;
    EXPECT_NE(
        run.out.find("not judged: the DLL carries no symbols, and it holds the C++ runtime or winpthreads, "
                     "which make such things for themselves and keep them, so the tool cannot tell them "
                     "from the plug-in's own; built with -g and without -s, it is judged\n"),
        std::string::npos)
        << run.out;
}

} // namespace
