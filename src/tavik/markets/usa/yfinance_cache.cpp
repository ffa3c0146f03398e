// yfinance keeps SQLite files of its own in one folder: the time zone of each
// ticker (tkr-tz.db), its cookies (cookies.db) and ISIN lookups
// (isin-tkr.db). yfinance opens them before it asks Yahoo for anything, and
// one that SQLite cannot read (bytes that are not a database after a disk
// fault or a killed writer, a corrupt page) fails every download, in every
// process, until someone deletes it. They hold nothing that Yahoo cannot give
// again, so such a file is moved aside, with its journal files, before yfinance
// is asked: yfinance then starts a new one. A file that cannot be moved (a
// folder that cannot be written), or that this process itself has open, is
// left where it is, and yfinance goes on without that cache in this process,
// as it does by itself in a folder it cannot write.
//
// Many threads and processes meet one damaged file at once. The file is moved
// once, and only the file that was found damaged: the decision is taken again
// under a lock that serialises the threads of this process and, through the
// folder, every process, and the file is moved only while it is still the
// one found damaged. A healthy file that another process's yfinance has just
// started in its place, with the zones stored in it, is never moved.
//
// Every use of yfinance in the module (the US download source, the index
// snapshot and the index history) calls _check_yf_cache_files first. SQLite's
// check reads the whole file, so a process checks each version of a file
// once (its identity, size and time of change, and those of its write-ahead
// log): a request costs the same whatever the file holds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <string>

#include "tavik/markets/usa/usa.hpp"

namespace tavik::markets::usa {

namespace {

// yfinance's cache manager of each file (it knows the folder, which a caller
// may have moved with yf.set_tz_cache_location), the file's name there, and
// where yfinance keeps the cache it opens on the file, with the class of the
// cache it uses when it cannot have a file.
struct CacheFile {
    const char* manager;
    const char* name;
    const char* holder;
    const char* slot;
    const char* dummy;
};

constexpr CacheFile kCacheFiles[] = {
    {"_TzDBManager", "tkr-tz.db", "_TzCacheManager", "_tz_cache", "_TzCacheDummy"},
    {"_CookieDBManager", "cookies.db", "_CookieCacheManager", "_Cookie_cache", "_CookieCacheDummy"},
    {"_ISINDBManager", "isin-tkr.db", "_ISINCacheManager", "_isin_cache", "_ISINCacheDummy"},
};

// SQLite's result codes for a file that is damaged or no database at all.
constexpr long kSqliteCorrupt = 11;
constexpr long kSqliteNotADatabase = 26;

// Sidecar files SQLite keeps beside a database in WAL mode. They are moved
// before the database: once it is gone, a new database and its own sidecars
// may appear at once.
constexpr const char* kSidecars[] = {"-wal", "-shm"};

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

// The lock that serialises the checks of this process's threads, made
// anew in a forked child, where no thread would release a copy that a parent
// thread held at the fork. Reentrant: a log handler of the check's warning
// may itself ask yfinance. Guarded by the GIL.
py::object thread_lock() {
    static PyObject* lock = nullptr;  // deliberately leaked
    static long owner = 0;
    if (!lock || owner != ::getpid()) {
        lock = py::module_::import("threading").attr("RLock")().release().ptr();
        owner = ::getpid();
    }
    return py::reinterpret_borrow<py::object>(lock);
}

// Holds an exclusive flock(2) on the folder while it lives, which every
// process running this check takes. A folder that cannot be locked leaves
// the identity check before the move.
class FolderLock {
  public:
    explicit FolderLock(const std::string& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        while (fd_ >= 0) {
            int rc = 0, error = 0;
            {
                py::gil_scoped_release released;
                rc = ::flock(fd_, LOCK_EX);
                error = errno;
            }
            if (rc == 0) break;
            if (error != EINTR) {
                ::close(fd_);
                fd_ = -1;
            } else if (PyErr_CheckSignals() < 0) {
                ::close(fd_);
                throw py::error_already_set();
            }
        }
    }
    ~FolderLock() {
        if (fd_ < 0) return;
        // Unlocked before it is closed: a forked child shares the descriptor.
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_;
};

// Whether a descriptor of this process is open on the file `id` (a SQLite
// connection keeps its database open); none when /proc cannot tell.
std::optional<bool> open_in_this_process(rt::FileId id) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return std::nullopt;
    bool open = false;
    while (const dirent* entry = ::readdir(fds)) {
        struct stat st{};
        if (entry->d_name[0] != '.' && ::fstatat(::dirfd(fds), entry->d_name, &st, 0) == 0 &&
            st.st_dev == id.dev && st.st_ino == id.ino) {
            open = true;
            break;
        }
    }
    ::closedir(fds);
    return open;
}

// Whether yfinance already goes without the cache of `file` in this process.
bool runs_without(py::handle cache, const CacheFile& file) {
    py::object holder = rt::getattr_opt(cache, py::str(file.holder).ptr());
    py::object dummy = rt::getattr_opt(cache, py::str(file.dummy).ptr());
    if (!holder || !dummy) return false;
    py::object current = rt::getattr_opt(holder, py::str(file.slot).ptr());
    if (!current) return false;
    int is = PyObject_IsInstance(current.ptr(), dummy.ptr());
    if (is < 0) throw py::error_already_set();
    return is == 1;
}

// Leaves the damaged file where it is and lets yfinance go on without its
// cache in this process, with the warning naming the file. A yfinance without
// that way fails the request with a message naming the file instead.
void go_on_without(const rt::Call& c, py::handle cache, const CacheFile& file, py::handle path,
                   py::handle problem, py::handle reason) {
    py::object holder = rt::getattr_opt(cache, py::str(file.holder).ptr());
    py::object dummy = rt::getattr_opt(cache, py::str(file.dummy).ptr());
    if (!holder || !dummy)
        rt::raise(PyExc_RuntimeError,
                  fstr("yfinance cache file ", path, " cannot be read (", problem,
                       ") and cannot be moved aside (", reason, "): delete it"));
    holder.attr(file.slot) = dummy();
    rt::log(c, TK_NAME("warning"),
            "yfinance cache file %s cannot be read (%s) and cannot be moved aside (%s): "
            "yfinance goes on without it in this process",
            path, problem, reason);
}

// Starts an empty database at `path` in yfinance's WAL journal mode, as
// yfinance would. Processes whose yfinance all met the damaged file at once
// would otherwise all start it together, and SQLite refuses all but one of
// them the change to WAL mode of a new file ("database is locked"), without
// waiting. A database that cannot be started is left to yfinance.
void start_anew(py::handle sqlite3, py::handle path) {
    try {
        py::object connection = sqlite3.attr("connect")(path);
        try {
            connection.attr("execute")("PRAGMA journal_mode=wal");
        } catch (py::error_already_set&) {
            connection.attr("close")();
            throw;
        }
        connection.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(sqlite3.attr("Error"))) throw;
    }
}

// Moves the file `id` at `path` and its sidecars to "<file>.unreadable",
// unless another process has moved or replaced it meanwhile, and starts the
// new file. yfinance opens its cache on the new file at its next use.
void set_aside(const rt::Call& c, py::handle os, py::handle sqlite3, py::handle cache,
               const CacheFile& file, py::handle path, py::handle problem, rt::FileId id) {
    py::object aside = fstr(path, ".unreadable");
    auto move = [&](py::handle from, py::handle to) {
        try {
            os.attr("replace")(from, to);
            return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
            return false;  // moved by another process
        }
    };
    for (const char* sidecar : kSidecars) {
        py::object from = fstr(path, sidecar);
        if (rt::file_id_at(path, true) == id && truth(os.attr("path").attr("lexists")(from)))
            move(from, fstr(aside, sidecar));
    }
    if (rt::file_id_at(path, true) != id || !move(path, aside)) return;
    start_anew(sqlite3, path);
    py::object holder = rt::getattr_opt(cache, py::str(file.holder).ptr());
    if (holder) holder.attr(file.slot) = py::none();
    rt::log(c, TK_NAME("warning"), "yfinance cache file %s cannot be read (%s): moved aside to %s",
            path, problem, aside);
}

// Decides again, under the lock, about a file found damaged: still there,
// still damaged, and then moved aside, or left to yfinance's absence.
void handle_damaged(const rt::Call& c, py::handle os, py::handle sqlite3, py::handle cache,
                    const CacheFile& file, py::handle path) {
    FolderLock lock(
        py::bytes(os.attr("fsencode")(os.attr("path").attr("dirname")(path))).cast<std::string>());
    if (runs_without(cache, file)) return;
    auto id = rt::file_id_at(path, true);
    if (!id) return;  // moved by another process
    py::object problem = unreadable(sqlite3, path);
    if (!problem) return;  // a healthy file in its place
    auto open = open_in_this_process(*id);
    if (open.value_or(true)) {
        go_on_without(
            c, cache, file, path, problem,
            py::str(open.has_value() ? "it is open in this process"
                                     : "/proc cannot tell whether this process has it open"));
        return;
    }
    try {
        set_aside(c, os, sqlite3, cache, file, path, problem, *id);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        rt::Handling handling(e);
        go_on_without(c, cache, file, path, problem, e.value());
    }
}

// What tells a version of a database file apart: the device, inode, size
// and time of change of the file and of its write-ahead log (where yfinance's
// latest writes are), zero where there is none.
using Version = std::array<long long, 8>;

Version version_of(const std::string& path) {
    Version version{};
    const std::string files[] = {path, path + "-wal"};
    for (std::size_t i = 0; i < 2; ++i) {
        struct stat st{};
        if (::stat(files[i].c_str(), &st) != 0) continue;
        version[4 * i] = static_cast<long long>(st.st_dev);
        version[4 * i + 1] = static_cast<long long>(st.st_ino);
        version[4 * i + 2] = static_cast<long long>(st.st_size);
        // The time of change, which every write moves and no one can set
        // back (a copy that keeps its source's time sets the modification
        // time, not this).
        version[4 * i + 3] =
            static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    }
    return version;
}

// The version of each file this process found readable, by path. Guarded by
// the GIL (and the thread lock while a check runs).
std::map<std::string, Version>& found_readable() {
    static auto* versions = new std::map<std::string, Version>;  // deliberately leaked
    return *versions;
}

py::object _check_yf_cache_files(rt::Call& c) {
    py::handle yf = c[0];
    // A stand-in without yfinance's cache (or another yfinance) has nothing to check.
    py::object cache = rt::getattr_opt(yf, TK_NAME("cache"));
    if (!cache || cache.is_none()) return py::none();
    py::object os = py::module_::import("os");
    py::object sqlite3;
    for (const CacheFile& file : kCacheFiles) {
        if (!py::hasattr(cache, file.manager) || runs_without(cache, file)) continue;
        py::object manager = cache.attr(file.manager);
        if (!rt::hasattr(manager, TK_NAME("get_location"))) continue;
        py::object path = os.attr("path").attr("abspath")(
            os.attr("path").attr("join")(manager.attr("get_location")(), file.name));
        if (!truth(os.attr("path").attr("isfile")(path))) continue;
        const std::string name = py::bytes(os.attr("fsencode")(path)).cast<std::string>();
        Version version = version_of(name);
        auto known = found_readable().find(name);
        if (known != found_readable().end() && known->second == version) continue;
        if (!sqlite3) sqlite3 = py::module_::import("sqlite3");
        // One check at a time in this process, so that no other check's
        // connection counts as this process's use of the file; a healthy
        // file, the common case, takes no lock of the folder.
        rt::with(thread_lock(), [&](py::object) {
            if (unreadable(sqlite3, path))
                handle_damaged(c, os, sqlite3, cache, file, path);
            else
                found_readable()[name] = version;
        });
    }
    return py::none();
}

}  // namespace

void add_yfinance_cache_check(rt::ModuleInit& s) {
    s.def(rt::Def("_check_yf_cache_files", _check_yf_cache_files)
              .arg("yf")
              .doc("Moves aside each of yfinance's cache files (tkr-tz.db, cookies.db, "
                   "isin-tkr.db) that SQLite cannot read, as <file>.unreadable; yfinance "
                   "then starts a new one. Where such a file cannot be moved, yfinance "
                   "goes on without that cache in this process."));
}

}  // namespace tavik::markets::usa
