/*
 * Applies one test to column buffers: a row is in lots when volume, amount and close are all
 * positive and amount / (volume × close) lies in the inclusive band. repair_lot_volumes writes
 * each row's volume, multiplied by 100 for such rows, and counts them. rows_in_lots only lists the
 * matching row indices, reading each row's amount through the source map.
 */
#include "native/volume_repair.hpp"

#include <cmath>

namespace tavik::native {

namespace {

// Only NaN becomes 0; infinities pass through to the ratio.
inline double or_zero(double v) { return std::isnan(v) ? 0.0 : v; }

}  // namespace

std::size_t repair_lot_volumes(const double* vol, const double* amount, const double* close,
                               std::size_t n, LotRatioBand band, double* out) {
    std::size_t repaired = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = or_zero(vol[i]);
        const double a = or_zero(amount[i]);
        const double p = or_zero(close[i]);
        bool lots = false;
        if (v > 0.0 && a > 0.0 && p > 0.0) {
            // For example, amount 1e6, volume 1000 and close 10 give 100.
            const double ratio = a / (v * p);
            lots = ratio >= band.low && ratio <= band.high;
        }
        // vol[i] was read before this store, which is why out may alias vol.
        out[i] = lots ? v * 100.0 : v;
        repaired += lots;
    }
    return repaired;
}

std::vector<std::size_t> rows_in_lots(const double* vol, const double* close, const double* amount,
                                      const std::int64_t* source, std::size_t n,
                                      LotRatioBand band) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < n; ++i) {
        // NaN is not mapped here; it fails the positivity test below instead. source[i] must index
        // into amount.
        const double v = vol[i], a = amount[source[i]], p = close[i];
        if (!(v > 0.0 && a > 0.0 && p > 0.0)) continue;
        const double ratio = a / (v * p);
        if (ratio >= band.low && ratio <= band.high) rows.push_back(i);
    }
    return rows;
}

}  // namespace tavik::native
