// What the two Yahoo Finance providers read of a yfinance reply
// (`Ticker(symbol).history(period=...)`): the sessions it holds, one row
// each, and when Yahoo's latest figure of the symbol was traded.
//
// A reply may hold a session twice: its bar, labelled at midnight, and a row
// of its latest trade labelled with that trade's time (yfinance keeps the row
// Yahoo sends apart for a session still running). Each session is read from
// one row, its bar where it has one, so that a change is measured against the
// session before, found by its date, never against the same session again.
// Used by yfinance_snapshot.cpp and yfinance_history.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::yahoo {

// A reply read as its sessions.
class Sessions {
  public:
    Sessions(const rt::Call& c, py::handle hist);

    std::size_t size() const { return rows_.size(); }
    // Midnight of each session, ascending, each once (nanoseconds of the
    // labels' own wall clock).
    const std::vector<std::int64_t>& days() const { return days_; }
    // The label of each session's row, on the same clock.
    const std::vector<std::int64_t>& labels() const { return labels_; }
    bool has(const char* column) const { return columns_.contains(column); }
    // Each session's value of `column` as a float (NaN where it has none);
    // the reply's own KeyError when it lacks the column.
    std::vector<double> column(const char* column) const;
    // Only the sessions from `begin` up to (not including) `end` kept.
    void keep(std::size_t begin, std::size_t end);

  private:
    rt::FrameColumns columns_;
    std::vector<std::size_t> rows_;
    std::vector<std::int64_t> days_, labels_;
};

// The market whose sessions a reply of `symbol` holds: the zone its labels
// carry (yfinance labels daily bars at midnight in the exchange's own zone),
// else the exchange the symbol's suffix names ("HK" of "HSI.HK"), else none
// (""), as a US symbol has. A row's session before is one of its own market:
// a session another market traded is none its index lacks.
std::string market_of(py::handle symbol, py::handle hist);
// Whether that market is New York's (or the reply does not say).
bool new_york(const std::string& market);

// A fund's sessions, as `Sessions::days` gives them, and its traded value
// each day: volume × close in its currency; NaN for a bar without a volume or
// close (NaN, or no Volume column). The Yahoo Finance rows borrow it as their
// index's turnover of the same day.
struct FundDays {
    std::vector<std::int64_t> days;
    std::vector<double> traded;
};
FundDays fund_days(const rt::Call& c, py::handle hist);

// Yahoo's latest regular-market trade of the symbol and the end of the
// regular session it belongs to, when known, on the reply's labels' wall
// clock: what yfinance's metadata of the reply (`history_metadata`) gives as
// "regularMarketTime" and "currentTradingPeriod". A figure of the day it was
// traded is that session's close only once traded at or after its end.
struct LastTrade {
    std::int64_t at;
    std::optional<std::int64_t> session_ends;
};
// Nothing when the ticker gives no such metadata, or none that reads.
std::optional<LastTrade> last_trade(const rt::Call& c, py::handle ticker, py::handle hist);

// Whether the session of `day` (a midnight) was still trading when the
// figure timed `at` was taken: `at` lies on that day, before the session's
// end (the end Yahoo gives for that day, else New York's close at 16:00).
bool traded_before_close(std::int64_t day, std::int64_t at,
                         const std::optional<std::int64_t>& session_ends);

// A moment as "%Y-%m-%d" and as "%Y-%m-%d %H:%M:%S".
py::str day_text(std::int64_t moment);
py::str moment_text(std::int64_t moment);

}  // namespace tavik::markets::yahoo
