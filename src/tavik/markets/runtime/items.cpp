// Item assignment as a Python statement makes it.
#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::rt {

void set_item(py::handle target, py::handle key, py::handle value) {
    // The reference the statement's own evaluation stack holds on the target.
    py::object held = py::reinterpret_borrow<py::object>(target);
    if (PyObject_SetItem(held.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void set_item(py::handle target, const char* key, py::handle value) {
    set_item(target, py::str(key), value);
}

void set_item(py::handle target, const std::string& key, py::handle value) {
    set_item(target, py::str(key), value);
}

}  // namespace tavik::rt
