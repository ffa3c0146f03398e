// The start-up of tavik.markets: eight sections run in order when the module
// is first imported. Each section is one function; each subsystem adds its
// definitions through its own register_* function, called from its section.
#pragma once

#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::markets {

namespace py = pybind11;
namespace rt = tavik::rt;

// Runs the eight sections on the module's namespace. On failure the pending
// exception carries the traceback entry of the failing statement and false is
// returned.
bool run_startup(py::module_ module);

void section_1_shared_imports(rt::ModuleInit& s);
void section_2_pool_tables_providers(rt::ModuleInit& s);
void section_3_astock(rt::ModuleInit& s);
void section_4_hk(rt::ModuleInit& s);
void section_5_usa(rt::ModuleInit& s);
void section_6_etf(rt::ModuleInit& s);
void section_7_constituents_indicators(rt::ModuleInit& s);
void section_8_fear_greed(rt::ModuleInit& s);

// What the outside packages imported at load change in the process while
// they are imported: the load undoes it.
const rt::ImportChanges& import_changes();

// `log = logging.getLogger(__name__)`
void bind_log(rt::ModuleInit& s, rt::ModuleInit::Loc loc = rt::ModuleInit::Loc::current());
// `warnings.filterwarnings("ignore", ...)` for a ResourceWarning.
void ignore_resource_warning(rt::ModuleInit& s, const char* message, const char* module,
                             rt::ModuleInit::Loc loc = rt::ModuleInit::Loc::current());

// Subsystem 1: tables, interfaces and classification (module/).
void register_cn_index_tables(rt::ModuleInit& s);
void register_global_index_tables(rt::ModuleInit& s);
void register_provider_interfaces(rt::ModuleInit& s);
void register_em_kline_url(rt::ModuleInit& s);
void register_report_colours(rt::ModuleInit& s);
void register_cli_market_indices(rt::ModuleInit& s);
void register_no_data_classifier(rt::ModuleInit& s);
void register_constituent_tables(rt::ModuleInit& s);
void register_stock_mark_type(rt::ModuleInit& s);

// Subsystem 2: the TDX client pool (tdx/).
void register_tdx_pool(rt::ModuleInit& s);
void register_tdx_shaping(rt::ModuleInit& s);

// Subsystem 3: instrument codes, OHLC entry points and quote-row helpers (instruments/).
void register_ohlc_entry_points(rt::ModuleInit& s);
void register_instrument_codes(rt::ModuleInit& s);
void register_em_request(rt::ModuleInit& s);
void register_em_klines(rt::ModuleInit& s);
void register_tdx_bar_helpers(rt::ModuleInit& s);

// Subsystem 4: the A-share download manager and market class (astock/).
void register_astock(rt::ModuleInit& s);

// Subsystem 5: the market data cache helpers (cache/).
void register_market_cache(rt::ModuleInit& s);

// Subsystem 6: the index snapshot providers (providers/snapshot/) and the
// EastMoney market statistics providers (providers/statistics/).
void register_index_snapshot_providers(rt::ModuleInit& s);
void register_yfinance_longport_snapshot_providers(rt::ModuleInit& s);
void register_statistics_providers(rt::ModuleInit& s);
void register_breadth_provider(rt::ModuleInit& s);

// Subsystem 7: the index history providers (providers/history/).
void register_index_history_providers(rt::ModuleInit& s);
void register_yfinance_longport_history_providers(rt::ModuleInit& s);
void register_us_history_providers(rt::ModuleInit& s);

// Subsystem 8: the provider registry, the index tables, the market overview API
// and the fear-and-greed reading (overview/).
void register_provider_registry(rt::ModuleInit& s);
void register_index_tables(rt::ModuleInit& s);
void register_overview_api(rt::ModuleInit& s);
void register_fear_greed(rt::ModuleInit& s);

// Subsystem 9: the command-line index report (cli/).
void register_report_formatting(rt::ModuleInit& s);
void register_report(rt::ModuleInit& s);

// Subsystem 10: the Hong Kong download manager and market class (hk/).
void register_hk(rt::ModuleInit& s);

// Subsystem 11: the US download manager and market class (usa/).
void register_usa(rt::ModuleInit& s);

// Subsystem 12: the ETF download manager and market class (etf/).
void register_etf(rt::ModuleInit& s);

// Subsystem 13: technical indicators (indicators/).
void register_indicators(rt::ModuleInit& s);

// Subsystem 14: index constituent lists (constituents/).
void register_constituent_functions(rt::ModuleInit& s);

}  // namespace tavik::markets
