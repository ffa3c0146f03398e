// The market overview API: the one-call overview, the index histories, the
// sector ranking and market breadth, and the fear-and-greed reading.
//
// These functions sit on top of the provider registry, the index-table
// functions, the market cache helpers and the central data service; every one
// of those is reached through its late-bound module name at call time.
#pragma once

#include <initializer_list>

#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::markets::overview_api {

namespace py = pybind11;
namespace rt = tavik::rt;

// `get_market_overview`, then `fetch_market_overview` bound to the same object.
void register_market_overview(rt::ModuleInit& s);
// `get_index_history` and `get_market_indices`.
void register_index_history(rt::ModuleInit& s);
void register_market_indices(rt::ModuleInit& s);
// `get_sector_ranking` and `get_market_breadth`.
void register_sector_ranking(rt::ModuleInit& s);
void register_market_breadth(rt::ModuleInit& s);

// Shared steps of the cached functions.

// The fetch time of a payload: now (or `moment`) as "%Y-%m-%d %H:%M:%S" on
// the clock the market cache keeps its fetch times on.
py::object fetch_time_now(const rt::Call& c, py::handle moment = py::none());

// The day each market's part of a payload answers for: market -> its logical
// day, for the markets named.
py::dict market_days(const rt::Call& c, std::initializer_list<const char*> markets);

// `_save_market_cache(key, _df_dict_to_json(_mark_cache_payload(result,
// days)), date_str=day)`: the payload marked with this version's format and
// the day each market's part answers for.
void save_to_market_cache(const rt::Call& c, py::handle key, py::handle result, py::handle day,
                          py::handle days);

// `_may_store_in_cache(key, data, market, started, asked=asked, within=within,
// day=day)`: whether one market's part of a result may go to the day cache.
// A part that lacks an index asked for, or (with `started`, the moment the
// build began) holds a bar of a session that had not settled by then, or
// lacks the bar of `day` (the market's day it answers for), is returned but
// not stored, whether it was built here or came from the central data
// service, so that a passing outage, a running session or a source that has
// not published the day's bar is not served as the day's answer.
bool may_store(const rt::Call& c, py::handle key, py::handle data, const char* market,
               py::handle started, py::handle asked, py::handle within = py::none(),
               py::handle day = py::none());

// The same for live quotes taken at `started` (`live=True`): whole, and taken
// after the market's latest session had settled.
bool may_store_live(const rt::Call& c, py::handle key, py::handle data, const char* market,
                    py::handle started, py::handle asked, py::handle within = py::none());

// `get_logical_date(market)`: the market's latest session by the calendar of
// tavik.core, the day its part of a result answers for.
py::object logical_date(const rt::Call& c, const char* market);

// The cached payload of `key` for `day` (without its mark) when it is there,
// not empty and written by this version with each market's part answering
// for that market's day in `days`; an empty object otherwise.
py::object stored_payload(const rt::Call& c, py::handle key, py::handle day, py::handle days);

// The same when also not stale: no session of a market of `days` has settled
// since it was fetched (for the day its part answers for). `stale`, when
// given, tells whether a payload was found but judged stale.
py::object fresh_cached_payload(const rt::Call& c, py::handle key, py::handle day, py::handle days,
                                bool* stale = nullptr);

// `_json_to_df_dict(payload)`: the frames of a stored payload of `key`, or
// an empty object when they cannot be made of it (a number beyond a float's
// range, records that are no table), with the warning "Load market cache %s
// fail: %s": such an entry is a miss, built again and, once its answer may
// be stored, written anew.
py::object cached_frames(const rt::Call& c, py::handle key, py::handle payload);

// What a rebuild that may not be stored answers: the rebuilt answer, unless
// it lacks an index (or a whole market) that `stored` (the stored payload of
// the same day, or an empty object) holds; then that payload, as frames, with
// a warning naming what the rebuild lacked.
py::object rebuild_or_stored(const rt::Call& c, py::handle key, py::handle stored,
                             py::handle rebuilt);

// `_resolve_provider(argument, <interface>, market_registry.<slot>)`: the
// caller's provider argument as a provider of the role, the registry's
// provider of that slot by default.
py::object resolve_provider(const rt::Call& c, py::handle argument, PyObject* interface,
                            PyObject* slot);

// "_<market>-<name>": the part of a cache key that names the provider a
// caller chose for one market.
py::str provider_key_part(const char* market, py::handle name);

}  // namespace tavik::markets::overview_api
