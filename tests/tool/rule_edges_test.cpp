// parvex-host's rules at their edges: each broken by the least there is to break it by, or a second way
// beside the sample's, and kept by plug-ins that come close without breaking it. The plug-ins are the
// variants of tests/sample/rule_edges.cpp (edge_<variant>.dll), run as an author runs the tool.
#include "tests/tool/tool_run.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

using toolrun::RunTool;
using toolrun::ToolRun;

std::string Edge(const std::string& variant) {
    return standin::PathBesideExecutable(("edge_" + variant + ".dll").c_str());
}

std::string Beside(const char* file) {
    return standin::PathBesideExecutable(file);
}

struct BrokenCase {
    const char* label;
    std::string plugin;
    std::vector<std::string> args;       // after --plugin
    std::vector<std::string> said;       // each on stderr
    std::vector<std::string> never = {}; // none of these on stderr or stdout
};

void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.label;
}

class BrokenAtTheEdge : public testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenAtTheEdge, IsFoundWithStatusOneAndNamed) {
    std::vector<std::string> args = {"--plugin", GetParam().plugin};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const DWORD start = GetTickCount();
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.exitCode, 1u) << run.out << run.err;
    for (const std::string& words : GetParam().said) {
        EXPECT_NE(run.err.find(words), std::string::npos) << "missing: " << words << "\nstderr: " << run.err;
    }
    for (const std::string& words : GetParam().never) {
        EXPECT_EQ((run.out + run.err).find(words), std::string::npos)
            << "said: " << words << "\nstdout: " << run.out << "\nstderr: " << run.err;
    }
    EXPECT_LT(GetTickCount() - start, 20000u);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BrokenAtTheEdge,
    testing::Values(
        // No crash: a floating-point exception, named for what it is.
        BrokenCase{"FloatingPointException",
                   Edge("float_divide_by_zero"),
                   {"exec", "sm_Ping"},
                   {"nbExecAction crashed: exception 0xc000008e (floating-point division by zero) at "
                    "edge_float_divide_by_zero.dll+0x"},
                   {"unknown exception"}},
        // Stdcall entry points: one kept register changed alone, and half the arguments taken off.
        BrokenCase{"OneKeptRegisterChanged",
                   Edge("ebx_changed"),
                   {"exec", "sm_Ping"},
                   {"nbExecAction returned with EBX changed, which a stdcall procedure keeps for its caller"},
                   {"ESI", "EDI", "EBP", "stack pointer"}},
        BrokenCase{
            "HalfTheArgumentsTakenOff",
            Edge("four_bytes_taken"),
            {"exec", "sm_Ping"},
            {"nbExecAction took 4 bytes of arguments off the stack where it has 8 (the stack pointer was 4 "
             "bytes low after it returned)"},
            {"compiled cdecl"}},
        // Stdcall host procedures: declared cdecl and called twice from a helper, not the entry point.
        BrokenCase{"CdeclHostProcedureInAHelper",
                   Edge("cdecl_in_helper"),
                   {"exec", "sm_Ping"},
                   {"the stack pointer is 8 bytes higher at this call of hostSetVariable than at the call of "
                    "hostSetVariable before it: the plug-in calls hostSetVariable as a cdecl procedure"}},
        // The host's blocks: the first byte past the text's zero byte, found after the call, and the first
        // behind the bytes that keep the block aligned, found as it is written.
        BrokenCase{"OneBytePastAHostBlock",
                   Edge("write_past_one"),
                   {"exec", "sm_Greet", "Ann"},
                   {"nbExecAction wrote 1 bytes past the end of the host's block in the parameter 1 slot (4 "
                    "bytes: its text and zero byte)"}},
        BrokenCase{
            "TheFirstByteBehindTheAligningBytes",
            Edge("write_past_page_end"),
            {"exec", "sm_Greet", "Ann"},
            {"nbExecAction wrote past the end of the host's block in the parameter 1 slot (4 bytes: its "
             "text and zero byte), 4 bytes past it, at edge_write_past_page_end.dll+0x"}},
        // Host string slots: a moveable handle where the slot was null (a new action).
        BrokenCase{"MoveableHandleInANewAction",
                   Edge("moveable_new_action"),
                   {"edit", "sm_Greet"},
                   {"nbEditAction: the parameter 1 slot holds a moveable memory handle (GlobalAlloc with "
                    "GMEM_MOVEABLE"}},
        // And the other ways of filling a slot against the host's rules, each on its own.
        BrokenCase{"SlotFromHeapAlloc",
                   Edge("slots"),
                   {"edit", "sm_Greet", "heap"},
                   {"nbEditAction: the parameter 1 slot holds a block from HeapAlloc, not from GlobalAlloc"}},
        BrokenCase{
            "SlotFromLocalAlloc",
            Edge("slots"),
            {"edit", "sm_Greet", "local"},
            {"nbEditAction: the parameter 1 slot holds a block from LocalAlloc, not from GlobalAlloc"}},
        BrokenCase{
            "SlotWithoutItsZeroByte",
            Edge("slots"),
            {"edit", "sm_Greet", "nozero"},
            {"nbEditAction: the parameter 1 slot holds a 5 bytes GlobalAlloc block without a zero byte"}},
        BrokenCase{
            "SlotWithAnEmptyBlock",
            Edge("slots"),
            {"edit", "sm_Greet", "empty"},
            {"nbEditAction: the parameter 1 slot holds an empty block for the empty text, where the host "
             "expects null"}},
        BrokenCase{"SlotStillHoldingTheFreedBlock",
                   Edge("slots"),
                   {"edit", "sm_Greet", "freed"},
                   {"nbEditAction: the parameter 1 slot still holds the block that the plug-in freed with "
                    "GlobalFree"}},
        BrokenCase{"TitleAsAMoveableHandle",
                   Edge("title_moveable"),
                   {"check"},
                   {"nbInitPlugIn: the title slot holds a moveable memory handle (GlobalAlloc with "
                    "GMEM_MOVEABLE"}},
        // The parameter block's guard page: a write into the slot after the last, a read two slots on.
        BrokenCase{"WriteIntoTheSlotAfterTheLast",
                   Edge("slots"),
                   {"exec", "sm_Greet", "write"},
                   {"nbExecAction wrote past the end of the parameter block (1 slot of 4 bytes; the action "
                    "registered 1 parameter), 0 bytes past it, at edge_slots.dll+0x"}},
        BrokenCase{"ReadTwoSlotsOn",
                   Edge("slots"),
                   {"exec", "sm_Greet", "far"},
                   {"nbExecAction read past the end of the parameter block (1 slot of 4 bytes; the action "
                    "registered 1 parameter), 4 bytes past it"}},
        // The process's state: the parts of the x87 control word and of MXCSR that the sample leaves alone.
        BrokenCase{"X87ExceptionMasks",
                   Edge("x87_masks"),
                   {"exec", "sm_Ping"},
                   {"nbExecAction changed the x87 FPU control word from 0x",
                    " (exception masks changed) and did not set it back"}},
        BrokenCase{"X87Rounding",
                   Edge("x87_rounding"),
                   {"exec", "sm_Ping"},
                   {"nbExecAction changed the x87 FPU control word from 0x",
                    " (rounding to nearest became toward zero) and did not set it back"}},
        BrokenCase{"MxcsrRounding",
                   Edge("mxcsr_rounding"),
                   {"exec", "sm_Ping"},
                   {"nbExecAction changed the SSE control register MXCSR from 0x1f80 to 0x3f80 (rounding to "
                    "nearest became down) and did not set it back"}},
        BrokenCase{"MxcsrExceptionMasks",
                   Edge("mxcsr_masks"),
                   {"exec", "sm_Ping"},
                   {"nbExecAction changed the SSE control register MXCSR from 0x1f80 to 0x0f80 (exception "
                    "masks changed) and did not set it back"}},
        // The host's window: left disabled by nbInitPlugIn, and destroyed.
        BrokenCase{"HostWindowDisabledAtStartUp",
                   Edge("host_disabled_at_init"),
                   {"check"},
                   {"nbInitPlugIn left the host window disabled"}},
        BrokenCase{"HostWindowDestroyed",
                   Edge("host_destroyed"),
                   {"exec", "sm_Ping"},
                   {"nbExecAction destroyed the host window"}},
        // Host procedures: on the host's own thread, but after the call had returned; and null texts,
        // named as nulls and nothing else.
        BrokenCase{
            "HostProcedureOnTheHostsThreadBetweenCalls",
            Edge("set_between_calls"),
            {"exec", "sm_Ping"},
            {"hostSetVariable was called after nbExecAction had returned (",
             "the host's procedures belong to the host's thread, during a call of the plug-in; the host "
             "ignored it"},
            {"sm_Late", "from another thread"}},
        BrokenCase{
            "NullHint",
            Edge("null_hint"),
            {"check"},
            {"nbRegisterPlugIn called hostAddAction with a null hint, where a text belongs (\"\" for an "
             "empty one); the host would read through it, so the call was ignored"},
            {"two lines", "sm_Greet\""}},
        BrokenCase{
            "NullTypes",
            Edge("null_types"),
            {"check"},
            {"nbRegisterPlugIn called hostAddAction with a null parameter types, where a text belongs"},
            {"type bytes", "bytes up to the zero byte"}},
        BrokenCase{"NullNameAndHint",
                   Edge("null_name_and_hint"),
                   {"check"},
                   {"nbRegisterPlugIn called hostAddAction with a null name and hint, where a text belongs"},
                   {"two lines", "has no name"}},
        // What is left at unload: a timer of a window that outlives the plug-in, and a font.
        BrokenCase{"TimerOfTheHostWindowLeft",
                   Edge("timer_on_host_left"),
                   {"exec", "sm_Ping"},
                   {"the plug-in still had a window's timer (id 5) from SetTimer, made at RVA 0x",
                    " in nbExecAction, still set: its procedure is gone"}},
        BrokenCase{
            "FontFromCreateFontIndirectLeft",
            Edge("font_left"),
            {"exec", "sm_Ping"},
            {"the plug-in still had a font from CreateFontIndirectA, made at RVA 0x", " in nbExecAction"}},
        BrokenCase{"HandleOfTheOwnProcessLeft",
                   Edge("process_handle_left"),
                   {"exec", "sm_Ping"},
                   {"the plug-in still had a process from OpenProcess, made at RVA 0x", " in nbExecAction"}},
        // The process's end through a real handle of its own, with no right to ask which process it is.
        BrokenCase{
            "TerminateProcessThroughAnOpenedHandle",
            Edge("terminate_opened"),
            {"exec", "sm_Ping"},
            {"parvex-host: nbExecAction ended the process through TerminateProcess(0), called at RVA 0x"},
            {"sm_Pong"}},
        BrokenCase{
            "TerminateProcessThroughADuplicatedHandle",
            Edge("terminate_duplicated"),
            {"exec", "sm_Ping"},
            {"parvex-host: nbExecAction ended the process through TerminateProcess(0), called at RVA 0x"},
            {"sm_Pong"}},
        // An abort from inside the C runtime's DLL (its assert), not through the plug-in's own import.
        BrokenCase{"AbortFromInsideTheRuntime",
                   Edge("assert_in_runtime"),
                   {"exec", "sm_Ping"},
                   {"Assertion failed",
                    "parvex-host: nbExecAction ended the process through the C runtime's abort"}},
        // A missing function one DLL down: the plug-in's own DLL lacks nothing, the DLL it needs does.
        BrokenCase{
            "MissingFunctionOneDllDown",
            Edge("needs_missing_deep"),
            {"exec", "sm_Ping"},
            {"sample_versioned.dll lacks SampleAdded@4, which sample_middle.dll imports from it: Windows "
             "refuses to load a DLL one of whose imports is missing"},
            {"crashed"}}),
    [](const testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.label); });

struct KeptCase {
    const char* label;
    std::string plugin;
    std::vector<std::string> args;
    const char* out;
};

void PrintTo(const KeptCase& c, std::ostream* os) {
    *os << c.label;
}

class KeptAtTheEdge : public testing::TestWithParam<KeptCase> {};

TEST_P(KeptAtTheEdge, PassesWithStatusZeroAndNothingOnStandardError) {
    std::vector<std::string> args = {"--plugin", GetParam().plugin};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find(GetParam().out), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, KeptAtTheEdge,
    testing::Values(
        // A stdcall call from a helper with a frame pointer, then one from the entry point: frames 8 bytes
        // apart, as a cdecl call would leave them, and no cdecl call.
        KeptCase{"StdcallFromAHelperThenDirectly",
                 Edge("helper_then_direct"),
                 {"exec", "sm_Ping"},
                 "sm_Ready=1\nsm_Pong=1\n"},
        // A division leaves sticky exception flags set, in MXCSR as in the x87 status word: no setting of
        // the host's changed.
        KeptCase{"SseDivisionLeavesOnlyFlags", Edge("sse_divide"), {"exec", "sm_Ping"}, "sm_Third=0.333\n"},
        KeptCase{"X87DivisionLeavesOnlyFlags", Edge("x87_divide"), {"exec", "sm_Ping"}, "sm_Third=0.333\n"},
        // Windows destroys a window's timers with the window: a dialog's, ended by EndDialog, and a
        // window's that DefWindowProc destroyed at WM_CLOSE.
        KeptCase{"WindowTimersGoWithTheirWindows",
                 Edge("timer_dies_with_window"),
                 {"exec", "sm_Ping"},
                 "sm_Pong=1\n"},
        // And a thread's timers go with the thread, one of the plug-in's that has ended.
        KeptCase{
            "ThreadTimerGoesWithItsThread", Edge("thread_timer_ended"), {"exec", "sm_Ping"}, "sm_Pong=1\n"},
        // A slot filled with GMEM_FIXED and its own zero byte, not GPTR's zeroing: the host's rules kept.
        KeptCase{"SlotFromGlobalAllocFixed",
                 Edge("slots"),
                 {"edit", "sm_Greet", "fixed"},
                 "the plug-in handed the parameters back:\nparameter 1     \"world\"\n"},
        KeptCase{"TimersKilledAreGone", Edge("timers_killed"), {"exec", "sm_Ping"}, "sm_Pong=1\n"},
        // A closed handle of its own process, then a child process ended through its handle.
        KeptCase{
            "TerminatingAChildProcessIsNoEnd", Edge("terminate_child"), {"exec", "sm_Ping"}, "sm_Pong=1\n"},
        // The screenshot's half second is the tool's wait, not the plug-in's time.
        KeptCase{"ScreenshotWaitIsNotCountedInTheTimeLimit",
                 Beside("Parvex.dll"),
                 {"--timeout", "300", "exec", "zk_Tandrel", "Backup", "Start?", "Ok", "", "5000",
                  "--screenshot", "edge-timeout.png"},
                 "the box was then closed as if by its time-out"}),
    [](const testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.label); });

// A message of several lines in a script: every line names the file and line, not only the first.
TEST(ScriptMessages, EveryLineOfAMessageNamesTheScriptLine) {
    std::ofstream("edge-lines.txt", std::ios::binary) << "sm_Ping\nsm_Greet \"Ann\"\nsm_Ping\n";
    const ToolRun run = RunTool({"--plugin", Edge("crash_after_finding"), "script", "edge-lines.txt"});
    DeleteFileA("edge-lines.txt");
    EXPECT_EQ(run.exitCode, 1u);
    const std::string prefix = "parvex-host: edge-lines.txt, line 2: ";
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < run.err.size();) {
        const std::size_t end = run.err.find('\n', at);
        lines.push_back(run.err.substr(at, end - at));
        at = end == std::string::npos ? run.err.size() : end + 1;
    }
    ASSERT_GE(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0].rfind(prefix + "nbExecAction crashed: exception 0xc0000005", 0), 0u) << run.err;
    EXPECT_EQ(lines[1], prefix + "nbExecAction called hostSetVariable with a null name, where a text belongs "
                                 "(\"\" for an empty one); the host would read through it, so the call was "
                                 "ignored")
        << run.err;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    }
}

// The file of a crash's line is named with its folder, which DWARF 4 and DWARF 5 index differently: the
// source's own folder, not the build's.
class CrashPlace : public testing::TestWithParam<const char*> {};

TEST_P(CrashPlace, NamesTheSourceFileInItsOwnFolder) {
    // This file is tests/tool/rule_edges_test.cpp; the sample's source lies in tests/sample.
    std::string source = __FILE__;
    source = source.substr(0, source.find_last_of("\\/"));
    source = source.substr(0, source.find_last_of("\\/") + 1) + "sample/sample_plugin.cpp";
    const ToolRun run = RunTool({"--plugin", Beside(GetParam()), "exec", "sm_Greet", "Ann"});
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_NE(run.err.find("(in (anonymous namespace)::StoreGreeting(char**, int), " + source + ":" +
                           std::to_string(PARVEX_SAMPLE_CRASH_LINE) + ")"),
              std::string::npos)
        << "expected " << source << "\n"
        << run.err;
}

INSTANTIATE_TEST_SUITE_P(Dwarf, CrashPlace,
                         testing::Values("sample_crash_dwarf4.dll", "sample_crash_dwarf5.dll"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).find('4') != std::string::npos ? "Dwarf4"
                                                                                           : "Dwarf5";
                         });

// The 10-second rule from both sides: an editor busy for 3 s before its loop takes messages is answered,
// and one that never takes them is given the whole 10 s before the run ends.
TEST(TenSecondRule, ABusyEditorIsAnsweredAndOneWithoutALoopIsGivenTenSeconds) {
    DWORD start = GetTickCount();
    const ToolRun busy =
        RunTool({"--plugin", Edge("busy_before_loop"), "edit", "sm_Greet", "Ann", "--press", "Done"});
    const DWORD busyTook = GetTickCount() - start;
    EXPECT_EQ(busy.exitCode, 0u) << busy.err;
    EXPECT_EQ(busy.err, "");
    EXPECT_NE(busy.out.find("(the stand-in host pressed \"Done\" in \"Sample editor\")"), std::string::npos)
        << busy.out;
    EXPECT_GE(busyTook, 3000u);

    start = GetTickCount();
    const ToolRun stuck = RunTool(
        {"--plugin", Beside("sample_no_message_loop.dll"), "edit", "sm_Greet", "Ann", "--press", "Done"});
    const DWORD stuckTook = GetTickCount() - start;
    EXPECT_EQ(stuck.exitCode, 1u);
    EXPECT_NE(stuck.err.find("but took no messages for 10 s"), std::string::npos) << stuck.err;
    EXPECT_GE(stuckTook, 10000u);
    EXPECT_LT(stuckTook, 20000u);
}

} // namespace

namespace {

// What check accepts of each registration, at its edges: each action one thing wrong, or nothing (a
// second line in other capitals, a type byte of 10); each finding one line of its own.
TEST(CheckedRegistration, EachActionIsJudgedOnItsOwnInOneLineEach) {
    const ToolRun run = RunTool({"--plugin", Edge("registrations"), "check"});
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(
        run.err,
        "parvex-host: action 3 \"sm_Empty\": one of its hint's two lines is empty\n"
        "parvex-host: action 4 \"sm_Two\": its hint is not two lines joined by one CR LF (the "
        "description, then the action as a script writes it): Two\\r\\nsm_Two\\r\\n\n"
        "parvex-host: action 5 \"sm_Lf\": its hint is not two lines joined by one CR LF (the "
        "description, then the action as a script writes it): Lf\\nsm_Lf\n"
        "parvex-host: action 6 \"sm_Other\": its hint's second line does not start with the action's "
        "name\n"
        "parvex-host: action 7 \"sm_Chars\": its parameter types hold the character \"1\" (byte 49) "
        "where a type is the byte value itself, such as 1 (\"\\x01\")\n"
        "parvex-host: action 8 \"sm_Count\": its parameter types are 2 bytes up to the zero byte, for 1 "
        "parameters: one type byte for each\n"
        "parvex-host: action 1 \"sm_Dup\": the ID 1 is registered twice (also for \"sm_Greet\")\n"
        "parvex-host: action 9 \"\": the action has no name\n"
        "parvex-host: action 9 \"\": one of its hint's two lines is empty\n");
}

} // namespace
