// Day cache files: one UTF-8 JSON file per cache key and day in the "market"
// directory under the data directory, so that repeated overview calls on one
// day are answered from disk. Older copies are still read from "market_cache"
// and from the data directory itself, never written there.
#include <cmath>

#include "tavik/markets/cache/cache.hpp"

namespace tavik::markets::cache {

namespace {

// The day part of a file name: the caller's text unchanged when it is not
// empty, else today's local date.
py::object day_text(const rt::Call& c, py::handle date_str) {
    if (!date_str.is_none() && PyUnicode_GET_LENGTH(date_str.ptr()) > 0)
        return py::reinterpret_borrow<py::object>(date_str);
    return now(c).attr(TK_NAME("strftime"))("%Y%m%d");
}

// key + "_" + day + ".json"
py::object file_name(py::handle key, py::handle day) {
    return key + py::str("_") + day + py::str(".json");
}

// Key and day come from callers (an as-of date among them): a separator or a
// NUL would let the name leave the market cache directory. Answers the refusal
// as a ValueError instance, or None when the name is a single file name.
py::object refusal(const rt::Call& c, py::handle key, py::handle day) {
    py::object os = c.g(TK_NAME("os"));
    std::vector<py::object> forbidden = {py::str("/"), os.attr("sep"),
                                         py::str(std::string(1, '\0'))};
    py::object altsep = os.attr("altsep");
    if (!altsep.is_none()) forbidden.push_back(altsep);
    for (py::handle text : {key, day}) {
        for (const py::object& sep : forbidden) {
            if (contains(text, sep)) {
                py::object message =
                    py::str("cache file name must not contain a path separator or NUL: {!r}")
                        .attr("format")(key + py::str("_") + day);
                return py::reinterpret_borrow<py::object>(PyExc_ValueError)(message);
            }
        }
    }
    return py::none();
}

// The JSON writer's `default`: the timestamps that payloads carry (the 日期
// of history frames) as ISO text, "2024-05-10" for a midnight and
// "2024-05-10 15:00:00" otherwise; NaT as null. Anything else is refused as
// the JSON writer refuses it.
py::object json_value(rt::Call& c) {
    py::handle value = c[0];
    if (value.is(c.g(TK_NAME("pd")).attr(TK_NAME("NaT")))) return py::none();
    // The standard library's types, not the module's replaceable `datetime`.
    py::object datetime_module = py::module_::import("datetime");
    if (py::isinstance(value, datetime_module.attr("datetime"))) {
        bool midnight = value.attr("tzinfo").is_none() &&
                        rt::compare(value.attr("time")(), datetime_module.attr("time")(), Py_EQ) &&
                        (!rt::hasattr(value, TK_NAME("nanosecond")) ||
                         rt::compare(value.attr("nanosecond"), py::int_(0), Py_EQ));
        if (midnight) return value.attr("date")().attr("isoformat")();
        return value.attr("isoformat")(py::arg("sep") = " ");
    }
    if (py::isinstance(value, datetime_module.attr("date"))) return value.attr("isoformat")();
    rt::raise(PyExc_TypeError,
              rt::fstr("Object of type ", rt::type_name(value), " is not JSON serializable"));
}

// Raises ValueError naming the first number of a payload (its members and
// items, however deep) that is infinite. A price or a change the services
// never send as infinity: in a stored entry it can only be damage, which
// JSON's reader turns into infinity whether it is written Infinity or as an
// exponent beyond a float's range (1e999). NaN stays: it is how a missing
// cell is written.
void require_finite(py::handle value) {
    PyObject* v = value.ptr();
    if (PyFloat_Check(v)) {
        if (std::isinf(PyFloat_AS_DOUBLE(v)))
            rt::raise(PyExc_ValueError, rt::fstr("a number that is not finite: ", value));
    } else if (PyDict_Check(v)) {
        PyObject *key, *item;
        Py_ssize_t at = 0;
        while (PyDict_Next(v, &at, &key, &item)) require_finite(item);
    } else if (PyList_Check(v) || PyTuple_Check(v)) {
        py::sequence items = py::reinterpret_borrow<py::sequence>(value);
        for (py::handle item : items) require_finite(item);
    }
}

// `json.load` of the file at `path`, or a null object when there is none.
// Only a regular file of this user is read (see rt::open_own_file): anything
// else at the path is no entry. A number in it that is not finite makes it
// unreadable.
py::object read_json(const rt::Call& c, py::handle path) {
    rt::OwnFile own = rt::open_own_file(c, path);
    if (!own) return py::object();
    py::object value;
    rt::with(own.file,
             [&](py::object f) { value = c.g(TK_NAME("json")).attr(TK_NAME("load"))(f); });
    require_finite(value);
    return value;
}

py::object _get_market_cache_dir(rt::Call& c) {
    py::object path = os_path(c).attr(TK_NAME("join"))(c.g(TK_NAME("get_data_dir"))(), "market");
    if (!truth(os_path(c).attr(TK_NAME("exists"))(path))) {
        c.g(TK_NAME("os"))
            .attr(TK_NAME("makedirs"))(path, py::arg("mode") = c.g(TK_NAME("_DIR_MODE")),
                                       py::arg("exist_ok") = true);
    }
    return path;
}

py::object _save_market_cache(rt::Call& c) {
    py::handle key = c[0], data = c[1];
    py::object day = day_text(c, c[2]);
    py::object name = file_name(key, day);
    py::object refused = refusal(c, key, day);
    if (!refused.is_none()) {
        rt::log(c, TK_NAME("warning"), "Save market cache %s fail: %s", key, refused);
        return py::none();
    }
    py::object directory = c.g(TK_NAME("_get_market_cache_dir"))();
    py::object path = os_path(c).attr(TK_NAME("join"))(directory, name);

    // The payload is encoded first and replaces the file whole, so a payload
    // that fails to encode or a failed write never harms an earlier good file
    // of the same key and day.
    try {
        py::object encode = rt::Def("default", json_value)
                                .arg("value")
                                .qualname("_save_market_cache.<locals>.default")
                                .make(c.globals);
        py::object text =
            c.g(TK_NAME("json"))
                .attr(TK_NAME("dumps"))(data, py::arg("ensure_ascii") = false,
                                        py::arg("indent") = 2, py::arg("default") = encode);
        // What a reader would refuse is not written.
        require_finite(data);
        rt::replace_file(c, path, [&](py::handle f) { f.attr(TK_NAME("write"))(text); });
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::log(c, TK_NAME("warning"), "Save market cache %s fail: %s", key, e.value());
    }
    return py::none();
}

py::object _load_market_cache(rt::Call& c) {
    py::handle key = c[0];
    py::object day = day_text(c, c[1]);
    py::object name = file_name(key, day);
    if (!refusal(c, key, day).is_none()) return py::none();

    py::object path =
        os_path(c).attr(TK_NAME("join"))(c.g(TK_NAME("_get_market_cache_dir"))(), name);
    try {
        if (py::object value = read_json(c, path)) return value;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::log(c, TK_NAME("warning"), "Load market cache %s fail: %s", key, e.value());
    }

    py::list legacy_dirs;
    legacy_dirs.append(
        os_path(c).attr(TK_NAME("join"))(c.g(TK_NAME("get_data_dir"))(), "market_cache"));
    legacy_dirs.append(c.g(TK_NAME("get_data_dir"))());
    for (py::handle directory : legacy_dirs) {
        py::object legacy_path = os_path(c).attr(TK_NAME("join"))(directory, name);
        try {
            if (py::object value = read_json(c, legacy_path)) return value;
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::log(c, TK_NAME("warning"), "Load legacy market cache %s fail: %s", key, e.value());
        }
    }
    return py::none();
}

}  // namespace

void register_day_cache_files(rt::ModuleInit& s) {
    s.def(rt::Def("_get_market_cache_dir", _get_market_cache_dir).returns("str"));
    s.def(rt::Def("_save_market_cache", _save_market_cache)
              .arg("key", rt::Check::Str)
              .ann("str")
              .arg("data")
              .ann("Any")
              .arg("date_str", py::none(), rt::Check::Str)
              .none_ok()
              .ann("Optional[str]")
              .returns("None"));
    s.def(rt::Def("_load_market_cache", _load_market_cache)
              .arg("key", rt::Check::Str)
              .ann("str")
              .arg("date_str", py::none(), rt::Check::Str)
              .none_ok()
              .ann("Optional[str]")
              .returns("Optional[Any]"));
}

}  // namespace tavik::markets::cache
