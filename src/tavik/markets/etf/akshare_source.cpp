// The akshare source: EastMoney's forward-adjusted fund history first, Sina's
// unadjusted one as fallback, forward-adjusted here with the fund's
// ex-rights events from the shared TDX client; when they cannot be had, the
// try fails.
//
// EastMoney has a circuit breaker per manager: after two failures in a row it
// is skipped for 300 s from the latest failure, then asked once more (a
// trial). Only an exception counts as a failure; rows close the breaker.
#include "tavik/markets/etf/etf.hpp"

namespace tavik::markets::etf {

namespace {

constexpr double kBreakerSeconds = 300.0;

py::object now_seconds(const rt::Call& c) { return c.g(TK_NAME("time")).attr("time")(); }

bool breaker_open(py::handle self, py::handle now) {
    bool open = false;
    rt::with(self.attr("_ak_em_lock"), [&](py::object) {
        py::object count = self.attr("_ak_em_consecutive_failures");
        open = rt::compare(count, py::int_(2), Py_GE) &&
               rt::compare(as_py(now) - self.attr("_ak_em_last_failure_time"),
                           py::float_(kBreakerSeconds), Py_LT);
    });
    return open;
}

// EastMoney's table with rows, or an empty object when EastMoney was skipped,
// failed or had nothing.
py::object from_eastmoney(rt::Call& c, py::handle self, py::handle symbol, py::handle now) {
    if (breaker_open(self, now)) {
        rt::log(c, TK_NAME("info"),
                fstr("[akshare] fund_etf_hist_em 处于连续失败短熔断期(冷却300s)，直接降级至新浪: ",
                     symbol));
        return py::object();
    }
    try {
        rt::log(c, TK_NAME("info"), fstr("[akshare] Fetching ETF QFQ data from EM for ", symbol));
        py::object table = c.g(TK_NAME("ak"))
                               .attr("fund_etf_hist_em")(
                                   **kw("symbol", symbol, "period", "daily", "adjust", "qfq"));
        if (no_rows(table)) return py::object();
        rt::with(self.attr("_ak_em_lock"),
                 [&](py::object) { self.attr("_ak_em_consecutive_failures") = py::int_(0); });
        if (has_column(table, "成交量")) table = lots_to_shares(c, table);
        return turnover_at_adjusted_prices(c, table, symbol, [&] {
            return c.g(TK_NAME("ak"))
                .attr("fund_etf_hist_em")(**kw("symbol", symbol, "period", "daily", "adjust", ""));
        });
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::with(self.attr("_ak_em_lock"), [&](py::object) {
            self.attr("_ak_em_consecutive_failures") =
                py::object(self.attr("_ak_em_consecutive_failures")) + py::int_(1);
            self.attr("_ak_em_last_failure_time") = now_seconds(c);
        });
        rt::log(c, TK_NAME("warning"),
                fstr("[akshare] fund_etf_hist_em failed for ", symbol,
                     " (consecutive=", self.attr("_ak_em_consecutive_failures"), "): ", e.value()));
        return py::object();
    }
}

// Sina's bars forward-adjusted as the TDX road adjusts its own, by the
// ex-rights table the TDX server holds now: a fund without price events keeps
// its bars as traded; an ex-rights request that fails or gets no answer, or
// an adjustment that fails, raises. A date index goes through the adjustment
// as a column and comes back as the index. The turnover follows the prices,
// so that the ETF frame's hundred-share test reads each day at its traded
// prices (the volume stays as traded).
py::object forward_adjust(rt::Call& c, py::handle symbol, int market, py::handle table) {
    py::object client = c.g(TK_NAME("_get_mootdx_client"))();
    py::object pd = c.g(TK_NAME("pd"));
    auto adjust = [&](py::object traded) {
        py::object adjusted =
            c.g(TK_NAME("_mootdx_forward_adjust"))(client, market, symbol, traded);
        return c.g(TK_NAME("_amount_at_adjusted_prices"))(adjusted, traded);
    };
    if (!py::isinstance(table.attr("index"), pd.attr("DatetimeIndex")))
        return adjust(py::reinterpret_borrow<py::object>(table));

    py::object adjusted = adjust(table.attr("reset_index")());
    for (const char* name : {"date", "Date"}) {
        if (!has_column(adjusted, name)) continue;
        py::str column(name);
        py::dict dates;
        dates[column] = rt::to_datetime_mixed(pd, adjusted[column]);
        return adjusted.attr("assign")(**dates).attr("set_index")(column);
    }
    return adjusted;
}

// akshare's fund_etf_hist_em asks EastMoney for the digits in the market
// their first digit gives: Shenzhen (0) for 0 to 3, Shanghai (1) for any
// other, so neither a Beijing fund nor a Shanghai code of the 0, 1 or 2 range
// can be asked of it; nor of Sina, whose routes lie in the fund ranges of
// Shanghai and Shenzhen. Such a code is refused before any request, in the
// words is_no_data_error reads as no outage of the source.
void refuse_unaskable(py::handle stock_code, py::handle exchange, py::handle symbol) {
    const bool shanghai = rt::compare(exchange, py::str("sh"), Py_EQ);
    const bool asked_shanghai =
        !truth(symbol.attr("startswith")(py::make_tuple("0", "1", "2", "3")));
    if (shanghai == asked_shanghai && !rt::compare(exchange, py::str("bj"), Py_EQ)) return;
    rt::raise(PyExc_ValueError,
              fstr("[akshare] ", stock_code, " is not supported: fund_etf_hist_em asks for ",
                   symbol, " in ", asked_shanghai ? "Shanghai" : "Shenzhen"));
}

py::object _download_with_akshare(rt::Call& c) {
    py::handle self = c[0];
    py::handle stock_code = c[1];
    auto [exchange, symbol] =
        rt::unpack_pair(c.g(TK_NAME("_cn_security_code"))(stock_code, py::str("stock_code")));
    refuse_unaskable(stock_code, exchange, symbol);
    py::object now = now_seconds(c);

    py::object em = from_eastmoney(c, self, symbol, now);
    if (em) return em;

    // The fund ranges lie on the exchange the code names: a Shanghai code
    // of a Shenzhen range was refused above.
    const FundExchange* route = fund_exchange(symbol);
    if (!route)
        rt::raise(PyExc_RuntimeError,
                  fstr("[akshare] Does not support ", stock_code,
                       " (Sina's fund history: not supported outside the fund ranges)"));
    py::object sina_symbol = py::str(route->exchange) + symbol;
    rt::log(c, TK_NAME("info"),
            fstr("[akshare] Fallback to Sina ETF data for ", sina_symbol, " with reversion"));
    py::object table =
        c.g(TK_NAME("ak")).attr("fund_etf_hist_sina")(py::arg("symbol") = sina_symbol);
    if (no_rows(table))
        rt::raise(PyExc_RuntimeError,
                  fstr("[akshare] fund_etf_hist_sina returned empty data for ", sina_symbol));
    // Unadjusted bars are no answer to a forward-adjusted request: a failed
    // adjustment fails the try.
    try {
        return forward_adjust(c, symbol, route->market, table);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        {
            rt::Handling handling(e);
            rt::log(c, TK_NAME("warning"),
                    fstr("[akshare] reversion failed on Sina data for ", symbol, ": ", e.value()));
        }
        throw;
    }
}

}  // namespace

void add_akshare_source(rt::ClassDef& cls) {
    cls.method(rt::Def("_download_with_akshare", _download_with_akshare)
                   .arg("self")
                   .arg("stock_code", rt::Check::Str)
                   .ann("str")
                   .returns("pd.DataFrame"));
}

}  // namespace tavik::markets::etf
