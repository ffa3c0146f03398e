// The TDX client pool and the shaping of TDX daily bars: what each piece of
// this folder registers at start-up. register_tdx_pool and
// register_tdx_shaping (startup.hpp) call these in start-up order.
#pragma once

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::tdx {

// daily_manager.cpp: `_daily_manager` with its lock, get and reset.
void register_daily_manager(rt::ModuleInit& s);
// offsets.cpp: `_calc_mootdx_offset`, then (with the shaping) the ladder.
void register_bar_count_offset(rt::ModuleInit& s);
void register_offset_steps(rt::ModuleInit& s);
// client.cpp: the shared client's state, its description, close and reset;
// the hand-out comes last in the pool's start-up.
void register_client_state(rt::ModuleInit& s);
void register_client_handout(rt::ModuleInit& s);
// mootdx_settings.cpp: `_ensure_mootdx_settings`, mootdx2's settings file
// made quietly before a use of mootdx2 that reads it.
void register_mootdx_settings(rt::ModuleInit& s);
// rate_limiter.cpp: the token bucket on the monotonic clock, and
// `_pace_on_monotonic_clock`, which gives a quote client one.
void register_rate_limiter(rt::ModuleInit& s);
// failover.cpp: the failover, and later the preferred-server switch.
void register_failover(rt::ModuleInit& s);
void register_server_switch(rt::ModuleInit& s);
// probe.cpp: the probe's stamp and lock, and the background probe.
void register_probe_state(rt::ModuleInit& s);
void register_background_probe(rt::ModuleInit& s);
// failure_marks.cpp: `clear_mootdx_failure_caches`.
void register_failure_mark_clearing(rt::ModuleInit& s);
// reranking.cpp: `_refresh_all_mootdx_candidates`.
void register_server_reranking(rt::ModuleInit& s);
// xdxr.cpp, bars.cpp, offline_qfq.cpp: the column work.
void register_xdxr_normalisation(rt::ModuleInit& s);
void register_bar_finalisation(rt::ModuleInit& s);
void register_offline_qfq(rt::ModuleInit& s);
// reversion.cpp: `reversion`, the forward adjustment by an ex-rights table.
void register_reversion(rt::ModuleInit& s);
// daily_bars.cpp: daily bars and ex-rights tables asked of a quote client.
void register_daily_bars(rt::ModuleInit& s);

// Helpers shared by the pool's pieces.

// The text of a server in log lines: "host:port" for a tuple or list, a text
// unchanged, anything else (None included) as str() gives it.
py::object server_text(py::handle server);

// Calls a module-level function by its late-bound name.
template <class... A>
py::object call_global(const rt::Call& c, PyObject* name, A&&... args) {
    return c.g(name)(std::forward<A>(args)...);
}

// Writes the quote-server ("HQ") entries of BESTIP and SERVER of mootdx2's
// settings store `settings` into its configuration file. mootdx2 keeps what
// `config.set` stores in memory only, and every client it creates reloads
// that file over it; a server order meant for later clients must therefore
// be in the file.
void save_mootdx_server_settings(const rt::Call& c, py::handle settings);

// Whether an ex-rights table (as _normalize_xdxr_df gives it) holds an event
// that moves prices: a dividend, bonus or rights issue (category 1) or a share
// consolidation or split (category 11), the only ones reversion prices in. A
// table without a category column is taken to hold one (and reversion then
// refuses it).
bool has_price_events(py::handle events);

// `adjusted` (forward-adjusted bars, row for row those of `traded`) with its
// turnover `amount` at the adjusted prices: scaled by each bar's adjusted
// close over its traded close (kept where the traded close is no positive
// price). Volume stays as traded through the adjustment, so only this way
// does amount / (volume x close), by which the hundred-share repair tells
// lots from shares, read on adjusted bars as it reads on traded ones: an old
// bar whose prices a long run of bonus issues scaled down by 40 to 250 times
// would otherwise look counted in lots. For roads whose turnover never
// reaches the caller. `adjusted` itself when it is `traded` or either lacks
// the columns.
py::object amount_at_adjusted_prices(const rt::Call& c, py::handle adjusted, py::handle traded);

// mootdx2's protocol client (`api`, a NativeTdxHqAPI) waits for each answer
// as long as the time-out of its connection's socket, which it was made
// with: set to `seconds`, where it has one.
void wait_no_longer(py::handle api, double seconds);

// time.time() through the module's `time`, so a replaced clock is seen.
py::object wall_clock(const rt::Call& c);

}  // namespace tavik::markets::tdx
