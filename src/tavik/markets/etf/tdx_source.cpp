// The TDX source: the daily bars of one fund from the shared quote client,
// forward-adjusted by the ex-rights table the server holds now, in up to
// three tries. A failed try fails the shared client over to another server
// and pauses 2 s; when every try failed the background server probe is
// started and the last try's error is raised. The bars leave in the shared
// TDX shape (date, open, high, low, close, volume). The log lines keep the
// texts they have always had, naming mootdx2's daily-data manager, which the
// road no longer reads through.
#include <optional>

#include "tavik/markets/etf/etf.hpp"

namespace tavik::markets::etf {

namespace {

constexpr int kTries = 3;

void failover(const rt::Call& c, py::handle reason) {
    c.g(TK_NAME("_failover_mootdx_client"))(py::arg("reason") = reason);
}

// A download ends within the time its tries may take whatever the servers
// do: for each try, the three attempts mootdx2's client makes at a request,
// each waiting one of its time-outs, and the pauses between tries (31 s at
// the default time-out of 3 s). The read, the other servers it asks and the
// ex-rights request wait no longer than what is left of it. An attempt waits the client's time-out,
// 3 s where it has none.
double attempt_timeout(py::handle client) {
    py::object timeout = rt::getattr_opt(client, TK_NAME("timeout"));
    return timeout && !timeout.is_none() ? rt::as_double(timeout) : 3.0;
}

py::object _download_with_mootdx(rt::Call& c) {
    py::handle stock_code = c[1];
    py::handle start_date = c[2];
    py::handle end_date = c[3];
    py::object last_error = py::none();
    py::object table = py::none();
    py::object offset = c.g(TK_NAME("_calc_mootdx_offset"))(start_date);
    // The code's own exchange and digits; a code that is none is refused
    // before any try.
    auto [market, symbol] = rt::unpack_pair(c.g(TK_NAME("_mootdx_security"))(stock_code));

    rt::RetryDeadline time(c, kTries, 3, 2.0);
    for (int n = 1; n <= kTries; ++n) {
        try {
            py::object client = c.g(TK_NAME("_get_mootdx_client"))();
            time.start(attempt_timeout(client));
            table = c.g(TK_NAME("_mootdx_qfq_daily"))(client, market, symbol, start_date, end_date,
                                                      offset);
            if (!no_rows(table)) break;
            last_error =
                py::handle(PyExc_RuntimeError)(fstr("mootdx returned empty data for ", stock_code));
            rt::log(c, TK_NAME("warning"),
                    "mootdx ETF DailyDataManager 返回空数据 symbol=%s try=%s/%s", symbol, n,
                    kTries);
            if (n < kTries) failover(c, py::str("empty_daily_data"));
        } catch (py::error_already_set& e) {
            // An ex-rights event of the fund that cannot be priced in: every
            // server answers the same record, so no retry, failover or probe.
            if (!rt::is_exception(e) || e.matches(c.g(TK_NAME("UnpriceableEventError")))) throw;
            py::object exc = as_py(e.value());
            {
                rt::Handling handling(e);
                last_error = exc;
                rt::log(c, TK_NAME("warning"),
                        "mootdx ETF DailyDataManager 异常 symbol=%s try=%s/%s: %s", symbol, n,
                        kTries, exc);
                // Outside the guard: an error of the failover itself ends the call.
                if (n < kTries) failover(c, type_name(exc));
            }
        }
        if (n == kTries || !time.another_try(c)) break;
        c.g(TK_NAME("time")).attr("sleep")(2);
    }

    if (no_rows(table)) {
        c.g(TK_NAME("trigger_immediate_global_probe"))(py::arg("reason") = "etf_retries_exhausted");
        rt::log(c, TK_NAME("error"),
                "mootdx ETF 最终失败 symbol=%s start_date=%s attempts=%s last_error=%r", symbol,
                start_date, kTries, last_error);
        reraise(last_error);
    }
    return c.g(TK_NAME("_finalize_mootdx_ohlcv"))(table);
}

}  // namespace

void add_tdx_source(rt::ClassDef& cls) {
    cls.method(rt::Def("_download_with_mootdx", _download_with_mootdx)
                   .arg("self")
                   .arg("stock_code", rt::Check::Str)
                   .ann("str")
                   .arg("start_date", py::str("2024-01-01"), rt::Check::Str)
                   .ann("str")
                   .arg("end_date", py::none())
                   .returns("pd.DataFrame"));
}

}  // namespace tavik::markets::etf
