// The US index snapshot from yfinance and the Hong Kong index snapshot from
// the LongPort quote context: YFinanceIndexProvider (yfinance_snapshot.cpp)
// and LongPortIndexProvider (longport_snapshot.cpp). Both are defined by
// register_yfinance_longport_snapshot_providers, declared in module/startup.hpp.
#pragma once

#include <utility>

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::yflp_snapshot {

using rt::steal;
using rt::truth;

// Defines LongPortIndexProvider (longport_snapshot.cpp).
void define_longport_index_provider(rt::ModuleInit& s);

// The text form of every 时间 cell.
inline constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";

// float(value)
inline double as_double(py::handle value) {
    py::object f = steal(PyNumber_Float(value.ptr()));
    return PyFloat_AS_DOUBLE(f.ptr());
}

// round(value, digits) on a float: the host's correctly rounded result, ties
// to even on the stored double.
inline py::object rounded(double value, int digits) {
    return steal(PyObject_CallMethod(py::float_(value).ptr(), "__round__", "i", digits));
}

// `first, second = value` with the host's errors.
inline std::pair<py::object, py::object> unpack_pair(py::handle value) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = steal(it);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = steal(item);
    }
    if (PyObject* extra = PyIter_Next(iter.ptr())) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(items[0]), std::move(items[1])};
}

}  // namespace tavik::markets::yflp_snapshot
