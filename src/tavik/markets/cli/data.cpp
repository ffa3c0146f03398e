// The report's data: the indices of the chosen markets, a one-row-per-index
// summary of the window's last trading day, and the daily tables themselves.
// Each index is fetched on its own through get_index_ohlc, so one failing
// index costs only its own row (summary) or entry (details).
#include <cmath>
#include <optional>
#include <vector>

#include "tavik/markets/cli/cli.hpp"

namespace tavik::markets {

namespace {

using namespace cli;

constexpr Py_ssize_t kNoteLength = 72;
// How far back a one-day window looks for the session before it: past the
// longest market closures (the Spring Festival and National Day weeks).
constexpr int kLookbackDays = 31;

const char* const kOverviewDoc =
    "获取大盘指数最新的行情摘要（所有指数一张表）\n"
    "\n"
    "返回的 DataFrame 包含：名称, 代码, 日期, 收盘, 涨跌幅, 成交额, 备注\n"
    "（备注仅在至少一行有说明时出现：无数据或失败原因）\n"
    "\n"
    "注意：\n"
    "- 前三个参数是市场开关，日期须以关键字传入（start_date=、end_date=，与 get_any_ohlc 相同），\n"
    "  不要按位置传日期。\n"
    "- 进程配置了中心数据服务（TAVIK_CENTRAL_URL）时，取数与其他入口一样先尝试该服务；\n"
    "  只能用本地数据源回答的数据节点请传 skip_central_http=True。\n"
    "- 本地缓存与 A 股失败缓存的位置由 TAVIK_CENTER 决定：换工作目录或环境运行时，\n"
    "  可能一处命中缓存而另一处重新下载，与中心服务无关。";

const char* const kDetailsDoc =
    "获取大盘指数的历史数据明细\n"
    "\n"
    "参数与 get_market_indices_overview 相同（日期须以关键字传入）。\n"
    "返回 Dict: { (code, name): df }，df 为 get_index_ohlc 的日线原表；\n"
    "取数失败或无数据的指数不在其中。";

// The note of a failed row: the error's text, cut to 72 characters with a
// trailing "…" only when something was cut.
py::object short_note(py::handle error) {
    py::object text = text_of(error);
    if (PyUnicode_GetLength(text.ptr()) <= kNoteLength) return text;
    return rt::fstr(steal(PyUnicode_Substring(text.ptr(), 0, kNoteLength)), py::str("…"));
}

py::dict summary_row(py::handle name, py::handle code, py::handle day, py::handle close,
                     py::handle change, py::handle amount, py::handle note) {
    py::dict row;
    row["名称"] = name;
    row["代码"] = code;
    row["日期"] = day;
    row["收盘"] = close;
    row["涨跌幅"] = change;
    row["成交额"] = amount;
    row["备注"] = note;
    return row;
}

// The row of an index that has no figures to show.
py::dict placeholder_row(py::handle name, py::handle code, py::handle note) {
    py::str dash(kNoFigures);
    return summary_row(name, code, dash, dash, dash, dash, note);
}

// A close as a double: the last of duplicate `close` columns, text that is
// not a number read as NaN.
double close_of(const rt::Call& c, py::handle row) {
    py::object pd = c.g(TK_NAME("pd"));
    py::object value = py::reinterpret_borrow<py::object>(row)[py::str("close")];
    int several = PyObject_IsInstance(value.ptr(), pd.attr(TK_NAME("Series")).ptr());
    if (several < 0) throw py::error_already_set();
    if (several) value = value.attr(TK_NAME("iloc"))[py::int_(-1)];
    py::object number = pd.attr(TK_NAME("to_numeric"))(value, py::arg("errors") = "coerce");
    return rt::as_double(number);
}

// The same fetch for the summary and the details (and the day before a
// one-day window): the index code twice, the dates as given.
py::object fetch(const rt::Call& c, py::handle code, py::handle start_date, py::handle end_date) {
    return c.g(TK_NAME("get_index_ohlc"))(code, start_date, end_date, py::arg("raw_input") = code,
                                          py::arg("skip_central_http") = c[5]);
}

// The close of the last session before `day`, for a window that holds only
// that day; none when it cannot be had (no earlier bar, a failing fetch).
// Only bars dated before `day` count, whatever the answer holds.
std::optional<double> close_before(const rt::Call& c, py::handle name, py::handle code,
                                   py::handle day) {
    try {
        py::object table =
            fetch(c, code, days_before(c, day, kLookbackDays), days_before(c, day, 1));
        if (rt::no_rows(table)) return std::nullopt;
        py::object df = table.attr(TK_NAME("sort_index"))();
        py::object index = df.attr(TK_NAME("index"));
        for (Py_ssize_t i = py::len(df) - 1; i >= 0; --i) {
            if (rt::compare(label_day(index[py::int_(i)]), day, Py_LT))
                return close_of(c, df.attr(TK_NAME("iloc"))[py::int_(i)]);
        }
        return std::nullopt;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("warning"),
                "get_market_indices_overview: 前一交易日收盘取不到 code=%s name=%s: %s", code, name,
                e.value());
        return std::nullopt;
    }
}

// The summary row of one index's daily table: its last trading day, the close,
// the change against the session before and the turnover.
py::dict good_row(const rt::Call& c, py::handle name, py::handle code, py::handle table) {
    py::object df = py::reinterpret_borrow<py::object>(table).attr(TK_NAME("sort_index"))();
    py::object iloc = df.attr(TK_NAME("iloc"));
    py::object last = iloc[py::int_(-1)];
    py::object day = label_day(df.attr(TK_NAME("index"))[py::int_(-1)]);

    double close = close_of(c, last);
    if (std::isnan(close)) rt::raise(PyExc_ValueError, "close is NaN or non-numeric");

    // A window of one trading day still shows that day's change: the session
    // before comes from a fetch of its own, and "-" stands for one not to be had.
    std::optional<double> previous =
        py::len(df) > 1 ? close_of(c, iloc[py::int_(-2)]) : close_before(c, name, code, day);
    py::object change = py::str(kMissing);
    if (previous) {
        double percent = 0.0;
        if (!std::isnan(*previous) && *previous != 0)
            percent = (close - *previous) / *previous * 100;
        change = rt::fstr(fmt(percent, "+.2f"), py::str("%"));
    }

    py::object amount = c.g(TK_NAME("_fmt_amount_yuan"))(last.attr(TK_NAME("get"))("volume"));
    return summary_row(name, code, day, fmt(close, ".2f"), change, amount, py::str(""));
}

py::object _cli_resolve_indices(rt::Call& c) {
    bool cn = truth(c[0]), hk = truth(c[1]), usa = truth(c[2]);
    py::object table = c.g(TK_NAME("CLI_MARKET_INDICES"));
    py::list out;
    auto take = [&](const char* market) { out.attr(TK_NAME("extend"))(table[py::str(market)]); };
    if (cn) take("cn");
    if (hk) take("hk");
    if (usa) take("usa");
    return out;
}

py::object get_market_indices_overview(rt::Call& c) {
    py::object indices = c.g(TK_NAME("_cli_resolve_indices"))(c[0], c[1], c[2]);
    py::object pd = c.g(TK_NAME("pd"));
    if (!truth(indices)) return pd.attr(TK_NAME("DataFrame"))();

    py::list rows;
    std::vector<py::object> notes;
    auto add = [&](py::dict row) {
        notes.push_back(row[py::str("备注")]);
        rows.append(std::move(row));
    };
    for (py::handle entry : indices) {
        std::vector<py::object> pair = rt::unpack(entry, 2);
        const py::object& code = pair[0];
        const py::object& name = pair[1];

        py::object table;
        try {
            table = fetch(c, code, c[3], c[4]);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            c.g(TK_NAME("log"))
                .attr(TK_NAME("error"))(
                    "get_market_indices_overview: get_index_ohlc 失败 code=%s name=%s: %s", code,
                    name, e.value(), py::arg("exc_info") = e.value());
            add(placeholder_row(name, code, short_note(e.value())));
            continue;
        }
        if (rt::no_rows(table)) {
            rt::log(c, TK_NAME("error"), "get_market_indices_overview: 无数据 code=%s name=%s",
                    code, name);
            add(placeholder_row(name, code, py::str("无数据")));
            continue;
        }
        try {
            add(good_row(c, name, code, table));
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            c.g(TK_NAME("log"))
                .attr(TK_NAME("error"))(
                    "get_market_indices_overview: 摘要行失败 code=%s name=%s（get_index_ohlc "
                    "已成功）: %s",
                    code, name, e.value(), py::arg("exc_info") = e.value());
            add(placeholder_row(name, code, short_note(e.value())));
        }
    }

    py::list columns;
    for (const char* column : {"名称", "代码", "日期", "收盘", "涨跌幅", "成交额", "备注"})
        columns.append(column);
    py::object out = pd.attr(TK_NAME("DataFrame"))(rows, py::arg("columns") = columns);

    // The note column is shown only when some row has something to say.
    bool any_note = false;
    for (const py::object& note : notes)
        any_note = any_note || truth(text_of(note).attr(TK_NAME("strip"))());
    if (!any_note) {
        py::list note_column;
        note_column.append("备注");
        out = out.attr(TK_NAME("drop"))(py::arg("columns") = note_column);
    }
    return out;
}

py::object get_market_indices_details(rt::Call& c) {
    py::object indices = c.g(TK_NAME("_cli_resolve_indices"))(c[0], c[1], c[2]);
    py::dict out;
    for (py::handle entry : indices) {
        std::vector<py::object> pair = rt::unpack(entry, 2);
        // An index that fails or has nothing is simply left out of the map.
        try {
            py::object table = fetch(c, pair[0], c[3], c[4]);
            if (!rt::no_rows(table)) out[py::make_tuple(pair[0], pair[1])] = table;
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
        }
    }
    return out;
}

// Both data functions take the same parameters, so the report can hand them
// the same arguments.
rt::Def with_report_params(rt::Def def) {
    def.arg("show_cn", py::bool_(true), rt::Check::Bool)
        .ann("bool")
        .arg("show_hk", py::bool_(false), rt::Check::Bool)
        .ann("bool")
        .arg("show_usa", py::bool_(false), rt::Check::Bool)
        .ann("bool")
        .arg("start_date", py::none())
        .ann("Optional[str]")
        .arg("end_date", py::none())
        .ann("Optional[str]")
        .kwonly("skip_central_http", py::bool_(false), rt::Check::Bool)
        .ann("bool");
    return def;
}

}  // namespace

namespace cli {

void register_report_data(rt::ModuleInit& s) {
    s.def(rt::Def("_cli_resolve_indices", _cli_resolve_indices)
              .arg("show_cn")
              .arg("show_hk")
              .arg("show_usa"));
    s.def(with_report_params(rt::Def("get_market_indices_overview", get_market_indices_overview))
              .returns("pd.DataFrame")
              .doc(kOverviewDoc));
    s.def(with_report_params(rt::Def("get_market_indices_details", get_market_indices_details))
              .returns("Dict[Tuple[str, str], pd.DataFrame]")
              .doc(kDetailsDoc));
}

}  // namespace cli

}  // namespace tavik::markets
