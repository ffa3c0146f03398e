// The Hong Kong market: the download manager's table (its sources, failure
// cache and dispatch as the download engine runs them) and the market class
// HK, the plain download entry for one stock over a date window, daily or
// weekly. It keeps nothing between calls; the only file a call can write is
// its manager's failure cache.
#include "tavik/markets/downloads/downloads.hpp"
#include "tavik/markets/hk/hk.hpp"

namespace tavik::markets {

namespace {

namespace d = downloads;

// The source map also names automatic mode, and the Futu entry, which is
// switched off, so that naming either is answered by its routine.
constexpr d::Source kSources[] = {
    {"AUTO", "_download_auto"},
    {"TENCENT", "_download_tencent"},
    {"AKSHARE", "_download_akshare"},
    {"STOCK_HK_HIST", "_download_stock_hk_hist"},
    {"STOCK_HK_DAILY", "_download_stock_hk_daily"},
    {"FUTU", "_download_futu"},
    {"LONGPORT", "_download_longport"},
};
constexpr const char* kPriority[] = {"TENCENT", "LONGPORT", "STOCK_HK_HIST", "STOCK_HK_DAILY"};

py::object source_code(const rt::Call&, py::handle stock_code) { return hk::hk_code(stock_code); }

// A source cools off for the core's base time-out however often it failed,
// and answers (table, provider tag). The manager paces nothing itself: the
// Tencent source paces its own requests.
constexpr d::Market kHK{
    .manager_class = "HKDownloadFunctionManager",
    .dir = d::Dir::Center,
    .cache_file = "hk_download_failure_cache.json",
    .functions_attr = "provider_map",
    .keys = d::Keys::Members,
    .sources = kSources,
    .priority = kPriority,

    .json = d::Json::Plain,
    .cooling = d::Cooling::Base,
    .cooling_off = {d::Level::Info,
                    "[HK] {p} is temporarily unavailable (last failed {elapsed} ago, timeout: "
                    "{timeout})"},

    .auto_method = true,
    .paced = false,
    .source_answers_pair = true,
    .accept = d::Accept::TableRows,
    .named = d::NamedError::Reraise,
    .source_code = source_code,
    .blocked = "All HK providers are temporarily blocked: {status}",
    .failed = "所有港股下载提供者均失败: {notes}",
    .forced = {d::Level::Warning, "Forced retry for HK {p}"},
    .attempt = {d::Level::Debug, "[HK] Attempting download with {p} for {code}"},
    .auto_done = {d::Level::Debug, "[HK] Successfully downloaded {code} via {p}"},
    .source_failed = {d::Level::Warning, "[HK] {p} failed for {code}: {error}"},
    .source_empty = {d::Level::Warning, "[HK] {p} returned empty data for {code}"},
};

py::object get_k_data(rt::Call& c) {
    py::handle self = c[0];
    // Blanks around a code are no part of it; the manager reads the code
    // itself for its sources.
    py::object code = c[1].attr("strip")();
    py::handle start = c[2];
    py::object end = d::normalized_end_date(c, c[3], "hk");
    py::object provider = d::chosen_provider(self, c[5], false);
    return d::logging_download_errors(c, "HK", code, [&] {
        return d::by_period(c, self, c[4], code, start, end, provider, [&] {
            py::object data = d::manager_table(self, code, start, end, provider);
            py::object df = self.attr("_standardize_downloaded_data")(code, data, start, end);
            // The source table goes before the cleaning copies the frame.
            data = py::object();
            if (rt::truth(df.attr("empty"))) return df;
            return py::object(c.g(TK_NAME("clean_ohlc_data"))(d::dated_index(c, df)));
        });
    });
}

}  // namespace

void register_hk(rt::ModuleInit& s) {
    rt::ClassDef manager("HKDownloadFunctionManager");
    manager.doc("港股下载函数管理器");
    d::add_manager_init<kHK>(manager);
    d::add_failure_cache_methods<kHK>(manager);
    d::add_dispatch_methods<kHK>(manager, s);
    hk::add_akshare_sources(manager);
    hk::add_longport_source(manager, s);
    hk::add_tencent_source(manager, s);
    s.cls(manager);

    rt::ClassDef market("HK");
    market.base(s.get("OHLC")).doc("港股数据提供类");
    market.method(
        d::market_init_def<kHK>(s,
                                "初始化HK类\n"
                                "\n"
                                "Args:\n"
                                "    download_provider: 下载函数提供者，默认为自动切换模式\n"));
    market.staticmethod(d::rename_def());
    market.method(d::get_k_data_def(s, get_k_data, false, "纯粹的数据下载入口"));
    hk::add_standardizer(market);
    s.cls(market);
}

}  // namespace tavik::markets
