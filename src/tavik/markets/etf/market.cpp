// The ETF market class: the plain download entry for one fund over a date
// window, daily or weekly, and the fund's net asset value per share from the
// TDX finance data. An instance owns its download manager, and with it its
// own EastMoney breaker; it remembers the first fund name a source reports.
#include "tavik/markets/etf/etf.hpp"

namespace tavik::markets {

namespace {

namespace e = etf;

py::object etf_init(rt::Call& c) {
    py::handle self = c[0];
    self.attr("stock_name") = py::str("");
    self.attr("download_provider") = c[1];
    self.attr("download_manager") = c.g(TK_NAME("ETFDownloadFunctionManager"))();
    return py::none();
}

py::object rename(rt::Call& c) { return py::str("{}-{}").format(c[1], c[0].attr("stock_name")); }

// The first fund name a table carries, kept for the life of the instance.
void remember_name(py::handle self, py::handle data) {
    if (e::truth(self.attr("stock_name")) || e::truth(data.attr("empty"))) return;
    for (const char* column : {"股票名称", "基金简称"}) {
        if (!e::has_column(data, column)) continue;
        self.attr("stock_name") = data[py::str(column)].attr("iloc")[py::int_(0)];
        return;
    }
}

py::object daily(rt::Call& c, py::handle end_date, py::handle provider) {
    py::handle self = c[0];
    py::handle stock_code = c[1];
    py::handle start_date = c[2];
    py::object result =
        self.attr("download_manager")
            .attr("download")(stock_code, py::arg("start_date") = start_date,
                              py::arg("end_date") = end_date, py::arg("provider") = provider);
    // A named source may hand back None for a fund it does not know: that is
    // a download without rows, like an empty table.
    py::object data = rt::unpack(result, 2)[0];
    if (data.is_none()) data = c.g(TK_NAME("pd")).attr("DataFrame")();
    remember_name(self, data);

    py::object df =
        self.attr("_standardize_downloaded_data")(stock_code, data, start_date, end_date);
    if (e::truth(df.attr("empty"))) return df;
    py::object pd = c.g(TK_NAME("pd"));
    if (!py::isinstance(df.attr("index"), pd.attr("DatetimeIndex"))) {
        try {
            df.attr("index") = rt::to_datetime_mixed(pd, df.attr("index"));
        } catch (py::error_already_set& err) {
            if (!rt::is_exception(err)) throw;
        }
    }
    df = df.attr("rename_axis")(py::arg("index") = "Date");
    return c.g(TK_NAME("clean_ohlc_data"))(df);
}

py::object get_k_data(rt::Call& c) {
    py::handle self = c[0];
    py::object end_date = c.g(TK_NAME("normalize_market_end_date"))(c[3], "cn");
    if (!end_date.is_none() && !PyUnicode_CheckExact(end_date.ptr()))
        rt::raise(PyExc_TypeError,
                  py::str("Expected str, got {}").format(Py_TYPE(end_date.ptr())->tp_name));
    py::object provider =
        e::truth(c[5]) ? e::as_py(c[5]) : py::object(self.attr("download_provider"));

    py::object period_type = c.g(TK_NAME("Period"));
    py::handle period = c[4];
    if (rt::compare(period, period_type.attr("DAILY"), Py_EQ)) return daily(c, end_date, provider);
    if (rt::compare(period, period_type.attr("WEEKLY"), Py_EQ)) {
        py::object days =
            self.attr("get_k_data")(c[1], c[2], end_date, period_type.attr("DAILY"), provider);
        return c.g(TK_NAME("generate_weekly_tavik"))(days.attr("reset_index")());
    }
    rt::raise(PyExc_NotImplementedError, e::fstr("Unsupported period ", period));
}

// Net asset value per share from the TDX finance table. A client built here is
// closed again: nothing else holds it.
py::object get_scale(rt::Call& c) {
    py::handle self = c[0];
    py::handle stock_code = c[1];
    py::object client = e::as_py(c[2]);
    bool own_client = client.is_none();
    if (own_client)
        client = rt::import_from("mootdx2.quotes", TK_NAME("Quotes"))
                     .attr("factory")(py::arg("market") = "std");

    py::object result = py::dict();
    try {
        py::object code = c.g(TK_NAME("normalize_stock_code"))(stock_code);
        if (rt::contains(code, py::str("."))) code = code.attr("rsplit")(".", 1)[py::int_(-1)];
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
        rt::log(c, TK_NAME("debug"),
                e::fstr("[ETF] get_scale failed for ", stock_code, ": ", err.value()));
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
    e::add_manager_init(manager);
    e::add_efinance_source(manager);
    e::add_akshare_source(manager);
    e::add_tdx_source(manager);
    e::add_failure_cache_methods(manager);
    e::add_dispatch_method(manager, s);
    e::add_manager_get_scale(manager);
    s.cls(manager);

    rt::ClassDef market("ETF");
    market.base(s.get("OHLC"));
    market.attr("name_file_lock", s.get("threading").attr("Lock")());
    market.method(rt::Def("__init__", etf_init)
                      .arg("self")
                      .arg("download_provider", s.get("DownloadProvider").attr("AUTO"))
                      .ann("DownloadProvider"));
    market.method(rt::Def("rename", rename).arg("self").arg("name").returns("str"));
    market.method(rt::Def("get_scale", get_scale)
                      .arg("self")
                      .arg("stock_code", rt::Check::Str)
                      .ann("str")
                      .arg("client", py::none())
                      .returns("Dict")
                      .doc("获取 ETF 的最新规模和净值数据 (通过 mootdx finance 接口)"));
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
    e::add_standardizer(market);
    s.cls(market);
    s.bind("DownloadFunctionManager", s.get("ETFDownloadFunctionManager"));
}

}  // namespace tavik::markets
