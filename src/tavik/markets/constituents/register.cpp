// Start-up of the constituent-list functions, in section 7 after the
// constituent tables, and the steps the pieces share.
#include "tavik/markets/constituents/constituents.hpp"

namespace tavik::markets {

namespace constituents {

void write_cache_csv(const rt::Call& c, py::handle table, py::handle path) {
    if (rt::found_at(c, path) == rt::Found::Foreign) return;
    rt::replace_file(c, path,
                     [&](py::handle f) { table.attr("to_csv")(f, py::arg("index") = false); });
}

}  // namespace constituents

void register_constituent_functions(rt::ModuleInit& s) {
    // The folder of the constituent caches, read at each call.
    s.bind("_CONSTITUENT_CACHE_DIR", py::str("/tmp"));
    constituents::register_dispatch(s);
    constituents::register_akshare_source(s);
    constituents::register_yaml_export(s);
}

}  // namespace tavik::markets
