// What outside packages change in the process while they are imported (signal
// handlers, exception hooks, warnings filters, the callbacks of a running
// IPython shell), undone item by item from a table of their known changes,
// and Ctrl-C held over until the package being imported has finished.
#include <signal.h>

#include <algorithm>
#include <csignal>
#include <tuple>

#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::rt {

namespace {

// Removes `item` (by identity) from `list`; true when it was there.
bool remove_from(py::handle list, py::handle item) {
    Py_ssize_t n = PyList_Size(list.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(list.ptr(), i) == item.ptr()) {
            if (PyList_SetSlice(list.ptr(), i, i + 1, nullptr) < 0) throw py::error_already_set();
            return true;
        }
    return false;
}

// An entry at the front of the list `owner.name` (sys.meta_path) for the life
// of the scope. It is taken out by identity from the list it went into, and
// from the one `owner.name` holds by then when the program has rebound it.
class FrontEntry {
  public:
    FrontEntry(py::handle owner, PyObject* name, py::handle entry)
        : owner_(py::reinterpret_borrow<py::object>(owner)),
          name_(name),
          list_(owner.attr(name)),
          entry_(py::reinterpret_borrow<py::object>(entry)) {
        if (PyList_Insert(list_.ptr(), 0, entry_.ptr()) < 0) throw py::error_already_set();
    }
    ~FrontEntry() {
        PyObject* error = PyErr_GetRaisedException();
        take_out(list_);
        PyObject* now = PyObject_GetAttr(owner_.ptr(), name_);
        if (now && now != list_.ptr()) take_out(now);
        Py_XDECREF(now);
        PyErr_Clear();
        PyErr_SetRaisedException(error);
    }
    FrontEntry(const FrontEntry&) = delete;
    FrontEntry& operator=(const FrontEntry&) = delete;

  private:
    void take_out(py::handle list) {
        if (!PyList_Check(list.ptr())) return;
        try {
            remove_from(list, entry_);
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
    }

    py::object owner_;
    PyObject* name_;
    py::object list_, entry_;
};

}  // namespace

struct ProcessHooks::State {
    ImportChanges changes;
    unsigned long thread = 0;  // the loading thread
    bool main = false;         // it is the main thread
    py::object signal, warnings;
    py::object signal_function, getsignal_function;  // the real ones
    // _signal's own, for the load's steps: signal's wrappers run Python code
    // after the change is made, where a Ctrl-C would lose track of it.
    py::object c_signal, c_getsignal;
    // While a dependency is imported: the modules the loading thread has
    // imported since its import began, as the finder saw them asked for.
    bool importing = false;
    py::set imported;
    // Filters added by the dependency being imported: (the filter, the equal
    // filter of the program's it displaced or None, that one's index).
    std::vector<std::tuple<py::object, py::object, Py_ssize_t>> filters;
    // Ctrl-C held over while a dependency is imported on the main thread.
    py::object deferrer;
    bool deferring = false;
    bool pending = false;
    py::object program_sigint;  // the program's SIGINT handler meanwhile
    // The stand-ins and the finder that put_in puts in place.
    py::object signal_stand_in, getsignal_stand_in, add_filter_stand_in, finder_entry;
    std::unique_ptr<AttrSwap> add_filter_swap, signal_swap, getsignal_swap;
    std::unique_ptr<FrontEntry> finder;
    // Taken out in a child forked on the loading thread, to be put back
    // should the load go on there.
    bool taken_out = false;
};

namespace {

using State = ProcessHooks::State;

State* active = nullptr;

// The OS-level handler through which CPython runs Python's signal handlers,
// once seen (when the load first holds SIGINT over).
using OsHandler = void (*)(int);
OsHandler python_os_handler = nullptr;

struct sigaction sigint_disposition() {
    struct sigaction disposition{};
    sigaction(SIGINT, nullptr, &disposition);
    return disposition;
}

// Python's signal.signal installs a handler without SA_RESTART, dropping what
// signal.siginterrupt(SIGINT, False) set. A handler the load puts in place or
// back of its own accord takes the flag the disposition had before it.
bool restarts() { return sigint_disposition().sa_flags & SA_RESTART; }

void keep_restart(bool restart) {
    if (!restart) return;
    struct sigaction now = sigint_disposition();
    if (now.sa_flags & SA_RESTART) return;
    now.sa_flags |= SA_RESTART;
    sigaction(SIGINT, &now, nullptr);
}

// False for a disposition that is not Python's handler: ignored, the
// system's default, a handler that takes signal details (Python's takes
// none), or another than Python's once that is known.
bool maybe_python(const struct sigaction& disposition) {
    if (disposition.sa_flags & SA_SIGINFO) return false;
    if (disposition.sa_handler == SIG_IGN || disposition.sa_handler == SIG_DFL) return false;
    return !python_os_handler || disposition.sa_handler == python_os_handler;
}

bool on_loading_thread(const State& s) { return PyThread_get_thread_ident() == s.thread; }

// A call made on the loading thread while a dependency is imported: one of
// that dependency's changes when it is one of the table's.
bool dependency_call(const State& s) { return s.importing && on_loading_thread(s); }

// The module `name` as sys.modules holds it; empty when it is not loaded.
py::object loaded_module(const std::string& name) {
    py::str key(name);
    PyObject* module = PyDict_GetItemWithError(PyImport_GetModuleDict(), key.ptr());
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return {};
    }
    if (module == Py_None) return {};
    return py::reinterpret_borrow<py::object>(module);
}

// The object named "module:attribute"; empty when the module is not loaded
// or has no such attribute.
py::object named(const std::string& name) {
    auto colon = name.find(':');
    py::object module = loaded_module(name.substr(0, colon));
    if (!module) return {};
    py::str attribute(name.substr(colon + 1));
    return getattr_opt(module, attribute.ptr());
}

// True when the dependency being imported imported `maker` on the loading
// thread, and it is loaded.
bool made_by_this_import(const State& s, const std::string& maker) {
    if (!s.importing) return false;
    py::str name(maker);
    int imported = PySet_Contains(s.imported.ptr(), name.ptr());
    if (imported < 0) throw py::error_already_set();
    return imported && loaded_module(maker);
}

bool same_text(py::handle value, const std::string& text) {
    return PyUnicode_Check(value.ptr()) && compare(value, py::str(text), Py_EQ);
}

// A filter's compiled message or module pattern against the table's text
// (empty: None).
bool same_pattern(py::handle compiled, const std::string& text) {
    if (compiled.is_none()) return text.empty();
    py::object pattern = getattr_opt(compiled, TK_NAME("pattern"));
    return pattern && same_text(pattern, text);
}

// True when the filter `item` (action, message, category, module, lineno) is
// one of the table's, by a maker the import in progress loaded.
bool dependency_filter(const State& s, py::handle item) {
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 5) return false;
    py::handle action = PyTuple_GET_ITEM(item.ptr(), 0), message = PyTuple_GET_ITEM(item.ptr(), 1),
               category = PyTuple_GET_ITEM(item.ptr(), 2), module = PyTuple_GET_ITEM(item.ptr(), 3),
               lineno = PyTuple_GET_ITEM(item.ptr(), 4);
    if (!PyLong_Check(lineno.ptr()) || !compare(lineno, py::int_(0), Py_EQ)) return false;
    for (const auto& f : s.changes.filters) {
        if (!same_text(action, f.action) || !same_pattern(message, f.message) ||
            !same_pattern(module, f.module))
            continue;
        py::object listed = named(f.category);
        if (listed && listed.is(category) && made_by_this_import(s, f.maker)) return true;
    }
    return false;
}

// True when signal.signal(signalnum, handler) is one of the table's calls, by
// a maker the import in progress loaded.
bool dependency_handler(const State& s, py::handle signalnum, py::handle handler) {
    for (const auto& h : s.changes.handlers) {
        if (!compare(signalnum, py::int_(h.signalnum), Py_EQ)) continue;
        py::object listed = named(h.handler);
        if (listed && listed.is(handler) && made_by_this_import(s, h.maker)) return true;
    }
    return false;
}

bool is_sigint(py::handle number) { return compare(number, py::int_(SIGINT), Py_EQ); }

// Puts the program's SIGINT handler back in place of the stand-in.
// signal.signal runs the handlers of signals that came meanwhile first; one
// of the program's may raise, and the handler goes back all the same.
// Answers the first error raised (a new reference), or null.
PyObject* put_back_sigint(State& s) {
    PyObject* first = nullptr;
    PyObject* sigint = PyLong_FromLong(SIGINT);
    const bool restart = restarts();
    for (int attempt = 0; sigint && attempt < 100; ++attempt) {
        PyObject* done =
            PyObject_CallFunctionObjArgs(s.c_signal.ptr(), sigint, s.program_sigint.ptr(), nullptr);
        if (done) {
            Py_DECREF(done);
            keep_restart(restart);
            break;
        }
        PyObject* error = PyErr_GetRaisedException();
        if (!first)
            first = error;
        else
            Py_DECREF(error);
    }
    if (!sigint) first = PyErr_GetRaisedException();
    Py_XDECREF(sigint);
    s.deferring = false;
    return first;
}

// While a dependency is imported on the main thread, Ctrl-C is held over: the
// program's Python-level SIGINT handler gives way to the stand-in. A SIGINT
// ignored, left to the system or handled outside Python is left as it is: its
// disposition is read first. CPython's own handler is known once it has been
// seen, when SIGINT is first held over; when that shows the disposition was
// another (a handler of C code), it goes back at once.
void hold_sigint(State& s) {
    if (!s.main) return;
    // Handlers of signals that came already run first: one may set SIGINT.
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    py::int_ sigint(SIGINT);
    if (!PyCallable_Check(s.c_getsignal(sigint).ptr())) return;
    struct sigaction before = sigint_disposition();
    if (!maybe_python(before)) return;
    s.pending = false;
    s.deferring = true;
    PyObject* program =
        PyObject_CallFunctionObjArgs(s.c_signal.ptr(), sigint.ptr(), s.deferrer.ptr(), nullptr);
    if (!program) {
        s.deferring = false;
        throw py::error_already_set();
    }
    s.program_sigint = py::reinterpret_steal<py::object>(program);
    keep_restart(before.sa_flags & SA_RESTART);
    if (python_os_handler) return;
    python_os_handler = sigint_disposition().sa_handler;
    if (before.sa_handler == python_os_handler) return;
    PyObject* error = put_back_sigint(s);
    sigaction(SIGINT, &before, nullptr);
    if (s.pending) {
        // A Ctrl-C of that moment goes where it would have gone.
        s.pending = false;
        std::raise(SIGINT);
    }
    if (error) {
        PyErr_SetRaisedException(error);
        throw py::error_already_set();
    }
}

// signal.signal while a load runs on the main thread. A dependency's call
// installs nothing and answers the handler in place, as if the one asked for
// had been installed and at once put back; the program's installs as always.
// SIGINT, held over while a dependency is imported, takes the program's new
// handler when the dependency has finished. After the load (a package may
// have kept this function under a name of its own) it is signal.signal.
py::object held_signal(Call& c) {
    State* s = active;
    if (!s || !s->main) return c.g(TK_NAME("signal"))(c[0], c[1]);
    bool deferred = s->deferring && is_sigint(c[0]);
    if (dependency_call(*s) && dependency_handler(*s, c[0], c[1]))
        return deferred ? s->program_sigint : s->getsignal_function(c[0]);
    if (!deferred) return s->signal_function(c[0], c[1]);
    // Checked and taken. A handler to call keeps Ctrl-C held over until the
    // dependency is done; ignoring SIGINT or leaving it to the system ends
    // the hold.
    s->c_signal(c[0], c[1]);
    py::object before = s->program_sigint;
    s->program_sigint = py::reinterpret_borrow<py::object>(c[1]);
    if (PyCallable_Check(c[1].ptr()))
        s->c_signal(c[0], s->deferrer);
    else
        s->deferring = false;
    return before;
}

// signal.getsignal while a load runs: SIGINT answers the program's handler
// while Ctrl-C is held over.
py::object held_getsignal(Call& c) {
    State* s = active;
    if (s && s->deferring && is_sigint(c[0])) return s->program_sigint;
    return c.g(TK_NAME("getsignal"))(c[0]);
}

// The SIGINT handler while a dependency is imported: the Ctrl-C comes once it
// has finished.
py::object held_interrupt(Call&) {
    if (active && active->deferring) {
        active->pending = true;
        return py::none();
    }
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

// warnings._add_filter(*item, append) while a load runs: a dependency's
// filter is noted, to be taken out when its import has finished. The
// program's filter equal to a dependency's (which CPython puts in the
// dependency's place, or does not add when appended) makes that one the
// program's.
py::object noted_add_filter(Call& c) {
    State* s = active;
    py::object add = c.g(TK_NAME("_add_filter"));
    // Slots in CPython's order: keyword-only, then *item.
    py::handle append = c[0], item = c[1];
    auto call = [&] {
        return steal(PyObject_Call(add.ptr(), item.ptr(), kw("append", append).ptr()));
    };
    if (!s) return call();
    py::object filters = s->warnings.attr(TK_NAME("filters"));
    if (!PyList_Check(filters.ptr()) || !dependency_call(*s) || !dependency_filter(*s, item)) {
        py::object result = call();
        std::erase_if(s->filters,
                      [&](const auto& noted) { return compare(std::get<0>(noted), item, Py_EQ); });
        return result;
    }
    py::object displaced = py::none();
    Py_ssize_t index = -1;
    bool noted = true;
    if (!truth(append)) {
        Py_ssize_t n = PyList_Size(filters.ptr());
        for (Py_ssize_t i = 0; i < n && index < 0; ++i)
            if (compare(PyList_GET_ITEM(filters.ptr(), i), item, Py_EQ)) {
                index = i;
                displaced = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(filters.ptr(), i));
            }
    } else if (contains(filters, item)) {
        noted = false;  // nothing is added
    }
    py::object result = call();
    if (noted && PyList_Size(filters.ptr()) > 0) {
        Py_ssize_t at = truth(append) ? PyList_Size(filters.ptr()) - 1 : 0;
        py::object added = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(filters.ptr(), at));
        if (compare(added, item, Py_EQ)) s->filters.emplace_back(added, displaced, index);
    }
    return result;
}

// importlib's finder, first on sys.meta_path while the load runs. On the
// loading thread, while a dependency is imported, it notes each module asked
// for (one not loaded yet: the import system asks finders for no other), and
// keeps out a module that a maker imported meanwhile looks for only to find
// something running in it. A package that looks for a running IPython shell
// would load all of IPython to find none.
py::object import_watch(Call& c) {
    State* s = active;
    if (!s || !dependency_call(*s)) return py::none();
    py::handle name = c[0];
    s->imported.add(name);
    for (const auto& lookup : s->changes.lookups) {
        if (!same_text(name, lookup.module) || !made_by_this_import(*s, lookup.maker)) continue;
        py::object message = py::str("{} is not imported while tavik.markets loads").format(name);
        py::object error = steal(PyObject_CallOneArg(PyExc_ModuleNotFoundError, message.ptr()));
        if (PyObject_SetAttr(error.ptr(), TK_NAME("name"), name.ptr()) < 0)
            throw py::error_already_set();
        PyErr_SetObject(PyExc_ModuleNotFoundError, error.ptr());
        throw py::error_already_set();
    }
    return py::none();
}

// The event manager of the IPython shell that runs the process (its
// `callbacks` dict of lists), or an empty object when IPython is not loaded,
// no shell runs or the shell has no such manager.
py::object ipython_events() {
    py::object ipython = loaded_module("IPython");
    if (!ipython) return {};
    try {
        py::object get_ipython = getattr_opt(ipython, TK_NAME("get_ipython"));
        if (!get_ipython) return {};
        py::object shell = get_ipython();
        py::object events = shell.is_none() ? py::object() : getattr_opt(shell, TK_NAME("events"));
        if (!events) return {};
        py::object callbacks = getattr_opt(events, TK_NAME("callbacks"));
        if (!callbacks || !PyDict_Check(callbacks.ptr())) return {};
        return events;
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return {};
    }
}

// `owner.attribute` of a "module:attribute" name: the module and the name.
std::pair<py::object, py::str> owner_of(const std::string& name) {
    auto colon = name.find(':');
    return {loaded_module(name.substr(0, colon)), py::str(name.substr(colon + 1))};
}

// Hooks the dependency just imported installed and left in place give way to
// the value each replaced.
void undo_hooks(State& s) {
    for (const auto& h : s.changes.hooks) {
        if (!made_by_this_import(s, h.maker)) continue;
        py::object installed = named(h.maker + ":" + h.installed);
        auto [owner, attribute] = owner_of(h.hook);
        if (!installed || !owner) continue;
        py::object now = getattr_opt(owner, attribute.ptr());
        if (!now || !now.is(installed)) continue;
        py::object replaced = named(h.maker + ":" + h.replaced);
        if (replaced && PyObject_SetAttr(owner.ptr(), attribute.ptr(), replaced.ptr()) < 0)
            throw py::error_already_set();
    }
}

// Callbacks of a running shell made by the registrar of a maker the
// dependency just imported are unregistered.
void undo_callbacks(State& s) {
    py::set made;
    for (const auto& cb : s.changes.callbacks) {
        if (!made_by_this_import(s, cb.maker)) continue;
        py::object registrar = named(cb.maker + ":" + cb.registrar);
        py::object code = registrar ? getattr_opt(registrar, TK_NAME("__code__")) : py::object();
        if (!code) continue;
        for (py::handle constant : code.attr("co_consts"))
            if (PyCode_Check(constant.ptr())) made.add(constant);
    }
    if (PySet_GET_SIZE(made.ptr()) == 0) return;
    py::object events = ipython_events();
    if (!events) return;
    py::dict callbacks = events.attr(TK_NAME("callbacks"));
    for (auto [event, found] : callbacks) {
        if (!PyList_Check(found.ptr())) continue;
        for (py::handle callback : steal(PySequence_List(found.ptr()))) {
            py::object code = getattr_opt(callback, TK_NAME("__code__"));
            if (code && contains(made, code)) remove_from(found, callback);
        }
    }
}

// Takes out the dependency's filters, each by identity: one the program
// removed or replaced meanwhile is not there, and its displaced one stays out.
void undo_filters(State& s) {
    auto added = std::move(s.filters);
    s.filters.clear();
    if (added.empty()) return;
    py::object filters = s.warnings.attr(TK_NAME("filters"));
    if (!PyList_Check(filters.ptr())) return;
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
        auto& [filter, displaced, index] = *it;
        if (!remove_from(filters, filter) || displaced.is_none()) continue;
        Py_ssize_t at = std::min(index, PyList_Size(filters.ptr()));
        if (PyList_Insert(filters.ptr(), at, displaced.ptr()) < 0) throw py::error_already_set();
    }
    s.warnings.attr(TK_NAME("_filters_mutated"))();
}

// Takes out what the dependency just imported changed of the table's. Each
// step is taken even when one before it failed; the first error passes on.
void undo_dependency(State& s) {
    std::optional<py::error_already_set> first;
    for (auto undo : {undo_filters, undo_hooks, undo_callbacks}) {
        try {
            undo(s);
        } catch (py::error_already_set& e) {
            if (!first) first = std::move(e);
        }
    }
    if (first) throw std::move(*first);
}

// Puts the stand-ins in place and the finder first on sys.meta_path, each
// once its undo is in place.
void put_in(State& s) {
    active = &s;
    s.taken_out = false;
    s.add_filter_swap =
        std::make_unique<AttrSwap>(s.warnings, TK_NAME("_add_filter"), s.add_filter_stand_in);
    if (s.main) {
        s.signal_swap = std::make_unique<AttrSwap>(s.signal, TK_NAME("signal"), s.signal_stand_in);
        s.getsignal_swap =
            std::make_unique<AttrSwap>(s.signal, TK_NAME("getsignal"), s.getsignal_stand_in);
    }
    s.finder = std::make_unique<FrontEntry>(py::module_::import("sys"), TK_NAME("meta_path"),
                                            s.finder_entry);
}

// os.register_at_fork's after_in_child. A child forked while the load runs,
// by any thread (the loading thread's own program code too: a signal handler
// or an import hook that starts a multiprocessing worker, which never returns
// into the load), starts as the program has the process, as the parent will
// have it once the dependency being imported has finished: without what that
// import has changed of the table's so far, with the program's SIGINT handler
// and no Ctrl-C held over, the real functions and sys.meta_path without the
// finder. A child forked on the loading thread that does go on with the load
// gets the stand-ins back at its next dependency's import; what the rest of
// the import under way changes there is that child's.
py::object after_fork_in_child(Call&) {
    State* s = active;
    if (!s) return py::none();
    active = nullptr;
    if (s->importing) {
        try {
            undo_dependency(*s);
        } catch (py::error_already_set&) {
            // Each step was taken; the child goes on with what is left.
        }
    }
    s->importing = false;
    s->pending = false;
    if (s->deferring) {
        PyObject* error = put_back_sigint(*s);
        Py_XDECREF(error);
    }
    s->finder.reset();
    s->getsignal_swap.reset();
    s->signal_swap.reset();
    s->add_filter_swap.reset();
    s->taken_out = on_loading_thread(*s);
    return py::none();
}

// The function objects the load puts in place, in a namespace named after
// the module they stand in for.
py::object stand_in(const Def& def, py::handle module, PyObject* real_name, py::handle real) {
    py::dict ns;
    ns["__name__"] = module.attr(TK_NAME("__name__"));
    ns[py::handle(real_name)] = real;
    return def.make(ns);
}

bool fork_handler_registered = false;

}  // namespace

ProcessHooks::ProcessHooks(ImportChanges changes) : state_(std::make_unique<State>()) {
    State& s = *state_;
    // Everything that runs Python code comes first: a Ctrl-C there leaves
    // nothing to undo.
    s.changes = std::move(changes);
    s.thread = PyThread_get_thread_ident();
    py::object main = py::module_::import("threading").attr("main_thread")();
    s.main = main.attr("ident").cast<unsigned long>() == s.thread;
    s.signal = py::module_::import("signal");
    s.warnings = py::module_::import("warnings");
    s.signal_function = s.signal.attr(TK_NAME("signal"));
    s.getsignal_function = s.signal.attr(TK_NAME("getsignal"));
    py::object add_filter_function = s.warnings.attr(TK_NAME("_add_filter"));
    py::object c_signal_module = py::module_::import("_signal");
    s.c_signal = c_signal_module.attr(TK_NAME("signal"));
    s.c_getsignal = c_signal_module.attr(TK_NAME("getsignal"));

    s.deferrer = stand_in(Def("default_int_handler", held_interrupt).arg("signalnum").arg("frame"),
                          s.signal, TK_NAME("signal"), s.signal_function);
    s.signal_stand_in = stand_in(Def("signal", held_signal).arg("signalnum").arg("handler"),
                                 s.signal, TK_NAME("signal"), s.signal_function);
    s.getsignal_stand_in = stand_in(Def("getsignal", held_getsignal).arg("signalnum"), s.signal,
                                    TK_NAME("getsignal"), s.getsignal_function);
    s.add_filter_stand_in =
        stand_in(Def("_add_filter", noted_add_filter).varargs("item").kwonly("append"), s.warnings,
                 TK_NAME("_add_filter"), add_filter_function);
    py::dict own_ns;
    own_ns["__name__"] = "tavik.markets";
    s.finder_entry = ClassDef("ImportWatch")
                         .staticmethod(Def("find_spec", import_watch)
                                           .arg("fullname")
                                           .arg("path")
                                           .arg("target", py::none()))
                         .make(own_ns);
    // Once per process: idle but while a load runs.
    if (!fork_handler_registered) {
        py::module_::import("os").attr("register_at_fork")(
            py::arg("after_in_child") =
                Def("after_fork_in_child", after_fork_in_child).make(own_ns));
        fork_handler_registered = true;
    }

    // Each change from here on has its undo in place before it is made: the
    // members undo what was made, in reverse order, also when a later one
    // fails.
    put_in(s);
}

ProcessHooks::~ProcessHooks() {
    State& s = *state_;
    if (s.deferring) {
        // Only a C++ error inside import() leaves Ctrl-C held over.
        PyObject* error = PyErr_GetRaisedException();
        Py_XDECREF(put_back_sigint(s));
        PyErr_SetRaisedException(error);
    }
    s.finder.reset();
    s.getsignal_swap.reset();
    s.signal_swap.reset();
    s.add_filter_swap.reset();
    if (active == &s) active = nullptr;
}

py::object ProcessHooks::import(const std::function<PyObject*()>& import_) {
    State& s = *state_;
    if (s.taken_out) put_in(s);
    PySet_Clear(s.imported.ptr());
    s.importing = true;
    try {
        hold_sigint(s);
    } catch (...) {
        s.importing = false;
        throw;
    }
    PyObject* imported = import_();
    PyObject* error = imported ? nullptr : PyErr_GetRaisedException();
    py::object result = py::reinterpret_steal<py::object>(imported);

    // The first exception on its way is the one that propagates: one of the
    // import (a SystemExit from the program's SIGTERM handler, say) is never
    // replaced by a held-over Ctrl-C.
    auto keep = [&error] {
        PyObject* later = PyErr_GetRaisedException();
        if (!error)
            error = later;
        else
            Py_XDECREF(later);
    };
    try {
        undo_dependency(s);
    } catch (py::error_already_set& e) {
        e.restore();
        keep();
    }
    s.importing = false;
    if (s.deferring) {
        struct sigaction now = sigint_disposition();
        if (PyObject* failed = put_back_sigint(s)) {
            PyErr_SetRaisedException(failed);
            keep();
        }
        // A disposition set outside Python meanwhile stays.
        if (!maybe_python(now)) sigaction(SIGINT, &now, nullptr);
    }
    s.program_sigint = py::object();
    if (s.pending) {
        // Ctrl-C as it came, to the program's handler.
        s.pending = false;
        std::raise(SIGINT);
        if (PyErr_CheckSignals() < 0) keep();
    }
    if (error) {
        PyErr_SetRaisedException(error);
        throw py::error_already_set();
    }
    return result;
}

}  // namespace tavik::rt
