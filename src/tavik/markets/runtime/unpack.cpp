// Sequence unpacking with the interpreter's own errors.
#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::rt {

// Returns exactly n items and raises the same errors as Python's own unpacking. An exact tuple of
// size n is borrowed item by item with no iteration; anything else, such as a list or a tuple
// subclass, goes through its iterator.
std::vector<py::object> unpack(py::handle value, Py_ssize_t n) {
    PyObject* v = value.ptr();
    if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == n) {
        std::vector<py::object> out;
        out.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            out.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v, i)));
        return out;
    }
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only an object that is not iterable at all gets the unpacking text;
        // an error raised by a real __iter__ passes unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            // Early exhaustion gives the interpreter's count: n=3 from [1, 2] reports "expected 3,
            // got 2". An error raised by the iterator itself passes through unchanged.
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError,
                             "not enough values to unpack (expected %zd, got %zd)", n, i);
            throw py::error_already_set();
        }
        out.push_back(py::reinterpret_steal<py::object>(item));
    }
    // One more item is pulled to detect a surplus, and nothing beyond it is consumed.
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        throw py::error_already_set();
    }
    // A null from the extra pull may be an iterator error rather than a clean end.
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// A two-item unpack with the same errors, for example "too many values to unpack (expected 2)".
std::pair<py::object, py::object> unpack_pair(py::handle value) {
    std::vector<py::object> items = unpack(value, 2);
    return {std::move(items[0]), std::move(items[1])};
}

}  // namespace tavik::rt
