// Forward adjustment of daily bars by their instrument's ex-rights events.
//
// An event on an ex-date moves the price a share is worth: a cash dividend d,
// bonus shares b and rights shares r at the rights price q (all per share
// held) make the reference of the close C before the ex-date
// (C - d + q r) / (1 + b + r); a split or consolidation into s shares per
// share makes it C / s. Every bar before the ex-date is scaled by reference /
// C, the factors of later events compounded, so that the newest bar stays as
// traded. All records of one ex-date count together: their amounts add up,
// their share ratios multiply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavik::native {

// One record of an ex-rights table. Only categories 1 (dividend, bonus and
// rights issue) and 11 (split or consolidation) move prices; the others
// (share changes and the like) are passed over. A missing amount (NaN) counts
// as 0, a missing or zero share ratio as 1.
struct ExRightsRecord {
    std::int64_t day;  // the ex-date, in days since 1970-01-01
    int category;
    double cash = 0.0;          // d, per share
    double bonus = 0.0;         // b, shares per share
    double rights = 0.0;        // r, shares per share
    double rights_price = 0.0;  // q
    double ratio = 1.0;         // s, category 11
};

// An event the bars cannot be adjusted by: the close before its ex-date is no
// positive price, or its reference price is not positive.
struct AdjustmentFault {
    std::int64_t day;
    double close;
    double reference;  // NaN when the close is at fault
};

// Writes the factor of each of the n bars (days ascending, in days since
// 1970-01-01) to `factors`. Events on or before the first bar's day and after
// the newest bar's day change nothing; an event on a day without a bar counts
// from the next bar. Answers the first event (newest first) that cannot be
// priced in, with `factors` then unspecified.
std::optional<AdjustmentFault> forward_factors(const std::int64_t* bar_days, const double* close,
                                               std::size_t n, std::vector<ExRightsRecord> records,
                                               double* factors);

}  // namespace tavik::native
