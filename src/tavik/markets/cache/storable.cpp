// Whether a table, index history or payload that was just built may be
// written to a cache: it must be final, whole and, when it is filed under a
// day, hold that day's own bar.
//
// Final: every bar it holds, and the day it answers for when it answers for
// one, belongs to a session that had settled in its own market's time when
// the build began (16:00 in Shanghai and Shenzhen, 17:00 in Hong Kong and in
// New York, an hour after each close, as the freshness rule has it). A bar of
// a session still running, or a table of a day whose session has not ended,
// would otherwise be served as that day's answer for good.
//
// Whole: it holds every index that its source was asked for. An index left
// out by an empty reply, or a fallback source that covers fewer indices,
// must not become the day's answer either.
//
// The day's own bar: each index it holds has a bar of that day, or the day
// had no session. A day had a session when any index of the same market has
// its bar, or when it is the market's latest session by the calendar; only
// when none has it does a later bar in the source, or a calendar that has
// begun no session since before that day, show that it had none. A source
// that has not yet published the day's bar at the settle time, one that left
// out one index's bar of a day the others traded, or a table asked while the
// session runs (whose bars end the day before), would otherwise stand for the
// day. A history holds no such gap anywhere: each index has every day that
// another index of its market has between its own first and last bar.
//
// A table rebuilt from daily bars holds the gap of the bars it was built from:
// its builder notes the indices whose bars up to the table's day lack a
// session another index has, or one the source's own percent shows ("tavik_gaps"
// in its `attrs`), whose change is then measured against the wrong close.
//
// A stored row is one settled session's whole figures, each the source's
// own: its readers mark what they could not read so. A row whose turnover is
// borrowed from a tracking fund that lacks the row's session has none (NaN)
// until the fund's bar arrives: its provider notes it ("tavik_turnover_gaps"
// in the `attrs` of the table, or of an index's frame in a history), and such
// an answer is not stored either. Nor is one whose provider noted a figure the
// source left out (a close, open, high, low or turnover given as None, NaN or
// not at all) or a change it cannot measure, having no close of the session
// right before ("tavik_gaps" on a history's frame too), nor any answer with a
// figure missing that no note names (a price, change, percent, open, high,
// low or turnover of a table, or an open, high, low, close, percent or
// turnover of a history, that holds no number in whatever dtype; a history's
// frame without the column of a figure its other frames have) or a session a
// history holds twice.
//
// A live quote is final once its market's latest session (its logical day by
// the calendar) had settled when it was taken, its rows are of that session
// (a row of an earlier day means the source lags), and it stays its market's
// latest quote until the next session begins. Where the source gives the time
// of its quote (the row's 时间), that time outranks the host's clock: a quote
// timed before its session's close is a price of the running session, however
// late the host's clock (a few hours fast, or a hardware clock kept in local
// time and read as UTC) says it was taken. Where it gives none (its provider
// names the row in "tavik_untimed": 时间 is a daily bar's label, or the
// host's clock), only the host's clock can tell, and it cannot vouch for a
// day later than its own: such a row, ahead of a clock days behind, may be a
// running bar, and is not stored.
//
// An answer whose list spans markets (Hong Kong's indices beside the US's)
// has each market's rows judged on that market's own sessions, latest day and
// time zone, the market told by the exchange a row's code names ("HSI.HK"):
// a session one market traded is none the other's indices lack.
//
// What fails a test is still returned to the caller; only the write is
// skipped, so that the next call builds it again. A rebuild that fails and
// lacks an index the day's stored answer holds gives way to that answer.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native/iso_dates.hpp"
#include "tavik/markets/cache/cache.hpp"

namespace tavik::markets::cache {

namespace {

using Floats = py::array_t<double, py::array::c_style | py::array::forcecast>;

const Session kSessions[] = {
    {"cn", "Asia/Shanghai", 15, 16},
    {"hk", "Asia/Hong_Kong", 16, 17},
    {"usa", "America/New_York", 16, 17},
};

// Any market name but Hong Kong's and the US's is judged on the A-share
// market's sessions.
const Session& session_of(py::handle market) {
    const Session* session = find_session(market);
    return session ? *session : kSessions[0];
}

// The calendar date of a day given as text ("20261215", "2026-12-15"), a
// date or a timestamp.
py::object date_of(py::handle pd, py::handle day) {
    return pd.attr(TK_NAME("Timestamp"))(day).attr(TK_NAME("date"))();
}

// Whether a quote taken at `taken` (aware, or the host's naive local time) is
// its market's final one: taken at or after the settle time of the market's latest
// session, so that no session ran then or has begun since.
bool quote_settled(const rt::Call& c, const Session& session, py::handle day, py::handle taken) {
    return compare(rt::in_zone(taken, session.zone), settle_moment(c, session, day), Py_GE);
}

// The display name of an index row: the text itself, the name of a TDX row
// (code, market, name[, is_index]) or of a named row (code, name); an empty
// object for anything else.
py::object display_name(py::handle row) {
    if (PyUnicode_Check(row.ptr())) return py::reinterpret_borrow<py::object>(row);
    if (!PyTuple_Check(row.ptr()) && !PyList_Check(row.ptr())) return py::object();
    Py_ssize_t n = py::len(row);
    if (n >= 3) return rt::text_of(rt::item(row, 2));
    if (n == 2) return rt::text_of(rt::item(row, 1));
    return py::object();
}

// The display names of a list of rows or names, once each, in their order; an
// empty object when one of them is no row.
py::object names_of(py::handle rows) {
    if (!PyList_Check(rows.ptr()) && !PyTuple_Check(rows.ptr())) return py::object();
    py::list names;
    for (py::handle row : rows) {
        py::object name = display_name(row);
        if (!name) return py::object();
        if (!contains(names, name)) names.append(name);
    }
    return names;
}

// The names of a list joined for a log line: "名1、名2".
py::object joined(py::handle names) {
    py::list texts;
    for (py::handle name : names) texts.append(py::str(name));
    return py::str("、").attr("join")(texts);
}

bool is_instance(const rt::Call& c, py::handle value, PyObject* class_name) {
    int answer = PyObject_IsInstance(value.ptr(), c.g(class_name).ptr());
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

// The rows a source was asked for: a list of rows or names as given; for a
// provider the rows it was built over (the A-share chain is asked for its
// TDX rows, which its EastMoney fallback covers only in part; the US chain for
// the rows its Yahoo Finance member keeps). An empty object when the source
// says nothing of its rows.
py::object asked_rows(const rt::Call& c, py::handle asked) {
    if (asked.is_none()) return py::object();
    if (PyList_Check(asked.ptr()) || PyTuple_Check(asked.ptr()))
        return py::reinterpret_borrow<py::object>(asked);
    py::object source = py::reinterpret_borrow<py::object>(asked);
    if (is_instance(c, source, TK_NAME("CnIndexHistoryFallbackProvider")))
        source = rt::getattr_opt(source, TK_NAME("_mootdx"));
    else if (is_instance(c, source, TK_NAME("UsIndexHistoryFallbackProvider")))
        source = rt::getattr_opt(source, TK_NAME("_yf"));
    if (!source) return py::object();
    return rt::getattr_opt(source, TK_NAME("indices"));
}

// The indices a source was asked for, by display name: an empty object when
// the source says nothing of its rows: it is judged by whether it gave any.
py::object asked_names(const rt::Call& c, py::handle asked) {
    py::object rows = asked_rows(c, asked);
    if (!rows) return py::object();
    return names_of(rows);
}

// Display name -> code of each index an answer holds or its source was asked
// for: the 代码 of a table's rows, the code of each named row (code, name)
// asked.
py::dict codes_by_name(const py::object& table, const py::object& rows) {
    py::dict codes;
    if (rows && (PyList_Check(rows.ptr()) || PyTuple_Check(rows.ptr())))
        for (py::handle row : rows)
            if ((PyTuple_Check(row.ptr()) || PyList_Check(row.ptr())) && py::len(row) == 2)
                codes[rt::item(row, 1)] = rt::item(row, 0);
    if (table && rt::has_column(table, "名称") && rt::has_column(table, "代码")) {
        py::list names(rt::item(table, "名称")), held(rt::item(table, "代码"));
        for (size_t i = 0; i < names.size(); ++i) codes[names[i]] = held[i];
    }
    return codes;
}

// The market whose exchange a code's suffix names, as Yahoo Finance and
// LongPort write them ("HSI.HK", "AAPL.US", "000001.SS"); nullptr when it
// names none.
const Session* session_named_by(py::handle code) {
    const std::string suffix = rt::code_suffix(code);
    if (suffix == "HK") return &kSessions[1];
    if (suffix == "US") return &kSessions[2];
    if (suffix == "SS" || suffix == "SZ" || suffix == "SH") return &kSessions[0];
    return nullptr;
}

// The date column of a frame: its 日期, else the 时间 of a snapshot table.
const char* date_column(py::handle frame) {
    return rt::has_column(frame, "日期")   ? "日期"
           : rt::has_column(frame, "时间") ? "时间"
                                           : nullptr;
}

// Midnight of a date's day in nanoseconds, as the native date reader counts
// it; INT64_MIN (no day any bar holds) for a day outside pandas' range.
std::int64_t midnight_of(py::handle date) {
    std::int64_t nanos;
    if (!native::read_day(date.attr(TK_NAME("year")).cast<int>(),
                          date.attr(TK_NAME("month")).cast<int>(),
                          date.attr(TK_NAME("day")).cast<int>(), nanos))
        return std::numeric_limits<std::int64_t>::min();
    return nanos;
}

// The date of a midnight counted in nanoseconds.
py::object date_at(std::int64_t midnight) {
    char text[10];
    native::write_day(midnight, text);
    py::object date = rt::import_from("datetime", TK_NAME("date"));
    return date.attr(TK_NAME("fromisoformat"))(py::str(text, sizeof text));
}

// One index a result holds: the days of its bars (midnights, ascending and
// once each), its first and last day as dates (None when no day can be read).
// A frame without any date column says nothing of its days and is not judged
// by them.
struct Held {
    py::object name;
    py::object last;
    py::object first = py::none();
    std::vector<std::int64_t> days;

    bool has(std::int64_t day) const { return std::binary_search(days.begin(), days.end(), day); }
};

// The days of a frame's bars, read in one pass over its date column when it
// holds ISO texts, dates or zone-free timestamps; any other column as pandas
// reads it.
Held frame_held(py::handle pd, py::handle name, py::handle frame) {
    Held index{py::reinterpret_borrow<py::object>(name), py::none(), py::none(), {}};
    py::str label(date_column(frame));
    std::optional<std::vector<std::int64_t>> days =
        rt::moment_days(rt::FrameColumns(frame).values(label));
    if (days) {
        index.days = std::move(*days);
        if (index.days.empty()) return index;
        index.first = date_at(index.days.front());
        index.last = date_at(index.days.back());
        return index;
    }
    py::object stamps = rt::to_datetime_mixed(pd, rt::item(frame, label));
    stamps = stamps.attr(TK_NAME("dropna"))();
    if (py::len(stamps) == 0) return index;
    for (py::handle date : py::set(stamps.attr(TK_NAME("dt")).attr(TK_NAME("date"))))
        index.days.push_back(midnight_of(date));
    std::sort(index.days.begin(), index.days.end());
    index.first = stamps.attr(TK_NAME("min"))().attr(TK_NAME("date"))();
    index.last = stamps.attr(TK_NAME("max"))().attr(TK_NAME("date"))();
    return index;
}

// Each row of a table, by its 名称 (else its position), with its own day:
// read natively when the column holds ISO texts, dates or zone-free
// timestamps, else as pandas reads it.
void rows_held(py::handle pd, py::handle table, std::vector<Held>& held) {
    const char* column = date_column(table);
    if (!column || !rt::has_rows(table)) return;
    py::list names(rt::has_column(table, "名称") ? rt::item(table, "名称")
                                                 : table.attr(TK_NAME("index")));
    std::optional<std::vector<std::int64_t>> moments =
        rt::moment_nanos(rt::FrameColumns(table).values(py::str(column)));
    if (moments && native::floor_to_days(moments->data(), moments->size(), moments->data())) {
        for (size_t i = 0; i < moments->size(); ++i) {
            Held index{names[i], py::none(), py::none(), {}};
            const std::int64_t midnight = (*moments)[i];
            if (midnight != std::numeric_limits<std::int64_t>::min()) {
                index.last = index.first = date_at(midnight);
                index.days.push_back(midnight);
            }
            held.push_back(index);
        }
        return;
    }
    py::object stamps = rt::to_datetime_mixed(pd, rt::item(table, column));
    py::list days(stamps);
    for (size_t i = 0; i < days.size(); ++i) {
        py::object stamp = days[i];
        Held index{names[i], py::none(), py::none(), {}};
        if (!truth(pd.attr(TK_NAME("isna"))(stamp))) {
            index.last = index.first = stamp.attr(TK_NAME("date"))();
            index.days.push_back(midnight_of(index.last));
        }
        held.push_back(index);
    }
}

// The indices that lack a day another index of their market has between
// their own first and last bar: a day one index of the market has had a
// session, whatever the others show, so an index without its bar has a gap in
// the source.
py::list gapped(const std::vector<Held>& held) {
    std::vector<std::int64_t> every;
    for (const Held& index : held) every.insert(every.end(), index.days.begin(), index.days.end());
    std::sort(every.begin(), every.end());
    every.erase(std::unique(every.begin(), every.end()), every.end());
    py::list gaps;
    for (const Held& index : held) {
        if (index.days.empty()) continue;
        // The market's days within the index's own span, all of which it
        // must have.
        auto span = std::upper_bound(every.begin(), every.end(), index.days.back()) -
                    std::lower_bound(every.begin(), every.end(), index.days.front());
        if (span > static_cast<std::ptrdiff_t>(index.days.size())) gaps.append(index.name);
    }
    return gaps;
}

// The last bar of each index in the source a table was built from, as an
// as-of builder notes it in the table's `attrs` ("tavik_last_bars": name ->
// day): a row of an earlier day then shows that its own day had no session.
py::object source_last_bars(py::handle pd, py::handle data) {
    if (!py::isinstance(data, pd.attr(TK_NAME("DataFrame")))) return py::dict();
    py::object noted = data.attr(TK_NAME("attrs")).attr(TK_NAME("get"))("tavik_last_bars");
    if (!PyDict_Check(noted.ptr())) return py::dict();
    return noted;
}

// The rows of a live table whose 时间 (the source's time of the quote, on
// the market's wall clock) lies before the close of its day. A 时间 at
// midnight is the label of a day's bar, not the time of a figure: it tells
// nothing, and neither does a table whose times cannot be read.
py::list timed_before_close(const py::object& table, const Session& session,
                            const std::vector<Held>& held) {
    py::list early;
    py::list judged;
    for (const Held& index : held) judged.append(index.name);
    if (!table || !rt::has_column(table, "时间")) return early;
    std::optional<std::vector<std::int64_t>> moments =
        rt::moment_nanos(rt::FrameColumns(table).values(py::str("时间")));
    if (!moments) return early;
    std::vector<std::int64_t> days(moments->size());
    if (!native::floor_to_days(moments->data(), moments->size(), days.data())) return early;
    constexpr std::int64_t kHour = 3'600'000'000'000;
    py::list names(rt::has_column(table, "名称") ? rt::item(table, "名称")
                                                 : table.attr(TK_NAME("index")));
    for (size_t i = 0; i < moments->size(); ++i) {
        const std::int64_t time_of_day = (*moments)[i] - days[i];
        if ((*moments)[i] == std::numeric_limits<std::int64_t>::min() || time_of_day == 0) continue;
        if (time_of_day < session.close_hour * kHour && contains(judged, names[i]))
            early.append(names[i]);
    }
    return early;
}

// The names a note of `attrs` lists: the table's own, and for a history the
// name of each frame that carries one.
py::list noted_in(const py::object& table, const std::vector<py::object>& frames,
                  const std::vector<py::object>& frame_names, const char* note) {
    py::list names;
    if (table) {
        py::object noted = table.attr(TK_NAME("attrs")).attr(TK_NAME("get"))(note);
        if (truth(noted)) names = py::list(noted);
    }
    for (size_t i = 0; i < frames.size(); ++i)
        if (truth(frames[i].attr(TK_NAME("attrs")).attr(TK_NAME("get"))(note)))
            names.append(frame_names[i]);
    return names;
}

// Whether a column of numbers lacks one: a NaN, or a cell of any other
// dtype that holds no number (None, pandas' NA, a text). A column that is not
// there tells nothing.
bool has_nan(py::handle pd, const rt::FrameColumns& columns, const char* label) {
    if (!columns.contains(label)) return false;
    Floats numbers(rt::float_values(pd, columns.numbers(py::str(label))));
    const double* data = numbers.data();
    return std::any_of(data, data + numbers.size(), [](double v) { return std::isnan(v); });
}

// The figures of a row of a table, and of a bar of a history: each must be
// the source's own.
constexpr const char* kTableFigures[] = {"最新价", "涨跌额", "涨跌幅%",   "今开",
                                         "最高",   "最低",   "成交额(亿)"};
constexpr const char* kHistoryFigures[] = {"开盘", "最高", "最低", "收盘价", "涨跌幅%", "成交额"};

// The indices whose answer lacks a figure: a row of a table without its
// price, change, percent, open, high, low or turnover, a frame of a history
// with a bar without its open, high, low, close, percent or turnover (or
// without the column of a figure the frames of other indices have), or with
// a session twice.
py::list missing_numbers(py::handle pd, const py::object& table,
                         const std::vector<py::object>& frames,
                         const std::vector<py::object>& frame_names) {
    py::list names;
    if (table) {
        rt::FrameColumns columns(table);
        for (const char* label : kTableFigures) {
            if (!has_nan(pd, columns, label)) continue;
            py::object missing =
                pd.attr(TK_NAME("isna"))(rt::float_values(pd, columns.numbers(py::str(label))));
            py::object rows = rt::item(table.attr(TK_NAME("loc")), missing);
            py::object named =
                rt::has_column(rows, "名称") ? rt::item(rows, "名称") : rows.attr(TK_NAME("index"));
            for (py::handle name : named)
                if (!contains(names, name)) names.append(name);
        }
        return names;
    }
    // The figures the source gives of some index.
    py::list given;
    for (const py::object& frame : frames) {
        if (!rt::has_rows(frame)) continue;
        rt::FrameColumns columns(frame);
        for (const char* label : kHistoryFigures)
            if (columns.contains(label) && !contains(given, py::str(label)))
                given.append(py::str(label));
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        rt::FrameColumns columns(frames[i]);
        // A frame without a figure its source gives of the other indices
        // (a turnover, a price) lacks it on every bar.
        bool missing =
            rt::has_rows(frames[i]) &&
            std::any_of(std::begin(kHistoryFigures), std::end(kHistoryFigures),
                        [&](const char* label) {
                            return !columns.contains(label) && contains(given, py::str(label));
                        });
        missing =
            missing || std::any_of(std::begin(kHistoryFigures), std::end(kHistoryFigures),
                                   [&](const char* label) { return has_nan(pd, columns, label); });
        if (!missing && columns.contains("日期")) {
            std::optional<std::vector<std::int64_t>> moments =
                rt::moment_nanos(columns.values(py::str("日期")));
            if (moments &&
                native::floor_to_days(moments->data(), moments->size(), moments->data())) {
                std::erase(*moments, std::numeric_limits<std::int64_t>::min());
                std::sort(moments->begin(), moments->end());
                missing = std::adjacent_find(moments->begin(), moments->end()) != moments->end();
            }
        }
        if (missing) names.append(frame_names[i]);
    }
    return names;
}

// Whether the rows of one market in an answer (`held`) are final, judged on
// that market's sessions, day and time zone: `day` the day the answer is filed
// under for this market (None for none), `market` its name for the log.
bool final_in_market(const rt::Call& c, py::handle key, py::handle pd, py::handle data,
                     const py::object& table, const Session& session, py::handle market,
                     py::handle day, py::handle started, bool live, const std::vector<Held>& held) {
    // The market's latest session by the calendar, asked once when needed.
    py::object calendar;
    auto latest_day = [&]() -> py::object {
        if (!calendar) calendar = latest_session(c, session);
        return calendar;
    };
    if (live && !quote_settled(c, session, latest_day(), started)) {
        rt::log(c, TK_NAME("debug"),
                "%s: %s 市场的实时行情取于交易时段内或定格之前，结果照常返回，不写入缓存", key,
                market);
        return false;
    }

    if (live) {
        // The session the quotes are of: the market's latest by the calendar,
        // or a later day the quotes show (a host clock behind the market's).
        py::object session_day = latest_day();
        for (const Held& index : held)
            if (!index.last.is_none() && compare(index.last, session_day, Py_GT))
                session_day = index.last;
        // Quotes of an earlier day than that session: the source lags, and
        // its quotes are not that session's.
        py::list behind;
        for (const Held& index : held)
            if (index.last.is_none() || compare(index.last, session_day, Py_LT))
                behind.append(index.name);
        if (py::len(behind) > 0) {
            rt::log(c, TK_NAME("debug"),
                    "%s: %s 的实时行情早于 %s 市场最近交易日 %s，结果照常返回，不写入缓存", key,
                    joined(behind), market, session_day);
            return false;
        }
        // A row of a later day than the host's own, which its source gave no
        // time for (the time of a bar's label, or the host's own clock): the
        // host's clock, days behind, cannot vouch that its session has ended,
        // and its source does not say.
        py::object host_day = rt::in_zone(started, session.zone).attr(TK_NAME("date"))();
        py::list untimed = noted_in(table, {}, {}, "tavik_untimed");
        py::list unvouched;
        for (const Held& index : held)
            if (!index.last.is_none() && compare(index.last, host_day, Py_GT) &&
                contains(untimed, index.name))
                unvouched.append(index.name);
        if (py::len(unvouched) > 0) {
            rt::log(c, TK_NAME("debug"),
                    "%s: %s 的行情日晚于主机时钟的当日 %s，且数据源未给出行情时间，结果照常返回，"
                    "不写入缓存",
                    key, joined(unvouched), host_day);
            return false;
        }
        // A quote its source timed before its session's close is a price of
        // the running session, whatever the host's clock says of the hour.
        py::list running = timed_before_close(table, session, held);
        if (py::len(running) > 0) {
            rt::log(c, TK_NAME("debug"),
                    "%s: %s 的行情时间早于当日收盘，为盘中价格，结果照常返回，不写入缓存", key,
                    joined(running));
            return false;
        }
        return true;
    }

    if (!table) {
        py::list gaps = gapped(held);
        if (py::len(gaps) > 0) {
            rt::log(c, TK_NAME("debug"),
                    "%s: %s 缺少同市场其他指数有的交易日 K 线，结果照常返回，不写入缓存", key,
                    joined(gaps));
            return false;
        }
    }

    py::object answered = day.is_none() ? py::object(py::none()) : date_of(pd, day);
    if (!answered.is_none()) {
        py::object noted = source_last_bars(pd, data);
        const std::int64_t answered_day = midnight_of(answered);
        bool traded = false;
        for (const Held& index : held) traded = traded || index.has(answered_day);
        py::list lacking;
        for (const Held& index : held) {
            if (index.has(answered_day)) continue;
            if (!traded) {
                // No index has the day: a later bar shows it had no session,
                // as does a calendar that has begun none since before it
                // (the market's latest session by the calendar had one).
                if (!index.last.is_none() && compare(index.last, answered, Py_GT)) continue;
                py::object source_last = noted.attr(TK_NAME("get"))(index.name);
                if (!source_last.is_none() && compare(date_of(pd, source_last), answered, Py_GT))
                    continue;
                if (compare(latest_day(), answered, Py_LT)) continue;
            }
            lacking.append(index.name);
        }
        if (py::len(lacking) > 0) {
            rt::log(c, TK_NAME("debug"), "%s: %s 缺少 %s 当日 K 线，结果照常返回，不写入缓存", key,
                    joined(lacking), answered);
            return false;
        }
    }

    py::object latest = answered;
    for (const Held& index : held)
        if (!index.last.is_none() && (latest.is_none() || compare(index.last, latest, Py_GT)))
            latest = index.last;
    if (latest.is_none()) return true;

    py::object local = rt::in_zone(started, session.zone);
    py::object today = local.attr(TK_NAME("date"))();
    bool settled = compare(latest, today, Py_LT) ||
                   (compare(latest, today, Py_EQ) &&
                    local.attr(TK_NAME("hour")).cast<int>() >= session.settle_hour);
    if (!settled) {
        rt::log(c, TK_NAME("debug"), "%s: %s 市场 %s 的行情尚未定格，结果照常返回，不写入缓存", key,
                market, latest);
        return false;
    }
    return true;
}

py::object _may_store_in_cache(rt::Call& c) {
    py::handle key = c[0], data = c[1], market = c[2], started = c[3];
    py::handle asked = c[4], within = c[5], day = c[6];
    const bool live = truth(c[7]);
    py::object pd = c.g(TK_NAME("pd"));
    py::object frame_type = pd.attr(TK_NAME("DataFrame"));

    // One table (its rows named by 名称), or a dict of index histories (named
    // by their keys; values that are no frame, such as "fetch_time", aside).
    py::object table;
    std::vector<py::object> frames;
    std::vector<py::object> frame_names;
    py::list delivered;
    if (py::isinstance(data, frame_type) || PyList_Check(data.ptr())) {
        table =
            PyList_Check(data.ptr()) ? frame_type(data) : py::reinterpret_borrow<py::object>(data);
        if (rt::has_rows(table) && rt::has_column(table, "名称"))
            for (py::handle name : rt::item(table, "名称")) delivered.append(name);
    } else if (PyDict_Check(data.ptr())) {
        for_items(data, [&](py::handle name, py::handle value) {
            py::object frame;
            if (py::isinstance(value, frame_type))
                frame = py::reinterpret_borrow<py::object>(value);
            else if (PyList_Check(value.ptr()))
                frame = frame_type(value);
            else
                return;
            if (rt::has_rows(frame)) delivered.append(name);
            frames.push_back(frame);
            frame_names.push_back(py::reinterpret_borrow<py::object>(name));
        });
    }

    // A table without rows answers for no index, whatever was asked (the rows
    // walked may name none of the source's indices): its entry would be read
    // back as one that cannot be used.
    if (table && !rt::has_rows(table)) return py::bool_(false);

    py::object names = asked_names(c, asked);
    if (names && !within.is_none()) {
        py::object bounds = names_of(within);
        if (bounds) {
            py::list kept;
            for (py::handle name : names)
                if (contains(bounds, name)) kept.append(name);
            names = kept;
        }
    }
    if (names) {
        py::list missing;
        for (py::handle name : names)
            if (!contains(delivered, name)) missing.append(name);
        if (py::len(missing) > 0) {
            // A source that gave nothing has logged its own failure.
            if (py::len(delivered) > 0)
                rt::log(c, TK_NAME("warning"), "%s: 缺少指数 %s，结果照常返回，不写入缓存", key,
                        joined(missing));
            return py::bool_(false);
        }
    } else if (py::len(delivered) == 0) {
        return py::bool_(false);
    }

    // A gap its builder or provider noted: the indices of a table, or the
    // days of an index's history, whose change is measured against the wrong
    // close or against none, or whose close is missing ("tavik_gaps"); and
    // those whose turnover a tracking fund lacks the whole bar of
    // ("tavik_turnover_gaps", NaN until the fund's bar arrives).
    py::list gaps = noted_in(table, frames, frame_names, "tavik_gaps");
    if (py::len(gaps) > 0) {
        rt::log(c, TK_NAME("debug"),
                "%s: %s 所据行情有缺口（缺少交易日，或开盘、最高、最低、收盘、成交额、前一交易日"
                "收盘价），结果照常返回，不写入缓存",
                key, joined(gaps));
        return py::bool_(false);
    }
    py::list unpaired = noted_in(table, frames, frame_names, "tavik_turnover_gaps");
    if (py::len(unpaired) > 0) {
        rt::log(c, TK_NAME("debug"),
                "%s: %s 的跟踪基金缺少指数当日的完整 K 线，成交额缺失，结果照常返回，不写入缓存",
                key, joined(unpaired));
        return py::bool_(false);
    }
    // A number missing that no note names, and a session a history holds
    // twice: not a whole answer either.
    py::list incomplete = missing_numbers(pd, table, frames, frame_names);
    if (py::len(incomplete) > 0) {
        rt::log(c, TK_NAME("debug"), "%s: %s 的行情缺少数值或重复交易日，结果照常返回，不写入缓存",
                key, joined(incomplete));
        return py::bool_(false);
    }

    if (started.is_none()) return py::bool_(true);

    std::vector<Held> held;
    try {
        if (table) {
            rows_held(pd, table, held);
        } else {
            for (size_t i = 0; i < frames.size(); ++i)
                if (date_column(frames[i]) && rt::has_rows(frames[i]))
                    held.push_back(frame_held(pd, frame_names[i], frames[i]));
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        // A bar whose day cannot be read cannot be shown to be final.
        rt::Handling handling(e);
        rt::log(c, TK_NAME("debug"), "%s: 无法读取 K 线日期，结果照常返回，不写入缓存: %s", key,
                e.value());
        return py::bool_(false);
    }

    // Each market's rows are judged on that market's own sessions, day and
    // time: a list may span markets (Hong Kong's indices and the US's), and a
    // session one of them traded is none the other lacks. The day the answer
    // is filed under is the asked market's; another market's rows must hold
    // that market's own latest session.
    const Session& session = session_of(market);
    py::dict codes = codes_by_name(table, asked_rows(c, asked));
    std::vector<const Session*> order{&session};
    std::vector<std::vector<Held>> groups(1);
    for (Held& index : held) {
        const Session* own = &session;
        py::object code = codes.attr(TK_NAME("get"))(index.name);
        if (!code.is_none())
            if (const Session* named = session_named_by(code)) own = named;
        auto at = std::find(order.begin(), order.end(), own);
        if (at == order.end()) {
            order.push_back(own);
            groups.emplace_back();
            at = order.end() - 1;
        }
        groups[static_cast<std::size_t>(at - order.begin())].push_back(std::move(index));
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0 && groups[i].empty()) continue;
        const bool asked_market = i == 0;
        py::object own_day = asked_market || day.is_none() ? py::reinterpret_borrow<py::object>(day)
                                                           : latest_session(c, *order[i]);
        py::object name = asked_market ? py::reinterpret_borrow<py::object>(market)
                                       : py::object(py::str(order[i]->market));
        if (!final_in_market(c, key, pd, data, table, *order[i], name, own_day, started, live,
                             groups[i]))
            return py::bool_(false);
    }
    return py::bool_(true);
}

py::object _live_quote_current(rt::Call& c) {
    py::handle market = c[0], fetch_time = c[1];
    if (!PyUnicode_Check(fetch_time.ptr())) return py::bool_(false);
    py::object taken;
    try {
        taken = fetch_moment(c, fetch_time);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::bool_(false);
    }
    const Session& session = session_of(market);
    return py::bool_(quote_settled(c, session, latest_session(c, session), taken));
}

py::object _history_gaps(rt::Call& c) {
    py::handle hist = c[0], until = c[1];
    py::object pd = c.g(TK_NAME("pd"));
    py::object frame_type = pd.attr(TK_NAME("DataFrame"));
    const std::int64_t last = until.is_none() ? std::numeric_limits<std::int64_t>::max()
                                              : midnight_of(date_of(pd, until));
    std::vector<Held> held;
    for_items(hist, [&](py::handle name, py::handle frame) {
        if (!py::isinstance(frame, frame_type) || !date_column(frame) || !rt::has_rows(frame))
            return;
        Held index = frame_held(pd, name, frame);
        index.days.erase(std::upper_bound(index.days.begin(), index.days.end(), last),
                         index.days.end());
        held.push_back(std::move(index));
    });
    return gapped(held);
}

// The display names an answer holds: the rows of a table (its 名称), those
// of each table of an overview, the indices of an index history that have
// bars.
void names_held(py::handle frame_type, py::handle answer, py::list& names) {
    auto rows_of = [&](py::handle table) {
        if (rt::has_rows(table) && rt::has_column(table, "名称"))
            for (py::handle name : rt::item(table, "名称")) names.append(name);
    };
    if (py::isinstance(answer, frame_type)) {
        rows_of(answer);
    } else if (PyDict_Check(answer.ptr())) {
        for_items(answer, [&](py::handle key, py::handle value) {
            if (!py::isinstance(value, frame_type)) return;
            if (rt::has_column(value, "名称"))
                rows_of(value);
            else if (rt::has_rows(value))
                names.append(key);
        });
    }
}

py::object _rebuild_or_stored(rt::Call& c) {
    py::handle key = c[0], stored = c[1], rebuilt = c[2];
    if (stored.is_none()) return py::reinterpret_borrow<py::object>(rebuilt);
    py::object frame_type = c.g(TK_NAME("pd")).attr(TK_NAME("DataFrame"));
    py::list had, has, lacking;
    names_held(frame_type, stored, had);
    names_held(frame_type, rebuilt, has);
    for (py::handle name : had)
        if (!contains(has, name) && !contains(lacking, name)) lacking.append(name);
    if (py::len(lacking) == 0) return py::reinterpret_borrow<py::object>(rebuilt);
    rt::log(c, TK_NAME("warning"), "%s: 重建结果缺少 %s，返回缓存中同日的完整结果", key,
            joined(lacking));
    return py::reinterpret_borrow<py::object>(stored);
}

}  // namespace

const Session* find_session(py::handle market) {
    std::string name = py::str(market.attr(TK_NAME("lower"))()).cast<std::string>();
    for (const Session& session : kSessions)
        if (name == session.market) return &session;
    return nullptr;
}

py::object latest_session(const rt::Call& c, const Session& session) {
    return date_of(c.g(TK_NAME("pd")), c.g(TK_NAME("get_logical_date"))(session.market));
}

py::object settle_moment(const rt::Call& c, const Session& session, py::handle day) {
    py::object date = date_of(c.g(TK_NAME("pd")), day);
    py::object tz = rt::import_from("zoneinfo", TK_NAME("ZoneInfo"))(session.zone);
    return c.g(TK_NAME("datetime"))(date.attr(TK_NAME("year")), date.attr(TK_NAME("month")),
                                    date.attr(TK_NAME("day")), session.settle_hour,
                                    py::arg("tzinfo") = tz);
}

void register_storable_check(rt::ModuleInit& s) {
    s.def(
        rt::Def("_may_store_in_cache", _may_store_in_cache)
            .arg("key", rt::Check::Str)
            .ann("str")
            .arg("data")
            .ann("Any")
            .arg("market", rt::Check::Str)
            .ann("str")
            .arg("started")
            .ann("Optional[datetime]")
            .kwonly("asked", py::none())
            .ann("Any")
            .kwonly("within", py::none())
            .ann("Optional[list]")
            .kwonly("day", py::none())
            .ann("Any")
            .kwonly("live", py::bool_(false), rt::Check::Bool)
            .ann("bool")
            .returns("bool")
            .doc("已构建的指数表、指数历史或载荷能否写入缓存：完整、已定格且含当日 K 线。\n"
                 "\n"
                 "    完整：含数据源被请求的每个指数（asked：指数行或名称列表，或提供者；\n"
                 "        within 限定可能出现的指数）。缺指数时记录 warning 并返回 False。\n"
                 "    定格：started（构建开始的本地时间）时，每根 K 线及 day 所属交易日\n"
                 "        在其市场时间已过定格时间（A 股 16:00，港股 17:00，美股纽约 17:00）；\n"
                 "        started 为 None 时不检查。\n"
                 "    当日 K 线：给定 day 时，每个指数须有该日 K 线，或表明该日无交易时段\n"
                 "        （数据源有更晚的 K 线，或市场日历自该日之前起未开始新的交易时段）。\n"
                 "    缺口：指数表 attrs 的 tavik_gaps 列出所据行情缺少同市场其他指数有的交易日\n"
                 "        （或数据源自带涨跌幅表明缺少的交易日）、缺少数据源给出的收盘、开盘、\n"
                 "        最高、最低、成交额或前一交易日收盘价的指数时不写入（指数历史中某指数的\n"
                 "        attrs 同样）；指数历史中缺少同市场\n"
                 "        其他指数有的交易日时同样不写入。\n"
                 "    成交额缺失：指数表（或指数历史中某指数）attrs 的\n"
                 "        tavik_turnover_gaps 表明跟踪基金缺少指数当日的完整 K 线时不写入。\n"
                 "    缺值：指数表某行缺少最新价、涨跌额、涨跌幅%、今开、最高、最低或成交额(亿)，\n"
                 "        或指数历史缺少开盘、最高、最低、收盘价、涨跌幅%、成交额（NaN、None\n"
                 "        或任何不是数值的值；其他指数有而某指数缺少的列），或同一交易日出现\n"
                 "        两次时不写入。\n"
                 "    live 为 True 时（实时快照）：started 时该市场最近的交易时段已定格，且各行\n"
                 "        均为该交易时段的行情（早于它的行表明数据源滞后）；数据源给出的行情\n"
                 "        时间（时间列）早于当日收盘（A 股 15:00，港股、美股 16:00）时为盘中\n"
                 "        价格，无论主机时钟如何均不写入；数据源未给出行情时间的行（attrs 的\n"
                 "        tavik_untimed）日期晚于主机时钟的当日时，主机时钟无法确认其已收盘，\n"
                 "        不写入。\n"));
    s.def(rt::Def("_history_gaps", _history_gaps)
              .arg("hist", rt::Check::Dict)
              .ann("dict")
              .arg("until", py::none())
              .ann("Any")
              .returns("list")
              .doc("指数历史中缺少同市场其他指数有的交易日 K 线的指数名称（仅看 until\n"
                   "及之前的 K 线；until 为 None 时看全部）。\n"));
    s.def(rt::Def("_rebuild_or_stored", _rebuild_or_stored)
              .arg("key", rt::Check::Str)
              .ann("str")
              .arg("stored")
              .ann("Any")
              .arg("rebuilt")
              .ann("Any")
              .returns("Any")
              .doc("重建结果与缓存中同日结果之间应返回者：重建结果缺少缓存结果中的指数（或整个\n"
                   "市场）时返回缓存结果并记录 warning，列出所缺；否则（或 stored 为 None）返回\n"
                   "重建结果。\n"));
    s.def(rt::Def("_live_quote_current", _live_quote_current)
              .arg("market", rt::Check::Str)
              .ann("str")
              .arg("fetch_time")
              .ann("Optional[str]")
              .returns("bool")
              .doc("取于 fetch_time（北京时间文本）的实时行情是否仍是该市场的最新行情：\n"
                   "取时该市场最近的交易时段已定格，此后未开始新的交易时段。\n"));
}

}  // namespace tavik::markets::cache
