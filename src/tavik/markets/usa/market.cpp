// The US market class USA: the plain download entry for one US stock or index
// over a date window. It logs nothing and catches no download error: the
// caller sees the manager's and the standardiser's errors as they are.
#include "tavik/markets/usa/usa.hpp"

namespace tavik::markets {

namespace {

namespace u = usa;

py::object usa_init(rt::Call& c) {
    py::handle self = c[0];
    self.attr("download_provider") = c[1];
    self.attr("download_manager") = c.g(TK_NAME("USADownloadFunctionManager"))();
    return py::none();
}

// The end date must stay text (or None) after the core's normalisation.
py::object require_text(py::object value) {
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr()))
        rt::raise(PyExc_TypeError, u::fstr("Expected str, got ", u::type_name(value)));
    return value;
}

py::object _normalize_end_date(rt::Call& c) {
    return require_text(c.g(TK_NAME("normalize_market_end_date"))(c[1], "usa"));
}

py::object rename(rt::Call& c) { return py::reinterpret_borrow<py::object>(c[0]); }

py::object get_k_data(rt::Call& c) {
    py::handle self = c[0];
    py::object code = py::reinterpret_borrow<py::object>(c[1]);
    py::handle start = c[2];
    py::handle period = c[4];
    py::object end = require_text(self.attr("_normalize_end_date")(c[3]));
    if (u::truth(code.attr("startswith")("us."))) code = code[py::slice(3, PY_SSIZE_T_MAX, 1)];
    py::object provider = u::truth(c[5]) ? py::reinterpret_borrow<py::object>(c[5])
                                         : py::object(self.attr("download_provider"));

    py::object periods = c.g(TK_NAME("Period"));
    if (rt::compare(period, periods.attr("DAILY"), Py_EQ)) {
        py::object result =
            self.attr("download_manager").attr("download")(code, start, end, provider);
        py::object table = rt::unpack(result, 2)[0];
        py::object df = self.attr("_standardize_downloaded_data")(code, table, start, end);
        df = c.g(TK_NAME("clean_ohlc_data"))(df);
        if (!u::truth(df.attr("empty"))) {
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
        }
        return df;
    }
    if (rt::compare(period, periods.attr("WEEKLY"), Py_EQ)) {
        py::object daily =
            self.attr("get_k_data")(code, start, end, periods.attr("DAILY"), provider);
        return c.g(TK_NAME("generate_weekly_tavik"))(daily.attr("reset_index")());
    }
    rt::raise(PyExc_NotImplementedError, u::fstr("Unsupported period ", period));
}

}  // namespace

void register_usa(rt::ModuleInit& s) {
    rt::ClassDef manager("USADownloadFunctionManager");
    manager.doc("美股下载函数管理器，支持手动和自动切换");
    u::add_failure_cache_methods(manager);
    u::add_dispatch_method(manager, s);
    u::add_tencent_source(manager);
    u::add_tiingo_source(manager);
    u::add_yfinance_source(manager);
    u::add_stock_us_hist_source(manager);
    u::add_stock_us_daily_source(manager);
    s.cls(manager);

    py::object providers = s.get("DownloadProvider");
    rt::ClassDef market("USA");
    market.base(s.get("OHLC"));
    market.method(rt::Def("__init__", usa_init)
                      .arg("self")
                      .arg("download_provider", providers.attr("AUTO"))
                      .ann("DownloadProvider")
                      .doc("初始化USA类\n"
                           "\n"
                           "Args:\n"
                           "    download_provider: 下载函数提供者，默认为自动切换模式\n"));
    market.method(rt::Def("_normalize_end_date", _normalize_end_date)
                      .arg("self")
                      .arg("end_date", rt::Check::Str)
                      .ann("str")
                      .returns("str")
                      .doc("美股时差处理：统一所有美股提供者的日期处理逻辑。"));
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
    u::add_standardizer(market);
    s.cls(market);
}

}  // namespace tavik::markets
