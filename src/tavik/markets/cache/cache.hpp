// The market data cache: per-day JSON files of the overview API with their
// payload conversions and staleness rules, the one rule of what may be stored
// (final, whole, with the bar of the day it is filed under; a live quote once
// its market has settled, and while no session has begun since), the Parquet
// store of raw index history, and the list of recent A-share trading dates.
//
// Every file here keeps its state on disk or in the module namespace; nothing
// is cached in C++ between calls.
#pragma once

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::cache {

// The pieces, registered in this order by register_market_cache.
void register_day_cache_files(rt::ModuleInit& s);
void register_day_cache_payloads(rt::ModuleInit& s);
void register_storable_check(rt::ModuleInit& s);
void register_long_history_table(rt::ModuleInit& s);
void register_raw_index_history(rt::ModuleInit& s);
void register_recent_trading_dates(rt::ModuleInit& s);

// --- small Python-level steps shared by the pieces -------------------------

// The format of what this version writes to the market cache; an entry of
// another (or no) format is built again. Format 2 kept rows with an open,
// high or low missing, a turnover the source did not give read as 0.0, and a
// change measured across a session the source lacked.
inline constexpr int kCacheFormat = 3;
// The payload member (JSON) and the table `attrs` entry (Parquet) holding it.
inline constexpr const char* kCacheMark = "_tavik_cache";

// Fetch times of cached payloads are kept on the A-share market's clock.
inline constexpr const char* kFetchZone = "Asia/Shanghai";
// A stored fetch time ("%Y-%m-%d %H:%M:%S") as an aware datetime.
py::object fetch_moment(const rt::Call& c, py::handle text);
// A moment (aware, or naive host-local as `datetime.now()` gives it) as a
// stored fetch time.
py::object fetch_text(const rt::Call& c, py::handle moment);

// A market's sessions: the calendar name tavik.core knows it by, its zone,
// the hour its regular session closes and the hour its day's figures settle
// (an hour after the close).
struct Session {
    const char* market;
    const char* zone;
    int close_hour;
    int settle_hour;
};
// The session of a market named "cn", "hk" or "usa" in any letter case;
// nullptr for any other name.
const Session* find_session(py::handle market);
// The market's latest session by the calendar of tavik.core: its logical day.
py::object latest_session(const rt::Call& c, const Session& session);
// When the session of `day` (a date, or text "YYYYMMDD") settles, aware.
py::object settle_moment(const rt::Call& c, const Session& session, py::handle day);

using rt::compare;
using rt::contains;
using rt::truth;

inline py::object os_path(const rt::Call& c) { return c.g(TK_NAME("os")).attr(TK_NAME("path")); }

// `datetime.now()` of the module's late-bound `datetime` class.
inline py::object now(const rt::Call& c) { return c.g(TK_NAME("datetime")).attr(TK_NAME("now"))(); }

// `for key, value in d.items()`, through Python's own iteration so that a dict
// changed during the walk fails as it would in Python.
template <class F>
void for_items(py::handle d, F&& f) {
    py::object items = d.attr(TK_NAME("items"))();
    for (py::handle item : py::iter(items)) {
        PyObject* pair = item.ptr();
        f(py::handle(PyTuple_GET_ITEM(pair, 0)), py::handle(PyTuple_GET_ITEM(pair, 1)));
    }
}

}  // namespace tavik::markets::cache
