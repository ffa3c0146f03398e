// The LongPort source: forward-adjusted daily candlesticks of one Hong Kong
// stock from the core's LongPort quote context, the whole window in one
// request. The SDK is optional: without it the source fails before importing
// anything.
#include "tavik/markets/hk/hk.hpp"

namespace tavik::markets::hk {

namespace {

py::object _download_longport(rt::Call& c) {
    py::handle start_date = c[2];
    py::handle end_date = c[3];
    if (!truth(c.g(TK_NAME("LONGPORT_AVAILABLE"))))
        rt::raise(PyExc_RuntimeError, "longport-openapi SDK 未安装");
    py::object lp_period = rt::import_from("longport.openapi", TK_NAME("Period"));
    py::object adjust_type = rt::import_from("longport.openapi", TK_NAME("AdjustType"));
    py::object datetime = rt::import_from("datetime", TK_NAME("datetime"));

    // LongPort writes Hong Kong symbols without leading zeros: 700.HK.
    py::object symbol = fstr(steal(PyNumber_Long(clean_code(c[1]).ptr())), ".HK");
    py::object start_dt = datetime.attr("strptime")(start_date, "%Y-%m-%d").attr("date")();
    py::object end_dt = datetime.attr("strptime")(end_date, "%Y-%m-%d").attr("date")();
    rt::log(
        c, TK_NAME("info"),
        fstr("LongPort downloading HK data for ", symbol, " from ", start_date, " to ", end_date));

    py::object ctx = c.g(TK_NAME("longport_client")).attr("context");
    py::object candlesticks = ctx.attr("history_candlesticks_by_date")(
        py::arg("symbol") = symbol, py::arg("period") = lp_period.attr("Day"),
        py::arg("adjust_type") = adjust_type.attr("ForwardAdjust"), py::arg("start") = start_dt,
        py::arg("end") = end_dt);
    if (!truth(candlesticks))
        rt::raise(PyExc_RuntimeError, fstr("LongPort returned no data for ", symbol));

    py::list rows;
    for (py::handle candle : py::iter(candlesticks)) {
        py::dict row;
        // Stamped at midnight Hong Kong time, written by the SDK as the host's
        // naive local time: the trading day is the Hong Kong date.
        row["日期"] = rt::in_zone(candle.attr("timestamp"), "Asia/Hong_Kong").attr("date")();
        row["开盘"] = as_float(candle.attr("open"));
        row["收盘"] = as_float(candle.attr("close"));
        row["最高"] = as_float(candle.attr("high"));
        row["最低"] = as_float(candle.attr("low"));
        row["成交量"] = as_float(candle.attr("volume"));
        rows.append(row);
    }
    return py::make_tuple(c.g(TK_NAME("pd")).attr("DataFrame")(rows), "longport");
}

}  // namespace

void add_longport_source(rt::ClassDef& cls) {
    cls.method(window_method("_download_longport", _download_longport)
                   .doc("使用 LongPort OpenAPI 下载港股数据"));
}

}  // namespace tavik::markets::hk
