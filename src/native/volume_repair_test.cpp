/*
 * Checks repair_lot_volumes on tables of inputs paired with the volume expected after repair,
 * including bounds, open-ended bands, non-positive or NaN inputs, infinities and aliasing. It also
 * checks rows_in_lots through a shuffled source map. The check helper derives the expected repair
 * count from the rows whose expected volume differs from their input, with NaN read as 0.
 */
#include "native/volume_repair.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tavik::native {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Row {
    double vol, amount, close;
    double expected;  // volume after the repair
};

// out starts at −1, so a row the routine never writes fails its comparison.
void check(const std::vector<Row>& rows, LotRatioBand band) {
    std::vector<double> vol, amount, close, out(rows.size(), -1.0);
    std::size_t expected_repairs = 0;
    for (const Row& r : rows) {
        vol.push_back(r.vol);
        amount.push_back(r.amount);
        close.push_back(r.close);
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
        expected_repairs += rows[i].expected != (std::isnan(vol[i]) ? 0.0 : vol[i]);
    std::size_t repaired =
        repair_lot_volumes(vol.data(), amount.data(), close.data(), rows.size(), band, out.data());
    EXPECT_EQ(repaired, expected_repairs);
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_DOUBLE_EQ(out[i], rows[i].expected) << "row " << i;
}

TEST(RepairLotVolumes, DailyBarBandIncludesBothBounds) {
    check({{1000, 1e6, 10, 100000},     // ratio 100
           {2500, 1e6, 10, 250000},     // ratio 40.0 exactly
           {400, 1e6, 10, 40000},       // ratio 250.0 exactly
           {2600, 1e6, 10, 2600},       // ratio ~38.5
           {390, 1e6, 10, 390},         // ratio ~256.4
           {100000, 1e6, 10, 100000}},  // ratio 1: already shares
          {40.0, 250.0});
}

// A band of {30.0} leaves high at infinity, so ratio 1000 is still repaired.
TEST(RepairLotVolumes, OfflineBandHasNoUpperBound) {
    check({{3000, 1e6, 10, 300000},  // ratio ~33.3
           {100, 1e6, 10, 10000},    // ratio 1000
           {3400, 1e6, 10, 3400}},   // ratio ~29.4
          {30.0});
}

TEST(RepairLotVolumes, RowsWithoutThreePositiveValuesAreNeverRepaired) {
    check({{0, 1e6, 10, 0},
           {-1000, 1e6, 10, -1000},
           {1000, 0, 10, 1000},
           {1000, 1e6, -10, 1000},
           {kNaN, 1e6, 10, 0},
           {1000, kNaN, 10, 1000},
           {1000, 1e6, kNaN, 1000}},
          {40.0, 250.0});
}

// amount / (volume × close) is infinite here. It is repaired under {30} with no upper bound and
// left alone under the 40–250 band.
TEST(RepairLotVolumes, InfiniteAmountHasAnInfiniteRatio) {
    check({{1000, kInf, 10, 100000}}, {30.0});
    check({{1000, kInf, 10, 1000}}, {40.0, 250.0});
}

TEST(RepairLotVolumes, OutputMayAliasTheVolumes) {
    std::vector<double> vol = {1000, 100000}, amount = {1e6, 1e6}, close = {10, 10};
    EXPECT_EQ(
        repair_lot_volumes(vol.data(), amount.data(), close.data(), 2, {40.0, 250.0}, vol.data()),
        1u);
    EXPECT_DOUBLE_EQ(vol[0], 100000);
    EXPECT_DOUBLE_EQ(vol[1], 100000);
}

// Row 0 reads source row 3: 2000 / (5 × 4) = 100, so it is listed. Row 1 reads 598 / 20 = 29.9,
// below 30. Row 2 has a NaN close and row 3 has zero volume.
TEST(RowsInLots, ReadTheTurnoverOfEachRowsOwnSourceRow) {
    // Frame rows 0..3 came from source rows 3, 1, 0, 2 (row 4 was dropped).
    const std::vector<double> vol = {5, 5, 5, 0}, close = {4, 4, kNaN, 4};
    const std::vector<double> amount = {2000, 598, 2000, 2000, 2000};
    const std::vector<std::int64_t> source = {3, 1, 0, 2};
    EXPECT_EQ(rows_in_lots(vol.data(), close.data(), amount.data(), source.data(), 4, {30.0}),
              (std::vector<std::size_t>{0}));
    // Every amount is 600, so 600 / (5 × 4) = 30 exactly, and the bound is inclusive. Since n = 2,
    // only source rows 3 and 1 are read.
    const std::vector<double> at_30 = {600, 600, 600, 600};
    EXPECT_EQ(rows_in_lots(vol.data(), close.data(), at_30.data(), source.data(), 2, {30.0}),
              (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace tavik::native
