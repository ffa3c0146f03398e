// The US market: the download manager's table (its sources, failure cache and
// dispatch as the download engine runs them) and the market class USA, the
// plain download entry for one US stock or index over a date window. USA logs
// nothing and catches no download error: the caller sees the manager's and the
// standardiser's errors as they are.
#include "tavik/markets/downloads/downloads.hpp"
#include "tavik/markets/usa/usa.hpp"

namespace tavik::markets {

namespace {

namespace d = downloads;
namespace u = usa;

#define USA_LOG "[USA DownloadManager] "

constexpr d::Source kSources[] = {
    {"TENCENT", "_download_with_tencent"},
    {"TIINGO", "_download_with_tiingo"},
    {"YFINANCE", "_download_with_yfinance"},
    {"STOCK_US_DAILY", "_download_with_stock_us_daily"},
    {"STOCK_US_HIST", "_download_with_stock_us_hist"},
};
constexpr const char* kPriority[] = {"TIINGO", "TENCENT", "YFINANCE"};

// The akshare symbol map, loaded on first use, and the Tencent symbol memo.
void symbol_memos(const rt::Call&, py::handle self) {
    self.attr("_symbol_map") = py::none();
    self.attr("_tencent_symbol_cache") = py::dict();
}

// The sources that also read a day written as eight digits (YYYYMMDD), the
// form akshare itself takes.
constexpr const char* kEightDigitReaders[] = {"STOCK_US_DAILY", "STOCK_US_HIST"};

bool reads_eight_digit_days(const rt::Call& c) {
    py::object providers = c.g(TK_NAME("DownloadProvider"));
    for (const char* member : kEightDigitReaders)
        if (rt::compare(c[4], providers.attr(member), Py_EQ)) return true;
    return false;
}

// Every US source reads its window as "%Y-%m-%d" with the start no later than
// the end, and the two akshare sources also read YYYYMMDD. A window the
// sources cannot read is the caller's mistake, refused here like an
// unreadable date, so that it never makes a source cool off for every caller
// sharing the failure cache. Automatic mode may reach any source, so there
// only the form they all read passes; a named source gets every form it reads.
void refuse_window_no_source_reads(const rt::Call& c) {
    py::object strptime = c.g(TK_NAME("datetime")).attr("strptime");
    bool eight_digits = reads_eight_digit_days(c);
    auto day = [&](const char* argument, py::handle text) {
        const char* format = "%Y-%m-%d";
        if (eight_digits && PyUnicode_GetLength(text.ptr()) == 8 &&
            u::truth(text.attr("isdigit")()))
            format = "%Y%m%d";
        try {
            return strptime(text, format);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            rt::Handling handling(e);
            rt::raise_from(PyExc_ValueError, u::fstr("Invalid ", argument, ": ", text), e);
        }
    };
    py::object start = day("start_date", c[2]);
    py::object end = day("end_date", c[3]);
    if (rt::compare(start, end, Py_GT))
        rt::raise(PyExc_ValueError,
                  u::fstr("start_date (", c[2], ") must be <= end_date (", c[3], ")"));
}

// A failing source cools off for 30 s per failure for its first two failures,
// then for the core's time-out doubled per further failure, at most a day.
// Past a thousand doublings every positive base is far beyond a day; the
// exponent stops there so that the product stays a finite float and the
// one-day cap holds for any count. Any DataFrame counts as delivered, an
// empty one too: the market class refuses it afterwards.
constexpr d::Market kUSA{
    .manager_class = "USADownloadFunctionManager",
    .manager_doc_init =
        "初始化下载函数管理器\n"
        "\n"
        "Args:\n"
        "    cache_dir: 缓存目录，用于存储失败记录\n",
    .init_checks_dir = true,
    .dir = d::Dir::DataDir,
    .cache_file = "usa_download_failure_cache.json",
    .functions_attr = "download_functions",
    .keys = d::Keys::Values,
    .sources = kSources,
    .priority = kPriority,
    .init_after_order = symbol_memos,

    .json = d::Json::Plain,
    .cooling = d::Cooling::Doubling,
    .exponent_cap = 1000,
    .doc_load = "加载失败记录缓存",
    .doc_save = "保存失败记录缓存",
    .doc_record = "记录下载函数失败",
    .doc_clear = "清除下载函数的失败记录",
    .doc_available = "检查下载函数是否可用（基于连续失败次数的指数退避）",
    .recorded = {d::Level::Info, "Recorded failure for {p} at {stamp}"},
    .cleared = {d::Level::Info, "Cleared failure record for {p}"},
    .cooling_off = {d::Level::Info,
                    "[USA] {p} is temporarily unavailable (last failed {elapsed} ago, count: "
                    "{count}, timeout: {timeout})"},
    .check_error = {d::Level::Warning, "Error checking provider availability: {error}"},

    .download_doc =
        "下载美股日K线数据\n"
        "\n"
        "指定提供者时只调用该提供者（即使处于失败冷却期）；自动模式按优先级依次尝试"
        "未处于冷却期的提供者，直到某个提供者返回 DataFrame。\n"
        "\n"
        "Returns:\n"
        "    (数据, 提供者名称)\n",
    .accept = d::Accept::Frame,
    .named = d::NamedError::WrapChained,
    .check_arguments = refuse_window_no_source_reads,
    .status_by_cooling = true,
    .blocked = "All USA download providers are temporarily blocked: {status}",
    .failed = "All download providers failed for {code}. Last error: {last_error}",
    .named_error = "Failed to download {code} using {p}: {type}: {error}",
    .error = {d::Level::Error, USA_LOG "{message}"},
    .started = {d::Level::Info,
                USA_LOG "Starting download for {code}, date range: {start} to {end}, provider: "
                        "{provider}"},
    .manual = {d::Level::Info, USA_LOG "Manual mode: using provider '{p}'"},
    .forced = {d::Level::Warning,
               USA_LOG "{p} was marked as failed within last 12 hours, but allowing forced retry "
                       "since provider was manually specified"},
    .named_calling = {d::Level::Debug, USA_LOG "Calling download function for provider '{p}'"},
    .named_checking = {d::Level::Debug, USA_LOG "Validating downloaded data from '{p}'"},
    .named_done = {d::Level::Info, USA_LOG "Successfully downloaded {code} using {p}: {rows} rows"},
    .named_no_data = {d::Level::Warning,
                      USA_LOG "Skip recording failure for {p} due to NO_DATA error: {error}"},
    .auto_started = {d::Level::Info, USA_LOG "Auto mode: checking available providers"},
    .auto_available = {d::Level::Info, USA_LOG "Available providers: {available}"},
    .paced_attempt = {d::Level::Info, USA_LOG "Auto mode: calling provider {i}/{n}: '{p}'"},
    .auto_done = {d::Level::Info,
                  USA_LOG "Successfully downloaded {code} using {p} (auto mode): {rows} rows"},
    .auto_no_data = {d::Level::Warning, USA_LOG
                     "Provider '{p}' reported NO_DATA for {code}. Skipping failure record."},
    .source_failed = {d::Level::Warning,
                      USA_LOG "Provider '{p}' failed ({i}/{n}): {type}: {error}. Trying next "
                              "provider..."},
};

#undef USA_LOG

py::object _normalize_end_date(rt::Call& c) { return d::normalized_end_date(c, c[1], "usa"); }

py::object get_k_data(rt::Call& c) {
    py::handle self = c[0];
    // Blanks around a code are no part of it: each source would ask its
    // service for the padded symbol and fail.
    py::object code = c[1].attr("strip")();
    py::handle start = c[2];
    py::object end = d::require_text(self.attr("_normalize_end_date")(c[3]));
    if (u::truth(code.attr("startswith")("us."))) code = code[py::slice(3, PY_SSIZE_T_MAX, 1)];
    py::object provider = d::chosen_provider(self, c[5], false);
    return d::by_period(c, self, c[4], code, start, end, provider, [&] {
        py::object table = d::manager_table(self, code, start, end, provider);
        py::object df = self.attr("_standardize_downloaded_data")(code, table, start, end);
        // The source table goes before the cleaning copies the frame.
        table = py::object();
        df = c.g(TK_NAME("clean_ohlc_data"))(df);
        if (u::truth(df.attr("empty"))) return df;
        return d::dated_index(c, df);
    });
}

}  // namespace

void register_usa(rt::ModuleInit& s) {
    rt::ClassDef manager("USADownloadFunctionManager");
    manager.doc("美股下载函数管理器，支持手动和自动切换");
    d::add_manager_init<kUSA>(manager);
    d::add_failure_cache_methods<kUSA>(manager);
    d::add_dispatch_methods<kUSA>(manager, s);
    u::add_tencent_source(manager);
    u::add_tiingo_source(manager);
    u::add_yfinance_source(manager, s);
    u::add_yfinance_cache_check(s);
    u::add_stock_us_hist_source(manager);
    u::add_stock_us_daily_source(manager);
    s.cls(manager);

    rt::ClassDef market("USA");
    market.base(s.get("OHLC"));
    market.method(
        d::market_init_def<kUSA>(s,
                                 "初始化USA类\n"
                                 "\n"
                                 "Args:\n"
                                 "    download_provider: 下载函数提供者，默认为自动切换模式\n"));
    market.method(rt::Def("_normalize_end_date", _normalize_end_date)
                      .arg("self")
                      .arg("end_date", rt::Check::Str)
                      .ann("str")
                      .returns("str")
                      .doc("美股时差处理：统一所有美股提供者的日期处理逻辑。"));
    market.staticmethod(d::rename_def());
    market.method(d::get_k_data_def(s, get_k_data, false, "纯粹的数据下载入口"));
    u::add_standardizer(market);
    s.cls(market);
}

}  // namespace tavik::markets
