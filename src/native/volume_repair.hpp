// The hundred-share volume repair of TDX daily bars.
//
// Some TDX servers and local files count a day's volume in lots of 100 shares
// instead of shares. Such a row is recognised by amount / (volume x close):
// the day's average price over its close, about 1 for a volume in shares and
// about 100 for a volume in lots. Rows whose ratio falls in a band are
// multiplied by 100; a row is considered only when volume, amount and close
// are all strictly positive. Values that could not be read arrive as NaN and
// count as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tavik::native {

// Inclusive bounds of the ratio that marks a volume counted in lots.
struct LotRatioBand {
    double low;
    double high = std::numeric_limits<double>::infinity();
};

// Writes the repaired volume column to `out` (n values): vol x 100 on the rows
// whose ratio lies in `band`, vol elsewhere (NaN as 0). Returns the number of
// repaired rows. `out` may alias `vol`.
std::size_t repair_lot_volumes(const double* vol, const double* amount, const double* close,
                               std::size_t n, LotRatioBand band, double* out);

// The rows i of a frame whose volume is counted in lots, when the turnover of
// row i sits in row `source[i]` of its source table (rows dropped or sorted
// on the way): vol[i], amount[source[i]] and close[i] all strictly positive
// (NaN is not) and amount[source[i]] / (vol[i] x close[i]) in `band`. In
// ascending order.
std::vector<std::size_t> rows_in_lots(const double* vol, const double* close, const double* amount,
                                      const std::int64_t* source, std::size_t n, LotRatioBand band);

}  // namespace tavik::native
