// The command-line index report: the summary and detail tables of the chosen
// markets' indices, their terminal rendering and the `main` entry. All data
// come from the module's late-bound get_index_ohlc; nothing is kept between
// calls. register_report_formatting and register_report are declared in
// module/startup.hpp.
#pragma once

#include <initializer_list>
#include <string>

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::cli {

using rt::steal;
using rt::truth;

// The pieces of register_report, in the order they are defined.
void register_report_data(rt::ModuleInit& s);
void register_report_printing(rt::ModuleInit& s);
void register_report_entry(rt::ModuleInit& s);

using rt::text_of;

// The summary cells of an index without figures (no data, a failed fetch).
inline constexpr const char* kNoFigures = "—";
// A figure that cannot be had in a row that has others: a turnover, a price
// column or the change against the session before.
inline constexpr const char* kMissing = "-";

// format(value, spec) of a float, so that rounding and grouping are Python's.
inline py::object fmt(double value, const char* spec) {
    return steal(PyObject_Format(py::float_(value).ptr(), py::str(spec).ptr()));
}

// `text` repeated `n` times (the report's rules).
inline std::string repeat(const char* text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

// The day of a row label: "%Y-%m-%d" of a date or timestamp, else the first
// ten characters of its text (a label read back as "2024-05-06 00:00:00").
inline py::object label_day(py::handle label) {
    py::object strftime = rt::getattr_opt(label, TK_NAME("strftime"));
    if (strftime) return strftime("%Y-%m-%d");
    return steal(PyUnicode_Substring(text_of(label).ptr(), 0, 10));
}

// datetime.strptime(text, "%Y-%m-%d"): a ValueError for text of another form
// or a day that does not exist.
inline py::object parse_day(const rt::Call& c, py::handle text) {
    return c.g(TK_NAME("datetime")).attr(TK_NAME("strptime"))(text, "%Y-%m-%d");
}

// YYYY-MM-DD of the day `days` before the day `text` names (an OverflowError
// before year 1). ISO form, not strftime: the C library writes the year 999 as
// "999", a text that no longer reads as "%Y-%m-%d".
inline py::object days_before(const rt::Call& c, py::handle text, int days) {
    py::object back = steal(PyNumber_Subtract(
        parse_day(c, text).ptr(), c.g(TK_NAME("timedelta"))(py::arg("days") = days).ptr()));
    return back.attr(TK_NAME("date"))().attr(TK_NAME("isoformat"))();
}

}  // namespace tavik::markets::cli
