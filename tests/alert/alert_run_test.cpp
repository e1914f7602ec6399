// Action 1 of the built Parvex.dll, run through the stand-in host with MessageBoxTimeoutA stood in for:
// what reaches the box, and what the box's result makes the plug-in write back.
#include "standin/import_watch.h"
#include "standin/standin_host.h"
#include "tests/support/box_seam.h"
#include "tests/support/host_block.h"
#include "tests/support/parvex_load.h"

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Texts = std::array<std::string_view, 5>; // caption, text, style, icon, time-out; empty: a null slot

// A fresh load per test, registered as the host does it, with the box stood in for.
class AlertRun : public testing::Test {
  protected:
    // Loading comes first because the seam is put into the loaded module's imports. A fatal
    // failure here skips the test body, but TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(session::LoadParvex(plugin));
        // Finding the import under its name is what proves it is bound by name, not by ordinal.
        ASSERT_TRUE(standin::InstallBoxSeam(plugin.module, 0))
            << "Parvex.dll does not import MessageBoxTimeoutA from USER32 by name";
        // How many boxes had been shown when each variable write arrived.
        standin::OnSetVariable(
            [this](const standin::SetVariableCall&) { boxesAtWrite.push_back(standin::BoxCalls().size()); });
    }
    // The handler captures this fixture, so it is dropped before the fixture goes away. The seam
    // is taken out while the module is still loaded, since it is found through the module's
    // handle. The null check covers a SetUp that failed at loading.
    void TearDown() override {
        standin::OnSetVariable(nullptr);
        if (plugin.module != nullptr) {
            standin::RemoveBoxSeam(plugin.module);
        }
        standin::UnloadPlugin(plugin);
    }

    // One run of action 1 with a block built from the texts; the box answers with boxResult.
    void Run(const Texts& texts, int boxResult) {
        standin::SetBoxResult(boxResult);
        standin::HostBlock block(texts);
        // A non-fatal check, so a wrong return value is reported and the caller still goes on to
        // examine the box and the writes.
        EXPECT_EQ(plugin.execAction(1, block.data()), 1);
    }

    standin::Plugin plugin;
    // One entry per variable write, in order. A write that came before the first box would leave a
    // 0 here, one after it a 1.
    std::vector<std::size_t> boxesAtWrite;
};

// The arguments of one box call, for comparing whole calls.
auto Arguments(const standin::BoxCall& call) {
    // Tuples compare element by element, so two calls are equal only when all six values agree,
    // null texts included.
    return std::make_tuple(call.owner, call.text, call.caption, call.flags, call.language, call.milliseconds);
}

// The flags are the whole value expected at the box, base included, not just what the style and
// icon add.
struct FlagCase {
    const char* name;
    std::string_view style;
    std::string_view icon;
    uint32_t flags;
};

// GoogleTest finds this overload by the argument's type and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const FlagCase& c, std::ostream* os) {
    *os << c.name;
}

// AlertRun is a plain fixture, so the parameter comes from WithParamInterface. Each case gets its
// own fixture object and with it its own load of the plug-in.
class BoxFlags : public AlertRun, public testing::WithParamInterface<FlagCase> {};

TEST_P(BoxFlags, AddOnlyTheExactlyMatchingStyleAndIconToTheBase) {
    Run({"Caption", "Text", GetParam().style, GetParam().icon, "2500"}, IDOK);
    // Fatal, because the next line indexes the list and must not run when no box was recorded.
    ASSERT_EQ(standin::BoxCalls().size(), 1u);
    const standin::BoxCall& call = standin::BoxCalls()[0];
    EXPECT_EQ(call.flags, GetParam().flags) << std::hex << call.flags;
    EXPECT_EQ(call.owner, nullptr);
    EXPECT_EQ(call.language, 0u);
    EXPECT_EQ(call.caption, "Caption");
    EXPECT_EQ(call.text, "Text");
    EXPECT_EQ(call.milliseconds, 2500u);
}

// The base is 0x11000; a matching style adds its low digit and a matching icon its tens digit.
// Yes/No adds 4 and Question adds 0x20, so together they give 0x11024. With a blank after Yes/No
// the style's 4 is missing but the icon still counts, which gives 0x11020. Ok adds 0, so its
// result is the same as for no style at all.
const FlagCase kFlagCases[] = {
    // Each name alone.
    {"Ok", "Ok", "", 0x11000},
    {"OkCancel", "Ok/Cancel", "", 0x11001},
    {"AbortRetryIgnore", "Abort/Retry/Ignore", "", 0x11002},
    {"YesNoCancel", "Yes/No/Cancel", "", 0x11003},
    {"YesNo", "Yes/No", "", 0x11004},
    {"Information", "", "Information", 0x11040},
    {"Question", "", "Question", 0x11020},
    {"Exclamation", "", "Exclamation", 0x11030},
    {"AsteriskIsTheStopSignNotTheInformationIcon", "", "Asterisk", 0x11010},
    // Both together.
    {"YesNoQuestion", "Yes/No", "Question", 0x11024},
    {"OkCancelAsterisk", "Ok/Cancel", "Asterisk", 0x11011},
    {"AbortRetryIgnoreInformation", "Abort/Retry/Ignore", "Information", 0x11042},
    {"YesNoCancelExclamation", "Yes/No/Cancel", "Exclamation", 0x11033},
    // Near misses of a style name add nothing.
    {"StyleLowerCase", "yes/no", "Question", 0x11020},
    {"StyleUpperCase", "YES/NO", "Question", 0x11020},
    {"StyleTrailingBlank", "Yes/No ", "Question", 0x11020},
    {"StyleLeadingBlank", " Yes/No", "Question", 0x11020},
    {"StyleTrailingTab", "Ok/Cancel\t", "", 0x11000},
    {"StyleTrailingLineBreak", "Ok/Cancel\r\n", "", 0x11000},
    {"StyleStartOfALongerName", "Yes/No/", "", 0x11000},
    {"StyleShortForm", "Ok/", "", 0x11000},
    {"StyleNameWithMore", "Ok/Cancel!", "", 0x11000},
    // Near misses of an icon name add nothing.
    {"IconTrailingBlank", "Yes/No", "Question ", 0x11004},
    {"IconLeadingBlank", "Yes/No", " Question", 0x11004},
    {"IconLowerCase", "Yes/No", "question", 0x11004},
    {"IconUpperCase", "", "ASTERISK", 0x11000},
    {"IconTrailingLineFeed", "", "Asterisk\n", 0x11000},
    {"IconShortForm", "", "Info", 0x11000},
    {"IconNameWithMore", "", "Informations", 0x11000},
    {"IconWindowsNameHand", "", "Hand", 0x11000},
    {"IconWindowsNameWarning", "", "Warning", 0x11000},
    // Each text is looked up in its own table only.
    {"NamesInTheWrongSlots", "Question", "Yes/No", 0x11000},
};

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Names, BoxFlags, testing::ValuesIn(kFlagCases),
                         [](const testing::TestParamInfo<FlagCase>& info) { return info.param.name; });

struct EmptyCase {
    const char* name;
    // Both forms must give the same box: a slot that is null, and a slot whose block holds a text
    // of length zero.
    bool blocksHoldingEmptyTexts; // else null slots
};

void PrintTo(const EmptyCase& c, std::ostream* os) {
    *os << c.name;
}

class EmptyParameters : public AlertRun, public testing::WithParamInterface<EmptyCase> {};

TEST_P(EmptyParameters, GiveNullCaptionAndTextBaseFlagsAndZeroMilliseconds) {
    standin::HostBlock block;
    if (GetParam().blocksHoldingEmptyTexts) {
        for (std::size_t i = 0; i < 5; ++i) {
            // Run cannot set this up, because a block built from texts turns an empty text into a
            // null slot. The empty blocks are therefore put into the five slots one by one.
            block[i] = standin::NewSlot("");
        }
    }
    standin::SetBoxResult(IDOK);
    EXPECT_EQ(plugin.execAction(1, block.data()), 1);

    ASSERT_EQ(standin::BoxCalls().size(), 1u);
    const standin::BoxCall& call = standin::BoxCalls()[0];
    EXPECT_EQ(call.owner, nullptr);
    // nullopt stands for a null pointer at the box, so an empty string passed in its place would
    // fail here.
    EXPECT_EQ(call.text, std::nullopt);
    EXPECT_EQ(call.caption, std::nullopt);
    EXPECT_EQ(call.flags, 0x11000u) << std::hex << call.flags;
    EXPECT_EQ(call.language, 0u);
    EXPECT_EQ(call.milliseconds, 0u);
}

INSTANTIATE_TEST_SUITE_P(Slots, EmptyParameters,
                         testing::Values(EmptyCase{"NullSlots", false}, EmptyCase{"EmptyTexts", true}),
                         [](const testing::TestParamInfo<EmptyCase>& info) { return info.param.name; });

// Owns its strings, unlike the other case types, because the long texts are built at run time and
// a view of them would dangle.
struct TextCase {
    std::string name;
    std::string caption;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class CaptionAndText : public AlertRun, public testing::WithParamInterface<TextCase> {};

TEST_P(CaptionAndText, ReachTheBoxByteForByteAndTheSlotsStayAsTheyWere) {
    // The watch starts before the run so that it sees the plug-in's heap calls. As a local of the
    // test body it is gone before TearDown unloads the module it watches. The block is built while
    // it is active, yet the order must end up empty, so the host's own allocations do not count.
    const standin::ImportWatch heap(plugin.module, standin::kGlobalHeap);
    standin::HostBlock block({GetParam().caption, GetParam().text, "Ok", "", "100"});
    // Taken before the run, so that the later comparison shows a slot that was replaced or
    // cleared. The texts are checked separately, because a change made in place would leave the
    // slot itself the same.
    const standin::Block before = block;
    standin::SetBoxResult(IDOK);
    EXPECT_EQ(plugin.execAction(1, block.data()), 1);

    ASSERT_EQ(standin::BoxCalls().size(), 1u);
    EXPECT_EQ(standin::BoxCalls()[0].caption, GetParam().caption);
    EXPECT_EQ(standin::BoxCalls()[0].text, GetParam().text);
    // The host's blocks are only read: none is freed, replaced or changed, and none allocated.
    EXPECT_EQ(block.Slots(), before);
    EXPECT_EQ(standin::SlotText(block[0]), GetParam().caption);
    EXPECT_EQ(standin::SlotText(block[1]), GetParam().text);
    EXPECT_EQ(heap.Order(standin::kGlobalHeap), "");
}

// No case may use an empty text, which would become a null slot and reach the box as nullopt; a
// single blank is not empty and must arrive. A hex escape takes in every hex digit that follows
// it, so a byte before a letter from a to f needs the literal split there.
INSTANTIATE_TEST_SUITE_P(
    Bytes, CaptionAndText,
    testing::Values(TextCase{"LineBreaks", "Two\r\nlines", "First\r\nsecond\nthird\rfourth\n\n"},
                    TextCase{"HighBytes", "Caf\xE9 \xA9\x80\x81", "\xC4rger \xAB\xBB \xA0\xF7\xFE\xFF"},
                    TextCase{"NothingInterpreted", "%s%n &Yes \\n", "{0} %d \"quoted\" \\t &&"},
                    TextCase{"ControlBytes", "\t\x01\x1F", "\x1B[1m\x7F\b"},
                    TextCase{"OnlyBlanks", " ", " \t "},
                    TextCase{"Long", std::string(3000, 'c'), std::string(100000, 't')}),
    [](const testing::TestParamInfo<TextCase>& info) { return info.param.name; });

struct TimeOutCase {
    const char* name;
    std::string_view text;
    DWORD milliseconds;
};

void PrintTo(const TimeOutCase& c, std::ostream* os) {
    *os << c.name;
}

class TimeOutToBox : public AlertRun, public testing::WithParamInterface<TimeOutCase> {};

// The parser itself has its own full table; these show that its result reaches the box unchanged.
TEST_P(TimeOutToBox, ArrivesAsTheUnsigned32BitPattern) {
    Run({"Caption", "Text", "Ok", "", GetParam().text}, IDOK);
    ASSERT_EQ(standin::BoxCalls().size(), 1u);
    EXPECT_EQ(standin::BoxCalls()[0].milliseconds, GetParam().milliseconds);
}

// Negative values wrap to 32 bits: -1 becomes 4294967295. &H8000 is read as a signed 16-bit
// -32768, and 4294967296 - 32768 gives 4294934528. 2147483648 is one above the largest signed
// 32-bit value and keeps its bits. 1500.5 lies halfway between two integers and goes to the even
// one, 1500. A text that is no number gives 0.
INSTANTIATE_TEST_SUITE_P(Texts, TimeOutToBox,
                         testing::Values(TimeOutCase{"Plain", "60000", 60000},
                                         TimeOutCase{"MinusOne", "-1", 4294967295u},
                                         TimeOutCase{"OutOfRange", "2147483648", 2147483648u},
                                         TimeOutCase{"HexSignExtended", "&H8000", 4294934528u},
                                         TimeOutCase{"HalfToEven", "1500.5", 1500},
                                         TimeOutCase{"NotANumber", "soon", 0}),
                         [](const testing::TestParamInfo<TimeOutCase>& info) { return info.param.name; });

struct OutcomeCase {
    const char* name;
    int boxResult;
    // nullopt is different from an empty text: it demands that no write happens at all.
    std::optional<std::string> status; // nullopt: nothing is written
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.name;
}

class Outcome : public AlertRun, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcome, IsWrittenOnceAfterTheBoxForATableResultAndNeverOtherwise) {
    Run({"Caption", "Text", "Yes/No/Cancel", "Question", "1000"}, GetParam().boxResult);
    ASSERT_EQ(standin::BoxCalls().size(), 1u);
    const std::vector<standin::SetVariableCall>& writes = standin::Calls().setVariables;
    if (GetParam().status) {
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].name, "zk_MSGBox_Status");
        EXPECT_EQ(writes[0].value, *GetParam().status);
        // A single entry of 1 means that the one write arrived when the one box had already been
        // recorded.
        EXPECT_EQ(boxesAtWrite, std::vector<std::size_t>{1}) << "written before the box was shown";
    } else {
        // The streamed part is evaluated only when the check fails, that is, when there is a first
        // element to print.
        EXPECT_TRUE(writes.empty()) << writes[0].name << "=" << writes[0].value;
    }
    EXPECT_TRUE(standin::Calls().addActions.empty());
    EXPECT_TRUE(standin::Calls().otherCalls.empty());
}

// The neighbours 31999 and 32001 show that the time-out result is matched exactly and not as a
// range. 8 and 11 are valid button IDs that still have no status, and 0 and -1 cover results that
// are no button at all.
INSTANTIATE_TEST_SUITE_P(Results, Outcome,
                         testing::Values(OutcomeCase{"TimedOut", 32000, "Timeout"}, //
                                         OutcomeCase{"IdOk", 1, "Ok"},              //
                                         OutcomeCase{"IdCancel", 2, "Cancel"},      //
                                         OutcomeCase{"IdAbort", 3, "Abort"},        //
                                         OutcomeCase{"IdRetry", 4, "Retry"},        //
                                         OutcomeCase{"IdIgnore", 5, "Ignore"},      //
                                         OutcomeCase{"IdYes", 6, "Yes"},            //
                                         OutcomeCase{"IdNo", 7, "No"},              //
                                         OutcomeCase{"Zero", 0, std::nullopt},      //
                                         OutcomeCase{"IdClose", 8, std::nullopt},   //
                                         OutcomeCase{"IdContinue", 11, std::nullopt},
                                         OutcomeCase{"MinusOne", -1, std::nullopt},
                                         OutcomeCase{"BelowTimeOut", 31999, std::nullopt},
                                         OutcomeCase{"AboveTimeOut", 32001, std::nullopt}),
                         [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// The first run writes Yes; the three that follow get results without a status and must write
// nothing.
TEST_F(AlertRun, AResultOutsideTheTableLeavesTheEarlierValueAlone) {
    const Texts texts = {"Caption", "Text", "Yes/No", "Question", "1000"};
    Run(texts, IDYES);
    ASSERT_EQ(standin::Calls().variables["zk_MSGBox_Status"], "Yes");
    for (int result : {0, 8, -1}) {
        Run(texts, result);
        EXPECT_EQ(standin::Calls().variables["zk_MSGBox_Status"], "Yes") << "after " << result;
    }
    // One box from the first run and three from the loop, so the later runs did reach the box and
    // were not cut short before it.
    EXPECT_EQ(standin::BoxCalls().size(), 4u);
    // The value checks in the loop would miss a repeated write of Yes; the count catches it.
    EXPECT_EQ(standin::Calls().setVariables.size(), 1u);
}

// Three runs on one load of the plug-in: a full block, an all-null block, then the full block
// again with a different answer. State kept from an earlier run would show up in the second box,
// or as a difference between the first and the third.
TEST_F(AlertRun, EveryRunStartsFromTheSameState) {
    const Texts full = {"First", "One", "Yes/No", "Question", "5000"};
    Run(full, IDYES);
    // An empty initializer leaves all five views empty, so each slot is null.
    Run({}, 32000);
    Run(full, IDNO);

    ASSERT_EQ(standin::BoxCalls().size(), 3u);
    // Nothing of the first run carries over into the second, whose slots are all null ...
    const standin::BoxCall& second = standin::BoxCalls()[1];
    EXPECT_EQ(second.caption, std::nullopt);
    EXPECT_EQ(second.text, std::nullopt);
    EXPECT_EQ(second.flags, 0x11000u) << std::hex << second.flags;
    EXPECT_EQ(second.milliseconds, 0u);
    // ... and the same block gives the same box again.
    EXPECT_EQ(Arguments(standin::BoxCalls()[2]), Arguments(standin::BoxCalls()[0]));
    // Pins the actual value, since the comparison above would also hold for two calls that were
    // wrong in the same way.
    EXPECT_EQ(standin::BoxCalls()[0].flags, 0x11024u);

    // Each run wrote once, after its own box.
    const std::vector<standin::SetVariableCall>& writes = standin::Calls().setVariables;
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].value, "Yes");
    EXPECT_EQ(writes[1].value, "Timeout");
    EXPECT_EQ(writes[2].value, "No");
    // Each write came after its own box and before the next one. The outer parentheses are needed
    // because the preprocessor would otherwise split the macro's arguments at the commas inside
    // the braces.
    EXPECT_EQ(boxesAtWrite, (std::vector<std::size_t>{1, 2, 3}));
}

} // namespace
