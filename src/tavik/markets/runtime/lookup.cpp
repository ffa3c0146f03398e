// Name and attribute lookups with Python's own semantics: module state
// rebinding, optional attributes and imports deferred to call time.
#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::rt {

void Call::set(PyObject* name, py::handle value) const {
    if (PyDict_SetItem(globals, name, value.ptr()) < 0) throw py::error_already_set();
}

py::object getattr_opt(py::handle obj, PyObject* name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

bool hasattr(py::handle obj, PyObject* name) { return static_cast<bool>(getattr_opt(obj, name)); }

py::object import_from(const char* dotted, PyObject* name) {
    py::object fromlist = py::make_tuple(py::handle(name));
    PyObject* m = PyImport_ImportModuleLevel(dotted, nullptr, nullptr, fromlist.ptr(), 0);
    if (!m) throw py::error_already_set();
    return import_name(py::reinterpret_steal<py::object>(m), name);
}

}  // namespace tavik::rt
