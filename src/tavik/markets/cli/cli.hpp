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

}  // namespace tavik::markets::cli
