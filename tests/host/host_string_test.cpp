// The three slot operations, called directly.
#include "host/host_string.h"

#include "standin/import_watch.h"

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

using namespace std::string_view_literals;

// The slot operations are linked into this executable; its own heap imports are watched.
class HostStringTest : public testing::Test {
  protected:
    // A null module name gives the executable itself, so calls made by the test helpers are
    // recorded along with those of the operations.
    void SetUp() override { watch.emplace(GetModuleHandleA(nullptr), standin::kGlobalHeap); }
    void TearDown() override { watch.reset(); }
    std::optional<standin::ImportWatch> watch;
};

// The view points into the local buffer, so the bytes are copied out before it goes. A failed read
// is recorded without ending the test.
std::string Read(const char* slotValue) {
    TextBuffer text;
    EXPECT_TRUE(ReadHostString(slotValue, text));
    return std::string(text.view());
}

// GPTR memory is fixed, so the handle is also the address of the text. No terminator is added:
// bytes must carry its own zero.
HostSlot Block(std::string_view bytes) {
    auto* block = static_cast<char*>(GlobalAlloc(GPTR, bytes.size()));
    std::memcpy(block, bytes.data(), bytes.size());
    return block;
}

TEST_F(HostStringTest, AssignFillsANullSlotWithAZeroedFixedBlockOfLengthPlusOne) {
    HostSlot slot = nullptr;
    AssignHostString(&slot, "Ok");
    ASSERT_NE(slot, nullptr);
    const std::vector<standin::ImportCall> allocations = watch->Calls(standin::kGlobalHeap, 'a');
    ASSERT_EQ(allocations.size(), 1u);
    // 0x40 is GMEM_ZEROINIT; the absence of GMEM_MOVEABLE makes the block fixed.
    EXPECT_EQ(allocations[0].flags, 0x40u);
    EXPECT_EQ(allocations[0].size, 3u);
    EXPECT_EQ(GlobalSize(slot), 3u);
    // The explicit length brings the terminator into the comparison.
    EXPECT_EQ(std::string(slot, 3), std::string("Ok\0", 3));
    ReleaseHostString(&slot);
}

TEST_F(HostStringTest, AssignEmptyTextFreesTheBlockAndLeavesNull) {
    HostSlot slot = Block(std::string_view("old\0", 4));
    // Kept for its address alone, since the block is gone after the assignment.
    HostSlot old = slot;
    AssignHostString(&slot, "");
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(watch->Objects(standin::kGlobalHeap, 'f'), std::vector<void*>{old});
    EXPECT_EQ(watch->Calls(standin::kGlobalHeap, 'a').size(), 1u) << "only the test's own block";
}

TEST_F(HostStringTest, SecondAssignmentFreesTheFirstBlockBeforeAllocating) {
    HostSlot slot = nullptr;
    AssignHostString(&slot, "first");
    HostSlot first = slot;
    // Calls before the mark are left out; with the first assignment's allocation the order would
    // read "afa" instead of "fa".
    const unsigned long mark = watch->Serial();
    AssignHostString(&slot, "second text");
    EXPECT_EQ(watch->Order(standin::kGlobalHeap, mark), "fa");
    EXPECT_EQ(watch->Objects(standin::kGlobalHeap, 'f', mark), std::vector<void*>{first});
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(GlobalSize(slot), 12u);
    EXPECT_STREQ(slot, "second text");
    ReleaseHostString(&slot);
}

TEST_F(HostStringTest, AFailedAllocationLeavesTheSlotNull) {
    HostSlot slot = Block("old\0"sv);
    HostSlot old = slot;
    // This must come after Block, whose own GlobalAlloc would otherwise fail and leave it copying
    // to null.
    watch->FailAll(standin::kGlobalHeap, true);
    AssignHostString(&slot, "new");
    EXPECT_EQ(slot, nullptr);
    // The old text is given up even though nothing replaces it.
    EXPECT_EQ(watch->Objects(standin::kGlobalHeap, 'f'), std::vector<void*>{old});
}

TEST_F(HostStringTest, AssignCopiesEmbeddedZerosAndHighBytes) {
    // The length of 5 keeps the bytes after the embedded zero; without it the string would end at
    // "a".
    const std::string text("a\0\xff\x80z", 5);
    HostSlot slot = nullptr;
    AssignHostString(&slot, text);
    ASSERT_EQ(GlobalSize(slot), 6u);
    EXPECT_EQ(std::string(slot, 6), text + '\0');
    ReleaseHostString(&slot);
}

TEST_F(HostStringTest, ReleaseOfANullSlotFreesNothing) {
    HostSlot slot = nullptr;
    ReleaseHostString(&slot);
    EXPECT_EQ(slot, nullptr);
    EXPECT_TRUE(watch->Objects(standin::kGlobalHeap, 'f').empty());
}

struct ReadCase {
    const char* label;
    // Empty text in a real block therefore needs a leading zero, as in ZeroFirst.
    std::string_view blockBytes; // empty: a null slot
    std::string expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.label;
}

class ReadHostStringTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadHostStringTest, GivesTheBytesUpToTheFirstZero) {
    const ReadCase& c = GetParam();
    HostSlot slot = c.blockBytes.empty() ? nullptr : Block(c.blockBytes);
    EXPECT_EQ(Read(slot), c.expected);
    ReleaseHostString(&slot);
}

// The sv suffix keeps zeros inside a literal: "ab\0cd\0"sv makes a six-byte block, of which two
// bytes are read. Labels become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Slots, ReadHostStringTest,
                         testing::Values(ReadCase{"NullSlot", ""sv, ""},
                                         ReadCase{"TextAndZero", "Hello\0"sv, "Hello"},
                                         ReadCase{"StopsAtFirstZero", "ab\0cd\0"sv, "ab"},
                                         ReadCase{"ZeroFirst", "\0abc"sv, ""},
                                         ReadCase{"HighBytes", "\x01\xfe\xff\0"sv, "\x01\xfe\xff"}),
                         [](const testing::TestParamInfo<ReadCase>& info) { return info.param.label; });

TEST(ReadHostString, CopiesSoTheBlockMayChangeAfterwards) {
    HostSlot slot = Block("copy\0"sv);
    TextBuffer text;
    ASSERT_TRUE(ReadHostString(slot, text));
    // The block now holds "Xopy"; a buffer that merely pointed at it would show the change.
    slot[0] = 'X';
    EXPECT_EQ(text.view(), "copy");
    ReleaseHostString(&slot);
}

TEST(ReadHostString, AnUnterminatedTextIsCutAtTheReach) {
    // One byte more than the reach, with no zero in it, so the limit ends the text while readable
    // bytes remain.
    HostSlot slot = static_cast<char*>(GlobalAlloc(GMEM_FIXED, kHostStringReach + 1));
    ASSERT_NE(slot, nullptr);
    std::memset(slot, 'x', kHostStringReach + 1);
    const std::string text = Read(slot);
    EXPECT_EQ(text.size(), kHostStringReach);
    EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
    ReleaseHostString(&slot);
}

} // namespace
