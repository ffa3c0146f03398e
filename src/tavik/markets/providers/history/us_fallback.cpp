#include "tavik/markets/providers/history/history_us.hpp"

namespace tavik::markets {

void register_us_history_providers(rt::ModuleInit& s) {
    history_us::register_tiingo_history(s);
}

}  // namespace tavik::markets
