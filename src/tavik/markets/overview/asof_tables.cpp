// Index tables as of one day, rebuilt from daily bars instead of live quotes:
// for each index the last bar on or before the day becomes one row of the
// index snapshot table. One history request (through the raw index history
// store) serves every index of the market.
//
// The three markets share one walk; they differ in the rows they walk, the
// store tag, where the code column comes from, the clock time written after
// the bar's day and the words of the no-row error.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "native/day_rows.hpp"
#include "native/iso_dates.hpp"
#include "tavik/markets/overview/overview.hpp"

namespace tavik::markets {

namespace {

using rt::contains;
using rt::steal;
using rt::truth;

struct Market {
    PyObject* (*table)();  // module-level list of index rows
    const char* cache_tag;
    const char* zone;        // whose today the window reaches back from
    bool tdx_rows;           // rows read through _instrument_parts, code by display name
    const char* close_time;  // appended to the bar's day in 时间
    const char* function;
    const char* market_words;
};

using rt::as_double;
using rt::item;
using rt::rounded;

constexpr std::int64_t kNotATime = std::numeric_limits<std::int64_t>::min();

// frame.iloc[position]
py::object row_at(py::handle frame, Py_ssize_t position) {
    py::object iloc = frame.attr(TK_NAME("iloc"));
    py::int_ at(position);
    return rt::item(iloc, at);
}

// What a row of the table takes from one index's bars on or before the day
// asked: the bar of the last such day as a row, its day as "YYYY-MM-DD" and
// the close of the session before that day (empty when the bars hold none);
// and the day of the last bar in the whole source (None when none has a day).
// Sessions are told by their dates, never by position: a day that comes twice
// is read from its later bar in the frame's order, and the previous close is
// that of the last day before. `cur` is empty when no bar lies on or before
// the day.
struct LastBars {
    py::object cur;
    py::object day_text;
    py::object previous_close;
    py::object source_last = py::none();
    // The midnights of the bar's day and of the day before it in the frame
    // (INT64_MIN when none), and of every day on or before the day asked.
    std::int64_t day = kNotATime, previous_day = kNotATime;
    std::vector<std::int64_t> days;
};

// The cell of a column (as FrameColumns reads it: an array, or a Series) at
// a position.
py::object cell_at(py::handle column, Py_ssize_t position) {
    py::object by_position = rt::getattr_opt(column, TK_NAME("iloc"));
    return rt::item(by_position ? by_position : py::reinterpret_borrow<py::object>(column),
                    py::int_(position));
}

// The bars read in one pass over the date column, when it holds ISO texts,
// dates or zone-free timestamps; nothing otherwise.
std::optional<LastBars> last_bars_native(py::handle df, py::handle cutoff) {
    rt::FrameColumns columns(df);
    std::optional<std::vector<std::int64_t>> nanos =
        rt::moment_nanos(columns.values(py::str("日期")));
    if (!nanos) return std::nullopt;
    std::vector<std::int64_t> days(nanos->size());
    if (!native::floor_to_days(nanos->data(), nanos->size(), days.data())) return std::nullopt;
    const std::int64_t until = cutoff.attr(TK_NAME("value")).cast<std::int64_t>();
    std::int64_t source_last = kNotATime;
    LastBars bars;
    // The last bar of the latest day on or before the cutoff, and of the
    // latest day before that one.
    Py_ssize_t last = -1, before = -1;
    const auto n = static_cast<Py_ssize_t>(nanos->size());
    for (Py_ssize_t i = 0; i < n; ++i) {
        const std::int64_t moment = (*nanos)[i];
        if (moment == kNotATime) continue;
        source_last = std::max(source_last, moment);
        if (moment > until) continue;
        bars.days.push_back(days[i]);
        if (last < 0 || days[i] >= days[last]) last = i;
    }
    std::sort(bars.days.begin(), bars.days.end());
    bars.days.erase(std::unique(bars.days.begin(), bars.days.end()), bars.days.end());
    for (Py_ssize_t i = 0; last >= 0 && i < n; ++i) {
        if ((*nanos)[i] == kNotATime || days[i] >= days[last]) continue;
        if (before < 0 || days[i] >= days[before]) before = i;
    }
    char text[10];
    if (native::write_day(source_last, text)) bars.source_last = py::str(text, sizeof text);
    if (last < 0) return bars;
    bars.cur = row_at(df, last);
    native::write_day((*nanos)[last], text);
    bars.day_text = py::str(text, sizeof text);
    bars.day = days[last];
    if (before >= 0) {
        bars.previous_close = cell_at(columns.values(py::str("收盘价")), before);
        bars.previous_day = days[before];
    }
    return bars;
}

// Midnight of a date's day in nanoseconds, as the native date reader counts it.
std::int64_t midnight_of(py::handle date) {
    std::int64_t nanos;
    if (!native::read_day(date.attr(TK_NAME("year")).cast<int>(),
                          date.attr(TK_NAME("month")).cast<int>(),
                          date.attr(TK_NAME("day")).cast<int>(), nanos))
        return kNotATime;
    return nanos;
}

// The same through pandas, for days in any other form.
LastBars last_bars_by_pandas(py::handle pd, py::handle df, py::handle cutoff) {
    py::object dated = df.attr(TK_NAME("copy"))();
    rt::set_item(dated, "日期", rt::to_datetime_mixed(pd, item(dated, "日期")));
    LastBars bars;
    py::object source_last = item(dated, "日期").attr(TK_NAME("max"))();
    if (!truth(pd.attr(TK_NAME("isna"))(source_last)))
        bars.source_last = source_last.attr(TK_NAME("strftime"))("%Y-%m-%d");
    py::object mask = rt::rich_compare(item(dated, "日期"), cutoff, Py_LE);
    py::object sub = rt::item(dated, mask);
    if (truth(sub.attr(TK_NAME("empty")))) return bars;
    // By day, the frame's order kept within a day.
    py::object days = item(sub, "日期").attr(TK_NAME("dt")).attr(TK_NAME("normalize"))();
    py::object order = days.attr(TK_NAME("argsort"))(py::arg("kind") = "stable");
    sub = rt::item(sub.attr(TK_NAME("iloc")), order);
    days = rt::item(days.attr(TK_NAME("iloc")), order);
    bars.cur = row_at(sub, -1);
    bars.day_text =
        py::str(item(bars.cur, "日期"))[py::slice(py::none(), py::int_(10), py::none())];
    py::list dates(days.attr(TK_NAME("dt")).attr(TK_NAME("date")));
    for (py::handle day : dates) bars.days.push_back(midnight_of(day));
    std::sort(bars.days.begin(), bars.days.end());
    bars.days.erase(std::unique(bars.days.begin(), bars.days.end()), bars.days.end());
    bars.day = bars.days.back();
    py::object earlier = rt::item(sub, rt::rich_compare(days, row_at(days, -1), Py_LT));
    if (!truth(earlier.attr(TK_NAME("empty")))) {
        bars.previous_close = item(row_at(earlier, -1), "收盘价");
        bars.previous_day = bars.days[bars.days.size() - 2];
    }
    return bars;
}

// Whether a source's own percent change (given to two decimals) is measured
// against another close than `previous_close`: it differs from the change over
// that close by more than its own rounding. A left-out session that moved less
// than that goes unseen, and either close then gives the same figures.
bool percent_of_another_session(double own_percent, double change, double previous_close) {
    constexpr double kSlack = 0.01;
    if (previous_close == 0 || !std::isfinite(previous_close) || !std::isfinite(change))
        return false;
    return std::fabs(own_percent - change / previous_close * 100) > kSlack;
}

// A price cell as a number: NaN when the bar has no such column (None), the
// cell holds no figure, or no number.
double price_of(py::handle cell) {
    try {
        return rt::figure_of(cell);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        return std::nan("");
    }
}

// The whole days from `as_day` to the market's today, plus 60, held between
// 256 and 4000 bars: enough history for a previous close whatever the day,
// never an unbounded request.
py::int_ days_to_fetch(const rt::Call& c, const Market& m, py::handle as_day) {
    py::object today = rt::now_in(c, m.zone).attr(TK_NAME("date"))();
    py::object gap = today - py::reinterpret_borrow<py::object>(as_day);
    long days = gap.attr(TK_NAME("days")).cast<long>();
    long span = days + 60;
    return py::int_(std::min(std::max(span, 256L), 4000L));
}

py::object build_as_of_table(rt::Call& c, const Market& m) {
    py::handle as_of_date = c[0], hist_provider = c[1];
    bool refresh_cache = c[2].ptr() == Py_True;

    py::object as_day = overview::parse_as_of_date(c, as_of_date);

    py::object hist = c.g(TK_NAME("_load_or_fetch_raw_index_history"))(
        hist_provider, days_to_fetch(c, m, as_day), py::arg("cache_tag") = m.cache_tag,
        py::arg("refresh_cache") = refresh_cache);

    py::object rows_table = c.g(m.table());
    py::dict name_to_symbol;
    if (m.tdx_rows) {
        for (py::handle row : rows_table) {
            std::vector<py::object> parts = rt::unpack(c.g(TK_NAME("_instrument_parts"))(row), 4);
            name_to_symbol[parts[2]] = parts[0];
        }
    }

    py::object pd = c.g(TK_NAME("pd"));
    py::object cutoff = pd.attr(TK_NAME("Timestamp"))(as_of_date);
    // The last bar of each index in the source: a row of an earlier day than
    // the one asked then shows that day had no session.
    py::dict last_bars;
    // The bars each row was built from.
    py::dict walked;
    // Each index with a bar on or before the day, in the order of the rows.
    struct Walked {
        py::object name, code, df;
        LastBars bars;
    };
    std::vector<Walked> indices;
    // The market's sessions up to the day, as the bars of every index show
    // them: a day one index has had a session.
    native::MarketDays market;
    for (py::handle row : rows_table) {
        py::object code, name;
        if (m.tdx_rows) {
            name = rt::unpack(c.g(TK_NAME("_instrument_parts"))(row), 4)[2];
        } else {
            std::vector<py::object> pair = rt::unpack(row, 2);
            code = pair[0];
            name = pair[1];
        }
        if (!contains(hist, name)) continue;
        py::object df = rt::item(hist, name);
        if (rt::no_rows(df)) continue;
        walked[name] = df;

        std::optional<LastBars> bars = last_bars_native(df, cutoff);
        if (!bars) bars = last_bars_by_pandas(pd, df, cutoff);
        if (!bars->source_last.is_none()) last_bars[name] = bars->source_last;
        if (!bars->cur) continue;
        market.add(bars->days);
        if (m.tdx_rows) code = name_to_symbol.attr(TK_NAME("get"))(name, "");
        indices.push_back(Walked{name, code, df, std::move(*bars)});
    }

    py::list rows;
    // The indices whose bar's own percent is measured against a close the
    // frame does not hold.
    py::list measured_across_gap;
    // The indices whose bar's turnover its tracking fund lacks the session of.
    py::list unpaired;
    // The indices whose row lacks a figure of its own: a close, an open, high
    // or low, a turnover, or the close of the session right before to
    // measure its change against.
    py::list gapped;
    for (const Walked& index : indices) {
        const py::object& name = index.name;
        const py::object& df = index.df;
        const LastBars& bars = index.bars;
        py::object cur = bars.cur;
        py::object day_text = bars.day_text;

        double close = rt::figure_of(item(cur, "收盘价"));
        // The close of the session right before the bar's, as every index's
        // bars show the market's sessions: a frame that lacks it has none to
        // measure against, and the change is unknown (NaN), never one over
        // two sessions; as it is without a close.
        double prev_close = bars.previous_close && !market.skipped(bars.previous_day, bars.day)
                                ? rt::figure_of(bars.previous_close)
                                : std::nan("");
        double change = close - prev_close;
        bool unknown = std::isnan(change) || prev_close == 0;
        // The source's own notes of the bars it could not give whole.
        py::object noted_gaps = df.attr(TK_NAME("attrs")).attr(TK_NAME("get"))("tavik_gaps");
        bool gap = unknown || (truth(noted_gaps) && contains(noted_gaps, day_text));

        double pct = std::nan("");
        py::str pct_label("涨跌幅%");
        const double own_pct = contains(cur.attr(TK_NAME("index")), pct_label)
                                   ? rt::figure_of(item(cur, "涨跌幅%"))
                                   : std::nan("");
        if (!unknown && !std::isnan(own_pct)) {
            pct = own_pct;
            // The source measures its percent against its own previous
            // session. When that is not the bar before in the frame (a
            // session the source left out for every index, which no
            // comparison between them shows), the change is of two sessions:
            // unknown, and the bars are noted as gapped.
            if (percent_of_another_session(pct, change, prev_close)) {
                unknown = true;
                measured_across_gap.append(name);
            }
        } else if (!unknown) {
            pct = change / prev_close * 100;
        }
        if (unknown) change = pct = std::nan("");

        // A turnover the bar does not give (no 成交额, or none in it) is
        // missing, never 0.0.
        py::object amount = cur.attr(TK_NAME("get"))("成交额");
        double amount_value = rt::figure_of(amount);
        // The source notes the days whose turnover a lagging fund lacks: the
        // row is then as unfinished as that bar.
        py::object lacking = df.attr(TK_NAME("attrs")).attr(TK_NAME("get"))("tavik_turnover_gaps");
        if (truth(lacking) && contains(lacking, day_text))
            unpaired.append(name);
        else if (std::isnan(amount_value))
            gap = true;

        std::vector<py::object> ohlc =
            rt::unpack(c.g(TK_NAME("_ohlc_from_hist_row"))(cur, py::float_(close)), 3);
        double prices[3];
        // An open, high or low the bar lacks is missing, never the close.
        static const char* const kPrices[] = {"开盘", "最高", "最低"};
        bool whole = true;
        for (const char* label : kPrices) {
            py::object cell = cur.attr(TK_NAME("get"))(label);
            whole = whole && !std::isnan(price_of(cell));
        }
        for (int i = 0; i < 3; ++i)
            prices[i] = whole ? as_double(ohlc[i]) : price_of(cur.attr(TK_NAME("get"))(kPrices[i]));
        gap = gap || !whole;
        if (gap) gapped.append(name);

        py::dict out;
        out["名称"] = name;
        out["代码"] = index.code;
        out["最新价"] = rounded(close, 2);
        out["涨跌额"] = rounded(change, 2);
        out["涨跌幅%"] = rounded(pct, 2);
        out["今开"] = rounded(prices[0], 2);
        out["最高"] = rounded(prices[1], 2);
        out["最低"] = rounded(prices[2], 2);
        out["成交额(亿)"] = rounded(amount_value / 1e8, 2);
        out["时间"] = day_text + py::str(m.close_time);
        rows.append(out);
    }

    if (py::len(rows) == 0) {
        py::object message = py::str(m.function) + py::str(": 在 ") +
                             py::reinterpret_borrow<py::object>(as_of_date) + py::str(" 前无可用") +
                             py::str(m.market_words) + py::str("指数 K 线");
        rt::raise(PyExc_RuntimeError, message);
    }
    py::object table = rt::frame_of_records(pd, rows);
    py::object attrs = table.attr(TK_NAME("attrs"));
    attrs[py::str("tavik_last_bars")] = last_bars;
    // An index whose bars up to the day lack a session another index has, or
    // whose own percent shows a session its bars lack (one that every index
    // lacks, which no comparison between them finds): its previous close may
    // be of the session before the one it lacks.
    py::object across = c.g(TK_NAME("_history_gaps"))(walked, cutoff);
    py::list gaps;
    for (auto entry : walked)
        if (contains(across, entry.first) || contains(measured_across_gap, entry.first) ||
            contains(gapped, entry.first))
            gaps.append(entry.first);
    if (truth(gaps)) attrs[py::str("tavik_gaps")] = gaps;
    if (truth(unpaired)) attrs[py::str("tavik_turnover_gaps")] = unpaired;
    return table;
}

const Market kCn = {[] { return TK_NAME("MOOTDX_CN_ETF"); },
                    "cn",
                    "Asia/Shanghai",
                    true,
                    " 15:00:00",
                    "_cn_indices_as_of_date",
                    " A 股"};
const Market kHk = {[] { return TK_NAME("HK_INDICES"); },
                    "hk",
                    "Asia/Hong_Kong",
                    false,
                    " 16:00:00",
                    "_hk_indices_as_of_date",
                    "港股"};
const Market kGlobal = {[] { return TK_NAME("US_INDICES_YF"); },
                        "global",
                        "America/New_York",
                        false,
                        " 16:00:00",
                        "_global_indices_as_of_date",
                        "美股"};

py::object _cn_indices_as_of_date(rt::Call& c) { return build_as_of_table(c, kCn); }
py::object _hk_indices_as_of_date(rt::Call& c) { return build_as_of_table(c, kHk); }
py::object _global_indices_as_of_date(rt::Call& c) { return build_as_of_table(c, kGlobal); }

rt::Def builder(const char* name, rt::Body body, const char* doc) {
    return rt::Def(name, body)
        .arg("as_of_date", rt::Check::Str)
        .ann("str")
        .arg("hist_provider")
        .ann("IndexHistoryProvider")
        .kwonly("refresh_cache", py::bool_(false), rt::Check::Bool)
        .ann("bool")
        .returns("pd.DataFrame")
        .doc(doc);
}

}  // namespace

namespace overview {

py::object parse_as_of_date(const rt::Call& c, py::handle as_of_date) {
    try {
        return c.g(TK_NAME("datetime"))
            .attr(TK_NAME("strptime"))(as_of_date, "%Y-%m-%d")
            .attr(TK_NAME("date"))();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::object message = py::str("as_of_date 须为 YYYY-MM-DD: ") + py::repr(as_of_date);
        rt::raise_from(PyExc_ValueError, message, e);
    }
}

void add_as_of_builders(rt::ModuleInit& s) {
    s.def(builder("_cn_indices_as_of_date", _cn_indices_as_of_date,
                  "按日 K 重建截至 as_of_date（YYYY-MM-DD）的 A 股主要指数行情表。"));
    s.def(builder("_hk_indices_as_of_date", _hk_indices_as_of_date,
                  "按日 K 重建截至 as_of_date（YYYY-MM-DD）的港股主要指数行情表。"));
    s.def(builder("_global_indices_as_of_date", _global_indices_as_of_date,
                  "按日 K 重建截至 as_of_date（YYYY-MM-DD）的美股主要指数行情表。"));
}

}  // namespace overview

}  // namespace tavik::markets
