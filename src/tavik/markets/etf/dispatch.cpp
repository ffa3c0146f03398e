// The ETF download dispatch: one named source (called even while it cools
// off), or the sources of the priority order that are not cooling off, tried
// in turn until one delivers rows. Codes of A-share stocks are turned away
// before any source is asked. Every source call is paced by the core; a
// source that raised is marked as failed unless the symbol merely has no
// data, and only the source that delivered loses its mark.
#include "tavik/markets/etf/etf.hpp"
#include "tavik/markets/module/download_arguments.hpp"

namespace tavik::markets::etf {

namespace {

// with global_pacer.limit(p): data = self.download_functions[p](code[, start_date=...])
py::object call_source(rt::Call& c, py::handle p) {
    py::handle self = c[0];
    py::object data;
    rt::with(c.g(TK_NAME("global_pacer")).attr("limit")(p), [&](py::object) {
        py::object source = self.attr("download_functions")[p];
        if (rt::compare(py::str(p), c.g(TK_NAME("DownloadProvider")).attr("MOOTDX").attr("value"),
                        Py_EQ))
            data = source(c[1], py::arg("start_date") = c[2]);
        else
            data = source(c[1]);
    });
    // A pacing context that swallowed the source's error leaves no table; that
    // is a failed source, not a result.
    if (!data)
        rt::raise(PyExc_UnboundLocalError,
                  "cannot access local variable 'data' where it is not associated with a value");
    return data;
}

bool is_no_data(const rt::Call& c, py::handle exc) {
    return truth(c.g(TK_NAME("is_no_data_error"))(exc));
}

py::object download_named(rt::Call& c, py::handle provider) {
    py::handle self = c[0];
    py::object p = provider.attr("value");
    if (!truth(self.attr("_is_provider_available")(p)))
        rt::log(
            c, TK_NAME("warning"),
            fstr(p,
                 " was marked as failed, but allowing forced retry as it was manually specified"));
    try {
        py::object data = call_source(c, p);
        self.attr("_clear_failure")(p);
        return py::make_tuple(data, p);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        if (!is_no_data(c, e.value())) self.attr("_record_failure")(p);
        rt::raise(PyExc_RuntimeError, fstr("Failed ", p, ": ", e.value()));
    }
}

// "mootdx (blocked until 2026-01-05 10:05:00+00:00)" for every source of the
// priority order, from the records as they are now.
py::list blocked_reasons(rt::Call& c) {
    py::handle self = c[0];
    py::object cache = self.attr("_load_failure_cache")();
    py::object datetime = c.g(TK_NAME("datetime"));
    py::object utc = c.g(TK_NAME("timezone")).attr("utc");
    py::list reasons;
    for (py::handle p : py::iter(self.attr("priority_order"))) {
        if (!rt::contains(cache, p)) {
            reasons.append(fstr(p, " (unknown status)"));
            continue;
        }
        py::object last = datetime.attr("fromisoformat")(cache[p][py::str("last_failure")]);
        // The stamp is labelled UTC as it stands: these files are written in UTC.
        last = last.attr("replace")(py::arg("tzinfo") = utc);
        py::object until = last + c.g(TK_NAME("config")).attr("get_failure_timeout")(p);
        reasons.append(fstr(p, " (blocked until ", until, ")"));
    }
    return reasons;
}

// The code as the A-share test sees it: lower case, no blanks or quotes
// around it, no exchange prefix.
py::object clean_code(py::handle code) {
    py::object clean = code.attr("lower")().attr("strip")().attr("strip")("'\"");
    for (const char* prefix : {"sh.", "sz.", "bj."}) {
        if (truth(clean.attr("startswith")(prefix))) return clean[py::slice(3, PY_SSIZE_T_MAX, 1)];
    }
    return clean;
}

py::object download_auto(rt::Call& c) {
    py::handle self = c[0];
    py::handle code = c[1];
    py::object is_a_stock_code = rt::import_from("tavik.core", TK_NAME("is_a_stock_code"));
    py::object is_etf_code = rt::import_from("tavik.core", TK_NAME("is_etf_code"));
    py::object clean_c = clean_code(code);
    if (truth(is_a_stock_code(clean_c)) && !truth(is_etf_code(clean_c)))
        rt::raise(PyExc_ValueError,
                  fstr("[ETF] Code ", code,
                       " is an A-share stock code, not an ETF/Fund. Please query via AStock."));

    py::list available;
    for (py::handle p : py::iter(self.attr("priority_order")))
        if (truth(self.attr("_is_provider_available")(p))) available.append(p);
    if (py::len(available) == 0)
        rt::raise(PyExc_RuntimeError, py::str("All ETF providers are temporarily blocked: ") +
                                          py::str(", ").attr("join")(blocked_reasons(c)));

    py::list errors;
    for (py::handle p : available) {
        try {
            rt::log(c, TK_NAME("debug"), fstr("[ETF] Attempting download with ", p, " for ", code));
            py::object data = call_source(c, p);
            if (no_rows(data)) {
                errors.append(fstr(p, ": No data returned"));
                rt::log(c, TK_NAME("warning"),
                        fstr("[ETF] ", p, " returned empty data for ", code));
                continue;
            }
            self.attr("_clear_failure")(p);
            rt::log(c, TK_NAME("debug"), fstr("[ETF] Successfully downloaded ", code, " via ", p));
            return py::make_tuple(data, p);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            py::str text(e.value());
            if (!is_no_data(c, e.value())) self.attr("_record_failure")(p);
            errors.append(fstr(p, ": ", text));
            rt::log(c, TK_NAME("warning"), fstr("[ETF] ", p, " failed for ", code, ": ", text));
        }
    }
    rt::raise(PyExc_RuntimeError, fstr("All available ETF providers failed for ", code, ": ",
                                       py::str("; ").attr("join")(errors)));
}

py::object download(rt::Call& c) {
    refuse_unusable_download_arguments(c, c[1], c[2], c[3]);
    py::handle provider = c[4];
    if (rt::compare(provider, c.g(TK_NAME("DownloadProvider")).attr("AUTO"), Py_NE))
        return download_named(c, provider);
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
                   .returns("Tuple[pd.DataFrame, str]"));
}

}  // namespace tavik::markets::etf
