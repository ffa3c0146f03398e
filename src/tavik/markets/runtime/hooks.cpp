// The process's signal handlers, exception hooks, warnings filters and the
// callbacks of a running IPython shell, held while outside packages are
// imported and put back afterwards.
#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::rt {

namespace {

// The thread whose signal handlers are held, while a ProcessHooks made on the
// main thread lives; 0 otherwise. Only the main thread can install a handler.
unsigned long holding_thread = 0;

// signal.signal while the handlers are held: on the holding thread it installs
// nothing and answers the handler in place, as if the one asked for had been
// installed and at once put back; anywhere else, and once the hold has ended
// (a package may have kept this function under a name of its own), it is
// signal.signal.
py::object held_signal(Call& c) {
    if (holding_thread && PyThread_get_thread_ident() == holding_thread)
        return c.g(TK_NAME("getsignal"))(c[0]);
    return c.g(TK_NAME("signal"))(c[0], c[1]);
}

py::object sys_modules() { return py::reinterpret_borrow<py::object>(PyImport_GetModuleDict()); }

unsigned long main_thread_ident() {
    py::object main = py::module_::import("threading").attr("main_thread")();
    return main.attr("ident").cast<unsigned long>();
}

// The event manager of the IPython shell that runs the process (its
// `callbacks` dict and `unregister`), or an empty object when IPython is not
// loaded, no shell runs or the shell has no such manager.
py::object ipython_events() {
    PyObject* ipython = PyDict_GetItemWithError(sys_modules().ptr(), TK_NAME("IPython"));
    if (!ipython) {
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
        if (!callbacks || !PyDict_Check(callbacks.ptr()) || !hasattr(events, TK_NAME("unregister")))
            return {};
        return events;
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return {};
    }
}

// The callbacks of each event, as lists of their own.
py::dict callbacks_of(py::handle events) {
    py::dict taken;
    for (auto [event, callbacks] : py::dict(events.attr(TK_NAME("callbacks"))))
        taken[event] = steal(PySequence_List(callbacks.ptr()));
    return taken;
}

}  // namespace

ProcessHooks::ProcessHooks() : signal_(py::module_::import("signal")) {
    py::object getsignal = signal_.attr(TK_NAME("getsignal"));
    for (py::handle number : signal_.attr(TK_NAME("valid_signals"))()) {
        py::object handler = getsignal(number);
        if (!handler.is_none())
            handlers_.emplace_back(py::reinterpret_borrow<py::object>(number), handler);
    }
    py::object sys = py::module_::import("sys");
    py::object threading = py::module_::import("threading");
    for (auto [owner, name] :
         {std::pair{sys, TK_NAME("excepthook")}, std::pair{sys, TK_NAME("unraisablehook")},
          std::pair{threading, TK_NAME("excepthook")}})
        hooks_.push_back({owner, name, owner.attr(name)});

    warnings_ = py::module_::import("warnings");
    filters_ = steal(PySequence_List(warnings_.attr(TK_NAME("filters")).ptr()));

    // Without IPython loaded no shell runs, and a package that looks for one
    // would load all of IPython to find none: it finds IPython missing.
    events_ = ipython_events();
    if (events_) {
        callbacks_ = callbacks_of(events_);
    } else if (!contains(sys_modules(), TK_NAME("IPython"))) {
        if (PyDict_SetItem(sys_modules().ptr(), TK_NAME("IPython"), Py_None) < 0)
            throw py::error_already_set();
        ipython_kept_out_ = true;
    }

    if (PyThread_get_thread_ident() == main_thread_ident()) {
        signal_function_ = signal_.attr(TK_NAME("signal"));
        py::dict ns;
        ns["__name__"] = signal_.attr(TK_NAME("__name__"));
        ns["signal"] = signal_function_;
        ns["getsignal"] = getsignal;
        py::object held = Def("signal", held_signal).arg("signalnum").arg("handler").make(ns);
        holding_thread = PyThread_get_thread_ident();
        signal_.attr(TK_NAME("signal")) = held;
    }
}

ProcessHooks::~ProcessHooks() {
    // restore() ends the hold; this only covers a C++ error before it.
    if (signal_function_ && holding_thread) {
        holding_thread = 0;
        PyObject_SetAttr(signal_.ptr(), TK_NAME("signal"), signal_function_.ptr());
        PyErr_Clear();
    }
}

void ProcessHooks::restore(const std::vector<py::object>& own_filters) {
    // Each step is taken even when one before it failed (a second Ctrl-C
    // while a callback is unregistered); the first error passes on.
    std::optional<py::error_already_set> first;
    auto step = [&](auto&& body) {
        try {
            body();
        } catch (py::error_already_set& e) {
            if (!first) first = std::move(e);
        }
    };

    step([&] {
        if (!signal_function_ || !holding_thread) return;
        holding_thread = 0;
        signal_.attr(TK_NAME("signal")) = signal_function_;
    });
    step([&] {
        py::object getsignal = signal_.attr(TK_NAME("getsignal"));
        for (const auto& [number, handler] : handlers_)
            if (!getsignal(number).is(handler)) signal_.attr(TK_NAME("signal"))(number, handler);
    });
    step([&] {
        for (const Hook& hook : hooks_)
            if (!py::object(hook.owner.attr(hook.name)).is(hook.value))
                if (PyObject_SetAttr(hook.owner.ptr(), hook.name, hook.value.ptr()) < 0)
                    throw py::error_already_set();
    });
    step([&] {
        // The process's filters, behind those of our own: an own filter that
        // equals one of the process's takes its place, as filterwarnings does.
        py::list filters;
        for (auto own = own_filters.rbegin(); own != own_filters.rend(); ++own)
            if (!contains(filters, *own)) filters.append(*own);
        for (py::handle filter : filters_)
            if (!contains(filters, filter)) filters.append(filter);
        py::object current = warnings_.attr(TK_NAME("filters"));
        if (PyList_SetSlice(current.ptr(), 0, PY_SSIZE_T_MAX, filters.ptr()) < 0)
            throw py::error_already_set();
        warnings_.attr(TK_NAME("_filters_mutated"))();
    });
    step([&] {
        if (!ipython_kept_out_) return;
        ipython_kept_out_ = false;
        py::object modules = sys_modules();
        PyObject* entry = PyDict_GetItemWithError(modules.ptr(), TK_NAME("IPython"));
        if (!entry && PyErr_Occurred()) throw py::error_already_set();
        if (entry == Py_None && PyDict_DelItem(modules.ptr(), TK_NAME("IPython")) < 0)
            throw py::error_already_set();
    });
    step([&] {
        if (!events_) return;
        py::object unregister = events_.attr(TK_NAME("unregister"));
        for (auto [event, callbacks] : callbacks_of(events_)) {
            py::object before = callbacks_.attr("get")(event, py::tuple());
            for (py::handle callback : callbacks)
                if (!contains(before, callback)) unregister(event, callback);
        }
    });
    if (first) throw std::move(*first);
}

}  // namespace tavik::rt
