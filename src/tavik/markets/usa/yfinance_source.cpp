// The Yahoo Finance source: auto-adjusted daily bars of a US symbol through
// yfinance, for the calendar days of the window (Yahoo's end is exclusive, so
// the day after the end is asked for and cut off again). Any failure of the
// fetch is reported wrapped, with the original error as its cause.
//
// yfinance answers a window that lies in the past from an in-process memo of
// its first reply to the same request (an lru_cache on YfData.cache_get,
// shared by every Ticker of the process). Yahoo adjusts past prices again at
// each new dividend or split: a window asked again after that would get the
// old basis, while a window one day longer gets the new one. The source's
// Ticker therefore talks to Yahoo through _YfDataAskingAfresh, which asks as
// YfData.get does; the memo, yfinance's shared YfData and every other Ticker
// of the process (the caller's own among them) stay as they are.
#include "tavik/markets/usa/usa.hpp"

namespace tavik::markets::usa {

namespace {

// _YfDataAskingAfresh(yfdata): yfinance's YfData as one Ticker sees it, its
// cache_get asking Yahoo as get does; everything else is the YfData's.
py::object afresh_init(rt::Call& c) {
    c[0].attr("_yfdata") = c[1];
    return py::none();
}

// Read from the instance's own dict: a name missing there too must not send
// __getattr__ round again.
py::object yfdata_of(py::handle self) { return rt::item(self.attr("__dict__"), "_yfdata"); }

py::object afresh_getattr(rt::Call& c) { return yfdata_of(c[0]).attr(c[1]); }

py::object afresh_cache_get(rt::Call& c) {
    py::object get = yfdata_of(c[0]).attr("get");
    return rt::steal(PyObject_Call(get.ptr(), c[1].ptr(), c[2].ptr()));
}

// `ticker` asks Yahoo at each request. A stand-in of yfinance whose Ticker
// keeps no YfData is left as it is.
void ask_afresh(const rt::Call& c, py::handle ticker) {
    py::object yfdata = rt::getattr_opt(ticker, TK_NAME("_data"));
    if (!yfdata || !rt::hasattr(yfdata, TK_NAME("cache_get"))) return;
    ticker.attr("_data") = c.g(TK_NAME("_YfDataAskingAfresh"))(yfdata);
}

// The module-level `yf`, or yfinance imported now when that is None.
py::object choose_yf(rt::Call& c) {
    PyObject* imported = PyImport_ImportModule("yfinance");
    py::object bound = c.g(TK_NAME("yf"));
    if (imported) {
        py::object module = py::reinterpret_steal<py::object>(imported);
        return bound.is_none() ? module : bound;
    }
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
    PyErr_Clear();
    if (bound.is_none())
        rt::raise(PyExc_RuntimeError,
                  "yfinance is not installed. Please install it with: pip install yfinance");
    return bound;
}

void check_argument(rt::Call& c, const char* name, py::handle value) {
    if (!is_empty_text(value)) return;
    log_text(c, TK_NAME("error"),
             fstr("[yfinance] Invalid ", name, ": ", shown_argument(name, value),
                  " (type: ", type_text(value), ")"));
    invalid_argument(name, value);
}

py::object fetch(rt::Call& c, py::handle current_yf, py::handle end_dt) {
    py::handle stock_code = c[1];
    py::handle start_date = c[2];
    py::handle end_date = c[3];
    py::object pd = c.g(TK_NAME("pd"));

    py::object yf_code = stock_code.attr("replace")(".", "-");
    c.g(TK_NAME("_check_yf_cache_files"))(current_yf);
    py::object ticker = current_yf.attr("Ticker")(yf_code);
    ask_afresh(c, ticker);
    py::object end_dt_plus_one =
        (end_dt + c.g(TK_NAME("timedelta"))(py::arg("days") = 1)).attr("strftime")("%Y-%m-%d");
    py::object data =
        ticker.attr("history")(py::arg("start") = start_date, py::arg("end") = end_dt_plus_one,
                               py::arg("auto_adjust") = true);
    if (no_rows(data)) {
        py::object error_msg = fstr("yfinance returned no data for ", rt::shown(yf_code),
                                    " (original: ", rt::shown(stock_code), ", range: ", start_date,
                                    " to ", end_date, ")");
        log_text(c, TK_NAME("warning"), fstr("[yfinance] ", error_msg));
        rt::raise(PyExc_RuntimeError, fstr("NO_DATA: ", error_msg));
    }
    log_text(c, TK_NAME("info"),
             fstr("[yfinance] Received DataFrame with ", py::len(data),
                  " rows, columns: ", column_list(data)));

    data = data.attr("reset_index")();
    // Plain calendar days, each read in its own time zone.
    data = data.attr("assign")(
        **kw("Date", rt::to_datetime_mixed(pd, data[py::str("Date")]).attr("dt").attr("date")));
    const char* const mapping[][2] = {{"Open", "open"},   {"High", "high"},     {"Low", "low"},
                                      {"Close", "close"}, {"Volume", "volume"}, {"Date", "date"}};
    py::dict renames;
    for (const auto& pair : mapping)
        if (has_column(data, pair[0])) renames[py::str(pair[0])] = py::str(pair[1]);
    data = data.attr("rename")(py::arg("columns") = renames);

    py::list required = text_list({"date", "open", "high", "low", "close", "volume"});
    py::list missing;
    for (py::handle name : required)
        if (!rt::contains(data.attr("columns"), name)) missing.append(name);
    if (py::len(missing) > 0)
        rt::raise(PyExc_RuntimeError, fstr("yfinance missing columns: ", py::str(missing)));
    data = data[required];

    py::object start_ts = pd.attr("to_datetime")(start_date).attr("normalize")();
    py::object end_ts = pd.attr("to_datetime")(end_date).attr("normalize")() +
                        pd.attr("Timedelta")(1, py::arg("unit") = "D");
    data = data.attr("assign")(**kw("date", rt::to_datetime_mixed(pd, data[py::str("date")])));
    py::object column = data[py::str("date")];
    data = data.attr(
        "loc")[rt::rich_compare(column, start_ts, Py_GE) & rt::rich_compare(column, end_ts, Py_LT)];
    if (py::len(data) == 0)
        rt::raise(PyExc_RuntimeError,
                  fstr("NO_DATA: yfinance filtered data is empty for ", rt::shown(stock_code)));
    log_text(c, TK_NAME("info"),
             fstr("[yfinance] Download completed successfully: ", py::len(data), " rows"));
    return data;
}

py::object _download_with_yfinance(rt::Call& c) {
    py::handle stock_code = c[1];
    py::handle start_date = c[2];
    py::handle end_date = c[3];
    py::object current_yf = choose_yf(c);
    log_text(c, TK_NAME("info"),
             fstr("[yfinance] Starting download for ", rt::shown(stock_code),
                  ", date range: ", start_date, " to ", end_date));
    check_argument(c, "stock_code", stock_code);
    check_argument(c, "start_date", start_date);
    check_argument(c, "end_date", end_date);

    py::object end_dt;
    try {
        py::object strptime = c.g(TK_NAME("datetime")).attr("strptime");
        py::object start_dt = strptime(start_date, "%Y-%m-%d");
        end_dt = strptime(end_date, "%Y-%m-%d");
        if (start_dt > end_dt) {
            py::object error_msg =
                fstr("start_date (", start_date, ") must be <= end_date (", end_date, ")");
            log_text(c, TK_NAME("error"), fstr("[yfinance] ", error_msg));
            rt::raise(PyExc_ValueError, error_msg);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        rt::Handling handling(e);
        py::object error_msg =
            fstr("Invalid date format for ", rt::shown(stock_code), ": start_date=", start_date,
                 ", end_date=", end_date, ". Error: ", e.value());
        log_text(c, TK_NAME("error"), fstr("[yfinance] ", error_msg));
        rt::raise(PyExc_RuntimeError, error_msg);
    }

    try {
        return fetch(c, current_yf, end_dt);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        py::object error_msg = fstr("yfinance download failed for ", rt::shown(stock_code), ": ",
                                    type_name(e), ": ", rt::shown_within(e.value(), {stock_code}));
        log_exc(c, TK_NAME("error"), fstr("[yfinance] ", error_msg));
        rt::raise_from(PyExc_RuntimeError, error_msg, e);
    }
}

}  // namespace

void add_yfinance_source(rt::ClassDef& cls, rt::ModuleInit& s) {
    rt::ClassDef afresh("_YfDataAskingAfresh");
    afresh
        .doc(
            "yfinance's YfData as one Ticker sees it: cache_get asks Yahoo as get does, "
            "never answering from yfinance's in-process memo of an earlier reply.")
        .method(rt::Def("__init__", afresh_init).arg("self").arg("yfdata"))
        .method(rt::Def("__getattr__", afresh_getattr).arg("self").arg("name"))
        .method(rt::Def("cache_get", afresh_cache_get).arg("self").varargs().varkw());
    s.cls(afresh);
    cls.method(window_method("_download_with_yfinance", _download_with_yfinance)
                   .returns("pd.DataFrame")
                   .doc("使用 yfinance 下载美股数据"));
}

}  // namespace tavik::markets::usa
