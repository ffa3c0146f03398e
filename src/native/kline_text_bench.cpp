// Splitting and reading of EastMoney K-line lines: the per-line work of the
// module's K-line frame, without the frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "native/kline_text.hpp"

namespace {

// Builds n comma-separated lines in the K-line field order: date, open, close, high, low, volume,
// amount, a fixed field, percent change, change, and a fixed field. Each open steps from the
// previous close by a factor taken from the index. For i = 0 that is 3000 × (1 − 20/2000) = 2970,
// and the close is 2970 × (1 − 30/1500) = 2910.6.
std::vector<std::string> sample_lines(int n) {
    std::vector<std::string> lines;
    double close = 3000.0;
    for (int i = 0; i < n; ++i) {
        double open = close * (1.0 + ((i * 7919) % 41 - 20) / 2000.0);
        double next = open * (1.0 + ((i * 104729) % 61 - 30) / 1500.0);
        char buffer[160];
        std::snprintf(buffer, sizeof buffer,
                      "2024-%02d-%02d,%.2f,%.2f,%.2f,%.2f,%d,%.2f,1.23,%.2f,%.2f,0.55", i % 12 + 1,
                      i % 28 + 1, open, next, std::max(open, next) * 1.004,
                      std::min(open, next) * 0.996, 300000000 + i * 977, 3.4e11 + i * 1.3e7,
                      (next / close - 1) * 100, next - close);
        lines.emplace_back(buffer);
        close = next;
    }
    return lines;
}

void BM_ReadKlineLines(benchmark::State& state) {
    std::vector<std::string> lines = sample_lines(static_cast<int>(state.range(0)));
    // These are open, high, low, close, percent change and amount. Field 6, the amount, is rounded
    // to 0 decimals and the rest to 2.
    constexpr int kFields[] = {1, 3, 4, 2, 8, 6};
    for (auto _ : state) {
        double sum = 0;
        for (const std::string& line : lines) {
            std::string_view fields[9];
            // Only 9 views are stored, so a line whose count is 8 or less has no field 8 and is
            // skipped. The sample lines have 11 fields.
            if (tavik::native::split_fields(line, fields, 9) <= 8) continue;
            for (int f : kFields) {
                double v = 0;
                // A declined field leaves v at 0, and that 0 is still rounded and summed.
                tavik::native::parse_plain_decimal(fields[f], v);
                sum += tavik::native::round_decimal(v, f == 6 ? 0 : 2);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadKlineLines)->Arg(11)->Arg(256)->Arg(2000);

}  // namespace
