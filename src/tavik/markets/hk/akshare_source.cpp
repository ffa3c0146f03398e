// The akshare sources of Hong Kong stocks, and the Futu entry, which is
// switched off. stock_hk_hist is asked for the window (under two provider
// values, AKSHARE and STOCK_HK_HIST, that differ only in their tag);
// stock_hk_daily answers the whole history, which is cut to the window here.
#include "tavik/markets/hk/hk.hpp"

namespace tavik::markets::hk {

namespace {

// stock_hk_hist takes its dates as YYYYMMDD.
py::object compact(py::handle date) { return date.attr("replace")("-", ""); }

py::object stock_hk_hist(rt::Call& c) {
    py::object ak = py::module_::import("akshare");
    py::object code = clean_code(c[1]);
    return ak.attr("stock_hk_hist")(py::arg("symbol") = code, py::arg("start_date") = compact(c[2]),
                                    py::arg("end_date") = compact(c[3]),
                                    py::arg("period") = "daily", py::arg("adjust") = "qfq");
}

py::object _download_akshare(rt::Call& c) { return py::make_tuple(stock_hk_hist(c), "akshare"); }

py::object _download_stock_hk_hist(rt::Call& c) {
    return py::make_tuple(stock_hk_hist(c), "stock_hk_hist");
}

py::object _download_stock_hk_daily(rt::Call& c) {
    py::object ak = py::module_::import("akshare");
    py::object code = clean_code(c[1]);
    py::object df = ak.attr("stock_hk_daily")(py::arg("symbol") = code, py::arg("adjust") = "qfq");
    if (!truth(df.attr("empty"))) {
        py::object pd = c.g(TK_NAME("pd"));
        py::str column("date");
        py::dict dates;
        dates[column] = rt::to_datetime_mixed(pd, item(df, column));
        df = df.attr("assign")(**dates);
        py::object date = item(df, column);
        py::object mask = rt::rich_compare(date, c[2], Py_GE) & rt::rich_compare(date, c[3], Py_LE);
        df = item(df.attr("loc"), mask);
    }
    return py::make_tuple(df, "stock_hk_daily");
}

py::object _download_futu(rt::Call&) {
    rt::raise(PyExc_NotImplementedError, "Futu API 目前在 HK Provider 中已禁用");
}

}  // namespace

void add_akshare_sources(rt::ClassDef& cls) {
    cls.method(window_method("_download_akshare", _download_akshare));
    cls.method(window_method("_download_stock_hk_hist", _download_stock_hk_hist));
    cls.method(window_method("_download_stock_hk_daily", _download_stock_hk_daily));
    cls.method(window_method("_download_futu", _download_futu));
}

}  // namespace tavik::markets::hk
