// What a call leaves of the host's thread and process, what an entry point returns and when it registers,
// DllMain at load and unload, and every end of the run: each variant of tests/sample/sample_state.cpp run
// through parvex-host as an author would. A rule broken ends the run with status 1 and a message that
// names the call and what changed; the habits that put back what they change pass with nothing said.
#include "tests/tool/tool_run.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

using toolrun::RunTool;
using toolrun::ToolRun;

std::string StateSample(const std::string& variant) {
    return standin::PathBesideExecutable(("sample_state_" + variant + ".dll").c_str());
}

// Every line on stderr is the tool's; where the C runtime writes first, its last one is.
void ExpectToolLines(const std::string& err, bool runtimeWrites) {
    ASSERT_FALSE(err.empty());
    const std::size_t last = err.rfind('\n', err.size() - 2);
    EXPECT_EQ(err.compare(last == std::string::npos ? 0 : last + 1, 13, "parvex-host: "), 0) << err;
    for (std::size_t at = 0; !runtimeWrites && at < err.size(); at = err.find('\n', at) + 1) {
        EXPECT_EQ(err.compare(at, 13, "parvex-host: "), 0) << err;
        if (err.find('\n', at) == std::string::npos) {
            break;
        }
    }
}

struct StateCase {
    const char* label;
    const char* variant;
    std::vector<std::string> args; // after --plugin
    std::vector<std::string> said; // each appears on stderr
    bool runtimeWrites = false;    // the C runtime writes to stderr before the tool's line
};

void PrintTo(const StateCase& c, std::ostream* os) {
    *os << c.label;
}

class LeftState : public testing::TestWithParam<StateCase> {};

TEST_P(LeftState, IsFoundWithStatusOneNamingTheCallAndWhatChanged) {
    std::vector<std::string> args = {"--plugin", StateSample(GetParam().variant)};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const DWORD start = GetTickCount();
    const ToolRun run = RunTool(args);
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(run.exitCode, 1u) << run.out << run.err;
    for (const std::string& words : GetParam().said) {
        EXPECT_NE(run.err.find(words), std::string::npos) << "missing: " << words << "\nstderr: " << run.err;
    }
    ExpectToolLines(run.err, GetParam().runtimeWrites);
    EXPECT_LT(elapsed, 20000u);
}

const std::string kSetBack = "; the host set it back";

INSTANTIATE_TEST_SUITE_P(
    SampleState, LeftState,
    testing::Values(
        StateCase{"CriticalSection",
                  "cs_held",
                  {"exec", "sm_Ping"},
                  {"nbExecAction entered a critical section at 0x", " (called at sample_state_cs_held.dll+0x",
                   "and did not leave it: the host's thread still holds it", kSetBack}},
        StateCase{"SrwLock",
                  "srw_held",
                  {"exec", "sm_Ping"},
                  {"nbExecAction acquired an SRW lock at 0x", " shared and did not release it", kSetBack}},
        StateCase{"Mutex",
                  "mutex_owned",
                  {"exec", "sm_Ping"},
                  {"nbExecAction left the host's thread owning a mutex (handle 0x",
                   "waited for at sample_state_mutex_owned.dll+0x", kSetBack}},
        StateCase{"ComApartment",
                  "com_left",
                  {"exec", "sm_Ping"},
                  {"nbExecAction initialised COM on the host's thread (CoInitializeEx, the multithreaded "
                   "apartment) (called at sample_state_com_left.dll+0x",
                   "and did not uninitialise it (CoUninitialize before returning)", kSetBack}},
        StateCase{"Clipboard",
                  "clipboard_open",
                  {"exec", "sm_Ping"},
                  {"nbExecAction left the clipboard open (OpenClipboard without CloseClipboard)", kSetBack}},
        StateCase{"QuitPosted",
                  "quit_posted",
                  {"edit", "sm_Greet", "Ann", "--press", "Yes"},
                  {"nbEditAction left a WM_QUIT in the host's message queue (called at "
                   "sample_state_quit_posted.dll+0x",
                   "(PostQuitMessage): the host's message loop ends with it and the host quits", kSetBack}},
        StateCase{"QuitSwallowed",
                  "quit_swallowed",
                  {"edit", "sm_Greet", "Ann"},
                  {"nbEditAction took the host's WM_QUIT out of its queue and did not post it again"}},
        StateCase{"ThreadMessage",
                  "thread_message",
                  {"exec", "sm_Ping"},
                  {"nbExecAction left 1 message for no window in the host's queue (the first 0x8005"}},
        StateCase{"Locale",
                  "locale_changed",
                  {"exec", "sm_Ping"},
                  {"nbExecAction changed the host's thread's locale from 0x", "(SetThreadLocale)", kSetBack}},
        StateCase{"Priority",
                  "priority_changed",
                  {"exec", "sm_Ping"},
                  {"nbExecAction changed the host's thread's priority from 0 to 2", kSetBack}},
        StateCase{"Capture",
                  "capture_left",
                  {"exec", "sm_Ping"},
                  {"nbExecAction left the mouse captured (SetCapture without ReleaseCapture)", kSetBack}},
        StateCase{"Cursor",
                  "cursor_hidden",
                  {"exec", "sm_Ping"},
                  {"nbExecAction left the cursor's display count at -1 where it was 0", kSetBack}},
        StateCase{"ErrorMode",
                  "error_mode",
                  {"exec", "sm_Ping"},
                  {"nbExecAction changed the host's process's error mode from 0x", " to 0x0 (SetErrorMode)",
                   kSetBack}},
        StateCase{"Impersonation",
                  "impersonating",
                  {"exec", "sm_Ping"},
                  {"nbExecAction left the host's thread impersonating another user", kSetBack}},
        // What an entry point returns, and when it registers.
        StateCase{"ExecResult",
                  "result_minus_one",
                  {"exec", "sm_Ping"},
                  {"nbExecAction returned -1 (0xffffffff): an entry point returns 1 for an action of its own "
                   "and 0 for any other, with every other bit zero"}},
        StateCase{"EditResult",
                  "edit_returns_two",
                  {"edit", "sm_Greet", "Ann", "--press", "Yes"},
                  {"nbEditAction returned 2 (0x00000002)"}},
        StateCase{"AddActionOutsideRegistration",
                  "add_in_init",
                  {"check"},
                  {"hostAddAction was called in nbInitPlugIn, outside nbRegisterPlugIn, at "
                   "sample_state_add_in_init.dll+0x",
                   "and ignored action 3 \"sm_Late\"; call hostAddAction from nbRegisterPlugIn"}},
        // DllMain under the limit of --timeout.
        StateCase{"DllMainWaitsUnderTimeout",
                  "dllmain_waits",
                  {"--timeout", "1000", "check"},
                  {"parvex-host: the plug-in's DllMain at load (DLL_PROCESS_ATTACH, in LoadLibrary) did not "
                   "return within 1000 ms: it was at sample_state_dllmain_waits.dll+0x",
                   "holding the loader's lock"}},
        StateCase{"DllMainSlowUnderTimeout",
                  "dllmain_slow",
                  {"--timeout", "1000", "exec", "sm_Ping"},
                  {"the plug-in's DllMain at load (DLL_PROCESS_ATTACH, in LoadLibrary) did not return within "
                   "1000 ms: it was at sample_state_dllmain_slow.dll+0x"}},
        StateCase{
            "DetachSlowUnderTimeout",
            "detach_slow",
            {"--timeout", "1000", "exec", "sm_Ping"},
            {"the plug-in's DllMain at unload (DLL_PROCESS_DETACH, in FreeLibrary) did not return within "
             "1000 ms"}},
        StateCase{"DllMainCrash",
                  "dllmain_crash",
                  {"check"},
                  {"parvex-host: the plug-in's DllMain at load (DLL_PROCESS_ATTACH, in LoadLibrary) crashed: "
                   "exception 0xc0000005 (access violation writing address 0x00000000) at "
                   "sample_state_dllmain_crash.dll+0x"}},
        // Ends of the process that no handler of the run's own hears.
        StateCase{"FailFast",
                  "fastfail",
                  {"exec", "sm_Ping"},
                  {"parvex-host: nbExecAction ended the process at once with a fail-fast end (exit status "
                   "0xc0000409)"}},
        StateCase{"PureVirtualCall",
                  "pure_call",
                  {"exec", "sm_Ping"},
                  {"parvex-host: nbExecAction ended the process through the C runtime's abort"},
                  true},
        StateCase{"CRuntimeFatalExit",
                  "crt_purecall",
                  {"exec", "sm_Ping"},
                  {"parvex-host: nbExecAction ended the process through the C runtime's own fatal error exit "
                   "(exit status 0x000000ff)"},
                  true},
        StateCase{"CrashOnAThreadOfItsOwn",
                  "thread_crash",
                  {"exec", "sm_Ping"},
                  {"crashed: exception 0xc0000005 (access violation writing address 0x00000000) at "
                   "sample_state_thread_crash.dll+0x"}},
        // Where the damaged heap ends the run is Wine's or Windows' doing; that the end is said, and what
        // was running or had run, is the tool's.
        StateCase{"HeapDamaged", "heap_corrupt", {"exec", "sm_Ping"}, {"parvex-host: ", "nbExecAction"}}),
    [](const testing::TestParamInfo<StateCase>& info) { return std::string(info.param.label); });

// Without --timeout, a DllMain that waits for good still ends the run, after the limit of its own.
TEST(DllMainLimit, EndsADeadlockOnTheLoadersLockAfterTenSecondsWithoutTimeout) {
    const DWORD start = GetTickCount();
    const ToolRun run = RunTool({"--plugin", StateSample("dllmain_waits"), "exec", "sm_Ping"});
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(run.exitCode, 1u) << run.err;
    EXPECT_EQ(
        run.err.rfind("parvex-host: the plug-in's DllMain at load (DLL_PROCESS_ATTACH, in LoadLibrary) did "
                      "not return within 10000 ms: it was at sample_state_dllmain_waits.dll+0x",
                      0),
        0u)
        << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_GE(elapsed, 10000u);
    EXPECT_LT(elapsed, 20000u);
}

struct HabitCase {
    const char* label;
    const char* variant;
    std::vector<std::string> args;
    const char* noted = nullptr; // a note: on stdout, when the habit is worth one
};

void PrintTo(const HabitCase& c, std::ostream* os) {
    *os << c.label;
}

class CarefulHabit : public testing::TestWithParam<HabitCase> {};

TEST_P(CarefulHabit, PassesWithStatusZeroAndNothingOnStandardError) {
    std::vector<std::string> args = {"--plugin", StateSample(GetParam().variant)};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    if (GetParam().noted != nullptr) {
        EXPECT_NE(run.out.find(GetParam().noted), std::string::npos) << run.out;
    } else {
        EXPECT_EQ(run.out.find("note:"), std::string::npos) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    SampleState, CarefulHabit,
    testing::Values(
        // Locks, a mutex, COM, the clipboard, priority, cursor, error mode and an exception filter, each put
        // back.
        HabitCase{"Check", "none", {"check"}}, HabitCase{"Exec", "none", {"exec", "sm_Ping"}},
        HabitCase{"Edit", "none", {"edit", "sm_Greet", "Ann", "--press", "Yes"}},
        // A loop of its own that takes the host's WM_QUIT and posts it again, as a modal loop must.
        HabitCase{"QuitHandedOn", "quit_handed_on", {"edit", "sm_Greet", "Ann"}},
        // A 4 s detach is slow, but within the limit when no --timeout asks for less.
        HabitCase{"DetachWithinTheLimit", "detach_slow", {"exec", "sm_Ping"}},
        HabitCase{"Environment",
                  "env_changed",
                  {"exec", "sm_Ping"},
                  "note: nbExecAction changed the host's environment: PATH (changed); the host and every "
                  "program it starts see it so"}),
    [](const testing::TestParamInfo<HabitCase>& info) { return std::string(info.param.label); });

TEST(CarefulSample, RunsAScriptOfEveryCommandOnTheCarefulSample) {
    std::ofstream("careful.txt", std::ios::binary)
        << "sm_Ping\nedit sm_Greet \"Ann\" --press \"Yes\"\n"
           "sm_Greet \"[edit1]\"\nexpect \"[sm_Greeting]\" \"Hello, world\"\n";
    const ToolRun run = RunTool({"--plugin", StateSample("none"), "script", "careful.txt"});
    DeleteFileA("careful.txt");
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_EQ(run.err, "");
}

// The Parvex editor's own loop takes a WM_QUIT that the host is sent while it is open, ends, and posts it
// again for the host: no finding.
TEST(ParvexEditor, HandsOnTheHostsQuitWithNothingSaid) {
    const ToolRun run =
        RunTool({"--timeout", "20000", "edit", "zk_Tandrel", "Backup", "Go?", "Yes/No", "Question", "5000"},
                [](DWORD) {
                    HWND editor = nullptr;
                    for (int i = 0; i < 1000 && editor == nullptr; ++i) {
                        Sleep(10);
                        editor = FindWindowA(nullptr, "Parvex Plugin");
                    }
                    ASSERT_NE(editor, nullptr);
                    Sleep(200);
                    PostThreadMessageA(GetWindowThreadProcessId(editor, nullptr), WM_QUIT, 0, 0);
                });
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("nbEditAction returned 1\n"), std::string::npos) << run.out;
}

} // namespace
