// The TDX source: a stock from the shared quote client, forward-adjusted by
// the ex-rights table the server holds now; a main index from the same
// client, read back in pages of 800 bars. Three tries per road; a failed try
// fails the client over to another server and pauses 2 s, and used-up tries
// start the background server probe.
#include <algorithm>
#include <optional>

#include "tavik/markets/astock/astock.hpp"

namespace tavik::markets::astock {

namespace {

constexpr int kTries = 3;

void failover(const rt::Call& c, py::handle reason) {
    c.g(TK_NAME("_failover_mootdx_client"))(py::arg("reason") = reason);
}

void probe(const rt::Call& c, const char* reason) {
    c.g(TK_NAME("trigger_immediate_global_probe"))(py::arg("reason") = reason);
}

void pause(const rt::Call& c) { c.g(TK_NAME("time")).attr("sleep")(2); }

// A download ends within the time its tries may take whatever the servers
// do: for each try, the three attempts mootdx2's client makes at a request,
// each waiting one of its time-outs, and the pauses between tries (31 s at
// the default time-out of 3 s). The reads, the other servers they ask and
// the ex-rights requests wait no longer than what is left of it. An attempt waits the client's
// time-out, 3 s where it has none.
double attempt_timeout(py::handle client) {
    py::object timeout = rt::getattr_opt(client, TK_NAME("timeout"));
    return timeout && !timeout.is_none() ? rt::as_double(timeout) : 3.0;
}

// An ex-rights event of the instrument that cannot be priced in: every server
// answers the same record, so it fails the download at once, with no retry,
// failover or probe.
bool unpriceable(const rt::Call& c, const py::error_already_set& e) {
    return e.matches(c.g(TK_NAME("UnpriceableEventError")));
}

// The exchange and digits asked are the code's as the module's reader of
// codes gives them; a code that is none is refused before any try.
// The log lines keep the texts they have always had, naming mootdx2's
// daily-data manager, which the road no longer reads through.
py::object stock_road(rt::Call& c, py::handle code) {
    py::object offset = c.g(TK_NAME("_calc_mootdx_offset"))(c[2]);
    auto [market, symbol] = rt::unpack_pair(c.g(TK_NAME("_mootdx_security"))(code));
    py::object table = py::none();
    std::optional<py::error_already_set> last_error;
    rt::RetryDeadline time(c, kTries, 3, 2.0);
    for (int t = 1; t <= kTries; ++t) {
        try {
            py::object client = c.g(TK_NAME("_get_mootdx_client"))();
            time.start(attempt_timeout(client));
            table = c.g(TK_NAME("_mootdx_qfq_daily"))(client, market, symbol, c[2], c[3], offset);
            if (!no_rows(table)) break;
            if (t < kTries && time.another_try(c)) {
                rt::log(c, TK_NAME("warning"),
                        "mootdx DailyDataManager 返回空数据 symbol=%s try=%s/%s，切换节点重试",
                        symbol, t, kTries);
                failover(c, py::str("empty_daily_response"));
                pause(c);
                continue;
            }
            rt::log(c, TK_NAME("info"), "mootdx DailyDataManager 最终返回空数据 symbol=%s", symbol);
            break;
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e) || unpriceable(c, e)) throw;
            rt::Handling handling(e);
            last_error = e;
            rt::log(c, TK_NAME("warning"),
                    "mootdx DailyDataManager.get_daily 异常 symbol=%s try=%s/%s: %s", symbol, t,
                    kTries, e.value());
            if (t == kTries || !time.another_try(c)) break;
            failover(c, type_name(e));
            pause(c);
        }
    }
    if (no_rows(table)) {
        if (last_error) {
            probe(c, "astock_retries_exhausted");
            failover(c, type_name(*last_error));
            throw *last_error;
        }
        probe(c, "astock_empty_data");
        return empty_frame(c);
    }
    return c.g(TK_NAME("_finalize_mootdx_ohlcv"))(table, py::arg("volume_as_amount") = false);
}

// Bars to ask for first: the days back to the start plus a margin.
py::object bar_estimate(const rt::Call& c) {
    try {
        py::object datetime = c.g(TK_NAME("datetime"));
        py::object days =
            (datetime.attr("now")() - datetime.attr("strptime")(c[2], "%Y-%m-%d")).attr("days");
        py::object builtins_min = c.g(TK_NAME("min"));
        py::object builtins_max = c.g(TK_NAME("max"));
        return builtins_min(builtins_max(days + py::int_(100), 120), 8000);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        return py::int_(1500);
    }
}

// The index's bars back to the start date, the first request asking
// `count` of the newest (at most a page), later ones a page at a time: the
// whole window (or the index's whole history where it starts later), or a
// RuntimeError. Read to the start date whatever the count, which is
// estimated on the host's clock. A request for the newest bars that gets no
// answer fails the try as on the stock road: no answer is no evidence that
// the index has no bars.
py::object index_bars(const rt::Call& c, py::handle client, py::handle symbol, py::handle count) {
    py::object bars = c.g(TK_NAME("_mootdx_index_bars"))(client, symbol, count, c[2]);
    if (bars.is_none())
        rt::raise(PyExc_RuntimeError, fstr("mootdx daily-bar request for ", symbol, " (bars 0 to ",
                                           std::min(800L, count.cast<long>()) - 1,
                                           " back from the newest) got no answer"));
    return bars;
}

// A try's window is the whole window or the try fails: a page that got no
// answer after the newest one fails the try, which is then tried again on
// another server; it never leaves the pages before it as the try's table.
py::object index_road(rt::Call& c, py::handle symbol) {
    py::object offsets = c.g(TK_NAME("_get_adaptive_offset_steps"))(bar_estimate(c));
    py::object table = py::none();
    std::optional<py::error_already_set> last_error;
    rt::RetryDeadline time(c, kTries, 3, 2.0);
    for (int t = 1; t <= kTries; ++t) {
        py::object client = c.g(TK_NAME("_get_mootdx_client"))();
        time.start(attempt_timeout(client));
        py::object server = c.g(TK_NAME("_get_mootdx_server_info"))(client);
        try {
            py::object newest = py::none();
            for (py::handle n : py::iter(offsets)) {
                newest = index_bars(c, client, symbol, n);
                if (!no_rows(newest)) break;
            }
            if (no_rows(newest)) {
                table = newest;
                // An empty answer is the server's last word: no retry.
                rt::log(c, TK_NAME("info"), "mootdx index_bars 返回空数据 symbol=%s", symbol);
                break;
            }
            table = newest;
            break;
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            last_error = e;
            rt::log(c, TK_NAME("warning"),
                    "mootdx index_bars 异常 symbol=%s try=%s/%s (server: %s): %s", symbol, t,
                    kTries, server, e.value());
            if (t == kTries || !time.another_try(c)) break;
            failover(c, type_name(e));
            pause(c);
        }
    }
    if (no_rows(table)) {
        if (last_error) {
            probe(c, "index_retries_exhausted");
            failover(c, type_name(*last_error));
            throw *last_error;
        }
        return empty_frame(c);
    }
    return c.g(TK_NAME("_finalize_mootdx_ohlcv"))(table, py::arg("volume_as_amount") = true);
}

py::object _download_with_mootdx(rt::Call& c) {
    py::handle code = c[1];
    rt::log(c, TK_NAME("info"), fstr("mootdx download AStock data for ", code));
    py::object index_symbol = c.g(TK_NAME("mootdx_cn_index_symbol"))(code);
    if (!index_symbol.is_none()) return index_road(c, index_symbol);
    return stock_road(c, code);
}

}  // namespace

void add_tdx_source(rt::ClassDef& cls) {
    cls.method(rt::Def("_download_with_mootdx", _download_with_mootdx)
                   .arg("self")
                   .arg("code", rt::Check::Str)
                   .arg("start_date", rt::Check::Str)
                   .arg("end_date", rt::Check::Str)
                   .returns("pd.DataFrame")
                   .doc("使用mootdx下载数据"));
}

}  // namespace tavik::markets::astock
