// A test-only extension that makes toolkit functions and classes with any
// signature, so that the toolkit's call semantics can be compared with the
// same definitions written in Python. Not part of the product.
#include <pthread.h>
#include <pybind11/stl.h>

#include <atomic>

#include "tavik/markets/module/startup.hpp"
#include "tavik/markets/runtime/runtime.hpp"

namespace py = pybind11;
namespace rt = tavik::rt;

namespace {

// Answers the bound arguments as a tuple, in declaration order.
py::object echo(rt::Call& c) {
    py::tuple out(c.argc);
    for (Py_ssize_t i = 0; i < c.argc; ++i) out[i] = c[i];
    return out;
}

py::object owner_of(rt::Call& c) { return c.owner(); }

// A retry deadline of (tries, attempts, pause) started twice, at time-outs
// `timeout` and ten times it: the deadline it sets and whether another try fits.
py::object retry_deadline(rt::Call& c) {
    rt::RetryDeadline time(c, c[0].cast<int>(), c[1].cast<int>(), rt::as_double(c[2]));
    time.start(rt::as_double(c[3]));
    time.start(10 * rt::as_double(c[3]));
    return py::make_tuple(*rt::deadline(), time.another_try(c));
}

py::object now_in(rt::Call& c) { return rt::now_in(c, py::str(c[0]).cast<std::string>().c_str()); }

py::object late_bound(rt::Call& c) { return c.g(TK_NAME("probe_value")); }

py::object raise_same(rt::Call& c) {
    try {
        c.g(TK_NAME("probe_raiser"))();
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        if (rt::truth(c[0])) rt::raise_from(PyExc_RuntimeError, py::str("wrapped"), e);
        throw;
    }
    return py::none();
}

// Calls `first`; when it raises, calls `then` as the body of the except block.
py::object in_handler(rt::Call& c) {
    try {
        c[0]();
    } catch (py::error_already_set& e) {
        rt::Handling handling(e);
        return c[1]();
    }
    return py::none();
}

// `with manager as value: fn(value)`; answers "done" when the body finished or
// its exception was suppressed.
py::object run_with(rt::Call& c) {
    py::object fn = py::reinterpret_borrow<py::object>(c[1]);
    rt::with(c[0], [&](py::object value) { fn(value); });
    return py::str("done");
}

// `global <name>; <name> = value` through the call's namespace.
py::object set_state(rt::Call& c) {
    c.set(c[0].ptr(), c[1]);
    return py::none();
}

// (found, value) of an optional attribute lookup.
py::object optional_attr(py::handle obj, py::str name) {
    py::object v = rt::getattr_opt(obj, name.ptr());
    return py::make_tuple(static_cast<bool>(v), v ? v : py::none());
}

// `with manager:` around a body that fails with a plain C++ exception.
py::object run_with_cpp_error(rt::Call& c) {
    rt::with(c[0], [&](py::object) { throw std::runtime_error("native failure"); });
    return py::none();
}

// Replaces the file at `path` with what `fill(f)` writes to it.
py::object replace_file(rt::Call& c) {
    py::object fill = py::reinterpret_borrow<py::object>(c[1]);
    rt::replace_file(c, c[0], [&](py::handle f) { fill(f); });
    return py::none();
}

// Replaces the file at `path` with the bytes `fill(f)` writes to a binary file.
py::object replace_binary_file(rt::Call& c) {
    py::object fill = py::reinterpret_borrow<py::object>(c[1]);
    rt::replace_binary_file(c, c[0], [&](py::handle f) { fill(f); });
    return py::none();
}

// The content of the cache file at `path` (text, or bytes when `binary`)
// with its device and inode, or None when it is not read.
py::object read_own_file(rt::Call& c) {
    rt::OwnFile own = rt::open_own_file(c, c[0], rt::truth(c[1]));
    if (!own) return py::none();
    py::object content;
    rt::with(own.file, [&](py::object f) { content = f.attr("read")(); });
    return py::make_tuple(content, own.id.dev, own.id.ino);
}

// The bytes of the cache file at `path` read whole, at most `limit` of
// them, or None when it is not read.
py::object read_whole(rt::Call& c) {
    rt::OwnFile own = rt::open_own_file(c, c[0], true);
    if (!own) return py::none();
    py::object content;
    rt::with(own.file,
             [&](py::object f) { content = rt::read_whole(f, c[1].cast<std::size_t>()); });
    return content;
}

// rt::keyed_digest of `data` under the texts of `key`, its digits at `at`
// (None: none) taken as zeros.
py::object keyed_digest(rt::Call& c) {
    std::vector<std::string> key;
    for (py::handle part : py::iter(c[0])) key.push_back(part.cast<std::string>());
    std::string data = c[1].cast<std::string>();
    std::optional<std::size_t> at;
    if (!c[2].is_none()) at = c[2].cast<std::size_t>();
    return py::str(rt::keyed_digest(key, data, at));
}

// Where rt::digest_at finds the digest in `data`, or None.
py::object digest_at(rt::Call& c) {
    std::string data = c[0].cast<std::string>();
    auto at = rt::digest_at(data);
    return at ? py::object(py::int_(*at)) : py::object(py::none());
}

// Makes `folder` and the folders on its way with `mode`.
py::object make_folders(rt::Call& c) {
    rt::make_folders(c[0], c[1]);
    return py::none();
}

// "nothing", "own file" or "foreign": what stands at `path`.
py::object found_at(rt::Call& c) {
    switch (rt::found_at(c, c[0])) {
        case rt::Found::Nothing:
            return py::str("nothing");
        case rt::Found::OwnFile:
            return py::str("own file");
        case rt::Found::Foreign:
            break;
    }
    return py::str("foreign");
}

// Removes the file at `path` if it is still the file open as `held`.
py::object remove_if_same(rt::Call& c) { return py::bool_(rt::remove_if_same(c, c[0], c[1])); }

// (dev, ino) of what stands at `path`, or None.
py::object file_id_at(rt::Call& c) {
    std::optional<rt::FileId> id = rt::file_id_at(c[0], rt::truth(c[1]));
    if (!id) return py::none();
    return py::make_tuple(id->dev, id->ino);
}

// Ends the calling thread by force from inside `with manager:`: pthread_exit,
// as CPython ends a daemon thread at exit, with the GIL let go first (as
// CPython has it then) or, when `holding_gil`, still held.
py::object exit_thread_within(rt::Call& c) {
    bool holding_gil = rt::truth(c[1]);
    rt::with(c[0], [&](py::object) {
        if (!holding_gil) PyEval_SaveThread();
        pthread_exit(nullptr);
    });
    return py::none();
}

std::atomic<bool> forced_unwind_noted{false};

// Calls `fn(*args)`, which must end the thread by force while holding the GIL.
// When the unwind has come through that call, this frame notes it and lets go
// of the GIL, so that the process goes on without the thread.
py::object call_noting_forced_unwind(rt::Call& c) {
    struct Note {
        ~Note() {
            forced_unwind_noted = true;
            PyEval_SaveThread();
        }
    } note;
    c[0](*py::reinterpret_borrow<py::tuple>(c[1]));
    return py::none();
}

// `target[key] = value` on a new object that only the native side holds, as
// module code holds the tables it builds; answers the object.
py::object set_item_on(rt::Call& c) {
    py::object target = c[0]();
    rt::set_item(target, c[1], c[2]);
    return target;
}

rt::Check check_of(const std::string& s) {
    if (s == "str") return rt::Check::Str;
    if (s == "dict") return rt::Check::Dict;
    if (s == "tuple") return rt::Check::Tuple;
    if (s == "list") return rt::Check::List;
    if (s == "int") return rt::Check::Int;
    if (s == "float") return rt::Check::Float;
    if (s == "bool") return rt::Check::Bool;
    return rt::Check::Any;
}

// params: [(name, kind, check, default or the sentinel, none_ok, annotation or None)]
// kind: "pos", "kw", "*", "**"
rt::Def build_def(const std::string& name, py::list params, py::object returns, py::object doc,
                  py::object sentinel, rt::Body body) {
    rt::Def d(strdup(name.c_str()), body);
    for (py::handle item : params) {
        py::tuple p = py::reinterpret_borrow<py::tuple>(item);
        std::string pname = p[0].cast<std::string>();
        const char* n = strdup(pname.c_str());
        std::string kind = p[1].cast<std::string>();
        rt::Check check = check_of(p[2].cast<std::string>());
        py::object def = p[3];
        bool has_default = !def.is(sentinel);
        if (kind == "pos")
            has_default ? d.arg(n, def, check) : d.arg(n, check);
        else if (kind == "kw")
            has_default ? d.kwonly(n, def, check) : d.kwonly(n, check);
        else if (kind == "*")
            d.varargs(n);
        else
            d.varkw(n);
        if (p[4].cast<bool>()) d.none_ok();
        if (!p[5].is_none()) d.ann(strdup(p[5].cast<std::string>().c_str()));
    }
    if (!returns.is_none()) d.returns(strdup(returns.cast<std::string>().c_str()));
    if (!doc.is_none()) d.doc(strdup(doc.cast<std::string>().c_str()));
    return d;
}

PyObject* g_globals = nullptr;

// `body()` while `owner.name` is swapped for `value`.
py::object with_swap(rt::Call& c) {
    rt::AttrSwap swap(c[0], rt::intern(py::str(c[1]).cast<std::string>().c_str()), c[2]);
    return c[3]();
}

// `body()` while what the modules of `package` print goes to the probe's `log`.
py::object with_prints_logged(rt::Call& c) {
    std::string package = py::str(c[0]).cast<std::string>();
    rt::PrintsLogged quiet(c, package.c_str());
    return c[1]();
}

// A table of import changes from its Python form: a dict of lists of
// tuples, under the names and in the order of ImportChanges' members.
rt::ImportChanges changes_from(py::handle table) {
    rt::ImportChanges changes;
    auto rows = [&](const char* kind) { return table.attr("get")(kind, py::list()); };
    auto text = [](py::handle row, int i) { return py::str(row[py::int_(i)]).cast<std::string>(); };
    for (py::handle r : rows("filters"))
        changes.filters.push_back({text(r, 0), text(r, 1), text(r, 2), text(r, 3), text(r, 4)});
    for (py::handle r : rows("handlers"))
        changes.handlers.push_back({text(r, 0), r[py::int_(1)].cast<int>(), text(r, 2)});
    for (py::handle r : rows("hooks"))
        changes.hooks.push_back({text(r, 0), text(r, 1), text(r, 2), text(r, 3)});
    for (py::handle r : rows("callbacks")) changes.callbacks.push_back({text(r, 0), text(r, 1)});
    for (py::handle r : rows("lookups")) changes.lookups.push_back({text(r, 0), text(r, 1)});
    return changes;
}

// Runs each of `imports` (callables) the way the module imports outside
// packages: as one dependency's import each, inside one ProcessHooks with
// the table `changes`. Answers their results.
py::object within_process_hooks(rt::Call& c) {
    rt::ProcessHooks hooks(changes_from(c[1]));
    py::list results;
    for (py::handle body : c[0])
        results.append(hooks.import([&] { return PyObject_CallNoArgs(body.ptr()); }));
    return results;
}

// Hooks of a module whose load may run more than once: each calls the
// module-level `note` with its kind.
py::object note_exit(rt::Call& c) { return c.g(TK_NAME("note"))("exit"); }
py::object note_fork(rt::Call& c) { return c.g(TK_NAME("note"))("fork"); }

// One load of `module`: it registers both hooks.
void load_with_hooks(py::module_ module) {
    rt::ModuleInit s(std::move(module));
    s.at_exit("note_exit", note_exit);
    s.at_fork_in_child("note_fork", note_fork);
}

// The module's own table, in the form changes_from reads.
py::object import_changes(rt::Call&) {
    const rt::ImportChanges& changes = tavik::markets::import_changes();
    py::dict table;
    py::list filters, handlers, hooks, callbacks, lookups;
    for (const auto& f : changes.filters)
        filters.append(py::make_tuple(f.maker, f.action, f.message, f.category, f.module));
    for (const auto& h : changes.handlers)
        handlers.append(py::make_tuple(h.maker, h.signalnum, h.handler));
    for (const auto& h : changes.hooks)
        hooks.append(py::make_tuple(h.maker, h.hook, h.installed, h.replaced));
    for (const auto& cb : changes.callbacks)
        callbacks.append(py::make_tuple(cb.maker, cb.registrar));
    for (const auto& l : changes.lookups) lookups.append(py::make_tuple(l.maker, l.module));
    table["filters"] = filters;
    table["handlers"] = handlers;
    table["hooks"] = hooks;
    table["callbacks"] = callbacks;
    table["lookups"] = lookups;
    return table;
}

py::object make(const std::string& name, py::list params, py::object returns, py::object doc,
                py::object sentinel) {
    return build_def(name, params, returns, doc, sentinel, echo).make(g_globals);
}

// A class with one member of each kind, built on the given bases.
py::object make_class(const std::string& name, py::tuple bases, py::object doc) {
    rt::ClassDef c(strdup(name.c_str()));
    for (py::handle b : bases) c.base(b);
    if (!doc.is_none()) c.doc(strdup(doc.cast<std::string>().c_str()));
    c.method(rt::Def("method", echo).arg("self").arg("x", py::int_(1), rt::Check::Int));
    c.staticmethod(rt::Def("static", echo).arg("x"));
    c.classmethod(rt::Def("klass", echo).arg("cls").arg("x"));
    c.property(rt::Def("prop", echo).arg("self"));
    c.method(rt::Def("owner", owner_of).arg("self"));
    c.attr("VALUE", py::int_(42));
    return c.make(g_globals);
}

}  // namespace

PYBIND11_MODULE(_tavik_rt_probe, m) {
    rt::ready_function_type();
    g_globals = m.attr("__dict__").ptr();
    // The logger the toolkit's own records go to, as the module's `log`.
    m.attr("log") = py::module_::import("logging").attr("getLogger")("tavik.rt_probe");
    m.def("make", &make);
    m.def("make_class", &make_class);
    m.def("load_with_hooks", &load_with_hooks);
    m.def("lock_renewed_in_child", [](py::handle owner, py::str name, bool reentrant) {
        rt::lock_renewed_in_child(owner, name.ptr(), reentrant);
    });
    m.def("bind_lock", [](py::module_ module, const char* name, bool reentrant) {
        rt::ModuleInit(std::move(module)).bind_lock(name, reentrant);
    });
    m.attr("late_bound") = rt::Def("late_bound", late_bound).make(g_globals);
    m.attr("now_in") = rt::Def("now_in", now_in).arg("zone").make(g_globals);
    m.attr("echo") = rt::Def("echo", echo)
                         .arg("a")
                         .arg("b", py::int_(2))
                         .kwonly("c", py::none())
                         .make(g_globals);
    m.attr("run_with_cpp_error") =
        rt::Def("run_with_cpp_error", run_with_cpp_error).arg("manager").make(g_globals);
    m.attr("within_process_hooks") = rt::Def("within_process_hooks", within_process_hooks)
                                         .arg("imports")
                                         .arg("changes", py::dict())
                                         .make(g_globals);
    m.attr("import_changes") = rt::Def("import_changes", import_changes).make(g_globals);
    m.attr("with_swap") = rt::Def("with_swap", with_swap)
                              .arg("owner")
                              .arg("name", rt::Check::Str)
                              .arg("value")
                              .arg("body")
                              .make(g_globals);
    m.attr("with_prints_logged") = rt::Def("with_prints_logged", with_prints_logged)
                                       .arg("package", rt::Check::Str)
                                       .arg("body")
                                       .make(g_globals);
    m.attr("run_with") = rt::Def("run_with", run_with).arg("manager").arg("fn").make(g_globals);
    m.attr("in_handler") =
        rt::Def("in_handler", in_handler).arg("first").arg("then").make(g_globals);
    m.attr("raise_same") = rt::Def("raise_same", raise_same).arg("wrap").make(g_globals);
    m.attr("set_state") =
        rt::Def("set_state", set_state).arg("name", rt::Check::Str).arg("value").make(g_globals);
    m.attr("replace_file") =
        rt::Def("replace_file", replace_file).arg("path").arg("fill").make(g_globals);
    m.attr("replace_binary_file") =
        rt::Def("replace_binary_file", replace_binary_file).arg("path").arg("fill").make(g_globals);
    m.attr("read_own_file") = rt::Def("read_own_file", read_own_file)
                                  .arg("path")
                                  .arg("binary", py::bool_(false))
                                  .make(g_globals);
    m.attr("read_whole") =
        rt::Def("read_whole", read_whole).arg("path").arg("limit").make(g_globals);
    m.attr("keyed_digest") = rt::Def("keyed_digest", keyed_digest)
                                 .arg("key")
                                 .arg("data")
                                 .arg("at", py::none())
                                 .make(g_globals);
    m.attr("digest_at") = rt::Def("digest_at", digest_at).arg("data").make(g_globals);
    m.attr("make_folders") =
        rt::Def("make_folders", make_folders).arg("folder").arg("mode").make(g_globals);
    m.attr("found_at") = rt::Def("found_at", found_at).arg("path").make(g_globals);
    m.attr("file_id_at") =
        rt::Def("file_id_at", file_id_at).arg("path").arg("follow_links").make(g_globals);
    m.attr("remove_if_same") =
        rt::Def("remove_if_same", remove_if_same).arg("path").arg("held").make(g_globals);
    m.attr("exit_thread_within") = rt::Def("exit_thread_within", exit_thread_within)
                                       .arg("manager")
                                       .arg("holding_gil")
                                       .make(g_globals);
    m.attr("call_noting_forced_unwind") =
        rt::Def("call_noting_forced_unwind", call_noting_forced_unwind)
            .arg("fn")
            .varargs()
            .make(g_globals);
    m.def("forced_unwind_noted", [] { return forced_unwind_noted.load(); });
    m.attr("set_item_on") =
        rt::Def("set_item_on", set_item_on).arg("make").arg("key").arg("value").make(g_globals);
    m.attr("retry_deadline") = rt::Def("retry_deadline", retry_deadline)
                                   .arg("tries")
                                   .arg("attempts")
                                   .arg("pause")
                                   .arg("timeout")
                                   .make(g_globals);
    // `fn()` within a deadline scope of `at`; the deadline it sees.
    m.def("within_deadline", [](double at, py::object fn) {
        rt::DeadlineScope scope(at);
        return fn();
    });
    m.def("deadline", []() -> py::object {
        if (auto at = rt::deadline()) return py::float_(*at);
        return py::none();
    });
    m.def("getattr_opt", &optional_attr);
    m.def("hasattr", [](py::handle obj, py::str name) { return rt::hasattr(obj, name.ptr()); });
    m.def("unpack", [](py::handle value, Py_ssize_t n) {
        py::list out;
        for (py::object& item : rt::unpack(value, n)) out.append(item);
        return out;
    });
    m.def("contains",
          [](py::handle container, py::handle item) { return rt::contains(container, item); });
    m.def("contains_text", [](py::handle container, std::string item) {
        return rt::contains(container, item.c_str());
    });
    m.def("has_rows", [](py::handle table) { return rt::has_rows(table); });
    m.def("no_rows", [](py::handle table) { return rt::no_rows(table); });
    m.def("or_else", [](py::object value, py::object fallback) {
        return rt::or_else(std::move(value), std::move(fallback));
    });
    m.def("type_name", [](py::handle value) { return rt::type_name(value); });
    m.def("text_of", [](py::handle value) { return rt::text_of(value); });
    m.def("shown", [](py::handle value) { return rt::shown(value); });
    m.def("shown_within", [](py::handle text, py::handle code, py::handle other) {
        return rt::shown_within(text, {code, other});
    });
    m.def("ascii_with_blanks", [](py::str text) { return rt::ascii_with_blanks(text); });
    m.def("item", [](py::handle obj, py::handle key) { return rt::item(obj, key); });
    m.def("item_text", [](py::handle obj, std::string key) { return rt::item(obj, key.c_str()); });
    m.def("item_index", [](py::handle obj, Py_ssize_t i) { return rt::item(obj, i); });
    m.def("as_float", [](py::handle value) { return rt::as_float(value); });
    m.def("as_double", [](py::handle value) { return rt::as_double(value); });
    m.def("figure_of", [](py::handle value) { return rt::figure_of(value); });
    m.def("figures_of", [](py::handle values) { return rt::figures_of(values); });
    m.def("code_suffix", [](py::handle code) { return rt::code_suffix(code); });
    m.def("rounded", [](double value, int ndigits) { return rt::rounded(value, ndigits); });
    m.def("rounded_float_of",
          [](py::handle value, int ndigits) { return rt::rounded(value, ndigits); });
    m.def("has_column",
          [](py::handle table, py::handle name) { return rt::has_column(table, name); });
    m.def("compare", [](py::handle a, py::handle b, int op) { return rt::compare(a, b, op); });
    m.def("rich_compare",
          [](py::handle a, py::handle b, int op) { return rt::rich_compare(a, b, op); });
    // steal() of what PyNumber_Long answers: a new reference, or its pending error.
    m.def("steal_int", [](py::handle value) { return rt::steal(PyNumber_Long(value.ptr())); });
    m.def("import_from", [](std::string dotted, py::str name) {
        return rt::import_from(dotted.c_str(), name.ptr());
    });
    m.def("to_datetime_mixed", [](py::handle values, bool coerce) {
        return rt::to_datetime_mixed(py::module_::import("pandas"), values, coerce);
    });
    m.def("to_timestamp",
          [](py::handle value) { return rt::to_timestamp(py::module_::import("pandas"), value); });
    m.def("is_naive_iso", [](py::handle value) { return rt::is_naive_iso(value); });
    m.def("day_window", [](py::handle start, py::handle end) {
        auto [first, last] = rt::day_window(py::module_::import("pandas"), start, end);
        return py::make_tuple(first, last);
    });
    m.def("rows_between", [](py::handle frame, py::handle first, py::handle last) {
        return rt::rows_between(frame, first, last);
    });
    m.def("all_within", [](py::handle index, py::handle first, py::handle last) {
        return rt::all_within(py::module_::import("pandas"), index, first, last);
    });
    m.def("naive_moments", [](py::handle values) -> py::object {
        py::object moments = rt::naive_moments(values);
        return moments ? moments : py::none();
    });
    m.def("at_midnight", [](py::handle moments) -> py::object {
        py::object midnight = rt::at_midnight(py::module_::import("pandas"), moments);
        return midnight ? midnight : py::none();
    });
    m.def("moment_nanos", [](py::handle values) -> py::object {
        auto nanos = rt::moment_nanos(values);
        return nanos ? py::cast(*nanos) : py::none();
    });
    m.def("wall_nanos", [](py::handle index) -> py::object {
        auto nanos = rt::wall_nanos(py::module_::import("pandas"), index);
        return nanos ? py::cast(*nanos) : py::none();
    });
    m.def("moment_days", [](py::handle values) -> py::object {
        auto days = rt::moment_days(values);
        return days ? py::cast(*days) : py::none();
    });
    // The cells TextCells reads, in order: an array's own objects, a text,
    // or None for a missing text; None when it reads none.
    m.def("text_cells", [](py::handle values) -> py::object {
        std::optional<rt::TextCells> cells = rt::TextCells::of(values);
        if (!cells) return py::none();
        py::list read;
        cells->each([&](py::ssize_t, const rt::TextCells::Cell& cell) {
            if (cell.object)
                read.append(py::handle(cell.object));
            else if (cell.missing)
                read.append(py::none());
            else
                read.append(py::str(cell.text.data(), cell.text.size()));
            return true;
        });
        if (static_cast<py::ssize_t>(py::len(read)) != cells->size())
            throw std::logic_error("TextCells counted other cells than it read");
        return read;
    });
    // What FrameColumns reads of `label`: (contains, values, numbers).
    m.def("frame_columns", [](py::handle frame, py::handle label) -> py::tuple {
        rt::FrameColumns columns(frame);
        if (!columns.contains(label)) return py::make_tuple(false, py::none(), py::none());
        return py::make_tuple(true, columns.values(label), columns.numbers(label));
    });
    m.def("frame_on_dates", [](py::dict columns, py::handle days, std::string name) {
        return rt::frame_on_dates(py::module_::import("pandas"), columns, days, name.c_str());
    });
    m.def("rows_with_dates", [](py::handle frame, py::handle days) {
        auto [rows, positions] = rt::rows_with_dates(frame, days);
        return py::make_tuple(rows, positions);
    });
    m.def("float_values", [](py::handle values) {
        return rt::float_values(py::module_::import("pandas"), values);
    });
    m.def("scaled_numbers", [](py::handle values, double factor) {
        return rt::scaled_numbers(py::module_::import("pandas"), values, factor);
    });
    m.def("frame_of_columns", [](py::dict columns, py::handle index) {
        py::object pd = py::module_::import("pandas");
        return index.is_none() ? rt::frame_of_columns(pd, columns)
                               : rt::frame_of_columns(pd, columns, index);
    });
    m.def("floats_without_missing", [](py::handle frame, std::vector<std::string> columns) {
        std::vector<const char*> names;
        for (const std::string& column : columns) names.push_back(column.c_str());
        py::object np = py::module_::import("numpy");
        return rt::floats_without_missing(py::module_::import("pandas"), frame, np.attr("nan"),
                                          names);
    });
    // RowsOnce over pages: what add() answers for each, then rows().
    m.def("rows_once", [](py::handle pages) {
        rt::RowsOnce gathered;
        py::list fresh;
        for (py::handle page : pages) fresh.append(gathered.add(page));
        return py::make_tuple(fresh, gathered.rows());
    });
    m.def("columns_between", [](py::handle rows, py::handle first, py::handle last, int count) {
        rt::RowColumns columns = rt::columns_between(rows, first, last, count);
        py::list numbers;
        for (const py::object& column : columns.numbers) numbers.append(column);
        return py::make_tuple(columns.keys, numbers);
    });
    m.def("text_column", [](py::list items) { return rt::text_column(items); });
    m.def("rows_renumbered", [](py::handle frame, Py_ssize_t begin, Py_ssize_t end) {
        return rt::rows_renumbered(py::module_::import("pandas"), frame, begin, end);
    });
    m.def("renamed_copy", [](py::handle frame, std::string name) {
        return rt::renamed_copy(py::module_::import("pandas"), frame, name.c_str());
    });
    m.def("frame_of_records", [](py::list records) {
        return rt::frame_of_records(py::module_::import("pandas"), records);
    });
    m.def("strictly_ascending", [](py::list items) { return rt::strictly_ascending(items); });
    m.def("url_quote",
          [](py::handle text, std::string safe) { return rt::url_quote(text, safe.c_str()); });
    m.def("in_zone",
          [](py::handle when, std::string zone) { return rt::in_zone(when, zone.c_str()); });
}
