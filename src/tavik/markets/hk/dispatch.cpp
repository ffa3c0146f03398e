// The Hong Kong download dispatch: one named source, called even while it
// cools off, or the sources of the priority order that are not cooling off,
// tried in turn until one hands over rows. The manager paces nothing itself
// (the Tencent source paces its own requests); a symbol that merely has no
// data never makes a source cool off.
#include "tavik/markets/hk/hk.hpp"
#include "tavik/markets/module/download_arguments.hpp"

namespace tavik::markets::hk {

namespace {

bool is_no_data(const rt::Call& c, const py::error_already_set& e) {
    return truth(c.g(TK_NAME("is_no_data_error"))(e.value()));
}

// table, tag = self.provider_map[provider](stock_code, start_date, end_date)
std::vector<py::object> call_source(rt::Call& c, py::handle provider) {
    py::object source = item(c[0].attr("provider_map"), provider);
    return rt::unpack(source(c[1], c[2], c[3]), 2);
}

py::object download_named(rt::Call& c, py::handle provider) {
    py::handle self = c[0];
    py::object p_name = provider.attr("value");
    if (!truth(self.attr("_is_provider_available")(p_name)))
        rt::log(c, TK_NAME("warning"), fstr("Forced retry for HK ", p_name));
    try {
        std::vector<py::object> result = call_source(c, provider);
        self.attr("_clear_failure")(p_name);
        return py::make_tuple(result[0], result[1]);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        if (!is_no_data(c, e)) self.attr("_record_failure")(p_name);
        throw;
    }
}

py::object download(rt::Call& c) {
    refuse_unusable_download_arguments(c, c[1], c[2], c[3]);
    py::handle provider = c[4];
    if (rt::compare(provider, c.g(TK_NAME("DownloadProvider")).attr("AUTO"), Py_NE))
        return download_named(c, provider);
    return c[0].attr("_download_auto")(c[1], c[2], c[3]);
}

// When every source of the priority order cools off: each one's end of
// cooling-off, "<value> (blocked until <last failure + base time-out>)".
[[noreturn]] void raise_blocked(rt::Call& c) {
    py::handle self = c[0];
    py::object cache = self.attr("_load_failure_cache")();
    py::object utc = c.g(TK_NAME("timezone")).attr("utc");
    py::list entries;
    for (py::handle p : py::iter(self.attr("priority_order"))) {
        py::object val = p.attr("value");
        if (!rt::contains(cache, val)) {
            entries.append(fstr(val, " (unknown status)"));
            continue;
        }
        py::object last_f =
            c.g(TK_NAME("datetime"))
                .attr("fromisoformat")(item(item(cache, val), py::str("last_failure")));
        // The stamp is labelled UTC as it stands: these files are written in UTC.
        last_f = last_f.attr("replace")(py::arg("tzinfo") = utc);
        py::object until = last_f + c.g(TK_NAME("config")).attr("get_failure_timeout")(val);
        entries.append(fstr(val, " (blocked until ", until, ")"));
    }
    rt::raise(PyExc_RuntimeError, py::str("All HK providers are temporarily blocked: ") +
                                      py::str(", ").attr("join")(entries));
}

py::object _download_auto(rt::Call& c) {
    py::handle self = c[0];
    py::handle stock_code = c[1];
    py::list available;
    for (py::handle p : py::iter(self.attr("priority_order")))
        if (truth(self.attr("_is_provider_available")(p.attr("value")))) available.append(p);
    if (py::len(available) == 0) raise_blocked(c);

    py::list errors;
    for (py::handle p : available) {
        py::object p_name = p.attr("value");
        try {
            rt::log(c, TK_NAME("debug"),
                    fstr("[HK] Attempting download with ", p_name, " for ", stock_code));
            std::vector<py::object> result = call_source(c, p);
            if (!truth(result[0].attr("empty"))) {
                self.attr("_clear_failure")(p_name);
                rt::log(c, TK_NAME("debug"),
                        fstr("[HK] Successfully downloaded ", stock_code, " via ", p_name));
                return py::make_tuple(result[0], result[1]);
            }
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            if (!is_no_data(c, e)) self.attr("_record_failure")(p_name);
            py::str text(e.value());
            rt::log(c, TK_NAME("warning"),
                    fstr("[HK] ", p_name, " failed for ", stock_code, ": ", text));
            errors.append(fstr(p_name, ": ", text));
            continue;
        }
        rt::log(c, TK_NAME("warning"),
                fstr("[HK] ", p_name, " returned empty data for ", stock_code));
        errors.append(fstr(p_name, ": No data returned"));
    }
    rt::raise(PyExc_RuntimeError,
              py::str("所有港股下载提供者均失败: ") + py::str("; ").attr("join")(errors));
}

}  // namespace

void add_dispatch_methods(rt::ClassDef& cls, rt::ModuleInit& s) {
    cls.method(window_method("download", download)
                   .arg("provider", s.get("DownloadProvider").attr("AUTO"))
                   .ann("DownloadProvider")
                   .returns("Tuple[pd.DataFrame, str]"));
    cls.method(window_method("_download_auto", _download_auto).returns("Tuple[pd.DataFrame, str]"));
}

}  // namespace tavik::markets::hk
