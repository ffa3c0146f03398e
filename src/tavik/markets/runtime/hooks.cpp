// What outside packages change in the process while they are imported (signal
// handlers, exception hooks, warnings filters, the callbacks of a running
// IPython shell), undone package by package, and Ctrl-C held over until the
// package being imported has finished.
#include <csignal>

#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::rt {

struct ProcessHooks::State {
    unsigned long thread = 0;  // the loading thread
    bool main = false;         // it is the main thread
    py::object sys, threading, signal, warnings;
    py::object signal_function, getsignal_function, add_filter_function;  // the real ones
    // _signal's own, for the load's steps: signal's wrappers run Python code
    // after the change is made, where a Ctrl-C would lose track of it.
    py::object c_signal, c_getsignal;
    // The modules this load has imported on its thread: what they define is
    // the dependencies' own.
    py::set loaded;
    // The code of the program's signal handlers: a frame running one is the
    // program's, whatever it calls.
    py::set handler_codes;
    struct Hook {
        py::object owner;
        PyObject* name;
        py::object program;  // the program's value, as last seen
    };
    std::vector<Hook> hooks;
    // Filters added by the dependency being imported: (the filter, the equal
    // filter of the program's it displaced or None, that one's index).
    std::vector<std::tuple<py::object, py::object, Py_ssize_t>> filters;
    // Ctrl-C held over while a dependency is imported on the main thread.
    py::object deferrer;
    bool deferring = false;
    bool pending = false;
    py::object program_sigint;  // the program's SIGINT handler meanwhile
};

namespace {

ProcessHooks::State* active = nullptr;

PyObject* sigint_number() { return PyLong_FromLong(SIGINT); }

// The code object a handler runs: of a function, a bound method's function
// or a partial's function; empty for a built-in.
py::object code_of(py::handle handler) {
    py::object h = py::reinterpret_borrow<py::object>(handler);
    for (PyObject* through : {TK_NAME("__func__"), TK_NAME("func")})
        if (py::object inner = getattr_opt(h, through); inner && PyCallable_Check(inner.ptr()))
            h = inner;
    return getattr_opt(h, TK_NAME("__code__"));
}

void note_handler(ProcessHooks::State& s, py::handle handler) {
    if (py::object code = code_of(handler)) s.handler_codes.add(code);
}

bool on_loading_thread(const ProcessHooks::State& s) {
    return PyThread_get_thread_ident() == s.thread;
}

// True when a frame of the stack runs one of the program's signal handlers:
// a handler that Python runs while a dependency is imported on the main
// thread acts for the program.
bool in_program_handler(const ProcessHooks::State& s) {
    if (!s.main || PySet_GET_SIZE(s.handler_codes.ptr()) == 0) return false;
    PyFrameObject* frame = PyEval_GetFrame();
    Py_XINCREF(frame);
    while (frame) {
        PyCodeObject* code = PyFrame_GetCode(frame);
        int found = PySet_Contains(s.handler_codes.ptr(), reinterpret_cast<PyObject*>(code));
        Py_DECREF(code);
        if (found) {
            Py_DECREF(frame);
            if (found < 0) throw py::error_already_set();
            return true;
        }
        PyFrameObject* back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    return false;
}

// The name of the module whose code made the call in progress, past the
// frames of `skip` (a module's namespace, or null); empty when no Python frame
// made it.
py::object caller_module(PyObject* skip) {
    PyFrameObject* frame = PyEval_GetFrame();
    Py_XINCREF(frame);
    while (frame) {
        py::object globals = steal(PyFrame_GetGlobals(frame));
        if (globals.ptr() != skip) {
            Py_DECREF(frame);
            PyObject* name = PyDict_GetItemWithError(globals.ptr(), TK_NAME("__name__"));
            if (!name && PyErr_Occurred()) throw py::error_already_set();
            return py::reinterpret_borrow<py::object>(name);
        }
        PyFrameObject* back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    return {};
}

// True when the call in progress is a dependency's: on the loading thread,
// outside the program's handlers, from the code of a module the load imported.
bool by_dependency(const ProcessHooks::State& s, PyObject* skip = nullptr) {
    if (!on_loading_thread(s) || in_program_handler(s)) return false;
    py::object module = caller_module(skip);
    return module && contains(s.loaded, module);
}

// True when `value` is defined by a module the load imported.
bool owns(const ProcessHooks::State& s, py::handle value) {
    py::object module;
    try {
        module = getattr_opt(value, TK_NAME("__module__"));
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return false;
    }
    return module && PyUnicode_Check(module.ptr()) && contains(s.loaded, module);
}

// Takes the program's exception hooks as they stand, unless one is a
// dependency's (that one was installed over the value last seen).
void sample_hooks(ProcessHooks::State& s) {
    for (auto& hook : s.hooks) {
        py::object value = hook.owner.attr(hook.name);
        if (!owns(s, value)) hook.program = value;
    }
}

bool is_sigint(py::handle number) {
    py::object sigint = steal(sigint_number());
    return compare(number, sigint, Py_EQ);
}

// signal.signal while a load runs on the main thread. A dependency's call
// installs nothing and answers the handler in place, as if the one asked for
// had been installed and at once put back; the program's own (its handlers
// run meanwhile, its finalizers) installs as always. SIGINT, held over while
// a dependency is imported, takes the program's new handler when the
// dependency has finished. After the load (a package may have kept this
// function under a name of its own) it is signal.signal.
py::object held_signal(Call& c) {
    ProcessHooks::State* s = active;
    if (!s || !s->main) return c.g(TK_NAME("signal"))(c[0], c[1]);
    bool deferred = s->deferring && is_sigint(c[0]);
    if (by_dependency(*s)) {
        if (deferred) return s->program_sigint;
        return s->getsignal_function(c[0]);
    }
    note_handler(*s, c[1]);
    if (!deferred) return s->signal_function(c[0], c[1]);
    // Checked and taken; Ctrl-C stays held over until the dependency is done.
    s->c_signal(c[0], c[1]);
    py::object before = s->program_sigint;
    s->program_sigint = py::reinterpret_borrow<py::object>(c[1]);
    s->c_signal(c[0], s->deferrer);
    return before;
}

// signal.getsignal while a load runs: SIGINT answers the program's handler
// while Ctrl-C is held over.
py::object held_getsignal(Call& c) {
    ProcessHooks::State* s = active;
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
// filter is noted, to be taken out when its import has finished.
py::object noted_add_filter(Call& c) {
    ProcessHooks::State* s = active;
    py::object add = c.g(TK_NAME("_add_filter"));
    // Slots in CPython's order: keyword-only, then *item.
    py::handle append = c[0], item = c[1];
    bool noted = s && by_dependency(*s, s->warnings.attr(TK_NAME("__dict__")).ptr());
    py::object displaced = py::none();
    Py_ssize_t index = -1;
    py::object filters;
    if (noted) {
        filters = s->warnings.attr(TK_NAME("filters"));
        if (!PyList_Check(filters.ptr())) {
            noted = false;
        } else if (!truth(append)) {
            Py_ssize_t n = PyList_Size(filters.ptr());
            for (Py_ssize_t i = 0; i < n && index < 0; ++i)
                if (compare(PyList_GET_ITEM(filters.ptr(), i), item, Py_EQ)) {
                    index = i;
                    displaced =
                        py::reinterpret_borrow<py::object>(PyList_GET_ITEM(filters.ptr(), i));
                }
        } else if (contains(filters, item)) {
            noted = false;  // nothing is added
        }
    }
    py::object result = steal(PyObject_Call(add.ptr(), item.ptr(), kw("append", append).ptr()));
    if (noted && PyList_Size(filters.ptr()) > 0) {
        Py_ssize_t at = truth(append) ? PyList_Size(filters.ptr()) - 1 : 0;
        py::object added = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(filters.ptr(), at));
        if (compare(added, item, Py_EQ)) s->filters.emplace_back(added, displaced, index);
    }
    return result;
}

// importlib's finder for the loading thread, first on sys.meta_path while the
// load runs: it notes every module the load imports there, takes the
// program's exception hooks at each, and keeps IPython out. Without IPython
// loaded no shell runs, and a package that looks for one would load all of
// IPython to find none.
py::object import_watch(Call& c) {
    ProcessHooks::State* s = active;
    if (!s || !on_loading_thread(*s) || in_program_handler(*s)) return py::none();
    py::handle name = c[0];
    s->loaded.add(name);
    sample_hooks(*s);
    if (compare(name, py::str("IPython"), Py_EQ)) {
        py::object error = steal(PyObject_CallFunction(
            PyExc_ModuleNotFoundError, "s", "IPython is not imported while tavik.markets loads"));
        if (PyObject_SetAttr(error.ptr(), TK_NAME("name"), name.ptr()) < 0)
            throw py::error_already_set();
        PyErr_SetObject(PyExc_ModuleNotFoundError, error.ptr());
        throw py::error_already_set();
    }
    return py::none();
}

py::object sys_modules() { return py::reinterpret_borrow<py::object>(PyImport_GetModuleDict()); }

// The event manager of the IPython shell that runs the process (its
// `callbacks` dict of lists), or an empty object when IPython is not loaded,
// no shell runs or the shell has no such manager.
py::object ipython_events() {
    PyObject* ipython = PyDict_GetItemWithError(sys_modules().ptr(), TK_NAME("IPython"));
    if (!ipython || ipython == Py_None) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return {};
    }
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

// Takes out what the dependency just imported installed of its own. Each step
// is taken even when one before it failed; the first error passes on.
void undo_dependency(ProcessHooks::State& s) {
    std::optional<py::error_already_set> first;
    auto step = [&](auto&& body) {
        try {
            body();
        } catch (py::error_already_set& e) {
            if (!first) first = std::move(e);
        }
    };
    step([&] {
        for (auto& hook : s.hooks) {
            py::object value = hook.owner.attr(hook.name);
            if (!value.is(hook.program) && owns(s, value))
                if (PyObject_SetAttr(hook.owner.ptr(), hook.name, hook.program.ptr()) < 0)
                    throw py::error_already_set();
        }
    });
    step([&] {
        auto added = std::move(s.filters);
        s.filters.clear();
        if (added.empty()) return;
        py::object filters = s.warnings.attr(TK_NAME("filters"));
        if (!PyList_Check(filters.ptr())) return;
        for (auto it = added.rbegin(); it != added.rend(); ++it) {
            auto& [filter, displaced, index] = *it;
            if (!remove_from(filters, filter) || displaced.is_none()) continue;
            Py_ssize_t at = std::min(index, PyList_Size(filters.ptr()));
            if (PyList_Insert(filters.ptr(), at, displaced.ptr()) < 0)
                throw py::error_already_set();
        }
        s.warnings.attr(TK_NAME("_filters_mutated"))();
    });
    step([&] {
        py::object events = ipython_events();
        if (!events) return;
        py::dict callbacks = events.attr(TK_NAME("callbacks"));
        for (auto [event, found] : callbacks) {
            if (!PyList_Check(found.ptr())) continue;
            for (py::handle callback : steal(PySequence_List(found.ptr())))
                if (owns(s, callback)) remove_from(found, callback);
        }
    });
    if (first) throw std::move(*first);
}

// The function objects the load puts in place, in a namespace named after
// the module they stand in for.
py::object stand_in(const Def& def, py::handle module, PyObject* real_name, py::handle real) {
    py::dict ns;
    ns["__name__"] = module.attr(TK_NAME("__name__"));
    ns[py::handle(real_name)] = real;
    return def.make(ns);
}

}  // namespace

// An entry at the front of a list (sys.meta_path) for the life of the scope;
// it is taken out by identity, wherever it has moved.
class ProcessHooks::FrontEntry {
  public:
    FrontEntry(py::handle list, py::handle entry)
        : list_(py::reinterpret_borrow<py::object>(list)),
          entry_(py::reinterpret_borrow<py::object>(entry)) {
        if (PyList_Insert(list_.ptr(), 0, entry_.ptr()) < 0) throw py::error_already_set();
    }
    ~FrontEntry() {
        PyObject* error = PyErr_GetRaisedException();
        try {
            remove_from(list_, entry_);
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(error);
    }
    FrontEntry(const FrontEntry&) = delete;
    FrontEntry& operator=(const FrontEntry&) = delete;

  private:
    py::object list_, entry_;
};

ProcessHooks::ProcessHooks() : state_(std::make_unique<State>()) {
    State& s = *state_;
    // Everything that runs Python code comes first: a Ctrl-C there leaves
    // nothing to undo.
    s.thread = PyThread_get_thread_ident();
    py::object main = py::module_::import("threading").attr("main_thread")();
    s.main = main.attr("ident").cast<unsigned long>() == s.thread;
    s.sys = py::module_::import("sys");
    s.threading = py::module_::import("threading");
    s.signal = py::module_::import("signal");
    s.warnings = py::module_::import("warnings");
    s.signal_function = s.signal.attr(TK_NAME("signal"));
    s.getsignal_function = s.signal.attr(TK_NAME("getsignal"));
    s.add_filter_function = s.warnings.attr(TK_NAME("_add_filter"));
    py::object c_signal_module = py::module_::import("_signal");
    s.c_signal = c_signal_module.attr(TK_NAME("signal"));
    s.c_getsignal = c_signal_module.attr(TK_NAME("getsignal"));
    for (auto [owner, name] :
         {std::pair{s.sys, TK_NAME("excepthook")}, std::pair{s.sys, TK_NAME("unraisablehook")},
          std::pair{s.threading, TK_NAME("excepthook")}})
        s.hooks.push_back({owner, name, owner.attr(name)});
    if (s.main)
        for (py::handle number : s.signal.attr(TK_NAME("valid_signals"))())
            note_handler(s, s.c_getsignal(number));

    s.deferrer = stand_in(Def("default_int_handler", held_interrupt).arg("signalnum").arg("frame"),
                          s.signal, TK_NAME("signal"), s.signal_function);
    py::object signal_stand_in =
        stand_in(Def("signal", held_signal).arg("signalnum").arg("handler"), s.signal,
                 TK_NAME("signal"), s.signal_function);
    py::object getsignal_stand_in = stand_in(Def("getsignal", held_getsignal).arg("signalnum"),
                                             s.signal, TK_NAME("getsignal"), s.getsignal_function);
    py::object add_filter_stand_in =
        stand_in(Def("_add_filter", noted_add_filter).varargs("item").kwonly("append"), s.warnings,
                 TK_NAME("_add_filter"), s.add_filter_function);
    py::dict watch_ns;
    watch_ns["__name__"] = "tavik.markets";
    py::object watch = ClassDef("ImportWatch")
                           .staticmethod(Def("find_spec", import_watch)
                                             .arg("fullname")
                                             .arg("path")
                                             .arg("target", py::none()))
                           .make(watch_ns);
    py::object meta_path = s.sys.attr(TK_NAME("meta_path"));

    // Each change from here on has its undo in place before it is made: the
    // members undo what was made, in reverse order, also when a later one
    // fails.
    active = &s;
    add_filter_swap_ =
        std::make_unique<AttrSwap>(s.warnings, TK_NAME("_add_filter"), add_filter_stand_in);
    if (s.main) {
        signal_swap_ = std::make_unique<AttrSwap>(s.signal, TK_NAME("signal"), signal_stand_in);
        getsignal_swap_ =
            std::make_unique<AttrSwap>(s.signal, TK_NAME("getsignal"), getsignal_stand_in);
    }
    watch_ = std::make_unique<FrontEntry>(meta_path, watch);
}

ProcessHooks::~ProcessHooks() {
    State& s = *state_;
    if (s.deferring) {
        // Only a C++ error inside import() leaves Ctrl-C held over.
        s.deferring = false;
        PyObject* error = PyErr_GetRaisedException();
        PyObject* sigint = sigint_number();
        PyObject* done = sigint ? PyObject_CallFunctionObjArgs(s.c_signal.ptr(), sigint,
                                                               s.program_sigint.ptr(), nullptr)
                                : nullptr;
        Py_XDECREF(done);
        Py_XDECREF(sigint);
        PyErr_Clear();
        PyErr_SetRaisedException(error);
    }
    watch_.reset();
    getsignal_swap_.reset();
    signal_swap_.reset();
    add_filter_swap_.reset();
    if (active == state_.get()) active = nullptr;
}

py::object ProcessHooks::import(const std::function<PyObject*()>& import_) {
    State& s = *state_;
    sample_hooks(s);
    if (s.main) {
        py::object sigint = steal(sigint_number());
        py::object handler = s.c_getsignal(sigint);
        // A SIGINT ignored, left to the system or not set from Python stays so.
        if (PyCallable_Check(handler.ptr())) {
            s.program_sigint = s.c_signal(sigint, s.deferrer);
            s.pending = false;
            s.deferring = true;
        }
    }
    PyObject* imported = import_();
    PyObject* error = imported ? nullptr : PyErr_GetRaisedException();
    py::object result = py::reinterpret_steal<py::object>(imported);

    auto keep = [&error] {
        PyObject* later = PyErr_GetRaisedException();
        if (!error) {
            error = later;
        } else if (later) {
            if (PyErr_GivenExceptionMatches(later, PyExc_KeyboardInterrupt) &&
                !PyErr_GivenExceptionMatches(error, PyExc_KeyboardInterrupt)) {
                PyException_SetContext(later, error);
                error = later;
            } else {
                Py_DECREF(later);
            }
        }
    };
    try {
        undo_dependency(s);
    } catch (py::error_already_set& e) {
        e.restore();
        keep();
    }
    if (s.deferring) {
        // signal.signal runs the handlers of signals that came meanwhile
        // first; one of the program's may raise, and the handler goes back
        // all the same.
        py::object sigint = steal(sigint_number());
        for (int attempt = 0; attempt < 100; ++attempt) {
            PyObject* done = PyObject_CallFunctionObjArgs(s.c_signal.ptr(), sigint.ptr(),
                                                          s.program_sigint.ptr(), nullptr);
            if (done) {
                Py_DECREF(done);
                break;
            }
            keep();
        }
        s.deferring = false;
        if (s.pending) {
            s.pending = false;
            // Ctrl-C as it came, to the program's handler.
            PyObject* raised =
                PyObject_CallMethod(s.signal.ptr(), "raise_signal", "O", sigint.ptr());
            if (raised)
                Py_DECREF(raised);
            else
                keep();
        }
        s.program_sigint = py::object();
    }
    if (error) {
        PyErr_SetRaisedException(error);
        throw py::error_already_set();
    }
    return result;
}

}  // namespace tavik::rt
