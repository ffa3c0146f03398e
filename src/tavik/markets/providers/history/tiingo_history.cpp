// TiingoIndexHistoryProvider: daily history of the three main US indices from
// Tiingo end-of-day prices of the funds that track them (SPY, QQQ, DIA). The
// price columns therefore hold fund prices, and the turnover is estimated as
// close times fund volume.
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "native/iso_dates.hpp"
#include "tavik/markets/providers/history/history_us.hpp"

// After Python.h, which the toolkit header brings in.
#include <datetime.h>

namespace tavik::markets::history_us {

namespace {

using rt::as_double;
using rt::rounded;
using rt::unpack_pair;

// One price field of the reply, as a column of the reply table; empty when no
// record had the field.
struct Field {
    py::object values;

    bool has() const { return bool(values); }
    py::handle at(Py_ssize_t i) const { return PyList_GET_ITEM(values.ptr(), i); }

    // Tiingo nulls a value or reports 0 when it has none for the day: the next
    // field in line is used then. A NaN cell (what the table makes of a value
    // that only some records carry) is a value and is used as it is.
    bool present(Py_ssize_t i) const {
        if (!has()) return false;
        py::handle v = at(i);
        if (v.is_none()) return false;
        return rt::truth(v);
    }
};

Field column(const py::object& table, const char* name) {
    py::str key(name);
    if (!rt::has_column(table, key)) return {};
    return {table[key].attr(TK_NAME("tolist"))()};
}

// The close of a row: the adjusted one when Tiingo has it, else the raw one,
// whose column must then be there; NaN when Tiingo nulled it.
double close_of(const Field& adj_close, const Field& close, Py_ssize_t i) {
    if (adj_close.present(i)) return as_double(adj_close.at(i));
    if (!close.has()) rt::raise(PyExc_KeyError, py::str("close"));
    return rt::figure_of(close.at(i));
}

// Adjusted, else raw; NaN when Tiingo has neither for the day: a figure it
// did not give is missing, never another one.
double pick(const Field& adjusted, const Field& raw, Py_ssize_t i) {
    if (adjusted.present(i)) return as_double(adjusted.at(i));
    if (raw.present(i)) return as_double(raw.at(i));
    return std::nan("");
}

// The calendar date of a Tiingo date-time text, in the text's own zone: a bar
// stamped "2024-01-04T00:00:00.000Z" belongs to 2024-01-04.
py::object calendar_date(const py::object& pd, py::handle value) {
    py::object stamp = pd.attr(TK_NAME("Timestamp"))(value);
    if (stamp.is(pd.attr(TK_NAME("NaT")))) {
        // A reply's null: None in an object column, NaN in a `str` one.
        const bool missing =
            PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
        rt::raise(PyExc_ValueError,
                  py::str("invalid date: ") + py::repr(missing ? py::none() : value));
    }
    return stamp.attr(TK_NAME("date"))();
}

// The calendar dates of the `date` column: a text of the ISO form Tiingo
// sends (a day, optionally a time, optionally "Z") is the day it writes;
// any other value is read by pandas, as calendar_date reads it.
py::list calendar_dates(const py::object& pd, py::handle values) {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    py::list dates;
    for (py::handle value : values) {
        std::int64_t nanos;
        std::string_view text;
        if (PyUnicode_CheckExact(value.ptr()) && PyUnicode_IS_ASCII(value.ptr()))
            text = {static_cast<const char*>(PyUnicode_DATA(value.ptr())),
                    static_cast<std::size_t>(PyUnicode_GET_LENGTH(value.ptr()))};
        // "Z" only after a time: pandas reads no day followed by a zone.
        if (text.size() > 11 && text.back() == 'Z') text.remove_suffix(1);
        if (!native::read_naive_iso(text, nanos)) {
            dates.append(calendar_date(pd, value));
            continue;
        }
        const int year =
            (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
        const int month = (text[5] - '0') * 10 + (text[6] - '0');
        const int day = (text[8] - '0') * 10 + (text[9] - '0');
        dates.append(rt::steal(PyDate_FromDate(year, month, day)));
    }
    return dates;
}

// The index history frame of one fund from its daily price records; an empty
// object when fewer than two settled sessions are left.
py::object history_frame(const rt::Call& c, const py::object& reply, Py_ssize_t days) {
    py::object pd = c.g(TK_NAME("pd"));
    py::object table = pd.attr(TK_NAME("DataFrame"))(reply);

    py::list dates = calendar_dates(pd, table[py::str("date")].attr(TK_NAME("tolist"))());
    rt::set_item(table, "date", dates);
    // A bar of the US session still running is no close yet.
    if (py::object running = history::running_us_day(c)) {
        py::list keep;
        bool dropped = false;
        for (py::handle day : dates) {
            const bool settled = !rt::compare(day.attr(TK_NAME("isoformat"))(), running, Py_EQ);
            dropped = dropped || !settled;
            keep.append(py::bool_(settled));
        }
        if (dropped) table = rt::item(table.attr(TK_NAME("iloc")), keep);
        if (py::len(table) < 2) return py::object();
    }
    // The first bar kept only supplies the previous close of the second.
    table = table.attr(TK_NAME("sort_values"))("date", py::arg("kind") = "stable")
                .attr(TK_NAME("tail"))(days + 1);

    py::object date = table[py::str("date")].attr(TK_NAME("tolist"))();
    Field adj_close = column(table, "adjClose"), close = column(table, "close");
    Field adj_volume = column(table, "adjVolume"), volume = column(table, "volume");
    Field adj_open = column(table, "adjOpen"), open = column(table, "open");
    Field adj_high = column(table, "adjHigh"), high = column(table, "high");
    Field adj_low = column(table, "adjLow"), low = column(table, "low");

    Py_ssize_t n = PyList_GET_SIZE(date.ptr());
    py::list day_col, open_col, high_col, low_col, close_col, change_col, turnover_col;
    // The days with a figure missing, or whose change cannot be measured.
    py::list gaps;
    for (Py_ssize_t i = 1; i < n; ++i) {
        double c_close = close_of(adj_close, close, i);
        double prev_close = close_of(adj_close, close, i - 1);
        double c_volume = pick(adj_volume, volume, i);
        double c_open = pick(adj_open, open, i);
        double c_high = pick(adj_high, high, i);
        double c_low = pick(adj_low, low, i);
        const bool unknown = std::isnan(c_close) || std::isnan(prev_close) || prev_close == 0.0;

        py::object day = py::handle(PyList_GET_ITEM(date.ptr(), i)).attr(TK_NAME("isoformat"))();
        day_col.append(day);
        open_col.append(rounded(c_open, 2));
        high_col.append(rounded(c_high, 2));
        low_col.append(rounded(c_low, 2));
        close_col.append(rounded(c_close, 2));
        change_col.append(unknown ? py::float_(std::nan(""))
                                  : history::change_pct(c_close, prev_close));
        turnover_col.append(rounded(c_close * c_volume, 0));
        if (unknown || std::isnan(c_volume) || std::isnan(c_open) || std::isnan(c_high) ||
            std::isnan(c_low))
            gaps.append(day);
    }

    py::object frame;
    if (n > 1) {
        py::dict columns;
        columns[py::str("日期")] = day_col;
        columns[py::str("开盘")] = open_col;
        columns[py::str("最高")] = high_col;
        columns[py::str("最低")] = low_col;
        columns[py::str("收盘价")] = close_col;
        columns[py::str("涨跌幅%")] = change_col;
        columns[py::str("成交额")] = turnover_col;
        frame = pd.attr(TK_NAME("DataFrame"))(columns);
    } else {
        frame = pd.attr(TK_NAME("DataFrame"))();
    }
    frame = history::last_rows(c, frame, days);
    history::note_gaps(frame, gaps);
    return frame;
}

py::object init(rt::Call& c) {
    py::handle self = c[0], indices = c[1];
    self.attr("indices") = rt::truth(indices) ? py::reinterpret_borrow<py::object>(indices)
                                              : py::object(self.attr("_DEFAULT"));
    return py::none();
}

py::object get_history(rt::Call& c) {
    py::handle self = c[0];
    Py_ssize_t days = history::row_count(c[1]);

    // One window for every fund: today in New York and the days + 45 calendar
    // days before it, enough trading days for days + 1 bars across holidays.
    py::object end = rt::now_in(c, "America/New_York");
    py::object start =
        end - c.g(TK_NAME("timedelta"))(py::arg("days") = py::int_(days) + py::int_(45));
    py::object start_text = start.attr(TK_NAME("strftime"))("%Y-%m-%d");
    py::object end_text = end.attr(TK_NAME("strftime"))("%Y-%m-%d");

    py::dict result;
    for (py::handle pair : py::iter(self.attr("indices"))) {
        auto [symbol, name] = unpack_pair(pair);
        try {
            py::object reply =
                c.g(TK_NAME("fetch_daily_prices_json"))(symbol, start_text, end_text);
            if (!rt::truth(reply) || py::len(reply) < 2) continue;
            py::object frame = history_frame(c, reply, days);
            if (frame) result[name] = frame;
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("warning"), "TiingoIndexHistory %s: %s", name, e.value());
        }
    }
    if (result.empty()) rt::raise(PyExc_RuntimeError, "TiingoIndexHistoryProvider: 指数查询失败");
    return result;
}

}  // namespace

void register_tiingo_history(rt::ModuleInit& s) {
    py::list defaults;
    defaults.append(py::make_tuple("SPY", "标普500"));
    defaults.append(py::make_tuple("QQQ", "纳斯达克"));
    defaults.append(py::make_tuple("DIA", "道琼斯"));

    rt::ClassDef cls("TiingoIndexHistoryProvider");
    cls.base(s.get("IndexHistoryProvider"))
        .doc("Tiingo – 美股指数历史 (使用 SPY, QQQ, DIA 作为代理)")
        .attr("_DEFAULT", defaults)
        .method(rt::Def("__init__", init).arg("self").arg("indices", py::none()))
        .method(history::get_history_def(get_history));
    s.cls(cls);
}

}  // namespace tavik::markets::history_us
