// Input no well-behaved host sends, and calls in orders no host makes: the plug-in must take them without
// crashing, cutting or changing a text, or leaking.
#include "tests/support/box_seam.h"
#include "tests/support/host_block.h"
#include "tests/support/parvex_load.h"
#include "tests/support/plugin_session.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using namespace session;

// 16 MiB, or 16,777,216 bytes: the length a text is expected to have when no zero byte ends it
// sooner. The test that uses it allocates one byte more, so reading a single byte too far would
// still stay in the block and show up as a longer caption.
constexpr std::size_t kReach = 16u * 1024u * 1024u;
constexpr std::size_t kMiB = 1024u * 1024u;

// Bytes 1 to 255, each once: every ANSI byte a text can hold.
std::string EveryByte() {
    std::string text;
    // The count starts at 1 because a zero would end the text in its slot. The counter is an int
    // because an unsigned char could never reach 256 and the loop would not end.
    for (int c = 1; c < 256; ++c) {
        text += static_cast<char>(c);
    }
    return text;
}

// Letters repeat every 26 bytes, so a lost or shifted piece changes the content unless its length
// is a multiple of 26. For one mebibyte the last index is 1048575, which leaves 21, so the text
// ends in 'v'.
std::string Pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    return text;
}

class Hostile : public PluginSession {};

TEST_F(Hostile, ASlotWithoutAZeroWithinTheReachReadsAsExactlyThat) {
    // GMEM_FIXED makes GlobalAlloc return the memory's address itself, so the result can serve as
    // a slot without GlobalLock.
    standin::Slot unterminated = static_cast<standin::Slot>(GlobalAlloc(GMEM_FIXED, kReach + 1));
    ASSERT_NE(unterminated, nullptr);
    std::memset(unterminated, 'x', kReach + 1);
    block[0] = unterminated;
    const standin::BoxSeam seam(plugin.module, IDOK);
    ASSERT_TRUE(seam.Installed());
    EXPECT_EQ(plugin.execAction(1, block.data()), 1);
    ASSERT_EQ(standin::BoxCalls().size(), 1u);
    ASSERT_TRUE(standin::BoxCalls()[0].caption.has_value());
    // The length must be the reach exactly: a text given up as invalid would be shorter, and one
    // read to the block's last byte would be one longer.
    EXPECT_EQ(standin::BoxCalls()[0].caption->size(), kReach);
    EXPECT_EQ(standin::BoxCalls()[0].caption->find_first_not_of('x'), std::string::npos);
}

struct TextCase {
    const char* label;
    std::string text;
};

// GoogleTest calls this to print a parameter. The label names the case, where the default would
// dump the object's raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.label;
}

class HostileTexts : public PluginSession, public testing::WithParamInterface<TextCase> {};

TEST_P(HostileTexts, ReachTheBoxUnchanged) {
    block = standin::NewBlock({GetParam().text, GetParam().text, "", "", ""});
    const standin::BoxSeam seam(plugin.module, IDOK);
    ASSERT_TRUE(seam.Installed());
    plugin.execAction(1, block.data());
    ASSERT_EQ(standin::BoxCalls().size(), 1u);
    // The recorded caption is an optional: comparing it with a string also fails when no caption
    // was recorded.
    EXPECT_EQ(standin::BoxCalls()[0].caption, GetParam().text);
    EXPECT_EQ(standin::BoxCalls()[0].text, GetParam().text);
}

TEST_P(HostileTexts, ShowInTheRealBoxAndItStillAnswers) {
    // No seam is installed here, so the text has to pass through the system's own message box. The
    // variable shows that the answer still comes back as the button's name.
    block = standin::NewBlock({GetParam().text, GetParam().text, "Ok/Cancel", "Exclamation", ""});
    EXPECT_EQ(Exec(IDCANCEL), 1);
    EXPECT_EQ(standin::Calls().variables["zk_MSGBox_Status"], "Cancel");
}

// A single-line edit control ends a text at its first line break under Wine (Windows keeps it), so the
// editor's round trip is checked with every byte but those two.
std::string EveryByteButLineBreaks() {
    std::string text = EveryByte();
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
               text.end());
    return text;
}

TEST_P(HostileTexts, SurviveTheEditorsRoundTrip) {
    std::string text = GetParam().text;
    // Of the two cases only EveryByteValue holds line breaks. It goes on with 253 bytes, while the
    // mebibyte of letters is used as it is.
    if (text.find_first_of("\r\n") != std::string::npos) {
        text = EveryByteButLineBreaks();
    }
    block = standin::NewBlock({text, text, "", "", text});
    std::vector<std::string> shown;
    EXPECT_EQ(EditShowingTexts(shown), 1);
    ASSERT_EQ(shown.size(), 5u);
    for (int slot : {0, 1, 4}) {
        // The length seen in the open editor catches a text cut on its way in; the slot's content
        // afterwards catches one cut or changed on its way out.
        EXPECT_EQ(shown[slot].size(), text.size()) << "slot " << slot + 1;
        EXPECT_EQ(standin::SlotText(block[slot]), text) << "slot " << slot + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, HostileTexts,
                         testing::Values(TextCase{"EveryByteValue", EveryByte()},
                                         TextCase{"OneMebibyte", Pattern(kMiB)}),
                         [](const testing::TestParamInfo<TextCase>& info) { return info.param.label; });

TEST_F(Hostile, NoMemoryForTheEditedTextsLeavesNullSlotsAndNoCrash) {
    block = standin::NewBlock({"a", "b", "Ok", "Question", "100"});
    standin::ImportWatch watch(plugin.module, standin::kGlobalHeap);
    EXPECT_EQ(Edit([&](HWND editor) {
                  // Allocation starts to fail only once the editor is open, so opening it succeeds
                  // and the failure hits the texts being stored on Done.
                  watch.FailAll(standin::kGlobalHeap, true);
                  PressDone(editor);
              }),
              1);
    watch.FailAll(standin::kGlobalHeap, false);
    // Each slot must be null rather than keep its former address: the counts below expect five
    // blocks freed, and five allocations tried although the first had already failed.
    for (standin::Slot slot : block) {
        EXPECT_EQ(slot, nullptr);
    }
    EXPECT_EQ(watch.Calls(standin::kGlobalHeap, 'f').size(), 5u);
    EXPECT_EQ(watch.Calls(standin::kGlobalHeap, 'a').size(), 5u);
}

// Entry points in orders a host does not use, on a freshly loaded plug-in.
TEST(HostileOrder, EveryEntryPointBeforeRegistrationAndRepeatedly) {
    standin::Plugin plugin;
    ASSERT_TRUE(session::LoadParvex(plugin, false));
    const standin::BoxSeam seam(plugin.module, IDYES);
    ASSERT_TRUE(seam.Installed());
    standin::HostBlock block({"t", "x", "Yes/No", "", ""});
    standin::Slot title = nullptr, author = nullptr, hint = nullptr;

    // Init and a run before any registration: the run shows its box and writes nothing.
    plugin.initPlugIn(nullptr, &title, &author, &hint);
    EXPECT_EQ(plugin.execAction(1, block.data()), 1);
    EXPECT_TRUE(standin::Calls().setVariables.empty());

    // Each round registers again, then passes null to the other two registration calls. The run
    // that follows must still write its variable, and the actions numbered 0 and 2 must be refused
    // with 0.
    for (int round = 0; round < 20; ++round) {
        plugin.message(round, round);
        plugin.initPlugIn(nullptr, &title, &author, &hint);
        standin::Register(plugin);
        plugin.registerInterfaceAccess(nullptr);
        plugin.registerScriptProcessor(nullptr);
        EXPECT_EQ(plugin.execAction(1, block.data()), 1);
        EXPECT_EQ(plugin.execAction(0, block.data()), 0);
        EXPECT_EQ(plugin.editAction(2, block.data()), 0);
    }
    // One action is added and one variable written per round, which makes 20 of each. The boxes
    // come to 21 because the run before registration showed one too, but wrote no variable.
    EXPECT_EQ(standin::Calls().addActions.size(), 20u);
    EXPECT_EQ(standin::Calls().setVariables.size(), 20u);
    EXPECT_EQ(standin::BoxCalls().size(), 21u);
    EXPECT_STREQ(title, "Parvex 1.0");
    EXPECT_STREQ(hint, "Programmable AlertBox with Timeout");
    EXPECT_TRUE(standin::Calls().otherCalls.empty());

    // The test frees the three texts itself, as a host would, after the repeated calls have used
    // the same slots.
    for (standin::Slot* slot : {&title, &author, &hint}) {
        standin::FreeSlot(*slot);
    }
    standin::UnloadPlugin(plugin);
}

TEST_F(Hostile, AnEditBeforeRegistrationWorksAsAfterIt) {
    // Unloading and loading again gives the plug-in fresh static data, so nothing stored by an
    // earlier registration can help the edit.
    standin::UnloadPlugin(plugin);
    std::string error;
    ASSERT_TRUE(standin::LoadPlugin(standin::PathBesideExecutable("Parvex.dll"), plugin, error)) << error;
    EXPECT_EQ(Edit([&](HWND editor) {
                  TypeInto(editor, {"typed"});
                  PressDone(editor);
              }),
              1);
    EXPECT_EQ(standin::SlotText(block[0]), "typed");
    EXPECT_TRUE(standin::Calls().addActions.empty());
    EXPECT_TRUE(standin::Calls().setVariables.empty());
}

} // namespace
