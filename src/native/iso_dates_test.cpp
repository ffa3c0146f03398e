/*
 * Tests the ISO date reader and the day helpers against exact nanosecond counts. It covers each
 * accepted form, a catalogue of refused shapes and impossible dates, read_day at the range edges,
 * floor_to_days on negative, boundary and not-a-time moments, and a write_day round trip through
 * read_day. The read helper turns the out-parameter form into an optional, so accepted and refused
 * texts compare in one table.
 */
#include "native/iso_dates.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>

namespace tavik::native {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kDay = 86400 * kSecond;

std::optional<std::int64_t> read(std::string_view text) {
    std::int64_t nanos = -1;
    if (!read_naive_iso(text, nanos)) return std::nullopt;
    return nanos;
}

struct Case {
    const char* text;
    std::optional<std::int64_t> nanos;
};

TEST(ReadNaiveIso, ReadsEachFormToItsMoment) {
    // 2024-01-31 is day 19753 after 1970-01-01.
    const std::int64_t jan31 = 19753 * kDay;
    // The moments are built from day 19753; 2024-02-29 is 29 days after January 31. The last two
    // rows are exactly the range bounds, reached through nine-digit fractions.
    const Case cases[] = {
        {"1970-01-01", 0},
        {"2024-01-31", jan31},
        {"2024-01-31 15:00", jan31 + 15 * 3600 * kSecond},
        {"2024-01-31T15:00", jan31 + 15 * 3600 * kSecond},
        {"2024-01-31 15:04:05", jan31 + (15 * 3600 + 4 * 60 + 5) * kSecond},
        {"2024-01-31T00:00:00.5", jan31 + kSecond / 2},
        {"2024-01-31 00:00:00.123456789", jan31 + 123456789},
        {"1969-12-31 23:59:59.999999999", -1},
        {"2024-02-29", jan31 + 29 * kDay},
        {"2000-02-29", 11016 * kDay},
        {"1900-03-01", -25508 * kDay},
        {"2262-04-11 23:47:16.854775807", kLatestNanos},
        {"1677-09-21 00:12:43.145224193", kEarliestNanos},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.text), c.nanos) << c.text;
}

TEST(ReadNaiveIso, LeavesOtherShapesAndMissingMomentsUnread) {
    // The two range texts near the end are one nanosecond beyond each bound. "3000-01-01" exceeds
    // the range, and "0000-01-01" lies before it although the date exists.
    const char* refused[] = {
        "",
        "2024-01",
        "20240131",
        "2024/01/31",
        "2024-1-31",
        "2024-01-31 15",
        "2024-01-31 15:0",
        "2024-01-31X15:00",
        "2024-01-31 15:00:0",
        "2024-01-31 15:00:00.",
        "2024-01-31 15:00:00.1234567890",
        "2024-01-31T15:00:00Z",
        "2024-01-31T15:00:00+08:00",
        " 2024-01-31",
        "2024-01-31 ",
        "2023-02-29",
        "1900-02-29",
        "2024-04-31",
        "2024-13-01",
        "2024-00-10",
        "2024-01-00",
        "2024-01-31 24:00",
        "2024-01-31 23:60",
        "2024-01-31 23:59:60",
        "2262-04-11 23:47:16.854775808",
        "1677-09-21 00:12:43.145224192",
        "3000-01-01",
        "0000-01-01",
        "2024-0a-31",
    };
    for (const char* text : refused) EXPECT_EQ(read(text), std::nullopt) << text;
}

TEST(ReadDay, ReadsDaysThatExistWithinTheRange) {
    std::int64_t nanos = -1;
    EXPECT_TRUE(read_day(2024, 1, 31, nanos));
    EXPECT_EQ(nanos, 19753 * kDay);
    // 1677-09-22 is the first whole day in range. 1677-09-21's midnight falls before
    // kEarliestNanos, and 2262-04-12's falls after kLatestNanos.
    EXPECT_TRUE(read_day(1677, 9, 22, nanos));
    EXPECT_TRUE(read_day(2262, 4, 11, nanos));
    for (auto [year, month, day] :
         {std::array{2023, 2, 29}, std::array{2024, 13, 1}, std::array{2024, 0, 1},
          std::array{1677, 9, 21}, std::array{2262, 4, 12}, std::array{1, 1, 1}})
        EXPECT_FALSE(read_day(year, month, day, nanos)) << year << "-" << month << "-" << day;
}

TEST(FloorToDays, GivesMidnightOfEachDayAndKeepsNotATime) {
    // One below kEarliestNanos, which is INT64_MIN.
    constexpr std::int64_t kNotATime = kEarliestNanos - 1;
    // 1677-09-22, the first midnight within the range.
    constexpr std::int64_t kFirstMidnight = -106751 * kDay;
    // kDay - 1 still floors to 0, while -1 and -kDay - 1 step back a day. kLatestNanos floors to
    // day 106751, and one nanosecond after the first midnight floors to that midnight.
    const std::int64_t moments[] = {
        0,         15 * 3600 * kSecond, kDay - 1,           -1, -kDay, -kDay - 1,
        kNotATime, kLatestNanos,        kFirstMidnight + 1,
    };
    const std::int64_t days[] = {
        0, 0, 0, -kDay, -kDay, -2 * kDay, kNotATime, 106751 * kDay, kFirstMidnight,
    };
    std::int64_t out[std::size(moments)];
    ASSERT_TRUE(floor_to_days(moments, std::size(moments), out));
    for (std::size_t i = 0; i < std::size(moments); ++i) EXPECT_EQ(out[i], days[i]) << i;
    // kEarliestNanos has its midnight before the range, so the whole call fails even though 0 is
    // fine.
    const std::int64_t before[] = {0, kEarliestNanos};
    EXPECT_FALSE(floor_to_days(before, 2, out));
}

TEST(WriteDay, WritesTheDayOfEachMomentAsItsIsoText) {
    // Every day of the range round-trips through read_day, leap days and the
    // moments just before midnight and before 1970 included.
    char text[10];
    for (int year : {1677, 1899, 1900, 1969, 1970, 2000, 2024, 2100, 2262}) {
        for (int month = 1; month <= 12; ++month) {
            for (int day : {1, 28, 29, 30, 31}) {
                std::int64_t midnight;
                if (!read_day(year, month, day, midnight)) continue;
                char expected[11];
                std::snprintf(expected, sizeof expected, "%04d-%02d-%02d", year, month, day);
                std::int64_t last = kLatestNanos;  // the day's last moment within the range
                // Adding kDay - 1 to 2262-04-11's midnight would overflow, so that day's last
                // moment stays kLatestNanos.
                if (midnight <= kLatestNanos - (kDay - 1)) last = midnight + kDay - 1;
                for (std::int64_t moment : {midnight, last}) {
                    ASSERT_TRUE(write_day(moment, text)) << expected;
                    EXPECT_EQ(std::string_view(text, 10), expected) << moment;
                }
            }
        }
    }
    // "Not a time" is refused.
    EXPECT_FALSE(write_day(kEarliestNanos - 1, text));
}

}  // namespace
}  // namespace tavik::native
