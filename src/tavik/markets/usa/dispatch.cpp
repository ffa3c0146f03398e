// The US download dispatch: a named source (called even while it cools off,
// its failure reported to the caller), or the sources of the priority order
// that are not cooling off, tried in turn until one hands over a table. Any
// DataFrame counts as delivered, an empty one too: the market class refuses
// it afterwards. A symbol that merely has no data never makes a source cool off.
#include "tavik/markets/module/download_arguments.hpp"
#include "tavik/markets/usa/usa.hpp"

namespace tavik::markets::usa {

namespace {

const char* const kPrefix = "[USA DownloadManager] ";

// with global_pacer.limit(p): <announce>; data = self.download_functions[p](code, start, end)
template <class Announce>
py::object call_source(rt::Call& c, py::handle p, Announce&& announce) {
    py::object data;
    rt::with(c.g(TK_NAME("global_pacer")).attr("limit")(p), [&](py::object) {
        announce();
        py::object source = c[0].attr("download_functions")[p];
        data = source(c[1], c[2], c[3]);
    });
    // A pacing context that swallowed the source's error leaves no result;
    // reading it then fails as an unbound local would, inside the guard.
    if (!data)
        rt::raise(PyExc_UnboundLocalError,
                  "cannot access local variable 'data' where it is not associated with a value");
    return data;
}

// The error text for a result that is not a table, or an empty object for a DataFrame.
py::object bad_result(rt::Call& c, py::handle p, py::handle data) {
    if (data.is_none()) return fstr(p, " returned None for ", c[1]);
    if (!py::isinstance(data, c.g(TK_NAME("pd")).attr("DataFrame")))
        return fstr(p, " returned unexpected type ", type_text(data), " for ", c[1],
                    ", expected DataFrame");
    return py::object();
}

bool is_no_data(const rt::Call& c, const py::error_already_set& e) {
    return truth(c.g(TK_NAME("is_no_data_error"))(e.value()));
}

py::object download_manual(rt::Call& c, py::handle provider) {
    py::handle self = c[0];
    py::handle code = c[1];
    py::object p = provider.attr("value");
    log_text(c, TK_NAME("info"), fstr(kPrefix, "Manual mode: using provider '", p, "'"));
    if (!truth(self.attr("_is_provider_available")(p)))
        log_text(c, TK_NAME("warning"),
                 fstr(kPrefix, p,
                      " was marked as failed within last 12 hours, but allowing forced retry since "
                      "provider was manually specified"));
    try {
        py::object data = call_source(c, p, [&] {
            log_text(c, TK_NAME("debug"),
                     fstr(kPrefix, "Calling download function for provider '", p, "'"));
        });
        log_text(c, TK_NAME("debug"), fstr(kPrefix, "Validating downloaded data from '", p, "'"));
        py::object message = bad_result(c, p, data);
        if (message) {
            log_text(c, TK_NAME("error"), fstr(kPrefix, message));
            rt::raise(PyExc_RuntimeError, message);
        }
        self.attr("_clear_failure")(p);
        log_text(c, TK_NAME("info"),
                 fstr(kPrefix, "Successfully downloaded ", code, " using ", p, ": ", py::len(data),
                      " rows"));
        return py::make_tuple(data, p);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        if (is_no_data(c, e))
            log_text(c, TK_NAME("warning"),
                     fstr(kPrefix, "Skip recording failure for ", p,
                          " due to NO_DATA error: ", e.value()));
        else
            self.attr("_record_failure")(p);
        if (e.matches(PyExc_RuntimeError)) throw;
        py::object message =
            fstr("Failed to download ", code, " using ", p, ": ", type_name(e), ": ", e.value());
        log_exc(c, TK_NAME("error"), fstr(kPrefix, message));
        rt::raise_from(PyExc_RuntimeError, message, e);
    }
}

// "All USA download providers are temporarily blocked: " with, per source of
// the priority order, when its record lets it be tried again.
py::object blocked_report(rt::Call& c) {
    py::handle self = c[0];
    py::object cache = self.attr("_load_failure_cache")();
    py::object datetime = c.g(TK_NAME("datetime"));
    py::object utc = c.g(TK_NAME("timezone")).attr("utc");
    py::list entries;
    for (py::handle p : py::iter(self.attr("priority_order"))) {
        if (!rt::contains(cache, p)) {
            entries.append(fstr(p, " (unknown status)"));
            continue;
        }
        py::object record = cache[p];
        py::object last = datetime.attr("fromisoformat")(record[py::str("last_failure")]);
        if (last.attr("tzinfo").is_none()) last = last.attr("replace")(py::arg("tzinfo") = utc);
        py::object count = record.attr("get")("failure_count", 1);
        py::object base = c.g(TK_NAME("config")).attr("get_failure_timeout")(p);
        py::object until = last + cooling_off(c, count, base);
        entries.append(fstr(p, " (blocked until ", py::str(until), ", count: ", count, ")"));
    }
    return py::str("All USA download providers are temporarily blocked: ") +
           py::str(", ").attr("join")(entries);
}

py::object download_auto(rt::Call& c) {
    py::handle self = c[0];
    py::handle code = c[1];
    log_text(c, TK_NAME("info"), fstr(kPrefix, "Auto mode: checking available providers"));
    py::list available;
    for (py::handle p : py::iter(self.attr("priority_order")))
        if (truth(self.attr("_is_provider_available")(p))) available.append(p);
    log_text(c, TK_NAME("info"), fstr(kPrefix, "Available providers: ", py::str(available)));
    if (py::len(available) == 0) {
        py::object message = blocked_report(c);
        log_text(c, TK_NAME("error"), fstr(kPrefix, message));
        rt::raise(PyExc_RuntimeError, message);
    }

    py::object last_error = py::none();
    size_t n = py::len(available);
    size_t i = 0;
    for (py::handle p : available) {
        ++i;
        try {
            py::object data = call_source(c, p, [&] {
                log_text(c, TK_NAME("info"),
                         fstr(kPrefix, "Auto mode: calling provider ", py::int_(i), "/",
                              py::int_(n), ": '", p, "'"));
            });
            py::object message = bad_result(c, p, data);
            if (message) rt::raise(PyExc_RuntimeError, message);
            self.attr("_clear_failure")(p);
            log_text(c, TK_NAME("info"),
                     fstr(kPrefix, "Successfully downloaded ", code, " using ", p,
                          " (auto mode): ", py::len(data), " rows"));
            return py::make_tuple(data, p);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            if (is_no_data(c, e))
                log_text(c, TK_NAME("warning"),
                         fstr(kPrefix, "Provider '", p, "' reported NO_DATA for ", code,
                              ". Skipping failure record."));
            else
                self.attr("_record_failure")(p);
            last_error = e.value();
            log_text(c, TK_NAME("warning"),
                     fstr(kPrefix, "Provider '", p, "' failed (", py::int_(i), "/", py::int_(n),
                          "): ", type_name(e), ": ", e.value(), ". Trying next provider..."));
        }
    }
    py::object message =
        fstr("All download providers failed for ", code, ". Last error: ", last_error);
    log_text(c, TK_NAME("error"), fstr(kPrefix, message));
    rt::raise(PyExc_RuntimeError, message);
}

// Every US source reads its window as "%Y-%m-%d" with the start no later than
// the end. A window none of them can read is the caller's mistake, refused
// here like an unreadable date, so that it never makes all the sources cool
// off for every caller sharing the failure cache.
void refuse_window_no_source_reads(const rt::Call& c, py::handle start_date, py::handle end_date) {
    py::object strptime = c.g(TK_NAME("datetime")).attr("strptime");
    auto day = [&](const char* argument, py::handle text) {
        try {
            return strptime(text, "%Y-%m-%d");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            rt::Handling handling(e);
            rt::raise_from(PyExc_ValueError, fstr("Invalid ", argument, ": ", text), e);
        }
    };
    py::object start = day("start_date", start_date);
    py::object end = day("end_date", end_date);
    if (rt::compare(start, end, Py_GT))
        rt::raise(PyExc_ValueError,
                  fstr("start_date (", start_date, ") must be <= end_date (", end_date, ")"));
}

py::object download(rt::Call& c) {
    refuse_unusable_download_arguments(c, c[1], c[2], c[3]);
    refuse_window_no_source_reads(c, c[2], c[3]);
    py::handle provider = c[4];
    log_text(c, TK_NAME("info"),
             fstr(kPrefix, "Starting download for ", c[1], ", date range: ", c[2], " to ", c[3],
                  ", provider: ", provider.attr("value")));
    if (rt::compare(provider, c.g(TK_NAME("DownloadProvider")).attr("AUTO"), Py_NE))
        return download_manual(c, provider);
    return download_auto(c);
}

}  // namespace

void add_dispatch_method(rt::ClassDef& cls, rt::ModuleInit& s) {
    cls.method(rt::Def("download", download)
                   .arg("self")
                   .arg("stock_code", rt::Check::Str)
                   .ann("str")
                   .arg("start_date", rt::Check::Str)
                   .ann("str")
                   .arg("end_date", rt::Check::Str)
                   .ann("str")
                   .arg("provider", s.get("DownloadProvider").attr("AUTO"))
                   .ann("DownloadProvider")
                   .returns("Tuple[pd.DataFrame, str]")
                   .doc("下载美股日K线数据\n"
                        "\n"
                        "指定提供者时只调用该提供者（即使处于失败冷却期）；自动模式按优先级依次尝试"
                        "未处于冷却期的提供者，直到某个提供者返回 DataFrame。\n"
                        "\n"
                        "Returns:\n"
                        "    (数据, 提供者名称)\n"));
}

}  // namespace tavik::markets::usa
