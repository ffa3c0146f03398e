// LongPortIndexHistoryProvider: forward-adjusted daily candlesticks of the
// Hong Kong indices over the LongPort quote context that tavik.core keeps
// ready, asked over a calendar window of days + 15 days ending today in Hong
// Kong (or yesterday while the Hong Kong session is still running).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "native/day_rows.hpp"
#include "native/iso_dates.hpp"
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

// One index's candlesticks, with the day of each (its text and midnight).
struct Candles {
    py::object name, candles;
    py::list texts;
    std::vector<std::int64_t> days;
};

// The days of the candlesticks. A daily candle is stamped at midnight Hong
// Kong time.
void read_days(Candles& index) {
    for (py::handle bar : index.candles) {
        py::object date =
            rt::in_zone(bar.attr(TK_NAME("timestamp")), "Asia/Hong_Kong").attr(TK_NAME("date"))();
        index.texts.append(date.attr(TK_NAME("strftime"))(kDateFormat));
        std::int64_t midnight = std::numeric_limits<std::int64_t>::min();
        native::read_day(date.attr(TK_NAME("year")).cast<int>(),
                         date.attr(TK_NAME("month")).cast<int>(),
                         date.attr(TK_NAME("day")).cast<int>(), midnight);
        index.days.push_back(midnight);
    }
}

// One record per candlestick after the first; each change is taken against
// the candlestick just before it in the reply, when that is the session right
// before as the candles of every index of its market show that market's
// sessions. A figure
// the service left empty (None) is missing: NaN, never 0 and never an error;
// its day goes to `gaps`, as does a day whose change cannot be measured (no
// close, none of the session right before, or one of 0).
py::list candle_records(const Candles& index, const native::MarketDays& market, py::list& gaps) {
    py::list records;
    Py_ssize_t n = py::len(index.candles);
    for (Py_ssize_t i = 1; i < n; ++i) {
        py::object bar = index.candles[py::int_(i)];
        py::object before = index.candles[py::int_(i - 1)];
        const auto at = static_cast<std::size_t>(i);
        double close = rt::figure_of(bar.attr(TK_NAME("close")));
        double prev = market.skipped(index.days[at - 1], index.days[at])
                          ? std::nan("")
                          : rt::figure_of(before.attr(TK_NAME("close")));
        py::object day = index.texts[at];
        const double open = rt::figure_of(bar.attr(TK_NAME("open")));
        const double high = rt::figure_of(bar.attr(TK_NAME("high")));
        const double low = rt::figure_of(bar.attr(TK_NAME("low")));
        const bool unknown = std::isnan(close) || std::isnan(prev) || prev == 0.0;
        py::object change = unknown ? py::float_(std::nan("")) : change_pct(close, prev);
        // A turnover of 0 is the service's own figure; None is none given.
        const double turnover = rt::figure_of(bar.attr(TK_NAME("turnover")));
        if (unknown || std::isnan(open) || std::isnan(high) || std::isnan(low) ||
            std::isnan(turnover))
            gaps.append(day);
        records.append(history::history_row(day, rounded(open, 2), rounded(high, 2),
                                            rounded(low, 2), rounded(close, 2), change,
                                            rounded(turnover, 0)));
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

    // Every index's candles first: a session one index of a market holds is
    // one the others of that market must have too. The market is the
    // exchange LongPort's symbol names ("HSI.HK", ".SPX.US").
    std::vector<Candles> replies;
    std::vector<std::string> exchanges;
    std::map<std::string, native::MarketDays> markets;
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
            Candles index{name, candles, py::list(), {}};
            read_days(index);
            std::vector<std::int64_t> days = index.days;
            std::sort(days.begin(), days.end());
            days.erase(std::unique(days.begin(), days.end()), days.end());
            markets[rt::code_suffix(symbol)].add(days);
            exchanges.push_back(rt::code_suffix(symbol));
            replies.push_back(std::move(index));
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("warning"), "LongPortIndexHistory %s: %s", name, py::str(e.value()));
        }
    }
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const Candles& index = replies[i];
        try {
            py::list gaps;
            py::object frame =
                last_days_frame(c, candle_records(index, markets[exchanges[i]], gaps), count);
            history::note_gaps(frame, gaps);
            result[index.name] = frame;
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("warning"), "LongPortIndexHistory %s: %s", index.name,
                    py::str(e.value()));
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
