// The public index tables of the A-share, Hong Kong and US markets.
//
// By default a table is rebuilt from daily bars as of the market's logical
// trading day; the live quote snapshot is used only when the caller asks for
// it, names no day and the A-share market has closed. Either way the answer
// comes from the day cache when it has one, else (only when the caller named
// no provider) from the central data service, else from a provider, and what
// did not come from the day cache is written to it: a table of one day once
// it is final, whole and holds the day's own bars; a live snapshot once it is
// whole and its market's latest session had settled when it was taken, and
// it answers later live calls only until the next session of its market
// begins; a live snapshot whose rows lag behind that session is not stored.
#include <string>

#include "native/iso_dates.hpp"
#include "tavik/markets/overview/overview.hpp"
#include "tavik/markets/overview/overview_api.hpp"

namespace tavik::markets {

namespace {

using rt::truth;

struct Market {
    const char* session_market;  // whose sessions the bars and quotes of the table belong to
    PyObject* (*rows)();         // the index rows the as-of builder walks
    const char* asof_market;     // logical day taken as the default as-of day
    const char* snapshot_key;
    const char* snapshot_slot;
    const char* history_slot;
    const char* asof_prefix;
    PyObject* (*builder)();
    const char* central_market;
    const char* custom_snapshot_warning;
};

py::object registry_slot(const rt::Call& c, const char* slot) {
    return c.g(TK_NAME("market_registry")).attr(slot);
}

// The day cache's payload for key and day, its tables as frames; an empty
// object on a miss (nothing stored, a stored value that tests false, one an
// earlier version wrote, or one whose tables cannot be made frames again).
py::object cached_payload(const rt::Call& c, py::handle key, py::handle day) {
    py::object value = c.g(TK_NAME("_load_market_cache"))(key, py::arg("date_str") = day);
    if (!truth(value)) return py::object();
    value = c.g(TK_NAME("_current_cache_payload"))(value, py::arg("key") = key);
    if (value.is_none()) return py::object();
    return overview_api::cached_frames(c, key, value);
}

// The table of a stored payload: its member "data", a table with rows. Any
// other body (no "data", a number, a table without rows) is a miss, with the
// warning of an entry that cannot be read, so that it is built again and,
// once the answer may be stored, written anew.
py::object stored_table(const rt::Call& c, py::handle key, py::handle payload) {
    py::object table = payload.attr(TK_NAME("get"))("data");
    if (rt::has_rows(table)) return table;
    rt::log(c, TK_NAME("warning"), "Load market cache %s fail: %s", key,
            py::str("its \"data\" is no table with rows"));
    return py::object();
}

// The day cache's answer for key and day, as a table; an empty object on a miss.
py::object cached_table(const rt::Call& c, py::handle key, py::handle day) {
    py::object payload = cached_payload(c, key, day);
    if (!payload) return py::object();
    return stored_table(c, key, payload);
}

// The payload {"data": table}, marked with the day its market's part answers
// for (`answered`, "YYYYMMDD"); a live snapshot also keeps when it was taken.
void write_table(const rt::Call& c, const Market& m, py::handle key, py::handle day,
                 py::handle answered, py::handle table, py::handle taken = py::none()) {
    py::dict payload;
    payload["data"] = table;
    if (!taken.is_none()) payload["fetch_time"] = c.g(TK_NAME("_cache_fetch_time"))(taken);
    py::dict days;
    days[m.session_market] = answered;
    py::object marked = c.g(TK_NAME("_mark_cache_payload"))(payload, days);
    c.g(TK_NAME("_save_market_cache"))(key, c.g(TK_NAME("_df_dict_to_json"))(marked),
                                       py::arg("date_str") = day);
}

// A live snapshot entry that still holds its market's latest quotes: taken
// after the market's latest session settled, no session having begun since.
// An empty object otherwise (a miss).
py::object current_snapshot(const rt::Call& c, const Market& m, py::handle key, py::handle day) {
    py::object payload = cached_payload(c, key, day);
    if (!payload) return py::object();
    py::object taken = payload.attr(TK_NAME("get"))("fetch_time");
    if (!truth(c.g(TK_NAME("_live_quote_current"))(m.session_market, taken))) {
        rt::log(c, TK_NAME("debug"), "%s: 缓存的实时行情取于 %s，已非 %s 市场最新行情，重新获取",
                key, taken, m.session_market);
        return py::object();
    }
    return stored_table(c, key, payload);
}

// The day ("YYYYMMDD") of the session a live table's quotes are of: the
// latest day its 时间 shows; the market's logical day when none can be read.
py::object quotes_day(const rt::Call& c, const Market& m, py::handle table) {
    std::optional<std::vector<std::int64_t>> days;
    if (rt::has_column(table, "时间"))
        days = rt::moment_days(rt::FrameColumns(table).values(py::str("时间")));
    char text[10];
    if (!days || days->empty() || !native::write_day(days->back(), text))
        return c.g(TK_NAME("get_logical_date"))(m.session_market);
    return py::str(std::string(text, 4) + std::string(text + 5, 2) + std::string(text + 8, 2));
}

// A live table is stored only when whole (every index its source was asked
// for) and taken while its market was quiet, after its latest session had
// settled: quotes of a running session would be served hours later as live,
// and a passing outage as the day's answer. What is answered: the table, or
// the stored snapshot when the table lacks one of its indices.
py::object save_snapshot(const rt::Call& c, const Market& m, py::handle key, py::handle day,
                         py::handle taken, py::handle table, py::handle asked) {
    py::object storable = c.g(TK_NAME("_may_store_in_cache"))(
        key, table, m.session_market, taken, py::arg("asked") = asked, py::arg("live") = true);
    if (!truth(storable)) {
        py::object stored = current_snapshot(c, m, key, day);
        return c.g(TK_NAME("_rebuild_or_stored"))(key, stored ? stored : py::none(), table);
    }
    // Filed under the session the quotes are of, whatever the host's clock
    // makes of the day. What is answered carries no note the decision read,
    // so that it equals the stored table; one that is not stored keeps its
    // notes, for the overview that holds it to judge it alike.
    py::object quoted = quotes_day(c, m, table);
    write_table(c, m, key, quoted, quoted, table, taken);
    table.attr(TK_NAME("attrs")).attr(TK_NAME("pop"))("tavik_untimed", py::none());
    return py::reinterpret_borrow<py::object>(table);
}

// A table of one day is stored only when final and whole: built after that
// day's session had settled in the market's own time, from bars in which no
// index lacks a session another has, with every index that was asked for,
// each with that day's bar (or none, the day having had no session).
// Otherwise it is returned unstored and the next call builds it again, from
// the day's last figures; a table that lacks one of the stored table's
// indices gives way to the stored one. What is answered carries none of the
// notes the decision read, so that it equals the stored table.
py::object save_as_of_table(const rt::Call& c, const Market& m, py::handle key, py::handle day,
                            py::handle as_day, py::handle started, py::handle table,
                            py::handle asked, py::handle within) {
    py::object storable = c.g(TK_NAME("_may_store_in_cache"))(
        key, table, m.session_market, started, py::arg("asked") = asked, py::arg("within") = within,
        py::arg("day") = as_day);
    table.attr(TK_NAME("attrs")).attr(TK_NAME("pop"))("tavik_last_bars", py::none());
    if (!truth(storable)) {
        py::object stored = cached_table(c, key, day);
        return c.g(TK_NAME("_rebuild_or_stored"))(key, stored ? stored : py::none(), table);
    }
    write_table(c, m, key, day, day, table);
    return py::reinterpret_borrow<py::object>(table);
}

// The central data service's table, or an empty object when it has no usable
// one (None, an object without `empty`, or an empty table).
py::object central_table(const Market& m, py::handle as_of_date, bool refresh_cache,
                         bool use_snapshot) {
    py::object fetch =
        rt::import_from("tavik.central_hub", TK_NAME("fetch_market_indices_from_central_hub"));
    py::object answer =
        fetch(py::arg("market") = m.central_market, py::arg("as_of_date") = as_of_date,
              py::arg("refresh_cache") = refresh_cache, py::arg("use_snapshot") = use_snapshot);
    if (!rt::has_rows(answer)) return py::object();
    return answer;
}

py::object resolve_snapshot_provider(const rt::Call& c, const Market& m, py::handle provider) {
    return c.g(TK_NAME("_resolve_provider"))(provider, c.g(TK_NAME("MarketIndexProvider")),
                                             registry_slot(c, m.snapshot_slot));
}

py::object live_table(const rt::Call& c, const Market& m, py::handle provider, bool refresh_cache,
                      bool use_snapshot) {
    // Live quotes are filed under the session they are of: looked up by the
    // market's own logical day.
    py::object day = c.g(TK_NAME("get_logical_date"))(m.session_market);
    py::object key = py::str(m.snapshot_key);
    // A named provider answers under a key of its own class: a source of
    // another market (Tencent's US quotes asked for the A-share table) must
    // never fill the entry that later default calls read.
    py::object snapshot_provider;
    if (!provider.is_none()) {
        snapshot_provider = resolve_snapshot_provider(c, m, provider);
        key = c.g(TK_NAME("_indices_asof_cache_key"))(key, snapshot_provider);
    }

    if (!refresh_cache) {
        py::object hit = current_snapshot(c, m, key, day);
        if (hit) return hit;
    }
    py::object taken = c.g(TK_NAME("datetime")).attr(TK_NAME("now"))();
    if (provider.is_none()) {
        py::object answer = central_table(m, py::none(), refresh_cache, use_snapshot);
        // The service was asked for the market's whole table.
        if (answer) return save_snapshot(c, m, key, day, taken, answer, c.g(m.rows()));
        snapshot_provider = resolve_snapshot_provider(c, m, provider);
    }
    py::object table = snapshot_provider.attr(TK_NAME("get_indices"))();
    return save_snapshot(c, m, key, day, taken, table, snapshot_provider);
}

py::object as_of_table(const rt::Call& c, const Market& m, py::handle provider,
                       py::handle as_of_date, bool refresh_cache, bool use_snapshot) {
    // A text that is no day is refused before anything is read or asked, and
    // the entry is dated by the day itself, however the caller wrote it.
    py::object as_day = overview::parse_as_of_date(c, as_of_date);
    py::object day = as_day.attr(TK_NAME("strftime"))("%Y%m%d");

    // A snapshot provider cannot answer for a past day: the market's default
    // history source does instead.
    py::object hist_provider;
    if (PyObject_IsInstance(provider.ptr(), c.g(TK_NAME("MarketIndexProvider")).ptr()) == 1) {
        rt::log(c, TK_NAME("warning"), m.custom_snapshot_warning);
        hist_provider = registry_slot(c, m.history_slot);
    } else {
        if (PyErr_Occurred()) throw py::error_already_set();
        hist_provider = c.g(TK_NAME("_resolve_provider"))(
            provider, c.g(TK_NAME("IndexHistoryProvider")), registry_slot(c, m.history_slot));
    }

    py::object key = c.g(TK_NAME("_indices_asof_cache_key"))(m.asof_prefix, hist_provider);

    if (!refresh_cache) {
        py::object hit = cached_table(c, key, day);
        if (hit) return hit;
    }
    py::object started = c.g(TK_NAME("datetime")).attr(TK_NAME("now"))();
    py::object rows = c.g(m.rows());
    if (provider.is_none()) {
        py::object answer = central_table(m, as_of_date, refresh_cache, use_snapshot);
        // The service was asked for the market's whole table.
        if (answer)
            return save_as_of_table(c, m, key, day, as_day, started, answer, rows, py::none());
    }
    py::object table =
        c.g(m.builder())(as_of_date, hist_provider, py::arg("refresh_cache") = refresh_cache);
    return save_as_of_table(c, m, key, day, as_day, started, table, hist_provider, rows);
}

py::object index_table(rt::Call& c, const Market& m) {
    py::handle provider = c[0];
    py::object as_of_date = py::reinterpret_borrow<py::object>(c[1]);
    bool refresh_cache = c[2].ptr() == Py_True;
    bool use_snapshot = c[3].ptr() == Py_True;

    if (as_of_date.is_none()) {
        if (use_snapshot) {
            // While the A-share market trades, every market answers with the
            // A-share logical day's bars rather than moving quotes.
            if (!truth(c.g(TK_NAME("is_market_closed"))("cn")))
                as_of_date = c.g(TK_NAME("_logical_date_yyyy_mm_dd"))("cn");
        } else {
            as_of_date = c.g(TK_NAME("_logical_date_yyyy_mm_dd"))(m.asof_market);
        }
    }
    if (as_of_date.is_none()) return live_table(c, m, provider, refresh_cache, use_snapshot);
    return as_of_table(c, m, provider, as_of_date, refresh_cache, use_snapshot);
}

const Market kCn = {"cn",
                    [] { return TK_NAME("MOOTDX_CN_ETF"); },
                    "cn",
                    "snapshot_cn",
                    "cn_index",
                    "cn_history",
                    "indices_cn_asof",
                    [] { return TK_NAME("_cn_indices_as_of_date"); },
                    "cn",
                    "get_cn_indices(as_of_date=...): 自定义 MarketIndexProvider 无法映射到日 "
                    "K，改用默认 cn_history"};
const Market kHk = {"hk",
                    [] { return TK_NAME("HK_INDICES"); },
                    "hk",
                    "snapshot_hk",
                    "hk_index",
                    "hk_history",
                    "indices_hk_asof",
                    [] { return TK_NAME("_hk_indices_as_of_date"); },
                    "hk",
                    "get_hk_indices(as_of_date=...): 自定义 MarketIndexProvider 无法映射到日 "
                    "K，改用默认 hk_history"};
const Market kGlobal = {"usa",
                        [] { return TK_NAME("US_INDICES_YF"); },
                        "cn",
                        "snapshot_global",
                        "global_index",
                        "us_history",
                        "indices_global_asof",
                        [] { return TK_NAME("_global_indices_as_of_date"); },
                        "global",
                        "get_global_indices(as_of_date=...): 自定义 MarketIndexProvider "
                        "无法映射到日 K，改用默认 us_history"};

py::object get_cn_indices(rt::Call& c) { return index_table(c, kCn); }
py::object get_hk_indices(rt::Call& c) { return index_table(c, kHk); }
py::object get_global_indices(rt::Call& c) { return index_table(c, kGlobal); }

const char* const kCnDoc =
    "获取 A 股主要指数行情（默认从 market_registry.cn_index 获取）。\n"
    "\n"
    "Args:\n"
    "    provider: 快照提供者（MarketIndexProvider），或 DownloadProvider 字符串 / 成员。\n"
    "    as_of_date: YYYY-MM-DD；给定时返回该日及之前最后一根日 K 的指数表（列与实时快照一致），\n"
    "        数据取自 market_registry.cn_history，或由 provider 解析得到的历史提供者。\n"
    "    refresh_cache: 为 True 时跳过本地缓存，获取后写回缓存。\n"
    "    use_snapshot: 为 False（默认）时全天只用日 K；为 True 时沿用旧规则：\n"
    "        A 股交易时段内用上一逻辑日的日 K，A 股收盘后用实时快照。\n"
    "\n"
    "不传 as_of_date 时，默认在任何时段都不拉取实时行情。";

const char* const kHkDoc =
    "获取港股主要指数行情（默认从 market_registry.hk_index 获取）。\n"
    "\n"
    "Args:\n"
    "    provider: 快照提供者（MarketIndexProvider），或 DownloadProvider 字符串 / 成员。\n"
    "    as_of_date: YYYY-MM-DD；给定时返回该日及之前最后一根日 K 的指数表（列与实时快照一致），\n"
    "        数据取自 market_registry.hk_history，或由 provider 解析得到的历史提供者。\n"
    "        未给定时默认截止日为港股逻辑日（\"hk\"）而非 A 股逻辑日，以跟随港股交易日。\n"
    "    refresh_cache: 为 True 时跳过本地缓存，获取后写回缓存。\n"
    "    use_snapshot: 为 False（默认）时全天只用日 K；为 True 时沿用旧规则：\n"
    "        A 股交易时段内用上一逻辑日的日 K，A 股收盘后用实时快照。\n"
    "\n"
    "不传 as_of_date 时，默认在任何时段都不拉取实时行情。";

const char* const kGlobalDoc =
    "获取美股主要指数行情（默认从 market_registry.global_index 获取，与 ``GLOBAL_INDICES`` "
    "中的美股部分一致）。\n"
    "\n"
    "Args:\n"
    "    provider: 快照提供者（MarketIndexProvider），或 DownloadProvider 字符串 / 成员。\n"
    "    as_of_date: YYYY-MM-DD；给定时返回该日及之前最后一根日 K 的指数表（列与实时快照一致），\n"
    "        数据取自 market_registry.us_history，或由 provider 解析得到的历史提供者。\n"
    "        截止日跟随 A 股逻辑日，与本模块其它接口一致。\n"
    "    refresh_cache: 为 True 时跳过本地缓存，获取后写回缓存。\n"
    "    use_snapshot: 为 False（默认）时全天只用日 K；为 True 时沿用旧规则：\n"
    "        A 股交易时段内用上一逻辑日的日 K，A 股收盘后用实时快照。\n"
    "\n"
    "不传 as_of_date 时，默认在任何时段都不拉取实时行情。";

rt::Def index_table_def(const char* name, rt::Body body, const char* doc) {
    return rt::Def(name, body)
        .arg("provider", py::none())
        .ann("Optional[Union[MarketIndexProvider, DownloadProvider, str]]")
        .kwonly("as_of_date", py::none())
        .ann("Optional[str]")
        .kwonly("refresh_cache", py::bool_(false), rt::Check::Bool)
        .ann("bool")
        .kwonly("use_snapshot", py::bool_(false), rt::Check::Bool)
        .ann("bool")
        .returns("Any")
        .doc(doc);
}

}  // namespace

namespace overview {

void add_index_table_functions(rt::ModuleInit& s) {
    s.def(index_table_def("get_cn_indices", get_cn_indices, kCnDoc));
    s.def(index_table_def("get_hk_indices", get_hk_indices, kHkDoc));
    s.def(index_table_def("get_global_indices", get_global_indices, kGlobalDoc));
}

}  // namespace overview

void register_index_tables(rt::ModuleInit& s) {
    overview::add_as_of_builders(s);
    overview::add_index_table_functions(s);
}

}  // namespace tavik::markets
