// US index history: the Tiingo provider (fund prices of SPY, QQQ and DIA
// standing in for the three main indices) and the fallback chain that tries
// Tiingo, then Tencent, then Yahoo Finance.
#pragma once

#include "tavik/markets/providers/history/history.hpp"

namespace tavik::markets::history_us {

// The two classes, registered in this order by register_us_history_providers.
void register_tiingo_history(rt::ModuleInit& s);
void register_us_fallback(rt::ModuleInit& s);

}  // namespace tavik::markets::history_us
