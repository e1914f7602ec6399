// Any allocation of the built Parvex.dll can fail, as it does when memory runs out. For each entry point,
// its allocations are made to fail one at a time, one run per allocation, until a run gets to its end
// without reaching the one to fail. Every run must end without a crash, give back every block, leave no
// window and no bitmap, and leave every host slot holding a whole text or null. Each run is a child process
// running this executable's hidden worker test, so that a crash names its run and spares the others.
#include "standin/import_watch.h"
#include "standin/pe_image.h"
#include "tests/support/box_seam.h"
#include "tests/support/host_block.h"
#include "tests/support/host_interference.h"
#include "tests/support/plugin_session.h"
#include "tests/support/worker_process.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr char kRunVariable[] = "PARVEX_ALLOC_FAULT_RUN"; // "<entry point> <allocation to fail>"
constexpr char kWorkerFilter[] = "DISABLED_AllocFaultWorker.Run";
constexpr wchar_t kEditorTitle[] = L"Parvex Plugin";
constexpr unsigned kMostRuns = 2000; // a sweep that never gets to its end fails instead of looping
constexpr DWORD kRunTimeoutMs = 30000;
constexpr DWORD kEditorTimeoutMs = 10000;

// A host slot of a run: the host's text in it (empty for null), and the plug-in's text for it.
struct HostText {
    std::string before;
    std::string after;
};

// The block the editor and the action get, and what the author types into the editor.
const std::vector<HostText> kBlock = {
    {"Disk almost full", "Backup finished"},
    {"Only 12 MB are left on drive C:. Free some space and try again.", "All 1,204 files were copied."},
    {"Abort/Retry/Ignore", "Ok/Cancel"},
    {"Exclamation", "Information"},
    {"15000", "3000"},
};

// Only reading them, the plug-in must leave them as they were.
std::vector<HostText> ReadOnly(std::vector<HostText> texts) {
    for (HostText& text : texts) {
        text.after = text.before;
    }
    return texts;
}

// ---- The worker: one run of one entry point, in this process, told what to do by the sweep. ----

using standin::Say; // the worker's lines for the sweep
void Problem(const std::string& text) {
    Say("problem", text);
}

std::string Quoted(const std::string& text) {
    return '"' + (text.size() > 40 ? text.substr(0, 40) + "..." : text) + '"';
}

// One block of host slots of a run.
struct HeldBlock {
    explicit HeldBlock(const char* slotName) : name(slotName) {}
    const char* name;           // how a problem names its slots
    standin::Block cells{};     // what the plug-in is handed
    standin::Block originals{}; // what the host put there
    std::vector<HostText> texts;
    bool untouched = false; // the block must be exactly as the host handed it over

    void Hold(std::vector<HostText> slotTexts) {
        texts = std::move(slotTexts);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            cells[i] = texts[i].before.empty() ? nullptr : standin::NewSlot(texts[i].before);
            originals[i] = cells[i];
        }
    }
};

struct Trial {
    standin::Plugin plugin;
    // The edit's, and that of an edit opened inside it.
    HeldBlock blocks[2] = {HeldBlock("slot"), HeldBlock("nested edit's slot")};
};

enum class Close { done, closeBox };

struct EditorSearch {
    HWND besides;
    HWND found;
};

BOOL CALLBACK KeepIfEditor(HWND window, LPARAM search) {
    auto* editors = reinterpret_cast<EditorSearch*>(search);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    // The title as Windows keeps it: GetWindowText would send a message to the plug-in's busy thread.
    wchar_t title[32] = {};
    if (window != editors->besides && process == GetCurrentProcessId() && IsWindowVisible(window) &&
        InternalGetWindowText(window, title, 32) > 0 && std::wcscmp(title, kEditorTitle) == 0) {
        editors->found = window;
        return FALSE;
    }
    return TRUE;
}

// The visible editor of this process other than `besides`, if open. EnumWindows takes the list of windows
// at once; a walk with FindWindowEx from one window to the next can hang Wine 10's server when the window
// it starts from is being destroyed meanwhile.
HWND FindEditor(HWND besides) {
    EditorSearch search{besides, nullptr};
    EnumWindows(KeepIfEditor, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Works the editor from a second thread while nbEditAction holds the run's thread; gives up as soon as
// nbEditAction has returned, so that an editor that never opens is no hang. `meanwhile` runs once the
// editor has been checked, before it is closed. True if the editor opened.
bool DriveEditor(const HeldBlock& held, Close how, const std::atomic<bool>& returned, HWND besides = nullptr,
                 const std::function<void(HWND editor)>& meanwhile = {}) {
    const DWORD start = GetTickCount();
    HWND editor = nullptr;
    while (editor == nullptr) {
        if (returned) {
            return false;
        }
        if (GetTickCount() - start > kEditorTimeoutMs) {
            Problem("nbEditAction neither opened the editor nor returned");
            return false;
        }
        editor = FindEditor(besides);
        Sleep(2);
    }
    // An editor that opens at all must show every slot's text: one it could not read would otherwise be
    // an empty box, and "Done" would write that over the author's text.
    std::vector<std::string> shown;
    const bool idle = standin::RunWhenIdle(
        [&] {
            for (int id : session::kInputs) {
                shown.push_back(session::WindowText(GetDlgItem(editor, id)));
            }
        },
        kEditorTimeoutMs);
    if (!idle) {
        Problem("the editor opened, but its modal loop never came to idle");
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != held.texts[i].before) {
            Problem("the editor opened with " + Quoted(shown[i]) + " in input " +
                    std::to_string(session::kInputs[i]) + " for the " + held.name + "'s " +
                    Quoted(held.texts[i].before));
        }
    }
    if (meanwhile) {
        meanwhile(editor);
    }
    if (how == Close::done) {
        standin::RunWhenIdle(
            [&] {
                for (std::size_t i = 0; i < held.texts.size(); ++i) {
                    SetWindowTextA(GetDlgItem(editor, session::kInputs[i]), held.texts[i].after.c_str());
                }
            },
            kEditorTimeoutMs);
        session::PressDone(editor);
    } else {
        session::PressCloseBox(editor);
    }
    const DWORD closing = GetTickCount();
    while (!returned && GetTickCount() - closing < kEditorTimeoutMs) {
        Sleep(2);
    }
    if (!returned) {
        Problem(how == Close::done ? "the editor stayed open after Done"
                                   : "the editor stayed open after its close box");
        // End it on its own thread so that the run still gets to its checks.
        standin::RunWhenIdle([&] { DestroyWindow(editor); }, kEditorTimeoutMs);
    }
    return true;
}

void Edit(Trial& run, Close how) {
    HeldBlock& held = run.blocks[0];
    held.Hold(how == Close::done ? kBlock : ReadOnly(kBlock));
    std::atomic<bool> returned{false};
    bool opened = false;
    std::thread driver([&] { opened = DriveEditor(held, how, returned); });
    run.plugin.editAction(1, held.cells.data());
    returned = true;
    driver.join();
    // An editor that did not open must not have touched the block either.
    held.untouched = how == Close::closeBox || !opened;
}

// The nested edit: the host's second window opens it from a timer of the host's while the first editor's
// loop runs, as after a click into that window; its idle messages go on to the stand-in owner, whose jobs
// drive both editors.
Trial* g_nestingRun = nullptr;
HWND g_secondHostWindow = nullptr;
std::atomic<bool> g_nestedReturned{false};

LRESULT CALLBACK SecondHostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_ENTERIDLE) {
        return SendMessageA(standin::OwnerWindow(), message, wParam, lParam);
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

void EditNestedFromTheSecondWindow() {
    SetActiveWindow(g_secondHostWindow);
    g_nestingRun->plugin.editAction(1, g_nestingRun->blocks[1].cells.data());
    g_nestedReturned = true;
}

// The first edit is closed with its close box once the nested one, ended with "Done", has returned. The
// second editor's records are the ones that outgrow the first array of records.
void EditNested(Trial& run) {
    HeldBlock& outer = run.blocks[0];
    HeldBlock& inner = run.blocks[1];
    outer.Hold(ReadOnly(kBlock));
    outer.untouched = true;
    inner.Hold(kBlock);
    g_nestingRun = &run;
    g_nestedReturned = false;
    g_secondHostWindow = standin::CreateHostWindow("AllocFaultSecondHostWindow", SecondHostWindowProc,
                                                   "Stand-in host, second window", 760, 300);
    SetActiveWindow(standin::OwnerWindow());
    std::atomic<bool> returned{false};
    bool innerOpened = false;
    std::thread driver([&] {
        DriveEditor(outer, Close::closeBox, returned, nullptr, [&](HWND first) {
            standin::RunOnHostTimer(EditNestedFromTheSecondWindow);
            innerOpened = DriveEditor(inner, Close::done, g_nestedReturned, first);
            if (!standin::WaitUntil([] { return g_nestedReturned.load(); }, kEditorTimeoutMs)) {
                Problem("the nested edit never returned");
            }
        });
    });
    run.plugin.editAction(1, outer.cells.data());
    returned = true;
    driver.join();
    inner.untouched = !innerOpened;
    DestroyWindow(g_secondHostWindow);
}

struct EntryPoint {
    const char* name;
    bool registered; // whether the host has registered the plug-in before
    void (*call)(Trial& run);
};

void PrintTo(const EntryPoint& entry, std::ostream* os) {
    *os << entry.name;
}

const EntryPoint kEntryPoints[] = {
    {"Register", false, [](Trial& run) { standin::Register(run.plugin); }},
    {"Init", true,
     [](Trial& run) {
         HeldBlock& held = run.blocks[0];
         held.Hold({{"Parvex 0.9", "Parvex 1.0"},
                    {"", "Malverd"},
                    {"An older hint for an older plug-in", "Programmable AlertBox with Timeout"}});
         run.plugin.initPlugIn(standin::OwnerWindow(), &held.cells[0], &held.cells[1], &held.cells[2]);
     }},
    {"Exec", true,
     [](Trial& run) {
         HeldBlock& held = run.blocks[0];
         held.Hold(ReadOnly(kBlock));
         held.untouched = true;
         if (!standin::InstallBoxSeam(run.plugin.module, IDRETRY)) {
             Problem("the plug-in does not import MessageBoxTimeoutA by name");
             return;
         }
         run.plugin.execAction(1, held.cells.data());
         standin::RemoveBoxSeam(run.plugin.module);
     }},
    {"EditDone", true, [](Trial& run) { Edit(run, Close::done); }},
    {"EditCloseBox", true, [](Trial& run) { Edit(run, Close::closeBox); }},
    {"EditNested", true, EditNested},
};

bool Holds(const std::vector<void*>& blocks, const void* block) {
    return std::find(blocks.begin(), blocks.end(), block) != blocks.end();
}

// Blocks from GlobalAlloc that the plug-in did not free again.
std::vector<void*> LiveGlobalBlocks(const standin::ImportWatch& faults) {
    std::vector<void*> blocks;
    for (const standin::MadeObject& block : faults.Live(standin::kGlobalHeap)) {
        blocks.push_back(const_cast<void*>(block.object));
    }
    return blocks;
}

void CheckSlot(const HeldBlock& run, std::size_t i, const standin::ImportWatch& faults) {
    const standin::Slot cell = run.cells[i];
    const standin::Slot original = run.originals[i];
    const HostText& text = run.texts[i];
    const std::string name = std::string(run.name) + " " + std::to_string(i + 1);
    const bool originalFreed = original != nullptr && faults.LetGo(standin::kGlobalHeap, original);
    if (run.untouched && (cell != original || originalFreed)) {
        Problem(name + " was changed, though the plug-in was to leave the block alone");
        return;
    }
    if (cell == nullptr) {
        return;
    }
    if (!Holds(LiveGlobalBlocks(faults), cell) && (cell != original || originalFreed)) {
        Problem(name + " holds a block that is neither the host's nor a live one of the plug-in");
        return;
    }
    const SIZE_T size = GlobalSize(cell);
    const std::size_t length = strnlen(cell, size);
    if (length == size) {
        Problem(name + " holds a block without a terminating zero");
        return;
    }
    const std::string held(cell, length);
    if (held != text.before && held != text.after) {
        Problem(name + " holds " + Quoted(held) + ", neither the old " + Quoted(text.before) +
                " nor the new " + Quoted(text.after));
    }
}

void CheckAfterwards(const Trial& run, const standin::ImportWatch& faults) {
    for (const std::string& misuse : faults.Misuses()) {
        Problem(misuse);
    }
    if (const std::vector<standin::MadeObject> live = faults.Live(standin::kCrtHeap); !live.empty()) {
        std::string sizes;
        for (const standin::MadeObject& block : live) {
            sizes += (sizes.empty() ? "" : " ") + std::to_string(block.size);
        }
        Problem(std::to_string(live.size()) +
                " block(s) from malloc, calloc or realloc never freed, of bytes: " + sizes);
    }
    for (const void* block : LiveGlobalBlocks(faults)) {
        const auto inSlot = [block](const HeldBlock& held) {
            return std::find(held.cells.begin(), held.cells.end(), block) != held.cells.end();
        };
        if (std::none_of(std::begin(run.blocks), std::end(run.blocks), inSlot)) {
            Problem("a block from GlobalAlloc neither freed nor in a slot");
        }
    }
    for (const standin::MadeObject& left : faults.Live(standin::kWindows | standin::kGdi)) {
        Problem(faults.Describe(left) + " left behind");
    }
    for (const HeldBlock& held : run.blocks) {
        for (std::size_t i = 0; i < held.texts.size(); ++i) {
            CheckSlot(held, i, faults);
        }
    }
}

HMODULE g_pluginModule = nullptr;

std::string Place(const void* address) {
    const auto* base = reinterpret_cast<const BYTE*>(g_pluginModule);
    const auto* at = static_cast<const BYTE*>(address);
    char text[64];
    if (base != nullptr && at >= base &&
        at < base + standin::NtHeaders(g_pluginModule).OptionalHeader.SizeOfImage) {
        std::snprintf(text, sizeof text, "Parvex.dll RVA 0x%lx", static_cast<unsigned long>(at - base));
    } else {
        std::snprintf(text, sizeof text, "%p, outside the plug-in", address);
    }
    return text;
}

LONG WINAPI ReportCrash(EXCEPTION_POINTERS* exception) {
    char text[96];
    std::snprintf(text, sizeof text, "exception 0x%08lx at ", exception->ExceptionRecord->ExceptionCode);
    Say("crash", text + Place(exception->ExceptionRecord->ExceptionAddress));
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Stands in for the plug-in's abort import: std::terminate, an escaping exception, ends up here.
void __cdecl ReportAbort() {
    Say("crash", "abort() called from " + Place(__builtin_return_address(0)));
    TerminateProcess(GetCurrentProcess(), 3);
}

TEST(DISABLED_AllocFaultWorker, Run) {
    const char* order = std::getenv(kRunVariable);
    ASSERT_NE(order, nullptr) << "only the sweep runs this, with " << kRunVariable << " set";
    std::istringstream words(order);
    std::string entryName;
    unsigned failAt = 0;
    ASSERT_TRUE(words >> entryName >> failAt) << order;
    const auto* entry = std::find_if(std::begin(kEntryPoints), std::end(kEntryPoints),
                                     [&](const EntryPoint& e) { return entryName == e.name; });
    ASSERT_NE(entry, std::end(kEntryPoints)) << order;

    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(ReportCrash);
    Trial run;
    std::string error;
    ASSERT_TRUE(standin::LoadPlugin(standin::PathBesideExecutable("Parvex.dll"), run.plugin, error)) << error;
    g_pluginModule = run.plugin.module;
    standin::PatchImport(run.plugin.module, "msvcrt.dll", "abort", reinterpret_cast<void*>(ReportAbort));
    if (entry->registered) {
        standin::Register(run.plugin);
    }
    ASSERT_NE(standin::CreateOwnerWindow(), nullptr);
    {
        standin::ImportWatch faults(run.plugin.module, standin::kHeaps | standin::kWindows | standin::kGdi);
        faults.FailAt(failAt, [](const std::string& call) { Say("injected", call); });
        entry->call(run);
        Say("allocations", std::to_string(faults.Allocations()));
        CheckAfterwards(run, faults);
    }
    // The process ends here: what the host and the plug-in still hold goes with it.
}

// ---- The sweep: runs the worker once per allocation of an entry point. ----

struct WorkerResult {
    bool finished = false; // within the time
    DWORD exitCode = 0;
    bool counted = false; // got as far as counting its allocations
    unsigned allocations = 0;
    std::string injection; // the call made to fail; empty when the run never got to it
    std::vector<std::string> problems;
    std::string output;

    bool Crashed() const { return !finished || exitCode != 0 || !counted; }
    bool Bad() const { return Crashed() || !problems.empty(); }
};

std::string ExitDescription(const WorkerResult& result) {
    if (!result.finished) {
        return "did not end within " + std::to_string(kRunTimeoutMs / 1000) + " s";
    }
    char text[64];
    std::snprintf(text, sizeof text, "ended with exit code 0x%08lx", result.exitCode);
    return text;
}

WorkerResult RunWorker(const EntryPoint& entry, unsigned failAt) {
    WorkerResult result;
    const standin::WorkerRun run = standin::RunWorkerTest(
        kWorkerFilter, kRunVariable, std::string(entry.name) + " " + std::to_string(failAt), kRunTimeoutMs);
    if (!run.started) {
        result.problems.push_back("could not start the worker: error " + std::to_string(run.startError));
        return result;
    }
    result.finished = run.finished;
    result.exitCode = run.exitCode;
    for (const std::string& line : run.lines) {
        result.output += line + "\n";
        const std::size_t colon = line.find(": ");
        const std::string tag = line.substr(0, colon);
        const std::string text = colon == std::string::npos ? "" : line.substr(colon + 2);
        if (tag == "allocations") {
            result.counted = true;
            result.allocations = static_cast<unsigned>(std::stoul(text));
        } else if (tag == "injected") {
            result.injection = text;
        } else if (tag == "problem" || tag == "crash") {
            result.problems.push_back(text);
        }
    }
    return result;
}

std::string Describe(unsigned failAt, const WorkerResult& result) {
    std::string text = "run " + std::to_string(failAt) + " (" +
                       (result.injection.empty() ? "no allocation failed" : "failing " + result.injection) +
                       "): ";
    for (const std::string& problem : result.problems) {
        text += problem + "; ";
    }
    if (result.Crashed()) {
        text += ExitDescription(result);
        // A crash the worker could not describe: what it printed is all there is.
        if (result.problems.empty()) {
            text += "\n" + result.output;
        }
    }
    return text;
}

class AllocFaultSweep : public testing::TestWithParam<EntryPoint> {};

TEST_P(AllocFaultSweep, EveryFailedAllocationIsSurvived) {
    const EntryPoint& entry = GetParam();
    std::vector<std::string> bad;
    unsigned crashed = 0;
    unsigned runs = 0;
    unsigned undisturbed = 0;
    bool ended = false;
    for (unsigned failAt = 1; failAt <= kMostRuns && !ended; ++failAt) {
        const WorkerResult result = RunWorker(entry, failAt);
        ++runs;
        if (result.Bad()) {
            bad.push_back(Describe(failAt, result));
            crashed += result.Crashed() ? 1 : 0;
        }
        // The first run that never got to the allocation to fail ran undisturbed: the sweep is complete.
        ended = result.injection.empty();
        undisturbed = result.allocations;
    }
    ASSERT_TRUE(ended) << "still failing allocations after " << kMostRuns << " runs";
    std::printf(
        "%s: %u allocations undisturbed, %u runs, %zu went wrong, %u of them crashed, aborted or hung\n",
        entry.name, undisturbed, runs, bad.size(), crashed);
    RecordProperty("allocations", static_cast<int>(undisturbed));
    std::string listing;
    for (const std::string& line : bad) {
        listing += "\n  " + line;
    }
    EXPECT_TRUE(bad.empty()) << bad.size() << " of " << runs << " runs went wrong (" << crashed
                             << " crashed, aborted or hung; " << undisturbed
                             << " allocations undisturbed):" << listing;
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, AllocFaultSweep, testing::ValuesIn(kEntryPoints),
                         [](const testing::TestParamInfo<EntryPoint>& info) { return info.param.name; });

} // namespace
