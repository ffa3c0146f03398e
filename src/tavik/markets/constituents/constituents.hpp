// Index constituent lists: the dispatch over baostock and akshare, the CSV
// caches under /tmp that each source reads instead of downloading, the code
// prefixing, and the YAML export grouped by exchange.
//
// The functions log through the root logger (`logging.getLogger()`, never
// the module-level logging functions, which would configure it for the
// application), never through `log`. Sources and helpers call each other through the module's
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

inline bool exists(const rt::Call& c, py::handle path) {
    return truth(os_path(c).attr(TK_NAME("exists"))(path));
}

using rt::item;

// `column.astype(str)`
inline py::object as_text(py::handle column) {
    return column.attr("astype")(py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
}

// "/tmp/" + indices.name.lower() + suffix
inline py::object tmp_path(py::handle indices, const char* suffix) {
    return fstr("/tmp/", indices.attr("name").attr("lower")(), suffix);
}

// `pd.read_csv(path)`
inline py::object read_csv(const rt::Call& c, py::handle path) {
    return c.g(TK_NAME("pd")).attr(TK_NAME("read_csv"))(path);
}

// `pd.read_csv(path)` of a cache file when `os.path.exists(path)`, else a null
// object. A file removed by another process between the test and the read
// counts as missing too.
inline py::object read_cached_csv(const rt::Call& c, py::handle path) {
    if (!exists(c, path)) return py::object();
    return rt::unless_vanished([&] { return read_csv(c, path); });
}

// Writes a constituent table to its cache file without the row index and
// restricts the file to its owner. The file lives in a shared directory and is
// trusted by every later call, so it is written beside the target and renamed
// into place: a reader never sees half a list, and a link planted at the
// target's name is replaced rather than followed.
void write_cache_csv(const rt::Call& c, py::handle table, py::handle path);

using rt::unpack_pair;

}  // namespace tavik::markets::constituents
