// Reading ISO date texts into nanoseconds: the per-cell work of the module's
// date columns, without pandas.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "native/iso_dates.hpp"

namespace {

std::vector<std::string> sample_days(int n, bool with_time) {
    std::vector<std::string> days;
    for (int i = 0; i < n; ++i) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, with_time ? "%04d-%02d-%02d 15:00" : "%04d-%02d-%02d",
                      1990 + i % 30, i % 12 + 1, i % 28 + 1);
        days.emplace_back(buffer);
    }
    return days;
}

void BM_ReadNaiveIso(benchmark::State& state) {
    const std::vector<std::string> days = sample_days(10000, state.range(0) != 0);
    for (auto _ : state) {
        // A checksum that wraps: the moments of 10,000 days overflow a signed sum.
        std::uint64_t sum = 0;
        std::int64_t nanos = 0;
        for (const std::string& day : days)
            sum +=
                tavik::native::read_naive_iso(day, nanos) ? static_cast<std::uint64_t>(nanos) : 0;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(days.size()));
}
BENCHMARK(BM_ReadNaiveIso)->Arg(0)->Arg(1);

}  // namespace
