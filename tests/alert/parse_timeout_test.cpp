/*
 * Runs ParseTimeOut over the tables of timeout_table.h and over texts of about 100,000 characters
 * built at run time. Two parameterised fixtures split the tables: box cases compare the result as
 * an unsigned 32-bit pattern, rule cases compare it signed. One rule test body is instantiated
 * once per rule table, so a row added to a table is tested without a change here.
 */
#include "alert/parse_timeout.h"
#include "tests/alert/timeout_table.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace timeout_table;

class ParseTimeOutBoxTest : public ::testing::TestWithParam<BoxCase> {};

TEST_P(ParseTimeOutBoxTest, GivesTheBoxItsMilliseconds) {
    EXPECT_EQ(static_cast<uint32_t>(ParseTimeOut(GetParam().text)), GetParam().milliseconds);
}

INSTANTIATE_TEST_SUITE_P(TimeOutTexts, ParseTimeOutBoxTest, ::testing::ValuesIn(kBoxCases));

class ParseTimeOutRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ParseTimeOutRuleTest, ReadsTheNumber) {
    EXPECT_EQ(ParseTimeOut(GetParam().text), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(SignificantDigits, ParseTimeOutRuleTest,
                         ::testing::ValuesIn(kSignificantDigitCases));

INSTANTIATE_TEST_SUITE_P(Exponents, ParseTimeOutRuleTest, ::testing::ValuesIn(kExponentCases));

INSTANTIATE_TEST_SUITE_P(RoundingAndRange, ParseTimeOutRuleTest, ::testing::ValuesIn(kRoundingCases));

INSTANTIATE_TEST_SUITE_P(DecimalForm, ParseTimeOutRuleTest, ::testing::ValuesIn(kDecimalFormCases));

INSTANTIATE_TEST_SUITE_P(Radix, ParseTimeOutRuleTest, ::testing::ValuesIn(kRadixCases));

// Texts far longer than any counter of digits or places that is too narrow could follow.
TEST(ParseTimeOutLongText, CountsEveryPlace) {
    const std::string zeros(100000, '0');
    // In the first text 10^100000 and 10^-100000 cancel to leave 1; in the second 25 * 10^100000 *
    // 10^-100001 is 2.5, a tie that goes to the even 2.
    EXPECT_EQ(ParseTimeOut("1" + zeros + "e-100000"), 1);
    EXPECT_EQ(ParseTimeOut("25" + zeros + "e-100001"), 2);
    EXPECT_EQ(ParseTimeOut("0." + zeros + "25e100001"), 2);
    EXPECT_EQ(ParseTimeOut("&H" + zeros + "1"), 1);
    EXPECT_EQ(ParseTimeOut(std::string(100000, ' ') + "750"), 750);
    EXPECT_EQ(ParseTimeOut("1e" + zeros + "3"), 1000);
}

} // namespace
