// The last n A-share trading dates for the market breadth table, taken from
// the market's own bars: EastMoney's daily K-lines of the Shanghai composite
// list only sessions, so a weekday holiday never becomes a date. When that
// fails or answers short, weekdays are counted back from China's today,
// leaving out the days after the logical day of the calendar (none of them
// has had a session so far); a weekday holiday before it still counts there.
#include "tavik/markets/cache/cache.hpp"

namespace tavik::markets::cache {

namespace {

long weekday(py::handle day) { return day.attr(TK_NAME("weekday"))().cast<long>(); }

py::object _get_recent_trading_dates(rt::Call& c) {
    py::handle n = c[0];
    Py_ssize_t want = PyLong_AsSsize_t(n.ptr());
    if (want == -1 && PyErr_Occurred()) throw py::error_already_set();
    // With nothing wanted there is nothing to ask for: an empty list.
    if (want < 1) return py::list();

    try {
        py::object klines = c.g(TK_NAME("_em_klines"))("1.000001", n);
        py::list dates;
        for (py::handle line : py::iter(klines)) {
            py::object day = line.attr(TK_NAME("split"))(",")[py::int_(0)];
            dates.append(day.attr(TK_NAME("replace"))("-", ""));
        }
        if (static_cast<Py_ssize_t>(dates.size()) >= want)
            return dates[py::slice(-want, static_cast<Py_ssize_t>(dates.size()), 1)];
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::log(c, TK_NAME("warning"), "_get_recent_trading_dates API failed: %s", e.value());
    }

    py::object today = rt::now_in(c, "Asia/Shanghai");
    // The calendar's latest session, "YYYYMMDD"; the days after it are left out.
    py::object latest = c.g(TK_NAME("get_logical_date"))("cn");
    bool after_latest = PyUnicode_Check(latest.ptr()) && PyUnicode_GET_LENGTH(latest.ptr()) == 8;
    py::list out;
    py::object step = c.g(TK_NAME("timedelta"))(py::arg("days") = 1);
    py::object d = today;
    while (static_cast<Py_ssize_t>(out.size()) < want) {
        py::object text = d.attr(TK_NAME("strftime"))("%Y%m%d");
        after_latest = after_latest && compare(text, latest, Py_GT);
        if (weekday(d) < 5 && !after_latest) out.append(text);
        d = d - step;
    }
    return out;
}

}  // namespace

void register_recent_trading_dates(rt::ModuleInit& s) {
    s.def(rt::Def("_get_recent_trading_dates", _get_recent_trading_dates)
              .arg("n", py::int_(5), rt::Check::Int)
              .ann("int")
              .returns("List[str]")
              .doc("从上证指数 K 线反推最近 n 个交易日 (YYYYMMDD)。"));
}

}  // namespace tavik::markets::cache
