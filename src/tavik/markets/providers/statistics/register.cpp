// Start-up of the market statistics providers. The sector, limit-count and
// margin providers come with the other providers in section 2, before the
// K-line address; the breadth provider, which needs the recent trading dates of
// the market data cache, after the cache helpers.
#include "tavik/markets/providers/statistics/statistics.hpp"

namespace tavik::markets {

void register_statistics_providers(rt::ModuleInit& s) {
    // The EastMoney addresses of the three services, read at each request (the
    // limit pools hang below the push2ex origin).
    s.bind("_EM_SECTOR_URL", py::str("https://push2.eastmoney.com/api/qt/clist/get"));
    s.bind("_EM_PUSH2EX_ORIGIN", py::str("https://push2ex.eastmoney.com"));
    s.bind("_EM_MARGIN_URL", py::str("https://datacenter-web.eastmoney.com/api/data/v1/get"));
    statistics::register_sector_provider(s);
    statistics::register_limit_provider(s);
    statistics::register_margin_provider(s);
}

void register_breadth_provider(rt::ModuleInit& s) { statistics::register_breadth_provider(s); }

}  // namespace tavik::markets
