"""get_market_overview: day cache, central data service, then the three index
tables, each market on its own guard."""

import logging
from typing import ClassVar

import pandas as pd
import pytest
from fixtures.cache_marks import FORMAT, marked
from fixtures.sim_history import TX_US_CODES, TX_US_KLINE_PATH

DAY = "20240102"
US_CODES = sorted(TX_US_CODES)


def snapshot(name, price):
    return pd.DataFrame({"名称": [name], "代码": ["000001"], "最新价": [price]})


@pytest.fixture
def tables(monkeypatch, markets):
    """The three index-table functions; `calls[name]` records (provider, kwargs),
    `errors[name]` makes one raise, `answers[name]` replaces its table."""

    class Tables:
        calls: ClassVar[dict] = {}
        errors: ClassVar[dict] = {}
        answers: ClassVar[dict] = {}

    def make(name, title):
        def table(provider=None, **kwargs):
            Tables.calls.setdefault(name, []).append((provider, kwargs))
            if name in Tables.errors:
                raise Tables.errors[name]
            return Tables.answers.get(name, snapshot(title, 3000.0))

        monkeypatch.setattr(markets, name, table, raising=False)

    make("get_cn_indices", "上证指数")
    make("get_global_indices", "标普500")
    make("get_hk_indices", "恒生指数")
    return Tables


@pytest.fixture
def env(
    monkeypatch, markets, clock, logical_day, central, registry, tables, cache_files
):
    # Each market lists the one index of its fake table, so that the table is
    # whole; the registry's history sources name no rows of their own.
    monkeypatch.setattr(markets, "MOOTDX_CN_ETF", [("000001", 1, "上证指数", True)])
    monkeypatch.setattr(markets, "US_INDICES_YF", [("^GSPC", "标普500")])
    monkeypatch.setattr(markets, "HK_INDICES", [("HSI.HK", "恒生指数")])
    return type(
        "Env",
        (),
        {
            "clock": clock,
            "day": logical_day,
            "central": central,
            "tables": tables,
            "files": cache_files,
        },
    )


FLAGS = [
    # kwargs, key, result keys after fetch_time, central/table flags
    ({}, "overview_g0_h0_s0", ["cn_indices"], (False, False, False, False)),
    (
        {"include_hk": True},
        "overview_g0_h1_s0",
        ["cn_indices", "hk_indices"],
        (False, True, False, False),
    ),
    (
        {"include_global": 1, "include_hk": "x", "use_snapshot": [0]},
        "overview_g1_h1_s1",
        ["cn_indices", "global_indices", "hk_indices"],
        (True, True, False, True),
    ),
    (
        {"include_global": True, "refresh_cache": 2},
        "overview_g1_h0_s0",
        ["cn_indices", "global_indices"],
        (True, False, True, False),
    ),
]


@pytest.mark.parametrize("kwargs, key, table_keys, flags", FLAGS)
def test_local_build_keys_flags_and_stored_payload(
    markets, env, kwargs, key, table_keys, flags
):
    g, h, r, s = flags
    result = markets.get_market_overview(**kwargs)

    assert list(result) == ["fetch_time"] + table_keys
    assert result["fetch_time"] == "2024-01-05 10:00:00"
    assert env.day[0] == "cn"
    central_kwargs = env.central.of("fetch_market_overview_from_central_hub")
    assert central_kwargs == [
        {
            "include_global": g,
            "include_hk": h,
            "as_of_date": None,
            "refresh_cache": r,
            "use_snapshot": s,
        }
    ]
    assert all(type(v) is bool for v in central_kwargs[0].values() if v is not None)
    names = {
        "cn_indices": "get_cn_indices",
        "global_indices": "get_global_indices",
        "hk_indices": "get_hk_indices",
    }
    assert sorted(env.tables.calls) == sorted(names[k] for k in table_keys)
    for k in table_keys:
        [(provider, passed)] = env.tables.calls[names[k]]
        assert provider is None
        assert list(passed.items()) == [
            ("as_of_date", None),
            ("refresh_cache", r),
            ("use_snapshot", s),
        ]
        assert (
            type(passed["refresh_cache"]) is bool
            and type(passed["use_snapshot"]) is bool
        )

    stored = env.files()
    assert list(stored) == [f"{key}_{DAY}.json"]
    payload = stored[f"{key}_{DAY}.json"]
    # Each market's part is marked with the day it answers for; the US table
    # follows the A-share day.
    days = {"cn": DAY}
    if "global_indices" in table_keys:
        days["usa"] = DAY
    if "hk_indices" in table_keys:
        days["hk"] = DAY
    assert payload.pop("_tavik_cache") == {"format": FORMAT, "days": days}
    assert list(payload) == list(result)
    assert payload["cn_indices"] == [
        {"名称": "上证指数", "代码": "000001", "最新价": 3000.0}
    ]


def test_named_providers_have_their_own_cache_entries(markets, env):
    from tavik.core import DownloadProvider

    env.files.write(
        "overview_g0_h0_s0",
        marked(
            {
                "fetch_time": "2024-01-05 09:00:00",
                "cn_indices": [{"名称": "上证指数", "最新价": "2974.9"}],
            },
            cn=DAY,
        ),
    )

    class Mine(markets.MarketIndexProvider):
        def get_indices(self):
            return None

    markets.get_market_overview(False, False, Mine())
    # A source name is told by its member, whatever its letter case.
    markets.get_market_overview(True, False, None, "Tencent")
    again = markets.get_market_overview(True, False, None, DownloadProvider.TENCENT)

    assert (
        len(env.tables.calls["get_cn_indices"]) == 2
        and len(env.tables.calls["get_global_indices"]) == 1
    )
    assert list(again) == ["fetch_time", "cn_indices", "global_indices"]
    assert set(env.files()) == {
        f"overview_g0_h0_s0_cn-Mine_{DAY}.json",
        f"overview_g0_h0_s0_{DAY}.json",
        f"overview_g1_h0_s0_global-TENCENT_{DAY}.json",
    }
    # The default entry still answers the default call.
    assert markets.get_market_overview()["cn_indices"]["最新价"].tolist() == ["2974.9"]
    assert env.central.calls == []


@pytest.mark.parametrize("include_hk, rebuilt", [(False, False), (True, True)])
def test_payload_from_before_the_settle_time_is_rebuilt(
    markets, env, include_hk, rebuilt
):
    # Fetched at 16:30 on the day it answers for: past the A-share settle time
    # (16:00) but not the Hong Kong one (17:00).
    key = f"overview_g0_h{int(include_hk)}_s0"
    fetched = "2024-01-02 16:30:00"
    cached = {"fetch_time": fetched, "cn_indices": [], "hk_indices": []}
    if not include_hk:
        del cached["hk_indices"]
    days = {"cn": DAY, "hk": DAY} if include_hk else {"cn": DAY}
    env.files.write(key, marked(cached, **days))

    result = markets.get_market_overview(include_hk=include_hk)

    assert ("get_cn_indices" in env.tables.calls) is rebuilt
    assert result["fetch_time"] == ("2024-01-05 10:00:00" if rebuilt else fetched)
    assert env.day[0] == "cn"
    if rebuilt:
        # The tables cached with the stale overview are fetched again too.
        assert (
            env.central.of("fetch_market_overview_from_central_hub")[0]["refresh_cache"]
            is True
        )
        assert env.tables.calls["get_cn_indices"][0][1]["refresh_cache"] is True


def test_refresh_skips_the_cache_and_replaces_the_file(markets, env):
    env.files.write(
        "overview_g0_h0_s0", {"fetch_time": "2024-01-05 09:00:00", "cn_indices": []}
    )
    result = markets.get_market_overview(refresh_cache=True)

    assert (
        env.central.of("fetch_market_overview_from_central_hub")[0]["refresh_cache"]
        is True
    )
    assert env.tables.calls["get_cn_indices"][0][1]["refresh_cache"] is True
    assert (
        env.files()[f"overview_g0_h0_s0_{DAY}.json"]["fetch_time"]
        == result["fetch_time"]
        == "2024-01-05 10:00:00"
    )


def test_as_of_date_neither_reads_nor_writes_the_cache(markets, env):
    env.files.write(
        "overview_g1_h1_s0", {"fetch_time": "2024-01-05 09:00:00", "cn_indices": []}
    )
    before = env.files()
    result = markets.get_market_overview(True, True, as_of_date="2024-05-10")

    assert (
        env.central.of("fetch_market_overview_from_central_hub")[0]["as_of_date"]
        == "2024-05-10"
    )
    for name in ("get_cn_indices", "get_global_indices", "get_hk_indices"):
        assert env.tables.calls[name][0][1]["as_of_date"] == "2024-05-10"
    assert result["fetch_time"] == "2024-01-05 10:00:00"
    assert env.files() == before
    assert env.day[0] == "cn"


FAILURES = [
    ("get_cn_indices", "cn_indices", logging.ERROR, "获取大盘指数失败: %s"),
    ("get_global_indices", "global_indices", logging.WARNING, "获取全球指数失败: %s"),
    ("get_hk_indices", "hk_indices", logging.WARNING, "获取港股指数失败: %s"),
]


@pytest.mark.parametrize("function, key, level, message", FAILURES)
def test_failing_market_costs_only_its_own_table(
    markets, env, caplog, function, key, level, message
):
    caplog.set_level(logging.DEBUG, logger="tavik.markets")
    error = RuntimeError("down")
    env.tables.errors[function] = error

    result = markets.get_market_overview(include_global=True, include_hk=True)

    assert list(result) == ["fetch_time", "cn_indices", "global_indices", "hk_indices"]
    assert result[key].empty and list(result[key].columns) == []
    for other in {"cn_indices", "global_indices", "hk_indices"} - {key}:
        assert len(result[other]) == 1
    [record] = [r for r in caplog.records if r.name == "tavik.markets"]
    assert (record.levelno, record.msg, record.args) == (level, message, (error,))
    assert env.files() == {}


@pytest.mark.parametrize(
    "down", [RuntimeError("down"), pd.DataFrame()], ids=["raising", "no-rows"]
)
def test_an_overview_missing_a_market_is_returned_but_not_stored(markets, env, down):
    if isinstance(down, Exception):
        env.tables.errors["get_cn_indices"] = down
    else:
        env.tables.answers["get_cn_indices"] = down
    assert markets.get_market_overview()["cn_indices"].empty
    assert env.files() == {}

    env.tables.errors.clear()
    env.tables.answers.clear()  # the outage has passed: the next overview is built again
    assert len(markets.get_market_overview()["cn_indices"]) == 1
    assert (
        env.files()[f"overview_g0_h0_s0_{DAY}.json"]["cn_indices"][0]["名称"]
        == "上证指数"
    )


def test_malformed_as_of_date_gives_empty_tables_and_writes_nothing(markets, env, logs):
    for name in ("get_cn_indices", "get_hk_indices"):
        env.tables.errors[name] = ValueError("bad date")
    result = markets.get_market_overview(include_hk=True, as_of_date="2024/13/99")

    assert result["cn_indices"].empty and result["hk_indices"].empty
    assert logs() == ["获取大盘指数失败: bad date", "获取港股指数失败: bad date"]
    assert env.files() == {}


def test_non_exception_errors_are_not_caught(markets, env):
    env.tables.errors["get_cn_indices"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        markets.get_market_overview()
    assert env.files() == {}


T = "2024-01-05 09:30:00"
CENTRAL_OVERVIEWS = [
    # include_hk, answer, stored
    (False, {"fetch_time": T, "cn_indices": [{"名称": "上证指数"}]}, True),
    (
        True,
        {
            "fetch_time": T,
            "cn_indices": snapshot("上证指数", 1.0),
            "hk_indices": snapshot("恒生指数", 2.0),
        },
        True,
    ),
    (False, {}, False),
    (False, {"fetch_time": T}, False),
    (False, {"fetch_time": T, "cn_indices": []}, False),
    (True, {"fetch_time": T, "cn_indices": [{"名称": "上证指数"}]}, False),
    (False, {"fetch_time": T, "cn_indices": [{"名称": "深证成指"}]}, False),
]


@pytest.mark.parametrize(
    "include_hk, answer, stored",
    CENTRAL_OVERVIEWS,
    ids=[
        "records",
        "frames",
        "empty",
        "fetch-time-alone",
        "no-rows",
        "without-hk",
        "another-index",
    ],
)
def test_central_answer_is_returned_as_is_and_stored_only_with_every_market(
    markets, env, central_answer_kept, include_hk, answer, stored
):
    central_answer_kept(
        lambda: markets.get_market_overview(include_hk=include_hk),
        "fetch_market_overview_from_central_hub",
        answer,
        f"overview_g0_h{int(include_hk)}_s0",
        stored,
    )
    assert env.tables.calls == {}


def test_central_answer_with_as_of_date_is_not_stored(markets, env):
    env.central.answers["fetch_market_overview_from_central_hub"] = {"cn_indices": []}
    assert markets.get_market_overview(as_of_date="2024-05-10") == {"cn_indices": []}
    assert env.files() == {}


@pytest.mark.parametrize("answer", [None, snapshot("上证指数", 1.0), [1, 2]])
def test_other_central_answers_are_ignored(markets, env, answer):
    env.central.answers["fetch_market_overview_from_central_hub"] = answer
    result = markets.get_market_overview()
    assert (
        list(result) == ["fetch_time", "cn_indices"]
        and len(env.tables.calls["get_cn_indices"]) == 1
    )


def test_named_provider_keeps_the_central_service_out(markets, env):
    provider = object()
    markets.get_market_overview(True, False, None, provider)
    assert env.central.calls == []
    assert env.tables.calls["get_global_indices"][0][0] is provider
    assert env.tables.calls["get_cn_indices"][0][0] is None


def test_central_service_errors_reach_the_caller(markets, env):
    env.central.answers["fetch_market_overview_from_central_hub"] = ConnectionError(
        "hub down"
    )
    with pytest.raises(ConnectionError, match="hub down"):
        markets.get_market_overview()
    assert env.files() == {} and env.tables.calls == {}


def test_second_name_is_the_same_function(markets):
    assert markets.fetch_market_overview is markets.get_market_overview
    assert markets.get_market_overview.__doc__.startswith(
        "一站式获取市场全貌。支持缓存。\n"
    )


def test_an_overview_built_during_a_tdx_outage_is_built_again_after_it(
    markets, moving_market, host_zone
):
    # After the settle time of 12-15, while TDX is down the A-share chain
    # falls back to EastMoney's three indices.
    moving_market.clock.set("Asia/Shanghai", 2026, 12, 15, 16, 30)
    moving_market.tdx_down = True
    assert len(markets.get_market_overview()["cn_indices"]) == 3

    moving_market.tdx_down = False
    assert len(markets.get_market_overview()["cn_indices"]) == 9


def test_an_overview_with_hong_kong_follows_hong_kongs_days_through_a_chinese_holiday_week(
    markets, moving_market, market_host
):
    from fixtures.sim_sessions import (
        CN9,
        HK2,
        HOLIDAY_WEEK_CN_DAY,
        HOLIDAY_WEEK_MOMENTS,
        chinese_holiday_week,
        closes,
    )

    sessions = moving_market
    chinese_holiday_week(sessions.clock)
    cn_closed = {n: sessions.close(n, HOLIDAY_WEEK_CN_DAY) for n in CN9}
    for moment, hk_day in HOLIDAY_WEEK_MOMENTS:
        sessions.clock.set("Asia/Hong_Kong", *moment)
        overview = markets.get_market_overview(include_hk=True)
        assert closes(overview["cn_indices"]) == cn_closed
        assert closes(overview["hk_indices"]) == {
            n: sessions.close(n, hk_day) for n in HK2
        }, moment


def test_a_running_us_session_is_left_out_until_new_york_settles_it(
    markets, moving_market, host_zone
):
    from datetime import date

    from fixtures.sim_sessions import CN9, HK2, US3, closes

    sessions = moving_market
    monday, friday = date(2026, 12, 14), date(2026, 12, 11)
    # 23:00 in China, 10:00 in New York: the US session of Monday runs, while
    # the A-share and Hong Kong sessions of the day have settled. Every row
    # holds the settled close of the session its 时间 names.
    sessions.clock.set("Asia/Shanghai", 2026, 12, 14, 23, 0)
    overview = markets.get_market_overview(include_global=True, include_hk=True)
    assert closes(overview["global_indices"]) == {
        n: sessions.close(n, friday) for n in US3
    }
    assert set(overview["global_indices"]["时间"]) == {"2026-12-11 16:00:00"}
    assert closes(overview["hk_indices"]) == {n: sessions.close(n, monday) for n in HK2}
    assert set(overview["hk_indices"]["时间"]) == {"2026-12-14 16:00:00"}
    assert closes(overview["cn_indices"]) == {n: sessions.close(n, monday) for n in CN9}

    # 06:30 in China, 17:30 in New York: Monday's US close.
    sessions.clock.set("Asia/Shanghai", 2026, 12, 15, 6, 30)
    overview = markets.get_market_overview(include_global=True, include_hk=True)
    assert closes(overview["global_indices"]) == {
        n: sessions.close(n, monday) for n in US3
    }
    assert set(overview["global_indices"]["时间"]) == {"2026-12-14 16:00:00"}


@pytest.mark.parametrize(
    "call, us_codes",
    [
        (lambda m: m.get_cn_indices(), []),
        (lambda m: m.get_market_overview(include_global=True), US_CODES),
        (lambda m: m.get_index_history(10, include_global=True), US_CODES),
        (lambda m: m.get_index_history(256), []),
    ],
    ids=["cn_indices", "overview", "history_10_global", "history_256"],
)
def test_each_index_is_asked_once_per_call(
    markets, moving_market, market_simulator, call, us_codes
):
    # The A-share session runs: nothing it builds may be stored, so every call
    # asks the TDX servers again. The US bars have settled: once asked, they
    # may be kept.
    moving_market.clock.set("Asia/Shanghai", 2026, 12, 15, 10, 30)
    client = markets._mootdx_std_client
    codes = sorted(code for code, *_ in markets.MOOTDX_A_MAIN)
    us_asked = []
    for _ in range(2):
        client.requests.clear()
        us_before = len(market_simulator.requests_to(TX_US_KLINE_PATH))
        call(markets)
        # Each index's newest page once (and its oldest bar alone after it).
        assert (
            sorted(args[2] for _, args, _ in client.requests if args[3] == 0) == codes
        )
        us_asked.append(
            sorted(
                r.get("param").split(",")[0]
                for r in market_simulator.requests_to(TX_US_KLINE_PATH)[us_before:]
            )
        )
    assert us_asked[0] == us_codes
    assert us_asked[1] in ([], us_codes)
