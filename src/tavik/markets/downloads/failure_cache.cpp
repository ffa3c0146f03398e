// The manager's construction and its failure cache: one JSON file per market
// that remembers, per source, when it last failed and how often, and the rule
// by which a failed source cools off. The file is read afresh by every
// operation and written whole, so no copy of it lives in the manager.
#include <cmath>
#include <optional>
#include <tuple>

#include "tavik/markets/downloads/downloads.hpp"

namespace tavik::markets::downloads {

using rt::fstr;
using rt::truth;

namespace detail {

namespace {

PyObject* level_name(Level level) {
    switch (level) {
        case Level::Debug:
            return TK_NAME("debug");
        case Level::Info:
            return TK_NAME("info");
        case Level::Warning:
            return TK_NAME("warning");
        case Level::Error:
            break;
    }
    return TK_NAME("error");
}

py::object utc_now(const rt::Call& c) {
    return c.g(TK_NAME("datetime")).attr("now")(c.g(TK_NAME("timezone")).attr("utc"));
}

// The count of a failure record as the writer reads it: a whole number of
// failures, an integer or a whole float (2.0, read as 2), else none. A count
// that is no whole number (a fraction, or Infinity, NaN or 1e999, which
// Python's JSON reader takes as floats) is damage, and a record without one
// has none either.
std::optional<py::object> whole_count(py::handle record) {
    py::object count = record.attr("get")("failure_count");
    if (PyLong_Check(count.ptr()) && !PyBool_Check(count.ptr()))
        return rt::steal(PyNumber_Index(count.ptr()));
    if (PyFloat_Check(count.ptr())) {
        double value = PyFloat_AS_DOUBLE(count.ptr());
        if (std::isfinite(value) && value == std::floor(value))
            return rt::steal(PyLong_FromDouble(value));
    }
    return std::nullopt;
}

// The count the next failure adds to: a record this engine cannot read
// counts as no record, so that a file left in another layout never ends a
// download, and the next failure replaces it whole; a damaged count counts
// as none, so that the record written holds a JSON integer.
py::object previous_count(py::handle cache, py::handle provider) {
    py::object old = cache.attr("get")(provider);
    if (!PyDict_Check(old.ptr())) return py::int_(0);
    return whole_count(old).value_or(py::int_(0));
}

}  // namespace

py::object cooling_count(py::handle record) {
    // A damaged count, or none, is a record restarted at 1, as the next
    // failure writes it: it never holds its source off for longer.
    return whole_count(record).value_or(py::int_(1));
}

void say(const rt::Call& c, const Line& line, const py::dict& values, bool exc_info) {
    if (!line.text) return;
    py::object text = py::str(line.text).attr("format_map")(values);
    if (exc_info)
        rt::log(c, level_name(line.level), text, py::arg("exc_info") = true);
    else
        rt::log(c, level_name(line.level), text);
}

// The largest n for which 2**n converts to a float.
constexpr int kLargestFloatExponent = 1023;

py::object cooling_off(const rt::Call& c, const Market& m, py::handle count, py::handle base) {
    if (m.cooling == Cooling::Base) return rt::as_py(base);
    py::object timedelta = c.g(TK_NAME("timedelta"));
    py::object n = rt::as_py(count);
    if (rt::compare(n, py::int_(3), Py_LT)) return timedelta(py::arg("seconds") = py::int_(30) * n);
    py::object exponent = n - py::int_(3);
    if (m.exponent_cap > 0 && rt::compare(exponent, py::int_(m.exponent_cap), Py_GT))
        exponent = py::int_(m.exponent_cap);
    // The power is exact, and its cost grows with the count: a count of 10**10
    // would take minutes and gigabytes. From 2**1024 on it cannot meet the
    // base's float anyway, so the product fails as it would, at once.
    if (PyLong_Check(exponent.ptr()) &&
        rt::compare(exponent, py::int_(kLargestFloatExponent), Py_GT))
        rt::raise(PyExc_OverflowError, "int too large to convert to float");
    py::object power = rt::steal(PyNumber_Power(py::int_(2).ptr(), exponent.ptr(), Py_None));
    py::object seconds = base.attr("total_seconds")() * power;
    return timedelta(py::arg("seconds") = c.g(TK_NAME("min"))(seconds, 86400));
}

py::object manager_init(rt::Call& c, const Market& m) {
    py::handle self = c[0];
    py::object dir = rt::as_py(c[1]);
    if (!truth(dir)) {
        if (m.dir == Dir::DataDir) {
            dir = c.g(TK_NAME("get_data_dir"))();
        } else {
            dir = c.g(TK_NAME("os")).attr("environ").attr("get")("TAVIK_CENTER");
            if (!truth(dir)) dir = py::str("/tmp");
        }
    }
    self.attr("cache_dir") = dir;
    self.attr("cache_file") =
        c.g(TK_NAME("os")).attr("path").attr("join")(self.attr("cache_dir"), m.cache_file);

    // The sources' and the priority order's entries: members or their values.
    py::object providers = c.g(TK_NAME("DownloadProvider"));
    auto entry = [&](const char* member) {
        py::object provider = providers.attr(member);
        return m.keys == Keys::Members ? provider : py::object(provider.attr("value"));
    };
    py::dict functions;
    for (const Source& source : m.sources)
        functions[entry(source.member)] = self.attr(source.routine);
    self.attr(m.functions_attr) = functions;
    if (m.init_before_order) m.init_before_order(c, self);

    py::list order;
    for (const char* member : m.priority) order.append(entry(member));
    self.attr("priority_order") = order;
    if (m.init_after_order) m.init_after_order(c, self);
    return py::none();
}

namespace {

// Every operation takes the cache as an object keyed by provider; any other
// document is as unusable as broken JSON.
void require_object(const py::object& cache) {
    if (!PyDict_Check(cache.ptr()))
        rt::raise(PyExc_ValueError, fstr("expected a JSON object, found ", rt::type_name(cache)));
}

}  // namespace

// The largest failure cache read: a record per source comes to a few
// hundred bytes, and no file the module or the core writes comes near it.
constexpr std::size_t kFailureCacheLimit = 1 << 20;

// The file lies in a folder others may write (/tmp by default): only a
// regular file of this user is read, and anything else there (a FIFO, which
// would block every download, a list of records another user planted, a
// file this user may not open) is no cache. It is read once, through the
// descriptor that was checked, and at most kFailureCacheLimit bytes of it;
// the core's reader is handed what was read, as a file open as text:
// someone able to rename entries of the folder could swap a FIFO in between
// a check and a second open by the path.
py::object load_failure_cache(rt::Call& c, const Market& m) {
    py::object path = c[0].attr("cache_file");
    py::object cache;
    auto unusable = [&](py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("warning"), fstr("Failed to load failure cache: ", e.value()));
        return py::dict();
    };
    py::bytes data;
    try {
        rt::OwnFile own = rt::open_own_file(c, path, true);
        if (!own) return py::dict();
        rt::with(own.file, [&](py::object f) { data = rt::read_whole(f, kFailureCacheLimit); });
        if (m.json == Json::Plain)
            cache = c.g(TK_NAME("json")).attr("loads")(data.attr("decode")("utf-8"));
    } catch (py::error_already_set& e) {
        return unusable(e);
    }
    if (m.json == Json::Core) {
        // The core's reader answers {} for a broken file itself; its own
        // errors reach the caller.
        cache = c.g(TK_NAME("load_json_robust"))(rt::text_file(data, path));
    }
    try {
        require_object(cache);
        return cache;
    } catch (py::error_already_set& e) {
        return unusable(e);
    }
}

namespace {

// The size of `cache` in bytes as its writer writes it: the plain writer's
// json.dumps, the core's writer indented by two, in UTF-8 (its
// save_json_atomic). A text the core cannot encode is measured all the same:
// its writer says why it fails.
std::size_t written_size(const rt::Call& c, const Market& m, py::handle cache) {
    py::object json = c.g(TK_NAME("json"));
    py::object text =
        m.json == Json::Plain
            ? json.attr("dumps")(cache)
            : json.attr("dumps")(cache, py::arg("ensure_ascii") = false, py::arg("indent") = 2);
    return static_cast<std::size_t>(py::len(text.attr("encode")("utf-8", "surrogatepass")));
}

// What is written of `cache`: the whole of it while its reader takes it;
// else only what the managers read, the records of this market's sources with
// their time and count, so that a failure just recorded keeps its source
// cooling off (a file past the limit reads as no record at all). A null
// object, with `refusal` set to why, when even that would pass the limit.
py::object to_write(const rt::Call& c, const Market& m, py::handle cache, py::object& refusal) {
    if (written_size(c, m, cache) <= kFailureCacheLimit)
        return py::reinterpret_borrow<py::object>(cache);
    py::dict kept;
    py::object providers = c.g(TK_NAME("DownloadProvider"));
    for (const Source& source : m.sources) {
        py::object key = providers.attr(source.member).attr("value");
        if (!rt::contains(cache, key)) continue;
        py::object record = rt::item(cache, key);
        if (!PyDict_Check(record.ptr())) continue;  // read as no record
        py::dict read;
        for (const char* member : {"last_failure", "failure_count"})
            if (rt::contains(record, py::str(member)))
                read[member] = rt::item(record, py::str(member));
        kept[key] = read;
    }
    std::size_t size = written_size(c, m, kept);
    if (size > kFailureCacheLimit) {
        refusal = fstr("the file would hold ", py::int_(size), " bytes, more than the ",
                       py::int_(kFailureCacheLimit), " a failure cache may hold");
        return py::object();
    }
    return kept;
}

void refused(const rt::Call& c, py::handle refusal) {
    rt::log(c, TK_NAME("warning"), fstr("Failed to save failure cache: ", refusal));
}

}  // namespace

// Replaced whole, never rewritten in place: managers of every process share
// the file, and a reader meeting half a file would take it for an empty cache
// and let every cooling source through. The text is made before the file is
// touched, so that a value JSON cannot hold leaves the file as it was.
py::object save_failure_cache(rt::Call& c, const Market& m) {
    py::object path = c[0].attr("cache_file");
    // Anything but this user's file at the path is left as it is (and was
    // never read): in /tmp another user's file cannot be replaced, and the
    // failed write would fail the download it records. This user's own file
    // that this user may not read is replaced.
    auto foreign = [&] { return rt::found_at(c, path) == rt::Found::Foreign; };
    if (m.json == Json::Core) {
        if (foreign()) return py::none();
        // A value JSON cannot hold fails here as it would in the core's writer.
        py::object refusal;
        py::object cache = to_write(c, m, c[1], refusal);
        if (!cache) {
            refused(c, refusal);
            return py::none();
        }
        // The core takes the value first and the path second.
        c.g(TK_NAME("save_json_atomic"))(cache, path);
        return py::none();
    }
    try {
        if (foreign()) return py::none();
        py::object refusal;
        py::object cache = to_write(c, m, c[1], refusal);
        if (!cache) {
            refused(c, refusal);
            return py::none();
        }
        py::object text = c.g(TK_NAME("json")).attr("dumps")(cache);
        // The folders are made when missing, each owner-only, as the core's
        // writer makes them for the A-share file: a failure that cannot be
        // recorded never cools off.
        py::object os = c.g(TK_NAME("os"));
        rt::make_folders(os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(path)),
                         c.g(TK_NAME("_DIR_MODE")));
        rt::replace_file(c, path, [&](py::handle f) { f.attr("write")(text); });
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("warning"), fstr("Failed to save failure cache: ", e.value()));
    }
    return py::none();
}

py::object record_failure(rt::Call& c, const Market& m) {
    py::handle self = c[0];
    py::handle provider = c[1];
    py::object cache = self.attr("_load_failure_cache")();
    py::object stamp = utc_now(c).attr("isoformat")();
    py::dict record;
    record["last_failure"] = stamp;
    record["failure_count"] = previous_count(cache, provider) + py::int_(1);
    rt::set_item(cache, provider, record);
    self.attr("_save_failure_cache")(cache);
    say(c, m.recorded, rt::kw("p", provider, "stamp", stamp));
    return py::none();
}

py::object clear_failure(rt::Call& c, const Market& m) {
    py::handle self = c[0];
    py::handle provider = c[1];
    py::object cache = self.attr("_load_failure_cache")();
    if (!rt::contains(cache, provider)) return py::none();
    if (PyObject_DelItem(cache.ptr(), provider.ptr()) < 0) throw py::error_already_set();
    self.attr("_save_failure_cache")(cache);
    say(c, m.cleared, rt::kw("p", provider));
    return py::none();
}

py::object is_provider_available(rt::Call& c, const Market& m) {
    py::handle self = c[0];
    py::handle provider = c[1];

    // The bypass: every source counts as available and no record is touched.
    if (m.bypass) {
        py::object flag = c.g(TK_NAME("os")).attr("environ").attr("get")(m.bypass, "");
        flag = flag.attr("strip")().attr("lower")();
        for (const char* on : {"1", "true", "yes"})
            if (rt::compare(flag, py::str(on), Py_EQ)) return py::bool_(true);
    }

    py::object cache = self.attr("_load_failure_cache")();
    if (!rt::contains(cache, provider)) return py::bool_(true);
    py::object record = rt::item(cache, provider);
    py::str last_key("last_failure");
    if (!PyDict_Check(record.ptr())) return py::bool_(true);
    if (!rt::contains(record, last_key)) return py::bool_(true);

    try {
        py::object utc = c.g(TK_NAME("timezone")).attr("utc");
        py::object last =
            c.g(TK_NAME("datetime")).attr("fromisoformat")(rt::item(record, last_key));
        if (last.attr("tzinfo").is_none()) last = last.attr("replace")(py::arg("tzinfo") = utc);
        py::object now = utc_now(c);
        // A record dated later than now (written while a clock ran ahead)
        // counts as recorded now, and is kept so: it would otherwise cool
        // its source until that date.
        if (rt::compare(last, now, Py_GT)) {
            rt::log(c, TK_NAME("info"),
                    "Failure record of %s is dated %s, later than now: counted as recorded now",
                    provider, rt::item(record, last_key));
            last = now;
            rt::set_item(record, last_key, now.attr("isoformat")());
            self.attr("_save_failure_cache")(cache);
        }
        py::object count =
            m.cooling == Cooling::Base ? py::object(py::none()) : cooling_count(record);
        py::object base = c.g(TK_NAME("config")).attr("get_failure_timeout")(provider);
        py::object timeout = cooling_off(c, m, count, base);
        py::object elapsed = now - last;
        if (rt::compare(elapsed, timeout, Py_LT)) {
            say(c, m.cooling_off,
                rt::kw("p", provider, "elapsed", elapsed, "count", count, "timeout", timeout));
            return py::bool_(false);
        }
        self.attr("_clear_failure")(provider);
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        say(c, m.check_error, rt::kw("error", e.value()));
        return py::bool_(true);
    }
}

namespace {

rt::Def& doc(rt::Def& def, const char* text) { return text ? def.doc(text) : def; }

}  // namespace

void add_manager_init(rt::ClassDef& cls, const Market& m, const Bodies& b) {
    rt::Def init("__init__", b.init);
    init.arg("self");
    if (m.init_checks_dir)
        init.arg("cache_dir", py::none(), rt::Check::Str).none_ok();
    else
        init.arg("cache_dir", py::none());
    init.ann("Optional[str]");
    cls.method(doc(init, m.manager_doc_init));
}

void add_failure_cache_methods(rt::ClassDef& cls, const Market& m, const Bodies& b) {
    rt::Def load("_load_failure_cache", b.load);
    cls.method(doc(load.arg("self").returns(m.dict_ann), m.doc_load));

    rt::Def save("_save_failure_cache", b.save);
    save.arg("self").arg("cache").ann(m.dict_ann);
    if (m.annotates_none) save.returns("None");
    cls.method(doc(save, m.doc_save));

    for (auto [name, body, text] : {std::tuple{"_record_failure", b.record, m.doc_record},
                                    std::tuple{"_clear_failure", b.clear, m.doc_clear}}) {
        rt::Def def(name, body);
        def.arg("self").arg("provider", rt::Check::Str).ann("str");
        if (m.annotates_none) def.returns("None");
        cls.method(doc(def, text));
    }

    rt::Def available("_is_provider_available", b.available);
    available.arg("self").arg("provider", rt::Check::Str).ann("str").returns("bool");
    cls.method(doc(available, m.doc_available));
}

}  // namespace detail

}  // namespace tavik::markets::downloads
