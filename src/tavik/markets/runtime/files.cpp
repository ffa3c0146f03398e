// Whole-file replacement through a private temporary file.
#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::rt {

namespace {

// Runs `step`, ignoring an OSError it raises: cleanup after a failed write
// must not hide the error that made it necessary.
template <class F>
void quietly(F&& step) {
    try {
        step();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

}  // namespace

void replace_file(const Call& c, py::handle path, const std::function<void(py::handle)>& fill) {
    py::object os = py::module_::import("os");
    py::object os_path = os.attr("path");
    py::object directory = os_path.attr("dirname")(path);
    if (!truth(directory)) directory = py::str(".");
    py::object prefix = py::str(".") + os_path.attr("basename")(path) + py::str(".");
    auto [fd, tmp] =
        unpack_pair(py::module_::import("tempfile")
                        .attr("mkstemp")(py::arg("prefix") = prefix, py::arg("suffix") = ".tmp",
                                         py::arg("dir") = directory));
    bool fd_owned = false;
    try {
        py::object file =
            c.g(TK_NAME("open"))(fd, "w", py::arg("encoding") = "utf-8", py::arg("newline") = "");
        fd_owned = true;
        with(file, [&](py::object f) { fill(f); });
        os.attr("replace")(tmp, path);
    } catch (py::error_already_set&) {
        if (!fd_owned) quietly([&] { os.attr("close")(fd); });
        quietly([&] { os.attr("unlink")(tmp); });
        throw;
    }
}

}  // namespace tavik::rt
