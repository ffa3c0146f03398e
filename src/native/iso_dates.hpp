// Reading of the one date form the outside sources send: ISO 8601 text
// without a zone, "YYYY-MM-DD", optionally followed by " HH:MM" or "THH:MM",
// ":SS" and a fraction of 1 to 9 digits.
//
// The moment is counted in nanoseconds since 1970-01-01 00:00, the unit and
// range of pandas' timestamps, in the proleptic Gregorian calendar. A text of
// another shape, a day or time that does not exist (2024-02-30, 24:00, a
// 60th second) or a moment outside the range is not read: the caller leaves
// those to pandas, which reports them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavik::native {

// The earliest and latest moments pandas can hold; the value below the
// earliest stands for "not a time".
inline constexpr std::int64_t kEarliestNanos = INT64_MIN + 1;
inline constexpr std::int64_t kLatestNanos = INT64_MAX;
inline constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;

// True, with the moment in `nanos`, when `text` is a date or date-time of the
// form above that exists and lies within the range.
bool read_naive_iso(std::string_view text, std::int64_t& nanos);

// True, with midnight of the day in `nanos`, when year-month-day is a day
// that exists and lies within the range.
bool read_day(int year, int month, int day, std::int64_t& nanos);

// Midnight of each moment's day (the moment floored to the day, toward the
// past), "not a time" kept, into `days`. False when a midnight lies before
// the range (the first minutes of its first day): pandas reports that.
// `days` may be `moments` itself.
bool floor_to_days(const std::int64_t* moments, std::size_t n, std::int64_t* days);

// Writes the day of the moment `nanos` (floored to its day) as "YYYY-MM-DD"
// into `out`, what strftime("%Y-%m-%d") writes for it. False for "not a
// time" (`out` untouched).
bool write_day(std::int64_t nanos, char (&out)[10]);

}  // namespace tavik::native
