// A host that quits while the editor is open, opens a second editor from another of its windows while the
// first one's loop runs, or runs the action during an edit: what it gets back from the built Parvex.dll.
#include "tests/support/box_seam.h"
#include "tests/support/host_block.h"
#include "tests/support/plugin_session.h"
#include "tests/support/time_limit.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <map>

namespace {

using namespace session;

constexpr WPARAM kExitCode = 7;
constexpr DWORD kCloseWaitMs = 5000;
constexpr UINT kStartSecondEdit = WM_APP + 1;

// The visible "Parvex Plugin" windows of this process: both editors have that title.
std::vector<HWND> OpenEditors() {
    return standin::VisibleTopLevelWindows(0, "Parvex Plugin");
}

// An editor other than those in `known`; null after the time.
HWND WaitForEditorBesides(const std::vector<HWND>& known, DWORD timeoutMs = 10000) {
    HWND found = nullptr;
    standin::WaitUntil(
        [&] {
            for (HWND editor : OpenEditors()) {
                if (std::find(known.begin(), known.end(), editor) == known.end()) {
                    found = editor;
                    return true;
                }
            }
            return false;
        },
        timeoutMs, 5);
    return found;
}

bool WaitUntilGone(HWND window, DWORD timeoutMs = kCloseWaitMs) {
    return standin::WaitUntil([window] { return !IsWindow(window); }, timeoutMs, 5);
}

// Closes every editor still open, so that nbEditAction comes back to the test; gives how many there were.
std::size_t CloseEditorsLeft() {
    std::size_t left = 0;
    const DWORD start = GetTickCount();
    for (std::vector<HWND> open = OpenEditors(); !open.empty() && GetTickCount() - start < 10000;
         open = OpenEditors()) {
        left = std::max(left, open.size());
        for (HWND editor : open) {
            PressCloseBox(editor);
        }
        Sleep(50);
    }
    return left;
}

// Takes every WM_QUIT off this thread's queue and gives their exit codes in order.
std::vector<WPARAM> TakeQuits() {
    std::vector<WPARAM> codes;
    MSG message{};
    while (codes.size() < 10 && PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        codes.push_back(message.wParam);
    }
    return codes;
}

// The plug-in's use of the global heap, block by block. A block the host handed over is named by its slot
// ("first[2]"), one the plug-in allocated by its turn ("new#1"): a freed block whose address the next
// allocation hands out again still reads as another block.
struct HeapStory {
    std::vector<std::string> events;            // "free first[2]", "alloc 0x40 14 as new#1"
    std::map<std::string, std::string> holders; // "first[0]" -> "new#1", "second[3]" -> "second[3]", "null"
    int allocations = 0;
};

using NamedBlocks = std::vector<std::pair<std::string, const standin::Block*>>;

std::string SlotName(const std::string& block, std::size_t i) {
    return block + "[" + std::to_string(i) + "]";
}

std::string AllocEvent(UINT flags, SIZE_T size, int turn) {
    char text[64];
    std::snprintf(text, sizeof text, "alloc 0x%x %u as new#%d", flags, static_cast<unsigned>(size), turn);
    return text;
}

HeapStory ToldByTheLog(const standin::ImportWatch& watch, const NamedBlocks& given, const NamedBlocks& now) {
    std::map<void*, std::string> live;
    for (const auto& [name, block] : given) {
        for (std::size_t i = 0; i < 5; ++i) {
            if ((*block)[i] != nullptr) {
                live[(*block)[i]] = SlotName(name, i);
            }
        }
    }
    HeapStory story;
    std::size_t allocs = 0;
    for (const standin::ImportCall& call : watch.Calls(standin::kGlobalHeap)) {
        void* const object = const_cast<void*>(call.object);
        if (call.verb == 'a') {
            ++allocs;
            story.events.push_back(AllocEvent(call.flags, call.size, static_cast<int>(allocs)));
            if (object != nullptr) {
                live[object] = "new#" + std::to_string(allocs);
            }
        } else if (call.verb == 'f') {
            const auto it = live.find(object);
            story.events.push_back("free " +
                                   (it != live.end() ? it->second : std::string("an unknown block")));
            if (it != live.end()) {
                live.erase(it);
            }
        }
    }
    for (const auto& [name, block] : now) {
        for (std::size_t i = 0; i < 5; ++i) {
            const auto it = live.find((*block)[i]);
            story.holders[SlotName(name, i)] = (*block)[i] == nullptr ? "null"
                                               : it != live.end()     ? it->second
                                                                      : "a freed or unknown block";
        }
    }
    return story;
}

// What a block that nobody writes to tells.
void Untouched(HeapStory& story, const std::string& name, const standin::Block& given) {
    for (std::size_t i = 0; i < 5; ++i) {
        story.holders[SlotName(name, i)] = given[i] != nullptr ? SlotName(name, i) : "null";
    }
}

// What "Done" tells: slot by slot, the old block freed, then a fresh copy of the text (none when empty).
void WrittenBack(HeapStory& story, const std::string& name, const standin::Block& given,
                 const std::vector<std::string>& texts) {
    for (std::size_t i = 0; i < 5; ++i) {
        if (given[i] != nullptr) {
            story.events.push_back("free " + SlotName(name, i));
        }
        story.holders[SlotName(name, i)] = "null";
        if (!texts[i].empty()) {
            const int turn = ++story.allocations;
            story.events.push_back(AllocEvent(0x40, texts[i].size() + 1, turn));
            story.holders[SlotName(name, i)] = "new#" + std::to_string(turn);
        }
    }
}

std::vector<std::string> Texts(const standin::Block& block) {
    std::vector<std::string> texts;
    for (standin::Slot slot : block) {
        texts.push_back(standin::SlotText(slot));
    }
    return texts;
}

// The texts the editor holds when "Done" is pressed: the typed ones, the given ones where nothing was typed.
std::vector<std::string> AfterTyping(const std::vector<std::string>& given,
                                     const std::vector<std::string>& typed) {
    std::vector<std::string> texts = given;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!typed[i].empty()) {
            texts[i] = typed[i];
        }
    }
    return texts;
}

// A host with two windows on its thread. The first is the stand-in owner, which runs the driving jobs; the
// second starts an edit of its own when it gets kStartSecondEdit, as a host does when the author works in
// another of its windows while the first editor is open. Its idle messages go on to the first window, so
// the jobs run during either edit.
class TwoWindowHost : public PluginSession {
  protected:
    void SetUp() override {
        PluginSession::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        current_ = this;
        second_ = standin::CreateHostWindow("StandinSecondHostWindow", SecondWindowProc,
                                            "Stand-in host, second window", 760, 300);
        ASSERT_NE(second_, nullptr);
        // The first window is the active one again, so that it owns the first edit.
        SetForegroundWindow(standin::OwnerWindow());
        SetActiveWindow(standin::OwnerWindow());
        SetFocus(standin::OwnerWindow());
        TakeQuits();
    }
    void TearDown() override {
        TakeQuits();
        if (second_ != nullptr) {
            DestroyWindow(second_);
        }
        standin::FreeBlock(secondBlock_);
        current_ = nullptr;
        PluginSession::TearDown();
    }

    static LRESULT CALLBACK SecondWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == kStartSecondEdit && current_ != nullptr) {
            // As after a click into this window: it is the active one and owns the edit.
            SetActiveWindow(window);
            current_->secondOwner_ = GetActiveWindow();
            current_->secondResult_ = current_->plugin.editAction(1, current_->secondBlock_.data());
            return 0;
        }
        if (message == WM_ENTERIDLE && standin::OwnerWindow() != nullptr) {
            return SendMessageA(standin::OwnerWindow(), message, wParam, lParam);
        }
        return DefWindowProcA(window, message, wParam, lParam);
    }

    // One edit of `block` on this thread while `drive` works it from a second thread. Whatever editor is
    // still open when `drive` is done is a failure, and is closed, so that the test ends instead of hanging.
    int32_t EditDriven(const std::function<void(HWND editor)>& drive) {
        standin::TimeLimit limit(90000, "the driving of the edit did not finish");
        std::thread driver([&] {
            HWND editor = WaitForEditorBesides({});
            if (editor == nullptr) {
                ADD_FAILURE() << "the editor never appeared";
                limit.Restart(30000, "nbEditAction did not return, and no editor ever appeared");
                return;
            }
            standin::WaitForIdle();
            drive(editor);
            if (const std::size_t left = CloseEditorsLeft()) {
                ADD_FAILURE() << left
                              << " editor(s) still open when the driving was done; closed with the close box";
            }
            limit.Restart(30000, "nbEditAction did not return once the driving was done and no editor was "
                                 "left open");
        });
        const int32_t result = plugin.editAction(1, block.data());
        driver.join();
        return result;
    }

    // From the driving thread: has the second window start its edit and gives that editor once it is idle.
    HWND StartSecondEdit(HWND first) {
        PostMessageA(second_, kStartSecondEdit, 0, 0);
        HWND editor = WaitForEditorBesides({first});
        if (editor == nullptr) {
            ADD_FAILURE() << "the second editor never appeared";
            return nullptr;
        }
        standin::WaitForIdle();
        return editor;
    }

    static TwoWindowHost* current_;
    HWND second_ = nullptr;
    standin::Block secondBlock_{};
    HWND secondOwner_ = nullptr;
    int32_t secondResult_ = -1;
};

TwoWindowHost* TwoWindowHost::current_ = nullptr;

const std::vector<std::string> kFirstGiven = {"First title", "First message", "Ok", "Information", "1000"};
const std::vector<std::string> kFirstTyped = {"first caption", "first text, typed", "Yes/No", "Question", ""};
const std::vector<std::string> kSecondGiven = {"Second title", "Second message", "Yes/No/Cancel", "Asterisk",
                                               "2000"};
const std::vector<std::string> kSecondTyped = {"", "the second editor's text", "Ok/Cancel", "Exclamation",
                                               "250000"};

standin::Block BlockOf(const std::vector<std::string>& texts) {
    return standin::NewBlock({texts[0], texts[1], texts[2], texts[3], texts[4]});
}

struct QuitCase {
    const char* label;
    void (*post)(DWORD hostThread);
};

void PrintTo(const QuitCase& c, std::ostream* os) {
    *os << c.label;
}

const QuitCase kQuitCases[] = {
    {"PostQuitMessageOnTheEditorsThread",
     [](DWORD) { standin::RunWhenIdle([] { PostQuitMessage(kExitCode); }); }},
    {"PostThreadMessageFromAnotherThread",
     [](DWORD hostThread) { PostThreadMessageA(hostThread, WM_QUIT, kExitCode, 0); }},
};

class QuitDuringAnEdit : public TwoWindowHost, public testing::WithParamInterface<QuitCase> {};

// The host is shutting down: the edit ends as the close box ends it, and the quit goes on to the host's loop.
TEST_P(QuitDuringAnEdit, EndsItWithoutWritingAndLeavesTheQuitForTheHost) {
    block = BlockOf(kFirstGiven);
    const standin::Block before = block;
    const standin::ImportWatch watch(plugin.module, standin::kGlobalHeap);
    const DWORD hostThread = GetCurrentThreadId();
    HWND editor = nullptr;
    const int32_t result = EditDriven([&](HWND opened) {
        editor = opened;
        TypeInto(editor, kFirstTyped);
        GetParam().post(hostThread);
        if (!WaitUntilGone(editor)) {
            ADD_FAILURE() << "the editor stayed open after WM_QUIT";
        }
    });
    HWND focus = GetFocus();
    const std::vector<WPARAM> quits = TakeQuits();

    EXPECT_EQ(result, 1);
    EXPECT_FALSE(IsWindow(editor));
    EXPECT_EQ(block, before) << "the slots were replaced";
    EXPECT_EQ(Texts(block), kFirstGiven);
    EXPECT_EQ(watch.Order(standin::kGlobalHeap), "") << "the plug-in allocated or freed global blocks";
    EXPECT_TRUE(IsWindowEnabled(standin::OwnerWindow()));
    EXPECT_EQ(focus, standin::OwnerWindow());
    EXPECT_EQ(quits, std::vector<WPARAM>{kExitCode})
        << "the host's loop must see the quit once, with its code";
}

INSTANTIATE_TEST_SUITE_P(Ways, QuitDuringAnEdit, testing::ValuesIn(kQuitCases),
                         [](const testing::TestParamInfo<QuitCase>& info) { return info.param.label; });

// A quit that reaches the inner of two nested editors ends both, and still reaches the host once.
TEST_F(TwoWindowHost, AQuitDuringANestedEditEndsBothEditsAndReachesTheHostOnce) {
    block = BlockOf(kFirstGiven);
    secondBlock_ = BlockOf(kSecondGiven);
    const standin::Block firstBefore = block, secondBefore = secondBlock_;
    const standin::ImportWatch watch(plugin.module, standin::kGlobalHeap);
    const int32_t result = EditDriven([&](HWND first) {
        TypeInto(first, kFirstTyped);
        HWND second = StartSecondEdit(first);
        if (second == nullptr) {
            return;
        }
        TypeInto(second, kSecondTyped);
        standin::RunWhenIdle([] { PostQuitMessage(kExitCode); });
        if (!WaitUntilGone(second)) {
            ADD_FAILURE() << "the second editor stayed open after WM_QUIT";
        }
        if (!WaitUntilGone(first)) {
            ADD_FAILURE() << "the first editor stayed open after WM_QUIT";
        }
    });
    HWND focus = GetFocus();
    const std::vector<WPARAM> quits = TakeQuits();

    EXPECT_EQ(result, 1);
    EXPECT_EQ(secondResult_, 1);
    EXPECT_EQ(block, firstBefore);
    EXPECT_EQ(secondBlock_, secondBefore);
    EXPECT_EQ(Texts(block), kFirstGiven);
    EXPECT_EQ(Texts(secondBlock_), kSecondGiven);
    EXPECT_EQ(watch.Order(standin::kGlobalHeap), "");
    EXPECT_TRUE(IsWindowEnabled(standin::OwnerWindow()));
    EXPECT_TRUE(IsWindowEnabled(second_));
    EXPECT_EQ(focus, standin::OwnerWindow());
    EXPECT_EQ(quits, std::vector<WPARAM>{kExitCode});
}

enum class Which { First, Second };
enum class Way { Done, CloseBox };

struct Step {
    Which editor;
    Way way;
};

struct NestCase {
    const char* label;
    Step steps[2];
};

void PrintTo(const NestCase& c, std::ostream* os) {
    *os << c.label;
}

const char* NameOf(Which editor) {
    return editor == Which::First ? "first" : "second";
}

const char* NameOf(Way way) {
    return way == Way::Done ? "Done" : "the close box";
}

// The first edit is the outer one; the second is opened while the first one's loop runs.
const NestCase kNestCases[] = {
    {"SecondDoneThenFirstCloseBox", {{Which::Second, Way::Done}, {Which::First, Way::CloseBox}}},
    {"SecondCloseBoxThenFirstDone", {{Which::Second, Way::CloseBox}, {Which::First, Way::Done}}},
    {"SecondDoneThenFirstDone", {{Which::Second, Way::Done}, {Which::First, Way::Done}}},
    {"FirstDoneWhileSecondOpenThenSecondDone", {{Which::First, Way::Done}, {Which::Second, Way::Done}}},
    {"FirstDoneWhileSecondOpenThenSecondCloseBox",
     {{Which::First, Way::Done}, {Which::Second, Way::CloseBox}}},
    {"FirstCloseBoxWhileSecondOpenThenSecondDone",
     {{Which::First, Way::CloseBox}, {Which::Second, Way::Done}}},
};

class NestedEdits : public TwoWindowHost, public testing::WithParamInterface<NestCase> {
  protected:
    bool EndsWithDone(Which editor) const {
        for (const Step& step : GetParam().steps) {
            if (step.editor == editor) {
                return step.way == Way::Done;
            }
        }
        return false;
    }
};

// Each edit has its own dialog, texts and outcome, whichever closes first and however.
TEST_P(NestedEdits, EachEditShowsAndWritesBackOnlyItsOwnTexts) {
    block = BlockOf(kFirstGiven);
    secondBlock_ = BlockOf(kSecondGiven);
    const standin::Block firstBefore = block, secondBefore = secondBlock_;
    const standin::ImportWatch watch(plugin.module, standin::kGlobalHeap);
    std::vector<std::string> firstShown, secondShown;
    const int32_t result = EditDriven([&](HWND first) {
        firstShown = InputTexts(first);
        TypeInto(first, kFirstTyped);
        HWND second = StartSecondEdit(first);
        if (second == nullptr) {
            return;
        }
        secondShown = InputTexts(second);
        TypeInto(second, kSecondTyped);

        const std::map<Which, HWND> editors = {{Which::First, first}, {Which::Second, second}};
        const Step(&steps)[2] = GetParam().steps;
        for (std::size_t i = 0; i < 2; ++i) {
            HWND target = editors.at(steps[i].editor);
            if (steps[i].way == Way::Done) {
                PressDone(target);
            } else {
                PressCloseBox(target);
            }
            if (!WaitUntilGone(target)) {
                ADD_FAILURE() << "the " << NameOf(steps[i].editor) << " editor stayed open after "
                              << NameOf(steps[i].way);
            }
            if (i == 0) {
                if (!IsWindow(editors.at(steps[1].editor))) {
                    ADD_FAILURE() << "the " << NameOf(steps[1].editor) << " editor closed too when "
                                  << NameOf(steps[0].way) << " of the " << NameOf(steps[0].editor)
                                  << " was pressed";
                }
                standin::WaitForIdle();
            }
        }
    });

    EXPECT_EQ(result, 1);
    EXPECT_EQ(secondResult_, 1);
    EXPECT_EQ(secondOwner_, second_) << "the second edit was not started from the second window";
    EXPECT_EQ(firstShown, kFirstGiven);
    EXPECT_EQ(secondShown, kSecondGiven);

    const bool firstDone = EndsWithDone(Which::First), secondDone = EndsWithDone(Which::Second);
    const std::vector<std::string> firstTexts = AfterTyping(kFirstGiven, kFirstTyped);
    const std::vector<std::string> secondTexts = AfterTyping(kSecondGiven, kSecondTyped);
    EXPECT_EQ(Texts(block), firstDone ? firstTexts : kFirstGiven) << "the first block";
    EXPECT_EQ(Texts(secondBlock_), secondDone ? secondTexts : kSecondGiven) << "the second block";

    // The inner edit returns first, so its write-back comes first whichever editor closed first.
    HeapStory expected;
    Untouched(expected, "first", firstBefore);
    Untouched(expected, "second", secondBefore);
    if (secondDone) {
        WrittenBack(expected, "second", secondBefore, secondTexts);
    }
    if (firstDone) {
        WrittenBack(expected, "first", firstBefore, firstTexts);
    }
    const HeapStory told = ToldByTheLog(watch, {{"first", &firstBefore}, {"second", &secondBefore}},
                                        {{"first", &block.Slots()}, {"second", &secondBlock_}});
    EXPECT_EQ(told.events, expected.events);
    EXPECT_EQ(told.holders, expected.holders);

    EXPECT_TRUE(IsWindowEnabled(standin::OwnerWindow()));
    EXPECT_TRUE(IsWindowEnabled(second_));
    EXPECT_EQ(GetFocus(), standin::OwnerWindow());
    EXPECT_TRUE(OpenEditors().empty());
}

INSTANTIATE_TEST_SUITE_P(Orders, NestedEdits, testing::ValuesIn(kNestCases),
                         [](const testing::TestParamInfo<NestCase>& info) { return info.param.label; });

// A script run while the editor is open (from the host's idle handling, say) shows its box and sets the
// status; the editor goes on as before.
TEST_F(TwoWindowHost, ARunDuringAnEditSetsTheStatusAndTheEditorWorksOn) {
    block = BlockOf(kFirstGiven);
    standin::HostBlock run({"Proceed?", "Copy the files now?", "Yes/No", "Question", "0"});
    const standin::Block runBefore = run;
    const standin::BoxSeam seam(plugin.module, IDYES);
    ASSERT_TRUE(seam.Installed());
    int32_t runResult = -1;
    bool openAfterRun = false;
    std::vector<std::string> shownAfterRun;
    const int32_t result = EditDriven([&](HWND editor) {
        TypeInto(editor, kFirstTyped);
        standin::RunWhenIdle([&] { runResult = plugin.execAction(1, run.data()); });
        standin::WaitForIdle();
        openAfterRun = IsWindow(editor) && IsWindowVisible(editor);
        shownAfterRun = InputTexts(editor);
        PressDone(editor);
        if (!WaitUntilGone(editor)) {
            ADD_FAILURE() << "Done after the run did not close the editor";
        }
    });

    EXPECT_EQ(runResult, 1);
    ASSERT_EQ(standin::BoxCalls().size(), 1u);
    EXPECT_EQ(standin::BoxCalls()[0].caption, "Proceed?");
    EXPECT_EQ(standin::BoxCalls()[0].text, "Copy the files now?");
    ASSERT_EQ(standin::Calls().setVariables.size(), 1u);
    EXPECT_EQ(standin::Calls().setVariables[0].name, "zk_MSGBox_Status");
    EXPECT_EQ(standin::Calls().setVariables[0].value, "Yes");

    EXPECT_TRUE(openAfterRun);
    EXPECT_EQ(shownAfterRun, AfterTyping(kFirstGiven, kFirstTyped));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Texts(block), AfterTyping(kFirstGiven, kFirstTyped));
    EXPECT_EQ(run, runBefore);
}

} // namespace
