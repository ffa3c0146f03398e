// The report on the terminal: tables framed by two rules and indented, the
// title block, the summary and one history section per index, and the footer.
// The report's escape sequences are written only to a terminal.
#include "tavik/markets/cli/cli.hpp"

namespace tavik::markets {

namespace {

using namespace cli;

constexpr int kReportWidth = 72;

const char* const kPrinterDoc = "终端输出入口：整合上述两个数据函数，按原有格式打印";

void say(const rt::Call& c, py::handle line) { c.g(TK_NAME("print"))(line); }

py::object render(py::handle df) {
    return py::reinterpret_borrow<py::object>(df).attr(TK_NAME("to_string"))(
        py::arg("index") = false, py::arg("col_space") = 2);
}

py::object _cli_print_df_table(rt::Call& c) {
    py::handle df = c[0];
    py::handle min_width = c[1];
    py::object pd = py::module_::import("pandas");

    // East-Asian widths keep Chinese column names aligned with their values.
    // A pandas that cannot do that still gets its table printed, plainly.
    py::object tbl;
    try {
        py::object option =
            pd.attr(TK_NAME("option_context"))("display.unicode.east_asian_width", true);
        rt::with(option, [&](const py::object&) { tbl = render(df); });
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        tbl = render(df);
    }

    py::object lines = tbl.attr(TK_NAME("split"))("\n");
    Py_ssize_t first =
        py::len(lines) > 0 ? PyObject_Length(py::object(lines[py::int_(0)]).ptr()) : 0;
    if (first < 0) throw py::error_already_set();
    // The width stays a Python int: a min_width past the index range fails in
    // the repetition with the host's OverflowError, as the rule itself would.
    py::int_ first_width(first);
    py::handle w = rt::compare(min_width, first_width, Py_GE) ? min_width : py::handle(first_width);
    py::object bar = steal(PyNumber_Multiply(py::str("─").ptr(), w.ptr()));
    py::object rule = steal(PyNumber_Add(py::str("  ").ptr(), bar.ptr()));
    py::str indent("  ");
    say(c, rule);
    for (py::handle line : lines) say(c, steal(PyNumber_Add(indent.ptr(), line.ptr())));
    say(c, rule);
    return py::none();
}

// Colour for a terminal only, and never while NO_COLOR holds any text
// (no-color.org): a report sent into a file or a pipe stays plain text.
bool wants_colour() {
    py::object no_color =
        py::module_::import("os").attr("environ").attr(TK_NAME("get"))("NO_COLOR");
    if (!no_color.is_none() && truth(no_color)) return false;
    py::object stdout_ = py::module_::import("sys").attr("stdout");
    py::object isatty = rt::getattr_opt(stdout_, TK_NAME("isatty"));
    if (!isatty) return false;
    try {
        return truth(isatty());
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        return false;  // a closed or detached stream is no terminal
    }
}

// One printed day of a history table: the date, the four prices with two
// decimals and the turnover text. A price column the table lacks shows "-",
// as a missing turnover does.
py::dict history_row(const rt::Call& c, py::handle label, py::handle row) {
    py::dict out;
    out["日期"] = label_day(label);
    py::object fields = py::reinterpret_borrow<py::object>(row);
    const char* const prices[][2] = {
        {"open", "开盘"}, {"high", "最高"}, {"low", "最低"}, {"close", "收盘"}};
    for (const auto& [field, column] : prices) {
        if (!rt::contains(fields, field)) {
            out[py::str(column)] = py::str(kMissing);
            continue;
        }
        py::object value = fields[py::str(field)];
        out[py::str(column)] = fmt(rt::as_double(value), ".2f");
    }
    out["成交额"] = c.g(TK_NAME("_fmt_amount_yuan"))(fields.attr(TK_NAME("get"))("volume"));
    return out;
}

// The indices of a summary table that have figures (a close), not only a
// note: what tells a report from one that could show nothing.
Py_ssize_t indices_with_figures(py::handle summary) {
    if (!rt::has_column(summary, "收盘")) return 0;
    py::object closes = py::reinterpret_borrow<py::object>(summary)[py::str("收盘")];
    return py::int_(rt::rich_compare(closes, py::str(kNoFigures), Py_NE).attr(TK_NAME("sum"))())
        .cast<Py_ssize_t>();
}

// The report on stdout; answers how many indices it had figures for.
py::object print_market_cli_get_any_ohlc(rt::Call& c) {
    py::handle start_date = c[0], end_date = c[1], history_limit = c[6];
    py::handle show_cn = c[2], show_hk = c[3], show_usa = c[4];
    bool no_history = truth(c[5]);
    py::str double_rule(repeat("═", kReportWidth));
    bool colour = wants_colour();
    // An attribute code of the module, or nothing when colour is off.
    auto code_of = [&](PyObject* name) -> py::object { return colour ? c.g(name) : py::str(""); };

    // Taken before any data are fetched.
    py::object now = c.g(TK_NAME("datetime")).attr(TK_NAME("now"))();
    py::object generated = now.attr(TK_NAME("strftime"))("%Y-%m-%d %H:%M");
    py::object start_text = truth(start_date) ? py::reinterpret_borrow<py::object>(start_date)
                                              : c.g(TK_NAME("get_default_start_date"))();
    py::object end_text = end_date.is_none() ? py::str("自动(按标的市场)")
                                             : py::reinterpret_borrow<py::object>(end_date);

    say(c, rt::fstr(py::str("\n"), code_of(TK_NAME("_B")), double_rule));
    say(c, rt::fstr(py::str("  大盘指数（get_any_ohlc）  "), start_text, py::str(" ~ "), end_text,
                    py::str("  生成于 "), generated));
    say(c, rt::fstr(double_rule, code_of(TK_NAME("_E"))));

    py::object summary = c.g(TK_NAME("get_market_indices_overview"))(show_cn, show_hk, show_usa,
                                                                     start_date, end_date);
    Py_ssize_t reported = indices_with_figures(summary);
    if (!truth(summary.attr(TK_NAME("empty")))) {
        say(c, rt::fstr(py::str("\n"), code_of(TK_NAME("_B")), code_of(TK_NAME("_C")),
                        py::str("◆ 最新一日摘要（区间内最后交易日）"), code_of(TK_NAME("_E"))));
        c.g(TK_NAME("_cli_print_df_table"))(summary, py::arg("min_width") = kReportWidth);
    }

    if (!no_history) {
        py::object details = c.g(TK_NAME("get_market_indices_details"))(show_cn, show_hk, show_usa,
                                                                        start_date, end_date);
        for (py::handle item : details.attr(TK_NAME("items"))()) {
            std::vector<py::object> entry = rt::unpack(item, 2);
            std::vector<py::object> key = rt::unpack(entry[0], 2);
            const py::object& code = key[0];
            const py::object& name = key[1];
            py::object table = entry[1];
            py::object shown =
                truth(history_limit) ? table.attr(TK_NAME("tail"))(history_limit) : table;

            say(c, rt::fstr(py::str("\n"), code_of(TK_NAME("_B")), code_of(TK_NAME("_C")),
                            py::str("◆ "), name, py::str("  历史 OHLC ["), code, py::str("]"),
                            code_of(TK_NAME("_E"))));
            py::list rows;
            for (py::handle pair : shown.attr(TK_NAME("iterrows"))()) {
                std::vector<py::object> labelled = rt::unpack(pair, 2);
                rows.append(history_row(c, labelled[0], labelled[1]));
            }
            py::object history = c.g(TK_NAME("pd")).attr(TK_NAME("DataFrame"))(rows);
            c.g(TK_NAME("_cli_print_df_table"))(history, py::arg("min_width") = kReportWidth);
        }
    }

    say(c, rt::fstr(py::str("\n"), code_of(TK_NAME("_D")), py::str(repeat("─", kReportWidth))));
    say(c,
        rt::fstr(py::str("  数据来源: tavik.get_any_ohlc  (与 Python API indices_to_check 一致)"),
                 code_of(TK_NAME("_E")), py::str("\n")));
    return py::int_(reported);
}

}  // namespace

namespace cli {

void register_report_printing(rt::ModuleInit& s) {
    s.def(rt::Def("_cli_print_df_table", _cli_print_df_table)
              .arg("df")
              .ann("Any")
              .kwonly("min_width", py::int_(kReportWidth), rt::Check::Int)
              .ann("int"));
    s.def(rt::Def("print_market_cli_get_any_ohlc", print_market_cli_get_any_ohlc)
              .arg("start_date")
              .ann("Optional[str]")
              .arg("end_date")
              .ann("Optional[str]")
              .arg("show_cn", py::bool_(true), rt::Check::Bool)
              .ann("bool")
              .arg("show_hk", py::bool_(false), rt::Check::Bool)
              .ann("bool")
              .arg("show_usa", py::bool_(false), rt::Check::Bool)
              .ann("bool")
              .arg("no_history", py::bool_(false), rt::Check::Bool)
              .ann("bool")
              .arg("history_limit", py::int_(5))
              .ann("Optional[int]")
              .doc(kPrinterDoc));
}

}  // namespace cli

}  // namespace tavik::markets
