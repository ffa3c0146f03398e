// The LongPort source: forward-adjusted daily candlesticks of one Hong Kong
// stock from the core's LongPort quote context. The SDK is optional: without
// it the source fails before importing anything.
//
// Also _longport_daily_candles, the window's candlesticks of a Hong Kong
// symbol, which this source and LongPortIndexHistoryProvider ask for. LongPort
// answers a query by date with at most 1,000 candlesticks: when the dates hold
// more sessions, the 1,000 closest to the end date, so one request of a long
// window silently loses its oldest sessions. The window is therefore asked in
// pieces, each ending the day before the oldest candlestick received, until
// a piece holds fewer than 1,000 or the window's start is reached (no weekday,
// and so no Hong Kong session, is left before the oldest candlestick). A
// window of 1,000 sessions or fewer costs one request.
//
// A piece that comes back empty before the start is reached is the beginning
// of the instrument's history (a listing inside the window) or a piece the
// service lost. LongPort is asked for the candlesticks before the oldest one
// received (by offset, not by date): when it holds one inside the window's
// piece, the empty answer was wrong and the window fails, naming the piece;
// when it holds none there (listed since, or suspended through the piece),
// the window is whole.
#include "tavik/markets/hk/hk.hpp"

namespace tavik::markets::hk {

namespace {

constexpr Py_ssize_t kLongPortCap = 1000;

// A daily candle is stamped at midnight Hong Kong time, written by the SDK as
// the host's naive local time: its trading day is the Hong Kong date.
py::object hk_day(py::handle candle) {
    return rt::in_zone(candle.attr(TK_NAME("timestamp")), "Asia/Hong_Kong").attr(TK_NAME("date"))();
}

struct Candles {
    const rt::Call& c;
    py::handle ctx, symbol, period, adjust_type, start;

    py::object days(py::handle count) const {
        return c.g(TK_NAME("timedelta"))(py::arg("days") = count);
    }

    py::object by_date(py::handle end) const {
        return ctx.attr(TK_NAME("history_candlesticks_by_date"))(
            py::arg("symbol") = symbol, py::arg("period") = period,
            py::arg("adjust_type") = adjust_type, py::arg("start") = start, py::arg("end") = end);
    }

    // Runs `ask`; its error as RuntimeError naming the piece, raised from it.
    template <class F>
    py::object piece(py::handle end, F&& ask) const {
        try {
            return ask();
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::raise_from(PyExc_RuntimeError,
                           fstr("LongPort request failed for ", symbol, " from ", start, " to ",
                                end, ": ", e.value()),
                           e);
        }
    }

    // Whether a Hong Kong session can fall on a day from `start` to the day
    // before `day`: a weekday among them.
    bool weekday_before(py::handle day) const {
        for (int i = 0; i < 7; ++i) {
            py::object d = start + days(py::int_(i));
            if (!rt::compare(d, day, Py_LT)) return false;
            if (py::cast<int>(d.attr("weekday")()) < 5) return true;
        }
        return true;
    }

    // Whether LongPort holds a candlestick from `start` to the day before
    // that of `oldest`, asked by offset. Two are asked for, so that the
    // answer holds one before `oldest` whether or not LongPort counts
    // `oldest` itself in.
    bool holds_sessions_before(py::handle oldest, py::handle end) const {
        py::object day = hk_day(oldest);
        py::object before = piece(end, [&] {
            return ctx.attr(TK_NAME("history_candlesticks_by_offset"))(
                py::arg("symbol") = symbol, py::arg("period") = period,
                py::arg("adjust_type") = adjust_type, py::arg("forward") = false,
                py::arg("count") = 2, py::arg("time") = oldest.attr(TK_NAME("timestamp")));
        });
        if (!truth(before)) return false;
        for (py::handle candle : py::iter(before)) {
            py::object d = hk_day(candle);
            if (rt::compare(d, day, Py_LT) && !rt::compare(d, start, Py_LT)) return true;
        }
        return false;
    }
};

// The candlestick of the earliest day in `candles` (not empty).
py::object earliest(const py::list& candles) {
    py::object best = candles[0];
    py::object best_day = hk_day(best);
    for (py::handle candle : candles) {
        py::object day = hk_day(candle);
        if (rt::compare(day, best_day, Py_LT)) {
            best = py::reinterpret_borrow<py::object>(candle);
            best_day = day;
        }
    }
    return best;
}

py::object _longport_daily_candles(rt::Call& c) {
    Candles q{c, c[0], c[1], c[2], c[3], c[4]};
    py::handle end = c[5];
    py::object first = q.by_date(end);
    if (!truth(first) || py::len(first) < static_cast<size_t>(kLongPortCap)) return first;

    // Pieces from the newest; each holds only days before the previous one's.
    std::vector<py::list> pieces{py::list(first)};
    py::object oldest = earliest(pieces.back());
    for (;;) {
        py::object oldest_day = hk_day(oldest);
        if (!rt::compare(q.start, oldest_day, Py_LT) || !q.weekday_before(oldest_day)) break;
        py::object piece_end = oldest_day - q.days(py::int_(1));
        py::object reply = q.piece(piece_end, [&] { return q.by_date(piece_end); });
        py::list fresh;
        if (truth(reply))
            for (py::handle candle : py::iter(reply))
                if (rt::compare(hk_day(candle), oldest_day, Py_LT)) fresh.append(candle);
        if (py::len(fresh) == 0) {
            if (truth(reply))
                rt::raise(PyExc_RuntimeError,
                          fstr("LongPort answered no candlestick before ", oldest_day, " for ",
                               q.symbol, " from ", q.start, " to ", piece_end));
            if (q.holds_sessions_before(oldest, piece_end))
                rt::raise(PyExc_RuntimeError,
                          fstr("LongPort returned no candlesticks for ", q.symbol, " from ",
                               q.start, " to ", piece_end, ", though it holds sessions then"));
            break;
        }
        pieces.push_back(fresh);
        if (py::len(reply) < static_cast<size_t>(kLongPortCap)) break;
        oldest = earliest(fresh);
    }

    py::list window;
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece)
        for (py::handle candle : *piece) window.append(candle);
    return window;
}

py::object _download_longport(rt::Call& c) {
    py::handle start_date = c[2];
    py::handle end_date = c[3];
    if (!truth(c.g(TK_NAME("LONGPORT_AVAILABLE"))))
        rt::raise(PyExc_RuntimeError, "longport-openapi SDK 未安装");
    py::object lp_period = rt::import_from("longport.openapi", TK_NAME("Period"));
    py::object adjust_type = rt::import_from("longport.openapi", TK_NAME("AdjustType"));
    py::object datetime = rt::import_from("datetime", TK_NAME("datetime"));

    // LongPort writes Hong Kong symbols without leading zeros: 700.HK.
    py::object symbol = fstr(steal(PyNumber_Long(clean_code(c[1]).ptr())), ".HK");
    py::object start_dt = datetime.attr("strptime")(start_date, "%Y-%m-%d").attr("date")();
    py::object end_dt = datetime.attr("strptime")(end_date, "%Y-%m-%d").attr("date")();
    rt::log(
        c, TK_NAME("info"),
        fstr("LongPort downloading HK data for ", symbol, " from ", start_date, " to ", end_date));

    py::object ctx = c.g(TK_NAME("longport_client")).attr("context");
    py::object candlesticks = c.g(TK_NAME("_longport_daily_candles"))(
        ctx, symbol, lp_period.attr("Day"), adjust_type.attr("ForwardAdjust"), start_dt, end_dt);
    if (!truth(candlesticks))
        rt::raise(PyExc_RuntimeError, fstr("LongPort returned no data for ", symbol));

    py::list rows;
    for (py::handle candle : py::iter(candlesticks)) {
        py::dict row;
        row["日期"] = hk_day(candle);
        row["开盘"] = as_float(candle.attr("open"));
        row["收盘"] = as_float(candle.attr("close"));
        row["最高"] = as_float(candle.attr("high"));
        row["最低"] = as_float(candle.attr("low"));
        row["成交量"] = as_float(candle.attr("volume"));
        rows.append(row);
    }
    return py::make_tuple(c.g(TK_NAME("pd")).attr("DataFrame")(rows), "longport");
}

}  // namespace

void add_longport_source(rt::ClassDef& cls, rt::ModuleInit& s) {
    s.def(rt::Def("_longport_daily_candles", _longport_daily_candles)
              .arg("ctx")
              .arg("symbol")
              .arg("period")
              .arg("adjust_type")
              .arg("start")
              .arg("end")
              .doc("Every daily candlestick of a Hong Kong symbol from start to end (dates), "
                   "oldest first, asked of the LongPort quote context ctx in pieces of at "
                   "most 1,000 sessions; a piece that fails raises RuntimeError naming it."));
    cls.method(window_method("_download_longport", _download_longport)
                   .doc("使用 LongPort OpenAPI 下载港股数据"));
}

}  // namespace tavik::markets::hk
