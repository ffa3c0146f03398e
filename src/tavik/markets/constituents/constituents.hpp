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

// The forms of the codes of a list, by which an answer or a cache file is
// told whole: baostock's codes ("sh.600000") as any text it delivers, akshare's
// A-share codes as up to six digits (the prefixing pads them), Stock Connect
// codes as up to five.
enum class CodeForm { Text, AShare, StockConnect };

// Refuses a source's answer whose code column (`column`, as the source gave
// it) holds a missing or malformed code with ValueError naming `source` and
// the code: part of a list must not pass for the whole of it, nor a "nan" or
// "688001.0" for a code, in the answer or in the cache file behind it.
void require_whole_list(py::handle column, CodeForm form, const char* source);

// `pd.read_csv(f, dtype=str, keep_default_na=False)`: a cache file's cells
// as the texts written, so that "000001" keeps its zeros and no cell reads
// as missing. `header=None` reads the first line as data.
py::object read_text_csv(const rt::Call& c, py::handle f, bool header = true);

// What a constituent cache file gave: its codes, or a null object when it
// gives none to use. `unusable` tells a file of this user that was there but
// gave no whole list (logged) from no file at all.
struct CachedList {
    py::object codes;
    bool unusable = false;
};

// The codes of the cache file at `path`, read through read_text_csv and
// handed, as the table and the open file, to `codes_of`, which answers the
// list's codes (texts) or a null object when the table has no code column.
// The folder is shared: only a regular file of this user is read (see
// rt::open_own_file), anything else counts as no cache. A file that cannot
// give a whole list (one that cannot be opened or read, an empty file, a
// header line alone, a table without the code column, a code not of `form`)
// is a miss too, logged as a warning through the root logger, so that the
// list is downloaded again and the file rewritten.
CachedList cached_codes(const rt::Call& c, py::handle path, CodeForm form,
                        const std::function<py::object(py::handle, py::handle)>& codes_of);

// Writes a constituent table to its cache file without the row index; the
// file is its owner's alone. The file lives in a shared directory and is
// trusted by every later call, so it is written beside the target and renamed
// into place: a reader never sees half a list. Anything but this user's file
// at the path (a link, a FIFO, another user's file) is left as it is, and the
// list is answered uncached.
void write_cache_csv(const rt::Call& c, py::handle table, py::handle path);

using rt::unpack_pair;

}  // namespace tavik::markets::constituents
