// The A-share download dispatch: one named source (called even while it cools
// off), or the sources of the priority order that are not cooling off, tried
// in turn until one delivers rows. Every source call is paced by the core, and
// every outcome updates the failure cache; a symbol that merely has no data
// never makes a source cool off.
#include "tavik/markets/astock/astock.hpp"
#include "tavik/markets/module/download_arguments.hpp"

namespace tavik::markets::astock {

namespace {

const char* const kAllFailed = "所有A股下载提供者均失败: ";

// with global_pacer.limit(p): table = self.download_functions[p](code, start, end)
py::object call_source(rt::Call& c, py::handle p) {
    py::handle self = c[0];
    py::object table;
    rt::with(c.g(TK_NAME("global_pacer")).attr("limit")(p), [&](py::object) {
        py::object source = self.attr("download_functions")[p];
        table = source(c[1], c[2], c[3]);
    });
    return table;
}

// A pacing context that swallows the source's error leaves the call without a
// table; reading it then fails as an unbound local does, inside the guard, so
// that the source is handled as failed instead of a null table being used.
void require_table(const py::object& table) {
    if (!table)
        rt::raise(PyExc_UnboundLocalError,
                  "cannot access local variable 'table' where it is not associated with a value");
}

bool is_no_data(const rt::Call& c, const py::error_already_set& e) {
    return truth(c.g(TK_NAME("is_no_data_error"))(e.value()));
}

py::object join_notes(const char* prefix, const py::list& notes) {
    return py::str(prefix) + py::str("; ").attr("join")(notes);
}

py::object download_named(rt::Call& c, py::handle provider) {
    py::handle self = c[0];
    py::object p = provider.attr("value");
    if (!truth(self.attr("_is_provider_available")(p)))
        rt::log(c, TK_NAME("warning"), fstr("Forced retry for AStock ", p));
    try {
        py::object table = call_source(c, p);
        self.attr("_clear_failure")(p);
        require_table(table);
        return py::make_tuple(table, p);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        if (!is_no_data(c, e)) self.attr("_record_failure")(p);
        throw;
    }
}

// The status of every source of the priority order, for the error raised when
// none may be tried: "<p> (blocked until <last failure + base time-out>)".
py::list blocked_status(rt::Call& c) {
    py::handle self = c[0];
    py::object cache = self.attr("_load_failure_cache")();
    py::object datetime = c.g(TK_NAME("datetime"));
    py::object utc = c.g(TK_NAME("timezone")).attr("utc");
    py::list status;
    for (py::handle q : py::iter(self.attr("priority_order"))) {
        if (rt::contains(cache, q)) {
            py::object last = datetime.attr("fromisoformat")(cache[q][py::str("last_failure")]);
            py::object until = last.attr("replace")(py::arg("tzinfo") = utc) +
                               c.g(TK_NAME("config")).attr("get_failure_timeout")(q);
            status.append(fstr(q, " (blocked until ", until, ")"));
        } else {
            status.append(fstr(q, " (unknown status)"));
        }
    }
    return status;
}

py::object download_auto(rt::Call& c) {
    py::handle self = c[0];
    py::list available;
    for (py::handle p : py::iter(self.attr("priority_order")))
        if (truth(self.attr("_is_provider_available")(p))) available.append(p);
    if (py::len(available) == 0)
        rt::raise(PyExc_RuntimeError, join_notes(kAllFailed, blocked_status(c)));

    py::list notes;
    for (py::handle p : available) {
        try {
            py::object table = call_source(c, p);
            require_table(table);
            if (!no_rows(table)) {
                // A success clears every source's record, also of sources
                // that were cooling off.
                self.attr("_clear_failure")(p);
                for (py::handle q : py::iter(self.attr("priority_order")))
                    self.attr("_clear_failure")(q);
                return py::make_tuple(table, p);
            }
            notes.append(fstr(p, ": No data returned"));
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            py::str text(e.value());
            if (!is_no_data(c, e)) self.attr("_record_failure")(p);
            notes.append(fstr(p, ": ", text));
        }
    }
    rt::raise(PyExc_RuntimeError, join_notes(kAllFailed, notes));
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
                   .returns("Tuple[Optional[pd.DataFrame], str]")
                   .doc("下载A股日K线数据\n"
                        "\n"
                        "指定提供者时只调用该提供者（即使处于失败冷却期）；自动模式按优先级依次尝试"
                        "未处于冷却期的提供者。\n"
                        "\n"
                        "Returns:\n"
                        "    (数据, 提供者名称)\n"));
}

}  // namespace tavik::markets::astock
