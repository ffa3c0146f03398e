// YFinanceIndexProvider: the latest daily bar of each US index from yfinance.
// Prices come from the index symbols themselves; the index downloads carry no
// usable turnover, so each index borrows the turnover of the ETF that tracks
// it (matched by display name) as volume × close of the ETF's bar of the same
// day. The index and its fund are separate downloads that need not end on the
// same session (^GSPC often lags SPY by a day): a turnover of another day
// would put two sessions in one row, so a day the fund lacks shows NaN.
// Each reply is read as one bar per session (yahoo_reply.hpp), so that the
// change is measured against the session right before, found by its date
// among the sessions the replies of the index's own market show (its fund's
// among them; a reply may lack one the others hold); a missing close or
// previous close leaves the change unknown (NaN), and a missing open, high or
// low is NaN too, noted. A cell that holds no number is a missing figure.
#include <cmath>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "native/day_rows.hpp"
#include "tavik/markets/providers/snapshot/snapshot_yflp.hpp"
#include "tavik/markets/providers/yahoo_reply.hpp"

namespace tavik::markets {

namespace {

using namespace yflp_snapshot;

py::object init(rt::Call& c) {
    py::handle self = c[0];
    self.attr("indices") =
        truth(c[1]) ? py::reinterpret_borrow<py::object>(c[1]) : c.g(TK_NAME("US_INDICES_YF"));
    self.attr("etf_proxies") =
        truth(c[2]) ? py::reinterpret_borrow<py::object>(c[2]) : c.g(TK_NAME("US_ETF_PROXIES"));
    return py::none();
}

// Five days of daily bars of one symbol, paced like every yfinance request,
// and the ticker they came from.
std::pair<py::object, py::object> five_days(const rt::Call& c, py::handle symbol) {
    py::object ticker, hist;
    py::object pacing = c.g(TK_NAME("rate_limited_provider_call"))("yfinance");
    rt::with(pacing, [&](const py::object&) {
        ticker = c.g(TK_NAME("yf")).attr(TK_NAME("Ticker"))(symbol);
        hist = ticker.attr(TK_NAME("history"))(py::arg("period") = "5d");
    });
    // A pacing context that swallowed the download's error left no reply.
    if (!hist)
        rt::raise(PyExc_UnboundLocalError,
                  "cannot access local variable 'hist' where it is not associated with a value");
    return {ticker, hist};
}

// Display name -> the fund's sessions (a position in `funds`). A later proxy
// with the same display name replaces an earlier one.
py::dict proxy_turnovers(const rt::Call& c, py::handle proxies,
                         std::vector<yahoo::FundDays>& funds) {
    py::dict turnover;
    for (py::handle entry : proxies) {
        auto [symbol, name] = unpack_pair(entry);
        try {
            py::object hist = five_days(c, symbol).second;
            if (rt::no_rows(hist)) continue;
            funds.push_back(yahoo::fund_days(c, hist));
            turnover[name] = py::int_(funds.size() - 1);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            c.g(TK_NAME("record_provider_backoff"))("yfinance", 1.0);
            rt::log(c, TK_NAME("debug"), "yfinance ETF turnover %s: %s", symbol, e.value());
        }
    }
    return turnover;
}

// The fund turnover of the index's day: NaN when the fund gave no whole bar
// of that day (no reply, none of that day, or one without its volume or
// close); the index is then noted in `unpaired`.
py::object turnover_of_day(const py::dict& turnover, const std::vector<yahoo::FundDays>& funds,
                           py::handle name, std::int64_t day, py::list& unpaired) {
    double value = std::nan("");
    if (turnover.contains(name)) {
        const yahoo::FundDays& fund = funds[turnover[name].cast<std::size_t>()];
        const std::ptrdiff_t at = native::position_of_day(fund.days, day);
        if (at >= 0) value = fund.traded[static_cast<std::size_t>(at)] / 1e8;
    }
    if (std::isnan(value)) {
        unpaired.append(name);
        return py::float_(value);
    }
    return rounded(value, 2);
}

// One index's reply, read as its sessions, and the market they are of.
struct IndexReply {
    py::object symbol, name, ticker, hist;
    std::optional<yahoo::Sessions> sessions;
    std::string market;
};

// The row of an index's latest session. Its change is measured against the
// session right before it, as the replies of its market's symbols show that
// market's sessions: a reply that lacks that session has no close to measure against,
// and its change is unknown (NaN) rather than one over two sessions. A figure
// the reply lacks (NaN, or no Open column) is NaN; such an index goes to
// `gaps`, one whose fund lacks the day to `unpaired`, and one whose time is
// not Yahoo's time of its last trade to `untimed`.
py::dict index_row(const rt::Call& c, const IndexReply& reply, const native::MarketDays& market,
                   const py::dict& turnover, const std::vector<yahoo::FundDays>& funds,
                   py::list& gaps, py::list& unpaired, py::list& untimed) {
    const yahoo::Sessions& sessions = *reply.sessions;
    const py::object& name = reply.name;
    const std::size_t last = sessions.size() - 1;
    const std::int64_t day = sessions.days()[last];
    std::vector<double> closes = sessions.column("Close");
    const double close = closes[last];
    const double previous =
        market.skipped(sessions.days()[last - 1], day) ? std::nan("") : closes[last - 1];
    const double open = sessions.has("Open") ? sessions.column("Open")[last] : std::nan("");
    const double high = sessions.column("High")[last];
    const double low = sessions.column("Low")[last];
    // The time of the figure: Yahoo's latest trade when it is of the row's
    // day, else the row's label, which tells nothing of the hour.
    std::int64_t when = sessions.labels()[last];
    auto traded = yahoo::last_trade(c, reply.ticker, reply.hist);
    if (traded && traded->at >= day && traded->at < day + native::kNanosPerDay)
        when = traded->at;
    else
        untimed.append(name);

    // Without a close, or the close of the session before to measure
    // against, the change is unknown, never none.
    double change = close - previous;
    double pct = change / previous * 100;
    if (std::isnan(change) || previous == 0.0) change = pct = std::nan("");
    if (std::isnan(change) || std::isnan(open) || std::isnan(high) || std::isnan(low))
        gaps.append(name);

    py::dict row;
    row["名称"] = name;
    row["代码"] = reply.symbol;
    row["最新价"] = rounded(close, 2);
    row["涨跌额"] = rounded(change, 2);
    row["涨跌幅%"] = rounded(pct, 2);
    row["今开"] = rounded(open, 2);
    row["最高"] = rounded(high, 2);
    row["最低"] = rounded(low, 2);
    row["成交额(亿)"] = turnover_of_day(turnover, funds, name, day, unpaired);
    row["时间"] = yahoo::moment_text(when);
    return row;
}

py::object get_indices(rt::Call& c) {
    py::handle self = c[0];
    if (c.g(TK_NAME("yf")).is_none()) rt::raise(PyExc_RuntimeError, "yfinance 未安装");
    c.g(TK_NAME("_check_yf_cache_files"))(c.g(TK_NAME("yf")));

    std::vector<yahoo::FundDays> funds;
    py::dict turnover = proxy_turnovers(c, self.attr("etf_proxies"), funds);

    // Every index's reply first: a session one index of a market holds is
    // one the others of that market must have too.
    std::vector<IndexReply> replies;
    // Each market's sessions, as the replies of its indices and of their
    // funds show them.
    std::map<std::string, native::MarketDays> markets;
    for (py::handle entry : py::object(self.attr("indices"))) {
        auto [symbol, name] = unpack_pair(entry);
        IndexReply& reply = replies.emplace_back(IndexReply{symbol, name, {}, {}, {}, {}});
        try {
            std::tie(reply.ticker, reply.hist) = five_days(c, symbol);
            if (reply.hist.is_none() || py::len(reply.hist) < 2) continue;
            reply.sessions.emplace(c, reply.hist);
            reply.market = yahoo::market_of(symbol, reply.hist);
            native::MarketDays& market = markets[reply.market];
            market.add(reply.sessions->days());
            // A fund trades the sessions of the index it stands for.
            if (turnover.contains(name))
                market.add(funds[py::object(turnover[name]).cast<std::size_t>()].days);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("warning"), "yfinance %s: %s", name, e.value());
            reply.sessions.reset();
        }
    }

    py::list rows;
    // The indices whose fund has no whole bar of their day yet.
    py::list unpaired;
    // The indices with a figure of their day missing, or without the close
    // of the session before it to measure the change against.
    py::list gaps;
    // The indices whose 时间 is no time Yahoo gave of their figures.
    py::list untimed;
    for (const IndexReply& reply : replies) {
        // The same session twice is one session.
        if (!reply.sessions || reply.sessions->size() < 2) continue;
        try {
            rows.append(index_row(c, reply, markets[reply.market], turnover, funds, gaps, unpaired,
                                  untimed));
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("warning"), "yfinance %s: %s", reply.name, e.value());
        }
    }
    if (rows.empty()) rt::raise(PyExc_RuntimeError, "YFinanceIndexProvider: 指数查询全部失败");
    py::object table = rt::frame_of_records(c.g(TK_NAME("pd")), rows);
    // A row with a number missing is answered but kept out of the caches,
    // which read these notes: a fund behind its index has the day's bar
    // later, and a close may come whole in a later reply.
    py::object attrs = table.attr(TK_NAME("attrs"));
    if (!gaps.empty()) attrs[py::str("tavik_gaps")] = gaps;
    if (!unpaired.empty()) attrs[py::str("tavik_turnover_gaps")] = unpaired;
    if (!untimed.empty()) attrs[py::str("tavik_untimed")] = untimed;
    return table;
}

}  // namespace

void register_yfinance_longport_snapshot_providers(rt::ModuleInit& s) {
    rt::ClassDef cls("YFinanceIndexProvider");
    cls.base(s.get("MarketIndexProvider"))
        .doc(
            "yfinance – 美股指数快照\n"
            "\n"
            "价格用真实指数代码（^GSPC 等），成交额用对应 ETF 代理（SPY 等）估算。\n"
            "etf_proxies 顺序须与 indices 一一对应。\n")
        .method(rt::Def("__init__", init)
                    .arg("self")
                    .arg("indices", py::none())
                    .arg("etf_proxies", py::none()))
        .method(rt::Def("get_indices", get_indices).arg("self"));
    s.cls(cls);

    define_longport_index_provider(s);
}

}  // namespace tavik::markets
