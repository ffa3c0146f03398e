// MootdxIndexProvider: A-share index snapshots from the TDX quote servers
// through the process-wide TDX client. Each index is asked for its last 30
// daily bars, up to three times, since the online source often answers with
// an empty or cut-short table; the row shows the newest finished day.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "native/day_rows.hpp"
#include "native/iso_dates.hpp"
#include "tavik/markets/providers/snapshot/snapshot.hpp"

namespace tavik::markets::snapshot {

namespace {

constexpr int kAttempts = 3;
constexpr long kOffset = 30;
// Two bars for the row and its previous close, a third when today's bar is
// still forming.
constexpr Py_ssize_t kMinBars = 3;

py::object mootdx_init(rt::Call& c) {
    store_indices(c, TK_NAME("MOOTDX_CN_ETF"));
    return py::none();
}

// `df is None or df.empty or len(df) <= 2`
bool too_short(py::handle df) {
    return rt::no_rows(df) || py::len(df) < static_cast<size_t>(kMinBars);
}

// `df.iloc[i]`
py::object bar_at(py::handle df, Py_ssize_t i) { return df.attr(TK_NAME("iloc"))[py::int_(i)]; }

py::object field(py::handle bar, const char* name) { return rt::item(bar, name); }

// The last 30 daily bars of one index, or None/short when every attempt
// failed. Errors of one attempt are logged and count as a failed attempt.
py::object query_bars(rt::Call& c, py::handle client, py::handle symbol, py::handle name,
                      py::handle is_index) {
    py::object df = py::none();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        try {
            py::object pacing = c.g(TK_NAME("rate_limited_provider_call"))("mootdx");
            rt::with(pacing, [&](const py::object&) {
                df = c.g(TK_NAME("_mootdx_daily_ohlc"))(
                    client, symbol, py::arg("is_index") = is_index, py::arg("offset") = kOffset);
            });
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            c.g(TK_NAME("record_provider_backoff"))("mootdx", 1.0);
            rt::log(c, TK_NAME("debug"), "mootdx query error: %s", e.value());
            df = py::none();
        }
        if (!too_short(df)) break;
        if (attempt < kAttempts - 1) {
            rt::log(c, TK_NAME("warning"),
                    "mootdx 指数快照空或不完整 name=%s symbol=%s is_index=%s offset=30 try=%s/3",
                    name, symbol, is_index, attempt + 1);
            c.g(TK_NAME("time")).attr(TK_NAME("sleep"))(2);
        }
    }
    return df;
}

// Midnight of a bar's day text ("YYYY-MM-DD"); INT64_MIN when it reads as none.
std::int64_t midnight_of(py::handle text) {
    std::int64_t nanos = std::numeric_limits<std::int64_t>::min();
    if (PyUnicode_Check(text.ptr()) && !native::read_naive_iso(text.cast<std::string>(), nanos))
        nanos = std::numeric_limits<std::int64_t>::min();
    return nanos;
}

// One index's row, the days of its row's bar and of the bar before it, and of
// every bar it was given.
struct IndexRow {
    py::dict row;
    std::int64_t day, previous_day;
    std::vector<std::int64_t> days;
};

// One row of the table, or nothing when the index gave no usable bars.
// A bar whose previous close is 0 (or missing) has an unknown change: NaN.
std::optional<IndexRow> index_row(rt::Call& c, py::handle client, py::handle symbol,
                                  py::handle name, py::handle is_index) {
    py::object df = query_bars(c, client, symbol, name, is_index);
    if (too_short(df)) {
        py::object kind = df.is_none() ? py::object(py::none()) : type_name(df);
        py::object length = py::none();
        if (!df.is_none() && rt::hasattr(df, TK_NAME("__len__"))) length = py::int_(py::len(df));
        rt::log(c, TK_NAME("error"),
                "mootdx 指数快照失败 name=%s symbol=%s is_index=%s offset=30 bars=%s len=%s", name,
                symbol, is_index, kind, length);
        return std::nullopt;
    }

    py::object row_date = c.g(TK_NAME("_mootdx_row_date"));
    py::object newest = bar_at(df, -1);
    py::object newest_date = row_date(newest);
    // The A-share market's today, whatever the host's zone.
    py::object today = rt::now_in(c, "Asia/Shanghai").attr(TK_NAME("strftime"))("%Y-%m-%d");
    bool closed = truth(c.g(TK_NAME("is_market_closed"))("cn"));

    // While today's session runs, the newest bar is still moving: show the
    // last finished day instead.
    py::object bar, previous;
    if (rt::compare(newest_date, today, Py_EQ) && !closed) {
        bar = bar_at(df, -2);
        previous = bar_at(df, -3);
    } else {
        bar = newest;
        previous = bar_at(df, -2);
    }
    py::object prev_close = field(previous, "close");

    py::object close = field(bar, "close");
    py::object change = steal(PyNumber_Subtract(close.ptr(), prev_close.ptr()));
    py::object pct = py::float_(std::nan(""));
    if (rt::compare(prev_close, py::int_(0), Py_NE) && !std::isnan(rt::as_double(change))) {
        py::object ratio = steal(PyNumber_TrueDivide(change.ptr(), prev_close.ptr()));
        pct = steal(PyNumber_Multiply(ratio.ptr(), py::int_(100).ptr()));
    } else {
        change = py::float_(std::nan(""));
    }

    // The time is that of the bar whose prices the row shows: while the
    // session runs, the previous day's close under the previous day's date.
    py::object bar_date = row_date(bar);
    py::object time_text = py::str("{} {}").format(bar_date, c.g(TK_NAME("_mootdx_row_time"))(bar));
    Row row{py::reinterpret_borrow<py::object>(name),
            py::reinterpret_borrow<py::object>(symbol),
            round2(c, close),
            round2(c, change),
            round2(c, pct),
            round2(c, field(bar, "open")),
            round2(c, field(bar, "high")),
            round2(c, field(bar, "low")),
            amount_in_yi(c, field(bar, "amount")),
            time_text};
    IndexRow out{snapshot_row(row), midnight_of(bar_date), midnight_of(row_date(previous)), {}};
    const auto n = static_cast<Py_ssize_t>(py::len(df));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const std::int64_t day = midnight_of(row_date(bar_at(df, i)));
        if (day != std::numeric_limits<std::int64_t>::min()) out.days.push_back(day);
    }
    std::sort(out.days.begin(), out.days.end());
    out.days.erase(std::unique(out.days.begin(), out.days.end()), out.days.end());
    return out;
}

py::object get_indices(rt::Call& c) {
    py::handle self = c[0];
    py::object client = c.g(TK_NAME("_get_mootdx_client"))();
    std::vector<IndexRow> built;
    py::object indices = self.attr(TK_NAME("indices"));
    for (py::handle configured : indices) {
        std::vector<py::object> parts =
            rt::unpack(c.g(TK_NAME("_instrument_parts"))(configured), 4);
        const py::object& symbol = parts[0];
        const py::object& name = parts[2];
        const py::object& is_index = parts[3];
        try {
            std::optional<IndexRow> row = index_row(c, client, symbol, name, is_index);
            if (row) built.push_back(std::move(*row));
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            c.g(TK_NAME("log"))
                .attr(TK_NAME("error"))("mootdx 指数快照异常 name=%s symbol=%s: %s", name, symbol,
                                        e.value(), py::arg("exc_info") = e.value());
        }
    }
    if (built.empty()) {
        rt::log(c, TK_NAME("error"),
                "MootdxIndexProvider: 所有指数查询均失败（见上文各条 mootdx 日志）");
        rt::raise(PyExc_RuntimeError, "MootdxIndexProvider: 所有指数查询均失败");
    }
    // The market's sessions, as the bars of every index show them: a row
    // whose bars lack the session right before its own has no close to
    // measure its change against, and the change is unknown rather than one
    // over two sessions.
    native::MarketDays market;
    for (const IndexRow& index : built) market.add(index.days);
    py::list rows, untimed;
    for (IndexRow& index : built) {
        constexpr std::int64_t kNoDay = std::numeric_limits<std::int64_t>::min();
        if (index.day != kNoDay && index.previous_day != kNoDay &&
            market.skipped(index.previous_day, index.day)) {
            index.row[py::str("涨跌额")] = py::float_(std::nan(""));
            index.row[py::str("涨跌幅%")] = py::float_(std::nan(""));
        }
        rows.append(index.row);
        // 时间 is the label of a daily bar, not a time the server gave of
        // its figures.
        untimed.append(index.row[py::str("名称")]);
    }
    return snapshot_table(c, rows, py::list(), untimed);
}

}  // namespace

void add_mootdx_index_provider(rt::ModuleInit& s) {
    rt::ClassDef cls("MootdxIndexProvider");
    cls.base(s.get("MarketIndexProvider")).doc("通达信行情 – 主要指数快照");
    cls.method(rt::Def("__init__", mootdx_init).arg("self").arg("indices", py::none()));
    cls.method(rt::Def("get_indices", get_indices).arg("self"));
    s.cls(cls);
}

}  // namespace tavik::markets::snapshot
