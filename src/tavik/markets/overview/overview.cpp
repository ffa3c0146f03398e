// get_market_overview: the A-share index table and, on request, the US and
// Hong Kong tables in one answer, served from the day's market cache, then
// from the central data service, then built from the three index-table
// functions, each market on its own guard.
#include <string>
#include <utility>
#include <vector>

#include "tavik/markets/module/startup.hpp"
#include "tavik/markets/overview/overview_api.hpp"

namespace tavik::markets::overview_api {

using rt::truth;

py::object fetch_time_now(const rt::Call& c, py::handle moment) {
    return c.g(TK_NAME("_cache_fetch_time"))(moment);
}

py::dict market_days(const rt::Call& c, std::initializer_list<const char*> markets) {
    py::dict days;
    for (const char* market : markets) days[market] = logical_date(c, market);
    return days;
}

void save_to_market_cache(const rt::Call& c, py::handle key, py::handle result, py::handle day,
                          py::handle days) {
    py::object marked = c.g(TK_NAME("_mark_cache_payload"))(result, days);
    py::object payload = c.g(TK_NAME("_df_dict_to_json"))(marked);
    c.g(TK_NAME("_save_market_cache"))(key, payload, py::arg("date_str") = day);
}

bool may_store(const rt::Call& c, py::handle key, py::handle data, const char* market,
               py::handle started, py::handle asked, py::handle within, py::handle day) {
    return truth(
        c.g(TK_NAME("_may_store_in_cache"))(key, data, market, started, py::arg("asked") = asked,
                                            py::arg("within") = within, py::arg("day") = day));
}

bool may_store_live(const rt::Call& c, py::handle key, py::handle data, const char* market,
                    py::handle started, py::handle asked, py::handle within) {
    return truth(
        c.g(TK_NAME("_may_store_in_cache"))(key, data, market, started, py::arg("asked") = asked,
                                            py::arg("within") = within, py::arg("live") = true));
}

py::object logical_date(const rt::Call& c, const char* market) {
    return c.g(TK_NAME("get_logical_date"))(market);
}

py::object stored_payload(const rt::Call& c, py::handle key, py::handle day, py::handle days) {
    py::object payload = c.g(TK_NAME("_load_market_cache"))(key, py::arg("date_str") = day);
    if (!truth(payload)) return py::object();
    payload = c.g(TK_NAME("_current_cache_payload"))(payload, days, key);
    if (!truth(payload)) return py::object();
    return payload;
}

py::object fresh_cached_payload(const rt::Call& c, py::handle key, py::handle day, py::handle days,
                                bool* stale) {
    py::object payload = stored_payload(c, key, day, days);
    if (!payload) return payload;
    py::object rule = c.g(TK_NAME("_should_refresh_stale_cache"));
    for (py::handle item : days.attr(TK_NAME("items"))()) {
        auto [market, answered] = rt::unpack_pair(item);
        if (truth(rule(payload, market, py::arg("day") = answered))) {
            if (stale) *stale = true;
            return py::object();
        }
    }
    return payload;
}

py::object cached_frames(const rt::Call& c, py::handle key, py::handle payload) {
    try {
        return c.g(TK_NAME("_json_to_df_dict"))(payload);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::log(c, TK_NAME("warning"), "Load market cache %s fail: %s", key, e.value());
        return py::object();
    }
}

py::object rebuild_or_stored(const rt::Call& c, py::handle key, py::handle stored,
                             py::handle rebuilt) {
    py::object frames = stored ? cached_frames(c, key, stored) : py::object();
    if (!frames) return py::reinterpret_borrow<py::object>(rebuilt);
    return c.g(TK_NAME("_rebuild_or_stored"))(key, frames, rebuilt);
}

py::object resolve_provider(const rt::Call& c, py::handle argument, PyObject* interface,
                            PyObject* slot) {
    py::object fallback = c.g(TK_NAME("market_registry")).attr(slot);
    return c.g(TK_NAME("_resolve_provider"))(argument, c.g(interface), fallback);
}

py::str provider_key_part(const char* market, py::handle name) {
    return rt::fstr("_", market, "-", name);
}

namespace {

py::object as_bool(bool value) { return py::bool_(value); }

// One market of an overview: its table's key, whose sessions its bars
// belong to, whose logical day its table is built as of (the US table follows
// the A-share day), the index rows its as-of table walks and the registry slot
// of its history source.
struct Market {
    const char* table;
    const char* session_market;
    const char* asof_market;
    PyObject* (*rows)();
    PyObject* (*history_slot)();
};

const Market kCn = {"cn_indices", "cn", "cn", [] { return TK_NAME("MOOTDX_CN_ETF"); },
                    [] { return TK_NAME("cn_history"); }};
const Market kGlobal = {"global_indices", "usa", "cn", [] { return TK_NAME("US_INDICES_YF"); },
                        [] { return TK_NAME("us_history"); }};
const Market kHk = {"hk_indices", "hk", "hk", [] { return TK_NAME("HK_INDICES"); },
                    [] { return TK_NAME("hk_history"); }};

// What one market's table was asked of: the provider object the caller named,
// else the registry's history source. A source named by text or member is
// resolved by the index-table function alone; its table is then judged by
// whether it has rows.
py::object asked_source(const rt::Call& c, const Market& m, py::handle provider) {
    if (provider.is_none()) return c.g(TK_NAME("market_registry")).attr(m.history_slot());
    for (PyObject* role : {TK_NAME("IndexHistoryProvider"), TK_NAME("MarketIndexProvider")}) {
        int answer = PyObject_IsInstance(provider.ptr(), c.g(role).ptr());
        if (answer < 0) throw py::error_already_set();
        if (answer == 1) return py::reinterpret_borrow<py::object>(provider);
    }
    return py::none();
}

// The table of each market asked for must be whole and final: a table of the
// day it is built as of, with that day's bars, built after its session
// settled; or, when live quotes may be among them, taken while every market
// of the overview was quiet, its latest session settled.
bool overview_storable(const rt::Call& c, py::handle key, py::handle overview,
                       const std::vector<std::pair<const Market*, py::handle>>& asked,
                       py::handle started, bool from_central, bool snapshot) {
    for (const auto& [m, provider] : asked) {
        PyObject* table = PyDict_GetItemWithError(overview.ptr(), py::str(m->table).ptr());
        if (!table) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        // The service was asked for the market's whole table; a local build
        // for what its source covers among the rows the table walks.
        py::object rows = c.g(m->rows());
        py::object source = from_central ? rows : asked_source(c, *m, provider);
        py::object within = from_central ? py::object(py::none()) : rows;
        bool storable =
            snapshot ? may_store_live(c, key, table, m->session_market, started, source, within)
                     : may_store(c, key, table, m->session_market, started, source, within,
                                 logical_date(c, m->asof_market));
        if (!storable) return false;
    }
    return true;
}

// A live overview answers only while each of its markets' quotes is still
// the latest: no session of any of them has begun since it was taken.
bool quotes_current(const rt::Call& c, py::handle payload,
                    const std::vector<std::pair<const Market*, py::handle>>& asked) {
    py::object taken = payload.attr(TK_NAME("get"))("fetch_time");
    for (const auto& [m, provider] : asked)
        if (!truth(c.g(TK_NAME("_live_quote_current"))(m->session_market, taken))) return false;
    return true;
}

// One market of the local build: its table, or an empty one and a log line
// when its index-table function fails, so the other markets still stand.
py::object market_table(const rt::Call& c, PyObject* function, py::handle provider,
                        py::handle as_of_date, bool refresh, bool snapshot, PyObject* level,
                        const char* message) {
    try {
        return c.g(function)(provider, py::arg("as_of_date") = as_of_date,
                             py::arg("refresh_cache") = as_bool(refresh),
                             py::arg("use_snapshot") = as_bool(snapshot));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::log(c, level, message, e.value());
        return c.g(TK_NAME("pd")).attr(TK_NAME("DataFrame"))();
    }
}

// How a provider argument shows in the overview's cache key: a provider
// object by its class, a source by its DownloadProvider member. Which class a
// source turns into is decided by each index table (snapshot or daily bars),
// so the member is what tells two such overviews apart.
py::object provider_name(const rt::Call& c, py::handle provider) {
    py::object member_type = c.g(TK_NAME("DownloadProvider"));
    if (PyUnicode_Check(provider.ptr())) {
        try {
            return member_type(provider.attr(TK_NAME("lower"))()).attr(TK_NAME("name"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return py::reinterpret_borrow<py::object>(provider);
        }
    }
    if (py::isinstance(provider, member_type)) return provider.attr(TK_NAME("name"));
    return rt::type_name(provider);
}

py::object get_market_overview(rt::Call& c) {
    const bool include_global = truth(c[0]);
    const bool include_hk = truth(c[1]);
    py::handle cn_provider = c[2], global_provider = c[3], hk_provider = c[4];
    bool refresh = truth(c[5]);
    py::handle as_of_date = c[6];
    const bool snapshot = truth(c[7]);

    std::string key_text = "overview_g";
    key_text += include_global ? '1' : '0';
    key_text += "_h";
    key_text += include_hk ? '1' : '0';
    key_text += "_s";
    key_text += snapshot ? '1' : '0';
    py::object key = py::str(key_text);
    // Overviews built with named providers are kept apart from the default
    // one and from each other.
    const std::pair<const char*, py::handle> named[] = {
        {"cn", cn_provider}, {"global", global_provider}, {"hk", hk_provider}};
    for (const auto& [market, provider] : named)
        if (!provider.is_none()) key = key + provider_key_part(market, provider_name(c, provider));
    // The overview lives on the A-share day even when Hong Kong is included;
    // its Hong Kong part answers for Hong Kong's own day, which moves through
    // Chinese holidays, and is judged by it when read. Its US table is built
    // as of the A-share day, which is the day that part answers for.
    py::object day = c.g(TK_NAME("get_logical_date"))("cn");
    py::dict days = market_days(c, {"cn"});
    if (include_global) days["usa"] = day;
    if (include_hk) days["hk"] = logical_date(c, "hk");
    std::vector<std::pair<const Market*, py::handle>> asked{{&kCn, cn_provider}};
    if (include_global) asked.emplace_back(&kGlobal, global_provider);
    if (include_hk) asked.emplace_back(&kHk, hk_provider);

    if (as_of_date.is_none() && !refresh) {
        bool stale = false;
        py::object payload = fresh_cached_payload(c, key, day, days, &stale);
        if (payload && (!snapshot || quotes_current(c, payload, asked))) {
            if (py::object frames = cached_frames(c, key, payload)) return frames;
        }
        // The tables behind a stale overview were cached at the same time:
        // rebuilding it from them would only restamp the old figures.
        refresh = stale;
    }

    // Bars and quotes are judged from the moment the build began.
    auto build_start = [&] { return c.g(TK_NAME("datetime")).attr(TK_NAME("now"))(); };

    if (cn_provider.is_none() && global_provider.is_none() && hk_provider.is_none()) {
        py::object started = build_start();
        py::object fetch =
            rt::import_from("tavik.central_hub", TK_NAME("fetch_market_overview_from_central_hub"));
        py::object answer =
            fetch(py::arg("include_global") = as_bool(include_global),
                  py::arg("include_hk") = as_bool(include_hk), py::arg("as_of_date") = as_of_date,
                  py::arg("refresh_cache") = as_bool(refresh),
                  py::arg("use_snapshot") = as_bool(snapshot));
        if (PyDict_Check(answer.ptr())) {
            if (as_of_date.is_none() &&
                overview_storable(c, key, answer, asked, started, true, snapshot))
                save_to_market_cache(c, key, answer, day, days);
            return answer;
        }
    }

    py::object started = build_start();
    py::dict result;
    result["fetch_time"] = fetch_time_now(c, started);
    result["cn_indices"] =
        market_table(c, TK_NAME("get_cn_indices"), cn_provider, as_of_date, refresh, snapshot,
                     TK_NAME("error"), "获取大盘指数失败: %s");
    if (include_global)
        result["global_indices"] =
            market_table(c, TK_NAME("get_global_indices"), global_provider, as_of_date, refresh,
                         snapshot, TK_NAME("warning"), "获取全球指数失败: %s");
    if (include_hk)
        result["hk_indices"] =
            market_table(c, TK_NAME("get_hk_indices"), hk_provider, as_of_date, refresh, snapshot,
                         TK_NAME("warning"), "获取港股指数失败: %s");

    // A past day is rebuilt on demand and never stored under today's key.
    if (!as_of_date.is_none()) return result;
    if (overview_storable(c, key, result, asked, started, false, snapshot)) {
        save_to_market_cache(c, key, result, day, days);
        return result;
    }
    py::object stored = stored_payload(c, key, day, days);
    // A stored overview of live quotes stands in only while they are still
    // the latest.
    if (stored && snapshot && !quotes_current(c, stored, asked)) stored = py::object();
    return rebuild_or_stored(c, key, stored, result);
}

}  // namespace

void register_market_overview(rt::ModuleInit& s) {
    py::object fn = s.def(
        rt::Def("get_market_overview", get_market_overview)
            .arg("include_global", py::bool_(false), rt::Check::Bool)
            .ann("bool")
            .arg("include_hk", py::bool_(false), rt::Check::Bool)
            .ann("bool")
            .arg("cn_index_provider", py::none())
            .ann("Optional[MarketIndexProvider]")
            .arg("global_index_provider", py::none())
            .ann("Optional[MarketIndexProvider]")
            .arg("hk_index_provider", py::none())
            .ann("Optional[MarketIndexProvider]")
            .kwonly("refresh_cache", py::bool_(false), rt::Check::Bool)
            .ann("bool")
            .kwonly("as_of_date", py::none())
            .ann("Optional[str]")
            .kwonly("use_snapshot", py::bool_(false), rt::Check::Bool)
            .ann("bool")
            .returns("dict")
            .doc("一站式获取市场全貌。支持缓存。\n"
                 "\n"
                 "    Args:\n"
                 "        as_of_date: 若提供（YYYY-MM-DD），各指数表均为该日（或之前最近交易日）"
                 "的历史快照，\n"
                 "            不请求实时行情，也不使用本概览的磁盘缓存。\n"
                 "        use_snapshot: 透传给 get_cn_indices 等；False 时仅用日线，"
                 "不请求实时快照。\n"
                 "    "));
    s.bind("fetch_market_overview", fn);
}

}  // namespace tavik::markets::overview_api

namespace tavik::markets {

void register_overview_api(rt::ModuleInit& s) {
    overview_api::register_sector_ranking(s);
    overview_api::register_market_overview(s);
    overview_api::register_index_history(s);
    overview_api::register_market_breadth(s);
    overview_api::register_market_indices(s);
}

}  // namespace tavik::markets
