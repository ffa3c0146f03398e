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
void add_tdx_source(rt::ClassDef& cls);       // tdx_source.cpp
void add_baostock_source(rt::ClassDef& cls);  // baostock_source.cpp
void add_akshare_source(rt::ClassDef& cls);   // akshare_source.cpp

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

// The one test by which the A-share side tells an index from a stock.
inline bool is_index_code(const rt::Call& c, py::handle code) {
    return !c.g(TK_NAME("mootdx_cn_index_symbol"))(code).is_none();
}

}  // namespace tavik::markets::astock
