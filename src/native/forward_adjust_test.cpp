/*
 * Tests forward_factors against hand-computed factors on five bars closing at 10 to 14. There is
 * one case for each event kind, for combinations and for boundaries, plus a gap in the bar days
 * and both kinds of unpriceable event. factors_of prefills the output with -1, so any bar left
 * unwritten shows up, and it expects no AdjustmentFault.
 */
#include "native/forward_adjust.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tavik::native {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Five sessions on days 10 to 14 closing at 10, 11, 12, 13, 14.
const std::vector<std::int64_t> kDays{10, 11, 12, 13, 14};
const std::vector<double> kCloses{10, 11, 12, 13, 14};

std::vector<double> factors_of(std::vector<ExRightsRecord> records,
                               const std::vector<std::int64_t>& days = kDays,
                               const std::vector<double>& closes = kCloses) {
    std::vector<double> out(days.size(), -1.0);
    auto fault = forward_factors(days.data(), closes.data(), days.size(), records, out.data());
    EXPECT_FALSE(fault.has_value());
    return out;
}

ExRightsRecord dividend(std::int64_t day, double cash, double bonus = 0, double rights = 0,
                        double price = 0) {
    return {day, 1, cash, bonus, rights, price};
}

struct Case {
    const char* name;
    std::vector<ExRightsRecord> records;
    std::vector<double> expected;
};

TEST(ForwardFactors, PricesEachKindOfEventInByItsReference) {
    // The close before day 13 is bar 12's close of 12, which is the base of every reference here.
    const double cash = (12 - 0.5) / 12.0;            // 0.5 a share on day 13
    const double bonus = 12 / 1.3 / 12;               // 3 bonus shares per 10
    // Two rights per ten shares at 8.00 give (12 + 8 × 0.2) / (1 + 0.2), divided by the base 12.
    const double rights = (12 + 8 * 0.2) / 1.2 / 12;  // 2 rights per 10 at 8.00
    const double split = 0.5;                         // one share into two
    const double all = (12 - 0.5 + 8 * 0.2) / (1 + 0.3 + 0.2) / 2 / 12;
    // In "two dates", day 11's event is priced by day 10's close: (10 - 1) / 10 = 0.9, applied to
    // bar 10 only. In "on the newest bar", (13 - 1.3) / 13 = 0.9. In "missing amounts", every NaN
    // leaves the reference equal to the close, so every factor is 1.
    const std::vector<Case> cases{
        {"none", {}, {1, 1, 1, 1, 1}},
        {"cash", {dividend(13, 0.5)}, {cash, cash, cash, 1, 1}},
        {"bonus", {dividend(13, 0, 0.3)}, {bonus, bonus, bonus, 1, 1}},
        {"rights", {dividend(13, 0, 0, 0.2, 8)}, {rights, rights, rights, 1, 1}},
        {"split", {{13, 11, 0, 0, 0, 0, 2}}, {split, split, split, 1, 1}},
        {"consolidation", {{13, 11, 0, 0, 0, 0, 0.5}}, {2, 2, 2, 1, 1}},
        // Every record of the day counts, in any order; share changes none.
        {"one day, several records",
         {{13, 5}, {13, 11, 0, 0, 0, 0, 2}, dividend(13, 0.5, 0.3), dividend(13, 0, 0, 0.2, 8)},
         {all, all, all, 1, 1}},
        {"share change alone", {{13, 5}, {12, 12, 0, 0, 0, 0, 4}}, {1, 1, 1, 1, 1}},
        // Compounded, each by the close as traded before its own ex-date.
        {"two dates", {dividend(13, 0.5), dividend(11, 1.0)}, {cash * 9 / 10, cash, cash, 1, 1}},
        // Before the first bar, on it, after the newest: nothing to move.
        {"outside the bars", {dividend(9, 1), dividend(10, 1), dividend(15, 1)}, {1, 1, 1, 1, 1}},
        {"on the newest bar", {dividend(14, 1.3)}, {0.9, 0.9, 0.9, 0.9, 1}},
        {"missing amounts",
         {{13, 1, kNaN, kNaN, kNaN, kNaN, kNaN}, {12, 11, 0, 0, 0, 0, kNaN}},
         {1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        std::vector<double> got = factors_of(c.records);
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.expected[i], 1e-12) << c.name << ", bar " << i;
    }
}

TEST(ForwardFactors, AnEventOnADayWithoutABarCountsFromTheNextBar) {
    // Days 12 and 13 have no bar. The event on day 12 is priced by day 11's close of 10, giving
    // 0.9 to days 10 and 11 and leaving days 14 and 15 at 1.
    const std::vector<std::int64_t> days{10, 11, 14, 15};
    const std::vector<double> closes{10, 10, 10, 10};
    std::vector<double> got = factors_of({dividend(12, 1)}, days, closes);
    // Exact equality holds because 9.0 / 10.0 rounds to the same double as the literal 0.9.
    EXPECT_EQ(got, (std::vector<double>{0.9, 0.9, 1, 1}));
}

TEST(ForwardFactors, AnEventThatCannotBePricedInIsAFault) {
    std::vector<double> out(5);
    std::vector<double> closes = kCloses;
    // A NaN close on the bar before day 13 is reported with a NaN reference.
    closes[2] = kNaN;
    auto fault = forward_factors(kDays.data(), closes.data(), 5, {dividend(13, 0.5)}, out.data());
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->day, 13);
    EXPECT_TRUE(std::isnan(fault->reference));

    // A 12.0 dividend on a close of 12 makes the reference exactly 0, which is not positive.
    fault = forward_factors(kDays.data(), kCloses.data(), 5, {dividend(13, 12.0)}, out.data());
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->close, 12.0);
    EXPECT_EQ(fault->reference, 0.0);
}

}  // namespace
}  // namespace tavik::native
