// Whole-file replacement through a private temporary file, and reading a file
// that another process may remove at any moment.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string_view>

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
// every start time it shows its reader). The first write of a process into a
// directory removes the temporary files there whose writer is gone: same
// space, and no process with that id, or one that started at another time.
// Files of another space (another machine sharing the directory, another
// container or time namespace, an earlier boot) are left alone: there an id
// or a start time says nothing. Later writes of the process into the same
// directory do not look again, so that no write pays for the size of its
// directory, whoever filled it.

struct Writer {
    long pid = 0;
    unsigned long long start = 0;
    std::string space;   // 16 hex digits
    bool known = false;  // whether /proc told the start time and the space

    std::string tag() const {
        return std::to_string(pid) + "-" + std::to_string(start) + "-" + space;
    }
};

// The start time of the process `pid` (field 22 of /proc/<pid>/stat), unless
// it cannot be read.
std::optional<unsigned long long> start_time_of(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name (field 2) is in parentheses and may hold anything.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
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
    w.pid = std::stol(std::string(pid));
    w.start = std::stoull(std::string(start));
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

// The directories this process has swept, by absolute path (a forked child
// has nothing left to do in its parent's). Guarded by the GIL.
std::set<std::string>& swept_directories() {
    static auto* swept = new std::set<std::string>;  // deliberately leaked
    return *swept;
}

// Removes the temporary files in the directory open as `fd` (which it
// closes) whose writer is gone. Runs without Python (and without the GIL); a
// directory that cannot be read is left as it is, and the write that follows
// reports what is wrong with it.
void remove_temporaries_of_ended_writers(int fd, const Writer& self) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        auto writer = writer_of(entry->d_name);
        if (writer && writer_gone(*writer, self)) ::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

// Sweeps `directory` (an absolute path) unless this process has done so
// already. Called with the GIL held.
void sweep_once(const std::string& directory) {
    const Writer self = this_process();
    if (!self.known || swept_directories().count(directory)) return;
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    swept_directories().insert(directory);
    py::gil_scoped_release released;
    remove_temporaries_of_ended_writers(fd, self);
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

// Creates the temporary file for `path` in `directory`, exclusively and
// owner-only, without following a planted link, as tempfile.mkstemp does,
// under a name that tells its writer.
Temporary create_temporary(const py::object& os, py::handle directory, py::handle path) {
    py::object os_path = os.attr("path");
    py::object flags =
        os.attr("O_RDWR") | os.attr("O_CREAT") | os.attr("O_EXCL") | os.attr("O_NOFOLLOW");
    py::object prefix = py::str(".") + os_path.attr("basename")(path) + py::str(".");
    const std::string tag = this_process().tag();
    for (int attempt = 1;; ++attempt) {
        py::object tmp =
            os_path.attr("join")(directory, prefix + py::str(tag + "." + random_part() + ".tmp"));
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
// directory passes on with the new file in place. The first write of the
// process into the directory removes the temporary files left there by
// writers that are gone.
void replace_through_temporary(py::handle path, const std::function<void(Temporary&)>& write) {
    py::object os = py::module_::import("os");
    py::object directory = os.attr("path").attr("dirname")(path);
    if (!truth(directory)) directory = py::str(".");
    sweep_once(file_system_name(os, os.attr("path").attr("abspath")(directory)));
    Temporary t = create_temporary(os, directory, path);
    try {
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

py::object unless_vanished(const std::function<py::object()>& read) {
    try {
        return read();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return py::object();
    }
}

}  // namespace tavik::rt
