// A host that loads and unloads the built Parvex.dll again and again, with an edit each time, and one
// whose process has nearly run out of thread-local slots: what the plug-in takes from the process for its
// edits, slots included, it gives back.
#include "standin/import_watch.h"
#include "tests/support/plugin_session.h"

namespace {

using namespace session;

// Takes every thread-local slot the process has left; the caller frees them.
std::vector<DWORD> TakeAllSlots() {
    std::vector<DWORD> taken;
    for (DWORD slot = TlsAlloc(); slot != TLS_OUT_OF_INDEXES; slot = TlsAlloc()) {
        taken.push_back(slot);
    }
    return taken;
}

void FreeSlots(const std::vector<DWORD>& slots) {
    for (DWORD slot : slots) {
        TlsFree(slot);
    }
}

std::size_t SlotsLeft() {
    const std::vector<DWORD> taken = TakeAllSlots();
    FreeSlots(taken);
    return taken.size();
}

using Reloading = PluginSession;

// Each load takes the editor's eight slots again: were they not given back at the unloading, a process
// with 1,088 of them would run out after little more than a hundred loads.
TEST_F(Reloading, EveryLoadWithAnEditGivesBackItsSlotsRecordsAndBlocks) {
    constexpr int kLoads = 40;
    const std::size_t slotsBefore = SlotsLeft();
    for (int load = 1; load <= kLoads && !HasFailure(); ++load) {
        if (load > 1) {
            standin::UnloadPlugin(plugin);
            ASSERT_TRUE(LoadParvex(plugin));
        }
        block = standin::NewBlock({"Title", "Text", "Yes/No", "Question", "1000"});
        std::vector<std::string> shown;
        {
            const standin::ImportWatch watch(plugin.module, standin::kCrtHeap | standin::kGdi |
                                                                standin::kWindows | standin::kKernel);
            EXPECT_EQ(EditShowingTexts(shown), 1);
            for (const standin::MadeObject& left : watch.Live()) {
                ADD_FAILURE() << watch.Describe(left) << " left after the edit of load " << load;
            }
        }
        EXPECT_EQ(shown, (std::vector<std::string>{"Title", "Text", "Yes/No", "Question", "1000"}))
            << "load " << load;
    }
    standin::UnloadPlugin(plugin);
    EXPECT_EQ(SlotsLeft(), slotsBefore) << "thread-local slots lost over " << kLoads << " loads";
}

// With fewer slots left than the editor's font setting needs, the editor opens all the same, and the
// slots it did get are given back at once.
TEST_F(Reloading, SlotsTakenBeforeTheProcessRanOutAreGivenBack) {
    std::vector<DWORD> held = TakeAllSlots();
    ASSERT_GE(held.size(), 3u);
    const std::vector<DWORD> left(held.end() - 3, held.end());
    held.resize(held.size() - 3);
    FreeSlots(left);
    block = standin::NewBlock({"Title", "Text", "Yes/No", "Question", "1000"});
    std::vector<std::string> shown;
    EXPECT_EQ(EditShowingTexts(shown), 1);
    const std::size_t leftAfter = SlotsLeft();
    FreeSlots(held);
    EXPECT_EQ(shown, (std::vector<std::string>{"Title", "Text", "Yes/No", "Question", "1000"}));
    EXPECT_EQ(leftAfter, 3u) << "of the 3 slots the process had left";
}

} // namespace
