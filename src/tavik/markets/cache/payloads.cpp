// Day-cache payloads, keys and freshness: frames become record lists on the
// way to disk and frames again on the way back; the as-of key names the
// history provider's class; and an overview written on the day before one
// hour after the close is stale once that hour has passed, so the day's final
// figures are fetched again (for the US close, whenever 17:00 in New York has
// passed since the fetch).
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

py::object _json_to_df_dict(rt::Call& c) {
    py::dict out;
    py::object pd = c.g(TK_NAME("pd"));
    for_items(c[0], [&](py::handle k, py::handle v) {
        if (PyList_Check(v.ptr()))
            out[k] = pd.attr(TK_NAME("DataFrame"))(v);
        else
            out[k] = v;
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

// Judges a payload by its fetch time (text "%Y-%m-%d %H:%M:%S"): `stale` gets
// the module's datetime, the fetch time and its text. A payload without a
// fetch time is never stale; an error while judging is logged and the payload
// kept.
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
        py::object datetime = c.g(TK_NAME("datetime"));
        py::object fetch_time = datetime.attr(TK_NAME("strptime"))(fetch_text, "%Y-%m-%d %H:%M:%S");
        return py::bool_(stale(datetime, fetch_time, fetch_text));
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

py::object at_hour(py::handle moment, int hour) {
    return moment.attr(TK_NAME("replace"))(py::arg("hour") = hour, py::arg("minute") = 0,
                                           py::arg("second") = 0, py::arg("microsecond") = 0);
}

py::object _should_refresh_stale_cache(rt::Call& c) {
    return judge_fetch_time(
        c, [&](py::handle datetime, py::handle fetch_time, py::handle fetch_text) {
            py::object current = datetime.attr(TK_NAME("now"))();
            if (compare(fetch_time.attr(TK_NAME("date"))(), current.attr(TK_NAME("date"))(), Py_NE))
                return false;
            // The day's figures settle one hour after the close: 15:00 in
            // Shanghai and Shenzhen, 16:00 in Hong Kong.
            py::object market = c[1].attr(TK_NAME("lower"))();
            int hour;
            if (compare(market, py::str("cn"), Py_EQ))
                hour = 16;
            else if (compare(market, py::str("hk"), Py_EQ))
                hour = 17;
            else
                return false;
            py::object final_time = at_hour(current, hour);
            if (compare(current, final_time, Py_GE) && compare(fetch_time, final_time, Py_LT)) {
                log_refresh(c, final_time, "%H:%M", fetch_text);
                return true;
            }
            return false;
        });
}

// The US session settles at 17:00 New York time, which falls on the next
// calendar day in Asia: a payload is stale once such a moment has passed
// since it was fetched, whatever the host's day.
py::object _should_refresh_stale_us_cache(rt::Call& c) {
    return judge_fetch_time(
        c, [&](py::handle datetime, py::handle fetch_time, py::handle fetch_text) {
            const char* zone = "America/New_York";
            py::object fetched = rt::in_zone(fetch_time, zone);
            py::object current = rt::in_zone(datetime.attr(TK_NAME("now"))(), zone);
            py::object final_time = at_hour(current, 17);
            if (compare(current, final_time, Py_LT))
                final_time = at_hour(current - c.g(TK_NAME("timedelta"))(py::arg("days") = 1), 17);
            if (compare(fetched, final_time, Py_LT)) {
                log_refresh(c, final_time, "%Y-%m-%d %H:%M %Z", fetch_text);
                return true;
            }
            return false;
        });
}

}  // namespace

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
              .returns("bool"));
    s.def(rt::Def("_should_refresh_stale_us_cache", _should_refresh_stale_us_cache)
              .arg("cached_data", rt::Check::Dict)
              .ann("dict")
              .returns("bool"));
}

}  // namespace tavik::markets::cache
