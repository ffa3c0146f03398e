// Daily index history of the US indices from yfinance and of the Hong Kong
// indices from LongPort candlesticks: YFinanceIndexHistoryProvider
// (yfinance_history.cpp) and LongPortIndexHistoryProvider (longport_history.cpp).
// Both are defined by register_yfinance_longport_history_providers, declared in
// module/startup.hpp.
#pragma once

#include <utility>

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::yflp_history {

using rt::steal;
using rt::truth;

// Defines LongPortIndexHistoryProvider (longport_history.cpp).
void define_longport_index_history_provider(rt::ModuleInit& s);

// The text form of every 日期 cell.
inline constexpr const char* kDateFormat = "%Y-%m-%d";

// The frame of the last `days` records, numbered from 0:
// pd.DataFrame(records).tail(days).reset_index(drop=True)
inline py::object last_days_frame(const rt::Call& c, py::handle records, py::handle days) {
    py::object frame = c.g(TK_NAME("pd")).attr(TK_NAME("DataFrame"))(records);
    return frame.attr(TK_NAME("tail"))(days).attr(TK_NAME("reset_index"))(py::arg("drop") = true);
}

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

}  // namespace tavik::markets::yflp_history
