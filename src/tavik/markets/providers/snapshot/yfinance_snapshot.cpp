// YFinanceIndexProvider: the latest daily bar of each US index from yfinance.
// Prices come from the index symbols themselves; the index downloads carry no
// usable turnover, so each index borrows the turnover of the ETF that tracks
// it (matched by display name) as volume × close of the ETF's bar of the same
// day. The index and its fund are separate downloads that need not end on the
// same session (^GSPC often lags SPY by a day): a turnover of another day
// would put two sessions in one row, so a day the fund lacks shows NaN.
#include <cmath>

#include "tavik/markets/providers/snapshot/snapshot_yflp.hpp"

namespace tavik::markets {

namespace {

using namespace yflp_snapshot;

py::object init(rt::Call& c) {
    py::handle self = c[0];
    self.attr("indices") =
        truth(c[1]) ? py::reinterpret_borrow<py::object>(c[1]) : c.g(TK_NAME("US_INDICES_YF"));
    self.attr("etf_proxies") =
        truth(c[2]) ? py::reinterpret_borrow<py::object>(c[2]) : c.g(TK_NAME("US_ETF_PROXIES"));
    return py::none();
}

// Five days of daily bars of one symbol, paced like every yfinance request.
py::object five_days(const rt::Call& c, py::handle symbol) {
    py::object hist;
    py::object pacing = c.g(TK_NAME("rate_limited_provider_call"))("yfinance");
    rt::with(pacing, [&](const py::object&) {
        py::object ticker = c.g(TK_NAME("yf")).attr(TK_NAME("Ticker"))(symbol);
        hist = ticker.attr(TK_NAME("history"))(py::arg("period") = "5d");
    });
    // A pacing context that swallowed the download's error left no reply.
    if (!hist)
        rt::raise(PyExc_UnboundLocalError,
                  "cannot access local variable 'hist' where it is not associated with a value");
    return hist;
}

// The day of a bar's label ("%Y-%m-%d"), read in the zone the label carries.
py::object label_day(py::handle label) { return label.attr(TK_NAME("strftime"))("%Y-%m-%d"); }

// Display name -> {day -> the ETF's turnover that day, in 亿}. A later proxy
// with the same display name replaces an earlier one.
py::dict proxy_turnovers(const rt::Call& c, py::handle proxies) {
    py::dict turnover;
    for (py::handle entry : proxies) {
        auto [symbol, name] = unpack_pair(entry);
        try {
            py::object hist = five_days(c, symbol);
            if (rt::no_rows(hist)) continue;
            py::object iloc = hist.attr(TK_NAME("iloc"));
            py::object labels = hist.attr(TK_NAME("index"));
            py::dict by_day;
            for (Py_ssize_t i = 0, n = static_cast<Py_ssize_t>(py::len(hist)); i < n; ++i) {
                py::object bar = iloc[py::int_(i)];
                double volume =
                    rt::contains(bar, "Volume") ? as_double(bar[py::str("Volume")]) : 0.0;
                double close = as_double(bar[py::str("Close")]);
                by_day[label_day(labels[py::int_(i)])] = rounded(volume * close / 1e8, 2);
            }
            turnover[name] = by_day;
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            c.g(TK_NAME("record_provider_backoff"))("yfinance", 1.0);
            rt::log(c, TK_NAME("debug"), "yfinance ETF turnover %s: %s", symbol, e.value());
        }
    }
    return turnover;
}

// The fund turnover of the index's day: NaN when the fund has bars but none
// of that day (the index is then noted in `unpaired`), 0.0 when there is no
// fund reply at all.
py::object turnover_of_day(py::dict& turnover, py::handle name, py::handle day,
                           py::list& unpaired) {
    if (!turnover.contains(name)) return py::float_(0.0);
    py::object by_day = turnover[name];
    if (!rt::contains(by_day, day)) {
        unpaired.append(name);
        return py::float_(std::nan(""));
    }
    return py::float_(as_double(by_day[day]));
}

py::object get_indices(rt::Call& c) {
    py::handle self = c[0];
    if (c.g(TK_NAME("yf")).is_none()) rt::raise(PyExc_RuntimeError, "yfinance 未安装");
    c.g(TK_NAME("_check_yf_cache_files"))(c.g(TK_NAME("yf")));

    py::dict turnover = proxy_turnovers(c, self.attr("etf_proxies"));

    py::list rows;
    // The indices whose fund has no bar of their day yet.
    py::list unpaired;
    for (py::handle entry : py::object(self.attr("indices"))) {
        auto [symbol, name] = unpack_pair(entry);
        try {
            py::object hist = five_days(c, symbol);
            if (hist.is_none() || py::len(hist) < 2) continue;
            py::object iloc = hist.attr(TK_NAME("iloc"));
            py::object last = iloc[py::int_(-1)];
            py::object prev = iloc[py::int_(-2)];

            py::object last_close = last[py::str("Close")];
            py::object prev_close = prev[py::str("Close")];
            py::object change = steal(PyNumber_Subtract(last_close.ptr(), prev_close.ptr()));
            double price = as_double(last_close);
            py::object label = hist.attr(TK_NAME("index"))[py::int_(-1)];
            py::object when = label.attr(TK_NAME("strftime"))(kTimeFormat);

            // A zero previous close has nothing to measure against: no change.
            double change_value = as_double(change);
            double base = as_double(prev_close);
            double pct = base != 0.0 ? change_value / base * 100 : 0.0;

            py::dict row;
            row["名称"] = name;
            row["代码"] = symbol;
            row["最新价"] = rounded(price, 2);
            row["涨跌额"] = rounded(change_value, 2);
            row["涨跌幅%"] = rounded(pct, 2);
            row["今开"] = rt::contains(last, "Open") ? rounded(as_double(last[py::str("Open")]), 2)
                                                     : py::float_(0.0);
            row["最高"] = rounded(as_double(last[py::str("High")]), 2);
            row["最低"] = rounded(as_double(last[py::str("Low")]), 2);
            row["成交额(亿)"] = turnover_of_day(turnover, name, label_day(label), unpaired);
            row["时间"] = when;
            rows.append(row);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("warning"), "yfinance %s: %s", name, e.value());
        }
    }
    if (rows.empty()) rt::raise(PyExc_RuntimeError, "YFinanceIndexProvider: 指数查询全部失败");
    py::object table = c.g(TK_NAME("pd")).attr(TK_NAME("DataFrame"))(rows);
    // A fund behind its index has the day's bar later: until then the table
    // is answered but kept out of the caches, which read this note.
    if (!unpaired.empty()) table.attr(TK_NAME("attrs"))[py::str("tavik_turnover_gaps")] = unpaired;
    return table;
}

}  // namespace

void register_yfinance_longport_snapshot_providers(rt::ModuleInit& s) {
    rt::ClassDef cls("YFinanceIndexProvider");
    cls.base(s.get("MarketIndexProvider"))
        .doc(
            "yfinance – 美股指数快照\n"
            "\n"
            "价格用真实指数代码（^GSPC 等），成交额用对应 ETF 代理（SPY 等）估算。\n"
            "etf_proxies 顺序须与 indices 一一对应。\n")
        .method(rt::Def("__init__", init)
                    .arg("self")
                    .arg("indices", py::none())
                    .arg("etf_proxies", py::none()))
        .method(rt::Def("get_indices", get_indices).arg("self"));
    s.cls(cls);

    define_longport_index_provider(s);
}

}  // namespace tavik::markets
