// `main`: the command line of the index report. It sets up the package's
// logging, reads the options, derives and checks the date window and hands
// everything to the printer; option errors go through argparse (usage and
// message on stderr, exit status 2).
#include <fcntl.h>
#include <unistd.h>

#include "tavik/markets/cli/cli.hpp"

namespace tavik::markets {

namespace {

using namespace cli;

// The window shown before a DATE given on the command line.
constexpr int kDaysBeforeDate = 15;
// Rows per history table when no start date was asked for.
constexpr int kDefaultHistoryRows = 10;

// Exit statuses: a report with at least one index in it, one without any,
// a command line argparse refused, a report that could not be written (EX_IOERR
// of sysexits.h) and one whose reader went away. The last is what a shell
// shows for a command that SIGPIPE ended (128 + 13), as `yes | head -1` does,
// and keeps the status of a cut-off report apart from the status of an empty
// one.
constexpr int kReported = 0;
constexpr int kNothingReported = 1;
constexpr int kBadCommandLine = 2;
constexpr int kNotWritten = 74;
constexpr int kReaderGone = 141;

// Characters of every report (its rules, section mark and title): a stdout
// that cannot encode these cannot write any report as it stands.
constexpr const char* kReportCharacters = "═─◆（）大盘指数";

// What add_argument gets for one entry of the command line.
struct Option {
    std::initializer_list<const char*> flags;
    const char* action;  // nullptr: a value
    const char* dest;    // nullptr: argparse's own choice
    const char* metavar;
    const char* nargs;
    const char* help;
};

void declare(py::handle parser, const Option& o) {
    py::tuple flags(o.flags.size());
    size_t i = 0;
    for (const char* flag : o.flags) flags[i++] = py::str(flag);
    py::dict settings;
    if (o.nargs) settings["nargs"] = o.nargs;
    if (o.action) settings["action"] = o.action;
    if (o.dest) settings["dest"] = o.dest;
    if (o.metavar) settings["metavar"] = o.metavar;
    settings["help"] = o.help;
    steal(PyObject_Call(parser.attr(TK_NAME("add_argument")).ptr(), flags.ptr(), settings.ptr()));
}

py::object sys_stream(PyObject* name) { return py::module_::import("sys").attr(name); }

// A standard stream that nothing can be written to: None (its descriptor was
// closed when the process started) or a closed file object.
bool is_closed(py::handle stream) {
    if (stream.is_none()) return true;
    py::object closed = rt::getattr_opt(stream, TK_NAME("closed"));
    return closed && truth(closed);
}

// One line on stderr, after the program's name as argparse gives it; nothing
// when stderr cannot take it.
void tell(const std::string& message) {
    try {
        py::object stderr_ = sys_stream(TK_NAME("stderr"));
        if (is_closed(stderr_)) return;
        py::object argv = sys_stream(TK_NAME("argv"));
        py::object program =
            py::len(argv)
                ? py::module_::import("os").attr("path").attr("basename")(argv[py::int_(0)])
                : py::str("tavik-markets");
        stderr_.attr(TK_NAME("write"))(rt::fstr(program, py::str(": " + message + "\n")));
        stderr_.attr(TK_NAME("flush"))();
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
    }
}

// An error's text as one line of a message: a character that is not
// printable (a newline, an escape, a lone surrogate, which a text decoded from
// undecodable bytes of the command line or a file name carries) escaped as
// repr escapes it, so that the line takes no encoding error of its own.
std::string error_text(const py::error_already_set& e) {
    return rt::shown_within(e.value(), {}).cast<std::string>();
}

// After a write to a standard stream failed, its descriptor points at
// /dev/null, so that what is still buffered for it is dropped at exit instead
// of failing once more (Python's exit status 120). A stream without a
// descriptor of its own is left alone.
void drop(py::handle stream) {
    py::object fileno = rt::getattr_opt(stream, TK_NAME("fileno"));
    if (!fileno) return;
    int fd;
    try {
        fd = py::int_(fileno()).cast<int>();
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        return;
    }
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, fd);
    ::close(null);
}

// The status a failed write to a standard stream stands for, after the stream
// is dropped: its reader went away, or it could not be written (a full device,
// an encoding error); 0 for an error of another kind, which is not a write's.
int write_failure(const py::error_already_set& e, py::handle stream) {
    if (e.matches(PyExc_BrokenPipeError)) {
        drop(stream);
        return kReaderGone;
    }
    // An encoding error leaves nothing behind in the stream's buffer.
    if (e.matches(PyExc_UnicodeEncodeError)) return kNotWritten;
    if (!e.matches(PyExc_OSError)) return 0;
    drop(stream);
    return kNotWritten;
}

// Writes out what is buffered for a standard stream, here, while a failure can
// still be told, rather than at the interpreter's exit; answers the status of
// its failure (write_failure), or 0.
int flush(py::handle stream, const char* what) {
    if (is_closed(stream)) return 0;
    try {
        stream.attr(TK_NAME("flush"))();
        return 0;
    } catch (py::error_already_set& e) {
        int status = write_failure(e, stream);
        if (!status) throw;
        if (status == kNotWritten)
            tell(std::string("the report could not be written to ") + what + ": " + error_text(e));
        return status;
    }
}

// A stdout whose encoding cannot write the report's characters (ascii,
// latin-1) writes '?' in their place for the length of the report, with a
// warning, rather than fail at its first line. Answers the error handler to
// put back afterwards, or an empty object when the stream is left as it is.
py::object replace_unencodable(py::handle stdout_) {
    py::object encoding = rt::getattr_opt(stdout_, TK_NAME("encoding"));
    py::object errors = rt::getattr_opt(stdout_, TK_NAME("errors"));
    py::object reconfigure = rt::getattr_opt(stdout_, TK_NAME("reconfigure"));
    if (!encoding || !errors || !reconfigure || encoding.is_none() || errors.is_none()) return {};
    try {
        py::str(kReportCharacters).attr("encode")(encoding, errors);
        return {};
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    }
    reconfigure(py::arg("errors") = "replace");
    tell("warning: standard output (" + py::str(encoding).cast<std::string>() +
         ") cannot encode every character of the report; those are written as '?'");
    return errors;
}

// Gives stdout back the error handler it had before replace_unencodable.
void put_back(py::handle stdout_, const py::object& errors) {
    if (!errors) return;
    try {
        stdout_.attr(TK_NAME("reconfigure"))(py::arg("errors") = errors);
    } catch (py::error_already_set& e) {
        // Its flush failed: the failure has been told already, or is the
        // interpreter's to tell at exit.
        if (!rt::is_exception(e)) throw;
    }
}

py::object report(rt::Call& c) {
    c.g(TK_NAME("ensure_tavik_logging"))();

    py::object argparse = py::module_::import("argparse");
    py::object parser = argparse.attr(TK_NAME("ArgumentParser"))(
        py::arg("description") =
            "大盘指数行情（基于 tavik.get_any_ohlc，提供实时快照与历史 K 线展示）");
    const Option options[] = {
        {{"date"}, nullptr, nullptr, "DATE", "?", "查询日期 YYYY-MM-DD，默认为今天"},
        {{"--cn"}, "store_true", nullptr, nullptr, nullptr, "输出 A 股大盘指数"},
        {{"--hk"}, "store_true", nullptr, nullptr, nullptr, "输出港股大盘指数"},
        {{"--usa"}, "store_true", nullptr, nullptr, nullptr, "输出美股大盘指数"},
        {{"--global"}, "store_true", "include_global", nullptr, nullptr, "[弃用] 请使用 --usa"},
        {{"--start-date", "-s"},
         nullptr,
         nullptr,
         "DATE",
         nullptr,
         "起始日 YYYY-MM-DD（未指定时与 get_any_ohlc 相同：TAVIK_START_DATE 或 2024-01-01）"},
        {{"--end-date", "-e"},
         nullptr,
         nullptr,
         "DATE",
         nullptr,
         "结束日 YYYY-MM-DD（未指定则由 get_any_ohlc 按各指数代码所属市场取逻辑截止日）"},
        {{"--no-history"},
         "store_true",
         nullptr,
         nullptr,
         nullptr,
         "仅显示最新日摘要，不打印历史明细"},
    };
    for (const Option& o : options) declare(parser, o);
    py::object args = parser.attr(TK_NAME("parse_args"))();

    // --global is the old name of --usa.
    bool show_cn = truth(args.attr(TK_NAME("cn")));
    bool show_hk = truth(args.attr(TK_NAME("hk")));
    bool show_usa = truth(args.attr(TK_NAME("usa"))) || truth(args.attr(TK_NAME("include_global")));
    if (!show_cn && !show_usa && !show_hk) show_cn = true;

    py::object date = args.attr(TK_NAME("date"));
    py::object given_start = args.attr(TK_NAME("start_date"));
    // A DATE names the last day of the window and wins over --end-date.
    py::object end_date = truth(date) ? date : args.attr(TK_NAME("end_date"));

    py::object start_date;
    if (truth(given_start)) {
        start_date = given_start;
    } else if (truth(date)) {
        try {
            start_date = days_before(c, date, kDaysBeforeDate);
        } catch (py::error_already_set& e) {
            // A DATE too close to year 1 to go back 15 days from is the
            // caller's error, told like any other bad option.
            if (e.matches(PyExc_OverflowError)) {
                rt::Handling handling(e);
                parser.attr(TK_NAME("error"))(rt::fstr("日期过早，无法向前推 15 天: ", date));
                // error() exits; a parser that returns from it ends the command here.
                return py::int_(kBadCommandLine);
            }
            // A DATE that is no date is kept as it is and rejected by the check
            // below.
            if (!e.matches(PyExc_ValueError)) throw;
            start_date = date;
        }
    } else {
        start_date = c.g(TK_NAME("get_default_start_date"))();
    }

    // A start date of the command line is checked even without an end date:
    // a malformed one would otherwise reach every fetch.
    if (!end_date.is_none() || truth(given_start)) {
        py::object first, last;
        try {
            first = parse_day(c, start_date);
            if (!end_date.is_none()) last = parse_day(c, end_date);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            rt::Handling handling(e);
            parser.attr(TK_NAME("error"))(rt::fstr("日期格式须为 YYYY-MM-DD: ", e.value()));
            // error() exits; a parser that returns from it ends the command here.
            return py::int_(kBadCommandLine);
        }
        if (last && rt::compare(first, last, Py_GT)) {
            parser.attr(TK_NAME("error"))("--start-date 不能晚于 --end-date");
            return py::int_(kBadCommandLine);
        }
    }

    py::object history_limit = py::none();
    if (!truth(given_start)) history_limit = py::int_(kDefaultHistoryRows);

    py::object stdout_ = sys_stream(TK_NAME("stdout"));
    if (is_closed(stdout_)) {
        tell("the report could not be written: standard output is closed");
        return py::int_(kNotWritten);
    }
    // Without stderr the report is still written, but whatever the run has to
    // say there (failing sources, this command's own messages) is lost.
    bool stderr_closed = is_closed(sys_stream(TK_NAME("stderr")));
    py::object errors = replace_unencodable(stdout_);
    int status;
    try {
        py::object reported = c.g(TK_NAME("print_market_cli_get_any_ohlc"))(
            start_date, end_date, py::bool_(show_cn), py::bool_(show_hk), py::bool_(show_usa),
            py::arg("no_history") = args.attr(TK_NAME("no_history")),
            py::arg("history_limit") = history_limit);
        status = flush(stdout_, "standard output");
        if (!status) status = truth(reported) ? kReported : kNothingReported;
    } catch (py::error_already_set& e) {
        // The reader of the report went away (`| head`): the report ends
        // there, quietly, as command-line tools do. A write that failed
        // otherwise is told in one line.
        status = write_failure(e, stdout_);
        if (!status) {
            put_back(stdout_, errors);
            throw;
        }
        if (status == kNotWritten)
            tell("the report could not be written to standard output: " + error_text(e));
    }
    put_back(stdout_, errors);
    // Log records of failing sources went to stderr; its reader may have gone
    // too (`2>&1 | head`).
    int stderr_status = flush(sys_stream(TK_NAME("stderr")), "standard error");
    if (status == kReported || status == kNothingReported) {
        if (stderr_status)
            status = stderr_status;
        else if (stderr_closed)
            status = kNotWritten;
    }
    return py::int_(status);
}

// Ctrl-C ends the report with one line instead of a traceback: what was
// printed before it still reaches its file or pipe, and the interrupt goes on
// to the caller.
py::object main(rt::Call& c) {
    try {
        return report(c);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        rt::Handling handling(e);
        flush(sys_stream(TK_NAME("stdout")), "standard output");
        flush(sys_stream(TK_NAME("stderr")), "standard error");
        tell("interrupted");
        throw;
    }
}

// The command's excepthook once main has told of a Ctrl-C: nothing more for
// that interrupt, anything else as the hook before it shows it.
py::object quiet_about(rt::Call& c) {
    if (!c[3].is(c[1])) c[0](c[2], c[3], c[4]);
    return py::none();
}

// The tavik-markets command: main's status as the process's exit status. On
// Ctrl-C the process ends as Python ends it for an uncaught KeyboardInterrupt
// (its exit handlers run, then SIGINT with its default disposition kills it),
// so that a shell sees 130 and stops a loop it runs; only the traceback, which
// main's one line stands for, is not shown.
py::object _main_as_command(rt::Call& c) {
    try {
        return c.g(TK_NAME("main"))();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        py::object sys = py::module_::import("sys");
        py::object quiet = rt::Def("excepthook", quiet_about)
                               .arg("hook")
                               .arg("interrupt")
                               .arg("type")
                               .arg("value")
                               .arg("traceback")
                               .qualname("_main_as_command.<locals>.excepthook")
                               .make(c.globals);
        sys.attr("excepthook") = py::module_::import("functools")
                                     .attr("partial")(quiet, sys.attr("excepthook"), e.value());
        throw;
    }
}

}  // namespace

namespace cli {

void register_report_entry(rt::ModuleInit& s) {
    s.def(rt::Def("main", main));
    s.def(rt::Def("_main_as_command", _main_as_command));
}

}  // namespace cli

}  // namespace tavik::markets
