// What a plug-in hands Windows and must take back before it is unloaded (tests/sample/sample_unload.cpp):
// each variant leaves one registration pointing into its image, and parvex-host names it after FreeLibrary
// with the call that made it and where, ends with status 1, and lives on to say so; the correct variant,
// which undoes every one of them as it is unloaded, passes with nothing on standard error.
#include "tests/tool/tool_run.h"
#include "tool/commands.h"
#include "tool/parse.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

using toolrun::RunTool;
using toolrun::ToolRun;

std::string UnloadSample(const std::string& variant) {
    return standin::PathBesideExecutable(("sampleunload_" + variant + ".dll").c_str());
}

const std::string kAfter = "parvex-host: at unload, after FreeLibrary, ";

struct LeftCase {
    const char* variant;
    std::vector<std::string> said; // each appears on stderr
};

void PrintTo(const LeftCase& c, std::ostream* os) {
    *os << c.variant;
}

class LeftAtUnload : public testing::TestWithParam<LeftCase> {};

TEST_P(LeftAtUnload, IsNamedWithTheCallThatMadeItAndStatusOne) {
    const DWORD start = GetTickCount();
    const ToolRun run = RunTool({"--plugin", UnloadSample(GetParam().variant), "exec", "sm_Ping"});
    EXPECT_EQ(run.exitCode, 1u) << run.out << run.err;
    for (const std::string& words : GetParam().said) {
        EXPECT_NE(run.err.find(words), std::string::npos) << "missing: " << words << "\nstderr: " << run.err;
    }
    // The tool undid what would have crashed it, and so reached its own end.
    EXPECT_NE(run.out.find("sm_Pong=1\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("crashed"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("starting debugger"), std::string::npos) << run.err;
    EXPECT_LT(GetTickCount() - start, 20000u);
}

INSTANTIATE_TEST_SUITE_P(
    SampleUnload, LeftAtUnload,
    testing::Values(
        LeftCase{
            "class_left",
            {kAfter + "the window class \"SampleUnloadWindow\" that the plug-in registered with "
                      "RegisterClassA at RVA 0x",
             " in nbExecAction is still registered, with its window procedure at RVA 0x",
             "in the plug-in's image, and the plug-in's module handle: the next window of the class would "
             "crash the host (UnregisterClass undoes it"}},
        // Registered with the host's module: its procedure alone is the plug-in's.
        LeftCase{"class_of_host",
                 {kAfter + "the window class \"SampleUnloadWindow\" that the plug-in registered with "
                           "RegisterClassA at RVA 0x",
                  " is still registered, with its window procedure at RVA 0x"}},
        LeftCase{"host_class_procedure",
                 {kAfter + "the window class \"StandinHostWindow\" still has its window procedure at RVA 0x",
                  ", set by SetClassLongA(GCL_WNDPROC) at RVA 0x", " in nbExecAction: "}},
        LeftCase{"hook_left",
                 {kAfter + "a window hook (WH_CBT, on thread ",
                  ") that the plug-in set with SetWindowsHookExA at RVA 0x",
                  " in nbExecAction is still installed, with its procedure at RVA 0x",
                  "(UnhookWindowsHookEx undoes it)"}},
        LeftCase{
            "win_event_hook_left",
            {kAfter + "a WinEvent hook (on every thread) that the plug-in set with SetWinEventHook at RVA 0x",
             "(UnhookWinEvent undoes it)"}},
        LeftCase{"host_subclassed",
                 {kAfter + "the host's window (StandinHostWindow \"Stand-in host\") still has its window "
                           "procedure at RVA 0x",
                  ", set by SetWindowLongA(GWLP_WNDPROC) at RVA 0x", " in nbExecAction: its next message "}},
        LeftCase{"comctl_subclass_left",
                 {kAfter + "the host's window (StandinHostWindow \"Stand-in host\") is still subclassed by "
                           "SetWindowSubclass at RVA 0x",
                  "(id 7)", "(RemoveWindowSubclass undoes it)"}},
        LeftCase{"tls_left",
                 {kAfter + "TLS index ", " that the plug-in took with TlsAlloc at RVA 0x",
                  " is still taken (Application Verifier's stop 0x350): TlsFree gives it back"}},
        LeftCase{"fls_left",
                 {kAfter + "FLS index ", " that the plug-in took with FlsAlloc at RVA 0x",
                  " is still taken, with its callback at RVA 0x", "(FlsFree gives it back)"}},
        LeftCase{
            "section_in_image",
            {kAfter + "a critical section at RVA 0x",
             " in the plug-in's image, which is gone (Application Verifier's stop 0x201), initialised by "
             "InitializeCriticalSection at RVA 0x",
             "(DeleteCriticalSection undoes it)"}},
        LeftCase{"section_in_freed_block",
                 {kAfter + "a critical section in a block of 24 bytes from malloc, made at RVA 0x",
                  " and freed with free at RVA 0x",
                  "(Application Verifier's stop 0x202), initialised by "
                  "InitializeCriticalSectionAndSpinCount at RVA 0x"}},
        LeftCase{"filter_left",
                 {kAfter + "the process's unhandled-exception filter is still at RVA 0x",
                  ", set by SetUnhandledExceptionFilter at RVA 0x", " in nbExecAction"}},
        LeftCase{"vectored_left",
                 {kAfter + "a vectored exception handler that the plug-in registered with "
                           "AddVectoredExceptionHandler at RVA 0x",
                  " is still installed: the next exception anywhere in the host would call it in code that "
                  "is gone (RemoveVectoredExceptionHandler undoes it)"}},
        LeftCase{"console_handler_left",
                 {kAfter + "a console control handler that the plug-in registered with SetConsoleCtrlHandler",
                  "(SetConsoleCtrlHandler with FALSE undoes it)"}},
        LeftCase{"wait_left",
                 {kAfter + "a wait that the plug-in registered with RegisterWaitForSingleObject at "
                           "RVA 0x",
                  "(UnregisterWaitEx undoes it)"}},
        LeftCase{"work_item_running",
                 {kAfter + "a work item that the plug-in queued with QueueUserWorkItem at RVA 0x",
                  " had not run to its end"}},
        LeftCase{"multimedia_timer_left",
                 {"the plug-in still had a multimedia timer (id ", " from timeSetEvent, made at RVA 0x",
                  " in nbExecAction, still set: its procedure is gone"}},
        LeftCase{"exit_procedure",
                 {kAfter + "an exit procedure that the plug-in registered with atexit at RVA 0x",
                  "runs at the host's end, when the code is gone"}}),
    [](const testing::TestParamInfo<LeftCase>& info) { return std::string(info.param.variant); });

// A script names the line whose call made what is left, though it is found only at the end.
TEST(LeftAtUnload, IsNamedWithTheScriptLineThatMadeIt) {
    std::ofstream("left.txt", std::ios::binary) << "set x \"1\"\nsm_Ping\nsm_Ping\n";
    const ToolRun run = RunTool({"--plugin", UnloadSample("hook_left"), "script", "left.txt"});
    DeleteFileA("left.txt");
    EXPECT_EQ(run.exitCode, 1u) << run.err;
    EXPECT_NE(run.err.find(" in nbExecAction of left.txt, line 2 is still installed"), std::string::npos)
        << run.err;
}

// Made and undone as the plug-in should: nothing is said, whatever the command.
TEST(LeftAtUnload, NothingWhenThePlugInUndoesEverything) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"check"}, {"exec", "sm_Ping"}, {"edit", "sm_Ping"}}) {
        std::vector<std::string> args = {"--plugin", UnloadSample("none")};
        args.insert(args.end(), command.begin(), command.end());
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 0u) << command[0] << ": " << run.err;
        EXPECT_EQ(run.err, "") << command[0];
    }
}

// The host goes on after the unload, as NeoBook does: it makes and destroys a window on its thread, takes
// its messages, and raises an exception that a handler of its own answers. The tool has undone what the
// plug-in left, so none of it reaches the unmapped code (a test process that crashes fails). Wine swallows a
// fault in a window procedure that a message sent by Windows runs, so a subclassed window cannot show it
// here: the cases are those that crash under Wine too.
LONG CALLBACK AnswerOwnException(EXCEPTION_POINTERS* pointers) {
    return pointers->ExceptionRecord->ExceptionCode == 0xe0000032 ? EXCEPTION_CONTINUE_EXECUTION
                                                                  : EXCEPTION_CONTINUE_SEARCH;
}

class HostGoesOn : public testing::TestWithParam<const char*> {};

TEST_P(HostGoesOn, AfterTheToolHasUndoneWhatThePlugInLeft) {
    parvex_host::Options options;
    ASSERT_EQ(parvex_host::ParseArguments({"--plugin", UnloadSample(GetParam()), "exec", "sm_Ping"}, options),
              "");
    std::ostringstream out, err;
    EXPECT_EQ(parvex_host::RunCommand(options, out, err), 1);
    EXPECT_NE(err.str().find("at unload, after FreeLibrary, "), std::string::npos) << err.str();

    HWND window = CreateWindowExA(0, "STATIC", "after", WS_POPUP | WS_VISIBLE, 0, 0, 20, 20, nullptr, nullptr,
                                  nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    SendMessageA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("again"));
    DestroyWindow(window);
    for (int round = 0; round < 5; ++round) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageA(&message);
        }
        Sleep(20);
    }
    PVOID own = AddVectoredExceptionHandler(0, AnswerOwnException);
    RaiseException(0xe0000032, 0, 0, nullptr);
    RemoveVectoredExceptionHandler(own);
}

INSTANTIATE_TEST_SUITE_P(SampleUnload, HostGoesOn, testing::Values("hook_left", "vectored_left"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

} // namespace
