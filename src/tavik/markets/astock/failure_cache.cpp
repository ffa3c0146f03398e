// The A-share failure cache: one JSON file that remembers, per source, when it
// last failed and how often, and the rule that lets a failing source cool off
// (30 s per failure for the first two, then the core's time-out doubling per
// failure, at most a day). The file is read afresh by every operation and
// written whole, so no copy of it lives in the manager.
#include "tavik/markets/astock/astock.hpp"

namespace tavik::markets::astock {

namespace {

// Sets the four attributes the other methods read: cache_dir and cache_file for the failure cache,
// download_functions from each provider's value to its bound source method, and priority_order,
// the order in which automatic download tries the sources.
py::object manager_init(rt::Call& c) {
    py::handle self = c[0];
    py::handle cache_dir = c[1];
    // cache_dir or os.environ.get("TAVIK_CENTER") or "/tmp"
    py::object dir = py::reinterpret_borrow<py::object>(cache_dir);
    // Truth is tested, not None, so an empty cache_dir or an empty TAVIK_CENTER also falls through
    // to the next choice.
    if (!truth(dir)) {
        dir = c.g(TK_NAME("os")).attr("environ").attr("get")("TAVIK_CENTER");
        if (!truth(dir)) dir = py::str("/tmp");
    }
    self.attr("cache_dir") = dir;
    self.attr("cache_file") =
        c.g(TK_NAME("os")).attr("path").attr("join")(dir, "astock_download_failure_cache.json");

    py::object providers = c.g(TK_NAME("DownloadProvider"));
    py::dict functions;
    // The keys are the enum members' values, the same keys that priority_order and the failure
    // cache use, so a provider taken from one can index the others.
    functions[providers.attr("BAOSTOCK").attr("value")] = self.attr("_download_with_baostock");
    functions[providers.attr("AKSHARE").attr("value")] = self.attr("_download_with_akshare");
    functions[providers.attr("MOOTDX").attr("value")] = self.attr("_download_with_mootdx");
    self.attr("download_functions") = functions;

    // The order of tries comes from this list, not from the dict above: MOOTDX first, even though
    // it was inserted last.
    py::list order;
    order.append(providers.attr("MOOTDX").attr("value"));
    order.append(providers.attr("BAOSTOCK").attr("value"));
    order.append(providers.attr("AKSHARE").attr("value"));
    self.attr("priority_order") = order;
    return py::none();
}

// Read afresh on every call, so each operation sees what the last save left on disk.
py::object _load_failure_cache(rt::Call& c) {
    return c.g(TK_NAME("load_json_robust"))(c[0].attr("cache_file"));
}

py::object _save_failure_cache(rt::Call& c) {
    // The core takes the value first and the path second.
    c.g(TK_NAME("save_json_atomic"))(c[1], c[0].attr("cache_file"));
    return py::none();
}

py::object utc_now(const rt::Call& c) {
    return c.g(TK_NAME("datetime")).attr("now")(c.g(TK_NAME("timezone")).attr("utc"));
}

// A provider without a record counts as 0 previous failures, so its first failure stores count 1;
// a provider at count 2 goes to 3. Each failure also replaces last_failure with the current UTC
// time in ISO form.
py::object _record_failure(rt::Call& c) {
    py::handle self = c[0];
    py::handle provider = c[1];
    py::object cache = self.attr("_load_failure_cache")();
    py::object now = utc_now(c);
    py::object previous = cache.attr("get")(provider, py::dict()).attr("get")("failure_count", 0);
    py::object stamp = now.attr("isoformat")();
    py::dict record;
    record["last_failure"] = stamp;
    record["failure_count"] = previous + py::int_(1);
    cache[provider] = record;
    self.attr("_save_failure_cache")(cache);
    rt::log(c, TK_NAME("info"),
            fstr("Recorded failure for ", provider, " at ", now.attr("isoformat")()));
    return py::none();
}

// The file is written only when a record was actually removed; clearing a provider that has no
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

using rt::contains;

// Answers True unless the provider's last failure is more recent than its cool-off time-out.
py::object _is_provider_available(rt::Call& c) {
    py::handle self = c[0];
    py::handle provider = c[1];

    // The bypass: every source counts as available and no record is touched.
    py::object flag =
        c.g(TK_NAME("os")).attr("environ").attr("get")("TAVIK_ASTOCK_IGNORE_FAILURE_CACHE", "");
    flag = flag.attr("strip")().attr("lower")();
    for (const char* on : {"1", "true", "yes"})
        if (rt::compare(flag, py::str(on), Py_EQ)) return py::bool_(true);

    py::object cache = self.attr("_load_failure_cache")();
    if (!contains(cache, provider)) return py::bool_(true);
    py::object record = cache[provider];
    // A record without last_failure cannot be timed, so the provider counts as available and the
    // record is left as is.
    if (!contains(record, "last_failure")) return py::bool_(true);

    try {
        py::object datetime = c.g(TK_NAME("datetime"));
        py::object utc = c.g(TK_NAME("timezone")).attr("utc");
        py::object last = datetime.attr("fromisoformat")(record[py::str("last_failure")]);
        // A timestamp without a zone is taken as UTC, so that it can be subtracted from the
        // zone-aware now below.
        if (last.attr("tzinfo").is_none()) last = last.attr("replace")(py::arg("tzinfo") = utc);
        py::object now = datetime.attr("now")(utc);
        // A record without failure_count is timed as a single failure.
        py::object n = record.attr("get")("failure_count", 1);
        py::object base = c.g(TK_NAME("config")).attr("get_failure_timeout")(provider);
        py::object timedelta = c.g(TK_NAME("timedelta"));
        py::object timeout;
        // Worked example: count 1 cools off for 30 s and count 2 for 60 s. From count 3 on, the
        // time-out is the provider's configured base times 2^(count-3): base×1 at count 3 and
        // base×4 at count 5, capped at 86400 s.
        if (rt::compare(n, py::int_(3), Py_LT)) {
            timeout = timedelta(py::arg("seconds") = py::int_(30) * n);
        } else {
            py::object exponent = n - py::int_(3);
            py::object power =
                rt::steal(PyNumber_Power(py::int_(2).ptr(), exponent.ptr(), Py_None));
            py::object seconds = base.attr("total_seconds")() * power;
            timeout = timedelta(py::arg("seconds") = c.g(TK_NAME("min"))(seconds, 86400));
        }
        py::object elapsed = now - last;
        if (elapsed < timeout) {
            rt::log(c, TK_NAME("info"),
                    fstr("[AStock] ", provider, " is temporarily unavailable (last failed ",
                         elapsed, " ago, count: ", n, ", timeout: ", timeout, ")"));
            return py::bool_(false);
        }
        // Once the time-out has passed, the record is deleted, so the provider's next failure
        // starts again at count 1 with a 30 s cool-off.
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

void add_failure_cache_methods(rt::ClassDef& cls) {
    // cache_dir defaults to None and accepts None explicitly; any other value must be a str.
    cls.method(
        rt::Def("__init__", manager_init)
            .arg("self")
            .arg("cache_dir", py::none(), rt::Check::Str)
            .none_ok()
            .ann("Optional[str]")
            .doc("初始化A股下载管理器\n"
                 "\n"
                 "Args:\n"
                 "    cache_dir: 失败缓存目录，默认取环境变量 TAVIK_CENTER，未设置时为 /tmp\n"));
    cls.method(rt::Def("_load_failure_cache", _load_failure_cache)
                   .arg("self")
                   .returns("dict")
                   .doc("加载失败缓存"));
    cls.method(rt::Def("_save_failure_cache", _save_failure_cache)
                   .arg("self")
                   .arg("cache")
                   .ann("dict")
                   .returns("None")
                   .doc("保存失败缓存"));
    // provider must be a str, matching the string values used as cache keys by manager_init.
    cls.method(rt::Def("_record_failure", _record_failure)
                   .arg("self")
                   .arg("provider", rt::Check::Str)
                   .ann("str")
                   .returns("None")
                   .doc("记录提供者失败"));
    cls.method(rt::Def("_clear_failure", _clear_failure)
                   .arg("self")
                   .arg("provider", rt::Check::Str)
                   .ann("str")
                   .returns("None")
                   .doc("清除提供者失败记录"));
    cls.method(rt::Def("_is_provider_available", _is_provider_available)
                   .arg("self")
                   .arg("provider", rt::Check::Str)
                   .ann("str")
                   .returns("bool")
                   .doc("检查提供者是否可用（未处于失败冷却期）"));
}

}  // namespace tavik::markets::astock
