// YFinanceIndexHistoryProvider: a month of daily bars of each US index from
// yfinance, cut to the last `days` days. The index bars carry no usable
// turnover, so each day borrows the turnover of the ETF that tracks the index
// (matched by display name) on the same date, as volume × close. Each reply is
// read as one bar per session (yahoo_reply.hpp) and the two paired by date
// over their whole columns; each day's change is measured against the session
// right before it among the sessions the replies of the index's own market
// show (its fund's among them). A cell that holds no number is a missing
// figure of that day alone.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "native/day_rows.hpp"
#include "tavik/markets/providers/history/history_yflp.hpp"
#include "tavik/markets/providers/yahoo_reply.hpp"

namespace tavik::markets {

namespace {

using namespace yflp_history;

py::object init(rt::Call& c) {
    py::handle self = c[0];
    self.attr("indices") =
        truth(c[1]) ? py::reinterpret_borrow<py::object>(c[1]) : py::object(self.attr("_DEFAULT"));
    self.attr("etf_proxies") = truth(c[2]) ? py::reinterpret_borrow<py::object>(c[2])
                                           : py::object(self.attr("_DEFAULT_ETF"));
    return py::none();
}

// One month of daily bars of one symbol, and the ticker they came from; the
// period does not follow `days`.
std::pair<py::object, py::object> one_month(const rt::Call& c, py::handle symbol) {
    py::object ticker = c.g(TK_NAME("yf")).attr(TK_NAME("Ticker"))(symbol);
    return {ticker, ticker.attr(TK_NAME("history"))(py::arg("period") = "1mo")};
}

// The sessions that have settled. While New York trades (by the host's
// clock, in New York's time), yfinance's month of a New York symbol ends with
// the running session at the price of the moment; and whatever the host's
// clock says, a session Yahoo's own latest trade shows still trading is no
// close either.
void keep_settled(const rt::Call& c, yahoo::Sessions& sessions, py::handle ticker, py::handle hist,
                  const std::string& market) {
    if (sessions.size() == 0) return;
    const std::size_t last = sessions.size() - 1;
    const std::int64_t day = sessions.days()[last];
    bool running = false;
    if (py::object today = yahoo::new_york(market) ? history::running_us_day(c) : py::object())
        running = rt::compare(yahoo::day_text(day), today, Py_EQ);
    if (!running) {
        // A row of the day's latest trade is timed by its label.
        const std::int64_t label = sessions.labels()[last];
        running = label != day && yahoo::traded_before_close(day, label, std::nullopt);
    }
    if (!running) {
        if (auto traded = yahoo::last_trade(c, ticker, hist))
            running = yahoo::traded_before_close(day, traded->at, traded->session_ends);
    }
    if (running) sessions.keep(0, last);
}

// Display name -> that ETF's sessions (a position in `funds`).
py::dict proxy_turnovers(const rt::Call& c, py::handle proxies,
                         std::vector<yahoo::FundDays>& funds) {
    py::dict maps;
    if (proxies.is_none() || !truth(proxies)) return maps;
    for (py::handle entry : proxies) {
        auto [symbol, name] = unpack_pair(entry);
        try {
            py::object hist = one_month(c, symbol).second;
            if (rt::no_rows(hist)) continue;
            funds.push_back(yahoo::fund_days(c, hist));
            maps[name] = py::int_(funds.size() - 1);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("debug"), "yfinance ETF history %s: %s", symbol, e.value());
        }
    }
    return maps;
}

// The frame of the last `count` sessions, each measured against the session
// right before it as the replies of its market show that market's sessions (one
// more is kept for the first one's previous close). A day without a close, or
// without the close of that session before it, has no change (NaN); a day
// without its open, high or low has NaN there; such days go to `gaps`. A day
// the fund has no whole bar of (or that has no fund) has no turnover (NaN)
// and goes to `unpaired`.
py::object session_frame(const rt::Call& c, const yahoo::Sessions& sessions,
                         const native::MarketDays& market, const yahoo::FundDays* fund,
                         Py_ssize_t count, py::list& gaps, py::list& unpaired) {
    const std::size_t n = sessions.size();
    const std::size_t first =
        std::max<std::size_t>(1, n - std::min<std::size_t>(n, static_cast<std::size_t>(count)));
    std::vector<double> opens = sessions.column("Open"), highs = sessions.column("High"),
                        lows = sessions.column("Low"), closes = sessions.column("Close");
    history::HistoryColumns out;
    py::list dates;
    for (std::size_t i = first; i < n; ++i) {
        const std::int64_t day = sessions.days()[i];
        py::str date = yahoo::day_text(day);
        const double close = closes[i];
        const double previous =
            market.skipped(sessions.days()[i - 1], day) ? std::nan("") : closes[i - 1];
        double change = history::round_value((close - previous) / previous * 100, 2);
        if (std::isnan(close) || std::isnan(previous) || previous == 0.0) change = std::nan("");
        if (std::isnan(change) || std::isnan(opens[i]) || std::isnan(highs[i]) ||
            std::isnan(lows[i]))
            gaps.append(date);
        double turnover = std::nan("");
        if (fund) {
            const std::ptrdiff_t at = native::position_of_day(fund->days, day);
            // In whole units of the fund's currency.
            if (at >= 0)
                turnover = history::round_value(fund->traded[static_cast<std::size_t>(at)], 0);
        }
        if (std::isnan(turnover)) unpaired.append(date);
        dates.append(date);
        out.open.push_back(history::round_value(opens[i], 2));
        out.high.push_back(history::round_value(highs[i], 2));
        out.low.push_back(history::round_value(lows[i], 2));
        out.close.push_back(history::round_value(close, 2));
        out.change.push_back(change);
        out.turnover.push_back(turnover);
    }
    if (out.size() == 0) return c.g(TK_NAME("pd")).attr(TK_NAME("DataFrame"))();
    return history::history_columns_frame(c, out, rt::text_column(dates));
}

// One index's reply, read as its settled sessions, and the market they are
// of.
struct IndexReply {
    py::object name;
    std::optional<yahoo::Sessions> sessions;
    std::string market;
};

py::object get_history(rt::Call& c) {
    py::handle self = c[0];
    Py_ssize_t count = row_count(c[1]);
    if (c.g(TK_NAME("yf")).is_none()) rt::raise(PyExc_RuntimeError, "yfinance 未安装");
    c.g(TK_NAME("_check_yf_cache_files"))(c.g(TK_NAME("yf")));

    std::vector<yahoo::FundDays> funds;
    py::dict maps = proxy_turnovers(c, self.attr("etf_proxies"), funds);

    // Every index's reply first: a session one index of a market holds is
    // one the others of that market must have too.
    std::vector<IndexReply> replies;
    // Each market's sessions, as the replies of its indices and of their
    // funds show them.
    std::map<std::string, native::MarketDays> markets;
    for (py::handle entry : py::object(self.attr("indices"))) {
        auto [symbol, name] = unpack_pair(entry);
        py::object ticker, hist;
        bool too_short;
        try {
            std::tie(ticker, hist) = one_month(c, symbol);
            too_short = hist.is_none() || py::len(hist) < 2;
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("debug"), "yfinance %s fail: %s", symbol, e.value());
            continue;
        }
        if (too_short) continue;
        IndexReply& reply = replies.emplace_back(IndexReply{name, {}, {}});
        try {
            reply.sessions.emplace(c, hist);
            reply.market = yahoo::market_of(symbol, hist);
            keep_settled(c, *reply.sessions, ticker, hist, reply.market);
            native::MarketDays& market = markets[reply.market];
            market.add(reply.sessions->days());
            // A fund trades the sessions of the index it stands for.
            if (maps.contains(name))
                market.add(funds[py::object(maps[name]).cast<std::size_t>()].days);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("warning"), "YFinanceIndexHistory %s: %s", name, e.value());
            reply.sessions.reset();
        }
    }

    py::dict result;
    for (const IndexReply& reply : replies) {
        if (!reply.sessions || reply.sessions->size() < 2) continue;
        const py::object& name = reply.name;
        try {
            const yahoo::FundDays* fund =
                maps.contains(name) ? &funds[py::object(maps[name]).cast<std::size_t>()] : nullptr;
            py::list gaps, unpaired;
            py::object frame = session_frame(c, *reply.sessions, markets[reply.market], fund, count,
                                             gaps, unpaired);
            // A number missing is answered but kept out of the caches, which
            // read these notes: a fund behind its index has those days later,
            // and a close may come whole in a later reply.
            py::object attrs = frame.attr(TK_NAME("attrs"));
            if (!gaps.empty()) attrs[py::str("tavik_gaps")] = gaps;
            if (!unpaired.empty()) attrs[py::str("tavik_turnover_gaps")] = unpaired;
            result[name] = frame;
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("warning"), "YFinanceIndexHistory %s: %s", name, e.value());
        }
    }
    if (result.empty()) rt::raise(PyExc_RuntimeError, "YFinanceIndexHistoryProvider: 指数查询失败");
    return result;
}

}  // namespace

void register_yfinance_longport_history_providers(rt::ModuleInit& s) {
    rt::ClassDef cls("YFinanceIndexHistoryProvider");
    cls.base(s.get("IndexHistoryProvider"))
        .doc(
            "yfinance – 美股指数历史\n"
            "\n"
            "价格用真实指数代码（^GSPC 等），成交额用对应 ETF 代理（SPY 等）估算。\n"
            "etf_proxies 顺序须与 indices 一一对应。\n")
        .attr("_DEFAULT", s.get("US_INDICES_YF"))
        .attr("_DEFAULT_ETF", s.get("US_ETF_PROXIES"))
        .method(rt::Def("__init__", init)
                    .arg("self")
                    .arg("indices", py::none())
                    .arg("etf_proxies", py::none()))
        .method(rt::Def("get_history", get_history)
                    .arg("self")
                    .arg("days", py::int_(10), rt::Check::Int)
                    .ann("int"));
    s.cls(cls);

    yflp_history::define_longport_index_history_provider(s);
}

}  // namespace tavik::markets
