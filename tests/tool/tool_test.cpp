// parvex-host as a user runs it: a child process whose output, exit code and screenshots are checked.
#include "standin/standin_host.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

// gdiplus.h needs objidl.h, which WIN32_LEAN_AND_MEAN leaves out.
#include <objidl.h>

#include <gdiplus.h>

namespace {

struct ToolRun {
    DWORD exitCode = 0;
    std::string out;
    std::string err;
};

std::string Quote(const std::string& arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    }
    return quoted + "\"";
}

// Takes what the pipe holds now without waiting for its end: Wine's desktop process, started along with the
// child's first window, inherits the child's standard handles and keeps the pipes open after it exits.
void Drain(HANDLE pipe, std::string& text) {
    DWORD available = 0;
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        std::string chunk(available, '\0');
        DWORD got = 0;
        if (!ReadFile(pipe, chunk.data(), available, &got, nullptr) || got == 0) {
            return;
        }
        text.append(chunk, 0, got);
    }
}

std::string WithoutCarriageReturns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// Runs parvex-host.exe with the arguments; stdout and stderr come back separately.
ToolRun RunTool(const std::vector<std::string>& args) {
    std::string command = Quote(standin::PathBesideExecutable("parvex-host.exe"));
    for (const std::string& arg : args) {
        command += " " + Quote(arg);
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    CreatePipe(&outRead, &outWrite, &inherit, 0);
    CreatePipe(&errRead, &errWrite, &inherit, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION process{};
    ToolRun run;
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        ADD_FAILURE() << "cannot start " << command;
        return run;
    }
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    const DWORD start = GetTickCount();
    while (WaitForSingleObject(process.hProcess, 10) == WAIT_TIMEOUT && GetTickCount() - start < 60000) {
        Drain(outRead, run.out);
        Drain(errRead, run.err);
    }
    Drain(outRead, run.out);
    Drain(errRead, run.err);
    run.out = WithoutCarriageReturns(run.out);
    run.err = WithoutCarriageReturns(run.err);
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    for (HANDLE h : {outRead, errRead, process.hProcess, process.hThread}) {
        CloseHandle(h);
    }
    return run;
}

TEST(Tool, RegisterPrintsWhatTheHostLearns) {
    const ToolRun run = RunTool({"register"});
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(run.out,
              "action ID       1\n"
              "name            \"zk_Tandrel\"\n"
              "hint            Display the AlertBox \\r\\n\n"
              "                zk_TanDREL \"MSG Title\" \"MSG Text\" \"Style\" \"Icon\" \"TimeOut\"\n"
              "parameters      5 (types 1 1 1 1 1; count given twice: 5, 5)\n"
              "title           \"Parvex 1.0\"\n"
              "author          \"Malverd\"\n"
              "plug-in hint    \"Programmable AlertBox with Timeout\"\n");
}

TEST(Tool, ExecUnderWineClosesTheBoxAtItsTimeOutAndPrintsTheStatus) {
    const DWORD start = GetTickCount();
    const ToolRun run = RunTool({"exec", "Backup", "Start the backup now?", "Yes/No", "Question", "&H12C"});
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(run.out,
              "(the stand-in host closed the box when its 300 ms time-out elapsed: Wine's message box "
              "ignores time-outs)\n"
              "zk_MSGBox_Status=Timeout\n");
    EXPECT_GE(elapsed, 300u);
}

// Decodes a PNG with GDI+, a reader that shares nothing with the writer.
struct Decoded {
    bool ok = false;
    UINT width = 0, height = 0;
    std::vector<Gdiplus::ARGB> pixels;
};

Decoded DecodePng(const std::string& path) {
    Decoded decoded;
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) {
        return decoded;
    }
    const std::wstring widePath(path.begin(), path.end());
    Gdiplus::GpBitmap* bitmap = nullptr;
    if (Gdiplus::DllExports::GdipCreateBitmapFromFile(widePath.c_str(), &bitmap) == Gdiplus::Ok) {
        Gdiplus::DllExports::GdipGetImageWidth(bitmap, &decoded.width);
        Gdiplus::DllExports::GdipGetImageHeight(bitmap, &decoded.height);
        for (UINT y = 0; y < decoded.height; ++y) {
            for (UINT x = 0; x < decoded.width; ++x) {
                Gdiplus::ARGB argb = 0;
                Gdiplus::DllExports::GdipBitmapGetPixel(bitmap, static_cast<INT>(x), static_cast<INT>(y),
                                                        &argb);
                decoded.pixels.push_back(argb);
            }
        }
        Gdiplus::DllExports::GdipDisposeImage(bitmap);
        decoded.ok = true;
    }
    Gdiplus::GdiplusShutdown(token);
    return decoded;
}

std::string FileSignature(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string head(8, '\0');
    file.read(head.data(), 8);
    return head;
}

struct ScreenshotCase {
    const char* label;
    std::vector<std::string> args;
    const char* closedHow;
    const char* status; // the line the tool prints last
};

void PrintTo(const ScreenshotCase& c, std::ostream* os) {
    *os << c.label;
}

class ToolScreenshot : public testing::TestWithParam<ScreenshotCase> {};

TEST_P(ToolScreenshot, WritesAValidPngOfTheWindowAndClosesIt) {
    const std::string path = std::string(GetParam().label) + ".png";
    DeleteFileA(path.c_str());
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(), {"--screenshot", path});
    const ToolRun run = RunTool(args);
    ASSERT_EQ(run.exitCode, 0u) << run.err;

    std::smatch size;
    ASSERT_TRUE(
        std::regex_search(run.out, size, std::regex("screenshot of (\\d+) x (\\d+) pixels written to ")))
        << run.out;
    EXPECT_NE(run.out.find(GetParam().closedHow), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(GetParam().status), std::string::npos) << run.out;

    EXPECT_EQ(FileSignature(path), "\x89PNG\r\n\x1a\n");
    const Decoded png = DecodePng(path);
    ASSERT_TRUE(png.ok) << "GDI+ cannot read " << path;
    EXPECT_EQ(png.width, std::stoul(size[1]));
    EXPECT_EQ(png.height, std::stoul(size[2]));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ToolScreenshot,
    testing::Values(ScreenshotCase{"alert",
                                   {"exec", "Backup", "Start the backup now?", "Yes/No", "Question", "5000"},
                                   "closed as if by its time-out",
                                   "zk_MSGBox_Status=Timeout"},
                    ScreenshotCase{"editor",
                                   {"edit", "Backup", "Start the backup now?", "Yes/No", "Question", "5000"},
                                   "closed with its close box",
                                   "the five texts are unchanged"}),
    [](const testing::TestParamInfo<ScreenshotCase>& info) { return info.param.label; });

TEST(Tool, EditorScreenshotShowsTheWholeWindowWithTheGradientInside) {
    const ToolRun run = RunTool({"edit", "--screenshot", "editor-empty.png"});
    ASSERT_EQ(run.exitCode, 0u) << run.err;
    const Decoded png = DecodePng("editor-empty.png");
    ASSERT_TRUE(png.ok);
    // The client area is 260 by 290; the frame and caption add a little.
    EXPECT_GT(png.width, 260u);
    EXPECT_LT(png.width, 280u);
    EXPECT_GT(png.height, 300u);
    EXPECT_LT(png.height, 340u);
    // Near the bottom right corner, inside the client area: the lilac end of the gradient.
    const Gdiplus::ARGB corner = png.pixels[(png.height - 8) * png.width + png.width - 8];
    EXPECT_GT((corner >> 16) & 0xFF, 220u); // red
    EXPECT_EQ(corner & 0xFF, 255u);         // blue
}

struct ErrorCase {
    const char* label;
    std::vector<std::string> args;
    DWORD exitCode;
    const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.label;
}

class ToolErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ToolErrors, SayWhatIsWrongAndExitNonZero) {
    {
        std::ofstream text("not-a-dll.dll");
        text << "this is a text file, not a DLL\n";
    }
    const ToolRun run = RunTool(GetParam().args);
    EXPECT_EQ(run.exitCode, GetParam().exitCode);
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ToolErrors,
    testing::Values(
        ErrorCase{"NoCommand", {}, 2, "no command given"},
        ErrorCase{"UnknownCommand", {"run"}, 2, "unknown command run"},
        ErrorCase{"UnknownOption", {"register", "--fast"}, 2, "unknown option --fast"},
        ErrorCase{"ExecWithFourTexts", {"exec", "a", "b", "c", "d"}, 2, "exec needs exactly five texts"},
        ErrorCase{"EditWithTwoTexts", {"edit", "a", "b"}, 2, "edit takes either no texts or all five"},
        ErrorCase{"ScreenshotWithoutFile",
                  {"exec", "a", "b", "c", "d", "e", "--screenshot"},
                  2,
                  "--screenshot needs a file name"},
        ErrorCase{"MissingDll", {"--plugin", "missing.dll", "register"}, 1, "missing.dll: no such DLL"},
        ErrorCase{"NotADll",
                  {"--plugin", "not-a-dll.dll", "register"},
                  1,
                  "not-a-dll.dll: not a 32-bit Windows DLL"},
        ErrorCase{"DllWithoutTheExports",
                  {"--plugin", "C:\\windows\\system32\\version.dll", "register"},
                  1,
                  "does not export _nbEditAction@8"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.label; });

TEST(Tool, UsageNamesEveryCommand) {
    const ToolRun run = RunTool({"--help"});
    EXPECT_EQ(run.exitCode, 2u);
    for (const char* word :
         {"register", "exec TITLE TEXT STYLE ICON TIMEOUT", "edit", "--screenshot", "--plugin"}) {
        EXPECT_NE(run.err.find(word), std::string::npos) << word;
    }
}

} // namespace
