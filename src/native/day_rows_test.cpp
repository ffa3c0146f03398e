#include "native/day_rows.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tavik::native {
namespace {

constexpr std::int64_t kHour = kNanosPerDay / 24;
constexpr std::int64_t kNotATime = INT64_MIN;
// 2026-12-14 and the days after it, at midnight.
constexpr std::int64_t kMon = 20'801 * kNanosPerDay;
constexpr std::int64_t kTue = kMon + kNanosPerDay;
constexpr std::int64_t kWed = kTue + kNanosPerDay;

std::vector<std::size_t> kept(const std::vector<std::int64_t>& moments) {
    return one_row_per_day(moments.data(), moments.size());
}

TEST(OneRowPerDay, EachDayOnceInDayOrder) {
    EXPECT_EQ(kept({kMon, kTue, kWed}), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(kept({kWed, kMon, kTue}), (std::vector<std::size_t>{1, 2, 0}));
    EXPECT_EQ(kept({}), std::vector<std::size_t>{});
}

TEST(OneRowPerDay, ASessionTwiceKeepsItsBarLabelledAtMidnight) {
    const std::int64_t late = kTue + 15 * kHour + 59 * kHour / 60;
    EXPECT_EQ(kept({kMon, kTue, late}), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(kept({kMon, late, kTue}), (std::vector<std::size_t>{0, 2}));
    // The same label twice: the later row.
    EXPECT_EQ(kept({kMon, kTue, kTue}), (std::vector<std::size_t>{0, 2}));
    // No bar at midnight: the day's last row.
    EXPECT_EQ(kept({kMon, kTue + 10 * kHour, late}), (std::vector<std::size_t>{0, 2}));
}

TEST(OneRowPerDay, RowsWithoutAMomentAreLeftOut) {
    EXPECT_EQ(kept({kNotATime, kMon, kNotATime}), (std::vector<std::size_t>{1}));
    // The first day pandas can hold begins before its earliest moment.
    EXPECT_EQ(kept({kEarliestNanos, kMon}), (std::vector<std::size_t>{1}));
}

TEST(OneRowPerDay, DaysBefore1970AreTheirOwn) {
    const std::int64_t eve = -kNanosPerDay;
    EXPECT_EQ(kept({eve + 20 * kHour, eve, 0}), (std::vector<std::size_t>{1, 2}));
}

TEST(PositionOfDay, FoundOnlyWhenThere) {
    const std::vector<std::int64_t> days{kMon, kWed};
    EXPECT_EQ(position_of_day(days, kMon), 0);
    EXPECT_EQ(position_of_day(days, kWed), 1);
    EXPECT_EQ(position_of_day(days, kTue), -1);
    EXPECT_EQ(position_of_day({}, kTue), -1);
}

TEST(MarketDays, TheSessionBeforeIsTheLatestAnyReplyHolds) {
    constexpr std::int64_t kThu = kWed + kNanosPerDay;
    MarketDays market;
    market.add({kMon, kWed});
    market.add({kTue, kWed, kThu});
    EXPECT_EQ(market.days(), (std::vector<std::int64_t>{kMon, kTue, kWed, kThu}));
    EXPECT_EQ(market.before(kThu), kWed);
    EXPECT_EQ(market.before(kWed), kTue);
    EXPECT_EQ(market.before(kMon), std::numeric_limits<std::int64_t>::min());
    // A reply of Mon and Wed lacks Tuesday's session before Wednesday.
    EXPECT_TRUE(market.skipped(kMon, kWed));
    EXPECT_FALSE(market.skipped(kTue, kWed));
    // A day no reply holds still has the session before it.
    EXPECT_EQ(market.before(kThu + 2 * kNanosPerDay), kThu);
}

}  // namespace
}  // namespace tavik::native
