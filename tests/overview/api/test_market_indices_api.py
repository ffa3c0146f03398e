"""get_market_indices: "all" through get_index_history, a single market from
its own source and its own day cache, cut to the market's core indices."""

import logging
from datetime import date

import pytest
from fixtures.cache_marks import marked

DAY = "20240102"


@pytest.fixture
def env(clock, logical_day, central, registry, cache_files):
    return type(
        "Env",
        (),
        {
            "clock": clock,
            "day": logical_day,
            "central": central,
            "reg": registry,
            "files": cache_files,
        },
    )


def records(names, extra=()):
    payload = {
        name: [{"日期": "2024-01-04", "收盘价": 1.0}]
        for name in list(extra) + list(names)
    }
    payload["fetch_time"] = "2024-01-05 09:00:00"
    return payload


def test_all_goes_through_index_history_and_keeps_the_twelve_names(markets, env):
    result = markets.get_market_indices()

    names = env.reg.names
    assert list(result) == names["cn"] + names["hk"] + names["usa"]
    assert env.central.of("fetch_market_history_from_central_hub") == [
        {"days": 10, "market": "all", "refresh_cache": False}
    ]
    assert list(env.files()) == [f"history_d10_g1_{DAY}.json"]


class ListItems(dict):
    """A mapping whose items come as [key, value] lists."""

    def items(self):
        return [[key, value] for key, value in super().items()]


@pytest.mark.parametrize("mapping", [dict, ListItems])
def test_all_passes_its_arguments_by_keyword(markets, env, monkeypatch, mapping):
    seen = []
    source = mapping({"标普500": 1, "fetch_time": "t", "上证50": 2, "上证指数": 3})

    def get_index_history(**kwargs):
        seen.append(kwargs)
        return source

    monkeypatch.setattr(markets, "get_index_history", get_index_history)
    named = object()
    result = markets.get_market_indices(7.5, refresh_cache=1, cn_provider=named)

    assert seen == [
        {
            "days": 7,
            "cn_provider": named,
            "global_provider": None,
            "include_global": True,
            "refresh_cache": True,
        }
    ]
    # Source order, not the order of the name list.
    assert list(result.items()) == [("标普500", 1), ("上证指数", 3)]
    assert env.day == []


def test_a_share_market_asks_only_its_own_source(markets, env):
    result = markets.get_market_indices(market="cn")

    assert list(result) == env.reg.names["cn"]
    assert env.day[0] == "cn"
    assert env.central.of("fetch_market_history_from_central_hub") == [
        {"days": 10, "market": "cn", "refresh_cache": False}
    ]
    assert env.reg.resolved == [
        (None, markets.IndexHistoryProvider, env.reg.cn_history)
    ]
    assert env.reg.hk_history.calls == env.reg.us_history.calls == []
    stored = env.files()[f"history_mcn_d10_{DAY}.json"]
    # The file keeps everything the source gave, "上证50" included.
    assert list(stored) == env.reg.names["cn"] + ["上证50", "fetch_time"] + [
        "_tavik_cache"
    ]
    assert stored["_tavik_cache"]["days"] == {"cn": DAY}


def test_complete_payload_answers_in_its_own_order(markets, env, history_provider):
    cn = env.reg.names["cn"]
    env.files.write(
        "history_mcn_d10",
        marked(records(list(reversed(cn)), extra=["恒生指数"]), cn=DAY),
    )
    named = history_provider(["上证指数"])
    result = markets.get_market_indices(10, "cn", cn_provider=named)

    assert list(result) == list(reversed(cn))
    assert list(result["上证指数"].columns) == ["日期", "收盘价"]
    assert (
        env.central.calls == [] and named.calls == [] and env.reg.cn_history.calls == []
    )


def test_incomplete_payload_is_fetched_again(markets, env):
    env.files.write(
        "history_mcn_d10", marked(records(["上证指数", "深证成指", "创业板指"]), cn=DAY)
    )
    result = markets.get_market_indices(market="cn")
    assert list(result) == env.reg.names["cn"] and env.reg.cn_history.calls == [10]


def test_hong_kong_uses_its_own_day_and_settle_time_and_the_registry_slot(
    markets, env, history_provider
):
    # 16:30 is past the A-share settle time but not the Hong Kong one.
    env.files.write(
        "history_mhk_d10",
        marked(
            dict(records(env.reg.names["hk"]), fetch_time="2024-01-05 15:30:00"),
            hk=DAY,
        ),
    )
    env.clock.set(2024, 1, 5, 16, 30)
    assert list(markets.get_market_indices(market="hk")) == env.reg.names["hk"]
    assert env.day[0] == "hk" and env.reg.hk_history.calls == []

    named = history_provider(["恒生指数"])
    result = markets.get_market_indices(
        market="hk", refresh_cache=True, cn_provider=named
    )
    assert list(result) == env.reg.names["hk"]
    assert env.reg.hk_history.calls == [10] and named.calls == []
    assert env.central.calls == [] and env.reg.resolved == []


def test_us_market_passes_its_text_everywhere(markets, env, history_provider):
    named = history_provider(["标普500", "纳斯达克", "道琼斯", "恒生指数"])
    result = markets.get_market_indices(3, "usa", global_provider=named)

    assert list(result) == env.reg.names["usa"]
    assert env.day[0] == "usa"
    assert env.reg.resolved == [
        (named, markets.IndexHistoryProvider, env.reg.us_history)
    ]
    assert named.calls == [3] and env.central.calls == []
    assert list(env.files()) == [f"history_musa_d3_{DAY}.json"]

    markets.get_market_indices(3, "usa", refresh_cache=True)
    assert env.central.of("fetch_market_history_from_central_hub") == [
        {"days": 3, "market": "usa", "refresh_cache": True}
    ]


def test_single_market_central_answer_is_cut_and_not_stored(markets, env):
    answer = {"恒生指数": 1, "上证指数": 2, "沪深300": 3}
    env.central.answers["fetch_market_history_from_central_hub"] = answer
    assert list(markets.get_market_indices(market="cn").items()) == [
        ("上证指数", 2),
        ("沪深300", 3),
    ]
    assert env.files() == {} and env.reg.resolved == []


def test_unlisted_market_fetches_nothing_and_stores_only_the_time(markets, env):
    env.files.write("history_mjp_d10", marked(records(["上证指数"]), jp=DAY))
    assert markets.get_market_indices(market="jp") == {}
    assert env.central.of("fetch_market_history_from_central_hub") == [
        {"days": 10, "market": "jp", "refresh_cache": False}
    ]
    assert env.reg.resolved == [] and env.reg.cn_history.calls == []
    assert env.files()[f"history_mjp_d10_{DAY}.json"] == marked(
        {"fetch_time": "2024-01-05 10:00:00"}, jp=DAY
    )

    env.central.answers["fetch_market_history_from_central_hub"] = {"上证指数": 1}
    assert markets.get_market_indices(market="CN") == {}


@pytest.mark.parametrize("market", [None, type("Text", (str,), {})("cn"), 1])
def test_market_must_be_exactly_text(markets, env, market):
    with pytest.raises(
        TypeError, match=r"^Argument 'market' has incorrect type \(expected str, got "
    ):
        markets.get_market_indices(10, market)
    assert env.day == [] and env.central.calls == []


def test_failing_source_returns_empty_and_the_next_call_fetches_again(
    markets, env, history_provider, caplog
):
    caplog.set_level(logging.DEBUG, logger="tavik.markets")
    error = RuntimeError("down")
    env.reg.us_history = history_provider(error=error)

    assert markets.get_market_indices(market="usa") == {}
    assert [
        (r.levelno, r.msg, r.args) for r in caplog.records if r.name == "tavik.markets"
    ] == [(logging.WARNING, "美股指数历史: %s", (error,))]
    assert env.files() == {}
    markets.get_market_indices(market="usa")
    assert env.reg.us_history.calls == [10, 10]


@pytest.mark.parametrize("market", ["usa", "all"])
@pytest.mark.parametrize(
    "running_bar", [True, False], ids=["tencent-running-bar", "end-of-day-source"]
)
def test_us_history_leaves_the_running_session_out_until_it_settles(
    markets, moving_market, monkeypatch, host_zone, market, running_bar
):
    from fixtures.sim_sessions import session_history_class

    if not running_bar:
        # A source of end-of-day prices only, such as Tiingo's.
        source = session_history_class(markets)(moving_market, markets.US_INDICES_YF)
        monkeypatch.setattr(markets.market_registry, "us_history", source)
    day = date(2026, 12, 14)

    # 23:00 in China, 10:00 in New York: Tencent's reply ends with the running
    # bar, which is no close yet.
    during = markets.get_market_indices(market=market)["标普500"]
    assert str(during["日期"].iloc[-1])[:10] == "2026-12-11"
    assert during["收盘价"].iloc[-1] == moving_market.close(
        "标普500", date(2026, 12, 11)
    )

    # 06:00 in China, 17:00 in New York: the 12-14 session has settled.
    moving_market.clock.set("Asia/Shanghai", 2026, 12, 15, 6, 0)
    after = markets.get_market_indices(market=market)["标普500"]
    assert str(after["日期"].iloc[-1])[:10] == "2026-12-14"
    assert after["收盘价"].iloc[-1] == moving_market.close("标普500", day)
