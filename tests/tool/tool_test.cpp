// parvex-host as a user runs it: a child process whose output, exit code and screenshots are checked, with
// a person at the screen played from here where the plug-in waits for one. The error cases also run the
// tool's commands in this process, to see that nothing stays behind.
#include "standin/standin_host.h"
#include "standin/window_helpers.h"
#include "tests/tool/tool_run.h"
#include "tool/commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

// gdiplus.h needs objidl.h, which WIN32_LEAN_AND_MEAN leaves out.
#include <objidl.h>

#include <gdiplus.h>

namespace {

using toolrun::RunTool;
using toolrun::ToolRun;

// The tests of this program may run in several lanes at once, and they write scripts and pictures under
// fixed names: each process keeps them in a folder of its own, its working folder while it runs.
class OwnFolder : public testing::Environment {
  public:
    // Runs once before the first test. GetTempPathA ends its answer with a backslash, so the
    // folder's name is appended directly; process 1234 gets parvex-tool-tests-1234. RunProgram
    // passes CreateProcessA no folder, so a child starts in this one too, and a bare name such as
    // try-edit.txt means the same file to the test and to the tool.
    void SetUp() override {
        char temp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, temp);
        m_folder = std::string(temp) + "parvex-tool-tests-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(m_folder.c_str(), nullptr);
        SetCurrentDirectoryA(m_folder.c_str());
    }
    // The order matters: Windows does not remove a folder that is a process's working folder, so
    // this process leaves it first, and RemoveDirectoryA takes only an empty folder, so the files
    // go before it. The search also finds the entries . and .., on which DeleteFileA merely fails.
    // A subfolder would stay, and the folder with it.
    void TearDown() override {
        SetCurrentDirectoryA(standin::PathBesideExecutable("").c_str());
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((m_folder + "\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                DeleteFileA((m_folder + "\\" + found.cFileName).c_str());
            } while (FindNextFileA(search, &found));
            FindClose(search);
        }
        RemoveDirectoryA(m_folder.c_str());
    }

  private:
    // A full path, because TearDown still needs it after the working folder has changed.
    std::string m_folder;
};

// The initialiser runs before main, early enough for RUN_ALL_TESTS to find the environment.
// googletest owns the object from then on and deletes it, so nothing here may. The variable exists
// to make the call happen.
testing::Environment* const g_ownFolder = testing::AddGlobalTestEnvironment(new OwnFolder);

// The ID of the editor's Done button, which FillTheEditor puts into the WM_COMMAND it posts.
constexpr int kDone = 100;
// The inputs have consecutive IDs from here: parameter 1 is control 120 and parameter 5 is control
// 124.
constexpr int kFirstInput = 120;

// Binary mode keeps line ends as the caller wrote them, so one script can be tried with \r\n and
// another with a bare \n. A file already there is replaced.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
}

using standin::WindowText;

// A visible top-level window of that class in the child; null after ten seconds.
HWND WaitForChildWindow(DWORD process, const char* className) {
    HWND found = nullptr;
    // The lambda writes to `found` by reference, so what is returned is the result of the last
    // look. The class alone decides, and the first match wins; callers that need one particular
    // window have to check its caption themselves.
    standin::WaitUntil(
        [&] {
            const std::vector<HWND> windows = standin::VisibleTopLevelWindows(process, nullptr, className);
            found = windows.empty() ? nullptr : windows.front();
            return found != nullptr;
        },
        10000, 5);
    return found;
}

// The child's editor, as a person fills it: the non-empty texts replace the inputs' contents, in order.
// `close` then presses Done or the close box.
enum class Close { Done, CloseBox };

// Runs on a thread other than the one that waits for the run, since the editor blocks the tool
// until it is closed. Failures are recorded with ADD_FAILURE, which does not leave the function,
// hence the return after it.
void FillTheEditor(DWORD process, const std::vector<std::string>& texts, Close close) {
    // #32770 is the system's class for dialogs, and message boxes have it as well, so the caption
    // is what tells the editor from the alert box.
    HWND editor = WaitForChildWindow(process, "#32770");
    if (editor == nullptr || WindowText(editor) != "Parvex Plugin") {
        ADD_FAILURE() << "the editor never appeared";
        return;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // An empty text means "leave this input alone": {"Nightly", "", "", "", "60000"} touches
        // controls 120 and 124. A case therefore cannot use this function to clear an input.
        if (!texts[i].empty()) {
            // WM_SETTEXT is one of the messages whose text Windows copies across processes, so a
            // pointer into this process works. SendMessageA returns after the input has handled
            // it, so the texts are in place before the button press below is posted.
            SendMessageA(GetDlgItem(editor, kFirstInput + static_cast<int>(i)), WM_SETTEXT, 0,
                         reinterpret_cast<LPARAM>(texts[i].c_str()));
        }
    }
    // Both endings are posted, not sent, so this thread does not wait while the dialog handles its
    // own closing. The messages are those that a click on the button and on the close box would
    // cause.
    if (close == Close::Done) {
        PostMessageA(editor, WM_COMMAND, MAKEWPARAM(kDone, BN_CLICKED), 0);
    } else {
        PostMessageA(editor, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
}

// The whole output is compared, so spacing and line order count. The \\r\\n in the expected hint
// is four visible characters: the tool spells out the hint's line break, then continues on a real
// new line, indented to the column of the values.
TEST(Tool, ActionsListsTheDescriptionAndEveryRegisteredAction) {
    const ToolRun run = RunTool({"actions"});
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(run.out,
              "title           \"Parvex 1.0\"\n"
              "author          \"Malverd\"\n"
              "plug-in hint    \"Programmable AlertBox with Timeout\"\n"
              "\n"
              "action ID       1\n"
              "name            \"zk_Tandrel\"\n"
              "hint            Display the AlertBox \\r\\n\n"
              "                zk_TanDREL \"MSG Title\" \"MSG Text\" \"Style\" \"Icon\" \"TimeOut\"\n"
              "parameters      5 (types 1 1 1 1 1; count given twice: 5, 5)\n");
    EXPECT_TRUE(run.err.empty()) << run.err;
}

// The parameter is the way the action is written after `exec`; the rest of the command line is the
// same for the three spellings.
class ToolExec : public testing::TestWithParam<const char*> {};

TEST_P(ToolExec, UnderWineClosesTheBoxAtItsTimeOutAndPrintsTheVariables) {
    // The clock starts before the child does, so the measured time includes starting the program.
    // That is why the test sets a lower bound and no upper one.
    const DWORD start = GetTickCount();
    // The time-out is given in hexadecimal: &H12C is 1 * 256 + 2 * 16 + 12 = 300, the number of
    // milliseconds the expected output names.
    const ToolRun run =
        RunTool({"exec", GetParam(), "Backup", "Start the backup now?", "Yes/No", "Question", "&H12C"});
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(run.out,
              "(the stand-in host closed the box when its 300 ms time-out elapsed: Wine's message box "
              "ignores time-outs)\n"
              "nbExecAction returned 1\n"
              "zk_MSGBox_Status=Timeout\n");
    EXPECT_GE(elapsed, 300u);
}

// The action by its name, by its name in other capitals (as the hint writes it), and by its ID.
INSTANTIATE_TEST_SUITE_P(Action, ToolExec, testing::Values("zk_Tandrel", "zk_TanDREL", "1"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // googletest allows just letters, digits and underscores in these
                             // names and wants them distinct. The two spellings differ in
                             // capitals, which is enough; the ID gets a word, as a bare 1 would
                             // say little in a report.
                             return std::string(info.param) == "1" ? std::string("ById")
                                                                   : std::string("ByName_") + info.param;
                         });

struct EditCase {
    const char* label;
    std::vector<std::string> args;
    // Handed to FillTheEditor, so entry i goes to input i and an empty or absent entry leaves that
    // input as the tool filled it.
    std::vector<std::string> typed;
    Close close;
    const char* out;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// EditCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const EditCase& c, std::ostream* os) {
    *os << c.label;
}

class ToolEdit : public testing::TestWithParam<EditCase> {};

TEST_P(ToolEdit, PrintsTheParametersAsTheEditorLeftThem) {
    // The lambda runs on the driver thread of RunProgram, which joins it before returning, so what
    // it recorded is complete by the checks below. It needs no capture because GetParam is static.
    const ToolRun run = RunTool(
        GetParam().args, [](DWORD process) { FillTheEditor(process, GetParam().typed, GetParam().close); });
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(run.out, GetParam().out);
}

// The return value is 1 in all three cases, so it does not tell Done from the close box; the
// second line of the output does. Done replaces parameters 1 and 5 and keeps the middle three. The
// close box throws the typed "Nightly" away. A new action starts without parameters, and inputs
// nobody filled come back as (null), not as empty texts.
INSTANTIATE_TEST_SUITE_P(
    Editor, ToolEdit,
    testing::Values(EditCase{"Done",
                             {"edit", "zk_Tandrel", "Backup", "Start?", "Yes/No", "Question", "5000"},
                             {"Nightly \"backup\"", "", "", "", "300"},
                             Close::Done,
                             "nbEditAction returned 1\n"
                             "the plug-in handed the parameters back:\n"
                             "parameter 1     \"Nightly \"backup\"\"\n"
                             "parameter 2     \"Start?\"\n"
                             "parameter 3     \"Yes/No\"\n"
                             "parameter 4     \"Question\"\n"
                             "parameter 5     \"300\"\n"},
                    EditCase{"CloseBox",
                             {"edit", "1", "Backup", "Start?", "Yes/No", "Question", "5000"},
                             {"Nightly"},
                             Close::CloseBox,
                             "nbEditAction returned 1\n"
                             "the plug-in left the parameters as they were:\n"
                             "parameter 1     \"Backup\"\n"
                             "parameter 2     \"Start?\"\n"
                             "parameter 3     \"Yes/No\"\n"
                             "parameter 4     \"Question\"\n"
                             "parameter 5     \"5000\"\n"},
                    EditCase{"NewAction",
                             {"edit", "zk_Tandrel"},
                             {"Nightly"},
                             Close::Done,
                             "nbEditAction returned 1\n"
                             "the plug-in handed the parameters back:\n"
                             "parameter 1     \"Nightly\"\n"
                             "parameter 2     (null)\n"
                             "parameter 3     (null)\n"
                             "parameter 4     (null)\n"
                             "parameter 5     (null)\n"}),
    [](const testing::TestParamInfo<EditCase>& info) { return info.param.label; });

// An author's try: edit the action, run the edited texts, test the status.
TEST(ToolScript, EditsThenRunsTheEditedTextsThenTestsTheStatus) {
    WriteFile("try-edit.txt", "; what an author tries\r\n"
                              "edit zk_Tandrel \"Backup\" \"Start the backup now?\" \"Yes/No\" \"Question\" "
                              "\"5000\"\r\n"
                              "\r\n"
                              "zk_Tandrel \"[edit1]\" \"[edit2]\" \"[edit3]\" \"[edit4]\" \"[edit5]\"\r\n"
                              "expect \"[zk_MSGBox_Status]\" \"Yes\"\r\n");
    std::string caption, text;
    // `caption` is captured by reference and written on the driver thread. It is read below only
    // after RunTool has returned, and so after that thread was joined.
    const ToolRun run = RunTool({"script", "try-edit.txt"}, [&](DWORD process) {
        // The typed time-out of a minute replaces the 5 seconds in the script, leaving time for
        // the press of Yes below to end the box. Were the time-out to end it, the status would be
        // Timeout and the script's last line would fail.
        FillTheEditor(process, {"Nightly", "", "", "", "60000"}, Close::Done);
        HWND box = WaitForChildWindow(process, "#32770");
        // The editor may still be on its way out.
        for (int i = 0; i < 100 && box != nullptr && WindowText(box) == "Parvex Plugin"; ++i) {
            // The editor has the same window class as the box, so the wait above may have found it
            // again. Look anew until the caption differs, at most 100 times.
            Sleep(20);
            box = WaitForChildWindow(process, "#32770");
        }
        if (box == nullptr) {
            ADD_FAILURE() << "the box never appeared";
            return;
        }
        // The caption has to be read before the press, which closes the box. "Nightly" in place of
        // "Backup" shows that the edited text reached the plug-in.
        caption = WindowText(box);
        // IDYES as the command ID is what a click on the Yes button of a message box sends.
        PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
    });
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(caption, "Nightly");
    EXPECT_EQ(run.out, "line 2: nbEditAction returned 1\n"
                       "line 2: the plug-in handed the parameters back\n"
                       "line 2: edit1=Nightly\n"
                       "line 2: edit2=Start the backup now?\n"
                       "line 2: edit3=Yes/No\n"
                       "line 2: edit4=Question\n"
                       "line 2: edit5=60000\n"
                       "line 4: nbExecAction returned 1\n"
                       "line 4: zk_MSGBox_Status=Yes\n"
                       "line 5: \"Yes\" as expected\n");
    EXPECT_TRUE(run.err.empty()) << run.err;
}

TEST(ToolScript, RunsEveryLineInOneLoadWithTheVariablesSoFar) {
    WriteFile("try-runs.txt", "set wait \"150\"\n"
                              "zk_Tandrel \"First\" \"One\" \"Ok\" \"\" \"[wait]\"\n"
                              "// the status stays until the next run sets it\n"
                              "set before \"[zk_MSGBox_Status] after [WAIT] ms\"\n"
                              "exec 1 \"Second\" \"Two\" \"Yes/No\" \"\" \"2[wait]\"\n"
                              "expect \"[zk_MSGBox_Status], [before]\" \"Timeout, Timeout after 150 ms\"\n");
    const ToolRun run = RunTool({"script", "try-runs.txt"});
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(run.out, "line 1: wait=150\n"
                       "line 2: (the stand-in host closed the box when its 150 ms time-out elapsed: Wine's "
                       "message box ignores time-outs)\n"
                       "line 2: nbExecAction returned 1\n"
                       "line 2: zk_MSGBox_Status=Timeout\n"
                       "line 4: before=Timeout after 150 ms\n"
                       "line 5: (the stand-in host closed the box when its 2150 ms time-out elapsed: Wine's "
                       "message box ignores time-outs)\n"
                       "line 5: nbExecAction returned 1\n"
                       "line 5: zk_MSGBox_Status=Timeout\n"
                       "line 6: \"Timeout, Timeout after 150 ms\" as expected\n");
}

// Decodes a PNG with GDI+'s own reader.
struct Decoded {
    // Becomes true only once GDI+ has started and opened the file, so callers check it before they
    // use the size or the pixels.
    bool ok = false;
    UINT width = 0, height = 0;
    // Row by row from the top: pixel (x, y) is at y * width + x. An entry is 0xAARRGGBB.
    std::vector<Gdiplus::ARGB> pixels;
};

// Calls GDI+'s flat functions, so the bitmap is a bare pointer that has to be released by hand. An
// unreadable file gives a result with ok false and no pixels.
Decoded DecodePng(const std::string& path) {
    Decoded decoded;
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) {
        return decoded;
    }
    // Widens byte by byte, which is right for ASCII names such as those the tests use, but not for
    // names in other characters.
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
        // The image must be released before GdiplusShutdown, after which no GDI+ object may be
        // used.
        Gdiplus::DllExports::GdipDisposeImage(bitmap);
        decoded.ok = true;
    }
    Gdiplus::GdiplusShutdown(token);
    return decoded;
}

// If the file is missing or shorter than eight bytes, the rest of the result stays zero bytes, so
// the comparison with the PNG signature fails as an ordinary test failure.
std::string FileSignature(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string head(8, '\0');
    file.read(head.data(), 8);
    return head;
}

struct ScreenshotCase {
    const char* label;
    std::vector<std::string> args;
    // Searched for anywhere in the output: how the tool says it closed the window after taking the
    // picture.
    const char* closedHow;
    const char* status; // a line the tool prints after the screenshot's
};

void PrintTo(const ScreenshotCase& c, std::ostream* os) {
    *os << c.label;
}

class ToolScreenshot : public testing::TestWithParam<ScreenshotCase> {};

TEST_P(ToolScreenshot, WritesAValidPngOfTheWindowAndClosesIt) {
    const std::string path = std::string(GetParam().label) + ".png";
    // Removes a picture of the same name first, so that the file checked below can only come from
    // this run.
    DeleteFileA(path.c_str());
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(), {"--screenshot", path});
    const ToolRun run = RunTool(args);
    // An assertion that stops the test, since after a failed run there is no picture to examine.
    ASSERT_EQ(run.exitCode, 0u) << run.err;

    // The matches point into run.out instead of copying it, so that string must stay unchanged
    // while `size` is in use. Group 1 is the width and group 2 the height.
    std::smatch size;
    ASSERT_TRUE(
        std::regex_search(run.out, size, std::regex("screenshot of (\\d+) x (\\d+) pixels written to ")))
        << run.out;
    EXPECT_NE(run.out.find(GetParam().closedHow), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(GetParam().status), std::string::npos) << run.out;

    // The eight bytes that start a PNG file. The escape \x89 ends before the P, which is no
    // hexadecimal digit, and there is no zero byte, so the literal compares in full.
    EXPECT_EQ(FileSignature(path), "\x89PNG\r\n\x1a\n");
    const Decoded png = DecodePng(path);
    ASSERT_TRUE(png.ok) << "GDI+ cannot read " << path;
    // The size the tool printed must be the size stored in the picture, so the two checks tie the
    // message to the file.
    EXPECT_EQ(png.width, std::stoul(size[1]));
    EXPECT_EQ(png.height, std::stoul(size[2]));
}

// The alert is closed as by its time-out, so its status is Timeout; the editor is closed by its
// close box, so the parameters stay. The statuses begin with a line break in order to match at the
// start of a line only.
INSTANTIATE_TEST_SUITE_P(
    Windows, ToolScreenshot,
    testing::Values(ScreenshotCase{"alert",
                                   {"exec", "zk_Tandrel", "Backup", "Start the backup now?", "Yes/No",
                                    "Question", "5000"},
                                   "the box was then closed as if by its time-out",
                                   "\nzk_MSGBox_Status=Timeout\n"},
                    ScreenshotCase{"editor",
                                   {"edit", "zk_Tandrel", "Backup", "Start the backup now?", "Yes/No",
                                    "Question", "5000"},
                                   "the window was then closed with its close box",
                                   "\nthe plug-in left the parameters as they were:\n"}),
    [](const testing::TestParamInfo<ScreenshotCase>& info) { return info.param.label; });

TEST(Tool, EditorScreenshotShowsTheWholeWindowWithTheGradientInside) {
    // No parameters are given, which `edit` accepts as a new action, so the editor is pictured
    // with nothing filled in.
    const ToolRun run = RunTool({"edit", "zk_Tandrel", "--screenshot", "editor-empty.png"});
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
    // Shifting by 16 brings red to the low byte, and the mask drops alpha. Blue is full at both
    // ends of the gradient, so red is what tells them apart: above 220 here, below 60 at the
    // start.
    EXPECT_GT((corner >> 16) & 0xFF, 220u); // red
    EXPECT_EQ(corner & 0xFF, 255u);         // blue
    // Near the top left corner, below the caption: the cyan end.
    const Gdiplus::ARGB start = png.pixels[40 * png.width + 8];
    EXPECT_LT((start >> 16) & 0xFF, 60u); // red
    EXPECT_EQ(start & 0xFF, 255u);        // blue
}

// --- errors ---------------------------------------------------------------------------------------------

constexpr const char* kScript = "error-script.txt";

// One case serves two tests: one calls the commands inside this process, the other starts the
// program. Both must give the same message and the same output.
struct ErrorCase {
    const char* label;
    std::vector<std::string> args;
    const char* script; // written to kScript first, unless null
    // Without the leading "parvex-host: " and the final line break, which the tests add. The case
    // keeps a bare pointer, so a text that is put together at run time must outlive the cases.
    const char* message;
    const char* out;          // what the lines before the error printed
    bool closeEditor = false; // the run opens the editor, which a person closes with its close box
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.label;
}

class ToolErrors : public testing::TestWithParam<ErrorCase> {
  protected:
    // Runs ahead of both tests of a case. A script left by the case before is deleted, so a case
    // without a script finds none.
    void SetUp() override {
        WriteFile("not-a-dll.dll", "this is a text file, not a DLL\n");
        DeleteFileA(kScript);
        if (GetParam().script != nullptr) {
            WriteFile(kScript, GetParam().script);
        }
    }
};

// EnumThreadWindows passes its last argument through unchanged; here it is the address of the
// caller's list. An entry reads "class: caption", so a failed check names the window that stayed.
BOOL CALLBACK CollectWindow(HWND window, LPARAM windows) {
    char className[64] = {};
    GetClassNameA(window, className, sizeof className);
    // Wine gives every thread with windows a hidden input-method window of its own.
    if (std::strcmp(className, "IME") != 0) {
        reinterpret_cast<std::vector<std::string>*>(windows)->push_back(className +
                                                                        (": " + WindowText(window)));
    }
    // TRUE asks for the next window; FALSE would end the listing early.
    return TRUE;
}

std::vector<std::string> WindowsOfThisThread() {
    std::vector<std::string> windows;
    // Lists the windows of the calling thread alone, so it has to be called on the thread that ran
    // the command. The call returns after the last callback, so handing out the address of a local
    // list is fine.
    EnumThreadWindows(GetCurrentThreadId(), CollectWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

TEST_P(ToolErrors, SayWhatIsWrongAndLeaveNothingBehind) {
    parvex_host::Options options;
    // The arguments themselves have to parse; the mistakes in these cases are ones that RunCommand
    // reports.
    ASSERT_EQ(parvex_host::ParseArguments(GetParam().args, options), "");
    const std::string parvex = standin::PathBesideExecutable("Parvex.dll");
    // If the plug-in were loaded already, the same look after the run could not show whether this
    // run had unloaded it.
    ASSERT_EQ(GetModuleHandleA(parvex.c_str()), nullptr);
    std::ostringstream out, err;
    std::thread person;
    if (GetParam().closeEditor) {
        // RunCommand holds this thread while the editor is open, so another thread has to close
        // it. The editor belongs to this process here, hence the process's own ID.
        person =
            std::thread(FillTheEditor, GetCurrentProcessId(), std::vector<std::string>{}, Close::CloseBox);
    }
    // Does not stop the test on failure, so the join below is reached: destroying a std::thread
    // that is still joinable ends the whole program.
    EXPECT_EQ(parvex_host::RunCommand(options, out, err), 1);
    if (person.joinable()) {
        person.join();
    }
    EXPECT_EQ(err.str(), std::string("parvex-host: ") + GetParam().message + "\n");
    EXPECT_EQ(out.str(), GetParam().out);
    EXPECT_EQ(GetModuleHandleA(parvex.c_str()), nullptr) << "the plug-in is still loaded";
    // No window of this thread may remain, shown or hidden, apart from the input-method windows
    // that CollectWindow leaves out.
    EXPECT_EQ(WindowsOfThisThread(), std::vector<std::string>{});
}

// The same cases seen from outside: the 1 that RunCommand returned is now the exit code, and the
// two streams are the child's standard output and standard error. The driver is passed for all
// cases but acts only where an editor has to be closed.
TEST_P(ToolErrors, AsAProgramExitWithOneAndTheMessageOnStandardError) {
    const ToolRun run = RunTool(GetParam().args, [](DWORD process) {
        if (GetParam().closeEditor) {
            FillTheEditor(process, {}, Close::CloseBox);
        }
    });
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(run.err, std::string("parvex-host: ") + GetParam().message + "\n");
    EXPECT_EQ(run.out, GetParam().out);
}

// A DLL with exports of its own, none of them the seven: the one the needs_absent sample needs.
const std::string g_noExports = standin::PathBesideExecutable("..\\elsewhere\\sample_absent.dll");
// Must stay below g_noExports, because globals of one file are initialised from top to bottom. It
// is a global since ErrorCase keeps only the pointer that c_str() gives.
const std::string g_noExportsMessage =
    g_noExports + ": the plug-in does not export _nbEditAction@8; it exports SampleAbsent@4";

// A first line whose box would stay a minute: the error must come before it opens.
#define LONG_BOX "zk_Tandrel \"Backup\" \"Start?\" \"Yes/No\" \"Question\" \"60000\"\n"

INSTANTIATE_TEST_SUITE_P(
    Runs, ToolErrors,
    testing::Values(
        ErrorCase{"UnknownAction",
                  {"exec", "zk_Foo", "a"},
                  nullptr,
                  "unknown action zk_Foo; the plug-in registered zk_Tandrel (ID 1)",
                  ""},
        ErrorCase{"UnknownId",
                  {"edit", "2"},
                  nullptr,
                  "no action has the ID 2; the plug-in registered zk_Tandrel (ID 1)",
                  ""},
        ErrorCase{"TooFewParametersForExec",
                  {"exec", "zk_Tandrel", "a", "b", "c", "d"},
                  nullptr,
                  "zk_Tandrel takes 5 parameters, 4 given",
                  ""},
        ErrorCase{
            "NoParametersForExec", {"exec", "1"}, nullptr, "zk_Tandrel takes 5 parameters, 0 given", ""},
        ErrorCase{"TooManyParametersForEdit",
                  {"edit", "zk_Tandrel", "a", "b", "c", "d", "e", "f"},
                  nullptr,
                  "zk_Tandrel takes 5 parameters (or none, for a new action), 6 given",
                  ""},
        ErrorCase{
            "MissingDll", {"--plugin", "missing.dll", "actions"}, nullptr, "missing.dll: no such file", ""},
        ErrorCase{"NotADll",
                  {"--plugin", "not-a-dll.dll", "exec", "1"},
                  nullptr,
                  "not-a-dll.dll: not a Windows DLL: the file has no PE header",
                  ""},
        ErrorCase{"DllWithoutTheExports",
                  {"--plugin", g_noExports, "actions"},
                  nullptr,
                  g_noExportsMessage.c_str(),
                  ""},
        ErrorCase{"ScreenshotCannotBeWritten",
                  {"exec", "zk_Tandrel", "Backup", "Start?", "Yes/No", "Question", "60000", "--screenshot",
                   "no-such-folder\\alert.png"},
                  nullptr,
                  "could not write no-such-folder\\alert.png",
                  ""},
        ErrorCase{"MissingScript", {"script", "missing.txt"}, nullptr, "missing.txt: cannot be read", ""},
        ErrorCase{"ScriptLineDoesNotParse",
                  {"script", kScript},
                  LONG_BOX "; fine\n"
                           "zk_Tandrel \"a\n" LONG_BOX,
                  "error-script.txt, line 3: the quote in column 12 is not closed",
                  ""},
        ErrorCase{
            "ScriptWithAnUnknownAction",
            {"script", kScript},
            LONG_BOX "\nedit zk_Tandrels\n",
            "error-script.txt, line 3: unknown action zk_Tandrels; the plug-in registered zk_Tandrel (ID 1)",
            ""},
        ErrorCase{"ScriptWithTooFewParameters",
                  {"script", kScript},
                  LONG_BOX "exec 1 \"a\" \"b\"\n",
                  "error-script.txt, line 2: zk_Tandrel takes 5 parameters, 2 given",
                  ""},
        ErrorCase{"ScriptWithAVariableWithoutValue",
                  {"script", kScript},
                  "set title \"Backup\"\n"
                  "zk_Tandrel \"[title]\" \"[zk_MSGBox_Status]\" \"Ok\" \"\" \"60000\"\n",
                  "error-script.txt, line 2: [zk_MSGBox_Status] has no value yet",
                  "line 1: title=Backup\n"},
        ErrorCase{
            "ScriptWhoseExpectFailsAfterABox",
            {"script", kScript},
            "zk_Tandrel \"Backup\" \"Start?\" \"Ok\" \"\" \"100\"\n"
            "expect \"[zk_MSGBox_Status]\" \"Ok\"\n"
            "zk_Tandrel \"Backup\" \"Never shown\" \"Ok\" \"\" \"60000\"\n",
            "error-script.txt, line 2: expected \"Ok\", found \"Timeout\"",
            "line 1: (the stand-in host closed the box when its 100 ms time-out elapsed: Wine's message "
            "box ignores time-outs)\n"
            "line 1: nbExecAction returned 1\n"
            "line 1: zk_MSGBox_Status=Timeout\n"},
        ErrorCase{"ScriptWhoseExpectFailsAfterAnEdit",
                  {"script", kScript},
                  "edit zk_Tandrel \"Backup\" \"Start?\" \"Yes/No\" \"Question\" \"5000\"\n"
                  "expect \"[edit5]\" \"300\"\n",
                  "error-script.txt, line 2: expected \"300\", found \"5000\"",
                  "line 1: nbEditAction returned 1\n"
                  "line 1: the plug-in left the parameters as they were\n"
                  "line 1: edit1=Backup\n"
                  "line 1: edit2=Start?\n"
                  "line 1: edit3=Yes/No\n"
                  "line 1: edit4=Question\n"
                  "line 1: edit5=5000\n",
                  true}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.label; });

// Help that was asked for goes to standard output with exit code 0. A wrong command line exits
// with 2, unlike the 1 of a command that failed, and writes to standard error.
TEST(Tool, HelpPrintsTheUsageAndAMistakeAddsWhatIsWrong) {
    const ToolRun help = RunTool({"--help"});
    EXPECT_EQ(help.exitCode, 0u);
    for (const char* words : {"actions", "exec ACTION [PARAM...]", "edit ACTION [PARAM...]", "script FILE",
                              "--screenshot", "--plugin", "[edit1]", "expect"}) {
        // Looks for fragments only, so the usage text can be reworded as long as the commands,
        // options and names listed here stay in it.
        EXPECT_NE(help.out.find(words), std::string::npos) << words;
    }
    const ToolRun mistake = RunTool({"register"});
    EXPECT_EQ(mistake.exitCode, 2u);
    // The expected text is built from the help captured above: the message, an empty line, then
    // the same usage in full.
    EXPECT_EQ(mistake.err, "parvex-host: unknown command register\n\n" + help.out);
    EXPECT_TRUE(mistake.out.empty()) << mistake.out;
}

} // namespace
