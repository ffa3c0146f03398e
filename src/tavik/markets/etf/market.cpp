// The ETF market: the download manager's table (its sources, failure cache and
// dispatch as the download engine runs them) and the market class ETF, the
// plain download entry for one fund over a date window, daily or weekly, and
// the fund's net asset value per share from the TDX finance data. An instance
// owns its download manager, and with it its own EastMoney breaker; it
// remembers the first fund name a source reports.
#include <pybind11/numpy.h>

#include <utility>

#include "tavik/markets/downloads/downloads.hpp"
#include "tavik/markets/etf/etf.hpp"
#include "tavik/markets/module/download_arguments.hpp"

namespace tavik::markets {

namespace {

namespace d = downloads;
namespace e = etf;

constexpr d::Source kSources[] = {
    {"EFINANCE", "_download_with_efinance"},
    {"AKSHARE", "_download_with_akshare"},
    {"MOOTDX", "_download_with_mootdx"},
};
constexpr const char* kPriority[] = {"MOOTDX", "EFINANCE", "AKSHARE"};

// The fund-scale cache's place, kept on the manager though nothing reads it.
void scale_cache(const rt::Call& c, py::handle self) {
    self.attr("scale_cache_file") =
        c.g(TK_NAME("os"))
            .attr("path")
            .attr("join")(self.attr("cache_dir"), "etf_scale_cache.json");
    self.attr("scale_cache") = py::none();
}

// The akshare source's EastMoney breaker.
void eastmoney_breaker(const rt::Call&, py::handle self) {
    self.attr("_ak_em_consecutive_failures") = py::int_(0);
    self.attr("_ak_em_last_failure_time") = py::float_(0.0);
    rt::lock_renewed_in_child(self, TK_NAME("_ak_em_lock"), false);
}

// The TDX source takes the window, and answers only the bars inside it: bars
// after its end alone are no answer to it, which the next source may give.
// The others take only the code.
py::object call_source(const rt::Call& c, py::handle source, py::handle p, py::handle code) {
    if (rt::compare(py::str(p), c.g(TK_NAME("DownloadProvider")).attr("MOOTDX").attr("value"),
                    Py_EQ))
        return source(code, py::arg("start_date") = c[2], py::arg("end_date") = c[3]);
    return source(code);
}

// The fund's code as every source is given it ("sh.510300"). Codes of
// A-share indices and stocks are turned away before any source is asked,
// whether a source is named or not: a fund source would answer them with
// their bars as a fund's, or fail for them and cool off. The stock test is
// the core's, on the six digits.
py::object fund_code(const rt::Call& c, py::handle stock_code) {
    py::object code = exchange_code(c, stock_code);
    const char* kind = nullptr;
    if (!c.g(TK_NAME("mootdx_cn_index_symbol"))(code).is_none()) {
        kind = "index";
    } else {
        py::object digits = code[py::slice(3, PY_SSIZE_T_MAX, 1)];
        py::object is_a_stock_code = rt::import_from("tavik.core", TK_NAME("is_a_stock_code"));
        py::object is_etf_code = rt::import_from("tavik.core", TK_NAME("is_etf_code"));
        if (e::truth(is_a_stock_code(digits)) && !e::truth(is_etf_code(digits))) kind = "stock";
    }
    if (kind)
        rt::raise(PyExc_ValueError,
                  e::fstr("[ETF] Code ", rt::shown(stock_code), " is an A-share ", kind,
                          " code, not an ETF/Fund. Please query via AStock."));
    return code;
}

// A source cools off for its own time-out after its last failure, however
// often it failed; a damaged file or record leaves every source available. A
// named source's error is answered as RuntimeError "Failed <p>: <error>", and
// only the source that delivered loses its mark.
constexpr d::Market kETF{
    .manager_class = "ETFDownloadFunctionManager",
    .dir = d::Dir::Center,
    .cache_file = "etf_download_failure_cache.json",
    .functions_attr = "download_functions",
    .keys = d::Keys::Values,
    .sources = kSources,
    .priority = kPriority,
    .init_before_order = scale_cache,
    .init_after_order = eastmoney_breaker,

    .json = d::Json::Plain,
    .cooling = d::Cooling::Base,
    .doc_load = "加载失败记录缓存",
    .doc_save = "保存失败记录缓存",
    .doc_record = "记录下载函数失败",
    .doc_clear = "清除下载函数的失败记录",
    .doc_available = "检查下载函数是否可用（基于故障记录和超时）",
    .recorded = {d::Level::Info, "Recorded failure for {p} at {stamp}"},
    .cleared = {d::Level::Info, "Cleared failure record for {p}"},
    .cooling_off = {d::Level::Info,
                    "[ETF] {p} is temporarily unavailable (last failed {elapsed} ago, timeout: "
                    "{timeout})"},
    .check_error = {d::Level::Warning, "Error checking provider availability: {error}"},

    .call = call_source,
    .accept = d::Accept::Rows,
    .named = d::NamedError::Wrap,
    .source_code = fund_code,
    .blocked = "All ETF providers are temporarily blocked: {status}",
    .failed = "All available ETF providers failed for {code}: {notes}",
    .named_error = "Failed {p}: {error}",
    .forced = {d::Level::Warning,
               "{p} was marked as failed, but allowing forced retry as it was manually specified"},
    .attempt = {d::Level::Debug, "[ETF] Attempting download with {p} for {code}"},
    .auto_done = {d::Level::Debug, "[ETF] Successfully downloaded {code} via {p}"},
    .source_failed = {d::Level::Warning, "[ETF] {p} failed for {code}: {error}"},
    .source_empty = {d::Level::Warning, "[ETF] {p} returned empty data for {code}"},
};

py::object etf_init(rt::Call& c) {
    c[0].attr("stock_name") = py::str("");
    d::init_market(c, kETF);
    return py::none();
}

py::object rename(rt::Call& c) { return py::str("{}-{}").format(c[1], c[0].attr("stock_name")); }

// The first fund name a table carries, kept for the life of the instance.
void remember_name(py::handle self, py::handle data) {
    if (e::truth(self.attr("stock_name")) || e::truth(data.attr("empty"))) return;
    for (const char* column : {"股票名称", "基金简称"}) {
        if (!e::has_column(data, column)) continue;
        // The first cell as iloc gives it: an object column's cell is the
        // object itself.
        py::str label(column);
        py::object cells = rt::FrameColumns(data).values(label);
        self.attr("stock_name") = py::isinstance<py::array>(cells) && rt::numpy_kind(cells) == 'O'
                                      ? rt::item(cells, 0)
                                      : py::object(data[label].attr("iloc")[py::int_(0)]);
        return;
    }
}

py::object get_k_data(rt::Call& c) {
    py::handle self = c[0];
    py::handle code = c[1];
    py::handle start = c[2];
    py::object end = d::normalized_end_date(c, c[3], "cn", true);
    py::object provider = d::chosen_provider(self, c[5], false);
    return d::by_period(c, self, c[4], code, start, end, provider, [&] {
        py::object data = d::manager_table(self, code, start, end, provider, true);
        // A named source may hand back None for a fund it does not know: that
        // is a download without rows, like an empty table.
        if (data.is_none()) data = c.g(TK_NAME("pd")).attr("DataFrame")();
        remember_name(self, data);
        py::object df = self.attr("_standardize_downloaded_data")(code, data, start, end);
        // The source table goes before the cleaning copies the frame.
        data = py::object();
        if (e::truth(df.attr("empty"))) return df;
        // The renamed copy is all the cleaning needs: the frame it was made
        // from goes first.
        py::object named = d::dated_index(c, std::move(df), true);
        return py::object(c.g(TK_NAME("clean_ohlc_data"))(named));
    });
}

// A debug line for a get_scale that gives up: the answer is then {}.
void scale_failed(const rt::Call& c, py::handle stock_code, const py::error_already_set& err) {
    rt::log(c, TK_NAME("debug"),
            e::fstr("[ETF] get_scale failed for ", rt::shown(stock_code), ": ", err.value()));
}

// Net asset value per share from the TDX finance table, asked of mootdx2 by
// the fund's six digits (from which it takes the exchange): a code it would
// take for another exchange's is refused before any client is made. A client
// built here is closed again: nothing else holds it.
py::object get_scale(rt::Call& c) {
    py::handle self = c[0];
    py::handle stock_code = c[1];
    py::object code;
    try {
        code = c.g(TK_NAME("_mootdx_symbol"))(stock_code, py::str("stock_code"));
    } catch (py::error_already_set& err) {
        if (!rt::is_exception(err)) throw;
        rt::Handling handling(err);
        scale_failed(c, stock_code, err);
        return py::dict();
    }
    py::object client = e::as_py(c[2]);
    bool own_client = client.is_none();
    if (own_client) {
        c.g(TK_NAME("_ensure_mootdx_settings"))();
        client = rt::import_from("mootdx2.quotes", TK_NAME("Quotes"))
                     .attr("factory")(py::arg("market") = "std");
        // Paced as the shared client is, whatever the wall clock does.
        c.g(TK_NAME("_pace_on_monotonic_clock"))(client);
    }

    py::object result = py::dict();
    try {
        py::object finance = client.attr("finance")(code);
        if (!e::no_rows(finance) && e::has_column(finance, "meigujingzichan")) {
            py::handle float_type(reinterpret_cast<PyObject*>(&PyFloat_Type));
            py::object nav =
                float_type(finance[py::str("meigujingzichan")].attr("iloc")[py::int_(0)]);
            if (rt::compare(nav, py::int_(0), Py_GT)) {
                py::dict scale;
                scale["nav"] = nav;
                scale["updated_date"] = py::str("finance_nav");
                py::object name = self.attr("stock_name");
                scale["name"] = e::truth(name) ? name : e::as_py(stock_code);
                result = scale;
            }
        }
    } catch (py::error_already_set& err) {
        if (!rt::is_exception(err)) throw;
        rt::Handling handling(err);
        scale_failed(c, stock_code, err);
    }
    if (own_client) {
        try {
            py::object close = rt::getattr_opt(client, TK_NAME("close"));
            if (close && !close.is_none()) close();
        } catch (py::error_already_set& err) {
            if (!rt::is_exception(err)) throw;
        }
    }
    return result;
}

}  // namespace

void register_etf(rt::ModuleInit& s) {
    rt::ClassDef manager("ETFDownloadFunctionManager");
    manager.doc("下载函数管理器，支持手动和自动切换");
    d::add_manager_init<kETF>(manager);
    e::add_efinance_source(manager);
    e::add_akshare_source(manager);
    e::add_tdx_source(manager);
    d::add_failure_cache_methods<kETF>(manager);
    d::add_dispatch_methods<kETF>(manager, s);
    e::add_manager_get_scale(manager);
    s.cls(manager);

    rt::ClassDef market("ETF");
    market.base(s.get("OHLC"));
    market.attr("name_file_lock", s.get("threading").attr("Lock")());
    market.method(d::market_init_def(s, etf_init, nullptr));
    market.method(rt::Def("rename", rename).arg("self").arg("name").returns("str"));
    market.method(rt::Def("get_scale", get_scale)
                      .arg("self")
                      .arg("stock_code", rt::Check::Str)
                      .ann("str")
                      .arg("client", py::none())
                      .returns("Dict")
                      .doc("获取 ETF 的最新规模和净值数据 (通过 mootdx finance 接口)"));
    market.method(d::get_k_data_def(s, get_k_data, false, "纯粹的数据下载入口"));
    e::add_standardizer(market);
    py::object etf = s.cls(market);
    // Made anew in a forked child, as a thread of the parent may hold it there.
    rt::lock_renewed_in_child(etf, TK_NAME("name_file_lock"), false);
    s.bind("DownloadFunctionManager", s.get("ETFDownloadFunctionManager"));
}

}  // namespace tavik::markets
