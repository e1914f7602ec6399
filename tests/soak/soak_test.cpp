// Long use: many runs of the action and many edits in one process, after which the plug-in holds exactly
// the heap blocks it handed to the host, and none of the windows or bitmaps it made.
#include "standin/import_watch.h"
#include "tests/support/host_block.h"
#include "tests/support/plugin_session.h"

#include <psapi.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace {

using namespace session;

constexpr int kRuns = 1000;
constexpr int kEdits = 200;
// What the process may grow by over the whole soak once warmed up: far below one leaked editor (a
// 260 by 290 bitmap alone is about 300 KiB) per edit.
constexpr SIZE_T kGrowthBound = 4u * 1024u * 1024u;

SIZE_T PrivateBytes() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                         sizeof counters);
    return counters.PrivateUsage;
}

std::size_t HeldSlots(const standin::Block& block) {
    return std::count_if(block.begin(), block.end(), [](standin::Slot s) { return s != nullptr; });
}

class Soak : public PluginSession {};

TEST_F(Soak, ManyRunsAndEditsLeaveNothingBehind) {
    const standin::ImportWatch watch(plugin.module, standin::kGlobalHeap | standin::kWindows | standin::kGdi);
    static constexpr int kButtons[] = {IDOK, IDCANCEL};
    static constexpr const char* kStatus[] = {"Ok", "Cancel"};
    SIZE_T warm = 0;

    for (int i = 0; i < kEdits; ++i) {
        const bool done = i % 2 == 0;
        // Done types new texts (some empty, so that slots go null too); the close box leaves them.
        const std::string n = std::to_string(i);
        Edit([&](HWND editor) {
            if (done) {
                TypeInto(editor, {"caption " + n, i % 4 == 0 ? "" : "text " + n, "Ok/Cancel", "Question", n});
                if (i % 4 == 0) {
                    standin::RunWhenIdle([&] { SetWindowTextA(GetDlgItem(editor, 121), ""); });
                }
                PressDone(editor);
            } else {
                PressCloseBox(editor);
            }
        });
        for (int r = 0; r < kRuns / kEdits; ++r) {
            const int button = (i + r) % 2;
            Exec(kButtons[button]);
            ASSERT_EQ(standin::Calls().setVariables.back().value, kStatus[button]);
        }
        if (i == 9) {
            warm = PrivateBytes();
        }
    }

    EXPECT_EQ(standin::Calls().setVariables.size(), static_cast<std::size_t>(kRuns));
    std::size_t allocated = 0;
    for (const standin::ImportCall& a : watch.Calls(standin::kGlobalHeap, 'a')) {
        allocated += a.object != nullptr;
    }
    EXPECT_EQ(allocated - watch.Calls(standin::kGlobalHeap, 'f').size(), HeldSlots(block));
    EXPECT_EQ(HeldSlots(block), 5u) << "the last \"Done\" (edit 198) filled all five";

    // The editor and its twelve controls, and the image's picture, each time.
    EXPECT_EQ(watch.Count(standin::kWindows), static_cast<std::size_t>(kEdits * 13));
    EXPECT_EQ(watch.Count(standin::kGdi, "LoadImageA"), static_cast<std::size_t>(kEdits));
    std::vector<std::string> left;
    for (const standin::MadeObject& made : watch.Live(standin::kWindows | standin::kGdi)) {
        left.push_back(watch.Describe(made));
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "outlived their editor";
    const SIZE_T end = PrivateBytes();
    EXPECT_LT(end, warm + kGrowthBound) << "private bytes grew from " << warm << " to " << end;
}

} // namespace
