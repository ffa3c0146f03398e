// Daily index history of the US indices from yfinance and of the Hong Kong
// indices from LongPort candlesticks: YFinanceIndexHistoryProvider
// (yfinance_history.cpp) and LongPortIndexHistoryProvider (longport_history.cpp).
// Both are defined by register_yfinance_longport_history_providers, declared in
// module/startup.hpp.
#pragma once

#include <utility>

#include "tavik/markets/providers/history/history.hpp"

namespace tavik::markets::yflp_history {

using rt::steal;
using rt::truth;

// Defines LongPortIndexHistoryProvider (longport_history.cpp).
void define_longport_index_history_provider(rt::ModuleInit& s);

// The text form of every 日期 cell.
inline constexpr const char* kDateFormat = "%Y-%m-%d";

using history::change_pct;
using history::last_days_frame;
using history::row_count;

using rt::as_double;
using rt::rounded;

using rt::unpack_pair;

}  // namespace tavik::markets::yflp_history
