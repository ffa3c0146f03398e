// Daily history of the US indices from Tencent's US K-line service. The rows
// are built from every bar of the reply (ten more than asked for, so that the
// oldest kept row has a true previous close) and cut at the end. The reply's
// fields are read into columns in one pass and its days parsed at once.
#include <algorithm>
#include <cmath>
#include <vector>

#include "tavik/markets/providers/history/history.hpp"

namespace tavik::markets::history {

namespace {

using rt::item;

// `mapping.get(key, default)`
py::object get(py::handle mapping, const char* key, py::object fallback) {
    return mapping.attr(TK_NAME("get"))(key, fallback);
}
py::object get(py::handle mapping, py::handle key, py::object fallback) {
    return mapping.attr(TK_NAME("get"))(key, fallback);
}

// The day bars of one index in the reply, oldest first; empty when there are none.
py::object day_bars(py::handle reply, py::handle code) {
    py::object data = get(reply, "data", py::dict());
    py::object quotes = get(data, code, py::dict());
    py::object bars = quotes.attr(TK_NAME("get"))("day");
    if (!truth(bars)) bars = quotes.attr(TK_NAME("get"))("qfqday");
    if (!truth(bars)) bars = py::list();
    return bars;
}

// The bars of settled sessions: Tencent's reply holds the bar of the US
// session still running, at the price of the moment, as its newest.
py::object settled_bars(const rt::Call& c, py::object bars) {
    py::object running = running_us_day(c);
    if (!running) return bars;
    py::list kept;
    for (py::handle bar : py::iter(bars))
        if (!truth(py::str(item(bar, 0)).attr(TK_NAME("startswith"))(running))) kept.append(bar);
    return kept;
}

// Whether `code` is Tencent's code of a US index. Tencent writes its index
// codes with a dot ("us.INX"), which no stock code has, and its quote keys
// without it ("usINX"); the dotless form is told from a stock's only by the
// module's own index list, since "us" and a ticker is how stocks are spelt.
bool is_index_code(const rt::Call& c, py::handle code) {
    if (truth(code.attr(TK_NAME("startswith"))("us."))) return true;
    py::str us_dot("us."), us("us");
    for (py::handle row : py::iter(c.g(TK_NAME("US_INDICES_TX")))) {
        py::object index_code = unpack(row, 2)[0];
        if (rt::compare(index_code.attr(TK_NAME("replace"))(us_dot, us), code, Py_EQ)) return true;
    }
    return false;
}

// The bar's turnover. An index has none: its volume times its points is no
// amount of money. Otherwise field 8, which Tencent writes in 10^4 currency
// units; without it, an estimate from the volume at the close.
double bar_turnover(py::handle bar, double volume, double close) {
    if (py::len(bar) > 8) {
        py::object field = item(bar, 8);
        if (truth(field)) return rt::figure_of(field) * 10000.0;
    }
    return volume * close;
}

// The 日期 cells of the bars from `first` on: their day texts read whole when
// they are ISO texts (what Tencent sends), else each by pandas' to_datetime.
py::object bar_dates(const rt::Call& c, const py::list& texts, Py_ssize_t first) {
    py::object pd = c.g(TK_NAME("pd"));
    py::object cells = c.g(TK_NAME("np")).attr(TK_NAME("array"))(texts, "object");
    py::object moments = rt::naive_moments(cells);
    bool whole = bool(moments);
    if (whole) whole = !truth(pd.attr(TK_NAME("isna"))(moments).attr(TK_NAME("any"))());
    if (whole) {
        moments = rt::in_date_unit(pd, moments);
    } else {
        py::object to_datetime = pd.attr(TK_NAME("to_datetime"));
        py::list stamps;
        for (py::handle text : texts) stamps.append(to_datetime(text));
        // pandas 3 reads a day alone in seconds.
        moments =
            rt::coarse_in_date_unit(pd, pd.attr(TK_NAME("Series"))(stamps)).attr(TK_NAME("array"));
    }
    return rt::item(moments, py::slice(first, PyList_GET_SIZE(texts.ptr()), 1));
}

// Every bar of the reply makes a row (the oldest with its change unknown);
// the last
// `days` rows are kept. A figure the reply leaves empty (null) is missing:
// NaN, its change unknown when it is a close, and the day named in the
// frame's `attrs["tavik_gaps"]`, never an error that costs the index.
py::object history_frame(const rt::Call& c, py::handle bars, bool index, Py_ssize_t days) {
    py::list texts;
    std::vector<double> open, close, high, low, turnover;
    for (py::handle bar : py::iter(bars)) {
        texts.append(item(bar, 0));
        open.push_back(rt::figure_of(item(bar, 1)));
        close.push_back(rt::figure_of(item(bar, 2)));
        high.push_back(rt::figure_of(item(bar, 3)));
        low.push_back(rt::figure_of(item(bar, 4)));
        const double volume = rt::figure_of(item(bar, 5));
        turnover.push_back(index ? 0.0 : bar_turnover(bar, volume, close.back()));
    }
    const std::size_t n = close.size();
    const std::size_t first = n - std::min<std::size_t>(n, static_cast<std::size_t>(days));
    HistoryColumns out;
    std::vector<std::size_t> gaps;
    for (std::size_t i = first; i < n; ++i) {
        // The oldest bar has no close before it, and a close of 0 none to
        // measure against: the change is unknown, never none.
        const double previous = i > 0 ? close[i - 1] : std::nan("");
        double change = round_value((close[i] - previous) / previous * 100, 2);
        if (std::isnan(close[i]) || std::isnan(previous) || previous == 0.0) change = std::nan("");
        if (std::isnan(change) || std::isnan(open[i]) || std::isnan(high[i]) ||
            std::isnan(low[i]) || std::isnan(turnover[i]))
            gaps.push_back(i - first);
        out.open.push_back(open[i]);
        out.high.push_back(high[i]);
        out.low.push_back(low[i]);
        out.close.push_back(round_value(close[i], 2));
        out.change.push_back(change);
        out.turnover.push_back(round_value(turnover[i], 2));
    }
    py::object dates = bar_dates(c, texts, static_cast<Py_ssize_t>(first));
    py::object frame = history_columns_frame(c, out, dates);
    if (!gaps.empty()) {
        py::list days_noted;
        // As "YYYY-MM-DD", the form every source notes its days in.
        py::object day_of = frame.attr(TK_NAME("iloc"));
        for (std::size_t row : gaps)
            days_noted.append(py::str(rt::item(day_of, py::make_tuple(row, 0)))
                                  .attr(TK_NAME("__getitem__"))(py::slice(0, 10, 1)));
        frame.attr(TK_NAME("attrs"))[py::str("tavik_gaps")] = days_noted;
    }
    return frame;
}

py::object get_history(rt::Call& c) {
    py::handle self = c[0], days = c[1];
    Py_ssize_t count = row_count(days);
    py::dict result;

    py::object indices = self.attr(TK_NAME("indices"));
    for (py::handle pair : py::iter(indices)) {
        std::vector<py::object> parts = unpack(pair, 2);
        const py::object &code = parts[0], &name = parts[1];
        try {
            py::object want = steal(PyNumber_Add(days.ptr(), py::int_(10).ptr()));
            py::object url =
                rt::fstr(c.g(TK_NAME("_TX_KLINE_ORIGIN")),
                         "/appstock/app/usfqkline/get?param=", code, ",day,,,", want, ",qfq");
            py::object requests = py::module_::import("requests");
            py::object reply;
            rt::with(c.g(TK_NAME("rate_limited_provider_call"))("tencent"), [&](const py::object&) {
                py::dict headers;
                headers["User-Agent"] = "Mozilla/5.0";
                py::object response = requests.attr(TK_NAME("get"))(
                    url, py::arg("headers") = headers, py::arg("timeout") = 15);
                response.attr(TK_NAME("raise_for_status"))();
                reply = response.attr(TK_NAME("json"))();
            });
            // A pacing context that swallowed the request's error leaves no reply.
            if (!reply)
                rt::raise(
                    PyExc_UnboundLocalError,
                    "cannot access local variable 'data' where it is not associated with a value");
            py::object bars = settled_bars(c, day_bars(reply, code));
            if (!truth(bars)) continue;
            rt::set_item(result, name, history_frame(c, bars, is_index_code(c, code), count));
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("warning"), "TencentUSIndexHistory %s (%s): %s", name, code,
                    e.value());
        }
    }

    if (!truth(result))
        rt::raise(PyExc_RuntimeError, "TencentUSIndexHistoryProvider: 指数查询失败");
    return result;
}

}  // namespace

void register_tencent_index_history(rt::ModuleInit& s) {
    // Tencent's K-line service; read at each request.
    s.bind("_TX_KLINE_ORIGIN", py::str("https://web.ifzq.gtimg.cn"));
    rt::ClassDef cls("TencentUSIndexHistoryProvider");
    cls.base(s.get("IndexHistoryProvider"))
        .doc("腾讯财经 – 美股指数历史 (标普500, 纳斯达克, 道琼斯)")
        .attr("_DEFAULT", s.get("US_INDICES_TX"))
        .method(init_def())
        .method(get_history_def(get_history));
    s.cls(cls);
}

}  // namespace tavik::markets::history
