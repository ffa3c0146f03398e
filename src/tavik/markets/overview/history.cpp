// get_index_history: the recent daily history of the main indices (A-share,
// plus Hong Kong and US on request) as one display-name -> frame dict, and
// get_market_indices: the same cut to the core indices of one market.
//
// Both answer from the day's market cache, then from the central data service
// (only when no provider was named), then from the history providers, where a
// failing market costs only its own entries.
#include <span>

#include "tavik/markets/overview/overview_api.hpp"

namespace tavik::markets::overview_api {

namespace {

using rt::truth;

// The core indices of each market, in the order of the answers.
const char* const kCnNames[] = {"上证指数", "深证成指", "创业板指", "科创50",
                                "科创综指", "沪深300",  "中证500"};
const char* const kHkNames[] = {"恒生指数", "恒生科技指数"};
const char* const kUsNames[] = {"标普500", "纳斯达克", "道琼斯"};

// A central-service history answer counts only as a non-empty dict.
bool usable_history_answer(py::handle answer) {
    return PyDict_Check(answer.ptr()) && PyDict_Size(answer.ptr()) > 0;
}

py::object ask_central_history(py::handle days, py::handle market, bool refresh) {
    py::object fetch =
        rt::import_from("tavik.central_hub", TK_NAME("fetch_market_history_from_central_hub"));
    return fetch(py::arg("days") = days, py::arg("market") = market,
                 py::arg("refresh_cache") = py::bool_(refresh));
}

py::object resolve_history_provider(const rt::Call& c, py::handle argument, PyObject* slot) {
    return resolve_provider(c, argument, TK_NAME("IndexHistoryProvider"), slot);
}

// `result.update(provider.get_history(days))` under an `except Exception`
// guard that logs `message` at `level`; the market then adds nothing. Answers
// the market's own history, or an empty object when it failed.
template <class Fetch>
py::object merge_guarded(const rt::Call& c, py::dict result, Fetch&& fetch, PyObject* level,
                         const char* message) {
    try {
        py::object history = fetch();
        result.attr(TK_NAME("update"))(history);
        return history;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::log(c, level, message, e.value());
    }
    return py::object();
}

// `provider` is the caller's argument already resolved, or empty for the
// registry's slot; it is left holding the provider that was asked.
py::object merge_cn(const rt::Call& c, py::dict result, py::object& provider, py::handle days) {
    if (!provider) provider = resolve_history_provider(c, py::none(), TK_NAME("cn_history"));
    return merge_guarded(
        c, result, [&] { return provider.attr(TK_NAME("get_history"))(days); }, TK_NAME("debug"),
        "A-share history failed: %s");
}

// The Hong Kong slot is always the registry's: no provider argument names it.
py::object merge_hk(const rt::Call& c, py::dict result, py::object& provider, py::handle days) {
    return merge_guarded(
        c, result,
        [&] {
            provider = c.g(TK_NAME("market_registry")).attr(TK_NAME("hk_history"));
            return provider.attr(TK_NAME("get_history"))(days);
        },
        TK_NAME("debug"), "HK history failed: %s");
}

py::object merge_us(const rt::Call& c, py::dict result, py::object& provider, py::handle days) {
    if (!provider) provider = resolve_history_provider(c, py::none(), TK_NAME("us_history"));
    return merge_guarded(
        c, result, [&] { return provider.attr(TK_NAME("get_history"))(days); }, TK_NAME("warning"),
        "美股指数历史: %s");
}

// Whether one market's history, as its provider gave it, may go to the day
// cache: a market that failed may not, nor one without the bar of its own
// latest session.
bool market_storable(const rt::Call& c, py::handle key, py::handle history, const char* market,
                     py::handle started, py::handle provider) {
    return history && may_store(c, key, history, market, started, provider, py::none(),
                                logical_date(c, market));
}

py::list names_list(std::span<const char* const> names) {
    py::list out;
    for (const char* name : names) out.append(py::str(name));
    return out;
}

// A central-service history answer names no source: each market's part of
// it must hold that market's core indices, all of them final.
bool central_history_storable(const rt::Call& c, py::handle key, py::handle answer,
                              bool include_global, py::handle started) {
    py::list hk = names_list(kHkNames), us = names_list(kUsNames);
    py::dict cn_part, hk_part, us_part;
    for (py::handle item : answer.attr(TK_NAME("items"))()) {
        auto [name, value] = rt::unpack_pair(item);
        py::dict& part = rt::contains(hk, name)   ? hk_part
                         : rt::contains(us, name) ? us_part
                                                  : cn_part;
        part[name] = value;
    }
    auto storable = [&](py::handle part, const char* market, py::handle names) {
        return may_store(c, key, part, market, started, names, py::none(), logical_date(c, market));
    };
    if (!storable(cn_part, "cn", names_list(kCnNames))) return false;
    if (!include_global) return true;
    return storable(hk_part, "hk", hk) && storable(us_part, "usa", us);
}

py::object get_index_history(rt::Call& c) {
    py::handle days = c[0];
    py::handle cn_provider = c[1], global_provider = c[2];
    const bool include_global = truth(c[3]);
    const bool refresh = truth(c[4]);

    py::object key = rt::fstr("history_d", days, include_global ? "_g1" : "_g0");
    // A named provider is resolved first: its class names the cache entry, so
    // that its frames never answer for the default sources, nor theirs for it.
    py::object cn_named, us_named;
    if (!cn_provider.is_none()) {
        cn_named = resolve_history_provider(c, cn_provider, TK_NAME("cn_history"));
        key = key + provider_key_part("cn", rt::type_name(cn_named));
    }
    if (include_global && !global_provider.is_none()) {
        us_named = resolve_history_provider(c, global_provider, TK_NAME("us_history"));
        key = key + provider_key_part("us", rt::type_name(us_named));
    }
    py::object day = c.g(TK_NAME("get_logical_date"))("cn");
    // Each market's part answers for its own market's day: Hong Kong trades
    // through Chinese holidays, and New York on its own clock.
    py::dict answered =
        include_global ? market_days(c, {"cn", "hk", "usa"}) : market_days(c, {"cn"});

    if (!refresh) {
        py::object payload = fresh_cached_payload(c, key, day, answered);
        if (payload) {
            if (py::object frames = cached_frames(c, key, payload)) return frames;
        }
    }

    if (cn_provider.is_none() && global_provider.is_none()) {
        py::object started = c.g(TK_NAME("datetime")).attr(TK_NAME("now"))();
        py::object answer =
            ask_central_history(days, py::str(include_global ? "all" : "cn"), refresh);
        if (usable_history_answer(answer)) {
            if (central_history_storable(c, key, answer, include_global, started))
                save_to_market_cache(c, key, answer, day, answered);
            return answer;
        }
    } else {
        rt::log(c, TK_NAME("debug"),
                "get_index_history: 显式指定了 Provider，跳过 Central Hub 请求");
    }

    py::object started = c.g(TK_NAME("datetime")).attr(TK_NAME("now"))();
    py::dict result;
    py::object cn_history = merge_cn(c, result, cn_named, days);
    py::object hk_source, hk_history, us_history;
    if (include_global) {
        hk_history = merge_hk(c, result, hk_source, days);
        us_history = merge_us(c, result, us_named, days);
    }
    result["fetch_time"] = fetch_time_now(c);
    // A market that failed, left an index out, holds a session that had not
    // settled or lacks the bar of its latest session would be served all day
    // from the cache: such a result is returned but not stored.
    bool storable = market_storable(c, key, cn_history, "cn", started, cn_named);
    if (include_global)
        storable = storable && market_storable(c, key, hk_history, "hk", started, hk_source) &&
                   market_storable(c, key, us_history, "usa", started, us_named);
    if (!storable) return rebuild_or_stored(c, key, stored_payload(c, key, day, answered), result);
    save_to_market_cache(c, key, result, day, answered);
    return result;
}

bool market_is(py::handle market, const char* name) {
    return rt::compare(market, py::str(name), Py_EQ);
}

// The entries of `source` whose key is one of `names`, in the order of `source`.
py::dict cut_to(py::handle source, py::list names) {
    py::dict kept;
    // `for key, value in source.items()`: a mapping's items need not be tuples.
    for (py::handle item : source.attr(TK_NAME("items"))()) {
        auto [key, value] = rt::unpack_pair(item);
        if (rt::contains(names, key)) kept[key] = value;
    }
    return kept;
}

// A cached payload answers only when it holds every core index of the market:
// a day on which a source fell back to fewer indices is fetched again.
bool complete(py::handle rebuilt, py::list names) {
    if (py::len(names) == 0) return false;
    for (py::handle name : names)
        if (!rt::contains(rebuilt, name)) return false;
    return true;
}

py::object get_market_indices(rt::Call& c) {
    py::handle days = c[0];
    py::handle market = c[1];
    const bool refresh = truth(c[2]);
    py::handle cn_provider = c[3], global_provider = c[4];

    const bool all = market_is(market, "all");
    py::list names;
    if (all || market_is(market, "cn"))
        for (const char* name : kCnNames) names.append(py::str(name));
    if (all || market_is(market, "hk"))
        for (const char* name : kHkNames) names.append(py::str(name));
    if (all || market_is(market, "usa"))
        for (const char* name : kUsNames) names.append(py::str(name));

    if (all) {
        py::object answer = c.g(TK_NAME("get_index_history"))(
            py::arg("days") = days, py::arg("cn_provider") = cn_provider,
            py::arg("global_provider") = global_provider, py::arg("include_global") = true,
            py::arg("refresh_cache") = py::bool_(refresh));
        return cut_to(answer, names);
    }

    py::str key = rt::fstr("history_m", market, "_d", days);
    py::object day = c.g(TK_NAME("get_logical_date"))(market);
    py::dict market_day;
    market_day[market] = day;

    if (!refresh) {
        py::object payload = fresh_cached_payload(c, key, day, market_day);
        py::object rebuilt = payload ? cached_frames(c, key, payload) : py::object();
        if (rebuilt && complete(rebuilt, names)) return cut_to(rebuilt, names);
    }

    if (cn_provider.is_none() && global_provider.is_none()) {
        // A single market's central answer is served as it is, not stored.
        py::object answer = ask_central_history(days, market, refresh);
        if (usable_history_answer(answer)) return cut_to(answer, names);
    }

    py::object started = c.g(TK_NAME("datetime")).attr(TK_NAME("now"))();
    py::dict result;
    py::object source;
    const char* session_market = "cn";
    if (market_is(market, "cn")) {
        source = resolve_history_provider(c, cn_provider, TK_NAME("cn_history"));
        merge_cn(c, result, source, days);
    } else if (market_is(market, "hk")) {
        merge_hk(c, result, source, days);
        session_market = "hk";
    } else if (market_is(market, "usa")) {
        source = resolve_history_provider(c, global_provider, TK_NAME("us_history"));
        merge_us(c, result, source, days);
        session_market = "usa";
    }

    result["fetch_time"] = fetch_time_now(c);
    // Stored only with every core index of the market, each final and with
    // the bar of the market's day: a partial answer would be fetched again at
    // every call anyway, and an unsettled or lagging one served for the rest
    // of the market's day.
    if (may_store(c, key, result, session_market, started, names, py::none(), day)) {
        save_to_market_cache(c, key, result, day, market_day);
        return cut_to(result, names);
    }
    return cut_to(rebuild_or_stored(c, key, stored_payload(c, key, day, market_day), result),
                  names);
}

}  // namespace

void register_index_history(rt::ModuleInit& s) {
    const char* provider_ann = "Optional[Union[IndexHistoryProvider, DownloadProvider, str]]";
    s.def(rt::Def("get_index_history", get_index_history)
              .arg("days", py::int_(10), rt::Check::Int)
              .ann("int")
              .arg("cn_provider", py::none())
              .ann(provider_ann)
              .arg("global_provider", py::none())
              .ann(provider_ann)
              .kwonly("include_global", py::bool_(false), rt::Check::Bool)
              .ann("bool")
              .kwonly("refresh_cache", py::bool_(false), rt::Check::Bool)
              .ann("bool")
              .returns("dict[str, Any]")
              .doc("获取主要指数历史行情。支持缓存与 Central Hub 转发。"));
}

void register_market_indices(rt::ModuleInit& s) {
    const char* provider_ann = "Optional[Union[IndexHistoryProvider, DownloadProvider, str]]";
    s.def(rt::Def("get_market_indices", get_market_indices)
              .arg("days", py::int_(10), rt::Check::Int)
              .ann("int")
              .arg("market", py::str("all"), rt::Check::Str)
              .ann("str")
              .kwonly("refresh_cache", py::bool_(false), rt::Check::Bool)
              .ann("bool")
              .kwonly("cn_provider", py::none())
              .ann(provider_ann)
              .kwonly("global_provider", py::none())
              .ann(provider_ann)
              .returns("dict[str, Any]")
              .doc("获取核心大盘指数历史。支持市场过滤与缓存。\n"
                   "\n"
                   "    market='all' 时经 get_index_history "
                   "获取（带缓存）；单一市场时只请求该市场的数据源，\n"
                   "    美股查询不会触发港股 LongPort "
                   "提供者；单一市场按市场与天数分键，同样读写市场缓存。\n"
                   "\n"
                   "    Args:\n"
                   "        days: 历史天数\n"
                   "        market: 'cn' | 'hk' | 'usa' | 'all'\n"
                   "        refresh_cache: 强制从网络获取\n"
                   "    "));
}

}  // namespace tavik::markets::overview_api
