// The US index snapshot from yfinance and the Hong Kong index snapshot from
// the LongPort quote context: YFinanceIndexProvider (yfinance_snapshot.cpp)
// and LongPortIndexProvider (longport_snapshot.cpp). Both are defined by
// register_yfinance_longport_snapshot_providers, declared in module/startup.hpp.
#pragma once

#include <utility>

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::yflp_snapshot {

using rt::steal;
using rt::truth;

// Defines LongPortIndexProvider (longport_snapshot.cpp).
void define_longport_index_provider(rt::ModuleInit& s);

// The text form of every 时间 cell.
inline constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";

using rt::as_double;
using rt::rounded;

using rt::unpack_pair;

}  // namespace tavik::markets::yflp_snapshot
