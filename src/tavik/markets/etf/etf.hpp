// ETF K-line download: the download manager ETFDownloadFunctionManager over
// the fund sources TDX ("mootdx"), efinance and akshare (EastMoney with a
// circuit breaker, Sina as fallback), and the market class ETF that turns a
// source table into the OHLCV frame. The manager's failure cache and dispatch
// are the download engine's (downloads/), run by the market's table in
// market.cpp.
//
// Each .cpp of this folder adds its members to one of the two classes; the
// classes are assembled, in member order, by register_etf (market.cpp).
// Everything of other subsystems is reached through the module's late-bound
// names (_mootdx_qfq_daily, _get_mootdx_client, is_no_data_error, ...).
#pragma once

#include <functional>

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::etf {

// ETFDownloadFunctionManager, in the order the class lists its members
// (between the sources and get_scale: the engine's failure cache and dispatch).
void add_efinance_source(rt::ClassDef& cls);    // efinance_source.cpp
void add_akshare_source(rt::ClassDef& cls);     // akshare_source.cpp
void add_tdx_source(rt::ClassDef& cls);         // tdx_source.cpp
void add_manager_get_scale(rt::ClassDef& cls);  // efinance_source.cpp

// ETF
void add_standardizer(rt::ClassDef& cls);  // standardize.cpp

// The ETF frame's hundred-share test: turnover / (volume x close) of this or
// more means the volume is counted in lots.
constexpr double kLotRatio = 30.0;

// EastMoney's forward-adjusted fund bars `table` (日期, 收盘, 成交量 in shares,
// 成交额 as traded) with the turnover of each day that would read as lots at
// its adjusted close scaled to its adjusted prices, by its adjusted close
// over its traded close in `unadjusted()` (EastMoney's unadjusted bars of the
// fund, asked only then). RuntimeError naming `code` and the day when those
// give no traded close of it. (eastmoney_turnover.cpp)
py::object turnover_at_adjusted_prices(const rt::Call& c, py::object table, py::handle code,
                                       const std::function<py::object()>& unadjusted);

// --- small Python-level helpers shared by the pieces ----------------------

using rt::as_py;
using rt::fstr;
using rt::kw;
using rt::truth;

using rt::no_rows;
using rt::type_name;

// `name in table.columns`
using rt::has_column;

// `raise exc` for an exception instance kept from an earlier failure.
[[noreturn]] inline void reraise(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// The exchange of a six-digit fund code by its range: Shanghai lists funds
// from 51, 56 and 58, Shenzhen from 15, 16 and 18. `market` is the exchange's
// number at TDX and EastMoney alike (1 Shanghai, 0 Shenzhen).
struct FundExchange {
    const char* prefixes[3];
    const char* exchange;
    int market;
};

inline constexpr FundExchange kFundExchanges[] = {
    {{"51", "56", "58"}, "sh", 1},
    {{"15", "16", "18"}, "sz", 0},
};

// The exchange whose fund range `symbol` starts with, or nullptr.
inline const FundExchange* fund_exchange(py::handle symbol) {
    for (const FundExchange& fund : kFundExchanges)
        for (const char* prefix : fund.prefixes)
            if (truth(symbol.attr("startswith")(prefix))) return &fund;
    return nullptr;
}

// Volumes in lots of 100 shares as shares: to_numeric (non-numbers missing),
// missing as 0.0, times 100.0, in a new table over the same other columns.
inline py::object lots_to_shares(const rt::Call& c, py::handle table) {
    py::object pd = c.g(TK_NAME("pd"));
    py::str column("成交量");
    py::object shares = rt::scaled_numbers(pd, rt::FrameColumns(table).numbers(column), 100.0);
    py::object out = table.attr("copy")(py::arg("deep") = false);
    rt::set_item(out, column, shares);
    return out;
}

}  // namespace tavik::markets::etf
