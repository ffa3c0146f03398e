// The A-share market statistics from EastMoney: the industry board ranking
// (push2 quote list), the day's limit-up and limit-down counts (push2ex pools),
// the margin balance (data-centre report) and the market breadth of the last
// trading days, which puts the pool counts and the board sums together.
//
// Every request goes through the module's `_em_get`, and every address is a
// module-level constant read at each call, so the providers can be pointed at
// another host (a local simulator) without touching the code.
#pragma once

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::statistics {

// The classes, defined by register_statistics_providers (sector, limit,
// margin) and register_breadth_provider (breadth).
void register_sector_provider(rt::ModuleInit& s);
void register_limit_provider(rt::ModuleInit& s);
void register_margin_provider(rt::ModuleInit& s);
void register_breadth_provider(rt::ModuleInit& s);

// Access token of the push2 quote service, sent as `ut` (sector and breadth).
inline constexpr const char* kPush2Token = "3e8a61f0c2b5d4e7a9c03f1e6b82d5a4";

// --- shared by the limit-count and breadth providers -----------------------

// The limit-up and limit-down pools of push2ex, by their paths, asked in this
// order.
inline constexpr const char* kLimitUpPool = "/getTopicZTPool";
inline constexpr const char* kLimitDownPool = "/getTopicDTPool";

// The size of one limit pool on one day: the "tc" of the reply's "data", 0 when
// the reply has no count. Request errors and replies that cannot be read as
// objects raise; the callers turn them into a warning and a 0.
py::object limit_pool_count(const rt::Call& c, const char* pool_path, py::handle date,
                            py::handle stamp);

// `str(int(time.time() * 1000))`: the cache-busting stamp of push2ex requests.
py::object millis_stamp(const rt::Call& c);

// The A-share market's time zone: its days are China's, whatever the host's.
inline constexpr const char* kChinaZone = "Asia/Shanghai";

// Now in China time, `strftime(fmt)`, through the module's late-bound `datetime`.
py::object china_now_text(const rt::Call& c, const char* fmt);

// `(reply.get(key) or {})`, with the error of the member lookup when `reply` is
// not a mapping (JSON null included).
py::object member_or_empty_dict(py::handle reply, const char* key);

}  // namespace tavik::markets::statistics
