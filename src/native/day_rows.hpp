// One row per day of a reply whose rows are labelled with wall-clock moments,
// such as yfinance's daily bars: a session may come twice (its bar labelled at
// midnight, and a row of its latest trade labelled with that trade's time).
//
// Moments are nanoseconds since 1970-01-01 00:00 of the labels' own wall
// clock, as iso_dates.hpp counts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/iso_dates.hpp"

namespace tavik::native {

// The rows kept, one per day, ordered by day: for each day the last row
// labelled at its midnight (the session's own bar), else its last row in
// reply order. Rows without a moment, or whose midnight lies before the
// range (floor_to_days), are left out.
std::vector<std::size_t> one_row_per_day(const std::int64_t* moments, std::size_t n);

// Where `day` (a midnight) lies among the ascending, distinct midnights
// `days`; -1 when it is not among them.
std::ptrdiff_t position_of_day(const std::vector<std::int64_t>& days, std::int64_t day);

}  // namespace tavik::native
