// Long use: many runs of the action and many edits in one process, after which the plug-in holds exactly
// the heap blocks it handed to the host, and none of the windows or bitmaps it made. The thousand runs and
// two hundred edits are made in a few parts, each a process of its own with every check, so that the parts
// run side by side instead of one after the other.
#include "standin/import_watch.h"
#include "tests/support/host_block.h"
#include "tests/support/plugin_session.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace session;

constexpr int kParts = 5;
constexpr int kRuns = 1000 / kParts;
constexpr int kEdits = 200 / kParts;
// The edits after which the process counts as warmed up.
constexpr int kWarmUp = 10;
// What the process may grow by over a part once warmed up: 4 MiB for 190 edits, in proportion, and so far
// below one leaked editor (a 260 by 290 bitmap alone is about 300 KiB) per edit.
constexpr SIZE_T kGrowthBound = 4u * 1024u * 1024u * (kEdits - kWarmUp) / 190u;

// The memory committed to this process alone, region by region: what the process has grown by, counted
// the same under Windows and Wine (Wine 8 leaves the process counter PrivateUsage at 0).
SIZE_T PrivateBytes() {
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION region{};
    for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
            total += region.RegionSize;
        }
    }
    return total;
}

std::size_t HeldSlots(const standin::Block& block) {
    return std::count_if(block.begin(), block.end(), [](standin::Slot s) { return s != nullptr; });
}

class Soak : public PluginSession, public testing::WithParamInterface<int> {};

TEST_P(Soak, ManyRunsAndEditsLeaveNothingBehind) {
    const standin::ImportWatch watch(plugin.module, standin::kGlobalHeap | standin::kWindows | standin::kGdi);
    static constexpr int kButtons[] = {IDOK, IDCANCEL};
    static constexpr const char* kStatus[] = {"Ok", "Cancel"};
    SIZE_T warm = 0;

    for (int i = 0; i < kEdits; ++i) {
        const bool done = i % 2 == 0;
        // Done types new texts (some empty, so that slots go null too); the close box leaves them.
        // Numbered across the parts, so that together they type what one long soak would.
        const std::string n = std::to_string(GetParam() * kEdits + i);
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
        if (i == kWarmUp - 1) {
            warm = PrivateBytes();
        }
    }

    EXPECT_EQ(standin::Calls().setVariables.size(), static_cast<std::size_t>(kRuns));
    std::size_t allocated = 0;
    for (const standin::ImportCall& a : watch.Calls(standin::kGlobalHeap, 'a')) {
        allocated += a.object != nullptr;
    }
    EXPECT_EQ(allocated - watch.Calls(standin::kGlobalHeap, 'f').size(), HeldSlots(block));
    static_assert(kEdits % 4 == 0, "the last edit is a close box, the one before a \"Done\" with five texts");
    EXPECT_EQ(HeldSlots(block), 5u) << "the last \"Done\" (edit " << kEdits - 2 << ") filled all five";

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
    std::printf("part %d of %d: private bytes grew by %ld KiB over %d edits\n", GetParam() + 1, kParts,
                (static_cast<long>(end) - static_cast<long>(warm)) / 1024, kEdits - kWarmUp);
}

INSTANTIATE_TEST_SUITE_P(Part, Soak, testing::Range(0, kParts), [](const testing::TestParamInfo<int>& info) {
    return std::to_string(info.param + 1) + "of" + std::to_string(kParts);
});

} // namespace
