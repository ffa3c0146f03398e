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

// The forms of the codes of a list as its source gives them: baostock's
// codes ("sh.600000"), akshare's A-share codes (six digits, to which the
// prefixing gives their exchange: below 400000 Shenzhen, else Shanghai), and
// Stock Connect codes (up to five digits, padded to five).
enum class CodeForm { Baostock, AShare, StockConnect };

// A list as it is asked for and kept: its index (a ShareIndices member),
// its source and the form of its codes. Each code must be of that form and
// of an exchange that lists the index's members (Shanghai for the SSE and
// STAR Market indices, Shenzhen for the SZSE and ChiNext ones, Hong Kong for
// Stock Connect, any A-share exchange for the cross-market ones), its digits
// listed by that exchange (as _cn_security_code reads them).
struct ListKey {
    py::handle indices;
    const char* source;
    CodeForm form;
};

// An akshare A-share code with the prefix of its exchange, as
// _add_stock_prefix gives it.
py::object prefixed_code(py::handle code);

// Refuses a source's answer whose code column (`column`, as the source gave
// it) holds a missing or malformed code, or a code that is not of the index
// (another form, or another exchange), with ValueError naming the source and
// the code: part of a list must not pass for the whole of it, nor a "nan",
// "688001.0" or "68801" for a code, in the answer or in the cache file behind
// it.
void require_whole_list(py::handle column, const ListKey& key);

// What a constituent cache file gave: its codes, or a null object when it
// gives none to use. `unusable` tells a file of this user that was there but
// gave no whole list (logged) from no file at all.
struct CachedList {
    py::object codes;
    bool unusable = false;
};

// The cells of the column labelled `label` of a cache file's table (as
// cached_codes hands it over: cells of text alone) as a list, or a null
// object when the table has no such column.
py::object column_codes(py::handle table, py::handle label);

// The codes of the cache file at `path` of the list `key`, handed, as its
// table of the columns named in `columns` (every column `codes_of` may
// choose), to `codes_of`, which answers the list's codes (texts) or a null
// object when the table has no code column; the table is read with
// dtype=str and no NA parsing, so that "000001" keeps its zeros and no cell
// reads as missing. Its codes are judged in one pass, each as the code
// reader reads it (native/exchange_codes.hpp). The folder is shared: only a regular file of this
// user is read (see rt::open_own_file), at most 4 MiB of it, and anything else counts as no cache.
// A file is used only when its digest file (see write_cache_csv) says it holds the list of `key` as
// written: its bytes, its index, its source and its number of codes; and when every code is one of
// the index. A file without its digest file (an earlier version's) is a miss, logged at info level;
// one that fails the check (damaged, cut short, renamed in from another list, or a code of another
// form or exchange) is a miss logged as a warning through the root logger, removed when it is still
// the file read and its digest file the one read with it. Either way the list is downloaded again
// and the file rewritten.
CachedList cached_codes(const rt::Call& c, py::handle path, const ListKey& key,
                        const py::frozenset& columns,
                        const std::function<py::object(py::handle)>& codes_of);

// Writes a constituent table to its cache file without the row index, and
// its digest beside it, "<path>.digest": the keyed digest (rt::keyed_digest)
// of the file's bytes, of the index, the source and the number of codes,
// with those, as JSON. A CSV file has no place for it that CSV readers skip:
// any line in it would read as a row. Both are their owner's alone, written
// beside their target and renamed into place, the digest first: a reader
// that meets a new digest with the old list judges the old list, which a
// writer is replacing, and never a new list by an old digest. Anything but
// this user's file at either path (a link, a FIFO, another user's file) is
// left as it is, and the list is answered uncached; so is a list larger than
// a reader takes, and one whose files cannot be written (a folder this user
// may not write, a full disk), logged once as a warning through the root
// logger.
void write_cache_csv(const rt::Call& c, py::handle table, py::handle path, const ListKey& key);

using rt::unpack_pair;

}  // namespace tavik::markets::constituents
