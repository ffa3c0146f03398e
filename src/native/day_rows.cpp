/*
 * Reduces rows labelled with wall-clock moments to one row per calendar day, and looks days up in
 * ascending lists of midnights. one_row_per_day floors each moment to its midnight, stable-sorts
 * the surviving rows by day, then picks one row from each run of equal days. position_of_day and
 * MarketDays::before both use binary search, so they need sorted, distinct midnights;
 * MarketDays::add keeps that true by merging.
 */
#include "native/day_rows.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace tavik::native {

std::vector<std::size_t> one_row_per_day(const std::int64_t* moments, std::size_t n) {
    std::vector<std::int64_t> days(n);
    std::vector<std::size_t> order;
    order.reserve(n);
    // The kEarliestNanos test is needed because floor_to_days passes "not a time" through and
    // reports success. Each row is floored on its own, so a failing row is dropped without losing
    // the others.
    for (std::size_t i = 0; i < n; ++i)
        if (moments[i] >= kEarliestNanos && floor_to_days(&moments[i], 1, &days[i]))
            order.push_back(i);
    // By day, reply order kept within a day.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return days[a] < days[b]; });
    std::vector<std::size_t> kept;
    for (std::size_t k = 0; k < order.size();) {
        const std::int64_t day = days[order[k]];
        std::size_t chosen = order[k];
        bool at_midnight = false;
        for (; k < order.size() && days[order[k]] == day; ++k) {
            const std::size_t i = order[k];
            const bool midnight = moments[i] == day;
            // A midnight row always takes the choice. A later non-midnight row takes it only while
            // no midnight row has been seen. For {Tue, Tue 15:59}, Tue is kept; for {Tue 10:00,
            // Tue 15:59}, 15:59 is kept.
            if (midnight || !at_midnight) chosen = i;
            at_midnight = at_midnight || midnight;
        }
        kept.push_back(chosen);
    }
    return kept;
}

std::ptrdiff_t position_of_day(const std::vector<std::int64_t>& days, std::int64_t day) {
    auto at = std::lower_bound(days.begin(), days.end(), day);
    return at != days.end() && *at == day ? at - days.begin() : -1;
}

void MarketDays::add(const std::vector<std::int64_t>& days) {
    std::vector<std::int64_t> merged;
    merged.reserve(days_.size() + days.size());
    // When both inputs are ascending and distinct, set_union keeps a day found in both only once.
    std::set_union(days_.begin(), days_.end(), days.begin(), days.end(),
                   std::back_inserter(merged));
    days_ = std::move(merged);
}

std::int64_t MarketDays::before(std::int64_t day) const {
    auto at = std::lower_bound(days_.begin(), days_.end(), day);
    // lower_bound gives the first day not before `day`, so the entry just ahead of it is the
    // latest day strictly before.
    return at == days_.begin() ? std::numeric_limits<std::int64_t>::min() : *std::prev(at);
}

}  // namespace tavik::native
