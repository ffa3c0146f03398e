// The US failure cache: one JSON file that remembers, per source, when it last
// failed and how often. A failing source cools off for 30 s per failure for
// its first two failures, then for the core's time-out doubled per further
// failure, at most a day. The file is read afresh by every operation and
// replaced whole, so no copy of it lives in the manager.
#include "tavik/markets/usa/usa.hpp"

namespace tavik::markets::usa {

namespace {

// Any false `cache_dir`, None included, falls back to get_data_dir(); the cache file's name is
// fixed, so managers built on the same directory share one record of failures.
py::object manager_init(rt::Call& c) {
    py::handle self = c[0];
    py::object dir = py::reinterpret_borrow<py::object>(c[1]);
    if (!truth(dir)) dir = c.g(TK_NAME("get_data_dir"))();
    self.attr("cache_dir") = dir;
    self.attr("cache_file") =
        c.g(TK_NAME("os"))
            .attr("path")
            .attr("join")(self.attr("cache_dir"), "usa_download_failure_cache.json");

    py::object providers = c.g(TK_NAME("DownloadProvider"));
    py::dict functions;
    // Enum member names paired with the names of this manager's bound download methods;
    // download_functions is keyed by each member's `value`, the key the dispatch and the failure
    // records both use.
    const char* const sources[][2] = {
        {"TENCENT", "_download_with_tencent"},
        {"TIINGO", "_download_with_tiingo"},
        {"YFINANCE", "_download_with_yfinance"},
        {"STOCK_US_DAILY", "_download_with_stock_us_daily"},
        {"STOCK_US_HIST", "_download_with_stock_us_hist"},
    };
    for (const auto& source : sources)
        functions[providers.attr(source[0]).attr("value")] = self.attr(source[1]);
    self.attr("download_functions") = functions;

    // Auto mode tries only these three, in this order; the two other registered sources are
    // reached only when a caller names them.
    py::list order;
    for (const char* member : {"TIINGO", "TENCENT", "YFINANCE"})
        order.append(providers.attr(member).attr("value"));
    self.attr("priority_order") = order;
    self.attr("_symbol_map") = py::none();
    self.attr("_tencent_symbol_cache") = py::dict();
    return py::none();
}

// A missing file and a file that fails to open or parse both give an empty dict, so after a load
// failure every source reads as available.
py::object _load_failure_cache(rt::Call& c) {
    py::object path = c[0].attr("cache_file");
    if (!truth(c.g(TK_NAME("os")).attr("path").attr("exists")(path))) return py::dict();
    try {
        py::object cache;
        rt::with(c.g(TK_NAME("open"))(path, "r", py::arg("encoding") = "utf-8"),
                 [&](py::object f) { cache = c.g(TK_NAME("json")).attr("load")(f); });
        return cache;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        log_text(c, TK_NAME("warning"), fstr("Failed to load failure cache: ", e.value()));
        return py::dict();
    }
}

// Replaced whole, never rewritten in place: managers of every process share
// this file, and a reader meeting half a file would take it for an empty
// cache and let every cooling source through.
py::object _save_failure_cache(rt::Call& c) {
    // The JSON text is built before the file is touched, so a cache that cannot be serialised
    // leaves the old file in place; any failure here is only logged and the caller carries on.
    py::object path = c[0].attr("cache_file");
    try {
        py::object text = c.g(TK_NAME("json")).attr("dumps")(c[1]);
        rt::replace_file(c, path, [&](py::handle f) { f.attr("write")(text); });
        c.g(TK_NAME("restrict_file_permissions"))(path);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        log_text(c, TK_NAME("warning"), fstr("Failed to save failure cache: ", e.value()));
    }
    return py::none();
}

// Read, bump, write: a source with no record starts from 0, so its first failure stores count 1; a
// record with count 2 becomes 3 with a fresh UTC ISO stamp.
py::object _record_failure(rt::Call& c) {
    py::handle self = c[0];
    py::handle provider = c[1];
    py::object cache = self.attr("_load_failure_cache")();
    py::object now = c.g(TK_NAME("datetime")).attr("now")(c.g(TK_NAME("timezone")).attr("utc"));
    py::object stamp = now.attr("isoformat")();
    py::object previous = cache.attr("get")(provider, py::dict()).attr("get")("failure_count", 0);
    py::dict record;
    record["last_failure"] = stamp;
    record["failure_count"] = previous + py::int_(1);
    cache[provider] = record;
    self.attr("_save_failure_cache")(cache);
    log_text(c, TK_NAME("info"), fstr("Recorded failure for ", provider, " at ", stamp));
    return py::none();
}

// The file is rewritten only when the source had a record, so a success with nothing to clear
// costs no write.
py::object _clear_failure(rt::Call& c) {
    py::handle self = c[0];
    py::handle provider = c[1];
    py::object cache = self.attr("_load_failure_cache")();
    if (rt::contains(cache, provider)) {
        if (PyObject_DelItem(cache.ptr(), provider.ptr()) < 0) throw py::error_already_set();
        self.attr("_save_failure_cache")(cache);
        log_text(c, TK_NAME("info"), fstr("Cleared failure record for ", provider));
    }
    return py::none();
}

// A source with no record, or a record without `last_failure`, is available without any clock
// arithmetic.
py::object _is_provider_available(rt::Call& c) {
    py::handle self = c[0];
    py::handle provider = c[1];
    py::object cache = self.attr("_load_failure_cache")();
    if (!rt::contains(cache, provider)) return py::bool_(true);
    py::object record = cache[provider];
    if (!rt::contains(record, py::str("last_failure"))) return py::bool_(true);

    try {
        py::object datetime = c.g(TK_NAME("datetime"));
        py::object utc = c.g(TK_NAME("timezone")).attr("utc");
        py::object last = datetime.attr("fromisoformat")(record[py::str("last_failure")]);
        // A stamp without a zone is read as UTC, so it can be subtracted from the zone-aware
        // `now`.
        if (last.attr("tzinfo").is_none()) last = last.attr("replace")(py::arg("tzinfo") = utc);
        py::object now = datetime.attr("now")(utc);
        py::object count = record.attr("get")("failure_count", 1);
        py::object base = c.g(TK_NAME("config")).attr("get_failure_timeout")(provider);
        // Example: count 2 gives 60 s, so a source that failed 45 s ago is refused and one that
        // failed 75 s ago passes.
        py::object timeout = cooling_off(c, count, base);
        py::object elapsed = now - last;
        if (elapsed < timeout) {
            log_text(c, TK_NAME("info"),
                     fstr("[USA] ", provider, " is temporarily unavailable (last failed ", elapsed,
                          " ago, count: ", count, ", timeout: ", timeout, ")"));
            return py::bool_(false);
        }
        // Once the cool-off has run out the record is deleted, so the count starts again from zero
        // and the next failure cools off for only 30 s.
        self.attr("_clear_failure")(provider);
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        log_text(c, TK_NAME("warning"), fstr("Error checking provider availability: ", e.value()));
        return py::bool_(true);
    }
}

}  // namespace

// Counts below 3 give 30 s per failure (1 → 30 s, 2 → 60 s). From 3 the base time-out doubles per
// further failure: with a 600 s base, count 3 gives 600 s and count 5 gives 2400 s. The result
// never exceeds 86400 s. `base_timeout` must offer total_seconds(), as a timedelta does.
py::object cooling_off(const rt::Call& c, py::handle count, py::handle base_timeout) {
    py::object timedelta = c.g(TK_NAME("timedelta"));
    py::object n = py::reinterpret_borrow<py::object>(count);
    if (rt::compare(n, py::int_(3), Py_LT)) return timedelta(py::arg("seconds") = py::int_(30) * n);
    // Past a thousand doublings every positive base is far beyond a day; the
    // exponent stops there so that the product stays a finite float and the
    // one-day cap holds for any count.
    py::object exponent = n - py::int_(3);
    if (rt::compare(exponent, py::int_(1000), Py_GT)) exponent = py::int_(1000);
    // Python integer power, so 2**1000 is exact before it meets the float seconds.
    py::object power = rt::steal(PyNumber_Power(py::int_(2).ptr(), exponent.ptr(), Py_None));
    py::object seconds = base_timeout.attr("total_seconds")() * power;
    return timedelta(py::arg("seconds") = c.g(TK_NAME("min"))(seconds, 86400));
}

// These methods only read and write the file through one another; `_is_provider_available` can
// itself call `_clear_failure`, so one availability check may rewrite the file.
void add_failure_cache_methods(rt::ClassDef& cls) {
    cls.method(rt::Def("__init__", manager_init)
                   .arg("self")
                   .arg("cache_dir", py::none(), rt::Check::Str)
                   .none_ok()
                   .ann("Optional[str]")
                   .doc("初始化下载函数管理器\n"
                        "\n"
                        "Args:\n"
                        "    cache_dir: 缓存目录，用于存储失败记录\n"));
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
                   .doc("检查下载函数是否可用（基于连续失败次数的指数退避）"));
}

}  // namespace tavik::markets::usa
