// The Tencent source: forward-adjusted daily bars from Tencent's K-line
// service. A reply holds at most 1000 bars counted back from the end date it
// was asked for, so the source pages backwards (up to the day before the
// earliest bar received) until it reaches the start of the window, the service
// has nothing older, or 20 pages were asked for. Each request is paced by the
// core; a failed one records a back-off there.
#include "tavik/markets/hk/hk.hpp"

namespace tavik::markets::hk {

namespace {

constexpr int kMaxPages = 20;
constexpr Py_ssize_t kPageBars = 1000;

// hk00700 for 700, 0700, hk700, HK.00700; hkHSI for HSI.
py::object tencent_symbol(py::handle stock_code) {
    py::object code = py::reinterpret_borrow<py::object>(stock_code).attr("strip")();
    py::object lower = code.attr("lower")();
    if (truth(lower.attr("startswith")("hk.")))
        code = steal(PySequence_GetSlice(code.ptr(), 3, PY_SSIZE_T_MAX));
    else if (truth(lower.attr("startswith")("hk")))
        code = steal(PySequence_GetSlice(code.ptr(), 2, PY_SSIZE_T_MAX));
    if (truth(code) && truth(code.attr("isdigit")()))
        code = steal(PyObject_Format(steal(PyNumber_Long(code.ptr())).ptr(), py::str("05d").ptr()));
    return py::str("hk") + code;
}

// The request address. The parameter is escaped so that a code or date holding
// URL delimiters ("&", "#", "?", ...) cannot change what is asked; the usual
// symbols and YYYY-MM-DD dates are sent as they are.
py::object page_url(const rt::Call& c, py::handle symbol, py::handle end) {
    py::object param = fstr(symbol, ",day,,", end, ",1000,qfq");
    return fstr(c.g(TK_NAME("_TX_FQKLINE_ORIGIN")),
                "/appstock/app/hkfqkline/get?param=", rt::url_quote(param, ","));
}

// One page, paced; a failed request records a back-off and raises the source's
// RuntimeError naming the symbol.
py::object fetch_page(const rt::Call& c, py::handle requests, py::handle symbol, py::handle url) {
    py::object resp_json;
    try {
        rt::with(c.g(TK_NAME("rate_limited_provider_call"))("tencent"), [&](py::object) {
            py::dict headers;
            headers["User-Agent"] = "Mozilla/5.0";
            py::object resp =
                requests.attr("get")(url, py::arg("headers") = headers, py::arg("timeout") = 15);
            resp.attr("raise_for_status")();
            resp_json = resp.attr("json")();
        });
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        c.g(TK_NAME("record_provider_backoff"))("tencent", py::arg("backoff_seconds") = 3.0);
        rt::raise_from(PyExc_RuntimeError,
                       fstr("Tencent HK request failed for ", symbol, ": ", e.value()), e);
    }
    // A pacing context that swallowed the request's error leaves no reply.
    if (!resp_json)
        rt::raise(
            PyExc_UnboundLocalError,
            "cannot access local variable 'resp_json' where it is not associated with a value");
    return resp_json;
}

// The reply's bars of `symbol`: "qfqday", else "day", else none.
py::object reply_bars(py::handle resp_json, py::handle symbol) {
    py::object data_root = resp_json.attr("get")("data", py::dict());
    py::object stock_data = data_root.attr("get")(symbol, py::dict());
    py::object kbars = stock_data.attr("get")("qfqday");
    if (truth(kbars)) return kbars;
    kbars = stock_data.attr("get")("day");
    if (truth(kbars)) return kbars;
    return py::list();
}

// The day before `date` as YYYY-MM-DD; an empty object when it does not parse.
py::object day_before(const rt::Call& c, py::handle date) {
    try {
        py::object day = c.g(TK_NAME("datetime")).attr("strptime")(date, "%Y-%m-%d");
        day = day - c.g(TK_NAME("timedelta"))(py::arg("days") = 1);
        return day.attr("strftime")("%Y-%m-%d");
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        return py::object();
    }
}

py::object _download_tencent(rt::Call& c) {
    py::handle start_date = c[2];
    py::handle end_date = c[3];
    py::object requests = py::module_::import("requests");
    py::object symbol = tencent_symbol(c[1]);

    rt::RowsOnce gathered;
    py::object current_end = py::reinterpret_borrow<py::object>(end_date);
    for (int page = 0; page < kMaxPages; ++page) {
        py::object resp_json = fetch_page(c, requests, symbol, page_url(c, symbol, current_end));
        py::object kbars = reply_bars(resp_json, symbol);
        if (!truth(kbars)) break;

        py::list new_bars = gathered.add(kbars);
        if (py::len(new_bars) == 0) break;

        py::object earliest_batch_date = item(new_bars[0], 0);
        if (rt::compare(earliest_batch_date, start_date, Py_LE) ||
            py::len(kbars) < static_cast<size_t>(kPageBars))
            break;
        py::object prev_date = day_before(c, earliest_batch_date);
        if (!prev_date || rt::compare(prev_date, current_end, Py_GE)) break;
        current_end = prev_date;
    }
    py::list all_bars = gathered.rows();

    py::str tag("tencent");
    if (py::len(all_bars) == 0) return py::make_tuple(empty_frame(c), tag);

    rt::RowColumns bars = rt::columns_between(all_bars, start_date, end_date, 5);
    if (py::len(bars.keys) == 0) return py::make_tuple(empty_frame(c), tag);

    // Bar fields: day, open, close, high, low, volume.
    py::dict columns;
    columns["日期"] = rt::text_column(bars.keys);
    const char* names[] = {"开盘", "收盘", "最高", "最低", "成交量"};
    for (int i = 0; i < 5; ++i) columns[names[i]] = bars.numbers[i];
    py::object df = rt::frame_of_columns(c.g(TK_NAME("pd")), columns);
    if (!rt::strictly_ascending(bars.keys))
        df = df.attr("sort_values")(py::arg("by") = "日期")
                 .attr("reset_index")(py::arg("drop") = true);
    return py::make_tuple(df, tag);
}

}  // namespace

void add_tencent_source(rt::ClassDef& cls, rt::ModuleInit& s) {
    // Origin of Tencent's forward-adjusted K-line service (Hong Kong and US
    // paths); read at each request.
    s.bind("_TX_FQKLINE_ORIGIN", py::str("https://web.ifzq.gtimg.cn"));
    cls.method(window_method("_download_tencent", _download_tencent));
}

}  // namespace tavik::markets::hk
