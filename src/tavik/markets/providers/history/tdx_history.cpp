// Daily history of A-share indices from the TDX quote servers, through the one
// TDX client the process shares. The change of every row is computed from
// consecutive closes, so it is exact to the bars shown.
//
// A reply becomes its frame in one pass over its columns: the bars' days are
// read whole when they are ISO texts, dates or timestamps (what the servers
// send), and only otherwise bar by bar.
#include <pybind11/numpy.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "native/iso_dates.hpp"
#include "tavik/markets/providers/history/history.hpp"

namespace tavik::markets::history {

namespace {

constexpr int kAttempts = 3;
using Nanos = std::int64_t;
using NanosArray = py::array_t<Nanos, py::array::c_style | py::array::forcecast>;
using Floats = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The moments of a one-dimensional zone-free datetime64[ns] NumPy array, as
// its int64 view; nothing for anything else.
std::optional<NanosArray> nanos_of(py::handle moments) {
    if (!moments || !py::isinstance<py::array>(moments)) return std::nullopt;
    auto array = py::reinterpret_borrow<py::array>(moments);
    if (array.ndim() != 1 || !array.dtype().equal(py::dtype("M8[ns]"))) return std::nullopt;
    return NanosArray(array.attr(TK_NAME("view"))("int64"));
}

// Midnight of the A-share market's today, in nanoseconds.
Nanos china_midnight(const rt::Call& c) {
    py::object now = rt::now_in(c, "Asia/Shanghai");
    Nanos midnight = 0;
    native::read_day(now.attr(TK_NAME("year")).cast<int>(), now.attr(TK_NAME("month")).cast<int>(),
                     now.attr(TK_NAME("day")).cast<int>(), midnight);
    return midnight;
}

// The bars not dated today, told by their texts: the date index's labels, or
// the `datetime` column read by pandas.
py::object without_today_by_text(const rt::Call& c, py::object df, bool by_index) {
    py::object today = china_today_text(c);
    py::object dates;
    if (by_index) {
        dates = df.attr(TK_NAME("index")).attr(TK_NAME("strftime"))("%Y-%m-%d");
    } else {
        // A value that reads as no date is not today's bar.
        py::object stamps =
            rt::to_datetime_mixed(c.g(TK_NAME("pd")), df[py::str("datetime")], true);
        dates = stamps.attr(TK_NAME("dt")).attr(TK_NAME("strftime"))("%Y-%m-%d");
    }
    py::object keep = rt::rich_compare(dates, today, Py_NE);
    return rt::item(df, keep);
}

// The bars not dated today, as the table and the number of its leading rows
// that hold them: by the date index when the table has one, else by its
// `datetime` column, else all of them. Moments are compared by their day in
// nanoseconds, what is no zone-free timestamp by its text. Today's bar is the
// newest: leaving it out takes no copy of the table.
std::pair<py::object, py::ssize_t> without_today(const rt::Call& c, py::object df) {
    py::object index = df.attr(TK_NAME("index"));
    const bool by_index = rt::hasattr(index, TK_NAME("strftime"));
    py::object moments;
    if (by_index) {
        if (rt::numpy_kind(index) == 'M') moments = index.attr(TK_NAME("to_numpy"))();
    } else {
        rt::FrameColumns columns(df);
        if (!columns.contains("datetime")) return {df, py::len(df)};
        moments = rt::naive_moments(columns.values(py::str("datetime")));
    }
    std::optional<NanosArray> nanos = nanos_of(moments);
    if (!nanos) {
        py::object kept = without_today_by_text(c, df, by_index);
        return {kept, py::len(kept)};
    }

    const Nanos today = china_midnight(c);
    const py::ssize_t n = nanos->size();
    const Nanos* moment = nanos->data();
    py::array_t<bool> keep(n);
    bool* kept = keep.mutable_data();
    py::ssize_t leading = 0;  // rows kept before the first one left out
    bool dropped = false, kept_after = false;
    for (py::ssize_t i = 0; i < n; ++i) {
        Nanos day = moment[i];
        // Not a time is no day at all, and stays.
        kept[i] = !native::floor_to_days(&moment[i], 1, &day) || day != today;
        if (!kept[i])
            dropped = true;
        else if (dropped)
            kept_after = true;
        else
            ++leading;
    }
    if (!kept_after) return {df, leading};
    py::object rest = rt::item(df, keep);
    return {rest, py::len(rest)};
}

// The day ("%Y-%m-%d") of each bar from `first` to `end` as
// _mootdx_row_date reads it from the bar's `datetime`: the column read whole
// when every one of those cells is an ISO text, a date or a timestamp, else
// cell by cell. An empty text for a bar without a date.
std::vector<py::object> bar_days(const rt::Call& c, const rt::FrameColumns& columns,
                                 py::ssize_t first, py::ssize_t end) {
    std::vector<py::object> days;
    days.reserve(static_cast<std::size_t>(end - first));
    py::str datetime_label("datetime");
    if (!columns.contains(datetime_label)) {
        days.assign(static_cast<std::size_t>(end - first), py::str(""));
        return days;
    }
    if (std::optional<NanosArray> nanos =
            nanos_of(rt::naive_moments(columns.values(datetime_label)))) {
        char text[10];
        for (py::ssize_t i = first; i < end; ++i) {
            if (!native::write_day(nanos->at(i), text)) break;
            days.push_back(py::str(text, sizeof text));
        }
        if (static_cast<py::ssize_t>(days.size()) == end - first) return days;
        days.clear();
    }
    py::object cells =
        rt::item(columns.series(datetime_label).attr(TK_NAME("iloc")), py::slice(first, end, 1))
            .attr(TK_NAME("tolist"))();
    py::object row_date = c.g(TK_NAME("_mootdx_row_date"));
    for (py::handle cell : cells) {
        py::dict bar;
        bar[datetime_label] = cell;
        days.push_back(row_date(bar));
    }
    return days;
}

// A number column of the bars as float64.
Floats bar_numbers(const rt::FrameColumns& columns, const char* label) {
    return Floats(rt::as_floats(columns.numbers(py::str(label))));
}

// Rows from the last days + 1 of the first `n` bars: the oldest of them only
// lends its close to the next one, and so does a bar without a date.
py::object history_frame(const rt::Call& c, py::handle df, py::ssize_t n, Py_ssize_t days) {
    rt::FrameColumns columns(df);
    const py::ssize_t first = n - std::min<py::ssize_t>(n, days + 1);
    Floats close = bar_numbers(columns, "close");
    Floats open = bar_numbers(columns, "open");
    Floats high = bar_numbers(columns, "high");
    Floats low = bar_numbers(columns, "low");
    Floats amount = bar_numbers(columns, "amount");
    std::vector<py::object> dates = bar_days(c, columns, first + 1, n);

    HistoryColumns out;
    py::list kept_dates;
    for (py::ssize_t i = first + 1; i < n; ++i) {
        const py::object& date = dates[static_cast<std::size_t>(i - first - 1)];
        if (!truth(date)) continue;
        const double previous = close.at(i - 1);
        kept_dates.append(date);
        out.open.push_back(round_value(open.at(i), 2));
        out.high.push_back(round_value(high.at(i), 2));
        out.low.push_back(round_value(low.at(i), 2));
        out.close.push_back(round_value(close.at(i), 2));
        out.change.push_back(
            previous == 0.0 ? 0.0 : round_value((close.at(i) - previous) / previous * 100, 2));
        out.turnover.push_back(round_value(amount.at(i), 0));
    }
    if (out.size() == 0) return last_days_frame(c, py::list(), days);
    py::object cells = c.g(TK_NAME("np")).attr(TK_NAME("array"))(kept_dates, "object");
    return history_columns_frame(c, out, cells);
}

// The bars of one index: None or an empty table when the server gave none
// in three attempts.
py::object fetch_bars(const rt::Call& c, py::handle client, const py::object& symbol,
                      const py::object& name, const py::object& is_index,
                      const py::object& offset) {
    // The online source often answers with an empty table when asked back to
    // back: try again after a pause.
    py::object df;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        df = py::none();
        py::object pacing = c.g(TK_NAME("global_pacer")).attr(TK_NAME("limit"))("mootdx");
        rt::with(pacing, [&](const py::object&) {
            df = c.g(TK_NAME("_mootdx_daily_ohlc"))(client, symbol, py::arg("is_index") = is_index,
                                                    py::arg("offset") = offset);
        });
        if (!rt::no_rows(df)) break;
        if (attempt < kAttempts - 1) {
            rt::log(c, TK_NAME("warning"),
                    "mootdx 指数历史空包 name=%s symbol=%s is_index=%s offset=%s try=%s/3", name,
                    symbol, is_index, offset, attempt + 1);
            c.g(TK_NAME("time")).attr(TK_NAME("sleep"))(2);
        }
    }
    return df;
}

// The frame of one index, or None when it has none (logged).
py::object index_frame(const rt::Call& c, py::handle client, const py::object& symbol,
                       const py::object& name, const py::object& is_index, const py::object& offset,
                       Py_ssize_t count) {
    try {
        py::object df = fetch_bars(c, client, symbol, name, is_index, offset);
        if (rt::no_rows(df)) {
            rt::log(c, TK_NAME("error"),
                    "mootdx 指数历史失败 name=%s symbol=%s offset=%s 三次均为空", name, symbol,
                    offset);
            return py::none();
        }
        // Until the close, today's bar is still moving.
        py::ssize_t left = py::len(df);
        if (!truth(c.g(TK_NAME("is_market_closed"))("cn")))
            std::tie(df, left) = without_today(c, df);
        if (left < 2) {
            rt::log(c, TK_NAME("error"),
                    "mootdx 指数历史有效根数不足 name=%s symbol=%s len=%s（过滤当日或未收盘后）",
                    name, symbol, left);
            return py::none();
        }
        return history_frame(c, df, left, count);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("error"), "MootdxIndexHistory %s: %s", name, e.value(),
                py::arg("exc_info") = e.value());
    }
    return py::none();
}

py::object get_history(rt::Call& c) {
    py::handle self = c[0], days = c[1];
    py::object client = c.g(TK_NAME("_get_mootdx_client"))();
    Py_ssize_t count = row_count(days);
    py::dict result;

    // Enough bars to survive a dropped current day and still cover `days`.
    py::object offset = steal(PyNumber_Add(days.ptr(), py::int_(5).ptr()));
    if (rt::compare(offset, py::int_(120), Py_LT)) offset = py::int_(120);

    // Each index is asked once per call: a row that repeats an earlier
    // request (the same symbol, index or not) takes that request's answer.
    py::dict answers;
    py::object indices = self.attr(TK_NAME("indices"));
    for (py::handle row : py::iter(indices)) {
        std::vector<py::object> parts = unpack(c.g(TK_NAME("_instrument_parts"))(row), 4);
        const py::object &symbol = parts[0], &name = parts[2], &is_index = parts[3];
        py::object request = py::make_tuple(symbol, py::bool_(truth(is_index)));
        py::object frame;
        if (PyObject* answered = PyDict_GetItemWithError(answers.ptr(), request.ptr())) {
            frame = rt::as_py(answered);
            // Held under this name already, or a copy of its own.
            if (frame.is_none()) continue;
            PyObject* held = PyDict_GetItemWithError(result.ptr(), name.ptr());
            if (held == frame.ptr()) continue;
            if (!held && PyErr_Occurred()) throw py::error_already_set();
            frame = frame.attr(TK_NAME("copy"))();
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            frame = index_frame(c, client, symbol, name, is_index, offset, count);
            answers[request] = frame;
        }
        if (!frame.is_none()) rt::set_item(result, name, frame);
    }

    if (!truth(result)) {
        rt::log(c, TK_NAME("error"),
                "MootdxIndexHistoryProvider: 所有指数查询失败（见上文各条 mootdx 日志）");
        rt::raise(PyExc_RuntimeError, "MootdxIndexHistoryProvider: 所有指数查询失败");
    }
    return result;
}

}  // namespace

void register_tdx_index_history(rt::ModuleInit& s) {
    rt::ClassDef cls("MootdxIndexHistoryProvider");
    cls.base(s.get("IndexHistoryProvider"))
        .doc("通达信 – A 股指数日 K（含精确涨跌幅）")
        .attr("_DEFAULT", s.get("MOOTDX_CN_ETF"))
        .method(init_def())
        .method(get_history_def(get_history));
    s.cls(cls);
}

}  // namespace tavik::markets::history
