// The provider registry and the index tables of the overview API: the
// process-wide default providers (`market_registry`), the resolution of a
// caller's provider argument, the index tables rebuilt from daily bars for
// one day, and the public index-table functions that put the market cache
// and the central data service in front of the providers.
//
// Everything of other subsystems (provider classes, the index tables of the
// module, the market cache helpers, tavik.core's calendar) is reached through
// the module's late-bound names.
#pragma once

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::overview {

// registry.cpp: MarketRegistry, market_registry and _resolve_provider.
void add_market_registry(rt::ModuleInit& s);
void add_resolve_provider(rt::ModuleInit& s);

// asof_tables.cpp: the three as-of builders.
void add_as_of_builders(rt::ModuleInit& s);

// The calendar date of an as-of day written "YYYY-MM-DD"; any other text
// raises ValueError "as_of_date 须为 YYYY-MM-DD: " + repr(text), caused by the
// parse error.
py::object parse_as_of_date(const rt::Call& c, py::handle as_of_date);

// index_tables.cpp: get_cn_indices, get_hk_indices, get_global_indices.
void add_index_table_functions(rt::ModuleInit& s);

}  // namespace tavik::markets::overview
