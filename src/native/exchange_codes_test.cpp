/*
 * Tests the exchange-code rules. A table of exchange and digit pairs is checked against the exact
 * refusal text expected, and spelt_code is checked on three accepted spellings and a list of
 * rejected ones.
 */
#include "native/exchange_codes.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tavik::native {
namespace {

TEST(ListingRefusal, EachExchangeListsItsOwnRangesAndSharesTheOthers) {
    struct Case {
        Exchange exchange;
        std::string_view digits;
        std::string_view refusal;
    };
    // The cases cover each exchange's own ranges and the shared 0 and 2 ranges, which both
    // Shanghai and Shenzhen accept. They also cover each refusal message, including 920 read as
    // Beijing's and 900901 refused by Beijing.
    const Case cases[] = {
        {Exchange::Shanghai, "600000", ""},
        {Exchange::Shanghai, "510300", ""},
        {Exchange::Shanghai, "000300", ""},
        {Exchange::Shenzhen, "000001", ""},
        {Exchange::Shenzhen, "300750", ""},
        {Exchange::Shenzhen, "200002", ""},
        {Exchange::Beijing, "430047", ""},
        {Exchange::Beijing, "830799", ""},
        {Exchange::Beijing, "920001", ""},
        {Exchange::Shanghai, "300750", "codes beginning 3 are Shenzhen's"},
        {Exchange::Shenzhen, "600000", "codes beginning 5 or 6 are Shanghai's"},
        {Exchange::Shanghai, "920001", "codes beginning 4, 8 or 920 are Beijing's"},
        {Exchange::Shenzhen, "830799", "codes beginning 4, 8 or 920 are Beijing's"},
        {Exchange::Beijing, "000001",
         "codes beginning 0, 1, 2, 7 or 9 are Shanghai's or Shenzhen's"},
        {Exchange::Beijing, "900901",
         "codes beginning 0, 1, 2, 7 or 9 are Shanghai's or Shenzhen's"},
    };
    // The digits are streamed on failure, so a failing row of the table can be identified.
    for (const Case& c : cases)
        EXPECT_EQ(listing_refusal(c.exchange, c.digits), c.refusal) << c.digits;
}

TEST(SpeltCode, OnlyTheExchangeInLowerCaseADotAndSixListedDigits) {
    EXPECT_EQ(spelt_code("sh.600000"), Exchange::Shanghai);
    EXPECT_EQ(spelt_code("sz.300750"), Exchange::Shenzhen);
    EXPECT_EQ(spelt_code("bj.920001"), Exchange::Beijing);
    // The rejected texts cover wrong case, a missing or misplaced dot, surrounding blanks, five or
    // seven digits, a non-digit, an unknown prefix, a well-formed code on the wrong exchange, and
    // the empty string.
    for (std::string_view other :
         {"SH.600000", "sh600000", "600000.SH", " sh.600000", "sh.600000 ", "sh.60000",
          "sh.6000000", "sh.60000a", "sh,600000", "hk.00700", "sh.300750", "bj.000001", ""})
        EXPECT_FALSE(spelt_code(other)) << other;
}

}  // namespace
}  // namespace tavik::native
