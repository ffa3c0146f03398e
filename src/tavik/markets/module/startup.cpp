// The module's top level: the eight start-up sections, in order.
#include "tavik/markets/module/startup.hpp"

namespace tavik::markets {

namespace {

// The names of tavik.core that the module binds at load; a missing one fails
// the import. Further names are imported by the operations that use them.
const std::vector<const char*> kCoreNames = {
    "get_any_ohlc",
    "is_usable_cache_csv",
    "find_best_extensible_cache",
    "tiingo_token_manager",
    "is_cache_fresh",
    "data_file_path",
    "ma_string",
    "ensure_parent_dir",
    "init_env",
    "init_log",
    "default_ohlc_end_date",
    "strip_user_stock_code",
    "validate_ohlc_download_provider",
    "infer_ohlc_download_scope",
    "infer_ohlc_market",
    "csv_storage_symbol",
    "is_cache_settled",
    "tavik_to_json",
    "get_date_string_v2",
    "DownloadProvider",
    "Period",
    "OHLC",
    "global_pacer",
    "rate_limited_provider_call",
    "record_provider_backoff",
    "clean_ohlc_data",
    "generate_weekly_tavik",
    "normalize_market_end_date",
    "is_market_closed",
    "get_logical_date",
    "get_default_start_date",
    "fetch_daily_prices_json",
    "find_cached_file_containing_range",
    "get_data_dir",
    "_DIR_MODE",
    "restrict_file_permissions",
    "load_json_robust",
    "save_json_atomic",
    "normalize_stock_code",
    "ensure_tavik_logging",
    "LONGPORT_AVAILABLE",
    "longport_client",
};

// Binds Quotes and the four kline and market constants from the two mootdx2 submodules into the
// namespace. Sections 3 and 6 both call it, and the same loc is passed to both imports.
void import_mootdx_names(rt::ModuleInit& s,
                         rt::ModuleInit::Loc loc = rt::ModuleInit::Loc::current()) {
    s.from_import("mootdx2.quotes", {"Quotes"}, loc);
    s.from_import("mootdx2.consts", {"KLINE_DAILY", "KLINE_WEEKLY", "MARKET_SH", "MARKET_SZ"}, loc);
}

}  // namespace

// Reads `logging` and `__name__` from the module namespace rather than importing them. Section 1
// must therefore have bound `logging` before any later section calls this.
void bind_log(rt::ModuleInit& s, rt::ModuleInit::Loc loc) {
    py::object logging = s.get("logging", loc);
    s.bind("log", logging.attr("getLogger")(s.get("__name__", loc)), loc);
}

// A null message or module leaves that key out of the filter, so it then matches any message or
// any module. Section 2's call with (nullptr, ".*tdxpy.*") ignores every ResourceWarning raised
// from a module whose name matches that pattern.
void ignore_resource_warning(rt::ModuleInit& s, const char* message, const char* module,
                             rt::ModuleInit::Loc loc) {
    py::dict kw;
    kw["category"] = py::handle(PyExc_ResourceWarning);
    if (message) kw["message"] = message;
    if (module) kw["module"] = module;
    s.filterwarnings("ignore", kw, loc);
}

// Everything later sections read without importing it themselves comes from here: the standard
// modules, the data libraries under their short aliases, the core names, and `config`. For
// example, register_cn_index_tables in section 2 takes `Enum` from this section. `log` is bound
// last, once `logging` exists.
void section_1_shared_imports(rt::ModuleInit& s) {
    for (const char* m :
         {"os", "sys", "logging", "json", "threading", "warnings", "re", "glob", "yaml", "typing"})
        s.import_as(m, m);
    s.from_import("datetime", {"datetime", "timedelta", "timezone", "date"});
    s.from_import("typing", {"Optional", "Any", "Union", "Dict", "List", "Tuple", "Callable",
                             "Iterable", "Type", "TypeVar", "FrozenSet"});
    s.from_import("abc", {"ABC", "ABCMeta", "abstractmethod"});
    s.from_import("enum", {"Enum"});

    s.import_as("pandas", "pd");
    s.import_as("numpy", "np");
    s.import_as("akshare", "ak");
    s.import_as("baostock", "bs");
    s.import_as("efinance", "ef");
    s.import_as("mootdx2", "mootdx2");

    s.from_relative_import("core", kCoreNames);
    s.import_as("tavik.core", "config");
    bind_log(s);
}

void section_2_pool_tables_providers(rt::ModuleInit& s) {
    s.import_as("time", "time");
    s.from_import("abc", {"ABC", "abstractmethod"});
    s.import_as("pandas", "pd");
    bind_log(s);

    // Both loggers are set before register_tdx_pool runs, so the pool's set-up already logs at
    // these levels.
    py::object logging = s.get("logging");
    s.at();
    logging.attr("getLogger")("tdxpy").attr("setLevel")(logging.attr("CRITICAL"));
    s.at();
    logging.attr("getLogger")("mootdx2").attr("setLevel")(logging.attr("DEBUG"));

    register_tdx_pool(s);

    // pandas 3 copies on write: it has no such warning left, and deprecates
    // the option.
    s.at();
    // On pandas below 3, setting the option to None turns off the chained-assignment warning.
    if (rt::pandas_major(s.get("pd")) < 3)
        s.get("pd").attr("set_option")("mode.chained_assignment", py::none());
    // These two filters are installed after the pool is registered and before the shaping helpers
    // and providers are.
    ignore_resource_warning(s, nullptr, ".*tdxpy.*");
    ignore_resource_warning(s, ".*TrafficStatSocket.*", nullptr);

    register_tdx_shaping(s);
    register_cn_index_tables(s);
    register_ohlc_entry_points(s);
    register_instrument_codes(s);
    register_global_index_tables(s);
    register_em_request(s);
    register_provider_interfaces(s);
    register_index_snapshot_providers(s);
    register_yfinance_longport_snapshot_providers(s);
    register_statistics_providers(s);
    register_em_kline_url(s);
    register_em_klines(s);
    register_tdx_bar_helpers(s);
    register_index_history_providers(s);
    register_yfinance_longport_history_providers(s);
    register_us_history_providers(s);
    register_market_cache(s);
    register_breadth_provider(s);
    // Names enter the namespace in registration order, so `T` exists for the provider registry and
    // everything registered after it, but not for anything before.
    s.bind("T", s.get("TypeVar")("T"));
    register_provider_registry(s);
    register_index_tables(s);
    register_overview_api(s);
    // The colours and the CLI index table are bound before register_report, which comes last in
    // this section.
    register_report_colours(s);
    register_report_formatting(s);
    register_cli_market_indices(s);
    register_report(s);
}

void section_3_astock(rt::ModuleInit& s) {
    s.import_as("os", "os");
    s.import_as("time", "time");
    s.from_import("datetime", {"datetime", "timedelta", "timezone"});
    s.import_as("baostock", "bs");
    s.import_as("akshare", "ak");
    // The filter is installed before the mootdx names are imported in this section.
    ignore_resource_warning(s, ".*unclosed file.*mootdx.*config.json.*", nullptr);
    import_mootdx_names(s);
    s.import_as("atexit", "atexit");
    s.import_as("numpy", "np");
    s.import_as("pandas", "pd");
    bind_log(s);
    // The flag starts False on every load of the module.
    s.bind("_BS_LOGGED_IN", py::bool_(false));
    // The no-data classifier is registered ahead of the A-share subsystem.
    register_no_data_classifier(s);
    register_astock(s);
}

void section_4_hk(rt::ModuleInit& s) {
    s.import_as("os", "os");
    s.import_as("json", "json");
    s.from_import("datetime", {"datetime", "timedelta", "timezone"});
    s.import_as("pandas", "pd");
    s.import_as("numpy", "np");
    bind_log(s);
    register_hk(s);
}

void section_5_usa(rt::ModuleInit& s) {
    s.import_as("os", "os");
    s.import_as("json", "json");
    s.from_import("datetime", {"datetime", "timedelta", "timezone"});
    s.import_as("pandas", "pd");
    s.import_as("akshare", "ak");
    // yfinance is optional: without it the Yahoo Finance sources report the
    // missing package when they are used.
    try {
        s.import_as("yfinance", "yf");
    } catch (py::error_already_set& e) {
        // Only an ImportError is absorbed. Any other failure raised while importing yfinance still
        // fails the load.
        if (!e.matches(PyExc_ImportError)) throw;
        // A None `yf` stands in for the package in the namespace.
        s.bind("yf", py::none());
    }
    bind_log(s);
    register_usa(s);
}

void section_6_etf(rt::ModuleInit& s) {
    s.import_as("os", "os");
    s.import_as("json", "json");
    s.import_as("threading", "threading");
    s.from_import("datetime", {"datetime", "timedelta", "timezone"});
    s.import_as("pandas", "pd");
    s.import_as("numpy", "np");
    import_mootdx_names(s);
    bind_log(s);
    ignore_resource_warning(s, ".*unclosed file.*mootdx.*config.json.*", nullptr);
    register_etf(s);
}

void section_7_constituents_indicators(rt::ModuleInit& s) {
    s.import_as("os", "os");
    s.import_as("logging", "logging");
    s.from_import("enum", {"Enum"});
    s.import_as("pandas", "pd");
    s.import_as("yaml", "yaml");
    register_constituent_tables(s);
    register_constituent_functions(s);
    // A missing talib fails the load here, after the constituent functions are already registered.
    s.from_import("talib", {"MA_Type"});
    register_indicators(s);
}

void section_8_fear_greed(rt::ModuleInit& s) {
    s.from_import("enum", {"Enum"});
    register_stock_mark_type(s);
    register_fear_greed(s);
}

namespace {

// The order is fixed because each section reads names that earlier ones bound. If section 2 ran
// before section 1, `Enum` and `logging` would be unbound.
void run_sections(rt::ModuleInit& s) {
    section_1_shared_imports(s);
    section_2_pool_tables_providers(s);
    section_3_astock(s);
    section_4_hk(s);
    section_5_usa(s);
    section_6_etf(s);
    section_7_constituents_indicators(s);
    section_8_fear_greed(s);
}

}  // namespace

bool run_startup(py::module_ module) {
    rt::ModuleInit s(module);
    try {
        // The outside packages imported by the sections install signal
        // handlers, exception hooks, warnings filters and IPython callbacks of
        // their own (efinance's Ctrl-C handler ends the process with status
        // 0): each import runs as a dependency's, whose changes are taken out
        // when it has finished, also when the load fails.
        rt::ProcessHooks process_hooks(import_changes());
        // Every import made by the sections goes through these hooks until the pointer is cleared
        // again.
        s.import_through(&process_hooks);
        try {
            run_sections(s);
        } catch (...) {
            // The pointer is cleared on both paths before `process_hooks` leaves scope, so `s`
            // never keeps the address of the destroyed local.
            s.import_through(nullptr);
            throw;
        }
        s.import_through(nullptr);
        return true;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Any other C++ or Python exception becomes the pending Python error.
        rt::set_error_from_current_exception();
    }
    // The traceback entry is added only on the failure path, just before false is returned.
    s.add_traceback("init tavik.markets");
    return false;
}

}  // namespace tavik::markets
