// YFinanceIndexHistoryProvider: a month of daily bars of each US index from
// yfinance, cut to the last `days` days. The index bars carry no usable
// turnover, so each day borrows the turnover of the ETF that tracks the index
// (matched by display name) on the same date, as volume × close.
#include <cmath>

#include "tavik/markets/providers/history/history_yflp.hpp"

namespace tavik::markets {

namespace {

using namespace yflp_history;

py::object init(rt::Call& c) {
    py::handle self = c[0];
    self.attr("indices") =
        truth(c[1]) ? py::reinterpret_borrow<py::object>(c[1]) : py::object(self.attr("_DEFAULT"));
    self.attr("etf_proxies") = truth(c[2]) ? py::reinterpret_borrow<py::object>(c[2])
                                           : py::object(self.attr("_DEFAULT_ETF"));
    return py::none();
}

// One month of daily bars of one symbol; the period does not follow `days`.
py::object one_month(const rt::Call& c, py::handle symbol) {
    py::object ticker = c.g(TK_NAME("yf")).attr(TK_NAME("Ticker"))(symbol);
    return ticker.attr(TK_NAME("history"))(py::arg("period") = "1mo");
}

// The values of one column of a bar table, as a list.
py::object column(py::handle table, const char* name) {
    return table[py::str(name)].attr(TK_NAME("tolist"))();
}

// The day texts of a bar table's date labels, all formatted in one call;
// each label by its own strftime when the index has none, or has labels that
// are no time (NaT, which refuses to be formatted).
py::object day_texts(py::handle table) {
    py::object index = table.attr(TK_NAME("index"));
    if (rt::hasattr(index, TK_NAME("strftime"))) {
        py::object days = index.attr(TK_NAME("strftime"))(kDateFormat).attr(TK_NAME("tolist"))();
        bool all_texts = true;
        for (py::handle day : days) all_texts = all_texts && PyUnicode_Check(day.ptr());
        if (all_texts) return days;
    }
    py::list days;
    for (py::handle label : index) days.append(label.attr(TK_NAME("strftime"))(kDateFormat));
    return days;
}

// The bars of settled sessions: while New York trades, yfinance's month ends
// with the running session at the price of the moment.
py::object settled_rows(const rt::Call& c, py::object hist) {
    py::object running = history::running_us_day(c);
    if (!running) return hist;
    py::list keep;
    bool dropped = false;
    for (py::handle day : day_texts(hist)) {
        const bool settled = !rt::compare(day, running, Py_EQ);
        dropped = dropped || !settled;
        keep.append(py::bool_(settled));
    }
    return dropped ? rt::item(hist.attr(TK_NAME("iloc")), keep) : hist;
}

// Date text -> the ETF's turnover that day (whole units of its currency).
py::dict day_turnovers(py::handle hist) {
    py::dict turnover;
    Py_ssize_t n = py::len(hist);
    if (n == 0) return turnover;
    py::object days = day_texts(hist);
    py::object closes = column(hist, "Close");
    py::object volumes;
    if (rt::has_column(hist, "Volume")) volumes = column(hist, "Volume");
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object day = days[py::int_(i)];
        double volume = volumes ? as_double(volumes[py::int_(i)]) : 0.0;
        double close = as_double(closes[py::int_(i)]);
        turnover[day] = rounded(volume * close, 0);
    }
    return turnover;
}

// Display name -> that ETF's day turnovers.
py::dict proxy_turnovers(const rt::Call& c, py::handle proxies) {
    py::dict maps;
    if (proxies.is_none() || !truth(proxies)) return maps;
    for (py::handle entry : proxies) {
        auto [symbol, name] = unpack_pair(entry);
        try {
            py::object hist = one_month(c, symbol);
            if (rt::no_rows(hist)) continue;
            maps[name] = day_turnovers(hist);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("debug"), "yfinance ETF history %s: %s", symbol, e.value());
        }
    }
    return maps;
}

// The records of the kept bars: every bar after the first, whose only use is
// the previous close of the second. The days the fund lacks go to `unpaired`.
py::list bar_records(py::handle kept, py::handle turnover, py::list& unpaired) {
    py::list records;
    Py_ssize_t n = py::len(kept);
    if (n < 2) return records;
    py::object days = day_texts(kept);
    py::object opens = column(kept, "Open");
    py::object highs = column(kept, "High");
    py::object lows = column(kept, "Low");
    py::object closes = column(kept, "Close");
    bool has_turnover = truth(turnover);
    for (Py_ssize_t i = 1; i < n; ++i) {
        py::object day = days[py::int_(i)];
        double close = as_double(closes[py::int_(i)]);
        double prev = as_double(closes[py::int_(i - 1)]);
        py::object open = rounded(as_double(opens[py::int_(i)]), 2);
        py::object high = rounded(as_double(highs[py::int_(i)]), 2);
        py::object low = rounded(as_double(lows[py::int_(i)]), 2);
        py::object change = change_pct(close, prev);
        // A day the fund lacks has no turnover of its own session: NaN, not
        // 0 nor another day's. Without any fund bars the estimate is 0.0.
        double day_turnover = 0.0;
        if (has_turnover && rt::contains(turnover, day)) {
            day_turnover = as_double(turnover[day]);
        } else if (has_turnover) {
            day_turnover = std::nan("");
            unpaired.append(day);
        }
        records.append(history::history_row(day, open, high, low, rounded(close, 2), change,
                                            py::float_(day_turnover)));
    }
    return records;
}

py::object get_history(rt::Call& c) {
    py::handle self = c[0];
    Py_ssize_t count = row_count(c[1]);
    if (c.g(TK_NAME("yf")).is_none()) rt::raise(PyExc_RuntimeError, "yfinance 未安装");
    c.g(TK_NAME("_check_yf_cache_files"))(c.g(TK_NAME("yf")));

    py::dict maps = proxy_turnovers(c, self.attr("etf_proxies"));

    py::dict result;
    for (py::handle entry : py::object(self.attr("indices"))) {
        auto [symbol, name] = unpack_pair(entry);
        py::object hist;
        bool too_short;
        try {
            hist = one_month(c, symbol);
            too_short = hist.is_none() || py::len(hist) < 2;
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("debug"), "yfinance %s fail: %s", symbol, e.value());
            continue;
        }
        if (too_short) continue;
        try {
            hist = settled_rows(c, hist);
            if (py::len(hist) < 2) continue;
            py::object kept = hist.attr(TK_NAME("tail"))(count + 1);
            py::object turnover = maps.attr("get")(name, py::dict());
            py::list unpaired;
            py::list records = bar_records(kept, turnover, unpaired);
            py::object frame = last_days_frame(c, records, count);
            // A fund behind its index has those days later: until then the
            // history is answered but kept out of the caches, which read this
            // note.
            if (!unpaired.empty())
                frame.attr(TK_NAME("attrs"))[py::str("tavik_turnover_gaps")] = unpaired;
            result[name] = frame;
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("warning"), "YFinanceIndexHistory %s: %s", name, e.value());
        }
    }
    if (result.empty()) rt::raise(PyExc_RuntimeError, "YFinanceIndexHistoryProvider: 指数查询失败");
    return result;
}

}  // namespace

void register_yfinance_longport_history_providers(rt::ModuleInit& s) {
    rt::ClassDef cls("YFinanceIndexHistoryProvider");
    cls.base(s.get("IndexHistoryProvider"))
        .doc(
            "yfinance – 美股指数历史\n"
            "\n"
            "价格用真实指数代码（^GSPC 等），成交额用对应 ETF 代理（SPY 等）估算。\n"
            "etf_proxies 顺序须与 indices 一一对应。\n")
        .attr("_DEFAULT", s.get("US_INDICES_YF"))
        .attr("_DEFAULT_ETF", s.get("US_ETF_PROXIES"))
        .method(rt::Def("__init__", init)
                    .arg("self")
                    .arg("indices", py::none())
                    .arg("etf_proxies", py::none()))
        .method(rt::Def("get_history", get_history)
                    .arg("self")
                    .arg("days", py::int_(10), rt::Check::Int)
                    .ann("int"));
    s.cls(cls);

    yflp_history::define_longport_index_history_provider(s);
}

}  // namespace tavik::markets
