// The A-share market: the download manager's table (its sources, failure
// cache and dispatch as the download engine runs them) and the market class
// AStock, the plain download entry for one stock or index over a date window.
// It keeps no K-line cache of its own (the core's OHLC retrieval does); the
// only file a call can write is the manager's failure cache.
#include "tavik/markets/astock/astock.hpp"
#include "tavik/markets/downloads/downloads.hpp"
#include "tavik/markets/module/download_arguments.hpp"

namespace tavik::markets {

namespace {

namespace a = astock;
namespace d = downloads;

constexpr d::Source kSources[] = {
    {"BAOSTOCK", "_download_with_baostock"},
    {"AKSHARE", "_download_with_akshare"},
    {"MOOTDX", "_download_with_mootdx"},
};
constexpr const char* kPriority[] = {"MOOTDX", "BAOSTOCK", "AKSHARE"};

constexpr d::Market kAStock{
    .manager_class = "AStockDownloadFunctionManager",
    .manager_doc_init =
        "初始化A股下载管理器\n"
        "\n"
        "Args:\n"
        "    cache_dir: 失败缓存目录，默认取环境变量 TAVIK_CENTER，未设置时为 /tmp\n",
    .init_checks_dir = true,
    .dir = d::Dir::Center,
    .cache_file = "astock_download_failure_cache.json",
    .functions_attr = "download_functions",
    .keys = d::Keys::Values,
    .sources = kSources,
    .priority = kPriority,

    .json = d::Json::Core,
    .cooling = d::Cooling::Doubling,
    .bypass = "TAVIK_ASTOCK_IGNORE_FAILURE_CACHE",
    .dict_ann = "dict",
    .annotates_none = true,
    .doc_load = "加载失败缓存",
    .doc_save = "保存失败缓存",
    .doc_record = "记录提供者失败",
    .doc_clear = "清除提供者失败记录",
    .doc_available = "检查提供者是否可用（未处于失败冷却期）",
    .recorded = {d::Level::Info, "Recorded failure for {p} at {stamp}"},
    .cooling_off = {d::Level::Info,
                    "[AStock] {p} is temporarily unavailable (last failed {elapsed} ago, count: "
                    "{count}, timeout: {timeout})"},
    .check_error = {d::Level::Warning, "Error checking provider availability: {error}"},

    .download_doc =
        "下载A股日K线数据\n"
        "\n"
        "指定提供者时只调用该提供者（即使处于失败冷却期）；自动模式按优先级依次尝试"
        "未处于冷却期的提供者。\n"
        "\n"
        "Returns:\n"
        "    (数据, 提供者名称)\n",
    .download_returns = "Tuple[Optional[pd.DataFrame], str]",
    .answer_name = "table",
    .accept = d::Accept::Rows,
    .success_clears_all = true,
    .named_clears_first = true,
    .named = d::NamedError::Reraise,
    .source_code = exchange_code,
    .status_separator = "; ",
    .blocked = "所有A股下载提供者均失败: {status}",
    .failed = "所有A股下载提供者均失败: {notes}",
    .forced = {d::Level::Warning, "Forced retry for AStock {p}"},
};

const char* const kOhlcv[] = {"open", "high", "low", "close", "volume"};

py::object get_k_data(rt::Call& c) {
    py::handle self = c[0];
    // Blanks around a code are no part of it: the sources' own tests of index
    // or stock read them differently (a blank before "sh.000001" made the TDX
    // source take it for the stock 000001).
    py::object stock_code = c[1].attr("strip")();
    py::handle start_date = c[2];
    py::handle end_date = c[3];
    py::object provider = d::chosen_provider(self, c[5], true);

    py::object data = d::logging_download_errors(c, "AStock", stock_code, [&] {
        return d::manager_table(self, stock_code, start_date, end_date, provider);
    });

    py::object pd = c.g(TK_NAME("pd"));
    if (a::no_rows(data)) return pd.attr("DataFrame")();
    py::object df =
        self.attr("_standardize_downloaded_data")(stock_code, data, start_date, end_date);
    // The source table is not needed any more: its memory goes before the
    // float frame is built.
    data = py::object();
    if (a::truth(df.attr("empty"))) return df;

    // Every cell as a float, the empty text as missing; rows with a missing
    // value dropped.
    df = rt::floats_without_missing(pd, df, c.g(TK_NAME("np")).attr("nan"), kOhlcv);
    return c.g(TK_NAME("clean_ohlc_data"))(d::dated_index(c, df));
}

}  // namespace

void register_astock(rt::ModuleInit& s) {
    rt::ClassDef manager("AStockDownloadFunctionManager");
    manager.doc(
        "A股下载函数管理器：按提供者名称或优先级（mootdx → baostock → "
        "akshare）下载日K线，并以失败缓存让失败的提供者冷却");
    d::add_manager_init<kAStock>(manager);
    d::add_failure_cache_methods<kAStock>(manager);
    d::add_dispatch_methods<kAStock>(manager, s);
    a::add_tdx_source(manager);
    a::add_baostock_source(manager, s);
    a::add_akshare_source(manager);
    s.cls(manager);

    rt::ClassDef market("AStock");
    market.base(s.get("OHLC"));
    market.method(
        d::market_init_def<kAStock>(s,
                                    "初始化AStock类\n"
                                    "\n"
                                    "Args:\n"
                                    "    download_provider: 下载函数提供者，默认为自动切换模式\n"));
    market.staticmethod(d::rename_def());
    market.method(d::get_k_data_def(
        s, get_k_data, true, "纯粹的数据下载入口，不处理缓存逻辑(由 core.get_any_ohlc 统一处理)"));
    a::add_standardizer(market);
    s.cls(market);
}

}  // namespace tavik::markets
