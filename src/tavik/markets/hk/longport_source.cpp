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
// Each answer is held to the dates it was asked for: a candlestick outside
// them is dropped, and an answer with none inside them fails the window,
// naming the piece, rather than standing in for sessions it does not hold.
// A piece must also join the one after it: when a weekday lies between its
// newest candlestick and the oldest one already received, or it comes back
// empty before the start is reached, LongPort is asked for the candlesticks
// before the oldest one received (by offset, not by date). When it holds one
// that the piece should have carried, the window fails, naming the piece; when
// it holds none there (a holiday, a suspension, a listing inside the window),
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

    // Whether a Hong Kong session can fall on a day from `first` to the day
    // before `day`: a weekday among them.
    bool weekday_from(py::handle first, py::handle day) const {
        for (int i = 0; i < 7; ++i) {
            py::object d = first + days(py::int_(i));
            if (!rt::compare(d, day, Py_LT)) return false;
            if (py::cast<int>(d.attr("weekday")()) < 5) return true;
        }
        return true;
    }

    // The day of the newest candlestick LongPort holds before the day of
    // `oldest` (None when it holds none), asked by offset. Two are asked for,
    // so that the answer holds one before `oldest` whether or not LongPort
    // counts `oldest` itself in.
    py::object session_before(py::handle oldest, py::handle end) const {
        py::object day = hk_day(oldest);
        py::object before = piece(end, [&] {
            return ctx.attr(TK_NAME("history_candlesticks_by_offset"))(
                py::arg("symbol") = symbol, py::arg("period") = period,
                py::arg("adjust_type") = adjust_type, py::arg("forward") = false,
                py::arg("count") = 2, py::arg("time") = oldest.attr(TK_NAME("timestamp")));
        });
        py::object newest = py::none();
        if (!truth(before)) return newest;
        for (py::handle candle : py::iter(before)) {
            py::object d = hk_day(candle);
            if (rt::compare(d, day, Py_LT) && (newest.is_none() || rt::compare(d, newest, Py_GT)))
                newest = d;
        }
        return newest;
    }
};

// The candlesticks of one answer that lie from the window's start to `end`.
struct Piece {
    py::list kept;
    py::object newest = py::none();  // the day of the newest kept
    py::object oldest;               // the oldest kept candlestick
    bool before_start = false;       // the answer reached past the window's start
};

Piece within(const Candles& q, py::handle reply, py::handle end) {
    Piece p;
    if (!truth(reply)) return p;
    py::object oldest_day;
    for (py::handle candle : py::iter(reply)) {
        py::object day = hk_day(candle);
        if (rt::compare(day, q.start, Py_LT)) {
            p.before_start = true;
            continue;
        }
        if (rt::compare(day, end, Py_GT)) continue;
        p.kept.append(candle);
        if (p.newest.is_none() || rt::compare(day, p.newest, Py_GT)) p.newest = day;
        if (!p.oldest || rt::compare(day, oldest_day, Py_LT)) {
            p.oldest = py::reinterpret_borrow<py::object>(candle);
            oldest_day = day;
        }
    }
    return p;
}

// Fails the window for an answer that holds candlesticks, none of the days
// from the window's start to `end`.
[[noreturn]] void answered_other_days(const Candles& q, py::handle reply, py::handle end) {
    py::object first = py::none(), last = py::none();
    for (py::handle candle : py::iter(reply)) {
        py::object day = hk_day(candle);
        if (first.is_none() || rt::compare(day, first, Py_LT)) first = day;
        if (last.is_none() || rt::compare(day, last, Py_GT)) last = day;
    }
    rt::raise(PyExc_RuntimeError,
              fstr("LongPort answered no candlestick of ", q.symbol, " from ", q.start, " to ", end,
                   ": the ", py::len(reply), " it sent lie from ", first, " to ", last));
}

py::object _longport_daily_candles(rt::Call& c) {
    Candles q{c, c[0], c[1], c[2], c[3], c[4]};
    py::handle end = c[5];
    py::object first = q.by_date(end);
    if (!truth(first)) return first;
    Piece newest = within(q, first, end);
    if (py::len(newest.kept) == 0) answered_other_days(q, first, end);
    if (py::len(first) < static_cast<size_t>(kLongPortCap) || newest.before_start)
        return std::move(newest.kept);

    // Pieces from the newest; each holds only days before the previous one's.
    std::vector<py::list> pieces{newest.kept};
    py::object oldest = newest.oldest;
    for (;;) {
        py::object oldest_day = hk_day(oldest);
        if (!rt::compare(q.start, oldest_day, Py_LT) || !q.weekday_from(q.start, oldest_day)) break;
        py::object piece_end = oldest_day - q.days(py::int_(1));
        py::object reply = q.piece(piece_end, [&] { return q.by_date(piece_end); });
        Piece fresh = within(q, reply, piece_end);
        if (py::len(fresh.kept) == 0) {
            if (truth(reply)) answered_other_days(q, reply, piece_end);
            py::object held = q.session_before(oldest, piece_end);
            if (!held.is_none() && !rt::compare(held, q.start, Py_LT))
                rt::raise(PyExc_RuntimeError,
                          fstr("LongPort returned no candlesticks for ", q.symbol, " from ",
                               q.start, " to ", piece_end, ", though it holds sessions then"));
            break;
        }
        // The piece must reach the session before the oldest one received: a
        // weekday between the two is a holiday only when LongPort holds no
        // session on it.
        if (q.weekday_from(fresh.newest + q.days(py::int_(1)), oldest_day)) {
            py::object held = q.session_before(oldest, piece_end);
            if (!held.is_none() && rt::compare(held, fresh.newest, Py_GT))
                rt::raise(PyExc_RuntimeError,
                          fstr("LongPort returned candlesticks for ", q.symbol, " from ", q.start,
                               " to ", piece_end, " only up to ", fresh.newest,
                               ", though it holds the session of ", held));
        }
        pieces.push_back(fresh.kept);
        if (py::len(reply) < static_cast<size_t>(kLongPortCap) || fresh.before_start) break;
        oldest = fresh.oldest;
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

    // A figure the service left empty (None) is missing (NaN), never an
    // error that costs the whole window.
    auto figure = [](py::handle value) { return py::float_(rt::figure_of(value)); };
    py::list rows;
    for (py::handle candle : py::iter(candlesticks)) {
        py::dict row;
        row["日期"] = hk_day(candle);
        row["开盘"] = figure(candle.attr("open"));
        row["收盘"] = figure(candle.attr("close"));
        row["最高"] = figure(candle.attr("high"));
        row["最低"] = figure(candle.attr("low"));
        row["成交量"] = figure(candle.attr("volume"));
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
