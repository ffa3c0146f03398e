/*
 * Computes forward-adjustment factors for daily bars from ex-rights records. price_events drops
 * every category but 1 and 11, sorts the records by ex-date and folds each date into one DayEvent.
 * forward_factors then walks these events newest first while sweeping the bars from the newest
 * backward, so each bar gets the product of the ratios of all events after it. The records vector
 * is taken by value because it is filtered and sorted in place.
 */
#include "native/forward_adjust.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavik::native {

namespace {

// A NaN amount adds nothing. A NaN or zero ratio multiplies by one.
inline double amount(double v) { return std::isnan(v) ? 0.0 : v; }
inline double share_ratio(double v) { return std::isnan(v) || v == 0.0 ? 1.0 : v; }

// The price events of one ex-date, summed.
struct DayEvent {
    std::int64_t day;
    double cash = 0.0, bonus = 0.0, rights = 0.0, rights_cost = 0.0, ratio = 1.0;

    // For close 12, cash 0.5, bonus 0.3, rights 0.2 at 8 and ratio 2, this gives (12 - 0.5 + 1.6)
    // / 1.5 / 2 ≈ 4.367.
    double reference(double close) const {
        return (close - cash + rights_cost) / (1.0 + bonus + rights) / ratio;
    }
};

// The price events by ex-date, oldest first.
std::vector<DayEvent> price_events(std::vector<ExRightsRecord>& records) {
    std::erase_if(records,
                  [](const ExRightsRecord& r) { return r.category != 1 && r.category != 11; });
    // Sorting makes the records of one ex-date adjacent, so each run folds into a single DayEvent.
    std::sort(records.begin(), records.end(),
              [](const ExRightsRecord& a, const ExRightsRecord& b) { return a.day < b.day; });
    std::vector<DayEvent> events;
    for (const ExRightsRecord& r : records) {
        if (events.empty() || events.back().day != r.day) events.push_back({r.day});
        DayEvent& e = events.back();
        if (r.category == 11) {
            e.ratio *= share_ratio(r.ratio);
            continue;
        }
        e.cash += amount(r.cash);
        e.bonus += amount(r.bonus);
        e.rights += amount(r.rights);
        e.rights_cost += amount(r.rights) * amount(r.rights_price);
    }
    return events;
}

}  // namespace

std::optional<AdjustmentFault> forward_factors(const std::int64_t* bar_days, const double* close,
                                               std::size_t n, std::vector<ExRightsRecord> records,
                                               double* factors) {
    std::vector<DayEvent> events = price_events(records);
    double factor = 1.0;
    std::size_t next = n;  // bars [next, n) are priced
    for (auto e = events.rbegin(); e != events.rend() && next > 0; ++e) {
        // After the newest bar: nothing traded after it yet.
        if (e->day > bar_days[n - 1]) continue;
        while (next > 0 && bar_days[next - 1] >= e->day) factors[--next] = factor;
        // When no bar lies before this ex-date, no older event can move anything either.
        if (next == 0) break;
        // The base is the unadjusted close of the last bar before the ex-date, so each event is
        // priced by the price as traded.
        const double before = close[next - 1];
        if (!(before > 0.0) || !std::isfinite(before))
            return AdjustmentFault{e->day, before, std::numeric_limits<double>::quiet_NaN()};
        const double reference = e->reference(before);
        if (!(reference > 0.0) || !std::isfinite(reference))
            return AdjustmentFault{e->day, before, reference};
        // For closes 10 to 14 with events on days 13 and 11, bars 10 to 12 get 11.5 / 12, and bar
        // 10 is further multiplied by 9 / 10.
        factor *= reference / before;
    }
    while (next > 0) factors[--next] = factor;
    return std::nullopt;
}

}  // namespace tavik::native
