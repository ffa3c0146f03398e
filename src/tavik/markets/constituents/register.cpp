// Start-up of the constituent-list functions, in section 7 after the
// constituent tables, and the steps the pieces share.
#include "tavik/markets/constituents/constituents.hpp"

namespace tavik::markets {

namespace constituents {

void write_cache_csv(const rt::Call& c, py::handle table, py::handle path) {
    py::object os = c.g(TK_NAME("os"));
    py::object directory = os_path(c).attr(TK_NAME("dirname"))(path);
    py::object base = os_path(c).attr(TK_NAME("basename"))(path);
    py::tuple made = py::module_::import("tempfile")
                         .attr("mkstemp")(py::arg("prefix") = fstr(".", base),
                                          py::arg("suffix") = ".tmp", py::arg("dir") = directory);
    py::object tmp = made[1];
    try {
        os.attr(TK_NAME("close"))(made[0]);
        table.attr("to_csv")(tmp, py::arg("index") = false);
        os.attr(TK_NAME("replace"))(tmp, path);
    } catch (py::error_already_set&) {
        try {
            os.attr(TK_NAME("unlink"))(tmp);
        } catch (py::error_already_set& cleanup) {
            if (!cleanup.matches(PyExc_OSError)) throw;
        }
        throw;
    }
    c.g(TK_NAME("restrict_file_permissions"))(path);
}

}  // namespace constituents

void register_constituent_functions(rt::ModuleInit& s) {
    constituents::register_dispatch(s);
    constituents::register_akshare_source(s);
    constituents::register_yaml_export(s);
}

}  // namespace tavik::markets
