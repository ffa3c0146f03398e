/*
 * Times repair_lot_volumes on n rows. Every tenth row has volume 1000 against amount 100000 ×
 * close, a ratio of 100 inside the 40–250 band, so it is repaired. The other rows have ratio 1.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "native/volume_repair.hpp"

namespace {

// A day in ten has its volume counted in lots.
void BM_RepairLotVolumes(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<double> vol(n), amount(n), close(n), out(n);
    for (std::size_t i = 0; i < n; ++i) {
        close[i] = 10.0 + static_cast<double>(i % 7);
        vol[i] = i % 10 == 0 ? 1000.0 : 100000.0;
        amount[i] = 100000.0 * close[i];
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavik::native::repair_lot_volumes(
            vol.data(), amount.data(), close.data(), n, {40.0, 250.0}, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_RepairLotVolumes)->Arg(10000)->Arg(1000000);

}  // namespace
