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
// a command line argparse refused, and a reader that went away. The last is
// what a shell shows for a command that SIGPIPE ended (128 + 13), as `yes |
// head -1` does, and it keeps the status of a cut-off report apart from the
// status of an empty one.
constexpr int kReported = 0;
constexpr int kNothingReported = 1;
constexpr int kBadCommandLine = 2;
constexpr int kReaderGone = 141;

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

// After the reader of the report went away, stdout points at /dev/null, so
// that what is still buffered for it is dropped at exit instead of raising
// once more. A stdout without a descriptor of its own is left alone.
void drop_stdout() {
    py::object stdout_ = py::module_::import("sys").attr("stdout");
    py::object fileno = rt::getattr_opt(stdout_, TK_NAME("fileno"));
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

py::object main(rt::Call& c) {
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
    py::object reported;
    try {
        reported = c.g(TK_NAME("print_market_cli_get_any_ohlc"))(
            start_date, end_date, py::bool_(show_cn), py::bool_(show_hk), py::bool_(show_usa),
            py::arg("no_history") = args.attr(TK_NAME("no_history")),
            py::arg("history_limit") = history_limit);
        // Written out here, while a closed pipe can still be told apart, not
        // at the interpreter's exit.
        py::object stdout_ = py::module_::import("sys").attr("stdout");
        if (!stdout_.is_none()) stdout_.attr(TK_NAME("flush"))();
    } catch (py::error_already_set& e) {
        // The reader of the report went away (`| head`): the report ends
        // there, quietly, as command-line tools do.
        if (!e.matches(PyExc_BrokenPipeError)) throw;
        drop_stdout();
        return py::int_(kReaderGone);
    }
    return py::int_(truth(reported) ? kReported : kNothingReported);
}

}  // namespace

namespace cli {

void register_report_entry(rt::ModuleInit& s) { s.def(rt::Def("main", main)); }

}  // namespace cli

}  // namespace tavik::markets
