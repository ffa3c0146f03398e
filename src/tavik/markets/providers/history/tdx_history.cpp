// Daily history of A-share indices from the TDX quote servers, through the one
// TDX client the process shares. The change of every row is computed from
// consecutive closes, so it is exact to the bars shown.
#include "tavik/markets/providers/history/history.hpp"

namespace tavik::markets::history {

namespace {

constexpr int kAttempts = 3;

// The bars not dated `today`: by the date index when the table has one, else
// by its `datetime` column, else all of them.
py::object without_today(const rt::Call& c, py::object df, py::handle today) {
    py::object index = df.attr(TK_NAME("index"));
    py::object dates;
    if (rt::hasattr(index, TK_NAME("strftime"))) {
        dates = index.attr(TK_NAME("strftime"))("%Y-%m-%d");
    } else if (rt::has_column(df, "datetime")) {
        // A value that reads as no date is not today's bar.
        py::object stamps =
            rt::to_datetime_mixed(c.g(TK_NAME("pd")), df[py::str("datetime")], true);
        dates = stamps.attr(TK_NAME("dt")).attr(TK_NAME("strftime"))("%Y-%m-%d");
    } else {
        return df;
    }
    py::object keep = rt::rich_compare(dates, today, Py_NE);
    return rt::item(df, keep);
}

// Rows from the last days + 1 bars: the oldest of them only lends its close
// to the next one.
py::object history_frame(const rt::Call& c, py::handle df, Py_ssize_t days) {
    py::object window = df.attr(TK_NAME("tail"))(days + 1);
    py::object row_date = c.g(TK_NAME("_mootdx_row_date"));
    py::list rows;
    py::object previous;
    for (py::handle item : py::iter(window.attr(TK_NAME("iterrows"))())) {
        py::object bar = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
        py::object close = bar[py::str("close")];
        if (previous) {
            py::object change = change_pct(close, previous);
            py::object date = row_date(bar);
            if (truth(date)) {
                rows.append(history_row(date, rounded(bar[py::str("open")], 2),
                                        rounded(bar[py::str("high")], 2),
                                        rounded(bar[py::str("low")], 2), rounded(close, 2), change,
                                        rounded(bar[py::str("amount")], 0)));
            }
        }
        previous = close;
    }
    return last_days_frame(c, rows, days);
}

py::object get_history(rt::Call& c) {
    py::handle self = c[0], days = c[1];
    py::object client = c.g(TK_NAME("_get_mootdx_client"))();
    Py_ssize_t count = row_count(days);
    py::dict result;

    // Enough bars to survive a dropped current day and still cover `days`.
    py::object offset = steal(PyNumber_Add(days.ptr(), py::int_(5).ptr()));
    if (rt::compare(offset, py::int_(120), Py_LT)) offset = py::int_(120);

    py::object indices = self.attr(TK_NAME("indices"));
    for (py::handle row : py::iter(indices)) {
        std::vector<py::object> parts = unpack(c.g(TK_NAME("_instrument_parts"))(row), 4);
        const py::object &symbol = parts[0], &name = parts[2], &is_index = parts[3];
        try {
            // The online source often answers with an empty table when asked
            // back to back: try again after a pause.
            py::object df;
            for (int attempt = 0; attempt < kAttempts; ++attempt) {
                df = py::none();
                py::object pacing = c.g(TK_NAME("global_pacer")).attr(TK_NAME("limit"))("mootdx");
                rt::with(pacing, [&](const py::object&) {
                    df = c.g(TK_NAME("_mootdx_daily_ohlc"))(
                        client, symbol, py::arg("is_index") = is_index, py::arg("offset") = offset);
                });
                if (!rt::no_rows(df)) break;
                if (attempt < kAttempts - 1) {
                    rt::log(c, TK_NAME("warning"),
                            "mootdx 指数历史空包 name=%s symbol=%s is_index=%s offset=%s try=%s/3",
                            name, symbol, is_index, offset, attempt + 1);
                    c.g(TK_NAME("time")).attr(TK_NAME("sleep"))(2);
                }
            }
            if (rt::no_rows(df)) {
                rt::log(c, TK_NAME("error"),
                        "mootdx 指数历史失败 name=%s symbol=%s offset=%s 三次均为空", name, symbol,
                        offset);
                continue;
            }

            py::object today = china_today_text(c);
            // Until the close, today's bar is still moving.
            if (!truth(c.g(TK_NAME("is_market_closed"))("cn"))) df = without_today(c, df, today);
            Py_ssize_t left = py::len(df);
            if (left < 2) {
                rt::log(
                    c, TK_NAME("error"),
                    "mootdx 指数历史有效根数不足 name=%s symbol=%s len=%s（过滤当日或未收盘后）",
                    name, symbol, left);
                continue;
            }
            rt::set_item(result, name, history_frame(c, df, count));
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("error"), "MootdxIndexHistory %s: %s", name, e.value(),
                    py::arg("exc_info") = e.value());
        }
    }

    if (!truth(result)) {
        rt::log(c, TK_NAME("error"),
                "MootdxIndexHistoryProvider: 所有指数查询失败（见上文各条 mootdx 日志）");
        rt::raise(PyExc_RuntimeError, "MootdxIndexHistoryProvider: 所有指数查询失败");
    }
    return result;
}

}  // namespace

void register_tdx_index_history(rt::ModuleInit& s) {
    rt::ClassDef cls("MootdxIndexHistoryProvider");
    cls.base(s.get("IndexHistoryProvider"))
        .doc("通达信 – A 股指数日 K（含精确涨跌幅）")
        .attr("_DEFAULT", s.get("MOOTDX_CN_ETF"))
        .method(init_def())
        .method(get_history_def(get_history));
    s.cls(cls);
}

}  // namespace tavik::markets::history
