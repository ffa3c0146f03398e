// Attributes of outside packages swapped for the length of a call, and the
// prints of a package sent to the caller's log meanwhile.
#include <map>
#include <utility>

#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::rt {

namespace {

// One swapped attribute: how many scopes hold it, what it held before (null:
// nothing) and what the swap put in. The references are owned and dropped by
// the last scope; the map itself lives as long as the process.
struct Swapped {
    int holders = 0;
    PyObject* owner = nullptr;
    PyObject* before = nullptr;
    PyObject* value = nullptr;
};

std::map<std::pair<PyObject*, PyObject*>, Swapped>& swaps() {
    static auto* all = new std::map<std::pair<PyObject*, PyObject*>, Swapped>();
    return *all;
}

// print(*args, sep=" ", end="\n", file=None, flush=False) of a package whose
// prints go to the log: a print to a file named in the call still goes there.
py::object logged_print(Call& c) {
    // Slots in CPython's order: positional, keyword-only, then *args.
    py::handle package = c[0], sep = c[1], end = c[2], file = c[3], flush = c[4], args = c[5];
    if (!file.is_none()) {
        py::object print = py::module_::import("builtins").attr("print");
        steal(PyObject_Call(print.ptr(), args.ptr(),
                            kw("sep", sep, "end", end, "file", file, "flush", flush).ptr()));
        return py::none();
    }
    py::list parts;
    for (py::handle arg : args) parts.append(text_of(arg));
    py::object line = (sep.is_none() ? py::str(" ") : py::str(sep)).attr("join")(parts);
    c.g(TK_NAME("log")).attr("debug")("%s: %s", package, line);
    return py::none();
}

}  // namespace

AttrSwap::AttrSwap(py::handle owner, PyObject* name, py::handle value) : key_(owner.ptr(), name) {
    auto found = swaps().find(key_);
    if (found != swaps().end()) {
        ++found->second.holders;
        return;
    }
    py::object before = getattr_opt(owner, name);
    if (PyObject_SetAttr(owner.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
    swaps()[key_] = Swapped{1, Py_NewRef(owner.ptr()), before ? before.release().ptr() : nullptr,
                            Py_NewRef(value.ptr())};
}

AttrSwap::~AttrSwap() {
    auto found = swaps().find(key_);
    if (found == swaps().end() || --found->second.holders > 0) return;
    Swapped swap = found->second;
    swaps().erase(found);
    PyObject* error = PyErr_GetRaisedException();
    // Something that replaced the attribute meanwhile keeps its value.
    PyObject* now = PyObject_GetAttr(swap.owner, key_.second);
    if (now == swap.value) {
        if (swap.before)
            PyObject_SetAttr(swap.owner, key_.second, swap.before);
        else
            PyObject_DelAttr(swap.owner, key_.second);
    }
    Py_XDECREF(now);
    PyErr_Clear();
    PyErr_SetRaisedException(error);
    Py_DECREF(swap.owner);
    Py_XDECREF(swap.before);
    Py_DECREF(swap.value);
}

bool AttrSwap::held(py::handle owner, PyObject* name) {
    return swaps().count({owner.ptr(), name}) > 0;
}

PrintsLogged::PrintsLogged(const Call& c, const char* package) {
    py::object print = Def("print", logged_print)
                           .arg("package")
                           .varargs()
                           .kwonly("sep", py::none())
                           .kwonly("end", py::none())
                           .kwonly("file", py::none())
                           .kwonly("flush", py::bool_(false))
                           .make(c.globals);
    print = py::module_::import("functools").attr("partial")(print, package);
    py::str name(package), prefix(std::string(package) + ".");
    py::dict modules = steal(PyDict_Copy(PyImport_GetModuleDict())).cast<py::dict>();
    for (auto [key, module] : modules) {
        if (!PyUnicode_Check(key.ptr()) || module.is_none()) continue;
        Py_ssize_t starts = PyUnicode_Tailmatch(key.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (starts < 0) throw py::error_already_set();
        if (!starts && !rt::compare(key, name, Py_EQ)) continue;
        // A module with a print of its own keeps it.
        if (hasattr(module, TK_NAME("print")) && !AttrSwap::held(module, TK_NAME("print")))
            continue;
        swaps_.emplace_back(std::make_unique<AttrSwap>(module, TK_NAME("print"), print));
    }
}

}  // namespace tavik::rt
