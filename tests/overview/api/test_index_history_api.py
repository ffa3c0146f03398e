"""get_index_history: day cache, central data service, then the A-share, Hong
Kong and US history providers merged into one dict."""

import logging

import pandas as pd
import pytest
from fixtures.cache_marks import FORMAT, NOT_FINITE, NUMBER, json_with_number, marked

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


def test_providers_merge_in_market_order_and_the_result_is_stored(
    markets, env, history_provider
):
    # The US source also answers a name the A-share one gave: it keeps its
    # place and takes the later frame.
    env.reg.us_history = history_provider(["标普500", "上证指数"])
    result = markets.get_index_history(include_global=True)

    names = env.reg.names
    assert list(result) == names["cn"] + ["上证50"] + names["hk"] + [
        "标普500",
        "fetch_time",
    ]
    assert result["上证指数"]["收盘价"].tolist() == [101.0, 102.0]
    assert result["fetch_time"] == "2024-01-05 10:00:00"
    assert env.central.of("fetch_market_history_from_central_hub") == [
        {"days": 10, "market": "all", "refresh_cache": False}
    ]
    assert [(p, t, d) for p, t, d in env.reg.resolved] == [
        (None, markets.IndexHistoryProvider, env.reg.cn_history),
        (None, markets.IndexHistoryProvider, env.reg.us_history),
    ]
    assert (
        env.reg.cn_history.calls
        == env.reg.hk_history.calls
        == env.reg.us_history.calls
        == [10]
    )
    stored = env.files()[f"history_d10_g1_{DAY}.json"]
    # Each market's part is marked with the day it answers for.
    assert stored.pop("_tavik_cache") == {
        "format": FORMAT,
        "days": {"cn": DAY, "hk": DAY, "usa": DAY},
    }
    assert list(stored) == list(result)
    assert stored["上证指数"][0] == {
        "日期": "2024-01-01",
        "收盘价": 101.0,
        "涨跌幅%": 0.5,
    }


def test_a_share_only_leaves_the_other_markets_alone(markets, env):
    result = markets.get_index_history()
    assert "恒生指数" not in result and "标普500" not in result
    assert env.reg.hk_history.calls == env.reg.us_history.calls == []
    assert env.central.of("fetch_market_history_from_central_hub")[0]["market"] == "cn"
    assert list(env.files()) == [f"history_d10_g0_{DAY}.json"]


@pytest.mark.parametrize(
    "days, key, passed", [(7.9, "history_d7_g0", 7), (True, "history_d1_g0", 1)]
)
def test_days_is_taken_as_an_integer(markets, env, days, key, passed):
    markets.get_index_history(days)
    assert env.central.of("fetch_market_history_from_central_hub")[0]["days"] == passed
    assert env.reg.cn_history.calls == [passed]
    assert list(env.files()) == [f"{key}_{DAY}.json"]


def test_days_that_is_no_number_is_refused_first(markets, env):
    with pytest.raises(
        TypeError,
        match=r"^Argument 'days' has incorrect type \(expected int, got str\)$",
    ):
        markets.get_index_history("10")
    assert env.day == [] and env.central.calls == []


def test_named_provider_has_its_own_cache_entry(markets, env, history_provider):
    # The default sources' payload of the day never answers for a named
    # provider, nor the named provider's for the default sources.
    default = {
        "上证指数": [{"日期": "2024-01-04", "收盘价": 2954.35}],
        "fetch_time": "2024-01-05 09:00:00",
    }
    env.files.write("history_d10_g0", marked(default, cn=DAY))
    named = history_provider(["上证指数"])

    result = markets.get_index_history(10, named)
    assert result["上证指数"]["收盘价"].tolist() == [100.0, 101.0] and named.calls == [
        10
    ]
    assert markets.get_index_history(10, named)["上证指数"]["收盘价"].tolist() == [
        100.0,
        101.0,
    ]
    assert named.calls == [10]
    assert markets.get_index_history()["上证指数"]["收盘价"].tolist() == [2954.35]
    assert set(env.files()) == {
        f"history_d10_g0_cn-FakeHistory_{DAY}.json",
        f"history_d10_g0_{DAY}.json",
    }
    assert env.files()[f"history_d10_g0_{DAY}.json"] == marked(default, cn=DAY)


@pytest.mark.parametrize(
    "fetch_time, settled",
    [
        ("2024-01-02 15:30:00", "2024-01-02 16:00 CST"),
        ("2024-01-02 16:30:00", "2024-01-02 17:00 HKT"),
        ("2024-01-03 05:59:59", "2024-01-02 17:00 EST"),
        ("2024-01-03 06:00:00", None),
    ],
)
def test_each_markets_part_is_stale_once_its_session_has_settled_since_the_fetch(
    markets, env, logs, fetch_time, settled
):
    # The payload answers for Tuesday in each market; it is Friday now.
    cached = {
        "恒生指数": [{"日期": "2024-01-02", "收盘价": 1.0}],
        "fetch_time": fetch_time,
    }
    env.files.write("history_d10_g1", marked(cached, cn=DAY, hk=DAY, usa=DAY))
    result = markets.get_index_history(include_global=True)
    if settled is None:
        assert result["fetch_time"] == fetch_time and env.reg.cn_history.calls == []
    else:
        assert result["fetch_time"] == "2024-01-05 10:00:00"
        assert env.reg.cn_history.calls == [10]
        refreshed = f"检测到盘后定格时间 ({settled})，当前缓存获取于 {fetch_time}，"
        assert logs(logging.INFO) == [refreshed + "强制刷新以获取最新数据"]


def test_named_provider_skips_the_central_service(markets, env, history_provider, logs):
    named = history_provider(["标普500"])
    result = markets.get_index_history(global_provider=named, include_global=True)

    assert env.central.calls == []
    assert logs(logging.DEBUG) == [
        "get_index_history: 显式指定了 Provider，跳过 Central Hub 请求"
    ]
    assert env.reg.resolved[0] == (
        named,
        markets.IndexHistoryProvider,
        env.reg.us_history,
    )
    assert named.calls == [10] and env.reg.us_history.calls == []
    assert "标普500" in result
    assert list(env.files()) == [f"history_d10_g1_us-FakeHistory_{DAY}.json"]


T = "2024-01-05 09:30:00"
ROWS = [{"日期": "2024-01-03", "收盘价": 1.0}]
CN7 = ["上证指数", "深证成指", "创业板指", "科创50", "科创综指", "沪深300", "中证500"]
CN_ROWS = {name: ROWS for name in CN7}
CENTRAL_HISTORIES = [
    # include_global, answer, stored
    (False, CN_ROWS, True),
    (
        True,
        {
            **CN_ROWS,
            "创业板指": pd.DataFrame(ROWS),
            "恒生指数": ROWS,
            "恒生科技指数": pd.DataFrame(ROWS),
            "标普500": ROWS,
            "纳斯达克": ROWS,
            "道琼斯": ROWS,
            "fetch_time": T,
        },
        True,
    ),
    (False, {"fetch_time": T}, False),
    (False, {"上证指数": [], "深证成指": pd.DataFrame(), "fetch_time": T}, False),
    (True, {**CN_ROWS, "标普500": ROWS, "fetch_time": T}, False),
    (False, {**CN_ROWS, "科创50": []}, False),
]


@pytest.mark.parametrize(
    "include_global, answer, stored",
    CENTRAL_HISTORIES,
    ids=[
        "a-share",
        "every-market",
        "fetch-time-alone",
        "no-rows",
        "without-hk",
        "one-index-empty",
    ],
)
def test_central_answer_is_returned_as_is_and_stored_only_with_every_market(
    markets, env, central_answer_kept, include_global, answer, stored
):
    central_answer_kept(
        lambda: markets.get_index_history(include_global=include_global),
        "fetch_market_history_from_central_hub",
        answer,
        f"history_d10_g{int(include_global)}",
        stored,
    )
    assert env.reg.cn_history.calls == []


@pytest.mark.parametrize(
    "answer", [None, {}, [("上证指数", 1)], pd.DataFrame({"a": [1]})]
)
def test_other_central_answers_fall_through_to_the_providers(markets, env, answer):
    env.central.answers["fetch_market_history_from_central_hub"] = answer
    result = markets.get_index_history()
    assert "上证指数" in result and env.reg.cn_history.calls == [10]


def test_refresh_skips_the_cache_and_replaces_the_file(markets, env):
    env.files.write(
        "history_d10_g0", {"上证指数": [], "fetch_time": "2024-01-05 09:00:00"}
    )
    result = markets.get_index_history(refresh_cache=True)
    assert (
        env.central.of("fetch_market_history_from_central_hub")[0]["refresh_cache"]
        is True
    )
    assert (
        env.files()[f"history_d10_g0_{DAY}.json"]["fetch_time"]
        == result["fetch_time"]
        == "2024-01-05 10:00:00"
    )


@pytest.mark.parametrize("text, value", list(NOT_FINITE.items()))
def test_an_entry_holding_a_price_that_is_not_finite_is_built_again_and_rewritten(
    markets, env, logs, text, value
):
    key = "history_d10_g0"
    damaged = marked(
        {
            "上证指数": [{"日期": "2024-01-02", "收盘价": NUMBER}],
            "fetch_time": "2024-01-05 09:00:00",
        },
        cn=DAY,
    )
    env.files.write(key, json_with_number(damaged, text))
    result = markets.get_index_history()
    assert result["上证指数"]["收盘价"].tolist() == [100.0, 101.0]
    assert env.reg.cn_history.calls == [10]
    assert logs(logging.WARNING) == [
        f"Load market cache {key} fail: a number that is not finite: {value}"
    ]
    stored = env.files()[f"{key}_{DAY}.json"]
    assert [row["收盘价"] for row in stored["上证指数"]] == [100.0, 101.0]
    # The rewritten entry answers the next call.
    assert markets.get_index_history()["上证指数"]["收盘价"].tolist() == [100.0, 101.0]
    assert env.reg.cn_history.calls == [10]


FAILURES = [
    ("cn_history", logging.DEBUG, "A-share history failed: %s"),
    ("hk_history", logging.DEBUG, "HK history failed: %s"),
    ("us_history", logging.WARNING, "美股指数历史: %s"),
]


@pytest.mark.parametrize("slot, level, message", FAILURES)
def test_failing_market_costs_only_its_own_entries(
    markets, env, caplog, history_provider, slot, level, message
):
    caplog.set_level(logging.DEBUG, logger="tavik.markets")
    error = RuntimeError("no data")
    setattr(env.reg, slot, history_provider(error=error))

    result = markets.get_index_history(include_global=True)

    expected = {
        "cn_history": env.reg.names["cn"] + ["上证50"],
        "hk_history": env.reg.names["hk"],
        "us_history": env.reg.names["usa"],
    }
    assert list(result) == [n for s in expected if s != slot for n in expected[s]] + [
        "fetch_time"
    ]
    records = [
        (r.levelno, r.msg, r.args) for r in caplog.records if r.name == "tavik.markets"
    ]
    assert records == [(level, message, (error,))]


def test_reading_the_hong_kong_slot_is_guarded_too(markets, env, logs):
    del env.reg.hk_history
    result = markets.get_index_history(include_global=True)
    assert "标普500" in result and "恒生指数" not in result
    assert logs(logging.DEBUG)[0].startswith("HK history failed: ")


@pytest.mark.parametrize(
    "down",
    [{"error": RuntimeError("down")}, {"names": []}],
    ids=["raising", "no-rows"],
)
def test_a_result_missing_a_market_is_returned_but_not_stored(
    markets, env, history_provider, down
):
    env.reg.hk_history = history_provider(**down)
    first = markets.get_index_history(include_global=True)
    assert "恒生指数" not in first and "标普500" in first
    assert env.files() == {}

    env.reg.hk_history = history_provider(["恒生指数"])  # the outage has passed
    assert "恒生指数" in markets.get_index_history(include_global=True)
    assert list(env.files()) == [f"history_d10_g1_{DAY}.json"]


def test_all_failing_gives_the_fetch_time_alone(markets, env, history_provider):
    env.reg.cn_history = history_provider(error=RuntimeError("down"))
    assert markets.get_index_history() == {"fetch_time": "2024-01-05 10:00:00"}
    assert markets.get_index_history() == {"fetch_time": "2024-01-05 10:00:00"}
    assert env.reg.cn_history.calls == [10, 10] and env.files() == {}


def test_timestamp_dates_are_cached(markets, env, history_provider):
    # The raw index store and the Tencent US source give 日期 as timestamps.
    class Stamped(history_provider):
        def get_history(self, days=10):
            self.calls.append(days)
            return {
                "上证指数": pd.DataFrame(
                    {
                        "日期": pd.to_datetime(
                            ["2024-01-03 00:00", "2024-01-04 15:00"]
                        ),
                        "收盘价": [2954.35, 2929.18],
                    }
                )
            }

    env.reg.cn_history = Stamped()
    markets.get_index_history()
    stored = env.files()[f"history_d10_g0_{DAY}.json"]
    assert [row["日期"] for row in stored["上证指数"]] == [
        "2024-01-03",
        "2024-01-04 15:00:00",
    ]
    again = markets.get_index_history()
    assert again["上证指数"]["日期"].tolist() == ["2024-01-03", "2024-01-04 15:00:00"]
    assert env.reg.cn_history.calls == [10]


def test_resolving_a_provider_is_not_guarded(markets, env, monkeypatch):
    def refuse(*args):
        raise TypeError("not a class")

    monkeypatch.setattr(markets, "_resolve_provider", refuse)
    with pytest.raises(TypeError, match="not a class"):
        markets.get_index_history()
    assert env.files() == {}


def test_a_history_built_during_a_tdx_outage_is_built_again_after_it(
    markets, moving_market, host_zone, logs
):
    moving_market.clock.set("Asia/Shanghai", 2026, 12, 15, 16, 30)
    moving_market.tdx_down = True
    assert sorted(markets.get_index_history()) == sorted(
        ["上证指数", "深证成指", "创业板指", "fetch_time"]
    )
    assert any(
        m.startswith("history_d10_g0: 缺少指数 科创50") for m in logs(logging.WARNING)
    )

    moving_market.tdx_down = False
    assert len(markets.get_index_history()) == 9 + 1


def test_the_global_history_follows_hong_kongs_days_through_a_chinese_holiday_week(
    markets, moving_market, market_host
):
    from fixtures.sim_sessions import (
        HK2,
        HOLIDAY_WEEK_CN_DAY,
        HOLIDAY_WEEK_MOMENTS,
        chinese_holiday_week,
    )

    sessions = moving_market
    chinese_holiday_week(sessions.clock)
    for moment, hk_day in HOLIDAY_WEEK_MOMENTS:
        sessions.clock.set("Asia/Hong_Kong", *moment)
        history = markets.get_index_history(5, include_global=True)
        last = {
            n: (pd.Timestamp(f["日期"].iloc[-1]).date(), f["收盘价"].iloc[-1])
            for n, f in history.items()
            if n != "fetch_time"
        }
        assert last["上证指数"][0] == HOLIDAY_WEEK_CN_DAY
        assert {n: last[n] for n in HK2} == {
            n: (hk_day, sessions.close(n, hk_day)) for n in HK2
        }, moment
