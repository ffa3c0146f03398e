// The Hong Kong market class HK: the plain download entry for one stock over a
// date window, daily or weekly. It keeps nothing between calls; the only file
// a call can write is its manager's failure cache.
#include "tavik/markets/hk/hk.hpp"

namespace tavik::markets {

namespace {

using hk::fstr;
using hk::truth;

py::object hk_init(rt::Call& c) {
    py::handle self = c[0];
    self.attr("download_provider") = c[1];
    self.attr("download_manager") = c.g(TK_NAME("HKDownloadFunctionManager"))();
    return py::none();
}

py::object rename(rt::Call& c) { return py::reinterpret_borrow<py::object>(c[0]); }

py::object daily_or_weekly(rt::Call& c, py::handle end_date, py::handle provider) {
    py::handle self = c[0];
    py::handle stock_code = c[1];
    py::handle start_date = c[2];
    py::handle period = c[4];
    py::object periods = c.g(TK_NAME("Period"));
    py::object df;
    if (rt::compare(period, periods.attr("DAILY"), Py_EQ)) {
        py::object result = self.attr("download_manager")
                                .attr("download")(stock_code, start_date, end_date, provider);
        py::object data = rt::unpack(result, 2)[0];
        df = self.attr("_standardize_downloaded_data")(stock_code, data, start_date, end_date);
    } else if (rt::compare(period, periods.attr("WEEKLY"), Py_EQ)) {
        py::object daily_df = self.attr("get_k_data")(
            stock_code, start_date, end_date, c.g(TK_NAME("Period")).attr("DAILY"), provider);
        return c.g(TK_NAME("generate_weekly_tavik"))(daily_df.attr("reset_index")());
    } else {
        rt::raise(PyExc_NotImplementedError, fstr("Unsupported period ", period));
    }

    if (!truth(df.attr("empty"))) {
        py::object pd = c.g(TK_NAME("pd"));
        py::object index = df.attr("index");
        if (!py::isinstance(index, pd.attr("DatetimeIndex"))) {
            try {
                df.attr("index") = rt::to_datetime_mixed(pd, index);
            } catch (py::error_already_set& e) {
                if (!rt::is_exception(e)) throw;
            }
        }
        df.attr("index").attr("name") = "Date";
        df = c.g(TK_NAME("clean_ohlc_data"))(df);
    }
    return df;
}

py::object get_k_data(rt::Call& c) {
    py::handle self = c[0];
    py::handle stock_code = c[1];
    py::object end_date = c.g(TK_NAME("normalize_market_end_date"))(c[3], "hk");
    // The end date goes on as text; None is left to the next text check.
    if (!end_date.is_none() && !PyUnicode_CheckExact(end_date.ptr()))
        rt::raise(PyExc_TypeError, fstr("Expected str, got ", rt::type_name(end_date)));
    py::object provider = truth(c[5]) ? py::reinterpret_borrow<py::object>(c[5])
                                      : py::object(self.attr("download_provider"));
    try {
        return daily_or_weekly(c, end_date, provider);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("error"),
                fstr("Failed to download HK data for ", stock_code, ": ", e.value()));
        throw;
    }
}

}  // namespace

void register_hk(rt::ModuleInit& s) {
    rt::ClassDef manager("HKDownloadFunctionManager");
    manager.doc("港股下载函数管理器");
    hk::add_failure_cache_methods(manager);
    hk::add_dispatch_methods(manager, s);
    hk::add_akshare_sources(manager);
    hk::add_longport_source(manager);
    hk::add_tencent_source(manager, s);
    s.cls(manager);

    rt::ClassDef market("HK");
    market.base(s.get("OHLC")).doc("港股数据提供类");
    market.method(rt::Def("__init__", hk_init)
                      .arg("self")
                      .arg("download_provider", s.get("DownloadProvider").attr("AUTO"))
                      .ann("DownloadProvider")
                      .doc("初始化HK类\n"
                           "\n"
                           "Args:\n"
                           "    download_provider: 下载函数提供者，默认为自动切换模式\n"));
    market.staticmethod(rt::Def("rename", rename).arg("name"));
    market.method(rt::Def("get_k_data", get_k_data)
                      .arg("self")
                      .arg("stock_code", rt::Check::Str)
                      .ann("str")
                      .arg("start_date", rt::Check::Str)
                      .ann("str")
                      .arg("end_date", rt::Check::Str)
                      .ann("str")
                      .arg("period", s.get("Period").attr("DAILY"))
                      .ann("Period")
                      .arg("download_provider", py::none())
                      .ann("Optional[DownloadProvider]")
                      .arg("storage_symbol", py::none())
                      .ann("Optional[str]")
                      .returns("pd.DataFrame")
                      .doc("纯粹的数据下载入口"));
    hk::add_standardizer(market);
    s.cls(market);
}

}  // namespace tavik::markets
