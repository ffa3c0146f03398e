// US K-line download: the download manager USADownloadFunctionManager over the
// sources Tiingo, Tencent, Yahoo Finance and two akshare functions, and the
// market class USA that turns a source table into the OHLCV frame. The
// manager's failure cache and dispatch are the download engine's
// (downloads/), run by the market's table in market.cpp.
//
// Each .cpp of this folder adds its members to one of the two classes; the
// classes are assembled, in member order, by register_usa (market.cpp).
// Everything of other subsystems and of tavik.core is reached through the
// module's late-bound names.
#pragma once

#include <string_view>

#include "tavik/markets/downloads/downloads.hpp"
#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::usa {

// USADownloadFunctionManager
void add_tencent_source(rt::ClassDef& cls);  // tencent_source.cpp
void add_tiingo_source(rt::ClassDef& cls);   // tiingo_source.cpp

// "YYYY-MM-DD" texts, the start not after the end; any fault as RuntimeError
// "Invalid date format: ..." carrying the parser's or the order message.
// (tiingo_source.cpp, used by the Tencent source too)
void check_window(rt::Call& c, py::handle start_date, py::handle end_date);
void add_yfinance_source(rt::ClassDef& cls, rt::ModuleInit& s);  // yfinance_source.cpp, with
                                                                 // _YfDataAskingAfresh
void add_yfinance_cache_check(rt::ModuleInit& s);                // yfinance_cache.cpp
void add_stock_us_hist_source(rt::ClassDef& cls);                // stock_us_hist_source.cpp
void add_stock_us_daily_source(rt::ClassDef& cls);               // stock_us_daily_source.cpp

// USA
void add_standardizer(rt::ClassDef& cls);  // standardize.cpp

// --- small Python-level helpers shared by the pieces ----------------------

using downloads::window_method;
using rt::fstr;
using rt::kw;
using rt::truth;

using rt::type_name;

// `str(type(value))`, such as <class 'list'>
inline py::str type_text(py::handle value) {
    return py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))));
}

using rt::no_rows;

// `name in table.columns`
using rt::has_column;

// `str(list(table.columns))`, such as ['date', 'open']
inline py::str column_list(py::handle table) {
    return py::str(py::list(table.attr(TK_NAME("columns"))));
}

// `text == ""`
inline bool is_empty_text(py::handle text) { return PyUnicode_GetLength(text.ptr()) == 0; }

// `log.<level>(message)` and `log.<level>(message, exc_info=True)`.
inline void log_text(const rt::Call& c, PyObject* level, py::handle message) {
    rt::log(c, level, message);
}
inline void log_exc(const rt::Call& c, PyObject* level, py::handle message) {
    rt::log(c, level, message, py::arg("exc_info") = true);
}

// A list of text from C strings.
inline py::list text_list(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(py::str(item));
    return out;
}

// An argument as a message shows it: the code with repr, a date as it is.
inline py::object shown_argument(const char* name, py::handle value) {
    if (std::string_view(name) == "stock_code") return rt::shown(value);
    return rt::as_py(value);
}

// The refusal of an empty argument shared by the sources: ValueError
// "Invalid <name>: <value>", for the code "Invalid stock_code: '' (the code
// is empty)".
[[noreturn]] inline void invalid_argument(const char* name, py::handle value) {
    const bool code = std::string_view(name) == "stock_code";
    rt::raise(PyExc_ValueError, fstr("Invalid ", name, ": ", shown_argument(name, value),
                                     code ? " (the code is empty)" : ""));
}

}  // namespace tavik::markets::usa
