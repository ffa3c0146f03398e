// Whole-file replacement through a private temporary file, and reading a file
// that another process may remove at any moment.
#include <cerrno>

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

// The temporary file of one replacement: its descriptor, open until `write`
// closes it or hands it to a file object, and its path.
struct Temporary {
    py::object os;
    py::object fd;
    py::object path;
    bool fd_open = true;
};

// Makes the entries of `directory` durable, so that a rename into it survives
// a power loss. A file system that cannot sync a directory says EINVAL; the
// rename then stands as well as that file system lets it.
void sync_directory(const py::object& os, const py::object& directory) {
    py::object fd = os.attr("open")(directory, os.attr("O_RDONLY"));
    try {
        os.attr("fsync")(fd);
    } catch (py::error_already_set& e) {
        bool unsupported =
            e.matches(PyExc_OSError) && compare(e.value().attr("errno"), py::int_(EINVAL), Py_EQ);
        quietly([&] { os.attr("close")(fd); });
        if (!unsupported) throw;
        return;
    }
    os.attr("close")(fd);
}

// Creates the temporary file beside `path`, lets `write` fill it and make it
// durable, renames it over `path` and syncs the directory, so that neither
// the content nor the rename can be lost once the call has returned. On any
// error before the rename the descriptor (if still ours) is closed, the
// temporary file removed and the error passed on; an error syncing the
// directory passes on with the new file in place.
void replace_through_temporary(py::handle path, const std::function<void(Temporary&)>& write) {
    py::object os = py::module_::import("os");
    py::object os_path = os.attr("path");
    py::object directory = os_path.attr("dirname")(path);
    if (!truth(directory)) directory = py::str(".");
    py::object prefix = py::str(".") + os_path.attr("basename")(path) + py::str(".");
    auto [fd, tmp] =
        unpack_pair(py::module_::import("tempfile")
                        .attr("mkstemp")(py::arg("prefix") = prefix, py::arg("suffix") = ".tmp",
                                         py::arg("dir") = directory));
    Temporary t{os, fd, tmp};
    try {
        write(t);
        os.attr("replace")(tmp, path);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        if (t.fd_open) quietly([&] { os.attr("close")(fd); });
        quietly([&] { os.attr("unlink")(tmp); });
        throw;
    }
    sync_directory(os, directory);
}

// Hands the temporary file to `fill` as the file object `file` made on its
// descriptor, then flushes and fsyncs it before the object closes it.
void fill_file(Temporary& t, py::object file, const std::function<void(py::handle)>& fill) {
    t.fd_open = false;  // the file object closes it from here on
    with(file, [&](py::object f) {
        fill(f);
        f.attr("flush")();
        t.os.attr("fsync")(f.attr("fileno")());
    });
}

}  // namespace

void replace_file(const Call& c, py::handle path, const std::function<void(py::handle)>& fill) {
    replace_through_temporary(path, [&](Temporary& t) {
        fill_file(
            t,
            c.g(TK_NAME("open"))(t.fd, "w", py::arg("encoding") = "utf-8", py::arg("newline") = ""),
            fill);
    });
}

void replace_binary_file(const Call& c, py::handle path,
                         const std::function<void(py::handle)>& fill) {
    replace_through_temporary(
        path, [&](Temporary& t) { fill_file(t, c.g(TK_NAME("open"))(t.fd, "wb"), fill); });
}

py::object unless_vanished(const std::function<py::object()>& read) {
    try {
        return read();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return py::object();
    }
}

}  // namespace tavik::rt
