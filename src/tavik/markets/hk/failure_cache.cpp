// The Hong Kong failure cache: one JSON file of provider failure records, by
// which a failing source is skipped while it cools off for the core's base
// time-out (however often it failed). Every operation reads the whole file and
// every change writes the whole file, so nothing is kept in the manager.
#include "tavik/markets/hk/hk.hpp"

namespace tavik::markets::hk {

namespace {

// The cache file's name, joined to `cache_dir` in `__init__`, so managers given the same directory
// read and write one shared file.
const char* const kCacheName = "hk_download_failure_cache.json";

// `cache_dir` falls back to the `TAVIK_CENTER` environment variable, then to "/tmp". Each is
// tested for truth, so an empty string counts as unset. `provider_map` ties each
// `DownloadProvider` member to its bound download method. `priority_order` is the sequence
// `_download_auto` walks; it leaves out AUTO, AKSHARE and FUTU.
py::object manager_init(rt::Call& c) {
    py::handle self = c[0];
    // cache_dir or os.environ.get("TAVIK_CENTER") or "/tmp"
    py::object dir = py::reinterpret_borrow<py::object>(c[1]);
    if (!truth(dir)) {
        dir = c.g(TK_NAME("os")).attr("environ").attr("get")("TAVIK_CENTER");
        if (!truth(dir)) dir = py::str("/tmp");
    }
    self.attr("cache_dir") = dir;
    self.attr("cache_file") =
        c.g(TK_NAME("os")).attr("path").attr("join")(self.attr("cache_dir"), kCacheName);

    py::object providers = c.g(TK_NAME("DownloadProvider"));
    py::dict map;
    const char* const entries[][2] = {
        {"AUTO", "_download_auto"},
        {"TENCENT", "_download_tencent"},
        {"AKSHARE", "_download_akshare"},
        {"STOCK_HK_HIST", "_download_stock_hk_hist"},
        {"STOCK_HK_DAILY", "_download_stock_hk_daily"},
        {"FUTU", "_download_futu"},
        {"LONGPORT", "_download_longport"},
    };
    // The keys are the enum members themselves, not their values, because the dispatch looks
    // sources up by member.
    for (const auto& entry : entries) map[providers.attr(entry[0])] = self.attr(entry[1]);
    self.attr("provider_map") = map;

    py::list order;
    for (const char* member : {"TENCENT", "LONGPORT", "STOCK_HK_HIST", "STOCK_HK_DAILY"})
        order.append(providers.attr(member));
    self.attr("priority_order") = order;
    return py::none();
}

// A missing file gives an empty dict. So does an unreadable file or invalid JSON, after a logged
// warning, which means every provider then reads as available. Only non-`Exception` errors, such
// as `KeyboardInterrupt`, propagate.
py::object _load_failure_cache(rt::Call& c) {
    py::object path = c[0].attr("cache_file");
    if (!truth(c.g(TK_NAME("os")).attr("path").attr("exists")(path))) return py::dict();
    try {
        py::object value;
        rt::with(c.g(TK_NAME("open"))(path, "r", py::arg("encoding") = "utf-8"),
                 [&](py::object f) { value = c.g(TK_NAME("json")).attr("load")(f); });
        return value;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("warning"), fstr("Failed to load failure cache: ", e.value()));
        return py::dict();
    }
}

// The text is made before the file is touched, and the file is replaced
// whole: a value JSON cannot hold, a full disk or a reader in another process
// never meets a half-written cache (which would read as empty and let every
// cooling source through).
py::object _save_failure_cache(rt::Call& c) {
    // Errors are logged and swallowed, so a failed save leaves the previous file in place. A
    // failure recorded this way therefore does not make the provider cool off.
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

// Reads the whole cache, bumps the provider's count and stamps the current UTC time. For example,
// a record with `failure_count` 2 becomes 3. A provider with no record, or a record without a
// count, starts from 0 and becomes 1.
py::object _record_failure(rt::Call& c) {
    py::handle self = c[0];
    py::handle provider = c[1];
    py::object cache = self.attr("_load_failure_cache")();
    py::object now = utc_now(c);
    py::object previous = py::int_(0);
    if (rt::contains(cache, provider)) {
        py::object record = item(cache, provider);
        py::str count("failure_count");
        if (rt::contains(record, count)) previous = item(record, count);
    }
    // The record is rebuilt with only these two keys, so any other keys of the old record are
    // dropped.
    py::dict record;
    record["last_failure"] = now.attr("isoformat")();
    record["failure_count"] = previous + py::int_(1);
    rt::set_item(cache, provider, record);
    self.attr("_save_failure_cache")(cache);
    return py::none();
}

// The file is written only when the provider had an entry, so a success on a provider with no
// record leaves the file untouched.
py::object _clear_failure(rt::Call& c) {
    py::handle self = c[0];
    py::handle provider = c[1];
    py::object cache = self.attr("_load_failure_cache")();
    if (rt::contains(cache, provider)) {
        if (PyObject_DelItem(cache.ptr(), provider.ptr()) < 0) throw py::error_already_set();
        self.attr("_save_failure_cache")(cache);
    }
    return py::none();
}

// A provider counts as available when it has no record, when its record has no `last_failure`, or
// once the time since that failure reaches the configured timeout. In that last case the entry is
// also deleted, so this check can write the file. With a 10-minute timeout, a failure 3 minutes
// ago gives False and one 12 minutes ago gives True. An unparsable stamp or any other `Exception`
// also gives True.
py::object _is_provider_available(rt::Call& c) {
    py::handle self = c[0];
    py::handle provider = c[1];
    py::object cache = self.attr("_load_failure_cache")();
    if (!rt::contains(cache, provider)) return py::bool_(true);
    py::object failure_info = item(cache, provider);
    py::str key("last_failure");
    if (!rt::contains(failure_info, key)) return py::bool_(true);

    try {
        py::object utc = c.g(TK_NAME("timezone")).attr("utc");
        py::object last_failure =
            c.g(TK_NAME("datetime")).attr("fromisoformat")(item(failure_info, key));
        // Stamps written by `_record_failure` already carry +00:00; naive ones are taken as UTC so
        // the subtraction below does not mix naive and aware times.
        if (last_failure.attr("tzinfo").is_none())
            last_failure = last_failure.attr("replace")(py::arg("tzinfo") = utc);
        py::object now = utc_now(c);
        py::object timeout = c.g(TK_NAME("config")).attr("get_failure_timeout")(provider);
        if (rt::compare(now - last_failure, timeout, Py_LT)) {
            rt::log(c, TK_NAME("info"),
                    fstr("[HK] ", provider, " is temporarily unavailable (last failed ",
                         now - last_failure, " ago, timeout: ", timeout, ")"));
            return py::bool_(false);
        }
        self.attr("_clear_failure")(provider);
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        return py::bool_(true);
    }
}

}  // namespace

// The provider is checked as a `str`, so callers pass the enum member's value, not the member
// itself.
void add_failure_cache_methods(rt::ClassDef& cls) {
    cls.method(rt::Def("__init__", manager_init)
                   .arg("self")
                   .arg("cache_dir", py::none())
                   .ann("Optional[str]"));
    cls.method(rt::Def("_load_failure_cache", _load_failure_cache).arg("self").returns("Dict"));
    cls.method(
        rt::Def("_save_failure_cache", _save_failure_cache).arg("self").arg("cache").ann("Dict"));
    cls.method(rt::Def("_record_failure", _record_failure)
                   .arg("self")
                   .arg("provider", rt::Check::Str)
                   .ann("str"));
    cls.method(rt::Def("_clear_failure", _clear_failure)
                   .arg("self")
                   .arg("provider", rt::Check::Str)
                   .ann("str"));
    cls.method(rt::Def("_is_provider_available", _is_provider_available)
                   .arg("self")
                   .arg("provider", rt::Check::Str)
                   .ann("str")
                   .returns("bool"));
}

}  // namespace tavik::markets::hk
