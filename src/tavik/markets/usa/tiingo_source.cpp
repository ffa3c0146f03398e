// The Tiingo source: the daily records that tavik.core fetches from Tiingo for
// the window, adjusted prices when Tiingo has them, as a date-sorted table cut
// to the days asked for. Tokens and the transport belong to the core.
#include "tavik/markets/usa/usa.hpp"

namespace tavik::markets::usa {

// Parses both dates with strptime. A start after the end raises ValueError inside the try, so it
// is caught and re-raised like a parse failure. For example, start 2024-03-02 and end 2024-03-01
// both come out as RuntimeError "Invalid date format: ..." carrying the order message.
void check_window(rt::Call& c, py::handle start_date, py::handle end_date) {
    try {
        py::object strptime = c.g(TK_NAME("datetime")).attr("strptime");
        py::object start_dt = strptime(start_date, "%Y-%m-%d");
        py::object end_dt = strptime(end_date, "%Y-%m-%d");
        if (start_dt > end_dt)
            rt::raise(PyExc_ValueError,
                      fstr("start_date (", start_date, ") must be <= end_date (", end_date, ")"));
    } catch (py::error_already_set& e) {
        // Only ValueError is turned into RuntimeError; any other exception leaves unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        rt::Handling handling(e);
        rt::raise(PyExc_RuntimeError, fstr("Invalid date format: start_date=", start_date,
                                           ", end_date=", end_date, ". Error: ", e.value()));
    }
}

namespace {

// Logs the request, refuses empty arguments and a bad window, then builds a frame from the core's
// records. It picks adjusted or plain columns, drops any time zone from the dates, sorts by date
// and keeps the inclusive window.
py::object _download_with_tiingo(rt::Call& c) {
    py::handle stock_code = c[1];
    py::handle start_date = c[2];
    py::handle end_date = c[3];
    log_text(c, TK_NAME("info"),
             fstr("[tiingo] Starting download for ", rt::shown(stock_code),
                  ", date range: ", start_date, " to ", end_date));
    // The start is logged before these checks, so an empty code is still logged.
    if (is_empty_text(stock_code)) invalid_argument("stock_code", stock_code);
    if (is_empty_text(start_date)) invalid_argument("start_date", start_date);
    if (is_empty_text(end_date)) invalid_argument("end_date", end_date);
    check_window(c, start_date, end_date);

    py::object pd = c.g(TK_NAME("pd"));
    py::object records = c.g(TK_NAME("fetch_daily_prices_json"))(stock_code, start_date, end_date);
    py::object data = pd.attr("DataFrame")(records);
    log_text(c, TK_NAME("info"),
             fstr("[tiingo] Received DataFrame with ", py::len(data),
                  " rows, columns: ", column_list(data)));

    py::object df;
    // Only adjOpen and adjClose are tested here, yet all five adjusted columns are selected below.
    if (has_column(data, "adjOpen") && has_column(data, "adjClose")) {
        py::dict renames;
        for (const char* name : {"Open", "High", "Low", "Close", "Volume"}) {
            std::string plain(name);
            // Lower-cases the first letter, 'O' - 'A' + 'a' = 'o', so "adjOpen" is renamed to
            // "open".
            plain[0] = static_cast<char>(plain[0] - 'A' + 'a');
            renames[py::str(std::string("adj") + name)] = py::str(plain);
        }
        df = data[text_list({"date", "adjOpen", "adjHigh", "adjLow", "adjClose", "adjVolume"})]
                 .attr("copy")()
                 .attr("rename")(py::arg("columns") = renames);
    } else {
        // Without adjusted prices, all six plain columns must exist. The error lists every missing
        // one together with the columns that are there.
        py::list required = text_list({"date", "open", "high", "low", "close", "volume"});
        py::list missing;
        for (py::handle name : required)
            if (!rt::contains(data.attr("columns"), name)) missing.append(name);
        if (py::len(missing) > 0)
            rt::raise(PyExc_RuntimeError, fstr("tiingo data missing columns: ", py::str(missing),
                                               ". Available: ", column_list(data)));
        df = data[required].attr("copy")();
    }

    // Tiingo stamps its days at UTC midnight: keep the wall-clock day, no zone.
    py::object dates = rt::to_datetime_mixed(pd, df[py::str("date")]);
    // pandas refuses to compare zone-aware dates with the naive bounds below. Dropping the zone
    // keeps the wall-clock time, so 2024-01-05 00:00 UTC becomes 2024-01-05 00:00.
    if (!dates.attr("dt").attr("tz").is_none())
        dates = dates.attr("dt").attr("tz_localize")(py::none());
    df = df.attr("assign")(**kw("date", dates))
             .attr("sort_values")("date")
             .attr("reset_index")(py::arg("drop") = true);

    // Both bounds fall at midnight and are inclusive: for end 2024-01-05, a bar stamped 2024-01-05
    // 00:00 is kept.
    py::object start_ts = pd.attr("to_datetime")(start_date);
    py::object end_ts = pd.attr("to_datetime")(end_date);
    py::object column = df[py::str("date")];
    py::object mask =
        rt::rich_compare(column, start_ts, Py_GE) & rt::rich_compare(column, end_ts, Py_LE);
    // The boolean mask keeps the labels from reset_index, so the returned index need not start at
    // 0.
    py::object filtered = df[mask];
    if (py::len(filtered) == 0) {
        py::object error_msg = fstr("tiingo filtered data is empty for ", rt::shown(stock_code),
                                    " with date range ", start_date, " to ", end_date);
        log_text(c, TK_NAME("warning"), fstr("[tiingo] ", error_msg));
        rt::raise(PyExc_RuntimeError, error_msg);
    }
    log_text(c, TK_NAME("info"),
             fstr("[tiingo] Download completed successfully: ", py::len(filtered), " rows for ",
                  rt::shown(stock_code)));
    return filtered;
}

}  // namespace

void add_tiingo_source(rt::ClassDef& cls) {
    cls.method(window_method("_download_with_tiingo", _download_with_tiingo)
                   .returns("pd.DataFrame")
                   .doc("使用 Tiingo 日线数据下载美股数据（优先使用复权价格）"));
}

}  // namespace tavik::markets::usa
