/*
 * Benchmarks forward_factors on synthetic bars with consecutive day numbers and closes cycling
 * from 10 to 16. Every 250 bars it adds a 0.3 cash dividend and a category 5 record, which
 * price_events discards.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "native/forward_adjust.hpp"

namespace {

// A yearly dividend and a share change over the bars.
void BM_ForwardFactors(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<std::int64_t> days(n);
    std::vector<double> close(n), out(n);
    std::vector<tavik::native::ExRightsRecord> records;
    for (std::size_t i = 0; i < n; ++i) {
        days[i] = static_cast<std::int64_t>(i);
        close[i] = 10.0 + static_cast<double>(i % 7);
        if (i % 250 == 100) {
            records.push_back({days[i], 1, 0.3});
            records.push_back({days[i], 5});
        }
    }
    // forward_factors takes the records by value, so copying them is part of each timed call.
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tavik::native::forward_factors(days.data(), close.data(), n, records, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_ForwardFactors)->Arg(250)->Arg(5000);

}  // namespace
