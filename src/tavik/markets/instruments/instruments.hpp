// Shared by the instrument-code, OHLC entry-point, TDX bar and EastMoney
// routines of instruments/: small Python-semantics helpers. The register_*
// functions of this folder are declared in module/startup.hpp.
#pragma once

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::instruments {

inline py::object steal(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// str(value): always an exact str, as the builtin gives it.
inline py::object text_of(py::handle value) { return steal(PyObject_Str(value.ptr())); }

// str(value).strip()
inline py::object stripped_text(py::handle value) { return text_of(value).attr(TK_NAME("strip"))(); }

inline bool truth(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// a == b, by Python's equality.
inline bool same(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `from <module> import <name>` at call time, through the import machinery.
inline py::object import_from(const char* module, PyObject* name) {
    py::object fromlist = py::make_tuple(py::reinterpret_borrow<py::object>(name));
    py::object mod = steal(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    return rt::import_name(mod, name);
}

// True when the caught exception `e` is an instance of `type` (an `except type:` clause).
inline bool matches(const py::error_already_set& e, PyObject* type) {
    return PyErr_GivenExceptionMatches(e.type().ptr(), type);
}

}  // namespace tavik::markets::instruments
