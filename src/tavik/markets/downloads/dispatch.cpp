// The download dispatch: one named source, called even while it cools off, or
// the sources of the priority order that are not cooling off, tried in turn
// until one hands over a table. Every outcome updates the failure cache; a
// symbol that merely has no data never makes a source cool off. A line or
// error naming the code shows it with repr (rt::shown), and one repeating a
// source's error text shows that escaped (rt::shown_within), so that no
// caller's text starts a line of its own.
#include "tavik/markets/downloads/downloads.hpp"
#include "tavik/markets/module/download_arguments.hpp"

namespace tavik::markets::downloads::detail {

namespace {

using rt::fstr;
using rt::truth;

// A condition of the instrument asked, not of the source: a symbol without
// data, an ex-rights event of its record that cannot be priced in, or a TDX
// read whose servers do not show alike where its history starts. Each leaves
// the source in use for other instruments.
bool is_instrument_condition(const rt::Call& c, const py::error_already_set& e) {
    return e.matches(c.g(TK_NAME("UnpriceableEventError"))) ||
           e.matches(c.g(TK_NAME("UnprovenHistoryStartError"))) ||
           truth(c.g(TK_NAME("is_no_data_error"))(e.value()));
}

[[noreturn]] void raise_logged(const rt::Call& c, const Market& m, py::handle message) {
    say(c, m.error, rt::kw("message", message));
    rt::raise(PyExc_RuntimeError, message);
}

// The routine of `entry` (a priority entry or, in named mode, its key) called
// on `code` and the window, inside the core's pacing context when the market
// paces, where `announce` is logged first. Empty when a pacing context
// swallowed the routine's error.
py::object call_source(const rt::Call& c, const Market& m, py::handle entry, py::handle p,
                       py::handle code, const Line& announce, const py::dict& values) {
    auto run = [&] {
        say(c, announce, values);
        py::object source = rt::item(c[0].attr(m.functions_attr), entry);
        return m.call ? m.call(c, source, p, code) : source(code, c[2], c[3]);
    };
    if (!m.paced) return run();
    py::object answer;
    rt::with(c.g(TK_NAME("global_pacer")).attr("limit")(p), [&](py::object) { answer = run(); });
    return answer;
}

// Reading the answer a swallowing pacing context left unset fails as an
// unbound local does, so that the source is handled as failed.
void require_answer(const Market& m, const py::object& answer) {
    if (!answer)
        rt::raise(PyExc_UnboundLocalError, fstr("cannot access local variable '", m.answer_name,
                                                "' where it is not associated with a value"));
}

// (table, provider tag): the source's own pair, or its table and `p`.
std::vector<py::object> delivered(const Market& m, const py::object& answer, py::handle p) {
    if (m.source_answers_pair) return rt::unpack(answer, 2);
    return {answer, rt::as_py(p)};
}

// Why a source's answer is no table, for the markets that take any DataFrame;
// empty for a DataFrame.
py::object not_a_frame(const rt::Call& c, py::handle p, py::handle data) {
    if (data.is_none()) return fstr(p, " returned None for ", rt::shown(c[1]));
    if (!py::isinstance(data, c.g(TK_NAME("pd")).attr("DataFrame")))
        return fstr(p, " returned unexpected type ",
                    py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(data.ptr())))), " for ",
                    rt::shown(c[1]), ", expected DataFrame");
    return py::object();
}

// The row count for a line that shows it.
py::dict with_rows(const Line& line, py::dict values, py::handle table) {
    if (line.text && std::string_view(line.text).find("{rows}") != std::string_view::npos)
        values["rows"] = py::int_(py::len(table));
    return values;
}

py::object download_named(rt::Call& c, const Market& m, py::handle provider, py::handle code) {
    py::handle self = c[0];
    py::object p = provider.attr("value");
    py::object key = m.keys == Keys::Members ? rt::as_py(provider) : p;
    say(c, m.manual, rt::kw("p", p));
    if (!truth(self.attr("_is_provider_available")(p))) say(c, m.forced, rt::kw("p", p));
    try {
        py::object answer = call_source(c, m, key, p, code, m.named_calling, rt::kw("p", p));
        auto take = [&] {
            require_answer(m, answer);
            return delivered(m, answer, p);
        };
        std::vector<py::object> result;
        if (!m.named_clears_first) result = take();
        if (m.accept == Accept::Frame) {
            say(c, m.named_checking, rt::kw("p", p));
            py::object message = not_a_frame(c, p, answer);
            if (message) raise_logged(c, m, message);
        }
        self.attr("_clear_failure")(p);
        if (m.named_clears_first) result = take();
        say(c, m.named_done,
            with_rows(m.named_done, rt::kw("code", rt::shown(c[1]), "p", p), result[0]));
        return py::make_tuple(result[0], result[1]);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        py::str text = rt::shown_within(e.value(), {c[1], code});
        if (is_instrument_condition(c, e))
            say(c, m.named_no_data, rt::kw("p", p, "error", text));
        else
            self.attr("_record_failure")(p);
        // The instrument's own record, answered alike by every server and
        // documented as the download's error: it reaches the caller as it is.
        if (m.named == NamedError::Reraise || e.matches(c.g(TK_NAME("UnpriceableEventError"))))
            throw;
        if (m.named == NamedError::WrapChained && e.matches(PyExc_RuntimeError)) throw;
        py::object message = py::str(m.named_error)
                                 .attr("format_map")(rt::kw("code", rt::shown(c[1]), "p", p, "type",
                                                            rt::type_name(e), "error", text));
        if (m.named == NamedError::Wrap) rt::raise(PyExc_RuntimeError, message);
        say(c, m.error, rt::kw("message", message), true);
        rt::raise_from(PyExc_RuntimeError, message, e);
    }
}

// When every source of the priority order cools off: each one's status,
// "<p> (blocked until <time>)" from its record, or "<p> (unknown status)".
py::object blocked_message(rt::Call& c, const Market& m) {
    py::handle self = c[0];
    py::object cache = self.attr("_load_failure_cache")();
    py::object utc = c.g(TK_NAME("timezone")).attr("utc");
    py::list status;
    for (py::handle entry : py::iter(self.attr("priority_order"))) {
        py::object p = cache_key(m, entry);
        if (!rt::contains(cache, p)) {
            status.append(fstr(p, " (unknown status)"));
            continue;
        }
        py::object record = rt::item(cache, p);
        py::object last = c.g(TK_NAME("datetime"))
                              .attr("fromisoformat")(rt::item(record, py::str("last_failure")));
        py::object get_failure_timeout = c.g(TK_NAME("config")).attr("get_failure_timeout");
        if (m.status_by_cooling) {
            if (last.attr("tzinfo").is_none()) last = last.attr("replace")(py::arg("tzinfo") = utc);
            py::object count = cooling_count(record);
            py::object until = last + cooling_off(c, m, count, get_failure_timeout(p));
            status.append(fstr(p, " (blocked until ", until, ", count: ", count, ")"));
        } else {
            // The stamp is labelled UTC as it stands: these files are written in UTC.
            last = last.attr("replace")(py::arg("tzinfo") = utc);
            status.append(fstr(p, " (blocked until ", last + get_failure_timeout(p), ")"));
        }
    }
    return py::str(m.blocked).attr("format_map")(
        rt::kw("status", py::str(m.status_separator).attr("join")(status)));
}

// Automatic mode over `code`, the code as the sources are given it.
py::object automatic(rt::Call& c, const Market& m, py::handle code) {
    py::handle self = c[0];
    say(c, m.auto_started, py::dict());
    py::list available;
    for (py::handle entry : py::iter(self.attr("priority_order")))
        if (truth(self.attr("_is_provider_available")(cache_key(m, entry))))
            available.append(entry);
    say(c, m.auto_available, rt::kw("available", available));
    if (py::len(available) == 0) raise_logged(c, m, blocked_message(c, m));

    py::list notes;
    py::object last_error = py::none();
    size_t n = py::len(available);
    size_t i = 0;
    for (py::handle entry : available) {
        ++i;
        py::object p = cache_key(m, entry);
        py::dict values = rt::kw("p", p, "code", rt::shown(code), "i", i, "n", n);
        try {
            say(c, m.attempt, values);
            py::object answer = call_source(c, m, entry, p, code, m.paced_attempt, values);
            require_answer(m, answer);
            std::vector<py::object> result = delivered(m, answer, p);
            py::handle table = result[0];
            bool empty = false;
            if (m.accept == Accept::Rows) empty = rt::no_rows(table);
            if (m.accept == Accept::TableRows) empty = truth(table.attr("empty"));
            if (m.accept == Accept::Frame) {
                py::object message = not_a_frame(c, p, table);
                if (message) rt::raise(PyExc_RuntimeError, message);
            }
            if (!empty) {
                self.attr("_clear_failure")(p);
                // A success of such a market clears every source's record,
                // also of sources that were cooling off.
                if (m.success_clears_all)
                    for (py::handle q : py::iter(self.attr("priority_order")))
                        self.attr("_clear_failure")(cache_key(m, q));
                say(c, m.auto_done, with_rows(m.auto_done, values, table));
                return py::make_tuple(result[0], result[1]);
            }
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            py::str text = rt::shown_within(e.value(), {c[1], code});
            if (is_instrument_condition(c, e))
                say(c, m.auto_no_data, values);
            else
                self.attr("_record_failure")(p);
            notes.append(fstr(p, ": ", text));
            last_error = text;
            values["type"] = rt::type_name(e);
            values["error"] = text;
            say(c, m.source_failed, values);
            continue;
        }
        notes.append(fstr(p, ": No data returned"));
        say(c, m.source_empty, values);
    }
    raise_logged(c, m,
                 py::str(m.failed).attr("format_map")(rt::kw("code", rt::shown(code), "notes",
                                                             py::str("; ").attr("join")(notes),
                                                             "last_error", last_error)));
}

}  // namespace

py::object download_auto(rt::Call& c, const Market& m) { return automatic(c, m, c[1]); }

py::object download(rt::Call& c, const Market& m) {
    refuse_unusable_download_arguments(c, c[1], c[2], c[3]);
    py::object code = m.source_code ? m.source_code(c, c[1]) : rt::as_py(c[1]);
    if (m.check_arguments) m.check_arguments(c);
    py::handle provider = c[4];
    if (m.started.text)
        say(c, m.started,
            rt::kw("code", rt::shown(c[1]), "start", c[2], "end", c[3], "provider",
                   provider.attr("value")));
    if (rt::compare(provider, c.g(TK_NAME("DownloadProvider")).attr("AUTO"), Py_NE))
        return download_named(c, m, provider, code);
    if (m.auto_method) return c[0].attr("_download_auto")(code, c[2], c[3]);
    return automatic(c, m, code);
}

}  // namespace tavik::markets::downloads::detail

namespace tavik::markets::downloads {

rt::Def window_method(const char* name, rt::Body body) {
    return rt::Def(name, body)
        .arg("self")
        .arg("stock_code", rt::Check::Str)
        .ann("str")
        .arg("start_date", rt::Check::Str)
        .ann("str")
        .arg("end_date", rt::Check::Str)
        .ann("str");
}

}  // namespace tavik::markets::downloads

namespace tavik::markets::downloads::detail {

void add_dispatch_methods(rt::ClassDef& cls, rt::ModuleInit& s, const Market& m, const Bodies& b) {
    rt::Def download = window_method("download", b.download)
                           .arg("provider", s.get("DownloadProvider").attr("AUTO"))
                           .ann("DownloadProvider")
                           .returns(m.download_returns);
    if (m.download_doc) download.doc(m.download_doc);
    cls.method(download);
    if (m.auto_method)
        cls.method(window_method("_download_auto", b.download_auto).returns(m.download_returns));
}

}  // namespace tavik::markets::downloads::detail
