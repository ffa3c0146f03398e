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

// The sessions of a market as several replies of one source show them: every
// day any of them holds (ascending, distinct midnights each), once, in order.
// A day one reply holds had a session, whatever the others show.
class MarketDays {
  public:
    void add(const std::vector<std::int64_t>& days);
    const std::vector<std::int64_t>& days() const { return days_; }
    // The session right before `day`: the latest day before it; nothing
    // (INT64_MIN) when none is known.
    std::int64_t before(std::int64_t day) const;
    // Whether a reply whose last session before `day` is `previous` lacks
    // the session right before it (a session between the two).
    bool skipped(std::int64_t previous, std::int64_t day) const { return before(day) != previous; }

  private:
    std::vector<std::int64_t> days_;
};

}  // namespace tavik::native
