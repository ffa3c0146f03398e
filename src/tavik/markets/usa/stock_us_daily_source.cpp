// The akshare stock_us_daily source, reached only when named: akshare answers
// with the whole forward-adjusted history of a ticker, and the window is cut
// here, on the first date column found or else on a date index. Dates written
// YYYYMMDD get a second chance; upstream errors are told apart by their type.
#include "tavik/markets/usa/usa.hpp"

namespace tavik::markets::usa {

namespace {

// Tag put in front of this source's log lines. Here it reaches the text of an error only where the
// message is built with it inline.
const char* const kPrefix = "[stock_us_daily] ";

// format(value, spec)
py::object formatted(py::handle value, const char* spec) {
    // Python's format() called from C++. For example, formatted(3.14159, ".2f") gives "3.14" and
    // formatted(20.01, ".1f") gives "20.0".
    return rt::steal(PyObject_Format(value.ptr(), py::str(spec).ptr()));
}

// Only a value that is_empty_text accepts is refused. It is logged with its shown form and its
// type, then handed to invalid_argument; anything else passes through untouched.
void check_argument(rt::Call& c, const char* name, py::handle value) {
    if (!is_empty_text(value)) return;
    log_text(c, TK_NAME("error"),
             fstr(kPrefix, "Invalid ", name, ": ", shown_argument(name, value),
                  " (type: ", type_text(value), ")"));
    invalid_argument(name, value);
}

// Logs the message with the prefix, then raises it as a ValueError without the prefix.
[[noreturn]] void order_error(rt::Call& c, py::handle start_date, py::handle end_date) {
    py::object error_msg =
        fstr("start_date (", start_date, ") must be <= end_date (", end_date, ")");
    log_text(c, TK_NAME("error"), fstr(kPrefix, error_msg));
    rt::raise(PyExc_ValueError, error_msg);
}

// An eight-digit date rewritten as YYYY-MM-DD; anything else unchanged.
void rewrite_compact(rt::Call& c, py::object& date, const char* name) {
    // Only eight characters that are all digits are rewritten: "20240105" becomes "2024-01-05".
    // "2024-1-5" is also eight characters, but it has dashes, so it stays as it is. A digit string
    // that is no real day, such as "20241301", makes strptime raise ValueError. That error reaches
    // the second catch in validate_dates.
    if (PyUnicode_GetLength(date.ptr()) != 8 || !truth(date.attr("isdigit")())) return;
    date = c.g(TK_NAME("datetime")).attr("strptime")(date, "%Y%m%d").attr("strftime")("%Y-%m-%d");
    log_text(c, TK_NAME("debug"), fstr(kPrefix, "Converted ", name, " format: ", date));
}

// Both dates are taken by reference. A compact date rewritten here replaces the caller's value, so
// the window cut and the later log lines see the YYYY-MM-DD form.
void validate_dates(rt::Call& c, py::object& start_date, py::object& end_date) {
    py::object strptime = c.g(TK_NAME("datetime")).attr("strptime");
    try {
        py::object start_dt = strptime(start_date, "%Y-%m-%d");
        py::object end_dt = strptime(end_date, "%Y-%m-%d");
        if (start_dt > end_dt) order_error(c, start_date, end_date);
        py::object days_diff = (end_dt - start_dt).attr("days");
        // The span is only warned about, never refused. For 2000-01-01 to 2020-01-01, days_diff is
        // 7305. Python's true division of two ints gives 20.01 years, which is logged as "20.0".
        if (rt::compare(days_diff, py::int_(3650), Py_GT)) {
            py::object years = days_diff / py::int_(365);
            log_text(c, TK_NAME("warning"),
                     fstr(kPrefix, "Date range is very large (", days_diff, " days, ~",
                          formatted(years, ".1f"), " years). This may cause API issues."));
        }
        log_text(c, TK_NAME("debug"),
                 fstr(kPrefix, "Date range validated: ", start_dt.attr("date")(), " to ",
                      end_dt.attr("date")(), " (", days_diff, " days)"));
    } catch (py::error_already_set& first) {
        // Anything but a ValueError leaves unchanged. A ValueError gets the second chance below,
        // where YYYYMMDD forms are rewritten and both dates are parsed again.
        if (!first.matches(PyExc_ValueError)) throw;
        rt::Handling handling(first);
        try {
            rewrite_compact(c, start_date, "start_date");
            rewrite_compact(c, end_date, "end_date");
            // On this path only the order is checked again. The large-span warning and the
            // "validated" debug line are not repeated.
            py::object start_dt = strptime(start_date, "%Y-%m-%d");
            py::object end_dt = strptime(end_date, "%Y-%m-%d");
            if (start_dt > end_dt) order_error(c, start_date, end_date);
        } catch (py::error_already_set& second) {
            if (!second.matches(PyExc_ValueError)) throw;
            rt::Handling inner(second);
            // The message quotes the first parse error, not the second one. The dates shown are
            // the ones as they stand after any rewriting.
            py::object error_msg =
                fstr("Invalid date format for ", rt::shown(c[1]), ": start_date=", start_date,
                     ", end_date=", end_date, ". Error: ", first.value());
            log_text(c, TK_NAME("error"), fstr(kPrefix, error_msg));
            rt::raise(PyExc_RuntimeError, error_msg);
        }
    }
}

// akshare gets only the symbol and forward adjustment ("qfq"), not the window, so the whole
// history comes back and is cut afterwards. The call's wall time is logged to two decimals.
py::object call_upstream(rt::Call& c) {
    py::handle stock_code = c[1];
    try {
        py::object time = py::module_::import("time");
        py::object start_time = time.attr("time")();
        py::object data =
            c.g(TK_NAME("ak")).attr("stock_us_daily")(**kw("symbol", stock_code, "adjust", "qfq"));
        py::object elapsed = time.attr("time")() - start_time;
        log_text(c, TK_NAME("info"),
                 fstr(kPrefix, "API call completed in ", formatted(elapsed, ".2f"), "s for ",
                      rt::shown(stock_code)));
        return data;
    } catch (py::error_already_set& e) {
        // What rt::is_exception rejects is rethrown untouched. Every other error becomes a
        // RuntimeError chained from the original, with a message chosen by its type. TypeError and
        // AttributeError are logged with log_text; KeyError, IndexError and any other type go
        // through log_exc.
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        py::object error_msg;
        if (e.matches(PyExc_TypeError)) {
            error_msg = fstr("stock_us_daily TypeError for ", rt::shown(stock_code), ": ",
                             rt::shown_within(e.value(), {stock_code}),
                             ". This may indicate an API issue or invalid parameters.");
            log_text(c, TK_NAME("error"), error_msg);
        } else if (e.matches(PyExc_AttributeError)) {
            error_msg = fstr("stock_us_daily AttributeError for ", rt::shown(stock_code), ": ",
                             rt::shown_within(e.value(), {stock_code}),
                             ". This may indicate akshare internal error or API response issue.");
            log_text(c, TK_NAME("error"), error_msg);
        } else if (e.matches(PyExc_KeyError)) {
            error_msg = fstr("stock_us_daily KeyError for ", rt::shown(stock_code), ": ",
                             rt::shown_within(e.value(), {stock_code}),
                             ". This may indicate unexpected API response format.");
            log_exc(c, TK_NAME("error"), fstr(kPrefix, error_msg));
        } else if (e.matches(PyExc_IndexError)) {
            error_msg = fstr("stock_us_daily IndexError for ", rt::shown(stock_code), ": ",
                             rt::shown_within(e.value(), {stock_code}),
                             ". This may indicate empty or malformed API response.");
            log_exc(c, TK_NAME("error"), fstr(kPrefix, error_msg));
        } else {
            error_msg = fstr("stock_us_daily API call failed for ", rt::shown(stock_code), ": ",
                             type_name(e), ": ", rt::shown_within(e.value(), {stock_code}));
            log_exc(c, TK_NAME("error"), fstr(kPrefix, error_msg));
        }
        rt::raise_from(PyExc_RuntimeError, error_msg, e);
    }
}

// The answer is checked in this order: not None, a pandas DataFrame, not empty. Each failed check
// raises RuntimeError. An empty frame is logged as a warning, the other two as errors.
void validate_answer(rt::Call& c, py::handle data) {
    py::handle stock_code = c[1];
    log_text(c, TK_NAME("debug"),
             fstr(kPrefix, "Validating response data for ", rt::shown(stock_code)));
    if (data.is_none()) {
        py::object error_msg = fstr("stock_us_daily returned None for ", rt::shown(stock_code),
                                    ". This may indicate no data available or API issue.");
        log_text(c, TK_NAME("error"), fstr(kPrefix, error_msg));
        rt::raise(PyExc_RuntimeError, error_msg);
    }
    if (!py::isinstance(data, c.g(TK_NAME("pd")).attr("DataFrame"))) {
        py::object error_msg =
            fstr("stock_us_daily returned unexpected type ", type_text(data), " for ",
                 rt::shown(stock_code), ", expected DataFrame. Value: ", py::str(data));
        log_text(c, TK_NAME("error"), fstr(kPrefix, error_msg));
        rt::raise(PyExc_RuntimeError, error_msg);
    }
    if (truth(data.attr("empty"))) {
        py::object error_msg =
            fstr("stock_us_daily returned empty DataFrame for ", rt::shown(stock_code),
                 ". This may indicate no data available.");
        log_text(c, TK_NAME("warning"), fstr(kPrefix, error_msg));
        rt::raise(PyExc_RuntimeError, error_msg);
    }
    log_text(c, TK_NAME("info"),
             fstr(kPrefix, "Received DataFrame with ", py::len(data),
                  " rows, columns: ", column_list(data)));
}

// The window [start day 00:00, day after the end 00:00).
std::pair<py::object, py::object> window(rt::Call& c, py::handle start_date, py::handle end_date) {
    py::object pd = c.g(TK_NAME("pd"));
    // normalize drops any time of day from the inputs. The end bound is the next midnight, so it
    // is exclusive. For end "2024-01-05" the bound is 2024-01-06 00:00, and a row stamped
    // 2024-01-05 16:00 is kept.
    py::object start_dt = pd.attr("to_datetime")(start_date).attr("normalize")();
    py::object end_dt = pd.attr("to_datetime")(end_date).attr("normalize")() +
                        pd.attr("Timedelta")(1, py::arg("unit") = "D");
    return {start_dt, end_dt};
}

// Reached only when no known date column exists. A frame whose index is not a DatetimeIndex is
// refused here with RuntimeError. An empty cut is returned as it is; _standardize_downloaded_data
// then refuses a table with no rows.
py::object cut_on_index(rt::Call& c, py::object data, py::handle start_date, py::handle end_date) {
    py::object index = data.attr("index");
    if (!py::isinstance(index, c.g(TK_NAME("pd")).attr("DatetimeIndex"))) {
        py::object error_msg =
            fstr("stock_us_daily returned data for ", rt::shown(c[1]),
                 " without date column or DatetimeIndex. Available columns: ", column_list(data),
                 ", Index type: ", type_text(index));
        log_text(c, TK_NAME("error"), fstr(kPrefix, error_msg));
        rt::raise(PyExc_RuntimeError, error_msg);
    }
    log_text(c, TK_NAME("info"),
             fstr(kPrefix, "No date column found, using DatetimeIndex for filtering"));
    auto [start_dt, end_dt] = window(c, start_date, end_date);
    py::object mask =
        rt::rich_compare(index, start_dt, Py_GE) & rt::rich_compare(index, end_dt, Py_LT);
    data = data.attr("loc")[mask];
    log_text(c, TK_NAME("info"),
             fstr(kPrefix, "Filtered to ", py::len(data),
                  " rows using DatetimeIndex (inclusive of ", end_date, ")"));
    return data;
}

// The date column is parsed and written back into the upstream frame itself, before the mask is
// built. The data's min and max dates are taken before the cut, so that an empty result can report
// the range the source actually had.
py::object cut_on_column(rt::Call& c, py::handle data, py::handle date_column,
                         py::handle start_date, py::handle end_date) {
    py::handle stock_code = c[1];
    try {
        log_text(c, TK_NAME("debug"),
                 fstr(kPrefix, "Converting date column '", date_column, "' to datetime"));
        py::object converted = rt::to_datetime_mixed(c.g(TK_NAME("pd")), data[date_column]);
        rt::set_item(data, date_column, converted);
        py::object column = data[date_column];
        py::object date_min = column.attr("min")();
        py::object date_max = column.attr("max")();
        log_text(c, TK_NAME("debug"),
                 fstr(kPrefix, "Date range in data: ", date_min, " to ", date_max));
        auto [start_dt, end_dt] = window(c, start_date, end_date);
        py::object mask =
            rt::rich_compare(column, start_dt, Py_GE) & rt::rich_compare(column, end_dt, Py_LT);
        py::object filtered = data.attr("loc")[mask];
        log_text(c, TK_NAME("debug"),
                 fstr(kPrefix, "Filter mask matched ", mask.attr("sum")(), " rows out of ",
                      py::len(data), " total rows"));
        // This RuntimeError is raised inside the try. The catch below therefore wraps it again as
        // "Error filtering ..." chained from it, and it is logged once as a warning and once as an
        // error.
        if (truth(filtered.attr("empty"))) {
            py::object error_msg =
                fstr("stock_us_daily filtered data is empty for ", rt::shown(stock_code),
                     " with date range ", start_date, " to ", end_date, ". Original data has ",
                     py::len(data), " rows, date range: ", date_min, " to ", date_max);
            log_text(c, TK_NAME("warning"), fstr(kPrefix, error_msg));
            rt::raise(PyExc_RuntimeError, error_msg);
        }
        log_text(c, TK_NAME("info"),
                 fstr(kPrefix, "Successfully filtered to ", py::len(filtered), " rows for ",
                      rt::shown(stock_code), " in date range ", start_date, " to ", end_date));
        return filtered;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        py::object error_msg =
            fstr("Error filtering stock_us_daily data for ", rt::shown(stock_code),
                 " by date range ", start_date, " to ", end_date, ": ", type_name(e), ": ",
                 rt::shown_within(e.value(), {stock_code}));
        log_exc(c, TK_NAME("error"), fstr(kPrefix, error_msg));
        rt::raise_from(PyExc_RuntimeError, error_msg, e);
    }
}

py::object _download_with_stock_us_daily(rt::Call& c) {
    py::handle stock_code = c[1];
    // The dates are held as owned objects, because validate_dates may rebind them to their
    // YYYY-MM-DD forms.
    py::object start_date = py::reinterpret_borrow<py::object>(c[2]);
    py::object end_date = py::reinterpret_borrow<py::object>(c[3]);
    log_text(c, TK_NAME("info"),
             fstr(kPrefix, "Starting download for ", rt::shown(stock_code),
                  ", date range: ", start_date, " to ", end_date));
    check_argument(c, "stock_code", stock_code);
    check_argument(c, "start_date", start_date);
    check_argument(c, "end_date", end_date);
    validate_dates(c, start_date, end_date);

    log_text(c, TK_NAME("info"),
             fstr(kPrefix, "Calling akshare API: symbol=", rt::shown(stock_code), ", adjust=qfq"));
    py::object data = call_upstream(c);
    validate_answer(c, data);

    log_text(
        c, TK_NAME("debug"),
        fstr(kPrefix, "Searching for date column in ", py::len(data.attr("columns")), " columns"));
    py::object date_column;
    // The candidates are tried in this order and the first present one wins. A table that has both
    // "date" and "Date" is cut on "date".
    for (const char* candidate : {"date", "Date", "日期", "datetime", "DateTime"}) {
        if (has_column(data, candidate)) {
            date_column = py::str(candidate);
            log_text(c, TK_NAME("info"), fstr(kPrefix, "Found date column: '", date_column, "'"));
            break;
        }
    }
    // date_column stays a null object when no candidate matched, which sends the table to the
    // index-based cut.
    data = date_column ? cut_on_column(c, data, date_column, start_date, end_date)
                       : cut_on_index(c, data, start_date, end_date);
    log_text(c, TK_NAME("info"),
             fstr(kPrefix, "Download completed successfully: ", py::len(data), " rows for ",
                  rt::shown(stock_code)));
    return data;
}

}  // namespace

// The method name is the one kSources pairs with STOCK_US_DAILY, which is how the dispatch finds
// this source.
void add_stock_us_daily_source(rt::ClassDef& cls) {
    cls.method(window_method("_download_with_stock_us_daily", _download_with_stock_us_daily)
                   .doc("使用stock_us_daily下载数据，需要手动切片日期范围"));
}

}  // namespace tavik::markets::usa
