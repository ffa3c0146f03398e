// Module start-up statements, imports and exception helpers.
#include <algorithm>

#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::rt {

// --- errors --------------------------------------------------------------------

void set_error_from_current_exception() {
    // Rethrows the exception being handled so the clauses below can sort it by type; outside a
    // catch block `throw;` calls std::terminate. The pybind11 types and bad_alloc come before
    // std::exception because they derive from it and would otherwise all become SystemError.
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

namespace detail {

py::object with_enter(py::handle manager, py::object& exit) {
    // The methods are looked up on the type, as the statement does, so an instance attribute named
    // __enter__ is ignored and the function found is called with the manager as its first
    // argument.
    py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())));
    py::object enter = getattr_opt(type, TK_NAME("__enter__"));
    if (!enter) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw py::error_already_set();
    }
    // __exit__ is found before __enter__ runs, so a manager lacking it raises TypeError without
    // having been entered.
    exit = getattr_opt(type, TK_NAME("__exit__"));
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed "
                     "__exit__ method)",
                     Py_TYPE(manager.ptr())->tp_name);
        throw py::error_already_set();
    }
    return enter(manager);
}

bool with_exit_on_error(py::handle manager, const py::object& exit,
                        const py::error_already_set& e) {
    // While __exit__ runs, the body's error is the handled one, so anything __exit__ raises gets
    // it as its __context__; the traceback is passed as None when the error carries none.
    Handling handling(e);
    py::object tb =
        e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
    return truth(exit(manager, e.type(), e.value(), tb));
}

}  // namespace detail

bool is_exception(const py::error_already_set& e) {
    // KeyboardInterrupt, SystemExit and GeneratorExit derive from BaseException alone, so they
    // answer false here.
    return PyErr_GivenExceptionMatches(e.type().ptr(), PyExc_Exception);
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

void raise(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

void raise_from(PyObject* type, py::handle message, const py::error_already_set& cause) {
    // The exception is made by calling the type with the message alone, so the type must accept
    // one positional argument.
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    // Inside `except ... as e:` the cause is also the exception being handled,
    // hence the context. PyErr_SetObject would replace that context with
    // whatever the caller is handling; the exception is raised as it stands.
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.value().ptr()));  // sets __suppress_context__
    // Each setter takes over one reference, so each gets a new one of its own from Py_NewRef.
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.value().ptr()));
    // PyErr_SetRaisedException takes over the reference, so release() stops the py::object from
    // dropping it a second time.
    PyErr_SetRaisedException(exc.release().ptr());
    throw py::error_already_set();
}

// `saved_` owns the reference PyErr_GetHandledException returns, null when nothing is being
// handled.
Handling::Handling(const py::error_already_set& e) : saved_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(e.value().ptr());
}

Handling::~Handling() {
    // The saved reference is dropped only after the restore; Py_XDECREF accepts the null of an
    // empty state.
    PyErr_SetHandledException(saved_);
    Py_XDECREF(saved_);
}

// --- imports -------------------------------------------------------------------

py::object import_name(py::handle module, PyObject* name) {
    PyObject* v = PyObject_GetAttr(module.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    // Only AttributeError falls through to the submodule search; any other error of the lookup
    // passes on as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // As the host does: a submodule already in sys.modules also satisfies it.
    PyObject* pkgname = PyObject_GetAttrString(module.ptr(), "__name__");
    // Without a str `__name__` no submodule name can be built, so the plain ImportError is raised.
    if (!pkgname || !PyUnicode_Check(pkgname)) {
        Py_XDECREF(pkgname);
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%U'", name);
        throw py::error_already_set();
    }
    // For a package "pkg" and name "sub" this looks up "pkg.sub" in sys.modules;
    // PyImport_GetModule reads it without importing anything.
    PyObject* fullname = PyUnicode_FromFormat("%U.%U", pkgname, name);
    if (fullname) {
        PyObject* sub = PyImport_GetModule(fullname);
        Py_DECREF(fullname);
        if (sub) {
            Py_DECREF(pkgname);
            return py::reinterpret_steal<py::object>(sub);
        }
    }
    // Clears whatever the formatting or the lookup left pending, so the ImportError below is the
    // one raised.
    PyErr_Clear();
    // A module without a file, or an object that is no module, gets "unknown location" in the
    // message.
    PyObject* path =
        PyModule_Check(module.ptr()) ? PyModule_GetFilenameObject(module.ptr()) : nullptr;
    if (!path) PyErr_Clear();
    PyObject* err;
    if (path)
        err = PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, pkgname, path);
    else
        err =
            PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name, pkgname);
    // When the message cannot be formatted, the formatting error stays pending and is the one
    // thrown.
    if (err) {
        PyErr_SetImportError(err, pkgname, path);
        Py_DECREF(err);
    }
    Py_XDECREF(path);
    Py_DECREF(pkgname);
    throw py::error_already_set();
}

// --- ModuleInit ------------------------------------------------------------------

namespace {

// A hook registered once per process for a module whose load may run more
// than once. Entries live as long as the process, as the registrations do.
struct OnceHook {
    // Entries are told apart by this flag, the module's name and the hook's name together.
    bool at_exit;
    std::string module, name;
    Body body;
    // Replaced by each load, so the hook always reaches the newest module while it lives.
    PyObject* module_ref = nullptr;  // a weak reference to the latest load's module
    PyObject* function = nullptr;    // the function registered
    // Set once registration succeeded, or once the function is found in threading's list after a
    // failed one.
    bool registered = false;
};

std::vector<OnceHook*>& once_hooks() {
    // Never deleted, so no destructor runs at process exit and exit hooks that run late still find
    // their entries.
    static auto* hooks = new std::vector<OnceHook*>;
    return *hooks;
}

// The body of every registered hook: its own body, on the namespace of the
// latest load's module.
py::object run_once_hook(Call& c) {
    for (OnceHook* hook : once_hooks()) {
        // Every hook shares this body; the function object being called tells which entry is
        // meant.
        if (hook->function != c.function) continue;
        py::object module =
            py::reinterpret_borrow<py::object>(PyWeakref_GetObject(hook->module_ref));
        // A dead weak reference answers None, and then the hook does nothing.
        if (module.is_none()) return py::none();
        // The body runs with the live module's dictionary as its globals, so its name lookups read
        // that load's state.
        Call on_module{c.argv, c.argc, PyModule_GetDict(module.ptr()), c.function};
        return hook->body(on_module);
    }
    return py::none();
}

// True when `function` is in threading's list of exit hooks.
bool in_threading_exit_hooks(py::handle function) {
    py::object hooks = getattr_opt(py::module_::import("threading"), TK_NAME("_threading_atexits"));
    // A missing or non-list attribute counts as not registered.
    if (!hooks || !PyList_Check(hooks.ptr())) return false;
    for (py::handle call : hooks) {
        py::object registered = getattr_opt(call, TK_NAME("func"));
        if (registered && registered.is(function)) return true;
    }
    return false;
}

}  // namespace

void ModuleInit::at_exit(const char* name, Body body, Loc loc) {
    once_per_process(true, name, body, loc);
}

void ModuleInit::at_fork_in_child(const char* name, Body body, Loc loc) {
    once_per_process(false, name, body, loc);
}

void ModuleInit::once_per_process(bool at_exit, const char* name, Body body, Loc loc) {
    loc_ = loc;
    py::object module_name = module_.attr("__name__");
    std::string module = module_name.cast<std::string>();
    OnceHook* hook = nullptr;
    for (OnceHook* h : once_hooks())
        if (h->at_exit == at_exit && h->module == module && h->name == name) hook = h;
    if (!hook) {
        hook = new OnceHook{at_exit, module, name, body};
        once_hooks().push_back(hook);
    }
    PyObject* ref = PyWeakref_NewRef(module_.ptr(), nullptr);
    if (!ref) throw py::error_already_set();
    // Py_XSETREF drops the previous load's weak reference after installing the new one.
    Py_XSETREF(hook->module_ref, ref);
    hook->body = body;
    // Registration happens once per process; later loads only refresh the module reference and the
    // body.
    if (hook->registered) return;
    if (!hook->function) {
        // The function's globals hold only `__name__`, so its `__module__` is right while it keeps
        // no load's namespace alive.
        py::dict own;
        own["__name__"] = module_name;
        hook->function = Def(name, run_once_hook).make(own).release().ptr();
    }
    py::handle function(hook->function);
    try {
        if (at_exit)
            py::module_::import("threading").attr("_register_atexit")(function);
        else
            py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                                   function);
    } catch (py::error_already_set&) {
        // threading's registration is Python code: a Ctrl-C may end it once
        // the hook is in its list.
        if (at_exit) {
            try {
                // Errors of this check are swallowed so that the registration's own error is the
                // one rethrown.
                hook->registered = in_threading_exit_hooks(function);
            } catch (py::error_already_set&) {
            }
        }
        throw;
    }
    hook->registered = true;
}

namespace {

// The locks made anew in a forked child: (weak reference to the owner, the
// attribute, whether reentrant), deliberately leaked. Entries of owners gone
// are dropped as the list grows, and in each child.
PyObject* renewed_locks = nullptr;
// The list's length after its last pruning; it sets when the list is next pruned.
Py_ssize_t live_after_pruning = 0;

py::object new_lock(bool reentrant) {
    return py::module_::import("threading").attr(reentrant ? "RLock" : "Lock")();
}

void prune_renewed_locks() {
    py::list live;
    for (py::handle entry : py::reinterpret_borrow<py::list>(renewed_locks))
        if (PyWeakref_GetObject(PyTuple_GET_ITEM(entry.ptr(), 0)) != Py_None) live.append(entry);
    // The list is emptied and refilled in place, so the object that renewed_locks points at stays
    // the same.
    if (PyList_SetSlice(renewed_locks, 0, PY_SSIZE_T_MAX, live.ptr()) < 0)
        throw py::error_already_set();
    live_after_pruning = PyList_GET_SIZE(renewed_locks);
}

py::object renew_locks_in_child(Call&) {
    py::list entries = py::reinterpret_borrow<py::list>(renewed_locks);
    for (py::handle entry : entries) {
        py::object owner = py::reinterpret_borrow<py::object>(
            PyWeakref_GetObject(PyTuple_GET_ITEM(entry.ptr(), 0)));
        if (owner.is_none()) continue;
        try {
            // Entries store Py_True or Py_False, so identity tells whether the lock is reentrant.
            py::object lock = new_lock(PyTuple_GET_ITEM(entry.ptr(), 2) == Py_True);
            if (PyObject_SetAttr(owner.ptr(), PyTuple_GET_ITEM(entry.ptr(), 1), lock.ptr()) < 0)
                throw py::error_already_set();
        } catch (py::error_already_set& e) {
            // An owner that refuses the attribute keeps what it has; the
            // others are renewed all the same.
            if (!is_exception(e)) throw;
        }
    }
    prune_renewed_locks();
    return py::none();
}

}  // namespace

void lock_renewed_in_child(py::handle owner, PyObject* name, bool reentrant) {
    if (!renewed_locks) {
        py::dict own;
        own["__name__"] = "tavik.markets";
        py::object hook = Def("_renew_locks_in_child", renew_locks_in_child).make(own);
        py::list list;
        py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = hook);
        // The list is published only after the fork hook registered, so a failed registration
        // leaves it null and the next call tries again.
        renewed_locks = list.release().ptr();
    }
    py::object lock = new_lock(reentrant);
    if (PyObject_SetAttr(owner.ptr(), name, lock.ptr()) < 0) throw py::error_already_set();
    PyObject* ref = PyWeakref_NewRef(owner.ptr(), nullptr);
    if (!ref) {
        // TypeError means the owner takes no weak reference; it keeps its lock but is never
        // renewed.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    py::object entry = steal(PyTuple_Pack(3, ref, name, reentrant ? Py_True : Py_False));
    Py_DECREF(ref);
    // The list is pruned when it reaches max(64, twice the live count): after a prune leaving 40
    // entries, at 80; after one leaving 10, at 64.
    if (PyList_GET_SIZE(renewed_locks) >= std::max<Py_ssize_t>(64, 2 * live_after_pruning))
        prune_renewed_locks();
    if (PyList_Append(renewed_locks, entry.ptr()) < 0) throw py::error_already_set();
}

void ModuleInit::bind_lock(const char* name, bool reentrant, Loc loc) {
    loc_ = loc;
    py::str key(name);
    lock_renewed_in_child(module_, key.ptr(), reentrant);
}

ModuleInit::ModuleInit(py::module_ module)
    : module_(std::move(module)), ns_(module_.attr("__dict__")), loc_(Loc::current()) {}

void ModuleInit::at(Loc loc) { loc_ = loc; }

void ModuleInit::bind(const char* name, py::object value, Loc loc) {
    loc_ = loc;
    if (PyDict_SetItemString(ns_.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

py::object ModuleInit::get(const char* name, Loc loc) const {
    loc_ = loc;
    // Reads the module namespace alone, with no fallback to builtins.
    PyObject* v = PyDict_GetItemString(ns_.ptr(), name);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

PyObject* ModuleInit::import_level(const char* name, PyObject* fromlist, int level) {
    auto run = [&]() -> PyObject* {
        // The module namespace is passed as globals so that a relative import resolves against
        // this module's package.
        PyObject* m = PyImport_ImportModuleLevel(name, ns_.ptr(), nullptr, fromlist, level);
        if (!m || fromlist) return m;
        // `import a.b.c` binds the top package; `as x` the named module.
        Py_DECREF(m);
        return PyImport_ImportModule(name);
    };
    // Both paths answer a new reference, or null with the error pending; errors from the hooks are
    // restored to keep that contract.
    if (!hooks_) return run();
    try {
        return hooks_->import(run).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

py::object ModuleInit::import(const char* dotted, Loc loc) {
    loc_ = loc;
    return steal(import_level(dotted, nullptr, 0));
}

void ModuleInit::import_as(const char* dotted, const char* name, Loc loc) {
    py::object m = import(dotted, loc);
    bind(name, m, loc);
}

void ModuleInit::from_import(const char* dotted, std::initializer_list<const char*> names,
                             Loc loc) {
    loc_ = loc;
    py::list fromlist;
    // Naming the items in the fromlist lets the import machinery import submodules of that name
    // before they are read.
    for (const char* n : names) fromlist.append(py::str(n));
    PyObject* m = import_level(dotted, fromlist.ptr(), 0);
    if (!m) throw py::error_already_set();
    py::object mod = py::reinterpret_steal<py::object>(m);
    // Names are bound in order, so a name that fails leaves the ones before it bound.
    for (const char* n : names) {
        py::str key(n);
        bind(n, import_name(mod, key.ptr()), loc);
    }
}

void ModuleInit::from_relative_import(const char* relative, const std::vector<const char*>& names,
                                      Loc loc) {
    loc_ = loc;
    py::list fromlist;
    for (const char* n : names) fromlist.append(py::str(n));
    PyObject* m = import_level(relative, fromlist.ptr(), 1);
    if (!m) throw py::error_already_set();
    py::object mod = py::reinterpret_steal<py::object>(m);
    for (const char* n : names) {
        py::str key(n);
        bind(n, import_name(mod, key.ptr()), loc);
    }
}

py::object ModuleInit::def(const Def& def, Loc loc) {
    loc_ = loc;
    py::object f = def.make(ns_);
    bind(def.name().c_str(), f, loc);
    return f;
}

py::object ModuleInit::cls(const ClassDef& cls, Loc loc) {
    loc_ = loc;
    py::object c = cls.make(ns_);
    // The class is bound under the `__name__` its metaclass gave it.
    bind(py::str(c.attr("__name__")).cast<std::string>().c_str(), c, loc);
    return c;
}

void ModuleInit::filterwarnings(const char* action, const py::dict& settings, Loc loc) {
    at(loc);
    py::object warnings = py::module_::import("warnings");
    warnings.attr("filterwarnings")(action, **settings);
}

void ModuleInit::add_traceback(const char* funcname) const {
    // The same entry the host adds for a frame: the failing step's name, at the
    // file and line of the statement.
    _PyTraceback_Add(funcname, loc_.file_name(), static_cast<int>(loc_.line()));
}

}  // namespace tavik::rt
