// Index constituent lists: the dispatch over baostock and akshare, the CSV
// caches under /tmp that each source reads instead of downloading, the code
// prefixing, and the YAML export grouped by exchange.
//
// The functions log through the root logger (`logging.getLogger()`, never
// the module-level logging functions, which would configure it for the
// application), never through `log`; only the toolkit's warning about a
// cache file it does not read goes to `log`, as for every file of the
// module. Sources and helpers call each other through the module's
// late-bound names, so replacing one of them changes what every caller sees.
#pragma once

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::constituents {

// The pieces, registered in this order by register_constituent_functions.
void register_dispatch(rt::ModuleInit& s);        // dispatch.cpp
void register_akshare_source(rt::ModuleInit& s);  // akshare_source.cpp
void register_yaml_export(rt::ModuleInit& s);     // yaml_export.cpp

// The docstring lines shared by the list functions.
#define TK_INDICES_DOC(summary)                        \
    summary                                            \
        "\n"                                           \
        "\n"                                           \
        "    Args:\n"                                  \
        "        indices (ShareIndices): 指数枚举值\n" \
        "\n"                                           \
        "    Returns:\n"                               \
        "        list: 成分股代码列表\n"               \
        "    "

// --- small Python-level steps shared by the pieces -------------------------

using rt::contains;
using rt::fstr;
using rt::truth;

inline py::object os_path(const rt::Call& c) { return c.g(TK_NAME("os")).attr(TK_NAME("path")); }

using rt::item;

// `column.astype(str)`
inline py::object as_text(py::handle column) {
    return column.attr("astype")(py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
}

// The cache file of a list: indices.name.lower() + suffix in the folder
// `_CONSTITUENT_CACHE_DIR` names ("/tmp"), read at each call.
inline py::object cache_path(const rt::Call& c, py::handle indices, const char* suffix) {
    return os_path(c).attr(TK_NAME("join"))(c.g(TK_NAME("_CONSTITUENT_CACHE_DIR")),
                                            fstr(indices.attr("name").attr("lower")(), suffix));
}

// `pd.read_csv(source)`
inline py::object read_csv(const rt::Call& c, py::handle source) {
    return c.g(TK_NAME("pd")).attr(TK_NAME("read_csv"))(source);
}

// `pd.read_csv` of a cache file, or a null object when there is none. The
// folder is shared: only a regular file of this user is read (see
// rt::open_own_file), anything else counts as no cache.
inline py::object read_cached_csv(const rt::Call& c, py::handle path) {
    rt::OwnFile own = rt::open_own_file(c, path);
    if (!own) return py::object();
    py::object table;
    rt::with(own.file, [&](py::object f) { table = read_csv(c, f); });
    return table;
}

// Writes a constituent table to its cache file without the row index and
// restricts the file to its owner. The file lives in a shared directory and is
// trusted by every later call, so it is written beside the target and renamed
// into place: a reader never sees half a list. Anything but this user's file
// at the path (a link, a FIFO, another user's file) is left as it is, and the
// list is answered uncached.
void write_cache_csv(const rt::Call& c, py::handle table, py::handle path);

using rt::unpack_pair;

}  // namespace tavik::markets::constituents
