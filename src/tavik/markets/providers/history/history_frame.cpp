// What every index history provider shares: the rounding and change rules of
// the frame's columns, the final cut to the last `days` rows, the row layout
// and the constructor; and the registration of the provider classes.
#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "native/kline_text.hpp"
#include "tavik/markets/providers/history/history.hpp"

namespace tavik::markets {

namespace history {

py::object change_pct(py::handle close, py::handle previous) {
    // Any falsy previous close, such as 0, 0.0 or None, gives 0.0. Example: close 10.5 against 10
    // gives 0.5 / 10 * 100 = 5.0.
    if (!truth(previous)) return py::float_(0.0);
    py::object diff = steal(PyNumber_Subtract(close.ptr(), previous.ptr()));
    py::object ratio = steal(PyNumber_TrueDivide(diff.ptr(), previous.ptr()));
    py::object pct = steal(PyNumber_Multiply(ratio.ptr(), py::int_(100).ptr()));
    return rounded(pct, 2);
}

py::object change_pct(double close, double previous) {
    // Only an exact 0.0 is treated as missing here; a NaN previous close propagates into a NaN
    // change.
    if (previous == 0.0) return py::float_(0.0);
    return rounded(py::float_((close - previous) / previous * 100), 2);
}

Py_ssize_t row_count(py::handle days) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(days.ptr(), &overflow);
    // -1 with an error set means `days` is not an integer; the error propagates.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Overflowing counts are capped; example: days=-3 keeps 0 rows, and 2**70 keeps every row.
    if (overflow > 0 || n > PY_SSIZE_T_MAX - 1) return PY_SSIZE_T_MAX - 1;
    if (overflow < 0 || n < 0) return 0;
    return static_cast<Py_ssize_t>(n);
}

py::object last_rows(const rt::Call& c, py::handle frame, Py_ssize_t n) {
    const Py_ssize_t rows = static_cast<Py_ssize_t>(py::len(frame));
    // The start is clamped at 0: with 3 rows and n=10, rows 0 to 3 are taken, and all are
    // renumbered from 0.
    return rt::rows_renumbered(c.g(TK_NAME("pd")), frame, rows - std::min(rows, n), rows);
}

py::object last_days_frame(const rt::Call& c, py::handle records, Py_ssize_t count) {
    return last_rows(c, c.g(TK_NAME("pd")).attr(TK_NAME("DataFrame"))(records), count);
}

py::object china_today_text(const rt::Call& c) {
    return rt::now_in(c, "Asia/Shanghai").attr(TK_NAME("strftime"))("%Y-%m-%d");
}

py::object running_us_day(const rt::Call& c) {
    // Closed (or not yet open) gives an empty object; otherwise the date is taken on New York's
    // clock, not the host's.
    if (truth(c.g(TK_NAME("is_market_closed"))("usa"))) return py::object();
    return rt::now_in(c, "America/New_York").attr(TK_NAME("strftime"))("%Y-%m-%d");
}

py::object provider_init(rt::Call& c) {
    py::handle self = c[0], indices = c[1];
    // A falsy `indices` (None or an empty list) takes `_DEFAULT` through the instance, so a
    // subclass attribute overrides the base one.
    py::object chosen = truth(indices) ? py::reinterpret_borrow<py::object>(indices)
                                       : steal(PyObject_GetAttr(self.ptr(), TK_NAME("_DEFAULT")));
    if (PyObject_SetAttr(self.ptr(), TK_NAME("indices"), chosen.ptr()) < 0)
        throw py::error_already_set();
    return py::none();
}

rt::Def init_def() {
    return rt::Def("__init__", provider_init).arg("self").arg("indices", py::none());
}

rt::Def get_history_def(rt::Body body) {
    return rt::Def("get_history", body)
        .arg("self")
        .arg("days", py::int_(10), rt::Check::Int)
        .ann("int")
        .returns("dict[str, Any]");
}

py::dict history_row(py::handle date, py::handle open, py::handle high, py::handle low,
                     py::handle close, py::handle change, py::handle turnover) {
    py::dict row;
    row["日期"] = date;
    row["开盘"] = open;
    row["最高"] = high;
    row["最低"] = low;
    row["收盘价"] = close;
    row["涨跌幅%"] = change;
    row["成交额"] = turnover;
    return row;
}

void note_gaps(py::handle frame, const py::list& gaps) {
    // Only days that appear in the frame's 日期 column are named; when none appear, `attrs` is left
    // untouched.
    if (gaps.empty() || !rt::has_column(frame, "日期")) return;
    py::object shown = rt::item(frame, "日期").attr(TK_NAME("tolist"))();
    py::list kept;
    for (py::handle day : gaps)
        if (rt::contains(shown, day)) kept.append(day);
    if (!kept.empty()) frame.attr(TK_NAME("attrs"))[py::str("tavik_gaps")] = kept;
}

double round_value(double x, int ndigits) {
    // NaN and the infinities bypass the decimal rounding, which is applied only to finite values.
    return std::isfinite(x) ? native::round_decimal(x, ndigits) : x;
}

namespace {

py::array_t<double> float_array(const std::vector<double>& values) {
    // Constructed without a base, the array copies the values, so the frame does not depend on the
    // vector outliving it.
    return py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
}

}  // namespace

// Every column vector is taken to have one value per cell of `dates`; the dict's insertion order
// fixes the column order.
py::object history_columns_frame(const rt::Call& c, const HistoryColumns& columns,
                                 py::handle dates) {
    py::dict data;
    data["日期"] = dates;
    data["开盘"] = float_array(columns.open);
    data["最高"] = float_array(columns.high);
    data["最低"] = float_array(columns.low);
    data["收盘价"] = float_array(columns.close);
    data["涨跌幅%"] = float_array(columns.change);
    data["成交额"] = float_array(columns.turnover);
    return rt::frame_of_columns(c.g(TK_NAME("pd")), data);
}

}  // namespace history

void register_index_history_providers(rt::ModuleInit& s) {
    // Each registration looks up IndexHistoryProvider as its base, so the order here is the order
    // the classes appear in the module.
    history::register_tdx_index_history(s);
    history::register_eastmoney_index_history(s);
    history::register_cn_index_history_fallback(s);
    history::register_tencent_index_history(s);
}

}  // namespace tavik::markets
