// Hong Kong K-line download: the download manager HKDownloadFunctionManager
// over the Tencent, LongPort and akshare sources (and a Futu entry that is
// switched off), and the market class HK that turns a source table into the
// OHLCV frame. The manager's failure cache and dispatch are the download
// engine's (downloads/), run by the market's table in market.cpp.
//
// Each .cpp of this folder adds its members to one of the two classes; the
// classes are assembled, in member order, by register_hk (market.cpp).
// Everything of other subsystems is reached through the module's late-bound
// names (is_no_data_error, clean_ohlc_data, longport_client, ...).
#pragma once

#include "tavik/markets/downloads/downloads.hpp"

namespace tavik::markets::hk {

// HKDownloadFunctionManager, in the order of its class body.
void add_akshare_sources(rt::ClassDef& cls);                     // akshare_source.cpp, with Futu
void add_longport_source(rt::ClassDef& cls, rt::ModuleInit& s);  // longport_source.cpp
void add_tencent_source(rt::ClassDef& cls, rt::ModuleInit& s);   // tencent_source.cpp

// HK
void add_standardizer(rt::ClassDef& cls);  // standardize.cpp

// The caller's code read into the form every source is given, its number
// padded to five digits (00700); ValueError for a code that cannot be a Hong
// Kong stock's. (code.cpp)
py::object hk_code(py::handle stock_code);

// A method of the manager over one window: (self, stock_code: str,
// start_date: str, end_date: str), as the dispatch and every source take it.
using downloads::window_method;

// --- small Python-level helpers shared by the pieces ----------------------

using rt::fstr;
using rt::steal;
using rt::truth;

using rt::as_float;
using rt::item;

// `pd.DataFrame()`: no rows, no columns.
inline py::object empty_frame(const rt::Call& c) {
    return c.g(TK_NAME("pd")).attr(TK_NAME("DataFrame"))();
}

// The code as the LongPort and akshare sources send it: a leading lower-case
// "hk." removes every "hk." of the code; anything else passes unchanged.
inline py::object clean_code(py::handle stock_code) {
    py::object code = py::reinterpret_borrow<py::object>(stock_code);
    if (truth(code.attr("startswith")("hk."))) return code.attr("replace")("hk.", "");
    return code;
}

}  // namespace tavik::markets::hk
