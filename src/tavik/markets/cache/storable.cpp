// Whether a table, index history or payload that was just built may be
// written to a cache: it must be final and whole.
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
// What fails either test is still returned to the caller; only the write is
// skipped, so that the next call builds it again.
#include <string>

#include "tavik/markets/cache/cache.hpp"

namespace tavik::markets::cache {

namespace {

struct Session {
    const char* zone;
    int settle_hour;
};

Session session_of(py::handle market) {
    std::string name = py::str(market.attr(TK_NAME("lower"))()).cast<std::string>();
    if (name == "hk") return {"Asia/Hong_Kong", 17};
    if (name == "usa") return {"America/New_York", 17};
    return {"Asia/Shanghai", 16};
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

bool is_instance(const rt::Call& c, py::handle value, PyObject* class_name) {
    int answer = PyObject_IsInstance(value.ptr(), c.g(class_name).ptr());
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

// The indices a source was asked for: a list of rows or names as given; for
// a history provider the rows it was built over (the A-share chain is asked
// for its TDX rows, which its EastMoney fallback covers only in part; the US
// chain for the rows its Yahoo Finance member keeps). An empty object when the
// source says nothing of its rows: it is judged by whether it gave any.
py::object asked_names(const rt::Call& c, py::handle asked) {
    if (asked.is_none()) return py::object();
    if (PyList_Check(asked.ptr()) || PyTuple_Check(asked.ptr())) return names_of(asked);
    py::object source = py::reinterpret_borrow<py::object>(asked);
    if (is_instance(c, source, TK_NAME("CnIndexHistoryFallbackProvider")))
        source = rt::getattr_opt(source, TK_NAME("_mootdx"));
    else if (is_instance(c, source, TK_NAME("UsIndexHistoryFallbackProvider")))
        source = rt::getattr_opt(source, TK_NAME("_yf"));
    if (!source) return py::object();
    py::object rows = rt::getattr_opt(source, TK_NAME("indices"));
    if (!rows) return py::object();
    return names_of(rows);
}

// The last day among a frame's bars: its 日期, else the 时间 of a snapshot
// table; None when it has neither or no readable value.
py::object latest_day(py::handle pd, py::handle frame) {
    const char* column = rt::has_column(frame, "日期")   ? "日期"
                         : rt::has_column(frame, "时间") ? "时间"
                                                         : nullptr;
    if (!column || !rt::has_rows(frame)) return py::none();
    py::object latest = rt::to_datetime_mixed(pd, rt::item(frame, column)).attr(TK_NAME("max"))();
    if (truth(pd.attr(TK_NAME("isna"))(latest))) return py::none();
    return latest.attr(TK_NAME("date"))();
}

py::object _may_store_in_cache(rt::Call& c) {
    py::handle key = c[0], data = c[1], market = c[2], started = c[3];
    py::handle asked = c[4], within = c[5], day = c[6];
    py::object pd = c.g(TK_NAME("pd"));
    py::object frame_type = pd.attr(TK_NAME("DataFrame"));

    // One table (its rows named by 名称), or a dict of index histories (named
    // by their keys; values that are no frame, such as "fetch_time", aside).
    std::vector<py::object> frames;
    py::list delivered;
    if (py::isinstance(data, frame_type) || PyList_Check(data.ptr())) {
        py::object table =
            PyList_Check(data.ptr()) ? frame_type(data) : py::reinterpret_borrow<py::object>(data);
        if (rt::has_rows(table) && rt::has_column(table, "名称"))
            for (py::handle name : rt::item(table, "名称")) delivered.append(name);
        frames.push_back(table);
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
        });
    }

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
                        py::str("、").attr("join")(missing));
            return py::bool_(false);
        }
    } else if (py::len(delivered) == 0) {
        return py::bool_(false);
    }

    if (started.is_none()) return py::bool_(true);
    Session session = session_of(market);
    py::object latest = day.is_none() ? py::object(py::none())
                                      : pd.attr(TK_NAME("Timestamp"))(day).attr(TK_NAME("date"))();
    for (const py::object& frame : frames) {
        py::object last;
        try {
            last = latest_day(pd, frame);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            // A bar whose day cannot be read cannot be shown to be final.
            rt::Handling handling(e);
            rt::log(c, TK_NAME("debug"), "%s: 无法读取 K 线日期，结果照常返回，不写入缓存: %s", key,
                    e.value());
            return py::bool_(false);
        }
        if (!last.is_none() && (latest.is_none() || compare(last, latest, Py_GT))) latest = last;
    }
    if (latest.is_none()) return py::bool_(true);

    py::object local = rt::in_zone(started, session.zone);
    py::object today = local.attr(TK_NAME("date"))();
    bool settled = compare(latest, today, Py_LT) ||
                   (compare(latest, today, Py_EQ) &&
                    local.attr(TK_NAME("hour")).cast<int>() >= session.settle_hour);
    if (!settled) {
        rt::log(c, TK_NAME("debug"), "%s: %s 市场 %s 的行情尚未定格，结果照常返回，不写入缓存", key,
                market, latest);
        return py::bool_(false);
    }
    return py::bool_(true);
}

}  // namespace

void register_storable_check(rt::ModuleInit& s) {
    s.def(rt::Def("_may_store_in_cache", _may_store_in_cache)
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
              .returns("bool")
              .doc("已构建的指数表、指数历史或载荷能否写入缓存：完整且已定格。\n"
                   "\n"
                   "    完整：含数据源被请求的每个指数（asked：指数行或名称列表，或历史提供者；\n"
                   "        within 限定可能出现的指数）。缺指数时记录 warning 并返回 False。\n"
                   "    定格：started（构建开始的本地时间）时，每根 K 线及 day 所属交易日\n"
                   "        在其市场时间已过定格时间（A 股 16:00，港股 17:00，美股纽约 17:00）；\n"
                   "        started 为 None 时不检查。\n"));
}

}  // namespace tavik::markets::cache
