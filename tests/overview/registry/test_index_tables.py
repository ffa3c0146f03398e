"""The public index tables: choice of path, day cache, central data service
and providers, for the A-share, Hong Kong and US markets."""

import logging
import math
import os
from datetime import date
from typing import ClassVar

import pandas as pd
import pytest
from fixtures import sim_sessions
from fixtures.cache_marks import (
    NOT_FINITE,
    NUMBER,
    day_cache_bytes,
    json_with_number,
    marked,
    stored_payload,
)
from fixtures.sim_sessions import CN9, HK2, US3, closes
from tavik.core import DownloadProvider, get_data_dir

MARKETS = {
    "get_cn_indices": {
        "asof_day": "2024-06-27",
        "live_day": "20240627",
        "quote_time": "2024-06-27 15:00:00",
        "quote_market": "cn",
        "live_key": "snapshot_cn",
        "snap_slot": "cn_index",
        "hist_slot": "cn_history",
        "prefix": "indices_cn_asof",
        "builder": "_cn_indices_as_of_date",
        "central": "cn",
    },
    "get_hk_indices": {
        "asof_day": "2024-06-26",
        "live_day": "20240626",
        "quote_time": "2024-06-26 16:08:00",
        "quote_market": "hk",
        "live_key": "snapshot_hk",
        "snap_slot": "hk_index",
        "hist_slot": "hk_history",
        "prefix": "indices_hk_asof",
        "builder": "_hk_indices_as_of_date",
        "central": "hk",
    },
    "get_global_indices": {
        "asof_day": "2024-06-27",
        "live_day": "20240626",
        "quote_time": "2024-06-26 16:00:00",
        "quote_market": "usa",
        "live_key": "snapshot_global",
        "snap_slot": "global_index",
        "hist_slot": "us_history",
        "prefix": "indices_global_asof",
        "builder": "_global_indices_as_of_date",
        "central": "global",
    },
}

ALL = pytest.mark.parametrize("function", list(MARKETS))


def cache_path(key, day):
    return os.path.join(get_data_dir(), "market", f"{key}_{day}.json")


def write_cache(key, day, value):
    """Stores `value`, or the JSON text `value` when it is a str, as the
    module writes an entry."""
    os.makedirs(os.path.dirname(cache_path(key, day)), exist_ok=True)
    with open(cache_path(key, day), "wb") as f:
        f.write(day_cache_bytes(key, day, value))


def read_cache(key, day):
    with open(cache_path(key, day), "rb") as f:
        return stored_payload(f.read())


@pytest.fixture
def world(markets, monkeypatch, calendar, central, fakes):
    """Fake default providers in every slot the tables read, and builders that
    record their calls and answer a one-row table. Each market lists the one
    index of that table, so that a table of it is whole."""

    class World:
        builds: ClassVar[list] = []

    w = World()
    w.builds = []
    w.calendar, w.central = calendar, central
    monkeypatch.setattr(markets, "MOOTDX_CN_ETF", [("000001", 1, "日K", True)])
    monkeypatch.setattr(markets, "HK_INDICES", [("HSI.HK", "日K")])
    monkeypatch.setattr(markets, "US_INDICES_YF", [("^GSPC", "日K")])
    for consts in MARKETS.values():
        monkeypatch.setattr(
            markets.market_registry,
            consts["snap_slot"],
            fakes.Snapshot(fakes.frame("快照", 2.0, consts["quote_time"])),
        )
        monkeypatch.setattr(
            markets.market_registry, consts["hist_slot"], fakes.History()
        )

    def recorder(name):
        def build(as_of_date, hist_provider, *, refresh_cache=False):
            w.builds.append((name, as_of_date, hist_provider, refresh_cache))
            return fakes.frame("日K", 3.0)

        return build

    for consts in MARKETS.values():
        monkeypatch.setattr(markets, consts["builder"], recorder(consts["builder"]))
    return w


@ALL
def test_default_call_builds_the_table_of_the_logical_day(markets, world, function):
    consts = MARKETS[function]
    history = getattr(markets.market_registry, consts["hist_slot"])
    table = getattr(markets, function)()

    assert world.builds == [(consts["builder"], consts["asof_day"], history, False)]
    assert table["名称"].tolist() == ["日K"]
    # The default day never asks whether the market has closed.
    assert world.calendar.calls == [
        ("get_logical_date", {"get_hk_indices": "hk"}.get(function, "cn"))
    ]
    assert world.central.calls == [
        {
            "market": consts["central"],
            "as_of_date": consts["asof_day"],
            "refresh_cache": False,
            "use_snapshot": False,
        }
    ]
    key, day = f"{consts['prefix']}_FakeHistory", consts["asof_day"].replace("-", "")
    # Marked with the day the table answers for, in its own market.
    assert read_cache(key, day) == marked(
        {"data": table.to_dict(orient="records")}, **{consts["quote_market"]: day}
    )

    # The next call of the day is answered from the day cache alone.
    again = getattr(markets, function)()
    assert len(world.builds) == 1 and len(world.central.calls) == 1
    pd.testing.assert_frame_equal(again, table)


@ALL
def test_live_snapshot_after_the_a_share_close(markets, world, fakes, function):
    consts = MARKETS[function]
    world.calendar.closed = True
    snapshot = getattr(markets.market_registry, consts["snap_slot"])

    table = getattr(markets, function)(use_snapshot=1)

    assert table is snapshot.table and snapshot.calls == 1 and world.builds == []
    # The entry is looked up by its market's logical day; the quotes are
    # kept once that market's latest session has settled, and filed under
    # the session they are of, marked with it.
    assert world.calendar.calls == [
        ("is_market_closed", "cn"),
        ("get_logical_date", consts["quote_market"]),
        ("get_logical_date", consts["quote_market"]),
    ]
    assert world.central.calls == [
        {
            "market": consts["central"],
            "as_of_date": None,
            "refresh_cache": False,
            "use_snapshot": True,
        }
    ]
    stored = read_cache(consts["live_key"], consts["live_day"])
    assert stored["data"][0]["名称"] == "快照"
    assert stored["_tavik_cache"]["days"] == {
        consts["quote_market"]: world.calendar.days[consts["quote_market"]]
    }

    # A provider passed later answers itself, under a key naming its class.
    other = fakes.Snapshot(fakes.frame("别的", 9.0, consts["quote_time"]))
    again = getattr(markets, function)(other, use_snapshot=True)
    assert again["名称"].tolist() == ["别的"] and other.calls == 1
    assert (
        read_cache(f"{consts['live_key']}_FakeSnapshot", consts["live_day"])["data"][0][
            "名称"
        ]
        == "别的"
    )
    assert getattr(markets, function)(use_snapshot=True)["名称"].tolist() == ["快照"]


@ALL
def test_use_snapshot_while_the_a_share_market_trades(markets, world, function):
    consts = MARKETS[function]
    getattr(markets, function)(use_snapshot=True)
    # Every market takes the A-share logical day then, Hong Kong included.
    assert world.builds[0][:2] == (consts["builder"], "2024-06-27")
    assert world.calendar.calls == [
        ("is_market_closed", "cn"),
        ("get_logical_date", "cn"),
    ]


@ALL
def test_a_table_without_rows_is_returned_but_not_stored(
    markets, world, fakes, monkeypatch, function
):
    consts = MARKETS[function]
    world.calendar.closed = True
    snapshot = fakes.Snapshot(pd.DataFrame())
    monkeypatch.setattr(markets.market_registry, consts["snap_slot"], snapshot)

    for _ in range(2):
        assert getattr(markets, function)(use_snapshot=True).empty
    # Each call asks again: the outage is not the day's answer.
    assert snapshot.calls == 2
    assert not os.path.exists(cache_path(consts["live_key"], consts["live_day"]))


def test_a_named_day_asks_no_calendar(markets, world):
    markets.get_hk_indices(as_of_date="2024-01-05", use_snapshot=True)
    assert world.calendar.calls == []
    assert world.builds[0][1] == "2024-01-05"
    assert world.central.calls[0] == {
        "market": "hk",
        "as_of_date": "2024-01-05",
        "refresh_cache": False,
        "use_snapshot": True,
    }
    assert os.path.exists(cache_path("indices_hk_asof_FakeHistory", "20240105"))


def test_refresh_skips_the_cache_and_rewrites_it(markets, world):
    write_cache("indices_cn_asof_FakeHistory", "20240627", {"data": [{"名称": "旧"}]})
    table = markets.get_cn_indices(refresh_cache="yes")
    assert table["名称"].tolist() == ["日K"]
    assert (
        world.builds[0][3] is True and world.central.calls[0]["refresh_cache"] is True
    )
    assert (
        read_cache("indices_cn_asof_FakeHistory", "20240627")["data"][0]["名称"]
        == "日K"
    )


@pytest.mark.parametrize(
    "answer", [None, pd.DataFrame(), object()], ids=["none", "empty", "no-empty-attr"]
)
def test_no_usable_central_answer_falls_through_to_the_builder(markets, world, answer):
    world.central.answer = answer
    assert markets.get_global_indices()["名称"].tolist() == ["日K"]
    assert len(world.builds) == 1


@pytest.mark.parametrize(
    "use_snapshot, key, day",
    [
        (False, "indices_cn_asof_FakeHistory", "20240627"),
        (True, "snapshot_cn", "20240627"),
    ],
)
def test_a_central_table_is_saved_and_returned_as_is(
    markets, world, fakes, use_snapshot, key, day
):
    world.calendar.closed = True
    world.central.answer = fakes.frame("日K", 5.0)
    assert markets.get_cn_indices(use_snapshot=use_snapshot) is world.central.answer
    assert world.builds == [] and markets.market_registry.cn_index.calls == 0
    assert read_cache(key, day)["data"][0]["最新价"] == 5.0


@pytest.mark.parametrize(
    "provider, history_class",
    [
        ("mootdx", "MootdxIndexHistoryProvider"),
        (DownloadProvider.TIINGO, "TiingoIndexHistoryProvider"),
        (
            "auto",
            "FakeHistory",
        ),  # resolves to the registry default, still no central service
    ],
)
def test_a_provider_argument_keeps_the_central_service_out(
    markets, world, provider, history_class
):
    markets.get_global_indices(provider)
    assert world.central.calls == []
    assert type(world.builds[0][2]).__name__ == history_class
    assert os.path.exists(
        cache_path(f"indices_global_asof_{history_class}", "20240627")
    )


def test_a_snapshot_provider_cannot_answer_for_a_day(markets, world, fakes, logs):
    mine = fakes.Snapshot()
    markets.get_hk_indices(mine)
    assert logs(logging.WARNING) == [
        "get_hk_indices(as_of_date=...): 自定义 MarketIndexProvider 无法映射到日 K，改用默认 hk_history"
    ]
    assert world.builds[0][2] is markets.market_registry.hk_history
    assert mine.calls == 0 and world.central.calls == []


def test_live_path_provider_objects(markets, world, fakes, logs):
    world.calendar.closed = True
    mine = fakes.Snapshot(fakes.frame("自定义", 1.0))
    assert (
        markets.get_cn_indices(mine, use_snapshot=True, refresh_cache=True)
        is mine.table
    )
    # A history provider is no snapshot provider: the registry's slot serves.
    table = markets.get_cn_indices(
        fakes.History(), use_snapshot=True, refresh_cache=True
    )
    assert table is markets.market_registry.cn_index.table
    assert logs(logging.WARNING) == [] and world.central.calls == []


@pytest.mark.parametrize(
    "stored", [None, {}, []], ids=["null", "empty-object", "empty-list"]
)
def test_false_cache_values_are_misses(markets, world, stored):
    write_cache("indices_cn_asof_FakeHistory", "20240627", stored)
    markets.get_cn_indices()
    assert len(world.builds) == 1


def test_an_empty_table_from_a_source_of_other_indices_is_not_stored(
    markets, world, fakes, logs, monkeypatch
):
    # Asked with a history source none of whose indices the table lists: it
    # gives no row, which is no answer for the day.
    other = fakes.History()
    other.indices = [("000001", "上证指数")]
    build = markets._cn_indices_as_of_date
    monkeypatch.setattr(
        markets,
        "_cn_indices_as_of_date",
        lambda *args, **kwargs: build(*args, **kwargs).iloc[:0],
    )
    for _ in range(2):
        assert markets.get_cn_indices(other).empty
    assert len(world.builds) == 2
    assert not os.path.exists(cache_path("indices_cn_asof_FakeHistory", "20240627"))
    assert logs(logging.WARNING) == []


@pytest.mark.parametrize(
    "entry, reason",
    [
        ({"rows": []}, 'its "data" is no table with rows'),
        ({"data": 5}, 'its "data" is no table with rows'),
        ({"data": []}, 'its "data" is no table with rows'),
        (
            {"data": [{"名称": "上证指数", "最新价": 10**400}]},
            "int too large to convert to float",
        ),
        *(
            (
                json_with_number(
                    marked({"data": [{"名称": "上证指数", "最新价": NUMBER}]}), text
                ),
                f"a number that is not finite: {value}",
            )
            for text, value in NOT_FINITE.items()
        ),
    ],
    ids=[
        "without data",
        "a number",
        "no rows",
        "a price of 10**400",
        *(f"a price of {text}" for text in NOT_FINITE),
    ],
)
def test_an_entry_of_another_shape_is_built_again_and_rewritten(
    markets, world, logs, entry, reason
):
    key, day = "indices_cn_asof_FakeHistory", "20240627"
    write_cache(key, day, entry if isinstance(entry, str) else marked(entry))
    table = markets.get_cn_indices()
    assert table["名称"].tolist() == ["日K"] and len(world.builds) == 1
    assert logs(logging.WARNING) == [f"Load market cache {key} fail: {reason}"]
    assert read_cache(key, day) == marked(
        {"data": table.to_dict(orient="records")}, cn=day
    )
    pd.testing.assert_frame_equal(markets.get_cn_indices(), table)
    assert len(world.builds) == 1


@pytest.mark.parametrize("day", ["20240510", "2024/05/10", "", "2024-05-32"])
def test_a_text_that_is_no_day_is_refused_before_anything_is_read(markets, world, day):
    write_cache(
        "indices_cn_asof_FakeHistory", day.replace("-", ""), {"data": [{"名称": "旧"}]}
    )
    before = sorted(os.listdir(os.path.dirname(cache_path("x", "d"))))
    with pytest.raises(ValueError, match="^as_of_date 须为 YYYY-MM-DD: ") as refused:
        markets.get_cn_indices(as_of_date=day)
    assert str(refused.value) == f"as_of_date 须为 YYYY-MM-DD: {day!r}"
    assert isinstance(refused.value.__cause__, ValueError)
    assert world.central.calls == [] and world.builds == []
    assert sorted(os.listdir(os.path.dirname(cache_path("x", "d")))) == before


def test_one_day_written_two_ways_shares_its_entry(markets, world):
    first = markets.get_cn_indices(as_of_date="2024-5-10")
    again = markets.get_cn_indices(as_of_date="2024-05-10")
    assert len(world.builds) == 1 and world.builds[0][1] == "2024-5-10"
    pd.testing.assert_frame_equal(again, first)
    assert os.path.exists(cache_path("indices_cn_asof_FakeHistory", "20240510"))


def test_a_source_of_another_market_never_fills_the_default_entry(
    markets, world, market_simulator, monkeypatch
):
    from fixtures import sim_snapshot

    monkeypatch.setattr(markets, "_TX_QUOTE_ORIGIN", market_simulator.origin)
    sim_snapshot.install(market_simulator)
    world.calendar.closed = True

    us = markets.get_cn_indices("tencent", use_snapshot=True)
    assert us["名称"].tolist() == ["标普500", "纳斯达克", "道琼斯"]
    # Filed under the day its quotes are of: the simulator's latest US session.
    _, bar, _ = sim_snapshot.latest_bars(market_simulator, "100.SPX")
    day = bar.day.strftime("%Y%m%d")
    assert (
        read_cache("snapshot_cn_TencentUSIndexProvider", day)["data"][0]["名称"]
        == "标普500"
    )
    assert markets.get_cn_indices(use_snapshot=True)["名称"].tolist() == ["快照"]
    assert read_cache("snapshot_cn", "20240627")["data"][0]["名称"] == "快照"


def test_errors_reach_the_caller(markets, world, fakes):
    with pytest.raises(
        TypeError, match=r"strptime\(\) argument 1 must be str, not int"
    ):
        markets.get_cn_indices(as_of_date=20240105)

    class Broken(fakes.Snapshot):
        def get_indices(self):
            raise RuntimeError("Broken: 所有指数查询均失败")

    world.calendar.closed = True
    with pytest.raises(RuntimeError, match="所有指数查询均失败"):
        markets.get_cn_indices(Broken(), use_snapshot=True)
    assert not os.path.exists(cache_path("snapshot_cn", "20240627"))
    with pytest.raises(TypeError, match="takes from 0 to 1 positional arguments but 2"):
        markets.get_cn_indices(None, "2024-01-05")
    with pytest.raises(TypeError, match="unexpected keyword argument 'days'"):
        markets.get_cn_indices(days=5)


@ALL
def test_signature_and_docstring(markets, function):
    f = getattr(markets, function)
    assert f.__annotations__ == {
        "provider": "Optional[Union[MarketIndexProvider, DownloadProvider, str]]",
        "as_of_date": "Optional[str]",
        "refresh_cache": "bool",
        "use_snapshot": "bool",
        "return": "Any",
    }
    assert f.__defaults__ == (None,)
    assert f.__kwdefaults__ == {
        "as_of_date": None,
        "refresh_cache": False,
        "use_snapshot": False,
    }
    summary = {
        "get_cn_indices": "获取 A 股主要指数行情（默认从 market_registry.cn_index 获取）。",
        "get_hk_indices": "获取港股主要指数行情（默认从 market_registry.hk_index 获取）。",
        "get_global_indices": "获取美股主要指数行情（默认从 market_registry.global_index 获取，"
        "与 ``GLOBAL_INDICES`` 中的美股部分一致）。",
    }[function]
    assert f.__doc__.splitlines()[0] == summary
    assert "Args:" in f.__doc__


# --- over a market that moves: the day cache keeps only final, whole tables ---

ASOF_CN_KEY = "indices_cn_asof_CnIndexHistoryFallbackProvider"


def test_a_us_table_of_a_running_session_shows_the_last_close_until_it_settles(
    markets, moving_market, market_simulator, host_zone
):
    market, day = moving_market, date(2026, 12, 14)
    # 23:00 in China, 10:00 in New York: the session of the A-share logical
    # day is running there, and Tencent's last bar is that running session,
    # which is no close: the table shows Friday's.
    running = markets.get_global_indices()
    friday = date(2026, 12, 11)
    assert closes(running) == {name: market.close(name, friday) for name in US3}
    assert set(running["时间"]) == {"2026-12-11 16:00:00"}

    # 06:00 in China, 17:00 in New York: what an empty cache gives, the close.
    market.clock.set("Asia/Shanghai", 2026, 12, 15, 6, 0)
    settled = {name: market.close(name, day) for name in US3}
    assert closes(markets.get_global_indices()) == settled

    # A week later that day's table is answered from the day cache.
    market.clock.set("Asia/Shanghai", 2026, 12, 21, 10, 0)
    asked = len(market_simulator.requests)
    assert closes(markets.get_global_indices(as_of_date="2026-12-14")) == settled
    assert len(market_simulator.requests) == asked


def test_the_table_of_a_day_asked_before_its_session_settled_is_built_again(
    markets, moving_market, host_zone
):
    market = moving_market
    # 10:00 on 12-15: the logical day is 12-15, whose bar is still running and
    # left out, so the table of 12-15 shows the close of 12-14.
    market.clock.set("Asia/Shanghai", 2026, 12, 15, 10, 0)
    early = markets.get_cn_indices()
    assert closes(early) == {n: market.close(n, date(2026, 12, 14)) for n in CN9}

    # After the settle time the day's own close, for the overview too.
    market.clock.set("Asia/Shanghai", 2026, 12, 15, 16, 30)
    settled = {n: market.close(n, date(2026, 12, 15)) for n in CN9}
    overview = markets.get_market_overview(as_of_date="2026-12-15")
    assert closes(overview["cn_indices"]) == settled
    assert closes(markets.get_cn_indices(as_of_date="2026-12-15")) == settled


@pytest.mark.parametrize(
    "outage, as_of_date, partial",
    [
        ("empty", None, [n for n in CN9 if n != "科创50"]),
        ("down", None, ["上证指数", "深证成指", "创业板指"]),
        ("down", "2026-12-10", ["上证指数", "深证成指", "创业板指"]),
    ],
    ids=["one-empty-tdx-reply", "tdx-down", "tdx-down-past-day"],
)
def test_a_table_missing_indices_is_returned_and_built_whole_once_tdx_answers(
    markets, moving_market, host_zone, logs, outage, as_of_date, partial
):
    market = moving_market
    market.clock.set("Asia/Shanghai", 2026, 12, 15, 16, 30)
    if outage == "empty":
        market.tdx_empty.add("000688")
    else:
        market.tdx_down = True

    table = markets.get_cn_indices(as_of_date=as_of_date)
    assert table["名称"].tolist() == partial
    # The raw history and the table each name what they lack.
    missing = [m for m in logs(logging.WARNING) if "缺少指数" in m]
    assert len(missing) == 2 and all("科创50" in m for m in missing)
    assert missing[1].startswith(f"{ASOF_CN_KEY}: 缺少指数 ")

    market.tdx_down = False
    market.tdx_empty.clear()
    assert markets.get_cn_indices(as_of_date=as_of_date)["名称"].tolist() == CN9


def test_hong_kong_table_follows_hong_kongs_day_through_a_chinese_holiday_week(
    markets, moving_market, host_zone
):
    market = moving_market
    # The A-share market keeps its National Day week; Hong Kong closes on
    # 10-01 alone.
    market.clock.holidays["cn"].update(date(2026, 10, d) for d in (1, 2, 5, 6, 7))
    market.clock.holidays["hk"].add(date(2026, 10, 1))

    for day in (date(2026, 10, 2), date(2026, 10, 5)):
        market.clock.set("Asia/Hong_Kong", day.year, day.month, day.day, 17, 30)
        assert markets.get_logical_date("cn") == "20260930"
        table = markets.get_hk_indices()
        assert closes(table) == {name: market.close(name, day) for name in HK2}
        assert set(table["时间"]) == {f"{day} 16:00:00"}


# --- live snapshots over a market that moves ---------------------------------


def test_quotes_taken_while_a_session_runs_are_not_answered_after_its_close(
    markets, moving_market, host_zone
):
    sessions = moving_market
    # 15:30 in China: the A-share market has closed, Hong Kong trades till 16:00.
    sessions.clock.set("Asia/Shanghai", 2026, 12, 15, 15, 30)
    day = date(2026, 12, 15)
    running = markets.get_hk_indices(use_snapshot=True)
    assert closes(running) == {n: sessions.final(n, day).open for n in HK2}
    # 23:00 in China, 10:00 in New York: the US session runs.
    sessions.clock.set("Asia/Shanghai", 2026, 12, 14, 23, 0)
    us_day = date(2026, 12, 14)
    live_us = markets.get_market_overview(include_global=True, use_snapshot=True)
    assert closes(live_us["global_indices"]) == {
        n: sessions.final(n, us_day).open for n in US3
    }

    # After the close, that evening and the next morning: the day's close.
    hk_closed = {n: sessions.close(n, day) for n in HK2}
    for moment in [(2026, 12, 15, 17, 30), (2026, 12, 15, 21, 0), (2026, 12, 16, 9, 0)]:
        sessions.clock.set("Asia/Shanghai", *moment)
        assert closes(markets.get_hk_indices(use_snapshot=True)) == hk_closed
    us_closed = {n: sessions.close(n, us_day) for n in US3}
    for moment in [(2026, 12, 15, 6, 30), (2026, 12, 15, 9, 0)]:
        sessions.clock.set("Asia/Shanghai", *moment)
        assert closes(markets.get_global_indices(use_snapshot=True)) == us_closed
        overview = markets.get_market_overview(include_global=True, use_snapshot=True)
        assert closes(overview["global_indices"]) == us_closed


def test_a_us_quote_taken_after_the_close_answers_until_the_next_us_session_opens(
    markets, moving_market, market_simulator, host_zone
):
    sessions = moving_market
    # 06:30 in China, 17:30 in New York: the 12-14 session has settled.
    sessions.clock.set("Asia/Shanghai", 2026, 12, 15, 6, 30)
    settled = {n: sessions.close(n, date(2026, 12, 14)) for n in US3}
    assert closes(markets.get_global_indices(use_snapshot=True)) == settled

    # After the A-share close and at 22:00, before the US open: the same
    # quotes, filed under New York's day, asked of no one.
    asked = len(market_simulator.requests)
    for hour, minute in [(15, 30), (22, 0)]:
        sessions.clock.set("Asia/Shanghai", 2026, 12, 15, hour, minute)
        assert closes(markets.get_global_indices(use_snapshot=True)) == settled
    assert len(market_simulator.requests) == asked

    # 23:00, the 12-15 session runs: its quotes, not the stored ones.
    sessions.clock.set("Asia/Shanghai", 2026, 12, 15, 23, 0)
    running = {n: sessions.final(n, date(2026, 12, 15)).open for n in US3}
    assert closes(markets.get_global_indices(use_snapshot=True)) == running


@pytest.mark.parametrize("source", ["central", "provider"])
def test_a_partial_snapshot_table_is_returned_but_not_stored(
    markets, moving_market, monkeypatch, source
):
    from tavik import central_hub

    sessions = moving_market
    # 16:30 in China: the A-share day has settled.
    sessions.clock.set("Asia/Shanghai", 2026, 12, 15, 16, 30)
    whole = markets.MootdxIndexProvider().get_indices()
    partial = whole.head(2)
    answers = [partial if source == "central" else None]
    monkeypatch.setattr(
        central_hub,
        "fetch_market_indices_from_central_hub",
        lambda **kwargs: answers.pop() if answers else None,
    )
    if source == "provider":
        # TDX answers two of the nine indices the provider names.
        sessions.tdx_empty.update(set(whole["代码"][2:]))

    assert markets.get_cn_indices(use_snapshot=True)["名称"].tolist() == CN9[:2]
    sessions.tdx_empty.clear()
    assert markets.get_cn_indices(use_snapshot=True)["名称"].tolist() == CN9


# --- the market's own days, whatever the host's zone -------------------------


@pytest.mark.parametrize(
    "host",
    ["Asia/Shanghai", "Pacific/Honolulu", "America/New_York", "Pacific/Kiritimati"],
)
def test_a_host_in_any_zone_gives_the_answers_of_a_host_in_china_time(
    markets, moving_market, host
):
    from fixtures.host_zone import host_in

    sessions = moving_market
    d14, d15 = date(2026, 12, 14), date(2026, 12, 15)
    with host_in(host):
        # 10:00 in China on 12-15, the A-share session running: 12-14 has
        # settled, and its table is its close.
        sessions.clock.set("Asia/Shanghai", 2026, 12, 15, 10, 0)
        cn_closed = {n: sessions.close(n, d14) for n in CN9}
        assert closes(markets.get_cn_indices(as_of_date="2026-12-14")) == cn_closed
        assert closes(markets.MootdxIndexProvider().get_indices()) == cn_closed
        history = markets.get_index_history()
        assert {
            n: str(f["日期"].iloc[-1])[:10]
            for n, f in history.items()
            if n != "fetch_time"
        } == {n: "2026-12-14" for n in CN9}
        # 17:30 in Hong Kong: its session of 12-15 has settled.
        sessions.clock.set("Asia/Hong_Kong", 2026, 12, 15, 17, 30)
        hk_closed = {n: sessions.close(n, d15) for n in HK2}
        assert closes(markets.get_hk_indices()) == hk_closed
        assert (
            closes(markets.get_market_overview(include_hk=True)["hk_indices"])
            == hk_closed
        )
        hk_history = markets.get_market_indices(days=5, market="hk")
        assert {n: f["收盘价"].iloc[-1] for n, f in hk_history.items()} == hk_closed


# --- one session per row: every road, one series a session behind another ---

# 06:30 on 12-16 in China: every market's 12-15 session has settled.
SETTLED = ("Asia/Shanghai", 2026, 12, 16, 6, 30)
LATEST, BEFORE = date(2026, 12, 15), date(2026, 12, 14)

# road, the table function and its arguments, the index one of whose series
# lags and which: the index's bars in every source ("bars"), or one yfinance
# symbol (the index's or its fund's); whether a US row's 成交额(亿) is the
# day's turnover (Tencent's US quotes and K-lines carry none).
ROADS = [
    ("cn-bars-tdx", "get_cn_indices", {}, "创业板指", "bars", True),
    ("cn-bars-eastmoney", "get_cn_indices", {}, "创业板指", "bars, tdx down", True),
    ("hk-bars-longport", "get_hk_indices", {}, "恒生科技指数", "bars", True),
    ("us-bars-tencent", "get_global_indices", {}, "纳斯达克", "bars", False),
    (
        "us-bars-yahoo",
        "get_global_indices",
        {"provider": "yfinance"},
        "标普500",
        "SPY",
        True,
    ),
    (
        "cn-quotes-tdx",
        "get_cn_indices",
        {"use_snapshot": True},
        "创业板指",
        "bars",
        True,
    ),
    (
        "cn-quotes-eastmoney",
        "get_cn_indices",
        {"provider": "eastmoney", "use_snapshot": True},
        "上证指数",
        "bars",
        True,
    ),
    (
        "hk-quotes-longport",
        "get_hk_indices",
        {"use_snapshot": True},
        "恒生指数",
        "bars",
        True,
    ),
    (
        "us-quotes-tencent",
        "get_global_indices",
        {"use_snapshot": True},
        "道琼斯",
        "bars",
        False,
    ),
    (
        "us-quotes-yahoo-index-behind",
        "get_global_indices",
        {"provider": "yfinance", "use_snapshot": True},
        "标普500",
        "^GSPC",
        True,
    ),
    (
        "us-quotes-yahoo-fund-behind",
        "get_global_indices",
        {"provider": "yfinance", "use_snapshot": True},
        "标普500",
        "SPY",
        True,
    ),
    (
        "overview-bars",
        "get_market_overview",
        {"include_global": True, "include_hk": True},
        "恒生科技指数",
        "bars",
        False,
    ),
    (
        "overview-quotes",
        "get_market_overview",
        {"include_global": True, "include_hk": True, "use_snapshot": True},
        "创业板指",
        "bars",
        False,
    ),
]
OVERVIEW_TABLES = ["cn_indices", "hk_indices", "global_indices"]
# Bars that lack the session before the latest: the row's change would be
# over two sessions, and is unknown instead.
GAPPED = [
    (road + "-gap-before", function, kwargs, name, "gap before" + lag[4:], turnover)
    for road, function, kwargs, name, lag, turnover in ROADS
    if "bars" in road and lag.startswith("bars")
]


@pytest.mark.parametrize(
    "function, kwargs, name, lag, turnover",
    [road[1:] for road in ROADS + GAPPED],
    ids=[road[0] for road in ROADS + GAPPED],
)
def test_no_row_mixes_sessions(
    markets, moving_market, function, kwargs, name, lag, turnover
):
    sessions = moving_market
    sessions.clock.set(*SETTLED)
    if lag.startswith("bars"):
        sessions.gaps[name] = {LATEST}
    elif lag.startswith("gap before"):
        sessions.gaps[name] = {BEFORE}
    else:
        sessions.yahoo.behind.add(lag)
    sessions.tdx_down = "tdx down" in lag

    answer = getattr(markets, function)(**kwargs)

    tables = (
        [answer[t] for t in OVERVIEW_TABLES] if isinstance(answer, dict) else [answer]
    )
    rows = [row for table in tables for row in table.to_dict("records")]
    assert name in [row["名称"] for row in rows]
    for row in rows:
        day = date.fromisoformat(row["时间"][:10])
        bar, previous = (
            sessions.final(row["名称"], day),
            sessions.previous(row["名称"], day),
        )
        figures = [row["最新价"], row["今开"], row["最高"], row["最低"]]
        assert figures == [
            round(v, 2) for v in (bar.close, bar.open, bar.high, bar.low)
        ]
        change = bar.close - previous.close
        left_out = sessions.gaps.get(row["名称"], ())
        if any(previous.day < d < day for d in left_out):
            assert math.isnan(row["涨跌额"]) and math.isnan(row["涨跌幅%"])
        else:
            assert row["涨跌额"] == pytest.approx(change, abs=0.006)
            assert row["涨跌幅%"] == pytest.approx(
                change / previous.close * 100, abs=0.006
            )
        if not turnover and row["名称"] in US3:
            continue
        if lag == "SPY" and row["名称"] == name and day == LATEST:
            assert math.isnan(row["成交额(亿)"])  # the fund has no bar of the day
        else:
            assert row["成交额(亿)"] == pytest.approx(bar.amount / 1e8, abs=0.006)


@pytest.mark.parametrize("evening", sim_sessions.HOLIDAY_EVENINGS)
def test_the_us_table_over_a_yahoo_list_spanning_markets_is_stored_once_settled(
    markets, moving_market, yahoo, market_host, evening
):
    market = moving_market
    sim_sessions.holiday_evening(market, evening)
    sim_sessions.yahoo_replies(market, yahoo)
    provider = markets.YFinanceIndexHistoryProvider(
        markets.GLOBAL_INDICES, markets.US_ETF_PROXIES + sim_sessions.YAHOO_HK_FUNDS
    )
    us_day = market.bars(sim_sessions._BY_NAME["标普500"])[-1].day

    table = markets.get_global_indices(provider, as_of_date=us_day.isoformat())
    assert table["名称"].tolist() == US3
    assert table.attrs == {}
    for name, row in table.set_index("名称").iterrows():
        before = market.previous(name, us_day)
        assert row["最新价"] == market.close(name, us_day)
        assert row["涨跌额"] == round(market.close(name, us_day) - before.close, 2)
    assert not table[["涨跌额", "涨跌幅%", "成交额(亿)"]].isna().any().any()

    # Stored: the same table again without asking Yahoo, and the history it
    # was built from too.
    asked = len(yahoo.calls)
    again = markets.get_global_indices(provider, as_of_date=us_day.isoformat())
    pd.testing.assert_frame_equal(again, table)
    assert markets._global_indices_as_of_date(us_day.isoformat(), provider).equals(
        table
    )
    assert len(yahoo.calls) == asked
