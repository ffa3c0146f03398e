// Start-up of the market data cache helpers, in section 2 after the EastMoney
// K-line address.
#include "tavik/markets/cache/cache.hpp"

namespace tavik::markets {

void register_market_cache(rt::ModuleInit& s) {
    cache::register_day_cache_files(s);
    cache::register_day_cache_payloads(s);
    cache::register_storable_check(s);
    cache::register_long_history_table(s);
    cache::register_raw_index_history(s);
    cache::register_recent_trading_dates(s);
}

}  // namespace tavik::markets
