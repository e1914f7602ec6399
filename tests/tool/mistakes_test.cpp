// The mistakes plug-in authors make, each built into a variant of the tests' own sample plug-in
// (tests/sample), run through parvex-host with the command an author would use: each one must end the run
// with status 1 and a message that names it, quickly, and the correct variant must pass every command.
#include "tests/tool/tool_run.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

using toolrun::RunProgram;
using toolrun::RunTool;
using toolrun::ToolRun;

// A variant of the tests' sample, "c_..." or "cpp_..." one of the plain C or the C++ sample, "Parvex" the
// plug-in itself.
std::string Sample(const std::string& variant) {
    // The bare name is tested first because nothing below would turn it into Parvex.dll; it would
    // come out as sample_Parvex.dll.
    if (variant == "Parvex") {
        return standin::PathBesideExecutable("Parvex.dll");
    }
    // The underscore belongs to the prefix, so the order of the two languages does not matter:
    // "cpp_none" does not start with "c_". Names such as "crash_in_window" or "counts_differ",
    // which merely begin with a c, fall through to the plain sample.
    for (const char* language : {"c", "cpp"}) {
        const std::string prefix = std::string(language) + "_";
        // Searching backwards from position 0 can match only at the very start, so a "c_" further
        // along in a variant's name does not count.
        if (variant.rfind(prefix, 0) == 0) {
            // "c_none" gives samplec_none.dll. "cpp_throw" gives samplecpp_throw.dll, so the two
            // cpp_throw cases run the C++ sample although they sit in the table among the others.
            // The joined string lives until the call returns, which keeps the c_str() pointer
            // valid for it.
            return standin::PathBesideExecutable(
                ("sample" + std::string(language) + "_" + variant.substr(prefix.size()) + ".dll").c_str());
        }
    }
    // "null_write" gives sample_null_write.dll. The expected messages spell out these file names,
    // so a change to this pattern has to be made in the tables below too.
    return standin::PathBesideExecutable(("sample_" + variant + ".dll").c_str());
}

// One row of the mistakes table, filled by position. The two defaulted members come last so that a
// row can stop after its messages; a row that needs a label but no script has to pass nullptr for
// the script.
struct MistakeCase {
    // Picks the DLL through Sample and, where there is no label, also names the test, so it has to
    // be fit for a test name.
    const char* variant;
    // Left empty in the rows with a script, since the script then brings the command.
    std::vector<std::string> args; // after --plugin
    // Pieces of messages, cut where an address, a thread's ID or a path would differ from one
    // build or run to the next. Their order and how often they occur are not checked.
    std::vector<std::string> said; // each appears in what the tool writes on stderr
    // Written out as mistake.txt, the name the expected messages of these rows quote with the
    // line's number.
    const char* script = nullptr;  // the lines of a script to run, when the mistake shows in one
    // Needed from the second row of a variant on: two tests of one name in a suite are refused by
    // GoogleTest.
    const char* label = nullptr;   // the case's name, when the variant has more than one
};

// GoogleTest finds this by the argument's type and uses it to show the parameter of a failing
// test; without it the struct would be shown as raw bytes. It picks the same text as the name
// function under the table.
void PrintTo(const MistakeCase& c, std::ostream* os) {
    *os << (c.label ? c.label : c.variant);
}

// Holds no state of its own: each test builds its command line from its row and runs the tool
// afresh, so the rows do not depend on each other.
class Mistake : public testing::TestWithParam<MistakeCase> {};

// Puts the command line together as --plugin, the row's arguments, then the script if there is
// one, runs it once, and judges the exit code, the messages and the time taken.
TEST_P(Mistake, IsFoundWithStatusOneAndAMessageThatNamesIt) {
    std::vector<std::string> args = {"--plugin", Sample(GetParam().variant)};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    // The script's command goes behind the row's arguments, so that options a row gives come
    // before it.
    if (GetParam().script != nullptr) {
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before the tool opens it. Binary mode keeps each line end the single byte the row gives,
        // and opening the file empties what an earlier row left in it.
        std::ofstream("mistake.txt", std::ios::binary) << GetParam().script;
        args.insert(args.end(), {"script", "mistake.txt"});
    }
    const DWORD start = GetTickCount();
    const ToolRun run = RunTool(args);
    // Unsigned subtraction stays right when the tick count wraps to zero during the run: from
    // 0xffffff00 to 0x00000100 is 0x200, or 512 ms.
    const DWORD elapsed = GetTickCount() - start;
    // Exactly 1, not just any failure: a command line the tool does not accept ends with 2, so a
    // mistyped row cannot pass for a mistake found.
    EXPECT_EQ(run.exitCode, 1u) << run.out << run.err;
    for (const std::string& words : GetParam().said) {
        // Each piece is checked even after one is missing, and the whole of stderr is printed with
        // it, so one run shows everything that differs from the row.
        EXPECT_NE(run.err.find(words), std::string::npos) << "missing: " << words << "\nstderr: " << run.err;
    }
    // Wine prints these words when a crash that nobody handled starts its debugger. Their absence
    // shows that the tool dealt with the crash itself.
    EXPECT_EQ(run.err.find("starting debugger"), std::string::npos) << run.err;
    // A crash or an expired limit ends the run at once.
    EXPECT_LT(elapsed, 20000u);
}

INSTANTIATE_TEST_SUITE_P(
    SamplePlugin, Mistake,
    testing::Values(
        MistakeCase{"cdecl_entries",
                    {"actions"},
                    {"nbRegisterPlugIn left its 16 bytes of arguments on the stack", "it is compiled cdecl",
                     "nbInitPlugIn left its 16 bytes"}},
        MistakeCase{"cdecl_host",
                    {"check"},
                    {"nbRegisterPlugIn crashed: exception 0xc0000005",
                     "the plug-in calls hostAddAction as a cdecl procedure", "24 bytes"}},
        MistakeCase{
            "cdecl_host_pushed",
            {"check"},
            {"nbRegisterPlugIn crashed: exception 0xc0000005 (access violation executing address 0x00000000) "
             "at 0x00000000 (in no module)",
             "the plug-in calls hostAddAction as a cdecl procedure: it takes the 24 bytes of arguments off "
             "the stack again after the call (at sample_cdecl_host_pushed.dll+0x"}},
        MistakeCase{
            "crash_in_window",
            {"edit", "sm_Greet", "Ann"},
            {"nbEditAction crashed: exception 0xc0000005 (access violation writing address 0x00000000) at "
             "sample_crash_in_window.dll+0x"}},
        MistakeCase{
            "null_write",
            {"exec", "sm_Greet", "Ann"},
            {"nbExecAction crashed: exception 0xc0000005 (access violation writing address 0x00000000) "
             "at sample_null_write.dll+0x",
             // Stripped: the nearest export is all there is to name.
             "(in _nbExecAction@8, the nearest export before it; the DLL carries no symbols: build it with "
             "-g and "
             "without -s for the function, file and line)"}},
        MistakeCase{
            "crash_dwarf4",
            {"exec", "sm_Greet", "Ann"},
            {"nbExecAction crashed: exception 0xc0000005 (access violation writing address 0x00000004) "
             "at sample_crash_dwarf4.dll+0x",
             "(in (anonymous namespace)::StoreGreeting(char**, int), ",
             "sample_plugin.cpp:" + std::to_string(PARVEX_SAMPLE_CRASH_LINE) + ")"}},
        MistakeCase{"crash_dwarf5",
                    {"exec", "sm_Greet", "Ann"},
                    {"(in (anonymous namespace)::StoreGreeting(char**, int), ",
                     "sample_plugin.cpp:" + std::to_string(PARVEX_SAMPLE_CRASH_LINE) + ")"}},
        MistakeCase{"crash_in_helper",
                    {"exec", "sm_Greet", "Ann"},
                    {"at sample_crash_in_helper.dll+0x",
                     "(the DLL carries no symbols: build it with -g and without -s "
                     "for the function, file and line)"}},
        MistakeCase{"needs_absent",
                    {"check"},
                    {"sample_needs_absent.dll: it needs sample_absent.dll, which cannot be found (looked for "
                     "beside parvex-host.exe, in the system and Windows folders"}},
        MistakeCase{"needs_absent_deep",
                    {"exec", "sm_Ping"},
                    {"sample_needs_absent_deep.dll: it needs sample_present.dll, which needs "
                     "sample_absent.dll, which cannot be found"}},
        // Windows refuses to load it; Wine loads it, and the tool says what Windows would refuse.
        MistakeCase{
            "needs_missing_function",
            {"exec", "sm_Ping"},
            {"sample_versioned.dll lacks SampleAdded@4, which sample_needs_missing_function.dll imports "
             "from it: Windows refuses to load a DLL one of whose imports is missing"}},
        // The fault in the C runtime, the call that caused it placed at the call itself.
        MistakeCase{
            "crash_in_runtime",
            {"exec", "sm_Greet", "Ann"},
            {"nbExecAction crashed: exception 0xc0000005 (access violation reading address 0x00000000) at "
             "msvcrt.dll+0x",
             ", called from sample_crash_in_runtime.dll+0x",
             "(in (anonymous namespace)::MeasureGreeting(char const*), ",
             "sample_plugin.cpp:" + std::to_string(PARVEX_SAMPLE_RUNTIME_CRASH_LINE) + ")"}},
        MistakeCase{"dllmain_false",
                    {"actions"},
                    {"sample_dllmain_false.dll: Windows refused to load it because its entry procedure "
                     "(DllMain), or that of a DLL it needs, returned FALSE for DLL_PROCESS_ATTACH"}},
        MistakeCase{
            "counts_differ",
            {"check"},
            {"action 1 \"sm_Greet\": hostAddAction was given two parameter counts that differ, 1 and 2"}},
        MistakeCase{
            "title_strdup",
            {"actions"},
            {"nbInitPlugIn: the title slot holds a block from the C runtime's strdup, not from GlobalAlloc"}},
        MistakeCase{"title_constant",
                    {"check"},
                    {"nbInitPlugIn: the title slot points into the plug-in's own image "
                     "(sample_title_constant.dll+0x"}},
        MistakeCase{
            "title_not_freed",
            {"check"},
            {"nbInitPlugIn: the title slot was filled without freeing the block it held (GlobalFree)"}},
        MistakeCase{"title_empty_block",
                    {"check"},
                    {"nbInitPlugIn: the title slot holds an empty block for the empty text, where the host "
                     "expects null"}},
        MistakeCase{"edit_slot_strdup",
                    {"edit", "sm_Greet", "Ann", "--press", "Yes"},
                    {"nbEditAction: the parameter 1 slot holds a block from the C runtime's strdup"}},
        MistakeCase{"window_left", {"exec", "sm_Ping"}, {"nbExecAction left a window open: Static \"Pong\""}},
        // What the plug-in keeps after a call is its own; what it still has at unload is not.
        MistakeCase{
            "gdi_leak",
            {"exec", "2"},
            {"at unload, after FreeLibrary ran its static destructors, the plug-in still had a brush from "
             "CreateSolidBrush, made at RVA 0x",
             " in nbExecAction"}},
        MistakeCase{
            "heap_leak",
            {},
            {"parvex-host: at unload, after FreeLibrary ran its static destructors, the plug-in still had a "
             "block of 40 bytes from malloc, made at RVA 0x",
             " in nbExecAction of mistake.txt, line 2\n"},
            "sm_Ping\nexec 2\n"},
        MistakeCase{"thread_left",
                    {"exec", "sm_Ping"},
                    {"the plug-in still had a thread (id ", " from CreateThread, made at RVA 0x",
                     " in nbExecAction, still running: its code is gone, and it would crash the host"}},
        MistakeCase{"timer_left",
                    {"exec", "sm_Ping"},
                    {"the plug-in still had a thread's timer (id ", " from SetTimer, made at RVA 0x",
                     " in nbExecAction, still set: its procedure is gone"}},
        MistakeCase{"handles_left",
                    {"exec", "sm_Ping"},
                    {"the plug-in still had an event from CreateEventA, made at RVA 0x",
                     "the plug-in still had a file from CreateFileA, made at RVA 0x"}},
        MistakeCase{"never_returns",
                    {"--timeout", "500", "exec", "sm_Ping"},
                    {"nbExecAction did not return within 500 ms (--timeout)"}},
        MistakeCase{
            "no_underscore",
            {"actions"},
            {"the plug-in does not export _nbEditAction@8; it exports nbEditAction@8 instead: the name "
             "lacks the leading underscore"}},
        MistakeCase{"hint_one_line",
                    {"check"},
                    {"action 1 \"sm_Greet\": its hint is not two lines joined by one CR LF"}},
        MistakeCase{"same_name_twice",
                    {"check"},
                    {"action 2 \"SM_GREET\": the name is registered twice, letter case aside (also as ID 1"}},
        // What a call does to the host's memory beyond the slots' rules.
        MistakeCase{
            "write_past_slot",
            {"edit", "sm_Greet", "Ann", "--press", "Yes"},
            {"nbEditAction wrote past the end of the host's block in the parameter 1 slot (4 bytes: its text "
             "and zero byte), 4 bytes past it, at sample_write_past_slot.dll+0x"}},
        MistakeCase{
            "write_past_title",
            {"check"},
            {"nbInitPlugIn wrote past the end of the host's block in the title slot (1 byte: its text and "
             "zero byte), 7 bytes past it, at "}},
        MistakeCase{
            "write_past_far",
            {},
            {"mistake.txt, line 2: nbExecAction wrote past the end of the host's block in the parameter 1 "
             "slot (4 bytes: its text and zero byte), 4 bytes past it, at msvcrt.dll+0x"},
            "sm_Ping\nsm_Greet \"Ann\"\n"},
        MistakeCase{"moveable_slot",
                    {"edit", "sm_Greet", "Ann"},
                    {"nbEditAction: the parameter 1 slot holds a moveable memory handle (GlobalAlloc with "
                     "GMEM_MOVEABLE"}},
        MistakeCase{"read_past_block",
                    {"exec", "sm_Greet", "Ann"},
                    {"nbExecAction read past the end of the parameter block (1 slot of 4 bytes; the action "
                     "registered 1 parameter), 0 bytes past it, at sample_read_past_block.dll+0x"}},
        // Ends of the process, and crashes with no stack or no call to be in.
        MistakeCase{"abort",
                    {"exec", "sm_Ping"},
                    {"parvex-host: nbExecAction ended the process through the C runtime's abort"}},
        MistakeCase{"exit_process",
                    {"exec", "sm_Ping"},
                    {"parvex-host: nbExecAction ended the process through ExitProcess(0), called at RVA 0x"}},
        MistakeCase{
            "terminate_process",
            {"exec", "sm_Ping"},
            {"parvex-host: nbExecAction ended the process through TerminateProcess(7), called at RVA 0x"}},
        MistakeCase{"exit_crt",
                    {"exec", "sm_Ping"},
                    {"parvex-host: nbExecAction ended the process through the C runtime's exit"}},
        MistakeCase{"cpp_throw",
                    {"exec", "sm_Greet", "Ann"},
                    {"terminate called after throwing an instance of 'std::invalid_argument'",
                     "parvex-host: nbExecAction ended the process through the C runtime's abort, which "
                     "std::terminate calls for a C++ exception that nobody caught"}},
        MistakeCase{"cpp_throw_in_window",
                    {"edit", "sm_Greet", "Ann", "--press", "Done"},
                    {"parvex-host: nbEditAction ended the process through the C runtime's abort"}},
        MistakeCase{"stack_overflow",
                    {"exec", "sm_Ping"},
                    {"parvex-host: nbExecAction crashed: exception 0xc00000fd (stack overflow) at "
                     "sample_stack_overflow.dll+0x"}},
        MistakeCase{
            "crash_at_unload",
            {"check"},
            {"parvex-host: the plug-in's DllMain at unload (DLL_PROCESS_DETACH, in FreeLibrary) crashed: "
             "exception 0xc0000005 (access violation writing address 0x00000000) at "
             "sample_crash_at_unload.dll+0x"}},
        // The host's window and the process's state, as a call leaves them.
        MistakeCase{"host_disabled",
                    {"edit", "sm_Greet", "Ann", "--press", "Yes"},
                    {"nbEditAction left the host window disabled"}},
        MistakeCase{"host_hidden",
                    {"edit", "sm_Greet", "Ann", "--press", "Yes"},
                    {"nbEditAction left the host window hidden"}},
        MistakeCase{"directory_changed",
                    {"exec", "sm_Ping"},
                    {"nbExecAction changed the current directory from ", " to C:\\ and did not set it back"}},
        MistakeCase{"fpu_precision",
                    {"exec", "sm_Ping"},
                    {"nbExecAction changed the x87 FPU control word from 0x",
                     "bits became 24 bits) and did not "
                     "set it back"}},
        MistakeCase{
            "mxcsr_changed",
            {"exec", "sm_Ping"},
            {"nbExecAction changed the SSE control register MXCSR from 0x1f80 to 0x9fc0 (flush to zero "
             "on, denormals are zero on) and did not set it back"}},
        // The host's procedures, called wrongly.
        MistakeCase{"set_from_thread",
                    {},
                    {"mistake.txt, line 2: hostSetVariable was called from another thread (",
                     "than the host's, which calls the entry points, while nbExecAction ran"},
                    "sm_Ping\nsm_Greet \"Ann\"\n"},
        MistakeCase{"set_null_value",
                    {"exec", "sm_Greet", "Ann"},
                    {"nbExecAction called hostSetVariable with a null value, where a text belongs"}},
        MistakeCase{"set_null_name",
                    {"exec", "sm_Greet", "Ann"},
                    {"nbExecAction called hostSetVariable with a null name, where a text belongs"}},
        MistakeCase{
            "edit_zero_replaced",
            {"edit", "sm_Greet", "Ann"},
            {"nbEditAction returned 0, which tells the host the action was not edited, but it replaced "
             "the block of parameter 1"}},
        // Windows that nobody can answer end an unattended run, and only an unattended one.
        MistakeCase{"no_message_loop",
                    {"edit", "sm_Greet", "Ann", "--press", "Done"},
                    {"nbEditAction showed Static \"Sample editor\" but took no messages for 10 s"}},
        MistakeCase{"no_message_loop",
                    {"--timeout", "11000", "edit", "sm_Greet", "Ann"},
                    {"nbEditAction did not return within 11000 ms (--timeout)"},
                    nullptr,
                    "no_message_loop_attended"},
        MistakeCase{
            "box_twice",
            {"edit", "sm_Greet", "Ann", "--press", "Yes"},
            {"nbEditAction did not return within 10 s after the tool pressed \"Yes\" in \"Sample editor\"; "
             "still open: #32770 \"Sample editor\""}},
        MistakeCase{"box_on_thread",
                    {"edit", "sm_Greet", "Ann", "--press", "Yes"},
                    {"nbEditAction showed #32770 \"Sample editor\" on another thread than the host's"}}),
    [](const testing::TestParamInfo<MistakeCase>& info) {
        // Without the label, both no_message_loop rows would ask for the same name; with it the
        // second becomes no_message_loop_attended.
        return std::string(info.param.label ? info.param.label : info.param.variant);
    });

// One row of the table of runs that must pass. Unlike a mistake's row it always has a label,
// because most rows share the variant "none" and could not be told apart by it.
struct CorrectCase {
    const char* label;
    // Options and command, in the order the tool gets them. A row with a script gives only options
    // here, and the script command is added behind them.
    std::vector<std::string> args;
    // One unbroken piece of stdout. Where it spans several lines, it also fixes their order and
    // that nothing is printed between them.
    const char* out;
    // Comes after the output so that the rows for the plain sample can leave it out; a row with a
    // script has to name its variant even so.
    const char* variant = "none";
    const char* script = nullptr; // the lines of a script to run
};

void PrintTo(const CorrectCase& c, std::ostream* os) {
    *os << c.label;
}

// Only the TEST_P below uses this fixture. The plain TEST of the same name further down is a suite
// of its own, without a parameter: GoogleTest lists these as SamplePlugin/CorrectSample and that
// one as CorrectSample.
class CorrectSample : public testing::TestWithParam<CorrectCase> {};

// Builds the command line as the Mistake test does, but asks for the opposite: status 0 and the
// row's output.
TEST_P(CorrectSample, PassesWithStatusZeroAndNothingOnStandardError) {
    std::vector<std::string> args = {"--plugin", Sample(GetParam().variant)};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    if (GetParam().script != nullptr) {
        // Closed at the end of the statement, and so fully written before the run; a name of its
        // own keeps it apart from the mistakes' script.
        std::ofstream("correct.txt", std::ios::binary) << GetParam().script;
        args.insert(args.end(), {"script", "correct.txt"});
    }
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    // Empty to the last byte, so a warning fails the row even when the status is 0.
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find(GetParam().out), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    SamplePlugin, CorrectSample,
    testing::Values(
        CorrectCase{"Actions", {"actions"}, "name            \"sm_Ping\"\n"},
        CorrectCase{"Check", {"check"}, "every check held"},
        CorrectCase{"ExecWithAParameter",
                    {"--timeout", "5000", "exec", "sm_Greet", "Ann"},
                    "sm_Greeting=Hello, Ann\n"},
        CorrectCase{"ExecWithout", {"exec", "sm_Ping"}, "sm_Pong=1\n"},
        CorrectCase{"EditPressed",
                    {"edit", "sm_Greet", "Ann", "--press", "yes"},
                    "(the stand-in host pressed \"Yes\" in \"Sample editor\")\nnbEditAction returned 1\n"
                    "the plug-in handed the parameters back:\nparameter 1     \"world\"\n"},
        CorrectCase{"EditClosed",
                    {"edit", "sm_Greet", "Ann", "--close"},
                    "the plug-in left the parameters as they were:\nparameter 1     \"Ann\"\n"},
        CorrectCase{
            "Trace",
            {"--trace", "exec", "sm_Greet", "Ann"},
            "trace:   hostSetVariable(\"sm_Greeting\", \"Hello, Ann\")\ntrace: nbExecAction returned 1\n"},
        // The plain C sample and the C++ one keep what they made between calls, which is theirs until they
        // are unloaded.
        CorrectCase{"CCheck", {"--timeout", "1500", "check"}, "every check held", "c_none"},
        CorrectCase{"CScript",
                    {"--timeout", "1500"},
                    "line 5: \"Hello, Bo\" as expected\n",
                    "c_none",
                    "sm_Greet \"Bo\"\nsm_Ping\nedit sm_Greet \"Bo\" --press \"Done\"\nsm_Greet \"[edit1]\"\n"
                    "expect \"[sm_Greeting]\" \"Hello, Bo\"\n"},
        CorrectCase{"CEditPressed",
                    {"--timeout", "1500", "edit", "sm_Greet", "Ann", "--press", "Done"},
                    "(the stand-in host pressed \"Done\" in \"Sample C editor\")\nnbEditAction returned 1\n"
                    "the plug-in handed the parameters back:\nparameter 1     \"Ann\"\n",
                    "c_none"},
        // The C++ sample keeps a cache between calls, which is its own until it is unloaded.
        CorrectCase{"CppCheck", {"--timeout", "1500", "check"}, "every check held", "cpp_none"},
        CorrectCase{"CppExec",
                    {"--timeout", "1500", "exec", "sm_Greet", "Ann"},
                    "sm_Greeting=Hello, Ann\n",
                    "cpp_none"},
        CorrectCase{"CppEditPressed",
                    {"--timeout", "1500", "edit", "sm_Greet", "Ann", "--press", "Done"},
                    "(the stand-in host pressed \"Done\" in \"Sample C++ editor\")\nnbEditAction returned 1\n"
                    "the plug-in handed the parameters back:\nparameter 1     \"Ann\"\n",
                    "cpp_none"},
        CorrectCase{"CppScript",
                    {"--timeout", "1500"},
                    "line 4: \"Hello, Bo\" as expected\n",
                    "cpp_none",
                    "sm_Greet \"Bo\"\nedit sm_Greet \"Bo\" --press \"Done\"\nsm_Greet \"[edit1]\"\n"
                    "expect \"[sm_Greeting]\" \"Hello, Bo\"\n"},
        // The plug-in itself.
        CorrectCase{"ParvexCheck", {"--timeout", "1500", "check"}, "every check held", "Parvex"},
        CorrectCase{"ParvexExec",
                    {"--timeout", "1500", "exec", "zk_Tandrel", "Backup", "Start?", "Yes/No", "", "5000",
                     "--press", "Yes"},
                    "zk_MSGBox_Status=Yes\n",
                    "Parvex"},
        CorrectCase{"ParvexEditPressed",
                    {"--timeout", "1500", "edit", "zk_Tandrel", "Backup", "Start?", "Yes/No", "", "5000",
                     "--press", "Done"},
                    "nbEditAction returned 1\nthe plug-in handed the parameters back:\n",
                    "Parvex"}),
    [](const testing::TestParamInfo<CorrectCase>& info) { return std::string(info.param.label); });

// Covers what the table's rows for the plain sample do not: a value changed in the editor and then
// used by a later line of the same script.
TEST(CorrectSample, RunsAScriptWithAnEditUnattended) {
    {
        // The inner block ends the stream's life, which writes out and closes the file before the
        // tool reads it.
        std::ofstream script("unattended.txt", std::ios::binary);
        script << "edit sm_Greet \"Ann\" --press \"Yes\"\n"
                  "sm_Greet \"[edit1]\"\n"
                  "expect \"[sm_Greeting]\" \"Hello, world\"\n";
    }
    // The limit is given as an option before the script command, and the script's file by the
    // relative name it was written under.
    const ToolRun run =
        RunTool({"--plugin", Sample("none"), "--timeout", "10000", "script", "unattended.txt"});
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    // The words come from the script's last line, so finding them shows that the two lines before
    // it ran as well.
    EXPECT_NE(run.out.find("line 3: \"Hello, world\" as expected\n"), std::string::npos) << run.out;
    // Reached even when a check above failed, because EXPECT, unlike ASSERT, does not leave the
    // test.
    DeleteFileA("unattended.txt");
}

// Runs only when the next test asks for it, in a process of its own.
TEST(DISABLED_CrashingTest, WritesToNull) {
    *static_cast<volatile int*>(nullptr) = 1;
}

// Starts this same test program as a child process, so that the crash ends the child and the
// checks here can still run.
TEST(TestPrograms, ACrashingTestFailsAtOnceWithAReport) {
    const DWORD start = GetTickCount();
    // Both options are needed: the filter picks the one test, and without the second GoogleTest
    // would skip it for its DISABLED_ prefix and the child would end with 0.
    const ToolRun run = RunProgram("tool_tests.exe", {"--gtest_filter=DISABLED_CrashingTest.WritesToNull",
                                                      "--gtest_also_run_disabled_tests"});
    EXPECT_EQ(run.exitCode, 1u);
    // The test's full name has to stand in the report. The offset after "+0x" is left out because
    // it moves with each build.
    EXPECT_NE(
        run.err.find("DISABLED_CrashingTest.WritesToNull crashed: exception 0xc0000005 at tool_tests.exe+0x"),
        std::string::npos)
        << run.err;
    // Bounds the time as well as the status, since a crash that waited for a debugger or a dialog
    // box could hold up the whole run.
    EXPECT_LT(GetTickCount() - start, 20000u);
}

} // namespace

namespace {

// Files that are no 32-bit plug-in DLL, each named for what it is.
struct NotAPluginCase {
    // Used for the test's name, so it may hold no spaces or punctuation.
    const char* label;
    // A function rather than a finished string, so that the file is made when the test runs and
    // not while the table is being built. A plain function pointer is enough because the lambda in
    // the table captures nothing.
    std::string (*path)(); // makes the file, if it has to, and gives its path
    // The complete message after the path, without its line end: the test compares all of stderr,
    // not a part.
    const char* said;
};

void PrintTo(const NotAPluginCase& c, std::ostream* os) {
    *os << c.label;
}

// A copy of the correct sample whose headers say x64: what a 64-bit build gives the host.
std::string SixtyFourBitCopy() {
    // Put beside the test program with the other DLLs. The original is only read, so the tests
    // that load it are not affected.
    const std::string copy = standin::PathBesideExecutable("sample_x64.dll");
    // Binary on both the reading and the writing side: text mode on Windows would alter line ends
    // and stop at a byte 0x1a, and the offsets below would no longer fit.
    std::ifstream in(Sample("none"), std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being read as the
    // declaration of a function.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The DOS header holds the offset of the PE signature in the four bytes at 0x3c. They are
    // copied out rather than read through a cast pointer, which would break the aliasing rules.
    uint32_t pe = 0;
    std::memcpy(&pe, bytes.data() + 0x3c, 4);
    // The signature takes 4 bytes and Machine follows it, low byte first. With the signature at
    // 0x80, for example, 0x64 goes to 0x84 and 0x86 to 0x85.
    bytes[pe + 4] = static_cast<char>(0x64); // Machine 0x8664
    bytes[pe + 5] = static_cast<char>(0x86);
    // 24 is the 4 bytes of the signature plus the 20 of the file header, so with a signature at
    // 0x80 the magic is at 0x98. Nothing but these four bytes changes: what follows keeps its
    // 32-bit layout, so the copy only claims to be x64 and is no DLL that would run.
    bytes[pe + 24] = 0x0b; // optional header magic 0x20b
    bytes[pe + 25] = 0x02;
    // The stream is closed within this statement, so the path that is returned names a finished
    // file.
    std::ofstream(copy, std::ios::binary) << bytes;
    return copy;
}

// Stateless as well; what a row needs on disk is made by its own path function.
class NotAPlugin : public testing::TestWithParam<NotAPluginCase> {};

// Compares the whole of stderr, so that a second message, or a vaguer one from the system's loader
// behind the right one, would fail the row.
TEST_P(NotAPlugin, IsNamedForWhatItIs) {
    // Called once and kept, because the call may write the file and the same path is needed again
    // in the expected message.
    const std::string path = GetParam().path();
    const ToolRun run = RunTool({"--plugin", path, "check"});
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(run.err, "parvex-host: " + path + ": " + GetParam().said + "\n");
}

// The first row borrows a program that the tests need anyway; the second passes the function
// itself, without calling it here.
INSTANTIATE_TEST_SUITE_P(
    Files, NotAPlugin,
    testing::Values(
        NotAPluginCase{"Program", [] { return standin::PathBesideExecutable("parvex-host.exe"); },
                       "a program (an .exe), not a DLL: build the plug-in as a DLL (with MinGW, -shared)"},
        NotAPluginCase{
            "SixtyFourBits", SixtyFourBitCopy,
            "a 64-bit DLL for x64 (64-bit), where the host is a 32-bit x86 program that loads only "
            "32-bit x86 DLLs: build the plug-in for 32-bit x86 (i686-w64-mingw32-gcc, or the Win32 "
            "platform)"}),
    [](const testing::TestParamInfo<NotAPluginCase>& info) { return std::string(info.param.label); });

// Whatever a script's line brings about is said with the line: a crash, a rule broken, the time limit.
struct ScriptLineCase {
    // Also the test's name, so a variant can have only one row in this table.
    const char* variant;
    // Without a line end, which the test adds when it puts the line between the two others.
    const char* line2;
    std::vector<std::string> before; // options before "script"
    // Has to follow the file and line directly: it is matched from the start of stderr, not
    // searched for.
    const char* said;
};

void PrintTo(const ScriptLineCase& c, std::ostream* os) {
    *os << c.variant;
}

class ScriptLine : public testing::TestWithParam<ScriptLineCase> {};

TEST_P(ScriptLine, IsNamedInWhatItsLineBringsAbout) {
    // The name is repeated in the expected text further down, and its length is part of the 37
    // there; a new name means changing all three.
    const std::string file = "line-named.txt";
    // A line after it, which never runs, so that the one that went wrong is not merely the last one read.
    std::ofstream(file, std::ios::binary) << "; the second line goes wrong\n"
                                          << GetParam().line2 << "\nexpect \"a\" \"a\"\n";
    std::vector<std::string> args = {"--plugin", Sample(GetParam().variant)};
    args.insert(args.end(), GetParam().before.begin(), GetParam().before.end());
    args.insert(args.end(), {"script", file});
    const ToolRun run = RunTool(args);
    // The result is already held in run, so the file can go before the checks.
    DeleteFileA(file.c_str());
    EXPECT_EQ(run.exitCode, 1u);
    // A search backwards from position 0 gives 0 only if stderr begins with this text, and npos
    // otherwise, even if the text stands further on.
    EXPECT_EQ(run.err.rfind("parvex-host: line-named.txt, line 2: " + std::string(GetParam().said), 0), 0u)
        << run.err;
    // Every line on stderr names it, not just the first.
    std::size_t lines = 0;
    for (std::size_t at = 0; at < run.err.size(); at = run.err.find('\n', at) + 1) {
        ++lines;
        EXPECT_EQ(run.err.compare(at, 37, "parvex-host: line-named.txt, line 2: "), 0) << run.err;
    }
    // With nothing on stderr the loop compares nothing, and so would prove nothing.
    EXPECT_GT(lines, 0u);
}

// The lines start actions in both ways a script allows, by name and by "exec" with a number. Two
// rows end in a crash, one at the time limit and one in a broken memory rule, as each is reported
// in its own words.
INSTANTIATE_TEST_SUITE_P(
    SamplePlugin, ScriptLine,
    testing::Values(
        ScriptLineCase{"null_write", "sm_Greet \"Ann\"", {}, "nbExecAction crashed: exception"},
        ScriptLineCase{"crash_dwarf5", "exec 1 \"Ann\"", {}, "nbExecAction crashed: exception"},
        ScriptLineCase{
            "never_returns", "sm_Ping", {"--timeout", "500"}, "nbExecAction did not return within 500 ms"},
        ScriptLineCase{
            "write_past_far", "exec 1 \"Ann\"", {}, "nbExecAction wrote past the end of the host's block"}),
    [](const testing::TestParamInfo<ScriptLineCase>& info) { return std::string(info.param.variant); });

} // namespace

namespace {

// The README's example script, as it stands there: an edit and a box, both answered by the tool itself.
TEST(ParvexScript, TheReadmeExampleRunsUnattended) {
    {
        // Scoped so that the file is closed before the tool is started.
        std::ofstream script("readme-example.txt", std::ios::binary);
        script << "; try the editor, then a run of what was typed in it, unattended\n"
                  "edit zk_Tandrel \"Backup\" \"Go?\" \"Yes/No\" \"Question\" \"5000\" --press \"Done\"\n"
                  "zk_Tandrel \"[edit1]\" \"[edit2]\" \"[edit3]\" \"[edit4]\" \"[edit5]\" --press \"Yes\"\n"
                  "expect \"[zk_MSGBox_Status]\" \"Yes\"\n";
    }
    // No --plugin here, unlike the Parvex rows above, so the run also depends on the plug-in the
    // tool takes by itself.
    const ToolRun run = RunTool({"--timeout", "30000", "script", "readme-example.txt"});
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("line 2: (the stand-in host pressed \"Done\" in \"Parvex Plugin\")\n"),
              std::string::npos)
        << run.out;
    // Both lines are searched for as one piece, so the comparison has to come straight after the
    // variable's value with nothing printed between.
    EXPECT_NE(run.out.find("line 3: zk_MSGBox_Status=Yes\nline 4: \"Yes\" as expected\n"), std::string::npos)
        << run.out;
    DeleteFileA("readme-example.txt");
}

} // namespace

namespace {

// A box that would stay a minute: the limit names the call and the box, and ends the run long before.
TEST(TimeLimit, NamesTheCallAndTheOpenWindowsAndEndsTheRun) {
    const DWORD start = GetTickCount();
    // The limit of 1000 ms is far below the 60000 handed to the box, and no --press is given, so
    // nothing but the limit can end the call early.
    const ToolRun run =
        RunTool({"--timeout", "1000", "exec", "zk_Tandrel", "Backup", "Start?", "Ok", "", "60000"});
    EXPECT_EQ(run.exitCode, 1u);
    // All of stderr, word for word. #32770 is the window class Windows gives its dialog boxes, and
    // "Backup" is the title passed as the first parameter.
    EXPECT_EQ(run.err,
              "parvex-host: nbExecAction did not return within 1000 ms (--timeout); open windows, now "
              "closed: #32770 \"Backup\"\n");
    // Well short of the box's 60 s, so the run cannot have passed by waiting for the box to close
    // by itself.
    EXPECT_LT(GetTickCount() - start, 20000u);
}

// Status 2 is the command line's alone, for the new options as for the old.
TEST(ExitStatus, IsTwoForACommandLineMistakeAndNothingElse) {
    // A limit of zero, a --press for a command that opens no editor, and --press together with
    // --close. Each list needs at least two words, because the failure message prints the first
    // two.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--timeout", "0", "actions"},
                                               {"check", "--press", "Done"},
                                               {"edit", "1", "--press", "x", "--close"}}) {
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 2u) << args[0] << " " << args[1] << ": " << run.err;
        // Nothing on stdout shows that the command was refused before any of it was carried out.
        EXPECT_EQ(run.out, "");
    }
}

} // namespace

namespace {

// Wine's default for a desktop with a window manager waits for one at every show and hide of a window, up
// to 2 s each time, and an X server for tests has none: an unattended edit must still be judged on the
// plug-in's own time alone.
TEST(UnattendedEdit, TakesOnlyThePlugInsTimeWhereWineWouldWaitForAWindowManager) {
    // Wine reads settings for a single program from this key, so the test changes nothing for
    // other programs. The driver's key lies inside it, which decides the order of deletion below.
    const char* program = "Software\\Wine\\AppDefaults\\parvex-host.exe";
    const std::string driver = std::string(program) + "\\X11 Driver";
    HKEY key = nullptr;
    // Creates the missing keys on the way, or opens them if they exist. An ASSERT, because
    // everything after it needs the handle.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, driver.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              0);
    // The size of 2 counts the letter and its zero byte, as a REG_SZ value requires.
    RegSetValueExA(key, "Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>("Y"), 2);
    // 1500 ms is less than a single wait of 2 s, so one such wait charged to the plug-in would be
    // enough to fail the run.
    const ToolRun run = RunTool(
        {"--plugin", Sample("cpp_none"), "--timeout", "1500", "edit", "sm_Greet", "Ann", "--press", "Done"});
    // One byte less than the buffer is offered, so the last one stays zero and the text is
    // terminated even if the stored value is not.
    char value[8] = {};
    DWORD size = sizeof value - 1;
    // Read after the tool has ended and before the key is deleted. It is false if the value is
    // gone or longer than 7 bytes.
    const bool kept =
        RegQueryValueExA(key, "Managed", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) == 0;
    RegCloseKey(key);
    // The inner key goes first, because RegDeleteKeyA does not delete a key that still has
    // subkeys.
    RegDeleteKeyA(HKEY_CURRENT_USER, driver.c_str());
    RegDeleteKeyA(HKEY_CURRENT_USER, program);
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(run.err, "");
    // The tool gives the setting back as it found it.
    EXPECT_TRUE(kept);
    // Needed besides the check above, which only says that some value was there: a setting left at
    // another letter would pass that one.
    EXPECT_STREQ(value, "Y");
}

} // namespace
