// Daily history of the main A-share indices from EastMoney's day K-lines: the
// fallback when the TDX servers give nothing. The change column is the
// service's own figure, so no extra leading bar is needed for it.
#include <pybind11/numpy.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tavik/markets/providers/history/history.hpp"

namespace tavik::markets::history {

namespace {

// The last `count` rows of `frame` (numbered from 0) among those not dated
// `today`; an empty object when every row is today's. Today's bar is the
// newest: leaving it out takes a slice, not a copy through a mask.
py::object without_today(const rt::Call& c, py::handle frame, Py_ssize_t count) {
    py::object today = china_today_text(c);
    auto masked = [&](py::handle dates) {
        py::object rest = rt::item(frame, rt::rich_compare(dates, today, Py_NE));
        return truth(rest.attr(TK_NAME("empty"))) ? py::object() : last_rows(c, rest, count);
    };
    rt::FrameColumns columns(frame);
    py::object dates = columns.values(py::str("日期"));
    // Whether the day of each row is today: an object compared as != compares
    // it, a text of a `str` column by its bytes.
    std::vector<char> is_today;
    if (py::isinstance<py::array>(dates) && rt::numpy_kind(dates) == 'O') {
        auto cells = py::reinterpret_borrow<py::array>(dates);
        is_today.assign(static_cast<std::size_t>(cells.size()), 0);
        for (py::ssize_t i = 0; i < cells.size(); ++i) {
            PyObject* cell = *static_cast<PyObject* const*>(cells.data(i));
            const int other = PyObject_RichCompareBool(cell, today.ptr(), Py_NE);
            if (other < 0) throw py::error_already_set();
            is_today[static_cast<std::size_t>(i)] = !other;
        }
    } else if (std::optional<rt::TextCells> cells =
                   rt::holds_str(dates) ? rt::TextCells::of(dates) : std::nullopt) {
        const std::string text = today.cast<std::string>();
        is_today.assign(static_cast<std::size_t>(cells->size()), 0);
        cells->each([&](py::ssize_t i, const rt::TextCells::Cell& cell) {
            is_today[static_cast<std::size_t>(i)] = cell.object
                                                        ? rt::compare(cell.object, today, Py_EQ)
                                                        : !cell.missing && cell.text == text;
            return true;
        });
    } else {
        return masked(dates);
    }
    const auto n = static_cast<py::ssize_t>(is_today.size());
    py::ssize_t end = n;
    for (py::ssize_t i = n - 1; i >= 0; --i) {
        if (!is_today[static_cast<std::size_t>(i)]) continue;
        // A bar of today before an older one: left out by a mask.
        if (end != i + 1) return masked(rt::item(frame, "日期"));
        end = i;
    }
    if (end == 0) return py::object();
    return rt::rows_renumbered(c.g(TK_NAME("pd")), frame, end - std::min<py::ssize_t>(end, count),
                               end);
}

py::object get_history(rt::Call& c) {
    py::handle self = c[0], days = c[1];
    Py_ssize_t count = row_count(days);
    py::dict result;

    py::object indices = self.attr(TK_NAME("indices"));
    for (py::handle pair : py::iter(indices)) {
        std::vector<py::object> parts = unpack(pair, 2);
        const py::object &secid = parts[0], &name = parts[1];
        try {
            py::object want = steal(PyNumber_Add(days.ptr(), py::int_(1).ptr()));
            py::object lines = c.g(TK_NAME("_em_klines"))(secid, want);
            py::object frame = c.g(TK_NAME("_klines_to_df"))(lines);
            if (truth(frame.attr(TK_NAME("empty")))) continue;
            // Until the close, today's bar is still moving.
            if (truth(c.g(TK_NAME("is_market_closed"))("cn")))
                frame = last_rows(c, frame, count);
            else
                frame = without_today(c, frame, count);
            if (!frame) continue;
            rt::set_item(result, name, frame);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("warning"), "EastMoneyIndexHistory %s: %s", name, e.value());
        }
    }

    if (!truth(result))
        rt::raise(PyExc_RuntimeError, "EastMoneyIndexHistoryProvider: 所有指数查询失败");
    return result;
}

py::list default_indices() {
    py::list rows;
    rows.append(py::make_tuple("1.000001", "上证指数"));
    rows.append(py::make_tuple("0.399001", "深证成指"));
    rows.append(py::make_tuple("0.399006", "创业板指"));
    return rows;
}

}  // namespace

void register_eastmoney_index_history(rt::ModuleInit& s) {
    rt::ClassDef cls("EastMoneyIndexHistoryProvider");
    cls.base(s.get("IndexHistoryProvider"))
        .doc("东方财富历史 K 线 – A 股指数（mootdx 回退）")
        .attr("_DEFAULT", default_indices())
        .method(init_def())
        .method(get_history_def(get_history));
    s.cls(cls);
}

}  // namespace tavik::markets::history
