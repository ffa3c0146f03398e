// Day-cache payloads, keys and freshness: frames become record lists on the
// way to disk and frames again on the way back; the as-of key names the
// history provider's class; a payload fetched before a session of its market
// settled (one hour after the close, in that market's time) is stale once
// that moment has passed, so the day's final figures are fetched again; and
// every payload this version writes carries its format and the day each
// market's part answers for.
//
// Fetch times are written and read on the A-share market's clock (China
// time), so that hosts in different zones sharing one data directory read
// each other's entries alike; every freshness rule reads its market's clock.
#include <pybind11/numpy.h>

#include "tavik/markets/cache/cache.hpp"

namespace tavik::markets::cache {

namespace {

py::object _df_dict_to_json(rt::Call& c) {
    py::dict out;
    py::object pd = c.g(TK_NAME("pd"));
    py::object frame_type = pd.attr(TK_NAME("DataFrame"));
    for_items(c[0], [&](py::handle k, py::handle v) {
        if (!py::isinstance(v, frame_type)) {
            out[k] = v;
            return;
        }
        py::object df_to_save = v.attr(TK_NAME("copy"))();
        if (rt::has_column(df_to_save, "level_0")) {
            py::list drop;
            drop.append("level_0");
            df_to_save = df_to_save.attr(TK_NAME("drop"))(py::arg("columns") = drop);
        }
        if (py::isinstance(df_to_save.attr(TK_NAME("index")), pd.attr(TK_NAME("RangeIndex"))))
            out[k] = df_to_save.attr(TK_NAME("to_dict"))(py::arg("orient") = "records");
        else
            out[k] = df_to_save.attr(TK_NAME("reset_index"))().attr(TK_NAME("to_dict"))(
                py::arg("orient") = "records");
    });
    return out;
}

// pandas 2 refuses a table holding an integer beyond a float's range with
// float()'s OverflowError; pandas 3 keeps it in a column of objects. Such a
// table is refused under both.
void refuse_unfloatable_ints(py::handle frame) {
    rt::FrameColumns columns(frame);
    for (py::handle label : columns.labels()) {
        py::object cells = columns.values(label);
        if (!py::isinstance<py::array>(cells) || rt::numpy_kind(cells) != 'O') continue;
        auto array = py::reinterpret_borrow<py::array>(cells);
        for (py::ssize_t i = 0, n = array.size(); i < n; ++i) {
            PyObject* cell = *static_cast<PyObject* const*>(array.data(i));
            if (PyLong_CheckExact(cell) && PyLong_AsDouble(cell) == -1.0 && PyErr_Occurred())
                throw py::error_already_set();
        }
    }
}

py::object _json_to_df_dict(rt::Call& c) {
    py::dict out;
    py::object pd = c.g(TK_NAME("pd"));
    for_items(c[0], [&](py::handle k, py::handle v) {
        if (PyList_Check(v.ptr())) {
            py::object frame = pd.attr(TK_NAME("DataFrame"))(v);
            refuse_unfloatable_ints(frame);
            out[k] = frame;
        } else {
            out[k] = v;
        }
    });
    return out;
}

py::object _indices_asof_cache_key(rt::Call& c) {
    py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(c[1].ptr())));
    return py::reinterpret_borrow<py::object>(c[0]) + py::str("_") + cls.attr(TK_NAME("__name__"));
}

// s[start:stop] as Python slices it (None for an open end).
py::object slice(py::handle s, py::object start, py::object stop) {
    py::slice sl(start, stop, py::none());
    return rt::item(s, sl);
}

py::object _logical_date_yyyy_mm_dd(rt::Call& c) {
    py::object s = c.g(TK_NAME("get_logical_date"))(c[0]);
    py::object pieces[] = {slice(s, py::none(), py::int_(4)), slice(s, py::int_(4), py::int_(6)),
                           slice(s, py::int_(6), py::none())};
    // f"{s[:4]}-{s[4:6]}-{s[6:]}"
    py::list parts;
    for (py::object& piece : pieces) {
        parts.append(rt::steal(PyObject_Format(piece.ptr(), nullptr)));
    }
    return py::str("-").attr("join")(parts);
}

// Judges a payload by its fetch time (text "%Y-%m-%d %H:%M:%S" in China
// time): `stale` gets the fetch time (aware) and its text. A payload without a fetch time is never
// stale; an error while judging is logged and the payload kept.
template <class Stale>
py::object judge_fetch_time(rt::Call& c, Stale&& stale) {
    PyObject* cached = c[0].ptr();
    if (PyDict_GET_SIZE(cached) == 0) return py::bool_(false);
    PyObject* stored = PyDict_GetItemWithError(cached, TK_NAME("fetch_time"));
    if (!stored) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::bool_(false);
    }
    py::object fetch_text = py::reinterpret_borrow<py::object>(stored);
    try {
        return py::bool_(stale(fetch_moment(c, fetch_text), fetch_text));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::log(c, TK_NAME("warning"), "检查缓存陈旧度失败: %s", e.value());
        return py::bool_(false);
    }
}

void log_refresh(const rt::Call& c, py::handle final_time, const char* format,
                 py::handle fetch_text) {
    rt::log(c, TK_NAME("info"),
            "检测到盘后定格时间 (%s)，当前缓存获取于 %s，强制刷新以获取最新数据",
            final_time.attr(TK_NAME("strftime"))(format), fetch_text);
}

// A payload is stale once a session of its market has settled (an hour
// after its close, in the market's own time) since it was fetched: the
// session of the day its part answers for (`day`, by default the market's
// latest session by the calendar). Days without a session settle nothing, so
// an answer fetched after the last settle time stands through weekends and
// holidays.
py::object _should_refresh_stale_cache(rt::Call& c) {
    py::handle market = c[1], day = c[2];
    return judge_fetch_time(c, [&](py::handle fetch_time, py::handle fetch_text) {
        const Session* session = find_session(market);
        if (!session) return false;
        py::object latest = latest_session(c, *session);
        py::object answered = py::reinterpret_borrow<py::object>(day);
        if (answered.is_none()) answered = latest;
        py::object settles = settle_moment(c, *session, answered);
        // A day after the market's latest session has had none yet.
        if (compare(settles.attr(TK_NAME("date"))(), latest, Py_GT)) return false;
        py::object current = rt::now_in(c, session->zone);
        if (compare(fetch_time, settles, Py_LT) && compare(settles, current, Py_LE)) {
            const bool today =
                compare(settles.attr(TK_NAME("date"))(), current.attr(TK_NAME("date"))(), Py_EQ);
            log_refresh(c, settles, today ? "%H:%M" : "%Y-%m-%d %H:%M %Z", fetch_text);
            return true;
        }
        return false;
    });
}

py::object _cache_fetch_time(rt::Call& c) {
    py::handle moment = c[0];
    return fetch_text(c, moment.is_none() ? now(c) : py::reinterpret_borrow<py::object>(moment));
}

// The mark of a payload: {"format": kCacheFormat, "days": {market: day}}.
py::dict mark_of(py::handle days) {
    py::dict mark;
    mark["format"] = py::int_(kCacheFormat);
    mark["days"] = days.is_none() ? py::dict() : py::dict(py::reinterpret_borrow<py::object>(days));
    return mark;
}

// A copy of a payload without its mark, members in their order.
py::dict without_mark(py::handle payload) {
    py::dict copy;
    for_items(payload, [&](py::handle k, py::handle v) {
        if (!compare(k, py::str(kCacheMark), Py_EQ)) copy[k] = v;
    });
    return copy;
}

py::object _mark_cache_payload(rt::Call& c) {
    py::dict marked = without_mark(c[0]);
    marked[kCacheMark] = mark_of(c[1]);
    return marked;
}

py::object _current_cache_payload(rt::Call& c) {
    py::handle payload = c[0], key = c[2];
    if (!PyDict_Check(payload.ptr())) return py::none();
    py::object mark = payload.attr(TK_NAME("get"))(kCacheMark);
    py::object format = PyDict_Check(mark.ptr()) ? mark.attr(TK_NAME("get"))("format") : py::none();
    if (!PyLong_Check(format.ptr()) || !compare(format, py::int_(kCacheFormat), Py_EQ)) {
        // Written by an earlier version, whose rules of what it stored (and
        // whose clock it wrote) are not this version's.
        rt::log(c, TK_NAME("debug"), "%s: 缓存由旧版本写入，重新获取", key);
        return py::none();
    }
    // Each market's part answers for the day it was built for: once one of
    // those days has moved on, the payload no longer answers.
    py::object stored = mark.attr(TK_NAME("get"))("days");
    if (!c[1].is_none()) {
        for_items(c[1], [&](py::handle market, py::handle day) {
            if (!stored) return;
            py::object was = PyDict_Check(stored.ptr()) ? stored.attr(TK_NAME("get"))(market)
                                                        : py::object(py::none());
            if (!compare(was, day, Py_EQ)) {
                rt::log(c, TK_NAME("debug"),
                        "%s: %s 部分答的是 %s，该市场当前交易日为 %s，重新获取", key, market, was,
                        day);
                stored = py::object();
            }
        });
        if (!stored) return py::none();
    }
    return without_mark(payload);
}

}  // namespace

py::object fetch_moment(const rt::Call& c, py::handle text) {
    py::object parsed =
        c.g(TK_NAME("datetime")).attr(TK_NAME("strptime"))(text, "%Y-%m-%d %H:%M:%S");
    py::object tz = rt::import_from("zoneinfo", TK_NAME("ZoneInfo"))(kFetchZone);
    return parsed.attr(TK_NAME("replace"))(py::arg("tzinfo") = tz);
}

py::object fetch_text(const rt::Call&, py::handle moment) {
    return rt::in_zone(moment, kFetchZone).attr(TK_NAME("strftime"))("%Y-%m-%d %H:%M:%S");
}

void register_day_cache_payloads(rt::ModuleInit& s) {
    s.def(rt::Def("_df_dict_to_json", _df_dict_to_json)
              .arg("df_dict", rt::Check::Dict)
              .ann("dict")
              .returns("dict"));
    s.def(rt::Def("_json_to_df_dict", _json_to_df_dict)
              .arg("data", rt::Check::Dict)
              .ann("dict")
              .returns("dict"));
    s.def(rt::Def("_indices_asof_cache_key", _indices_asof_cache_key)
              .arg("prefix", rt::Check::Str)
              .ann("str")
              .arg("hist_provider")
              .ann("IndexHistoryProvider")
              .returns("str"));
    s.def(rt::Def("_logical_date_yyyy_mm_dd", _logical_date_yyyy_mm_dd)
              .arg("market", rt::Check::Str)
              .ann("str")
              .returns("str"));
    s.def(rt::Def("_should_refresh_stale_cache", _should_refresh_stale_cache)
              .arg("cached_data", rt::Check::Dict)
              .ann("dict")
              .arg("market", py::str("cn"), rt::Check::Str)
              .ann("str")
              .kwonly("day", py::none(), rt::Check::Str)
              .none_ok()
              .ann("Optional[str]")
              .returns("bool"));
    s.def(rt::Def("_cache_fetch_time", _cache_fetch_time)
              .arg("moment", py::none())
              .ann("Optional[datetime]")
              .returns("str")
              .doc("缓存载荷的 fetch_time：moment（默认现在）的北京时间 \"%Y-%m-%d %H:%M:%S\"。\n"
                   "不同时区的主机共用一个数据目录时读到同一时刻。\n"));
    s.def(rt::Def("_mark_cache_payload", _mark_cache_payload)
              .arg("payload", rt::Check::Dict)
              .ann("dict")
              .arg("days", py::none())
              .ann("Optional[dict]")
              .returns("dict")
              .doc("本版本写入的载荷：payload 加上格式标记与各市场部分所答的交易日（days：\n"
                   "市场 -> YYYYMMDD）。\n"));
    s.def(rt::Def("_current_cache_payload", _current_cache_payload)
              .arg("payload")
              .ann("Any")
              .arg("days", py::none())
              .ann("Optional[dict]")
              .arg("key", py::str(""), rt::Check::Str)
              .ann("str")
              .returns("Optional[dict]")
              .doc("读到的载荷（去掉标记）；若由旧版本写入（无本版本格式标记），或某市场部分\n"
                   "所答的交易日已不是 days 中该市场的交易日，返回 None。\n"));
}

}  // namespace tavik::markets::cache
