// The Tencent source: forward-adjusted daily bars of a US stock or index from
// Tencent's K-line service, paged backwards 1000 bars at a time from the end
// of the window, under the instrument symbol that Tencent's quote service
// knows the code by (resolved once per code and manager).
#include "tavik/markets/usa/usa.hpp"

namespace tavik::markets::usa {

namespace {

const Py_ssize_t kPageBars = 1000;
const int kMaxPages = 20;

using rt::as_float;
using rt::item;

py::dict browser_headers() {
    py::dict headers;
    headers["User-Agent"] = "Mozilla/5.0";
    return headers;
}

// Tencent's names of the three main indices, by the codes callers write.
// Compared as Python text: a code need not be encodable as UTF-8 (a lone
// surrogate) and is then simply not an index.
const char* index_name(const py::object& code) {
    struct Entry {
        const char* code;
        const char* name;
    };
    static const Entry kIndices[] = {
        {"GSPC", ".INX"},  {"^GSPC", ".INX"},  {"INX", ".INX"}, {"^INX", ".INX"},
        {"IXIC", ".IXIC"}, {"^IXIC", ".IXIC"}, {"DJI", ".DJI"}, {"^DJI", ".DJI"},
    };
    for (const Entry& entry : kIndices)
        if (rt::compare(code, py::str(entry.code), Py_EQ)) return entry.name;
    return nullptr;
}

// The exchange suffixes Tencent writes after a US ticker.
bool has_exchange_suffix(const py::object& upper) {
    if (!rt::contains(upper, py::str("."))) return false;
    py::object suffix = upper.attr("rsplit")(".", 1)[py::int_(1)];
    for (const char* known : {"OQ", "N", "AM"})
        if (rt::compare(suffix, py::str(known), Py_EQ)) return true;
    return false;
}

// The third "~"-separated field of a quote reply, trimmed; empty when there is none.
py::object quote_code(py::handle text) {
    if (!rt::contains(text, py::str("~"))) return py::object();
    py::object parts = text.attr("split")("~");
    if (py::len(parts) < 3) return py::object();
    py::object field = parts[py::int_(2)];
    if (!truth(field)) return py::object();
    return field.attr("strip")();
}

py::object _resolve_tencent_symbol(rt::Call& c) {
    py::handle self = c[0];
    py::handle stock_code = c[1];
    py::object memo = self.attr("_tencent_symbol_cache");
    if (rt::contains(memo, stock_code)) return memo[stock_code];

    py::object requests = py::module_::import("requests");
    auto store = [&](py::object sym) {
        memo[stock_code] = sym;
        return sym;
    };

    // "us." is a prefix in any letter case; a bare "us" only in Tencent's own
    // form, lower case before an upper-case ticker (usAAPL). Tickers such as
    // USB, USO and USD begin with those letters, and callers write them in
    // lower case too: usb is U.S. Bancorp, not B.
    py::object clean = stock_code.attr("strip")();
    if (truth(clean.attr("lower")().attr("startswith")("us.")))
        clean = clean[py::slice(3, PY_SSIZE_T_MAX, 1)];
    else if (truth(clean.attr("startswith")("us")) &&
             truth(clean[py::slice(2, 3, 1)].attr("isupper")()))
        clean = clean[py::slice(2, PY_SSIZE_T_MAX, 1)];
    py::object upper = clean.attr("upper")();

    if (const char* name = index_name(upper)) return store(fstr("us", name));
    if (truth(upper.attr("startswith")(".")) || has_exchange_suffix(upper))
        return store(fstr("us", upper));

    py::object candidates[] = {upper, upper.attr("replace")("-", "."),
                               upper.attr("replace")(".", "")};
    for (const py::object& candidate : candidates) {
        try {
            py::object text;
            rt::with(c.g(TK_NAME("rate_limited_provider_call"))("tencent"), [&](py::object) {
                py::object url =
                    fstr(c.g(TK_NAME("_TX_QUOTE_ORIGIN")), "/q=us", rt::url_quote(candidate, ""));
                text = requests
                           .attr("get")(url, py::arg("headers") = browser_headers(),
                                        py::arg("timeout") = 5)
                           .attr("text");
            });
            if (!text) continue;
            py::object target = quote_code(text);
            if (!target) continue;
            if (truth(target.attr("startswith")("us"))) return store(target);
            return store(fstr("us", target));
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
        }
    }
    return store(fstr("us", upper));
}

// One page: the reply of the K-line service for bars up to `page_end`.
py::object request_page(rt::Call& c, py::handle requests, py::handle symbol, py::handle page_end) {
    py::object param = fstr(symbol, ",day,,", page_end, ",1000,qfq");
    py::object url = fstr(c.g(TK_NAME("_TX_KLINE_ORIGIN")),
                          "/appstock/app/usfqkline/get?param=", rt::url_quote(param, ","));
    py::object reply;
    try {
        rt::with(c.g(TK_NAME("rate_limited_provider_call"))("tencent"), [&](py::object) {
            py::object resp = requests.attr("get")(url, py::arg("headers") = browser_headers(),
                                                   py::arg("timeout") = 15);
            resp.attr("raise_for_status")();
            reply = resp.attr("json")();
        });
        if (!reply)
            rt::raise(
                PyExc_UnboundLocalError,
                "cannot access local variable 'resp_json' where it is not associated with a value");
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        c.g(TK_NAME("record_provider_backoff"))("tencent", py::arg("backoff_seconds") = 3.0);
        rt::raise_from(PyExc_RuntimeError,
                       fstr("Tencent USA request failed for ", rt::shown(symbol), ": ", e.value()),
                       e);
    }
    return reply;
}

// The bars of `symbol` in a reply: "qfqday" when it has any, else "day".
py::object page_bars(py::handle reply, py::handle symbol) {
    py::object data_root = reply.attr("get")("data", py::dict());
    py::object stock_data = data_root.attr("get")(symbol, py::dict());
    py::object bars = stock_data.attr("get")("qfqday");
    if (truth(bars)) return bars;
    bars = stock_data.attr("get")("day");
    if (truth(bars)) return bars;
    return py::list();
}

// The day before `day` as "%Y-%m-%d", or an empty object when `day` does not parse.
py::object previous_day(rt::Call& c, py::handle day) {
    try {
        py::object parsed = c.g(TK_NAME("datetime")).attr("strptime")(day, "%Y-%m-%d");
        return (parsed - c.g(TK_NAME("timedelta"))(py::arg("days") = 1))
            .attr("strftime")("%Y-%m-%d");
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        return py::object();
    }
}

[[noreturn]] void no_data(rt::Call& c, py::handle error_msg) {
    log_text(c, TK_NAME("warning"), fstr("[tencent] ", error_msg));
    rt::raise(PyExc_RuntimeError, fstr("NO_DATA: ", error_msg));
}

py::object _download_with_tencent(rt::Call& c) {
    py::handle self = c[0];
    py::handle stock_code = c[1];
    py::handle start_date = c[2];
    py::handle end_date = c[3];
    py::object requests = py::module_::import("requests");
    if (is_empty_text(stock_code)) invalid_argument("stock_code", stock_code);
    if (is_empty_text(start_date)) invalid_argument("start_date", start_date);
    if (is_empty_text(end_date)) invalid_argument("end_date", end_date);

    check_window(c, start_date, end_date);

    py::object symbol = self.attr("_resolve_tencent_symbol")(stock_code);
    log_text(c, TK_NAME("info"),
             fstr("[tencent] Starting download for ", rt::shown(stock_code),
                  " (symbol: ", rt::shown(symbol), "), range: ", start_date, " to ", end_date));

    rt::RowsOnce gathered;
    py::object current_end = py::reinterpret_borrow<py::object>(end_date);
    for (int page = 0; page < kMaxPages; ++page) {
        py::object reply = request_page(c, requests, symbol, current_end);
        py::object bars = page_bars(reply, symbol);
        if (!truth(bars)) break;
        py::list new_bars = gathered.add(bars);
        if (py::len(new_bars) == 0) break;
        py::object earliest = item(new_bars, 0);
        earliest = item(earliest, 0);
        if (rt::compare(earliest, start_date, Py_LE) ||
            py::len(bars) < static_cast<size_t>(kPageBars))
            break;
        py::object prev = previous_day(c, earliest);
        if (!prev || rt::compare(prev, current_end, Py_GE)) break;
        current_end = prev;
    }
    py::list all_bars = gathered.rows();

    if (py::len(all_bars) == 0)
        no_data(c, fstr("tencent returned no data for ", rt::shown(symbol), " (",
                        rt::shown(stock_code), ")"));

    rt::RowColumns kept = rt::columns_between(all_bars, start_date, end_date, 5);
    if (py::len(kept.keys) == 0)
        no_data(c, fstr("tencent filtered data is empty for ", rt::shown(stock_code),
                        " with date range ", start_date, " to ", end_date));

    // Bar fields: day, open, close, high, low, volume.
    py::dict columns;
    columns["date"] = rt::text_column(kept.keys);
    const char* names[] = {"open", "close", "high", "low", "volume"};
    for (int i = 0; i < 5; ++i) columns[names[i]] = kept.numbers[i];
    py::object df = rt::frame_of_columns(c.g(TK_NAME("pd")), columns);
    if (!rt::strictly_ascending(kept.keys))
        df = df.attr("sort_values")(py::arg("by") = "date")
                 .attr("reset_index")(py::arg("drop") = true);
    log_text(c, TK_NAME("info"),
             fstr("[tencent] Download completed successfully: ", py::len(df), " rows for ",
                  rt::shown(stock_code)));
    return df;
}

}  // namespace

void add_tencent_source(rt::ClassDef& cls) {
    cls.method(rt::Def("_resolve_tencent_symbol", _resolve_tencent_symbol)
                   .arg("self")
                   .arg("stock_code", rt::Check::Str)
                   .ann("str")
                   .returns("str")
                   .doc("将美股代码解析为腾讯行情代码（如 AAPL -> usAAPL.OQ，^GSPC -> "
                        "us.INX），结果按代码缓存"));
    cls.method(window_method("_download_with_tencent", _download_with_tencent)
                   .returns("pd.DataFrame")
                   .doc("使用腾讯财经下载美股前复权日K线数据"));
}

}  // namespace tavik::markets::usa
