// LongPortIndexHistoryProvider: forward-adjusted daily candlesticks of the
// Hong Kong indices over the LongPort quote context that tavik.core keeps
// ready, asked over a calendar window of days + 15 days ending today in Hong
// Kong (or yesterday while the Hong Kong session is still running).
#include "tavik/markets/providers/history/history_yflp.hpp"

namespace tavik::markets {

namespace {

using namespace yflp_history;

py::object init(rt::Call& c) {
    py::handle self = c[0];
    self.attr("indices") =
        truth(c[1]) ? py::reinterpret_borrow<py::object>(c[1]) : py::object(self.attr("_DEFAULT"));
    return py::none();
}

// Hong Kong's today, whatever the host's zone.
py::object today(const rt::Call& c) {
    return rt::now_in(c, "Asia/Hong_Kong").attr(TK_NAME("date"))();
}

py::object days_before(const rt::Call& c, py::handle day, py::handle count) {
    py::object span = c.g(TK_NAME("timedelta"))(py::arg("days") = count);
    return steal(PyNumber_Subtract(day.ptr(), span.ptr()));
}

// One record per candlestick after the first; each change is taken against
// the candlestick just before it in the reply.
py::list candle_records(py::handle candles) {
    py::list records;
    Py_ssize_t n = py::len(candles);
    for (Py_ssize_t i = 1; i < n; ++i) {
        py::object bar = candles[py::int_(i)];
        py::object before = candles[py::int_(i - 1)];
        double close = as_double(bar.attr(TK_NAME("close")));
        double prev = as_double(before.attr(TK_NAME("close")));
        // A daily candle is stamped at midnight Hong Kong time.
        py::object day = rt::in_zone(bar.attr(TK_NAME("timestamp")), "Asia/Hong_Kong")
                             .attr(TK_NAME("date"))()
                             .attr(TK_NAME("strftime"))(kDateFormat);
        py::object open = rounded(as_double(bar.attr(TK_NAME("open"))), 2);
        py::object high = rounded(as_double(bar.attr(TK_NAME("high"))), 2);
        py::object low = rounded(as_double(bar.attr(TK_NAME("low"))), 2);
        py::object change = change_pct(close, prev);
        py::object turnover = bar.attr(TK_NAME("turnover"));
        turnover = rounded(truth(turnover) ? as_double(turnover) : 0.0, 0);
        records.append(
            history::history_row(day, open, high, low, rounded(close, 2), change, turnover));
    }
    return records;
}

py::object get_history(rt::Call& c) {
    py::handle self = c[0];
    Py_ssize_t count = row_count(c[1]);
    if (!truth(c.g(TK_NAME("LONGPORT_AVAILABLE"))))
        rt::raise(PyExc_RuntimeError, "longport-openapi SDK 未安装");
    py::object period = rt::import_from("longport.openapi", TK_NAME("Period"));
    py::object adjust_type = rt::import_from("longport.openapi", TK_NAME("AdjustType"));

    py::dict result;
    py::object ctx = c.g(TK_NAME("longport_client")).attr(TK_NAME("context"));
    py::object window_end = today(c);
    // A `days` below zero asks for the window of zero days.
    py::object span = steal(PyNumber_Add(py::int_(count).ptr(), py::int_(15).ptr()));
    py::object window_start = days_before(c, window_end, span);

    for (py::handle entry : py::object(self.attr("indices"))) {
        auto [symbol, name] = unpack_pair(entry);
        try {
            // While the session runs, today's bar is unfinished: stop at yesterday.
            py::object end = window_end;
            if (!truth(c.g(TK_NAME("is_market_closed"))("hk")) &&
                rt::compare(today(c), window_end, Py_EQ))
                end = days_before(c, window_end, py::int_(1));

            // Every session of the window, asked in pieces of LongPort's
            // 1,000 candlesticks.
            py::object candles = c.g(TK_NAME("_longport_daily_candles"))(
                ctx, symbol, period.attr(TK_NAME("Day")),
                adjust_type.attr(TK_NAME("ForwardAdjust")), window_start, end);
            if (!truth(candles) || py::len(candles) < 2) continue;

            result[name] = last_days_frame(c, candle_records(candles), count);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("warning"), "LongPortIndexHistory %s: %s", name, py::str(e.value()));
        }
    }
    if (result.empty()) rt::raise(PyExc_RuntimeError, "LongPortIndexHistoryProvider: 指数查询失败");
    return result;
}

}  // namespace

namespace yflp_history {

void define_longport_index_history_provider(rt::ModuleInit& s) {
    rt::ClassDef cls("LongPortIndexHistoryProvider");
    cls.base(s.get("IndexHistoryProvider"))
        .doc("LongPort – 港股指数历史")
        .attr("_DEFAULT", s.get("HK_INDICES"))
        .method(rt::Def("__init__", init).arg("self").arg("indices", py::none()))
        .method(rt::Def("get_history", get_history)
                    .arg("self")
                    .arg("days", py::int_(10), rt::Check::Int)
                    .ann("int"));
    s.cls(cls);
}

}  // namespace yflp_history

}  // namespace tavik::markets
