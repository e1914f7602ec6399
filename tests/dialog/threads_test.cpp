// The builder's shared state under many threads at once: each thread's font setting, and the one collection
// of window records that every thread's dialogs use. No windows are made here (Wine's own code does not
// always survive many threads building windows at once), so whatever goes wrong is the builder's.
#include "dialog_fixture.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dialogtest;

constexpr int kThreads = 32;

// Lets the threads go at the same moment, so that they overlap as much as they can.
class StartLine {
  public:
    explicit StartLine(int count) : waiting_(count) {}
    void Arrive() {
        waiting_.fetch_sub(1);
        while (waiting_.load() > 0) {
            Sleep(0);
        }
    }

  private:
    std::atomic<int> waiting_;
};

std::string FaceOf(int thread, int round) {
    char face[32];
    std::snprintf(face, sizeof face, "Face %02d of round %d", thread, round);
    return face;
}

// What one thread found wrong, for the test's thread to report.
struct Findings {
    std::vector<std::string> lines;
    void Add(std::string line) {
        if (lines.size() < 5) {
            lines.push_back(std::move(line));
        }
    }
};

// Each thread's findings as failures of the test, named by the thread.
void Report(const std::vector<Findings>& findings) {
    for (std::size_t t = 0; t < findings.size(); ++t) {
        for (const std::string& line : findings[t].lines) {
            ADD_FAILURE() << "thread " << t << ": " << line;
        }
    }
}

// Every thread sets its own face and size and reads them back again and again while the others do the
// same: none may see another's setting, however many threads there are. A thread starts with no setting,
// also when it reuses the ID of a thread that had one.
TEST(DialogThreads, EachOfManyThreadsKeepsItsOwnFontSetting) {
    std::vector<Findings> findings(kThreads);
    for (int round = 0; round < 3; ++round) {
        StartLine start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t, round] {
                Findings& found = findings[t];
                const DialogFontSetting fresh = ThreadDialogFont();
                if (!fresh.Face().empty() || fresh.points != 0) {
                    found.Add("round " + std::to_string(round) + ": a new thread started with \"" +
                              std::string(fresh.Face()) + "\" at " + std::to_string(fresh.points));
                }
                const std::string face = FaceOf(t, round);
                const auto points = static_cast<uint8_t>(1 + t + round * kThreads);
                SetDialogFont(face, points);
                start.Arrive();
                for (int i = 0; i < 2000; ++i) {
                    const DialogFontSetting now = ThreadDialogFont();
                    if (now.Face() != face || now.points != points) {
                        found.Add("round " + std::to_string(round) + ", read " + std::to_string(i) + ": \"" +
                                  std::string(now.Face()) + "\" at " + std::to_string(now.points) +
                                  " instead of \"" + face + "\" at " + std::to_string(points));
                        break;
                    }
                    if (i % 100 == 0) {
                        SetDialogFont(face, points); // writing again must not move it anywhere
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    Report(findings);
}

// Handle values of no real window: the records are only keyed by them.
HWND FakeWindow(int thread, int index) {
    return reinterpret_cast<HWND>(static_cast<INT_PTR>(0x10000000 + thread * 0x10000 + index * 4));
}

// Every thread adds a dialog's records, looks each of them up while the others add and remove theirs, and
// removes them again. A look-up must always find a record that is there, with its own fields, and never
// one that has gone, however the collection is grown, reordered and released meanwhile.
TEST(DialogThreads, RecordLookupsStayRightWhileOtherThreadsAddAndRemove) {
    constexpr int kControls = 12;
    constexpr int kRounds = 300;
    ASSERT_EQ(WindowRecordCount(), 0u);
    std::vector<Findings> findings(kThreads);
    StartLine start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Findings& found = findings[t];
            start.Arrive();
            for (int round = 0; round < kRounds && found.lines.empty(); ++round) {
                HWND dialog = FakeWindow(t, 0);
                WindowRecord own;
                own.window = dialog;
                own.font = reinterpret_cast<HFONT>(static_cast<INT_PTR>(t + 1));
                if (!AddWindowRecord(own)) {
                    found.Add("no memory for a record");
                    return;
                }
                for (int c = 1; c <= kControls; ++c) {
                    WindowRecord control;
                    control.window = FakeWindow(t, c);
                    control.dialog = dialog;
                    control.textColor = t * 100 + c;
                    AddWindowRecord(control);
                }
                for (int c = 1; c <= kControls; ++c) {
                    const std::optional<WindowRecord> got = FindWindowRecord(FakeWindow(t, c));
                    if (!got || got->dialog != dialog || got->textColor != t * 100 + c) {
                        found.Add("round " + std::to_string(round) + ": control " + std::to_string(c) +
                                  (got ? " came back with another record's fields" : " has no record"));
                    }
                }
                const std::optional<WindowRecord> mine = FindDialogRecord(dialog);
                if (!mine || mine->font != own.font) {
                    found.Add("round " + std::to_string(round) + ": the dialog's own record is missing");
                }
                RemoveDialogRecords(dialog);
                if (FindWindowRecord(dialog) || FindWindowRecord(FakeWindow(t, 1))) {
                    found.Add("round " + std::to_string(round) + ": a removed record is still found");
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    Report(findings);
    EXPECT_EQ(WindowRecordCount(), 0u);
}

} // namespace
