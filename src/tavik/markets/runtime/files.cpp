// Whole-file replacement through a private temporary file; reading back a
// file that another process may remove at any moment, or that someone else
// may have put in a shared folder; and removing a damaged file only while it
// is still the one found damaged, which the remover holds open meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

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

// ---------------------------------------------------------------------------
// Who writes a temporary file
//
// A temporary file is named ".<target>.<pid>-<start>-<space>.<random>.tmp":
// the writing process's id, its start time (clock ticks after boot, which
// tells a reused id apart) and the process space in which both mean what
// they say (a hash of the kernel's boot, the pid namespace, which numbers the
// processes, and the time namespace, whose boot-time offset /proc adds to
// every start time it shows its reader). Every write into a directory looks
// through a bounded part of it and removes the temporary files there whose
// writer is gone: same space, and no process with that id, or one that
// started at another time. Files of another space (another machine sharing
// the directory, another container or time namespace, an earlier boot) are
// left alone: there an id or a start time says nothing. A write reads at most
// kSweepBytes of the directory's entries and judges at most kSweepJudged
// temporary files of other writers, going on where the process's previous
// write into the directory stopped (and from the start again after the
// end), so that no write pays for the size of its directory, whoever filled
// it; a directory is gone through whole after a number of writes that grows
// with the number of names in it.

struct Writer {
    long pid = 0;
    unsigned long long start = 0;
    std::string space;   // 16 hex digits
    bool known = false;  // whether /proc told the start time and the space

    std::string tag() const {
        return std::to_string(pid) + "-" + std::to_string(start) + "-" + space;
    }
    // The same writer: the same process in the same space.
    bool operator==(const Writer& other) const {
        return pid == other.pid && start == other.start && space == other.space;
    }
};

// The start time of the process `pid` (field 22 of /proc/<pid>/stat), unless
// it cannot be read.
std::optional<unsigned long long> start_time_of(long pid) {
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    ssize_t size = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (size <= 0) return std::nullopt;
    std::string_view line(buffer, static_cast<std::size_t>(size));
    // The command name (field 2) is in parentheses and may hold anything.
    std::size_t close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::istringstream fields(std::string(line.substr(close + 1)));
    std::string skipped;
    for (int field = 3; field < 22; ++field) fields >> skipped;
    unsigned long long start = 0;
    if (!(fields >> start)) return std::nullopt;
    return start;
}

// The identity of this process's namespace `kind` ("pid", "time") as text;
// empty when the kernel has no such namespace, none when /proc cannot tell.
std::optional<std::string> namespace_of(const char* kind) {
    struct stat ns{};
    if (::stat((std::string("/proc/self/ns/") + kind).c_str(), &ns) != 0) {
        if (errno == ENOENT && std::string_view(kind) != "pid") return std::string();
        return std::nullopt;
    }
    return std::to_string(ns.st_dev) + ":" + std::to_string(ns.st_ino);
}

// The process space of this process: the kernel's boot, its pid namespace and
// its time namespace, hashed to 16 hex digits (FNV-1a); none when /proc
// cannot tell.
std::optional<std::string> process_space() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string boot;
    if (!std::getline(in, boot) || boot.empty()) return std::nullopt;
    auto pids = namespace_of("pid");
    auto times = namespace_of("time");
    if (!pids || !times) return std::nullopt;
    std::string key = boot + ":" + *pids;
    // A kernel without time namespaces keeps the space it always had.
    if (!times->empty()) key += ":" + *times;
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char ch : key) hash = (hash ^ ch) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(hex);
}

// This process as a writer, worked out again in a forked child. Called with
// the GIL held, which guards it.
const Writer& this_process() {
    static Writer* self = new Writer;  // deliberately leaked
    long pid = ::getpid();
    if (self->pid != pid) {
        Writer now;
        now.pid = pid;
        now.space = std::string(16, '0');
        auto start = start_time_of(pid);
        auto space = process_space();
        if (start && space) {
            now.start = *start;
            now.space = *space;
            now.known = true;
        }
        *self = now;
    }
    return *self;
}

constexpr std::string_view kRandomLetters = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr std::size_t kRandomLength = 8;

bool all_of(std::string_view text, std::string_view letters) {
    return !text.empty() && text.find_first_not_of(letters) == std::string_view::npos;
}

// The writer a directory entry's name tells, when it is one of these
// temporary files.
std::optional<Writer> writer_of(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    if (name.size() <= suffix.size() || name.front() != '.' ||
        name.substr(name.size() - suffix.size()) != suffix)
        return std::nullopt;
    name.remove_suffix(suffix.size());
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.size() - dot - 1 != kRandomLength ||
        !all_of(name.substr(dot + 1), kRandomLetters))
        return std::nullopt;
    name = name.substr(0, dot);
    dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < 2) return std::nullopt;  // ".<target>" first
    std::string_view tag = name.substr(dot + 1);
    std::size_t first = tag.find('-'), second = tag.rfind('-');
    if (first == std::string_view::npos || first == second) return std::nullopt;
    std::string_view pid = tag.substr(0, first);
    std::string_view start = tag.substr(first + 1, second - first - 1);
    std::string_view space = tag.substr(second + 1);
    constexpr std::string_view digits = "0123456789";
    if (!all_of(pid, digits) || pid.size() > 9 || !all_of(start, digits) || start.size() > 19 ||
        space.size() != 16 || !all_of(space, "0123456789abcdef"))
        return std::nullopt;
    Writer w;
    std::from_chars(pid.data(), pid.data() + pid.size(), w.pid);
    std::from_chars(start.data(), start.data() + start.size(), w.start);
    w.space = std::string(space);
    w.known = true;
    return w;
}

// Whether the process that wrote under `w` has ended, as far as this process
// can tell for sure.
bool writer_gone(const Writer& w, const Writer& self) {
    if (!self.known || w.space != self.space || w.pid <= 0) return false;
    if (::kill(static_cast<pid_t>(w.pid), 0) != 0 && errno == ESRCH) return true;
    auto start = start_time_of(w.pid);
    return start && *start != w.start;
}

// What one write reads of its directory's entries, and how many writers of
// temporary files other than this process it judges (a `kill` and a read of
// /proc each).
constexpr std::size_t kSweepBytes = 2048;
constexpr int kSweepJudged = 4;

// Where the next write into a directory goes on looking, by absolute path:
// the position (getdents64's d_off) after the last entry looked at, 0 for the
// start. Guarded by the GIL.
std::map<std::string, long long>& sweep_positions() {
    static auto* positions = new std::map<std::string, long long>;  // deliberately leaked
    return *positions;
}

// Looks at the entries of the directory open as `fd` from `position` on,
// within the bounds above, and removes the temporary files whose writer is
// gone. Answers the position to go on from. Runs without Python (and without
// the GIL); a directory that cannot be read is left as it is, and the write
// that follows reports what is wrong with it.
long long remove_temporaries_of_ended_writers(int fd, long long position, const Writer& self) {
    if (position != 0 && ::lseek(fd, position, SEEK_SET) < 0) return 0;
    alignas(8) char entries[kSweepBytes];
    ssize_t size = ::getdents64(fd, entries, sizeof entries);
    if (size <= 0) return 0;  // the end (or an error): from the start next time
    int judged = 0;
    std::vector<std::pair<Writer, bool>> verdicts;  // the writers judged, and whether gone
    for (ssize_t at = 0; at < size;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
        at += entry->d_reclen;
        const long long position_before = position;
        position = entry->d_off;
        auto writer = writer_of(entry->d_name);
        if (!writer || *writer == self) continue;  // this process's own
        // A writer is judged once in a step, however many of its files it
        // meets (names planted in bulk tend to tell one writer).
        auto verdict = std::find_if(verdicts.begin(), verdicts.end(),
                                    [&](const auto& v) { return v.first == *writer; });
        if (verdict == verdicts.end()) {
            if (judged == kSweepJudged) return position_before;
            ++judged;
            verdicts.emplace_back(*writer, writer_gone(*writer, self));
            verdict = verdicts.end() - 1;
        }
        if (verdict->second) ::unlinkat(fd, entry->d_name, 0);
    }
    // All that was read has been looked at: when that was the rest of the
    // directory, the next write starts from the beginning. A buffer that
    // holds one entry of the longest name tells.
    alignas(8) char next[sizeof(dirent64) + 256];
    return ::getdents64(fd, next, sizeof next) == 0 ? 0 : position;
}

// Looks through the next part of `directory` (an absolute path). Called with
// the GIL held.
void sweep_step(const std::string& directory) {
    const Writer self = this_process();
    if (!self.known) return;
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    long long position = sweep_positions()[directory];
    {
        py::gil_scoped_release released;
        position = remove_temporaries_of_ended_writers(fd, position, self);
        ::close(fd);
    }
    sweep_positions()[directory] = position;
}

std::string random_part() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kRandomLetters.size() - 1);
    std::string part(kRandomLength, ' ');
    for (char& ch : part) ch = kRandomLetters[pick(engine)];
    return part;
}

// ---------------------------------------------------------------------------
// Writes in flight at the exit
//
// The temporary files of this process's writes that have not been renamed in
// or removed, by absolute path, noted before they are created. A daemon
// thread that the interpreter's exit stops inside a write never comes back to
// remove its file: the process removes them once the interpreter has been
// finalized, when no thread can run Python any more (and so none can note,
// rename or remove a file). Guarded by the GIL.

struct InFlight {
    long pid = 0;
    std::set<std::string> paths;
};

InFlight* in_flight = nullptr;  // deliberately leaked: read at exit

void remove_writes_in_flight() {
    // A forked child has none of its parent's writes.
    if (!in_flight || in_flight->pid != ::getpid()) return;
    for (const std::string& path : in_flight->paths) ::unlink(path.c_str());
}

std::set<std::string>& writes_in_flight() {
    if (!in_flight) {
        in_flight = new InFlight;
        Py_AtExit(remove_writes_in_flight);
    }
    if (in_flight->pid != ::getpid()) {
        in_flight->pid = ::getpid();
        in_flight->paths.clear();
    }
    return in_flight->paths;
}

std::string file_system_name(const py::object& os, py::handle path) {
    return py::bytes(os.attr("fsencode")(path)).cast<std::string>();
}

// The temporary file of one replacement: its descriptor, open until `write`
// closes it or hands it to a file object, its path, and the name it is noted
// under while in flight.
struct Temporary {
    py::object os;
    py::object fd;
    py::object path;
    std::string noted;
    bool fd_open = true;
};

// A new temporary file name for `path` in `directory`, telling this process.
py::object temporary_name(const py::object& os, py::handle directory, py::handle path) {
    py::object os_path = os.attr("path");
    py::object prefix = py::str(".") + os_path.attr("basename")(path) + py::str(".");
    return os_path.attr("join")(
        directory, prefix + py::str(this_process().tag() + "." + random_part() + ".tmp"));
}

// Creates the temporary file for `path` in `directory`, exclusively and
// owner-only, without following a planted link, as tempfile.mkstemp does,
// under a name that tells its writer.
Temporary create_temporary(const py::object& os, py::handle directory, py::handle path) {
    py::object os_path = os.attr("path");
    py::object flags =
        os.attr("O_RDWR") | os.attr("O_CREAT") | os.attr("O_EXCL") | os.attr("O_NOFOLLOW");
    for (int attempt = 1;; ++attempt) {
        py::object tmp = temporary_name(os, directory, path);
        std::string noted = file_system_name(os, os_path.attr("abspath")(tmp));
        writes_in_flight().insert(noted);
        try {
            py::object fd = os.attr("open")(tmp, flags, 0600);
            return Temporary{os, fd, tmp, noted};
        } catch (py::error_already_set& e) {
            writes_in_flight().erase(noted);
            if (!e.matches(PyExc_FileExistsError) || attempt == 100) throw;
        }
    }
}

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
// directory passes on with the new file in place. Each write first looks
// through the next part of the directory for temporary files left there by
// writers that are gone.
void replace_through_temporary(py::handle path, const std::function<void(Temporary&)>& write) {
    py::object os = py::module_::import("os");
    py::object directory = os.attr("path").attr("dirname")(path);
    if (!truth(directory)) directory = py::str(".");
    sweep_step(file_system_name(os, os.attr("path").attr("abspath")(directory)));
    Temporary t = create_temporary(os, directory, path);
    try {
        // Owner read and write, whatever the umask took away, set through
        // the descriptor: the file has its mode before it takes its name. A
        // mode set by the name afterwards would follow whatever someone had
        // renamed in at it meanwhile (a link to another file, or to a
        // device). A file system that keeps no modes leaves the file as it
        // was created.
        quietly([&] { os.attr("fchmod")(t.fd, 0600); });
        write(t);
        os.attr("replace")(t.path, path);
    } catch (abi::__forced_unwind&) {
        throw;  // the file stays noted: the exit removes it
    } catch (...) {
        if (t.fd_open) quietly([&] { os.attr("close")(t.fd); });
        quietly([&] { os.attr("unlink")(t.path); });
        writes_in_flight().erase(t.noted);
        throw;
    }
    writes_in_flight().erase(t.noted);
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

namespace {

// What stands at a path instead of a regular file of this user, as the
// warning names it; empty for such a file.
std::string foreign_kind(unsigned long mode, unsigned long long uid) {
    if (S_ISREG(mode)) {
        if (uid == ::geteuid()) return {};
        return "a file owned by uid " + std::to_string(uid);
    }
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Warns, once per process for a path and what `key` says stands there,
// with `format` (of %s for the path, then `detail`).
void warn_once(const Call& c, py::handle path, const std::string& key, const char* format,
               const std::string& detail) {
    static auto* warned = new std::set<std::string>;  // deliberately leaked; guarded by the GIL
    if (!warned->insert(py::str(path).cast<std::string>() + '\0' + key).second) return;
    log(c, TK_NAME("warning"), format, path, py::str(detail));
}

// Warns that the path is not read, since `kind` stands there.
void warn_foreign(const Call& c, py::handle path, const std::string& kind) {
    warn_once(c, path, kind,
              "Not reading %s: it is %s; a cache file is read only when it is a regular file "
              "owned by this user",
              kind);
}

// The file at `path`, which this user may not open (`error`, a
// PermissionError), judged by what stands there: another user's file, or
// anything but a regular file, is foreign; this user's own regular file
// (mode 0000, say) is unreadable, and may be replaced. Either way it is not
// read, with a warning; nothing there any more is nothing.
void judge_unopenable(const Call& c, py::handle path, const py::error_already_set& error,
                      bool& foreign, bool& unreadable) {
    py::object st;
    try {
        st = py::module_::import("os").attr("lstat")(path);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_NotADirectoryError)) return;
        if (!e.matches(PyExc_OSError)) throw;
    }
    std::string reason = py::str(error.value().attr("strerror")).cast<std::string>();
    if (st) {
        std::string kind = foreign_kind(st.attr("st_mode").cast<unsigned long>(),
                                        st.attr("st_uid").cast<unsigned long long>());
        if (!kind.empty()) {
            warn_foreign(c, path, kind);
            foreign = true;
            return;
        }
        unreadable = true;
    } else {
        // Not even its kind can be told (a folder on the way that this user
        // may not search): nothing there may be written either.
        foreign = true;
    }
    warn_once(c, path, "unopenable", "Not reading %s: this user may not open it (%s)", reason);
}

// The descriptor of the regular file of this user at `path` (and its
// identity), or a null object (`foreign` when something else is there,
// `unreadable` for a file of this user that this user may not open): see
// open_own_file.
py::object open_descriptor(const Call& c, py::handle path, FileId& id, bool& foreign,
                           bool& unreadable) {
    py::object os = py::module_::import("os");
    py::object flags =
        os.attr("O_RDONLY") | os.attr("O_NOFOLLOW") | os.attr("O_NONBLOCK") | os.attr("O_CLOEXEC");
    py::object fd;
    try {
        fd = os.attr("open")(path, flags);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_NotADirectoryError))
            return py::object();
        if (e.matches(PyExc_PermissionError)) {
            judge_unopenable(c, path, e, foreign, unreadable);
            return py::object();
        }
        if (!e.matches(PyExc_OSError)) throw;
        py::object error = e.value().attr("errno");
        // O_NOFOLLOW refuses a link with ELOOP; a socket cannot be opened (ENXIO).
        for (auto [code, kind] : {std::pair{ELOOP, "a symbolic link"}, {ENXIO, "a socket"}}) {
            if (compare(error, py::int_(code), Py_EQ)) {
                warn_foreign(c, path, kind);
                foreign = true;
                return py::object();
            }
        }
        throw;
    }
    try {
        py::object st = os.attr("fstat")(fd);
        std::string kind = foreign_kind(st.attr("st_mode").cast<unsigned long>(),
                                        st.attr("st_uid").cast<unsigned long long>());
        if (!kind.empty()) {
            os.attr("close")(fd);
            warn_foreign(c, path, kind);
            foreign = true;
            return py::object();
        }
        id = FileId{st.attr("st_dev").cast<unsigned long long>(),
                    st.attr("st_ino").cast<unsigned long long>()};
    } catch (py::error_already_set&) {
        quietly([&] { os.attr("close")(fd); });
        throw;
    }
    return fd;
}

// Gives a file object opened on a descriptor the path it was opened at as
// its `name`, which a reader's messages show (the descriptor's number
// otherwise). A file object of another kind, from a replaced `open`, keeps
// its own.
void name_file_object(py::handle file, py::handle path) {
    py::object raw = py::reinterpret_borrow<py::object>(file);
    for (const char* layer : {"buffer", "raw"})
        if (hasattr(raw, py::str(layer).ptr())) raw = raw.attr(layer);
    try {
        raw.attr("name") = path;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
}

}  // namespace

OwnFile open_own_file(const Call& c, py::handle path, bool binary) {
    OwnFile own;
    py::object fd = open_descriptor(c, path, own.id, own.foreign, own.unreadable);
    if (!fd) return own;
    try {
        own.file = binary ? c.g(TK_NAME("open"))(fd, "rb")
                          : c.g(TK_NAME("open"))(fd, "r", py::arg("encoding") = "utf-8");
        name_file_object(own.file, path);
    } catch (py::error_already_set&) {
        quietly([&] { py::module_::import("os").attr("close")(fd); });
        throw;
    }
    return own;
}

Found found_at(const Call& c, py::handle path) {
    FileId id;
    bool foreign = false, unreadable = false;
    py::object fd = open_descriptor(c, path, id, foreign, unreadable);
    if (!fd) return foreign ? Found::Foreign : unreadable ? Found::OwnFile : Found::Nothing;
    py::module_::import("os").attr("close")(fd);
    return Found::OwnFile;
}

std::optional<FileId> file_id_at(py::handle path, bool follow_links) {
    py::object st;
    try {
        st = py::module_::import("os").attr(follow_links ? "stat" : "lstat")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return std::nullopt;
    }
    return FileId{st.attr("st_dev").cast<unsigned long long>(),
                  st.attr("st_ino").cast<unsigned long long>()};
}

bool remove_if_same(const Call&, py::handle path, py::handle held) {
    py::object os = py::module_::import("os");
    // The identity of the held file, not one remembered from its reading:
    // the descriptor keeps the inode in use, so no other file can have it.
    py::object st = os.attr("fstat")(held.attr("fileno")());
    const FileId id{st.attr("st_dev").cast<unsigned long long>(),
                    st.attr("st_ino").cast<unsigned long long>()};
    if (file_id_at(path, false) != id) return false;
    py::object directory = os.attr("path").attr("dirname")(path);
    if (!truth(directory)) directory = py::str(".");
    py::object aside = temporary_name(os, directory, path);
    try {
        os.attr("rename")(path, aside);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) return false;  // removed by another process
        throw;
    }
    if (file_id_at(aside, false) == id) {
        os.attr("unlink")(aside);
        return true;
    }
    // Another process's new file was in place by the time of the rename: it
    // goes back, unless a newer one has taken the place since (a link never
    // replaces a file). A file system without links takes it back by a rename.
    try {
        os.attr("link")(aside, path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        if (!e.matches(PyExc_FileExistsError)) quietly([&] { os.attr("rename")(aside, path); });
    }
    quietly([&] { os.attr("unlink")(aside); });
    return false;
}

py::bytes read_whole(py::handle file, std::size_t limit) {
    auto too_large = [&](py::handle size) {
        raise(PyExc_ValueError, fstr("the file holds ", size, " bytes, more than the ",
                                     py::int_(limit), " a file of its kind may hold"));
    };
    py::object size =
        py::module_::import("os").attr("fstat")(file.attr("fileno")()).attr("st_size");
    if (compare(size, py::int_(limit), Py_GT)) too_large(size);
    // The size and a byte more are read: a read of the limit would allocate
    // the limit whole, however small the file. A file that has grown since
    // is read on, no further than one byte over the limit.
    auto read = [&](std::size_t most) {
        py::object data = file.attr("read")(py::int_(most));
        if (!PyBytes_Check(data.ptr()))
            raise(PyExc_TypeError, fstr("a file read as bytes gave ", type_name(data)));
        return data;
    };
    const std::size_t expected = size.cast<std::size_t>();
    py::object data = read(expected + 1);
    std::size_t got = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
    if (got > expected) {
        data = data + read(limit + 1 - got);
        got = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
    }
    if (got > limit) too_large(py::str("more"));
    return py::reinterpret_borrow<py::bytes>(data);
}

py::object text_file(py::handle content, py::handle path) {
    py::object io = py::module_::import("io");
    py::object buffer = io.attr("BytesIO")(content);
    buffer.attr("name") = path;
    return io.attr("TextIOWrapper")(buffer, py::arg("encoding") = "utf-8");
}

std::optional<std::size_t> digest_at(std::string_view data) {
    std::size_t tag = data.rfind(kDigestTag);
    if (tag == std::string_view::npos) return std::nullopt;
    std::size_t at = tag + kDigestTag.size();
    if (data.size() - at < kDigestSize) return std::nullopt;
    return at;
}

std::string keyed_digest(const std::vector<std::string>& key, std::string_view data,
                         std::optional<std::size_t> at) {
    py::object hash = py::module_::import("hashlib").attr("sha256")();
    auto update = [&](std::string_view part) {
        hash.attr("update")(py::memoryview::from_memory(part.data(), part.size()));
    };
    // Each part of the key with its length before it: no two keys read alike.
    for (const std::string& part : key) {
        update(std::to_string(part.size()) + ":");
        update(part);
    }
    update("\n");
    if (!at) {
        update(data);
    } else {
        // The digest cannot cover its own digits: they count as zeros.
        const std::string zeros(kDigestSize, '0');
        update(data.substr(0, *at));
        update(zeros);
        update(data.substr(*at + kDigestSize));
    }
    return hash.attr("hexdigest")().cast<std::string>();
}

void make_folders(py::handle folder, py::handle mode) {
    py::object os = py::module_::import("os");
    py::object os_path = os.attr("path");
    // The folders missing on the way, the deepest first.
    std::vector<py::object> missing;
    py::object at = os_path.attr("abspath")(folder);
    while (!truth(os_path.attr("isdir")(at))) {
        missing.push_back(at);
        py::object parent = os_path.attr("dirname")(at);
        if (compare(parent, at, Py_EQ)) break;
        at = parent;
    }
    // Each is made with the mode (less the umask), never changed by its name
    // afterwards: a link renamed in meanwhile would take the change.
    for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
        try {
            os.attr("mkdir")(*made, mode);
        } catch (py::error_already_set& e) {
            // Made meanwhile by someone else; anything else in the way fails
            // the next folder.
            if (!e.matches(PyExc_FileExistsError)) throw;
        }
    }
}

}  // namespace tavik::rt
