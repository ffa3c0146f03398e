// The ETF failure cache: one JSON file that remembers, per source, when it
// last failed and how often, and the rule that lets a failed source cool off
// for its own time-out. The file is read afresh by every operation, so every
// manager on the same directory sees the same state; it is replaced whole on
// each write, through a temporary file, so that a reader (or a crash in the
// middle of a write) never meets half a file.
#include "tavik/markets/etf/etf.hpp"

namespace tavik::markets::etf {

namespace {

py::object manager_init(rt::Call& c) {
    py::handle self = c[0];
    py::object os = c.g(TK_NAME("os"));
    // cache_dir or os.environ.get("TAVIK_CENTER") or "/tmp"
    py::object dir = as_py(c[1]);
    if (!truth(dir)) {
        dir = os.attr("environ").attr("get")("TAVIK_CENTER");
        if (!truth(dir)) dir = py::str("/tmp");
    }
    py::object join = os.attr("path").attr("join");
    self.attr("cache_dir") = dir;
    self.attr("cache_file") = join(dir, "etf_download_failure_cache.json");

    py::object providers = c.g(TK_NAME("DownloadProvider"));
    py::dict functions;
    functions[providers.attr("EFINANCE").attr("value")] = self.attr("_download_with_efinance");
    functions[providers.attr("AKSHARE").attr("value")] = self.attr("_download_with_akshare");
    functions[providers.attr("MOOTDX").attr("value")] = self.attr("_download_with_mootdx");
    self.attr("download_functions") = functions;

    self.attr("scale_cache_file") = join(dir, "etf_scale_cache.json");
    self.attr("scale_cache") = py::none();

    py::list order;
    order.append(providers.attr("MOOTDX").attr("value"));
    order.append(providers.attr("EFINANCE").attr("value"));
    order.append(providers.attr("AKSHARE").attr("value"));
    self.attr("priority_order") = order;

    self.attr("_ak_em_consecutive_failures") = py::int_(0);
    self.attr("_ak_em_last_failure_time") = py::float_(0.0);
    self.attr("_ak_em_lock") = c.g(TK_NAME("threading")).attr("Lock")();
    return py::none();
}

py::object open_utf8(const rt::Call& c, py::handle path, const char* mode) {
    return c.g(TK_NAME("open"))(path, mode, py::arg("encoding") = "utf-8");
}

py::object _load_failure_cache(rt::Call& c) {
    py::object path = c[0].attr("cache_file");
    if (!truth(c.g(TK_NAME("os")).attr("path").attr("exists")(path))) return py::dict();
    try {
        py::object parsed;
        rt::with(open_utf8(c, path, "r"),
                 [&](py::object f) { parsed = c.g(TK_NAME("json")).attr("load")(f); });
        // Every operation on the cache takes it as an object keyed by
        // provider; any other document is as unusable as broken JSON.
        if (!PyDict_CheckExact(parsed.ptr()))
            rt::raise(PyExc_ValueError, fstr("expected a JSON object, found ", type_name(parsed)));
        return parsed;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("warning"), fstr("Failed to load failure cache: ", e.value()));
        return py::dict();
    }
}

py::object _save_failure_cache(rt::Call& c) {
    py::object path = c[0].attr("cache_file");
    try {
        py::object text = c.g(TK_NAME("json")).attr("dumps")(c[1]);
        rt::replace_file(c, path, [&](py::handle f) { f.attr("write")(text); });
        c.g(TK_NAME("restrict_file_permissions"))(path);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("warning"), fstr("Failed to save failure cache: ", e.value()));
    }
    return py::none();
}

py::object utc_now(const rt::Call& c) {
    return c.g(TK_NAME("datetime")).attr("now")(c.g(TK_NAME("timezone")).attr("utc"));
}

// The count of the record being replaced: its "failure_count" when that is a
// number, else 0 (no record, no count, or a record damaged by hand).
py::object previous_count(py::handle cache, py::handle provider) {
    py::object old = cache.attr("get")(provider);
    if (!PyDict_Check(old.ptr())) return py::int_(0);
    py::object count = old.attr("get")("failure_count", 0);
    if (PyBool_Check(count.ptr()) || !(PyLong_Check(count.ptr()) || PyFloat_Check(count.ptr())))
        return py::int_(0);
    return count;
}

py::object _record_failure(rt::Call& c) {
    py::handle self = c[0];
    py::handle provider = c[1];
    py::object cache = self.attr("_load_failure_cache")();
    py::object stamp = utc_now(c).attr("isoformat")();
    py::dict record;
    record["last_failure"] = stamp;
    record["failure_count"] = previous_count(cache, provider) + py::int_(1);
    cache[provider] = record;
    self.attr("_save_failure_cache")(cache);
    rt::log(c, TK_NAME("info"), fstr("Recorded failure for ", provider, " at ", stamp));
    return py::none();
}

py::object _clear_failure(rt::Call& c) {
    py::handle self = c[0];
    py::handle provider = c[1];
    py::object cache = self.attr("_load_failure_cache")();
    if (!rt::contains(cache, provider)) return py::none();
    if (PyObject_DelItem(cache.ptr(), provider.ptr()) < 0) throw py::error_already_set();
    self.attr("_save_failure_cache")(cache);
    rt::log(c, TK_NAME("info"), fstr("Cleared failure record for ", provider));
    return py::none();
}

// A source cools off for its own time-out after its last failure, however
// often it failed; whatever cannot be decided leaves it available.
py::object _is_provider_available(rt::Call& c) {
    py::handle self = c[0];
    py::handle provider = c[1];
    py::object cache = self.attr("_load_failure_cache")();
    if (!rt::contains(cache, provider)) return py::bool_(true);
    py::object record = cache[provider];
    py::str last_key("last_failure");
    if (!PyDict_Check(record.ptr()) || !rt::contains(record, last_key)) return py::bool_(true);

    try {
        py::object utc = c.g(TK_NAME("timezone")).attr("utc");
        py::object last = c.g(TK_NAME("datetime")).attr("fromisoformat")(record[last_key]);
        if (last.attr("tzinfo").is_none()) last = last.attr("replace")(py::arg("tzinfo") = utc);
        py::object now = utc_now(c);
        py::object timeout = c.g(TK_NAME("config")).attr("get_failure_timeout")(provider);
        py::object elapsed = now - last;
        if (rt::compare(elapsed, timeout, Py_LT)) {
            rt::log(c, TK_NAME("info"),
                    fstr("[ETF] ", provider, " is temporarily unavailable (last failed ", elapsed,
                         " ago, timeout: ", timeout, ")"));
            return py::bool_(false);
        }
        self.attr("_clear_failure")(provider);
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("warning"), fstr("Error checking provider availability: ", e.value()));
        return py::bool_(true);
    }
}

}  // namespace

void add_manager_init(rt::ClassDef& cls) {
    cls.method(rt::Def("__init__", manager_init)
                   .arg("self")
                   .arg("cache_dir", py::none())
                   .ann("Optional[str]"));
}

void add_failure_cache_methods(rt::ClassDef& cls) {
    cls.method(rt::Def("_load_failure_cache", _load_failure_cache)
                   .arg("self")
                   .returns("Dict")
                   .doc("加载失败记录缓存"));
    cls.method(rt::Def("_save_failure_cache", _save_failure_cache)
                   .arg("self")
                   .arg("cache")
                   .ann("Dict")
                   .doc("保存失败记录缓存"));
    cls.method(rt::Def("_record_failure", _record_failure)
                   .arg("self")
                   .arg("provider", rt::Check::Str)
                   .ann("str")
                   .doc("记录下载函数失败"));
    cls.method(rt::Def("_clear_failure", _clear_failure)
                   .arg("self")
                   .arg("provider", rt::Check::Str)
                   .ann("str")
                   .doc("清除下载函数的失败记录"));
    cls.method(rt::Def("_is_provider_available", _is_provider_available)
                   .arg("self")
                   .arg("provider", rt::Check::Str)
                   .ann("str")
                   .returns("bool")
                   .doc("检查下载函数是否可用（基于故障记录和超时）"));
}

}  // namespace tavik::markets::etf
