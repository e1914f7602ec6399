// The fuzzer's reference is only as good as its agreement with the table of time-out texts: it must give
// every listed result on its own before its differences from ParseTimeOut mean anything.
#include "fuzz/timeout_reference.h"
#include "tests/alert/timeout_table.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace timeout_table;

class ReferenceBoxTest : public ::testing::TestWithParam<BoxCase> {};

TEST_P(ReferenceBoxTest, GivesTheBoxItsMilliseconds) {
    EXPECT_EQ(static_cast<uint32_t>(ReferenceParseTimeOut(GetParam().text)), GetParam().milliseconds);
}

INSTANTIATE_TEST_SUITE_P(TimeOutTexts, ReferenceBoxTest, ::testing::ValuesIn(kBoxCases));

class ReferenceRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ReferenceRuleTest, ReadsTheNumber) {
    EXPECT_EQ(ReferenceParseTimeOut(GetParam().text), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(SignificantDigits, ReferenceRuleTest, ::testing::ValuesIn(kSignificantDigitCases));
INSTANTIATE_TEST_SUITE_P(Exponents, ReferenceRuleTest, ::testing::ValuesIn(kExponentCases));
INSTANTIATE_TEST_SUITE_P(RoundingAndRange, ReferenceRuleTest, ::testing::ValuesIn(kRoundingCases));
INSTANTIATE_TEST_SUITE_P(DecimalForm, ReferenceRuleTest, ::testing::ValuesIn(kDecimalFormCases));
INSTANTIATE_TEST_SUITE_P(Radix, ReferenceRuleTest, ::testing::ValuesIn(kRadixCases));

// The saturated exponent and the place counts meet here: places that cancel across 10^5 zeros, and
// exponents far beyond any machine word, which must neither wrap nor loop.
TEST(ReferenceLongText, PlacesThePointAcrossLongTexts) {
    const std::string zeros(100000, '0');
    EXPECT_EQ(ReferenceParseTimeOut("1" + zeros + "e-100000"), 1);
    EXPECT_EQ(ReferenceParseTimeOut("25" + zeros + "e-100001"), 2);
    EXPECT_EQ(ReferenceParseTimeOut("35" + zeros + "e-100001"), 4);
    EXPECT_EQ(ReferenceParseTimeOut("0." + zeros + "25e100001"), 2);
    EXPECT_EQ(ReferenceParseTimeOut("1e" + zeros + "3"), 1000);
    EXPECT_EQ(ReferenceParseTimeOut("1e" + std::string(100000, '9')), INT32_MIN);
    EXPECT_EQ(ReferenceParseTimeOut("1e-" + std::string(100000, '9')), 0);
    EXPECT_EQ(ReferenceParseTimeOut("0." + zeros + "1e" + std::string(100000, '9')), INT32_MIN);
    EXPECT_EQ(ReferenceParseTimeOut("&B" + zeros + "1" + std::string(63, '0')), INT32_MIN);
    EXPECT_EQ(ReferenceParseTimeOut("&B1" + std::string(64, '0')), 0);
}

} // namespace
