// yfinance keeps SQLite files of its own in one folder: the time zone of each
// ticker (tkr-tz.db), its cookies (cookies.db) and ISIN lookups
// (isin-tkr.db). yfinance opens them before it asks Yahoo for anything, and
// one that SQLite cannot read (bytes that are not a database after a disk
// fault or a killed writer, a corrupt page) fails every download, in every
// process, until someone deletes it. They hold nothing that Yahoo cannot give
// again, so such a file is moved aside, with its journal files, before yfinance
// is asked: yfinance then starts a new one. A file that cannot be moved fails
// the request with a message naming it.
//
// Every use of yfinance in the module (the US download source, the index
// snapshot and the index history) calls _check_yf_cache_files first.
#include "tavik/markets/usa/usa.hpp"

namespace tavik::markets::usa {

namespace {

// yfinance's cache manager of each file (it knows the folder, which a caller
// may have moved with yf.set_tz_cache_location) and the file's name there.
struct CacheFile {
    const char* manager;
    const char* name;
};

constexpr CacheFile kCacheFiles[] = {
    {"_TzDBManager", "tkr-tz.db"},
    {"_CookieDBManager", "cookies.db"},
    {"_ISINDBManager", "isin-tkr.db"},
};

// SQLite's result codes for a file that is damaged or no database at all.
constexpr long kSqliteCorrupt = 11;
constexpr long kSqliteNotADatabase = 26;

// Sidecar files SQLite keeps beside a database in WAL mode.
constexpr const char* kSidecars[] = {"", "-wal", "-shm"};

// Why SQLite cannot read the file at `path`, or an empty object when it can,
// or when the trouble is not the file's (locked by a writer, not openable):
// such a file is left to yfinance. Read-only, and without waiting for a lock:
// the check writes nothing and never holds up a download.
py::object unreadable(py::handle sqlite3, py::handle path) {
    py::object uri = py::module_::import("pathlib").attr("Path")(path).attr("as_uri")();
    py::object rows;
    try {
        py::object connection = sqlite3.attr("connect")(
            fstr(uri, "?mode=ro"), py::arg("uri") = true, py::arg("timeout") = 0);
        try {
            rows = connection.attr("execute")("PRAGMA quick_check").attr("fetchall")();
        } catch (py::error_already_set&) {
            connection.attr("close")();
            throw;
        }
        connection.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(sqlite3.attr("Error"))) throw;
        py::object code = rt::getattr_opt(e.value(), TK_NAME("sqlite_errorcode"));
        if (!code || code.is_none()) return py::object();
        long primary = code.cast<long>() & 0xff;
        if (primary != kSqliteCorrupt && primary != kSqliteNotADatabase) return py::object();
        return rt::text_of(e.value());
    }
    // "ok" alone, or the problems found, one per row (SQLite's last line sums them up).
    if (py::len(rows) == 0) return py::object();
    py::object last = rt::text_of(rt::item(rows[py::int_(-1)], py::int_(0)));
    if (py::len(rows) == 1 && rt::compare(last, py::str("ok"), Py_EQ)) return py::object();
    return fstr("quick_check: ", last.attr("splitlines")()[py::int_(-1)]);
}

// Moves the file and its sidecars to "<file>.unreadable"; a file that cannot
// be moved fails with a message naming it.
void set_aside(const rt::Call& c, py::handle os, py::handle path, py::handle problem) {
    py::object aside = fstr(path, ".unreadable");
    try {
        for (const char* sidecar : kSidecars) {
            py::object from = fstr(path, sidecar);
            if (truth(os.attr("path").attr("lexists")(from)))
                os.attr("replace")(from, fstr(aside, sidecar));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        rt::Handling handling(e);
        rt::raise_from(PyExc_RuntimeError,
                       fstr("yfinance cache file ", path, " cannot be read (", problem,
                            ") and cannot be moved aside (", e.value(), "): delete it"),
                       e);
    }
    rt::log(c, TK_NAME("warning"), "yfinance cache file %s cannot be read (%s): moved aside to %s",
            path, problem, aside);
}

py::object _check_yf_cache_files(rt::Call& c) {
    py::handle yf = c[0];
    // A stand-in without yfinance's cache (or another yfinance) has nothing to check.
    py::object cache = rt::getattr_opt(yf, TK_NAME("cache"));
    if (!cache || cache.is_none()) return py::none();
    py::object os = py::module_::import("os");
    py::object sqlite3;
    for (const CacheFile& file : kCacheFiles) {
        if (!py::hasattr(cache, file.manager)) continue;
        py::object manager = cache.attr(file.manager);
        if (!rt::hasattr(manager, TK_NAME("get_location"))) continue;
        py::object path = os.attr("path").attr("abspath")(
            os.attr("path").attr("join")(manager.attr("get_location")(), file.name));
        if (!truth(os.attr("path").attr("isfile")(path))) continue;
        if (!sqlite3) sqlite3 = py::module_::import("sqlite3");
        py::object problem = unreadable(sqlite3, path);
        if (problem) set_aside(c, os, path, problem);
    }
    return py::none();
}

}  // namespace

void add_yfinance_cache_check(rt::ModuleInit& s) {
    s.def(rt::Def("_check_yf_cache_files", _check_yf_cache_files)
              .arg("yf")
              .doc("Moves aside each of yfinance's cache files (tkr-tz.db, cookies.db, "
                   "isin-tkr.db) that SQLite cannot read, as <file>.unreadable; yfinance "
                   "then starts a new one."));
}

}  // namespace tavik::markets::usa
