// Day cache files: one UTF-8 JSON file per cache key and day in the "market"
// directory under the data directory, so that repeated overview calls on one
// day are answered from disk. Older copies are still read from "market_cache"
// and from the data directory itself, never written there.
//
// Each file carries, as the last member of its mark, the checksum of its
// bytes and of the key and day it is filed under (rt::keyed_digest), which a
// read checks before anything in the file is used: a flipped bit, a cut, or
// a file renamed in from another key or day is a miss, never other content.
#include <cmath>
#include <string>
#include <vector>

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

// The largest day-cache file read or written: an overview or an index table
// comes to a few kilobytes, a history of 10,000 days of every index to about
// a megabyte.
constexpr std::size_t kDayCacheLimit = std::size_t{64} << 20;

// The mark's member that holds the entry's checksum.
constexpr const char* kChecksumMember = "checksum";

// What an entry's checksum covers besides its bytes: the name it is filed
// under, whose key tells the kind of entry, its markets, its provider and
// its window.
std::vector<std::string> digest_key(py::handle key, py::handle day) {
    return {"day cache", py::str(key).cast<std::string>(), py::str(day).cast<std::string>()};
}

// The bytes of `data` as the entry of `key` and `day`: JSON in UTF-8,
// indented by two, whose mark (the caller's `_tavik_cache` member, or a new
// one) comes last and ends with its checksum, so that the digest is the last
// text of the file. A payload that is not a JSON object cannot carry one.
std::string entry_bytes(const rt::Call& c, py::handle key, py::handle day, py::handle data,
                        py::handle encode) {
    if (!PyDict_Check(data.ptr()))
        rt::raise(PyExc_ValueError, rt::fstr("an entry is a JSON object, with its checksum in its "
                                             "mark, not ",
                                             rt::type_name(data)));
    py::dict payload;
    py::dict mark;
    for_items(data, [&](py::handle k, py::handle v) {
        if (!compare(k, py::str(kCacheMark), Py_EQ))
            payload[k] = v;
        else if (PyDict_Check(v.ptr()))
            mark = py::reinterpret_steal<py::dict>(rt::steal(PyDict_Copy(v.ptr())).release());
    });
    if (mark.contains(kChecksumMember)) PyDict_DelItemString(mark.ptr(), kChecksumMember);
    mark[kChecksumMember] =
        py::str(std::string(rt::kDigestTag) + std::string(rt::kDigestSize, '0'));
    payload[kCacheMark] = mark;
    py::object text =
        c.g(TK_NAME("json"))
            .attr(TK_NAME("dumps"))(payload, py::arg("ensure_ascii") = false, py::arg("indent") = 2,
                                    py::arg("default") = encode);
    std::string bytes = py::bytes(text.attr("encode")("utf-8")).cast<std::string>();
    auto at = rt::digest_at(bytes);
    if (!at || bytes.compare(*at, rt::kDigestSize, std::string(rt::kDigestSize, '0')) != 0)
        rt::raise(PyExc_RuntimeError, "the entry's checksum is not the last text of its file");
    bytes.replace(*at, rt::kDigestSize, rt::keyed_digest(digest_key(key, day), bytes, *at));
    if (bytes.size() > kDayCacheLimit)
        rt::raise(PyExc_ValueError, rt::fstr("the entry would hold ", py::int_(bytes.size()),
                                             " bytes, more than the ", py::int_(kDayCacheLimit),
                                             " a day-cache file may hold"));
    return bytes;
}

// Whether a file without a checksum, holding `content`, is an earlier
// version's: whole JSON whose mark, when it has one, holds no checksum and
// another format than this version's. Every entry this version writes is an
// object ending with its checksum, so a file cut anywhere, the checksum's
// own digits included, is no whole JSON, and one whose checksum's tag is
// damaged still has the checksum member in its mark.
bool of_an_earlier_version(const rt::Call& c, py::handle content) {
    py::object read;
    try {
        read = c.g(TK_NAME("json")).attr(TK_NAME("loads"))(content.attr("decode")("utf-8"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // UnicodeDecodeError and JSON's errors
        return false;
    }
    if (!PyDict_Check(read.ptr())) return true;  // written before entries had a mark
    py::object mark = read.attr(TK_NAME("get"))(kCacheMark);
    if (mark.is_none()) return true;
    if (!PyDict_Check(mark.ptr()) || mark.contains(kChecksumMember)) return false;
    py::object format = mark.attr(TK_NAME("get"))("format");
    return !(PyLong_Check(format.ptr()) && compare(format, py::int_(kCacheFormat), Py_EQ));
}

// The entry stored in the file at `path` under `key` and `day`, or a null
// object for a miss. Only a regular file of this user is read (see
// rt::open_own_file), at most kDayCacheLimit bytes of it, and only when its
// checksum is that of its bytes and of the name it is read under: a file of
// an earlier version (see of_an_earlier_version) is a miss; one that fails
// (damaged or cut short anywhere, or renamed in from another key or day), or
// holds a number that is not
// finite, is a miss logged with `failure` (%s for the key, then the error),
// and removed when `heal` and it is still the file read.
py::object read_entry(const rt::Call& c, py::handle path, py::handle key, py::handle day, bool heal,
                      const char* failure) {
    rt::OwnFile own;
    try {
        own = rt::open_own_file(c, path, true);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("warning"), failure, key, e.value());
        return py::object();
    }
    if (!own) return py::object();
    py::object value;
    rt::with(own.file, [&](py::object f) {
        try {
            py::bytes content = rt::read_whole(f, kDayCacheLimit);
            std::string_view data = content;
            auto at = rt::digest_at(data);
            if (!at) {
                if (!of_an_earlier_version(c, content))
                    rt::raise(PyExc_ValueError,
                              "it holds no checksum: it was cut short or damaged");
                rt::log(c, TK_NAME("debug"), "%s: 缓存由旧版本写入，重新获取", key);
                return;
            }
            if (rt::keyed_digest(digest_key(key, day), data, *at) !=
                data.substr(*at, rt::kDigestSize))
                rt::raise(
                    PyExc_ValueError,
                    "its bytes differ from its checksum, or it was stored under another name");
            py::object read =
                c.g(TK_NAME("json")).attr(TK_NAME("loads"))(content.attr("decode")("utf-8"));
            require_finite(read);
            py::object mark = PyDict_Check(read.ptr()) ? read.attr(TK_NAME("get"))(kCacheMark)
                                                       : py::object(py::none());
            if (!PyDict_Check(mark.ptr()) || !mark.contains(kChecksumMember))
                rt::raise(PyExc_ValueError, "its checksum is not in its mark");
            // The entry as it was handed to the writer: a mark of nothing
            // but the checksum was the writer's alone.
            PyDict_DelItemString(mark.ptr(), kChecksumMember);
            if (PyDict_GET_SIZE(mark.ptr()) == 0) PyDict_DelItemString(read.ptr(), kCacheMark);
            value = read;
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("warning"), failure, key, e.value());
            if (!heal) return;
            try {
                rt::remove_if_same(c, path, f);
            } catch (py::error_already_set& removal) {
                if (!removal.matches(PyExc_OSError)) throw;
                rt::log(c, TK_NAME("error"), "Failed to remove corrupted cache file %s: %s", path,
                        removal.value());
            }
        }
    });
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
        std::string bytes = entry_bytes(c, key, day, data, encode);
        // What a reader would refuse is not written.
        require_finite(data);
        rt::replace_binary_file(c, path, [&](py::handle f) {
            f.attr(TK_NAME("write"))(py::memoryview::from_memory(bytes.data(), bytes.size()));
        });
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
    if (py::object value = read_entry(c, path, key, day, true, "Load market cache %s fail: %s"))
        return value;

    // Copies in the folders of earlier versions are read under the same
    // check, and left where they are.
    py::list legacy_dirs;
    legacy_dirs.append(
        os_path(c).attr(TK_NAME("join"))(c.g(TK_NAME("get_data_dir"))(), "market_cache"));
    legacy_dirs.append(c.g(TK_NAME("get_data_dir"))());
    for (py::handle directory : legacy_dirs) {
        py::object legacy_path = os_path(c).attr(TK_NAME("join"))(directory, name);
        if (py::object value =
                read_entry(c, legacy_path, key, day, false, "Load legacy market cache %s fail: %s"))
            return value;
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
