// A-share K-line download: the download manager AStockDownloadFunctionManager
// over the sources TDX ("mootdx"), baostock and akshare, and the market class
// AStock that turns a source table into the OHLCV frame. The manager's failure
// cache and dispatch are the download engine's (downloads/), run by the
// market's table in market.cpp.
//
// Each .cpp of this folder adds its members to one of the two classes; the
// classes are assembled, in member order, by register_astock (market.cpp).
// Everything of other subsystems is reached through the module's late-bound
// names (mootdx_cn_index_symbol, _get_mootdx_client, ...).
#pragma once

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::astock {

// AStockDownloadFunctionManager
void add_tdx_source(rt::ClassDef& cls);                          // tdx_source.cpp
void add_baostock_source(rt::ClassDef& cls, rt::ModuleInit& s);  // baostock_source.cpp
void add_akshare_source(rt::ClassDef& cls);                      // akshare_source.cpp

// AStock
void add_standardizer(rt::ClassDef& cls);  // standardize.cpp

// --- small Python-level helpers shared by the pieces ----------------------

using rt::fstr;
using rt::kw;
using rt::truth;

using rt::type_name;

// `pd.DataFrame()`: no rows, no columns.
inline py::object empty_frame(const rt::Call& c) {
    return c.g(TK_NAME("pd")).attr(TK_NAME("DataFrame"))();
}

using rt::no_rows;

// A source table whose volumes the source has already turned from lots into
// shares says so in its `attrs` ("volume_unit": "shares"), so that the
// standardiser does not take a large turnover ratio for lots and multiply the
// volumes again.
inline void mark_volume_in_shares(py::handle table) {
    rt::set_item(table.attr("attrs"), "volume_unit", py::str("shares"));
}

inline bool volume_in_shares(py::handle table) {
    py::object attrs = rt::getattr_opt(table, TK_NAME("attrs"));
    if (!attrs || !PyDict_Check(attrs.ptr())) return false;
    PyObject* unit = PyDict_GetItemString(attrs.ptr(), "volume_unit");
    return unit && PyUnicode_Check(unit) && PyUnicode_CompareWithASCIIString(unit, "shares") == 0;
}

// The one test by which the A-share side tells an index from a stock.
inline bool is_index_code(const rt::Call& c, py::handle code) {
    return !c.g(TK_NAME("mootdx_cn_index_symbol"))(code).is_none();
}

}  // namespace tavik::markets::astock
