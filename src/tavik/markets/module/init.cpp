// The entry point of tavik.markets: a hand-written multi-phase module
// definition with a creation and an execution step.
//
// The module can be loaded once per process. The creation step refuses any
// interpreter but the one that first loaded it, and hands out the module that
// is already loaded; the execution step runs the start-up sections once.
#include <cstdio>

#include "tavik/markets/module/startup.hpp"

namespace {

namespace py = pybind11;

// Kept outside the module object: which interpreter owns the module, and the
// module whose execution step has begun (a strong reference while set).
int64_t owning_interpreter = -1;
PyObject* loaded_module = nullptr;

PyObject* spec_attr_into(PyObject* spec, PyObject* ns, const char* from, const char* to,
                         bool allow_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        return Py_None;  // a missing attribute is skipped
    }
    int rc = 0;
    if (allow_none || value != Py_None) rc = PyDict_SetItemString(ns, to, value);
    Py_DECREF(value);
    return rc < 0 ? nullptr : Py_None;
}

PyObject* markets_create(PyObject* spec, PyModuleDef*) {
    PyInterpreterState* interp = PyInterpreterState_Get();
    int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1 && PyErr_Occurred()) return nullptr;
    // The module (and the pybind11 layer under it) runs in the main interpreter
    // only: its numeric dependencies do not support sub-interpreters, and
    // pybind11 must not be initialised in one. Nothing is touched before this.
    if (interp != PyInterpreterState_Main() ||
        (owning_interpreter != -1 && owning_interpreter != id)) {
        PyErr_SetString(
            PyExc_ImportError,
            "Interpreter change detected - this module can only be loaded into one interpreter per "
            "process.");
        return nullptr;
    }
    owning_interpreter = id;
    if (loaded_module) return Py_NewRef(loaded_module);

    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    PyObject* ns = PyModule_GetDict(module);
    if (!spec_attr_into(spec, ns, "loader", "__loader__", true) ||
        !spec_attr_into(spec, ns, "origin", "__file__", true) ||
        !spec_attr_into(spec, ns, "parent", "__package__", true) ||
        !spec_attr_into(spec, ns, "submodule_search_locations", "__path__", false)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

// The running interpreter must be the 3.12 this module is built for; another
// minor version only gets a warning, as for any compiled module.
int check_version() {
    const char* running = Py_GetVersion();
    int major = 0, minor = 0;
    if (std::sscanf(running, "%d.%d", &major, &minor) == 2 && major == 3 && minor == 12) return 0;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  3, 12, "tavik.markets", "does not match", major, minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

int markets_exec(PyObject* module) {
    if (loaded_module) {
        if (loaded_module == module) return 0;
        PyErr_SetString(
            PyExc_RuntimeError,
            "Module 'markets' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    loaded_module = Py_NewRef(module);
    if (check_version() < 0) {
        Py_CLEAR(loaded_module);
        return -1;
    }
    try {
        tavik::rt::ready_function_type();
    } catch (py::error_already_set& e) {
        e.restore();
        Py_CLEAR(loaded_module);
        return -1;
    }
    if (!tavik::markets::run_startup(py::reinterpret_borrow<py::module_>(module))) {
        Py_CLEAR(loaded_module);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot markets_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(markets_create)},
    {Py_mod_exec, reinterpret_cast<void*>(markets_exec)},
    {0, nullptr},
};

PyMethodDef markets_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef markets_def = {
    PyModuleDef_HEAD_INIT,
    "markets",        // m_name
    nullptr,          // m_doc
    0,                // m_size
    markets_methods,  // m_methods
    markets_slots,    // m_slots
    nullptr,          // m_traverse
    nullptr,          // m_clear
    nullptr,          // m_free
};

}  // namespace

PyMODINIT_FUNC PyInit_markets(void) { return PyModuleDef_Init(&markets_def); }
