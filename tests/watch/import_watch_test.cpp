// The import watch, behind the imports of a small module (import_calls.dll) that makes each kind of call on
// request: what it makes is live, with the import and the place in the module that made it, until it is let
// go of the way that kind is let go of; allocations can be made to fail; an end of the process is heard.
#include "standin/import_watch.h"
#include "standin/standin_host.h"
#include "standin/window_helpers.h"

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

// The module's functions, bound by name.
struct Module {
    HMODULE handle = nullptr;
    template <typename Proc> Proc Get(const char* name) const {
        return reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
    }
    void* (*allocate)(int, unsigned) = nullptr;
    void* (*reallocate)(int, void*, unsigned) = nullptr;
    void (*free)(int, void*) = nullptr;
    HANDLE (*open)(int, const char*) = nullptr;
    BOOL (*close)(HANDLE) = nullptr;
    HBRUSH (*makeBrush)() = nullptr;
    BOOL (*deleteBrush)(HBRUSH) = nullptr;
    HWND (*makeWindow)(HWND) = nullptr;
    BOOL (*destroyWindow)(HWND) = nullptr;
    HANDLE (*startThread)(int, HANDLE) = nullptr;
    UINT_PTR (*startTimer)(HWND, UINT_PTR) = nullptr;
    BOOL (*stopTimer)(HWND, UINT_PTR) = nullptr;
    HANDLE (*startQueueTimer)() = nullptr;
    BOOL (*stopQueueTimer)(HANDLE) = nullptr;
    void (*endProcess)(int, UINT) = nullptr;
};

class ImportWatchTest : public testing::Test {
  protected:
    void SetUp() override {
        m.handle = LoadLibraryA(standin::PathBesideExecutable("import_calls.dll").c_str());
        ASSERT_NE(m.handle, nullptr);
        m.allocate = m.Get<decltype(m.allocate)>("Allocate");
        m.reallocate = m.Get<decltype(m.reallocate)>("Reallocate");
        m.free = m.Get<decltype(m.free)>("Free");
        m.open = m.Get<decltype(m.open)>("Open");
        m.close = m.Get<decltype(m.close)>("Close");
        m.makeBrush = m.Get<decltype(m.makeBrush)>("MakeBrush");
        m.deleteBrush = m.Get<decltype(m.deleteBrush)>("DeleteBrush");
        m.makeWindow = m.Get<decltype(m.makeWindow)>("MakeWindow");
        m.destroyWindow = m.Get<decltype(m.destroyWindow)>("DestroyMadeWindow");
        m.startThread = m.Get<decltype(m.startThread)>("StartThread");
        m.startTimer = m.Get<decltype(m.startTimer)>("StartTimer");
        m.stopTimer = m.Get<decltype(m.stopTimer)>("StopTimer");
        m.startQueueTimer = m.Get<decltype(m.startQueueTimer)>("StartQueueTimer");
        m.stopQueueTimer = m.Get<decltype(m.stopQueueTimer)>("StopQueueTimer");
        m.endProcess = m.Get<decltype(m.endProcess)>("EndProcess");
        ASSERT_NE(m.endProcess, nullptr);
        watch.emplace(m.handle);
    }
    void TearDown() override {
        watch.reset();
        FreeLibrary(m.handle);
    }

    // The live entries of these families, described.
    std::vector<std::string> Live(unsigned families) const {
        std::vector<std::string> live;
        for (const standin::MadeObject& made : watch->Live(families)) {
            live.push_back(watch->Describe(made));
        }
        return live;
    }

    Module m;
    std::optional<standin::ImportWatch> watch;
};

// Made at a place in the module, not in this program.
void ExpectMadeInModule(const standin::ImportWatch& watch, const standin::MadeObject& made) {
    EXPECT_EQ(watch.Place(made.caller).rfind("RVA 0x", 0), 0u) << watch.Describe(made);
}

struct HeapCase {
    const char* label;
    int heap;
    standin::ImportFamily family;
    const char* maker;
    const char* mover;
};

void PrintTo(const HeapCase& c, std::ostream* out) {
    *out << c.label;
}

class Heaps : public ImportWatchTest, public testing::WithParamInterface<HeapCase> {};

TEST_P(Heaps, ABlockIsLiveFromItsAllocationToItsFreeAndMovesWithARealloc) {
    const HeapCase& c = GetParam();
    void* block = m.allocate(c.heap, 24);
    ASSERT_NE(block, nullptr);
    std::vector<standin::MadeObject> live = watch->Live(standin::kEverything);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].family, c.family);
    EXPECT_EQ(live[0].object, block);
    EXPECT_STREQ(live[0].maker, c.maker);
    EXPECT_EQ(live[0].size, 24u);
    ExpectMadeInModule(*watch, live[0]);
    EXPECT_EQ(watch->Describe(live[0]).rfind(std::string("a block of 24 bytes from ") + c.maker, 0), 0u);

    void* moved = m.reallocate(c.heap, block, 4000);
    ASSERT_NE(moved, nullptr);
    live = watch->Live(c.family);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].object, moved);
    EXPECT_STREQ(live[0].maker, c.mover);
    EXPECT_EQ(live[0].size, 4000u);

    m.free(c.heap, moved);
    EXPECT_EQ(Live(standin::kEverything), std::vector<std::string>{});
    EXPECT_EQ(watch->Order(c.family), "arf");
    EXPECT_TRUE(watch->LetGo(c.family, moved));
    EXPECT_EQ(watch->Count(c.family, c.maker), 1u);
    EXPECT_EQ(watch->Misuses(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    EachHeap, Heaps,
    testing::Values(HeapCase{"Global", 0, standin::kGlobalHeap, "GlobalAlloc", "GlobalReAlloc"},
                    HeapCase{"Local", 1, standin::kLocalHeap, "LocalAlloc", "LocalReAlloc"},
                    HeapCase{"Process", 2, standin::kProcessHeap, "HeapAlloc", "HeapReAlloc"},
                    HeapCase{"Malloc", 3, standin::kCrtHeap, "malloc", "realloc"},
                    HeapCase{"Calloc", 4, standin::kCrtHeap, "calloc", "realloc"},
                    HeapCase{"Strdup", 5, standin::kCrtHeap, "strdup", "realloc"}),
    [](const testing::TestParamInfo<HeapCase>& info) { return info.param.label; });

TEST_F(ImportWatchTest, TheNthAllocationOfAnyHeapFailsAndIsNamedWithItsPlace) {
    std::string heard;
    watch->FailAt(3, [&](const std::string& call) { heard = call; });
    void* first = m.allocate(3, 10);
    void* second = m.allocate(0, 11);
    void* third = m.allocate(3, 12);
    void* fourth = m.allocate(2, 13);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(third, nullptr);
    EXPECT_NE(fourth, nullptr);
    EXPECT_EQ(watch->Allocations(), 4u);
    EXPECT_EQ(heard, watch->Injection());
    EXPECT_EQ(heard.rfind("malloc(12) called from RVA 0x", 0), 0u) << heard;
    EXPECT_EQ(watch->Live(standin::kHeaps).size(), 3u);
    m.free(3, first);
    m.free(0, second);
    m.free(2, fourth);
}

TEST_F(ImportWatchTest, FailingOneHeapLeavesTheOthersAlone) {
    watch->FailAll(standin::kGlobalHeap, true);
    EXPECT_EQ(m.allocate(0, 8), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    void* block = m.allocate(3, 8);
    EXPECT_NE(block, nullptr);
    watch->FailAll(standin::kGlobalHeap, false);
    void* global = m.allocate(0, 8);
    EXPECT_NE(global, nullptr);
    // The failed call is logged too, with no block.
    EXPECT_EQ(watch->Objects(standin::kGlobalHeap, 'a'), (std::vector<void*>{nullptr, global}));
    m.free(3, block);
    m.free(0, global);
}

TEST_F(ImportWatchTest, FreeingABlockTheModuleDidNotGetHereIsAMisuse) {
    void* foreign = std::malloc(16); // this program's, not the module's
    m.free(3, foreign);
    void* block = m.allocate(3, 16);
    m.free(3, block);
    m.free(3, nullptr); // no misuse
    ASSERT_EQ(watch->Misuses().size(), 1u);
    EXPECT_NE(watch->Misuses()[0].find("free of "), std::string::npos);
}

struct KernelCase {
    const char* label;
    int kind;
    const char* maker;
    const char* said;
};

void PrintTo(const KernelCase& c, std::ostream* out) {
    *out << c.label;
}

class KernelHandles : public ImportWatchTest, public testing::WithParamInterface<KernelCase> {};

TEST_P(KernelHandles, AHandleIsLiveUntilTheModuleClosesIt) {
    const KernelCase& c = GetParam();
    const std::string id = std::to_string(GetCurrentProcessId());
    char folder[MAX_PATH];
    GetTempPathA(sizeof folder, folder);
    const std::string file = std::string(folder) + "import_watch_" + id + ".tmp";
    const std::string eventName = "import_watch_" + id;
    HANDLE named = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str()); // this program's, for OpenEventA
    HANDLE handle = m.open(c.kind, c.kind == 0 ? file.c_str() : eventName.c_str());
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    std::vector<standin::MadeObject> live = watch->Live(standin::kEverything);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].family, standin::kKernel);
    EXPECT_EQ(live[0].object, handle);
    EXPECT_STREQ(live[0].maker, c.maker);
    EXPECT_STREQ(live[0].kind, c.said);
    ExpectMadeInModule(*watch, live[0]);

    EXPECT_TRUE(m.close(handle));
    EXPECT_EQ(Live(standin::kEverything), std::vector<std::string>{});
    // The value comes back for a handle this program opens: that is not the module's.
    HANDLE mine = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(Live(standin::kEverything), std::vector<std::string>{});
    CloseHandle(mine);
    CloseHandle(named);
}

INSTANTIATE_TEST_SUITE_P(EachKind, KernelHandles,
                         testing::Values(KernelCase{"File", 0, "CreateFileA", "a file"},
                                         KernelCase{"Event", 1, "CreateEventA", "an event"},
                                         KernelCase{"Mutex", 2, "CreateMutexA", "a mutex"},
                                         KernelCase{"Semaphore", 3, "CreateSemaphoreA", "a semaphore"},
                                         KernelCase{"Mapping", 4, "CreateFileMappingA", "a file mapping"},
                                         KernelCase{"OpenedEvent", 5, "OpenEventA", "an event"},
                                         KernelCase{"Duplicate", 6, "DuplicateHandle", "a handle"}),
                         [](const testing::TestParamInfo<KernelCase>& info) { return info.param.label; });

TEST_F(ImportWatchTest, AClosedHandleWhoseValueTheModuleGetsAgainIsOneLiveHandle) {
    HANDLE first = m.open(1, nullptr);
    ASSERT_TRUE(m.close(first));
    HANDLE second = m.open(1, nullptr);
    EXPECT_EQ(watch->Live(standin::kKernel).size(), 1u);
    m.close(second);
    EXPECT_TRUE(watch->Live(standin::kKernel).empty());
}

TEST_F(ImportWatchTest, AnObjectIsLiveUntilDeletedAndAWindowGoesWithItsParentAndTheirTimers) {
    HBRUSH brush = m.makeBrush();
    ASSERT_NE(brush, nullptr);
    HWND parent = m.makeWindow(nullptr);
    HWND child = m.makeWindow(parent);
    ASSERT_NE(child, nullptr);
    ASSERT_NE(m.startTimer(child, 7), 0u);
    EXPECT_EQ(Live(standin::kGdi).size(), 1u);
    EXPECT_EQ(Live(standin::kWindows).size(), 2u);
    ASSERT_EQ(Live(standin::kTimers).size(), 1u);
    EXPECT_NE(Live(standin::kTimers)[0].find("a window's timer (id 7) from SetTimer"), std::string::npos)
        << Live(standin::kTimers)[0];
    EXPECT_NE(Live(standin::kWindows)[0].find("of class STATIC from CreateWindowExA"), std::string::npos)
        << Live(standin::kWindows)[0];

    EXPECT_TRUE(m.deleteBrush(brush));
    EXPECT_TRUE(m.destroyWindow(parent));
    EXPECT_EQ(Live(standin::kEverything), std::vector<std::string>{});
    EXPECT_EQ(watch->Count(standin::kWindows), 2u);
    EXPECT_EQ(watch->Count(standin::kGdi, "CreateSolidBrush"), 1u);
}

TEST_F(ImportWatchTest, TimersAreLiveUntilKilledOrDeleted) {
    const UINT_PTR threadTimer = m.startTimer(nullptr, 0);
    ASSERT_NE(threadTimer, 0u);
    HANDLE queueTimer = m.startQueueTimer();
    ASSERT_NE(queueTimer, nullptr);
    std::vector<standin::MadeObject> live = watch->Live(standin::kTimers);
    ASSERT_EQ(live.size(), 2u);
    for (const standin::MadeObject& timer : live) {
        ExpectMadeInModule(*watch, timer);
    }
    EXPECT_TRUE(m.stopTimer(nullptr, threadTimer));
    ASSERT_EQ(Live(standin::kTimers).size(), 1u);
    EXPECT_NE(Live(standin::kTimers)[0].find("a timer-queue timer"), std::string::npos);
    EXPECT_TRUE(m.stopQueueTimer(queueTimer));
    EXPECT_EQ(Live(standin::kEverything), std::vector<std::string>{});
}

struct ThreadCase {
    const char* label;
    int how;
    const char* maker;
    bool moduleCloses; // the module got a handle it has to close
};

void PrintTo(const ThreadCase& c, std::ostream* out) {
    *out << c.label;
}

class Threads : public ImportWatchTest, public testing::WithParamInterface<ThreadCase> {};

TEST_P(Threads, AStartedThreadIsSeenRunningUntilItEnds) {
    const ThreadCase& c = GetParam();
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = m.startThread(c.how, stop);
    ASSERT_NE(thread, nullptr);
    std::vector<standin::MadeObject> threads = watch->Threads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_STREQ(threads[0].maker, c.maker);
    EXPECT_NE(threads[0].thread, 0u);
    ExpectMadeInModule(*watch, threads[0]);
    const DWORD id = threads[0].thread;
    EXPECT_TRUE(watch->StillRuns(id));
    EXPECT_EQ(watch->Live(standin::kThreads).size(), 1u);
    EXPECT_EQ(watch->Live(standin::kKernel).size(), c.moduleCloses ? 1u : 0u);

    SetEvent(stop);
    EXPECT_TRUE(standin::WaitUntil([&] { return !watch->StillRuns(id); }, 10000));
    EXPECT_TRUE(watch->Live(standin::kThreads).empty());
    EXPECT_EQ(watch->Threads().size(), 1u) << "an ended thread is still one the module started";
    if (c.moduleCloses) {
        EXPECT_TRUE(m.close(thread));
    }
    EXPECT_EQ(Live(standin::kEverything), std::vector<std::string>{});
    CloseHandle(stop);
}

INSTANTIATE_TEST_SUITE_P(EachWay, Threads,
                         testing::Values(ThreadCase{"CreateThread", 0, "CreateThread", true},
                                         ThreadCase{"BeginThreadEx", 1, "_beginthreadex", true},
                                         ThreadCase{"BeginThread", 2, "_beginthread", false}),
                         [](const testing::TestParamInfo<ThreadCase>& info) { return info.param.label; });

struct ExitCase {
    const char* label;
    int how;
    const char* import;
    UINT code;
};

void PrintTo(const ExitCase& c, std::ostream* out) {
    *out << c.label;
}

class Exits : public ImportWatchTest, public testing::WithParamInterface<ExitCase> {};

struct ExitRun {
    void (*endProcess)(int, UINT);
    int how;
    UINT code;
};

DWORD WINAPI EndFromThread(void* context) {
    const auto* run = static_cast<const ExitRun*>(context);
    run->endProcess(run->how, run->code);
    return 1; // not reached: the listener ends this thread
}

// The module ends the process on a thread of its own; the listener hears of it first and ends only that
// thread, so that the test goes on.
TEST_P(Exits, EndingTheProcessIsHeardFirst) {
    const ExitCase& c = GetParam();
    std::vector<standin::ExitCall> heard;
    watch->OnExit([&](const standin::ExitCall& call) {
        heard.push_back(call);
        ExitThread(0);
    });
    ExitRun run{m.endProcess, c.how, c.code};
    HANDLE thread = CreateThread(nullptr, 0, EndFromThread, &run, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    EXPECT_EQ(code, 0u);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_STREQ(heard[0].import, c.import);
    EXPECT_EQ(heard[0].code, c.code);
    EXPECT_EQ(watch->Place(heard[0].caller).rfind("RVA 0x", 0), 0u);
    EXPECT_EQ(watch->Order(standin::kExits), "x");
}

INSTANTIATE_TEST_SUITE_P(EachWay, Exits,
                         testing::Values(ExitCase{"ExitProcess", 0, "ExitProcess", 7},
                                         ExitCase{"TerminateProcess", 1, "TerminateProcess", 8},
                                         ExitCase{"Exit", 2, "exit", 9},
                                         ExitCase{"QuickExit", 3, "_exit", 10},
                                         ExitCase{"Abort", 4, "abort", 3}),
                         [](const testing::TestParamInfo<ExitCase>& info) { return info.param.label; });

TEST(ImportWatchSelection, AWatchStandsInOnlyForTheFamiliesItIsGiven) {
    HMODULE module = LoadLibraryA(standin::PathBesideExecutable("import_calls.dll").c_str());
    ASSERT_NE(module, nullptr);
    const auto allocate = reinterpret_cast<void* (*)(int, unsigned)>(
        reinterpret_cast<void*>(GetProcAddress(module, "Allocate")));
    const auto free =
        reinterpret_cast<void (*)(int, void*)>(reinterpret_cast<void*>(GetProcAddress(module, "Free")));
    {
        const standin::ImportWatch watch(module, standin::kGlobalHeap);
        void* crt = allocate(3, 5);
        void* global = allocate(0, 5);
        ASSERT_EQ(watch.Live(standin::kEverything).size(), 1u);
        EXPECT_EQ(watch.Live(standin::kEverything)[0].object, global);
        free(3, crt);
        free(0, global);
    }
    {
        // Gone with the watch: the next one starts empty.
        const standin::ImportWatch watch(module);
        EXPECT_TRUE(watch.Live(standin::kEverything).empty());
        EXPECT_EQ(watch.Serial(), 0u);
    }
    FreeLibrary(module);
}

// What a module left at its unload is still there to ask about, and is placed in the module that is gone.
TEST(ImportWatchAfterUnload, WhatTheModuleLeftIsStillDescribed) {
    HMODULE module = LoadLibraryA(standin::PathBesideExecutable("import_calls.dll").c_str());
    ASSERT_NE(module, nullptr);
    const auto allocate = reinterpret_cast<void* (*)(int, unsigned)>(
        reinterpret_cast<void*>(GetProcAddress(module, "Allocate")));
    const standin::ImportWatch watch(module);
    allocate(3, 7);
    ASSERT_TRUE(FreeLibrary(module));
    ASSERT_EQ(GetModuleHandleA("import_calls.dll"), nullptr) << "still loaded";
    const std::vector<standin::MadeObject> left = watch.Live(standin::kEverything);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(watch.Describe(left[0]).rfind("a block of 7 bytes from malloc, made at RVA 0x", 0), 0u)
        << watch.Describe(left[0]);
}

} // namespace
