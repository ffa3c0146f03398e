// The A-share market class AStock: the plain download entry for one stock or
// index over a date window. It keeps no K-line cache of its own (the core's
// OHLC retrieval does); the only file a call can write is the manager's
// failure cache.
#include "tavik/markets/astock/astock.hpp"

namespace tavik::markets {

namespace {

namespace a = astock;

const char* const kOhlcv[] = {"open", "high", "low", "close", "volume"};

py::object astock_init(rt::Call& c) {
    py::handle self = c[0];
    self.attr("download_provider") = c[1];
    self.attr("download_manager") = c.g(TK_NAME("AStockDownloadFunctionManager"))();
    return py::none();
}

py::object rename(rt::Call& c) { return py::reinterpret_borrow<py::object>(c[0]); }

using rt::unpack_pair;

py::object get_k_data(rt::Call& c) {
    py::handle self = c[0];
    py::handle stock_code = c[1];
    py::handle start_date = c[2];
    py::handle end_date = c[3];
    py::object provider = c[5].is_none() ? py::object(self.attr("download_provider"))
                                         : py::reinterpret_borrow<py::object>(c[5]);

    py::object data;
    try {
        py::object result = self.attr("download_manager")
                                .attr("download")(stock_code, start_date, end_date, provider);
        data = unpack_pair(result).first;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("error"),
                a::fstr("Failed to download AStock data for ", stock_code, ": ", e.value()));
        throw;
    }

    py::object pd = c.g(TK_NAME("pd"));
    if (a::no_rows(data)) return pd.attr("DataFrame")();
    py::object df =
        self.attr("_standardize_downloaded_data")(stock_code, data, start_date, end_date);
    if (a::truth(df.attr("empty"))) return df;

    // Empty cells count as missing. Replacing them must not downcast on its
    // own (pandas deprecates that); the float conversion follows anyway.
    py::object nan = c.g(TK_NAME("np")).attr("nan");
    py::handle float_type(reinterpret_cast<PyObject*>(&PyFloat_Type));
    py::dict converted;
    rt::with(pd.attr("option_context")("future.no_silent_downcasting", true), [&](py::object) {
        for (const char* column : kOhlcv) {
            py::str name(column);
            converted[name] = df[name].attr("replace")("", nan).attr("astype")(float_type);
        }
    });
    df = df.attr("assign")(**converted);
    py::list subset;
    for (const char* column : kOhlcv) subset.append(py::str(column));
    df = df.attr("dropna")(py::arg("subset") = subset);

    py::object index = df.attr("index");
    if (!py::isinstance(index, pd.attr("DatetimeIndex"))) {
        try {
            df.attr("index") = rt::to_datetime_mixed(pd, index);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
        }
    }
    df.attr("index").attr("name") = "Date";
    return c.g(TK_NAME("clean_ohlc_data"))(df);
}

}  // namespace

void register_astock(rt::ModuleInit& s) {
    rt::ClassDef manager("AStockDownloadFunctionManager");
    manager.doc(
        "A股下载函数管理器：按提供者名称或优先级（mootdx → baostock → "
        "akshare）下载日K线，并以失败缓存让失败的提供者冷却");
    a::add_failure_cache_methods(manager);
    a::add_dispatch_method(manager, s);
    a::add_tdx_source(manager);
    a::add_baostock_source(manager);
    a::add_akshare_source(manager);
    s.cls(manager);

    py::object providers = s.get("DownloadProvider");
    rt::ClassDef market("AStock");
    market.base(s.get("OHLC"));
    market.method(rt::Def("__init__", astock_init)
                      .arg("self")
                      .arg("download_provider", providers.attr("AUTO"))
                      .ann("DownloadProvider")
                      .doc("初始化AStock类\n"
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
                      .arg("storage_symbol", py::str(""), rt::Check::Str)
                      .ann("str")
                      .returns("pd.DataFrame")
                      .doc("纯粹的数据下载入口，不处理缓存逻辑(由 core.get_any_ohlc 统一处理)"));
    a::add_standardizer(market);
    s.cls(market);
}

}  // namespace tavik::markets
