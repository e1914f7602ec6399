// Thirty-two host threads, each with a window of its own, editing at once with the built Parvex.dll, round
// after round: every editor is built with its font, painted, typed into, closed with "Done" and destroyed
// while the others are. Wine itself does not always survive many threads building windows at once (it has
// crashed inside its gdi32 without any plug-in), so the edits run in a child process: a crash there is
// the plug-in's when the faulting address lies in Parvex.dll, and Wine's otherwise, and then the run is
// made again. What went wrong in an attempt that is made again does not count: only the attempt that
// counts is judged.
#include "tests/support/plugin_session.h"
#include "tests/support/worker_process.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tlhelp32.h>

namespace {

constexpr char kWorkerVariable[] = "PARVEX_EDITOR_STRESS_WORKER";
constexpr int kThreads = 32;
constexpr int kRounds = 2;
// Wine crashes in about one attempt in three here, now and then several times in a row.
constexpr int kAttempts = 12;
// The edits take a few seconds, and a minute on a machine busy with other work: they are stuck only when
// none of them gets anywhere for this long (no editor appears, no edit returns).
constexpr DWORD kStuckAfterMs = 30000;
// Beyond what slow but steady edits take, and beyond the time that finds them stuck.
constexpr DWORD kAttemptTimeoutMs = 90000;
constexpr DWORD kSampleMs = 1000;
// Far more than the look at stuck edits takes (a few seconds), and short of the attempt's time-out.
constexpr DWORD kLookMs = 20000;
// What the look at stuck edits says when it could not hold the threads.
constexpr char kUnheld[] = "unheld";
constexpr int kLooks = 8;
constexpr DWORD kStaggerMs = 40;

using standin::Say;

HMODULE g_plugin = nullptr;
// Editors that appeared and edits that returned, for the watchdog.
std::atomic<int> g_progress{0};

// What an attempt is made to do, so that the judging of attempts can be seen at work: thread 0 closes its
// first editor with the close box instead of "Done", which the checks report as a problem, says so, and
// then crashes, in Wine's ntdll or in the plug-in, or not at all. Attempts are made to do it until one
// goes that way (Wine may crash before, or after).
enum class Forced { kNothing, kProblem, kProblemThenCrashOutside, kProblemThenCrashInPlugin };

constexpr const char* kForcedNames[] = {"1", "problem", "crash-outside", "crash-in-plugin"};

Forced ForcedIn(const char* value) {
    for (int f = 0; f < 4; ++f) {
        if (std::strcmp(value, kForcedNames[f]) == 0) {
            return static_cast<Forced>(f);
        }
    }
    return Forced::kNothing;
}

// An access violation whose faulting address lies in Wine's ntdll, as Wine's own crashes do.
void CrashInNtdll() {
    using Length = size_t(__cdecl*)(const char*);
    auto length = reinterpret_cast<Length>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "strlen")));
    volatile size_t never = length(nullptr);
    (void)never;
}

// An access violation in the plug-in's own code: it reads the host's block of parameters from an
// address where there is none.
void CrashInPlugin(standin::Plugin& plugin) {
    plugin.editAction(1, reinterpret_cast<standin::Slot*>(16));
}

// Holds each thread that arrives until all have, or a few seconds have passed.
class Barrier {
  public:
    explicit Barrier(int count) : waiting_(count) {}
    Barrier(const Barrier& other) : waiting_(other.waiting_.load()) {}
    void Arrive() {
        waiting_.fetch_sub(1);
        standin::WaitUntil([this] { return waiting_.load() <= 0; }, 10000, 5);
    }

  private:
    std::atomic<int> waiting_;
};

// The exe's own name, read before the threads start; its image exports nothing to name it by.
std::string g_exeName;

// The module that holds `address`, by the name its image gives itself in its export directory, read from
// memory: GetModuleFileName would take the loader's lock, which a stuck or crashed thread may hold, and
// the look at stuck edits would get stuck with them.
std::string ModuleOf(const void* address) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(address, &region, sizeof region) == 0 || region.AllocationBase == nullptr ||
        region.Type != MEM_IMAGE) {
        return "an address outside every module";
    }
    const auto* image = static_cast<const unsigned char*>(region.AllocationBase);
    if (region.AllocationBase == GetModuleHandleA(nullptr)) {
        return g_exeName;
    }
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    char unnamed[48];
    std::snprintf(unnamed, sizeof unnamed, "the module at %p", region.AllocationBase);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || dos->e_lfanew > 4096) {
        return unnamed;
    }
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(image + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) {
        return unnamed;
    }
    const IMAGE_DATA_DIRECTORY& exports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (exports.VirtualAddress == 0 || exports.Size < sizeof(IMAGE_EXPORT_DIRECTORY)) {
        return unnamed;
    }
    const auto* directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(image + exports.VirtualAddress);
    const auto* name = reinterpret_cast<const char*>(image + directory->Name);
    return std::string(name, strnlen(name, 64));
}

LONG WINAPI ReportCrash(EXCEPTION_POINTERS* exception) {
    const void* at = exception->ExceptionRecord->ExceptionAddress;
    char text[160];
    std::snprintf(text, sizeof text, "%s exception 0x%08lx at %p", ModuleOf(at).c_str(),
                  exception->ExceptionRecord->ExceptionCode, at);
    Say("crash", text);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

// The threads of this process other than the caller.
std::vector<DWORD> OtherThreads() {
    std::vector<DWORD> threads;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return threads;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId() && entry.th32ThreadID != GetCurrentThreadId()) {
            threads.push_back(entry.th32ThreadID);
        }
    }
    CloseHandle(snapshot);
    return threads;
}

ULONGLONG CpuTimeOf(HANDLE thread) {
    FILETIME created{}, ended{}, kernel{}, user{};
    GetThreadTimes(thread, &created, &ended, &kernel, &user);
    return ((static_cast<ULONGLONG>(user.dwHighDateTime) << 32) | user.dwLowDateTime) +
           ((static_cast<ULONGLONG>(kernel.dwHighDateTime) << 32) | kernel.dwLowDateTime);
}

bool ReadWord(uintptr_t at, uintptr_t& word) {
    SIZE_T got = 0;
    return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(at), &word, sizeof word,
                             &got) &&
           got == sizeof word;
}

// The return addresses on the thread's frame chain, innermost first, read while the thread is held; they
// are named once it runs again, since naming takes the loader's lock, which the held thread may have.
std::vector<uintptr_t> ReturnAddresses(DWORD id, int depth) {
    std::vector<uintptr_t> returns;
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, id);
    if (thread == nullptr) {
        return returns;
    }
    if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL;
        if (GetThreadContext(thread, &context)) {
            returns.push_back(context.Eip);
            uintptr_t frame = context.Ebp;
            for (int d = 0; d < depth && frame != 0; ++d) {
                uintptr_t returnTo = 0, next = 0;
                if (!ReadWord(frame + sizeof(uintptr_t), returnTo) || !ReadWord(frame, next)) {
                    break;
                }
                returns.push_back(returnTo);
                if (next <= frame) {
                    break;
                }
                frame = next;
            }
        }
        ResumeThread(thread);
    }
    CloseHandle(thread);
    return returns;
}

bool IsWaitModule(const std::string& module) {
    return _stricmp(module.c_str(), "ntdll.dll") == 0 || _stricmp(module.c_str(), "kernelbase.dll") == 0;
}

// Whether the thread is blocked in a wait that gdi32 itself called (a lock of its own): the first return
// address on its frame chain outside ntdll and kernelbase lies in gdi32.
bool WaitsInGdi32(DWORD id) {
    const std::vector<uintptr_t> returns = ReturnAddresses(id, 16);
    for (std::size_t i = 1; i < returns.size(); ++i) {
        const std::string module = ModuleOf(reinterpret_cast<const void*>(returns[i]));
        if (!IsWaitModule(module)) {
            return _stricmp(module.c_str(), "gdi32.dll") == 0;
        }
    }
    return false;
}

// Where each thread is, for a report of edits that got nowhere: the modules on its frame chain from the
// innermost outwards, each once in a row ("ntdll.dll<win32u.dll<user32.dll<Parvex.dll"), and how many
// threads are there.
std::string ThreadPlaces() {
    std::vector<std::pair<std::string, int>> places;
    for (DWORD id : OtherThreads()) {
        std::string chain;
        std::string last;
        for (uintptr_t at : ReturnAddresses(id, 24)) {
            const std::string module = ModuleOf(reinterpret_cast<const void*>(at));
            if (module != last) {
                chain += (chain.empty() ? "" : "<") + module;
                last = module;
            }
        }
        auto place = std::find_if(places.begin(), places.end(),
                                  [&](const std::pair<std::string, int>& p) { return p.first == chain; });
        if (place == places.end()) {
            places.emplace_back(chain, 1);
        } else {
            ++place->second;
        }
    }
    std::string text;
    for (const auto& place : places) {
        text += (text.empty() ? "" : "; ") + std::to_string(place.second) + " at " + place.first;
    }
    return text;
}

// Where the edits are stuck, once they have taken far too long: the modules that a thread which keeps its
// processor busy is found running in, over a few looks, one name each, "none" when no thread is busy (as
// in a deadlock). Under Wine 10, gdi32 has been seen looping for good in its text-layout cache (reached
// from an edit control's WM_SETTEXT), comparing fonts with ucrtbase's memcmp, while every other thread
// waits for that cache's lock: then each look finds the thread in those two alone.
std::string BusyModules() {
    struct Sampled {
        HANDLE handle;
        ULONGLONG before;
    };
    std::vector<Sampled> sampled;
    for (DWORD id : OtherThreads()) {
        if (HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION | THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT,
                                       FALSE, id)) {
            sampled.push_back({thread, CpuTimeOf(thread)});
        }
    }
    Sleep(kSampleMs);
    std::vector<std::string> modules;
    for (const Sampled& thread : sampled) {
        // Busy for a good part of the sample (the times are in units of 100 ns): looked at a few times.
        if (modules.empty() && CpuTimeOf(thread.handle) - thread.before > kSampleMs * 10000 / 4) {
            for (int look = 0; look < kLooks; ++look) {
                Sleep(20);
                if (SuspendThread(thread.handle) == static_cast<DWORD>(-1)) {
                    continue;
                }
                // Nothing that takes a lock while the thread is held: it may be holding that lock.
                CONTEXT context{};
                context.ContextFlags = CONTEXT_CONTROL;
                const bool got = GetThreadContext(thread.handle, &context) != FALSE;
                ResumeThread(thread.handle);
                if (got) {
                    const std::string module =
                        ModuleOf(reinterpret_cast<const void*>(static_cast<uintptr_t>(context.Eip)));
                    if (std::find(modules.begin(), modules.end(), module) == modules.end()) {
                        modules.push_back(module);
                    }
                }
            }
        }
        CloseHandle(thread.handle);
    }
    if (modules.empty()) {
        for (DWORD id : OtherThreads()) {
            if (WaitsInGdi32(id)) {
                modules.push_back("gdi32.dll(waiting)");
                break;
            }
        }
    }
    std::string names;
    for (const std::string& module : modules) {
        names += (names.empty() ? "" : " ") + module;
    }
    return names.empty() ? "none" : names;
}

LRESULT CALLBACK StressHostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(window, message, wParam, lParam);
}

// The editor that the thread `thread` shows, once it is visible; null after the time.
HWND EditorOf(DWORD thread) {
    HWND found = nullptr;
    standin::WaitUntil(
        [&] {
            for (HWND editor : standin::VisibleTopLevelWindows(0, "Parvex Plugin")) {
                if (GetWindowThreadProcessId(editor, nullptr) == thread) {
                    found = editor;
                    return true;
                }
            }
            return false;
        },
        kStuckAfterMs, 5);
    if (found != nullptr) {
        ++g_progress;
    }
    return found;
}

// Works one editor from outside its thread: its labels' font, a full repaint, a typed text, "Done".
void Drive(HWND editor, const std::string& typed, int thread, int round) {
    const std::string where = "thread " + std::to_string(thread) + ", round " + std::to_string(round);
    HWND label = GetDlgItem(editor, 110);
    auto font = reinterpret_cast<HFONT>(SendMessageA(label, WM_GETFONT, 0, 0));
    LOGFONTA info{};
    if (font == nullptr || GetObjectA(font, sizeof info, &info) == 0) {
        Say("problem", where + ": the label has no font");
    } else if (std::string(info.lfFaceName) != "Arial") {
        Say("problem", where + ": the label's face is \"" + info.lfFaceName + "\"");
    }
    RedrawWindow(editor, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_FRAME);
    HWND input = GetDlgItem(editor, session::kInputs[0]);
    SendMessageA(input, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed.c_str()));
    // Read back, so that a text the control lost is told apart from one that "Done" did not hand over.
    const std::string shown = standin::WindowText(input);
    if (shown != typed) {
        Say("problem", where + ": the first input shows \"" + shown + "\" once typed into");
    }
    session::PressDone(editor);
}

TEST(DISABLED_EditorStressWorker, Run) {
    ASSERT_NE(std::getenv(kWorkerVariable), nullptr) << "only the stress test runs this";
    const Forced forced = ForcedIn(std::getenv(kWorkerVariable));
    char exe[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    g_exeName = std::strrchr(exe, '\\') != nullptr ? std::strrchr(exe, '\\') + 1 : exe;
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(ReportCrash);
    standin::Plugin plugin;
    ASSERT_TRUE(session::LoadParvex(plugin));
    g_plugin = plugin.module;
    std::atomic<int> edits{0};
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread watchdog([done] {
        int seen = g_progress.load();
        DWORD since = GetTickCount();
        while (WaitForSingleObject(done, 1000) == WAIT_TIMEOUT) {
            if (g_progress.load() != seen) {
                seen = g_progress.load();
                since = GetTickCount();
                Say("progress", std::to_string(seen));
            } else if (GetTickCount() - since >= kStuckAfterMs) {
                // The look holds each thread in turn; Wine cannot hold one that waits inside its own
                // Unix side with signals blocked, and the look would wait for good.
                Say("looking", "");
                HANDLE looked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                std::thread([looked] {
                    Say("where", ThreadPlaces());
                    Say("stuck", BusyModules());
                    SetEvent(looked);
                }).detach();
                if (WaitForSingleObject(looked, kLookMs) == WAIT_TIMEOUT) {
                    Say("stuck", kUnheld);
                }
                TerminateProcess(GetCurrentProcess(), 4);
            }
        }
    });
    std::vector<Barrier> opened(kRounds, Barrier(kThreads));
    // The class is registered here, once: under Wine 10, threads that register one class at the same time
    // can have CreateWindowEx fail with ERROR_INVALID_WINDOW_HANDLE, even with no plug-in loaded.
    WNDCLASSA hostClass{};
    hostClass.lpfnWndProc = StressHostProc;
    hostClass.hInstance = GetModuleHandleA(nullptr);
    hostClass.lpszClassName = "StressHostWindow";
    ASSERT_NE(RegisterClassA(&hostClass), 0);
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t] {
            HWND window =
                standin::CreateHostWindow("StressHostWindow", StressHostProc, "Stress host", 20 * t, 10 * t);
            // Without its window the thread's editor would take whatever GetActiveWindow gives a thread
            // with no window, and the host's checks would ask about no window at all.
            if (window == nullptr) {
                Say("problem", "thread " + std::to_string(t) + ": the host window was not created, error " +
                                   std::to_string(GetLastError()));
                return;
            }
            for (int round = 0; round < kRounds; ++round) {
                // The editors are built a few milliseconds apart (Wine's font code is what crashes when
                // threads create fonts at the same instant), then all stay open together until every one
                // is up, and all are painted, typed into and closed at once.
                Sleep(static_cast<DWORD>(t) * kStaggerMs);
                const std::string typed = "typed by " + std::to_string(t) + " in " + std::to_string(round);
                standin::HostBlock block({"Title", "Text", "Ok", "Question", "100"});
                const DWORD self = GetCurrentThreadId();
                Barrier& open = opened[round];
                const bool forcedHere = forced != Forced::kNothing && t == 0 && round == 0;
                std::thread driver([&] {
                    if (HWND editor = EditorOf(self)) {
                        open.Arrive();
                        if (forcedHere) {
                            session::PressCloseBox(editor);
                        } else {
                            Drive(editor, typed, t, round);
                        }
                    } else {
                        open.Arrive();
                        Say("problem", "thread " + std::to_string(t) + ": no editor appeared");
                    }
                });
                SetActiveWindow(window);
                const int32_t result = plugin.editAction(1, block.data());
                driver.join();
                ++g_progress;
                if (result != 1 || standin::SlotText(block[0]) != typed) {
                    Say("problem", "thread " + std::to_string(t) + ", round " + std::to_string(round) +
                                       ": the edit gave " + std::to_string(result) + " and \"" +
                                       standin::SlotText(block[0]) + "\"");
                }
                if (forcedHere) {
                    Say("forced", kForcedNames[static_cast<int>(forced)]);
                }
                if (forcedHere && forced == Forced::kProblemThenCrashOutside) {
                    CrashInNtdll();
                } else if (forcedHere && forced == Forced::kProblemThenCrashInPlugin) {
                    CrashInPlugin(plugin);
                }
                if (!IsWindowEnabled(window)) {
                    Say("problem", "thread " + std::to_string(t) + ": the host's window stayed disabled");
                }
                ++edits;
            }
            DestroyWindow(window);
        });
    }
    for (std::thread& host : hosts) {
        host.join();
    }
    SetEvent(done);
    watchdog.join();
    CloseHandle(done);
    Say("edits", std::to_string(edits.load()));
    standin::UnloadPlugin(plugin);
}

// A crash line whose faulting address lies in the plug-in.
bool InPlugin(const std::string& crash) {
    return _strnicmp(crash.c_str(), "Parvex.dll ", 11) == 0;
}

struct Attempt {
    bool finished = false;
    std::string crash; // the crash line, empty when none
    bool stuck = false;
    std::string busyModules; // when stuck: where a busy thread was found running, "none" without one
    std::vector<std::string> problems;
    int edits = -1;
    DWORD exitCode = 0;
    bool forced = false;     // it got as far as it was made to go wrong
    std::string places;      // when stuck: where each thread was
    int progress = 0;        // the last count of editors shown and edits returned that the watchdog saw
    bool looking = false;    // the watchdog found the edits stuck and began to look at the threads
    bool testEnded = false;  // the worker's test returned, and GoogleTest said how it went
    std::string otherOutput; // the first line that neither the worker nor GoogleTest wrote
};

Attempt RunWorker(Forced forced) {
    Attempt attempt;
    const standin::WorkerRun run =
        standin::RunWorkerTest("DISABLED_EditorStressWorker.Run", kWorkerVariable,
                               kForcedNames[static_cast<int>(forced)], kAttemptTimeoutMs);
    if (!run.started) {
        attempt.problems.push_back("could not start the worker");
        return attempt;
    }
    attempt.finished = run.finished;
    attempt.exitCode = run.exitCode;
    for (const std::string& line : run.lines) {
        // Of two threads crashing at once, the plug-in's crash is the one that matters.
        if (line.rfind("crash: ", 0) == 0 && !InPlugin(attempt.crash)) {
            attempt.crash = line.substr(7);
        } else if (line.rfind("problem: ", 0) == 0) {
            attempt.problems.push_back(line.substr(9));
        } else if (line.rfind("stuck:", 0) == 0) {
            attempt.stuck = true;
            attempt.busyModules = line.size() > 7 ? line.substr(7) : "none";
        } else if (line.rfind("edits: ", 0) == 0) {
            attempt.edits = std::atoi(line.c_str() + 7);
        } else if (line.rfind("progress: ", 0) == 0) {
            attempt.progress = std::atoi(line.c_str() + 10);
        } else if (line.rfind("looking:", 0) == 0) {
            attempt.looking = true;
        } else if (line.rfind("where: ", 0) == 0) {
            attempt.places = line.substr(7);
        } else if (line.rfind("forced: ", 0) == 0) {
            attempt.forced = true;
        } else if (line.rfind("[==========] ", 0) == 0 && line.find(" ran.") != std::string::npos) {
            attempt.testEnded = true;
        } else if (attempt.otherOutput.empty() && !line.empty() && line[0] != '[' &&
                   line.rfind("Running main()", 0) != 0 && line.rfind("Note: ", 0) != 0) {
            attempt.otherOutput = line;
        }
    }
    return attempt;
}

// Stuck with a thread that never left Wine's text-layout cache: in gdi32, or in the memcmp of Wine's
// ucrtbase that it calls, which the plug-in (built on msvcrt) never calls itself; or with threads that
// Wine could not hold, which wait inside its Unix side with signals blocked. A busy loop of the plug-in's
// would be seen in it or in the calls it makes, and with no thread busy the edits are waiting for
// something that never comes: both are failures.
bool IsWineLivelock(const Attempt& run) {
    if (!run.stuck || run.busyModules == "none") {
        return false;
    }
    // A thread in the plug-in's code, or in a wait that Wine's server keeps, is held at once.
    if (run.busyModules == kUnheld) {
        return true;
    }
    std::string rest = run.busyModules + " ";
    for (std::size_t space; (space = rest.find(' ')) != std::string::npos; rest.erase(0, space + 1)) {
        const std::string module = rest.substr(0, space);
        if (_stricmp(module.c_str(), "gdi32.dll") != 0 && _stricmp(module.c_str(), "ucrtbase.dll") != 0 &&
            module != "gdi32.dll(waiting)") {
            return false;
        }
    }
    return true;
}

// One attempt judged: made again for trouble of Wine's own (`again` says which), or counting, with the
// failures it has (none when it passed).
struct Judged {
    std::string again;
    std::vector<std::string> failures;
};

Judged Judge(const Attempt& run) {
    Judged judged;
    std::vector<std::string>& failures = judged.failures;
    if (InPlugin(run.crash)) {
        failures = run.problems;
        failures.push_back("the plug-in crashed: " + run.crash);
    } else if (IsWineLivelock(run)) {
        // What went wrong meanwhile (editors that never appeared) follows from it.
        judged.again = run.busyModules == kUnheld
                           ? "the edits were stuck inside Wine, which could not hold the threads for a look"
                           : "the edits were stuck in Wine's text-layout cache (" + run.busyModules +
                                 "; the threads were: " + run.places + ")";
    } else if (run.stuck) {
        failures = run.problems;
        failures.push_back("the edits got nowhere for " + std::to_string(kStuckAfterMs / 1000) +
                           " s; a busy thread was running in: " + run.busyModules +
                           "; the threads were: " + run.places);
    } else if (!run.crash.empty()) {
        // Outside the plug-in: Wine's own trouble with many threads.
        judged.again = "crash outside the plug-in (" + run.crash + ")";
    } else if (!run.finished) {
        failures = run.problems;
        failures.push_back("the edits did not end within " + std::to_string(kAttemptTimeoutMs / 1000) +
                           " s, with " + std::to_string(run.progress) + " of " +
                           std::to_string(2 * kThreads * kRounds) + " editors shown and edits returned" +
                           (run.looking ? ", and the look at them, once found stuck, did not end" : ""));
    } else if (run.edits < 0 && run.testEnded) {
        failures = run.problems;
        failures.push_back("the worker stopped before its edits, exit code " + std::to_string(run.exitCode));
    } else if (run.edits < 0) {
        // Gone without a word, past the crash report and before its test ended: Wine ended the process
        // itself (an exception it did not hand on, or its own C library's abort, which says why).
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lx", run.exitCode);
        judged.again = std::string("the worker ended with ") + code + " before its report" +
                       (run.otherOutput.empty() ? "" : " (" + run.otherOutput + ")");
    } else {
        failures = run.problems;
        if (run.edits != kThreads * kRounds) {
            failures.push_back(std::to_string(run.edits) + " edits instead of " +
                               std::to_string(kThreads * kRounds));
        }
    }
    return judged;
}

// The attempts, made until one counts: its failures, each named by its attempt, and what the attempts
// that were made again were and had.
struct Verdict {
    std::vector<std::string> failures; // none: passed
    int attempts = 0;
    std::vector<std::string> madeAgain; // one line for each attempt made again, with its problems
    int edits = 0;
    int forcedAttempt = 0; // the attempt that went as it was made to go wrong
};

// The attempt got as far as it was made to go wrong and ended that way (it may get there and then have Wine
// crash).
bool WentAsForced(Forced forced, const Attempt& run, const Judged& judged) {
    if (!run.forced) {
        return false;
    }
    if (forced == Forced::kProblemThenCrashOutside) {
        return _strnicmp(run.crash.c_str(), "ntdll.dll ", 10) == 0;
    }
    return judged.again.empty();
}

Verdict RunAttempts(Forced forced) {
    Verdict verdict;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        verdict.attempts = attempt;
        const Attempt run = RunWorker(verdict.forcedAttempt == 0 ? forced : Forced::kNothing);
        const Judged judged = Judge(run);
        if (verdict.forcedAttempt == 0 && WentAsForced(forced, run, judged)) {
            verdict.forcedAttempt = attempt;
        }
        const std::string name = "attempt " + std::to_string(attempt) + ": ";
        if (!judged.again.empty()) {
            std::string line = name + judged.again + ", run again";
            for (const std::string& problem : run.problems) {
                line += "; " + problem;
            }
            std::printf("%s\n", line.c_str());
            verdict.madeAgain.push_back(line);
            continue;
        }
        for (const std::string& failure : judged.failures) {
            verdict.failures.push_back(name + failure);
        }
        verdict.edits = run.edits;
        return verdict;
    }
    verdict.failures.push_back("all " + std::to_string(kAttempts) +
                               " attempts crashed or were stuck outside the plug-in");
    return verdict;
}

TEST(EditorStress, ThirtyTwoThreadsBuildPaintAndCloseEditorsAtOnce) {
    const Verdict verdict = RunAttempts(Forced::kNothing);
    for (const std::string& failure : verdict.failures) {
        ADD_FAILURE() << failure;
    }
    std::printf("%d edits on %d threads at once; %zu earlier attempt(s) crashed or were stuck outside the "
                "plug-in\n",
                verdict.edits, kThreads, verdict.madeAgain.size());
    RecordProperty("wineCrashes", static_cast<int>(verdict.madeAgain.size()));
}

// An attempt made to go wrong, and how the attempts are then judged.
struct ForcedCase {
    const char* name;
    Forced forced;
    bool passes;           // the attempts as a whole
    const char* forcedHas; // in that attempt's failures, or in its line when it is made again
};

void PrintTo(const ForcedCase& c, std::ostream* out) {
    *out << c.name;
}

class EditorStressJudging : public testing::TestWithParam<ForcedCase> {};

// Closed with the close box, the first editor leaves the block's first text as it was.
constexpr char kForcedProblem[] = "thread 0, round 0: the edit gave 1 and \"Title\"";

TEST_P(EditorStressJudging, WeighsOnlyTheAttemptThatCounts) {
    const ForcedCase& c = GetParam();
    const Verdict verdict = RunAttempts(c.forced);
    ASSERT_NE(verdict.forcedAttempt, 0) << "no attempt went as it was made to go wrong";
    const std::string name = "attempt " + std::to_string(verdict.forcedAttempt) + ": ";
    if (c.passes) {
        // Made again, with what it had shown, and a later attempt counts.
        EXPECT_EQ(verdict.failures, std::vector<std::string>{});
        const auto again = std::find_if(verdict.madeAgain.begin(), verdict.madeAgain.end(),
                                        [&](const std::string& line) { return line.rfind(name, 0) == 0; });
        ASSERT_NE(again, verdict.madeAgain.end()) << name << "was not made again";
        EXPECT_NE(again->find(c.forcedHas), std::string::npos) << *again;
        EXPECT_NE(again->find(kForcedProblem), std::string::npos) << *again;
        EXPECT_GT(verdict.attempts, verdict.forcedAttempt);
        EXPECT_EQ(verdict.edits, kThreads * kRounds);
        return;
    }
    // At once: that attempt counts, with the problem it had.
    EXPECT_EQ(verdict.attempts, verdict.forcedAttempt);
    std::string all;
    for (const std::string& failure : verdict.failures) {
        all += failure + "\n";
    }
    EXPECT_NE(all.find(name + kForcedProblem), std::string::npos) << all;
    EXPECT_NE(all.find(c.forcedHas), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(
    FirstAttempt, EditorStressJudging,
    testing::Values(ForcedCase{"CrashOutsideThePlugInIsRunAgain", Forced::kProblemThenCrashOutside, true,
                               "crash outside the plug-in (ntdll.dll exception 0xc0000005"},
                    ForcedCase{"CrashInThePlugInFails", Forced::kProblemThenCrashInPlugin, false,
                               "the plug-in crashed: Parvex.dll exception 0xc0000005"},
                    ForcedCase{"ProblemWithoutACrashFails", Forced::kProblem, false, kForcedProblem}),
    [](const testing::TestParamInfo<ForcedCase>& info) { return std::string(info.param.name); });

} // namespace
