"""What may be written to a cache: a table, index history or payload whose
sessions had settled in their own market's time when its build began, that
holds every index its source was asked for and, filed under a day, that
day's bar; a live quote taken once its market's latest session had settled."""

import logging
import math
import os
import re
from datetime import date

import numpy as np
import pandas as pd
import pytest
from fixtures.clock import MarketClock, install_market_clock
from fixtures.sim_sessions import CN9, HK2, US3, closes, last_closes, plain


def bars(*days):
    return pd.DataFrame({"日期": list(days), "收盘价": [1.0] * len(days)})


def started(zone, *fields):
    """The module's `datetime.now()` at that moment: the host's wall time."""
    return MarketClock(zone, *fields).moment.astimezone().replace(tzinfo=None)


@pytest.fixture
def clock(monkeypatch, markets):
    """The module's clock and calendar at a moment set by `clock.set(...)`."""
    return install_market_clock(
        monkeypatch, markets, MarketClock("Asia/Shanghai", 2026, 12, 15, 16, 0)
    )


SETTLE = [
    # market, the last bar's day, the day answered for, when the build began, final
    ("cn", "2026-12-15", None, ("Asia/Shanghai", 2026, 12, 15, 15, 59, 59), False),
    ("cn", "2026-12-15", None, ("Asia/Shanghai", 2026, 12, 15, 16, 0), True),
    ("hk", "2026-12-15", None, ("Asia/Hong_Kong", 2026, 12, 15, 16, 59, 59), False),
    ("hk", "2026-12-15", None, ("Asia/Hong_Kong", 2026, 12, 15, 17, 0), True),
    # 23:00 and 06:00 in China
    ("usa", "2026-12-14", None, ("America/New_York", 2026, 12, 14, 10, 0), False),
    ("usa", "2026-12-14", None, ("America/New_York", 2026, 12, 14, 17, 0), True),
    ("usa", "2026-07-14", None, ("America/New_York", 2026, 7, 14, 16, 59), False),
    # The table of 12-15 built at 10:00 from bars that end on 12-14.
    ("cn", "2026-12-14", "20261215", ("Asia/Shanghai", 2026, 12, 15, 10, 0), False),
    ("cn", "2026-12-15", "20261215", ("Asia/Shanghai", 2026, 12, 15, 16, 0), True),
    ("cn", "2026-12-14", "2030-01-02", ("Asia/Shanghai", 2026, 12, 15, 16, 0), False),
]


@pytest.mark.parametrize("market, last, day, began, final", SETTLE)
def test_sessions_must_have_settled_in_their_own_market_time(
    markets, host_zone, clock, market, last, day, began, final
):
    clock.set(*began)
    history = {"x": bars("2026-07-01", last), "fetch_time": "never read"}
    table = pd.DataFrame({"名称": ["x"], "时间": [f"{last} 16:00:00"]})
    for data in (history, table):
        assert (
            markets._may_store_in_cache("k", data, market, started(*began), day=day)
            is final
        )


# The forms in which a source may give the days of its bars.
DAY_FORMS = {
    "ISO texts": list,
    "ISO texts with a missing day": lambda days: [*days, None],
    "slashed texts": lambda days: [d.replace("-", "/") for d in days],
    "dates": lambda days: [date.fromisoformat(d) for d in days],
    "timestamps": pd.to_datetime,
    "zoned timestamps": lambda days: pd.to_datetime(days).tz_localize("Asia/Shanghai"),
}

HISTORIES = [
    # each index's days, the day answered for, storable
    (
        {
            "x": ["2026-12-11", "2026-12-14", "2026-12-15"],
            "y": ["2026-12-14", "2026-12-15"],
        },
        "20261215",
        True,
    ),
    # y lacks a day that x traded within its own span.
    (
        {
            "x": ["2026-12-11", "2026-12-14", "2026-12-15"],
            "y": ["2026-12-11", "2026-12-15"],
        },
        None,
        False,
    ),
    # Neither has the bar of the day it is filed under.
    ({"x": ["2026-12-11", "2026-12-14"], "y": ["2026-12-14"]}, "20261215", False),
]


@pytest.mark.parametrize("form", DAY_FORMS.values(), ids=DAY_FORMS)
@pytest.mark.parametrize("days, day, storable", HISTORIES)
def test_a_historys_days_are_judged_alike_in_every_form_they_come_in(
    markets, clock, form, days, day, storable
):
    history = {
        name: pd.DataFrame({"日期": form(each), "收盘价": 1.0})
        for name, each in days.items()
    }
    began = started("Asia/Shanghai", 2026, 12, 15, 16, 0)
    assert markets._may_store_in_cache("k", history, "cn", began, day=day) is storable


@pytest.mark.parametrize("form", DAY_FORMS, ids=DAY_FORMS)
@pytest.mark.parametrize(
    "days, storable",
    [(["2026-12-15", "2026-12-15"], True), (["2026-12-15", "2026-12-14"], False)],
)
def test_a_tables_days_are_judged_alike_in_every_form_they_come_in(
    markets, clock, form, days, storable
):
    cells = DAY_FORMS[form](days)
    table = pd.DataFrame({"名称": ["x", "y", "z"][: len(cells)], "时间": cells})
    began = started("Asia/Shanghai", 2026, 12, 15, 16, 0)
    # A row without a day lacks the day's bar.
    expected = storable and "missing" not in form
    assert markets._may_store_in_cache("k", table, "cn", began, day="20261215") is (
        expected
    )


def test_the_indices_a_source_was_asked_for(markets, logs):
    three = ["上证指数", "深证成指", "创业板指"]
    fallback = {name: bars("2026-12-14") for name in three}

    def store(data, asked, within=None):
        return markets._may_store_in_cache(
            "k", data, "cn", None, asked=asked, within=within
        )

    # The A-share chain is asked for its TDX rows, which EastMoney covers in part.
    chain = markets.CnIndexHistoryFallbackProvider(indices=markets.CN_INDICES)
    assert store(fallback, chain) is False
    assert logs(logging.WARNING) == [
        "k: 缺少指数 科创50、沪深300、中证500、中证1000、上证50、科创综指，结果照常返回，不写入缓存"
    ]
    # EastMoney alone is asked for those three; the US chain for its Yahoo rows.
    assert store(fallback, markets.EastMoneyIndexHistoryProvider()) is True
    us = {name: bars("2026-12-14") for name in ["标普500", "纳斯达克", "道琼斯"]}
    assert store(us, markets.UsIndexHistoryFallbackProvider()) is True
    del us["道琼斯"]
    assert store(us, markets.UsIndexHistoryFallbackProvider()) is False
    # A table answers only for the rows it walks.
    table = pd.DataFrame({"名称": ["恒生指数", "恒生科技指数"]})
    assert store(table, chain, markets.HK_INDICES) is True
    assert store(table, markets.HK_INDICES) is True
    # Rows that name none of the source's indices: no row is still no answer.
    assert store(table.iloc[:0], chain, markets.HK_INDICES) is False
    # A source that names no rows is judged by whether it gave anything.
    assert store({"mine": bars("2026-12-14")}, object()) is True
    assert store({"mine": pd.DataFrame(), "fetch_time": "t"}, object()) is False
    # A source that gave nothing logged its own failure.
    assert store({"fetch_time": "t"}, chain) is False
    assert len(logs(logging.WARNING)) == 2


DAY_BAR = [
    # market, the last bar's day, the day filed under, when, holidays, final
    # A source that has not yet published the day's bar at the settle time.
    (
        "cn",
        "2026-12-14",
        "2026-12-15",
        ("Asia/Shanghai", 2026, 12, 15, 16, 5),
        (),
        False,
    ),
    (
        "hk",
        "2026-12-14",
        "2026-12-15",
        ("Asia/Hong_Kong", 2026, 12, 15, 17, 5),
        (),
        False,
    ),
    (
        "usa",
        "2026-12-11",
        "2026-12-14",
        ("America/New_York", 2026, 12, 14, 17, 5),
        (),
        False,
    ),
    # A day without a session: a Saturday, or a holiday once its settle time
    # has passed, the calendar having begun no session since.
    ("cn", "2026-12-11", "2026-12-12", ("Asia/Shanghai", 2026, 12, 13, 9, 0), (), True),
    (
        "cn",
        "2026-09-30",
        "2026-10-01",
        ("Asia/Shanghai", 2026, 10, 1, 16, 0),
        (1,),
        True,
    ),
    (
        "cn",
        "2026-09-30",
        "2026-10-01",
        ("Asia/Shanghai", 2026, 10, 1, 15, 0),
        (1,),
        False,
    ),
    # A Saturday asked once a later session has begun: only the source can tell.
    (
        "cn",
        "2026-12-11",
        "2026-12-12",
        ("Asia/Shanghai", 2026, 12, 15, 16, 0),
        (),
        False,
    ),
]


@pytest.mark.parametrize("market, last, day, began, holidays, final", DAY_BAR)
def test_an_answer_filed_under_a_day_holds_its_bar_or_shows_it_had_no_session(
    markets, clock, logs, market, last, day, began, holidays, final
):
    clock.set(*began)
    clock.holidays[market].update(date(2026, 10, d) for d in holidays)
    now = markets.datetime.now()
    # When the day had a session, another index has its bar.
    other = last if final else day
    history = {"x": bars("2026-07-01", last), "y": bars("2026-07-01", other)}
    table = pd.DataFrame({"名称": ["x", "y"], "时间": [f"{last} 15:00:00", other]})
    for data in (history, table):
        assert markets._may_store_in_cache("k", data, market, now, day=day) is final
    if not final:
        assert logs(logging.DEBUG)[-1].endswith("结果照常返回，不写入缓存")


def test_a_table_whose_source_holds_a_later_bar_shows_its_day_had_no_session(
    markets, clock
):
    table = pd.DataFrame({"名称": ["x"], "时间": ["2026-12-11 15:00:00"]})
    now = markets.datetime.now()
    assert not markets._may_store_in_cache("k", table, "cn", now, day="2026-12-12")
    table.attrs["tavik_last_bars"] = {"x": "2026-12-14"}
    assert markets._may_store_in_cache("k", table, "cn", now, day="2026-12-12")


def row(**cells):
    return pd.DataFrame(
        [{"名称": "x", "最新价": 1.0, "涨跌额": 0.1, "涨跌幅%": 0.1} | cells]
    )


def history(**columns):
    frame = pd.DataFrame(
        {"日期": ["2026-12-14", "2026-12-15"], "收盘价": 1.0, "成交额": 2.0} | columns
    )
    return {"x": frame}


def objects(*cells):
    return pd.Series(cells, dtype=object)


NUMBERS = [
    # an answer, kept
    (row(), True),
    (row(最新价=float("nan")), False),
    (row(涨跌额=float("nan")), False),
    (row(**{"涨跌幅%": float("nan")}), False),
    (row(**{"成交额(亿)": float("nan")}), False),
    (row(今开=1.0, 最高=1.0, 最低=1.0), True),
    (row(今开=float("nan")), False),
    (row(最高=None), False),
    (row(最低=pd.NA), False),
    (row(**{"成交额(亿)": None}), False),
    (history(), True),
    (history(收盘价=[1.0, float("nan")]), False),
    (history(成交额=[float("nan"), 2.0]), False),
    (history(成交额=objects(2.0, None)), False),
    (history(成交额=objects(2.0, float("nan"))), False),
    (history(开盘=[1.0, float("nan")]), False),
    (history(最高=objects(1.0, "-")), False),
    # a figure of every index but one
    (history() | {"y": history()["x"].drop(columns="成交额")}, False),
    # one session twice
    (history(日期=["2026-12-15", "2026-12-15"]), False),
]


@pytest.mark.parametrize("answer, kept", NUMBERS)
def test_an_answer_without_one_of_its_numbers_or_with_a_session_twice_is_not_kept(
    markets, answer, kept
):
    assert markets._may_store_in_cache("k", answer, "cn", None) is kept


QUOTE_TIMES = [
    # market, the quote's 时间, kept: a quote the source timed before its
    # session's close is a running price, whatever the host's clock says; a
    # day's bar labelled at midnight says nothing of the hour.
    ("cn", "2026-12-15 14:59:59", False),
    ("cn", "2026-12-15 15:00:03", True),
    ("hk", "2026-12-15 10:30:00", False),
    ("hk", "2026-12-15 16:08:00", True),
    ("usa", "2026-12-15 15:59:00", False),
    ("usa", "2026-12-15 16:00:00", True),
    ("usa", "2026-12-15 00:00:00", True),
]


@pytest.mark.parametrize("market, time, kept", QUOTE_TIMES)
def test_a_quote_timed_before_its_sessions_close_is_never_kept(
    markets, clock, market, time, kept
):
    # Past every market's settle time on the host's clock.
    clock.set("Asia/Shanghai", 2026, 12, 16, 8, 0)
    table = pd.DataFrame({"名称": ["x"], "时间": [time]})
    now = markets.datetime.now()
    assert markets._may_store_in_cache("k", table, market, now, live=True) is kept


UNTIMED = [
    # the rows' day, noted as timed by no source, kept: the host's clock
    # reads Friday 12-18 20:00 in China
    ("2026-12-18", True, True),
    ("2026-12-21", False, True),
    ("2026-12-21", True, False),
]


@pytest.mark.parametrize("day, untimed, kept", UNTIMED)
def test_a_row_of_a_day_the_host_clock_has_not_reached_is_kept_only_when_timed(
    markets, clock, day, untimed, kept
):
    clock.set("Asia/Shanghai", 2026, 12, 18, 20, 0)
    table = pd.DataFrame({"名称": ["x"], "时间": [f"{day} 15:00:00"]})
    if untimed:
        table.attrs["tavik_untimed"] = ["x"]
    now = markets.datetime.now()
    assert markets._may_store_in_cache("k", table, "cn", now, live=True) is kept


QUOTES = [
    # market, taken, asked again, kept, answered then
    # A US quote taken after the close answers until the next US open.
    ("usa", ("Asia/Shanghai", 2026, 12, 15, 6, 0), (2026, 12, 15, 22, 29), True, True),
    ("usa", ("Asia/Shanghai", 2026, 12, 15, 6, 0), (2026, 12, 15, 22, 30), True, False),
    # Quotes taken while the session runs, or before its settle time.
    ("usa", ("Asia/Shanghai", 2026, 12, 14, 23, 0), (2026, 12, 15, 9, 0), False, False),
    (
        "hk",
        ("Asia/Shanghai", 2026, 12, 15, 15, 30),
        (2026, 12, 15, 17, 30),
        False,
        False,
    ),
    (
        "cn",
        ("Asia/Shanghai", 2026, 12, 15, 15, 30),
        (2026, 12, 15, 21, 0),
        False,
        False,
    ),
    # Over a weekend, until Monday's open.
    ("cn", ("Asia/Shanghai", 2026, 12, 18, 16, 0), (2026, 12, 21, 9, 29), True, True),
    ("cn", ("Asia/Shanghai", 2026, 12, 18, 16, 0), (2026, 12, 21, 9, 30), True, False),
]


@pytest.mark.parametrize("market, taken, asked, kept, answered", QUOTES)
def test_a_live_quote_is_kept_and_answered_only_while_it_is_its_markets_latest(
    markets, host_zone, clock, market, taken, asked, kept, answered
):
    clock.set(*taken)
    # Quotes of the market's latest session, at its close.
    session = pd.Timestamp(markets.get_logical_date(market)).date()
    close = {"cn": "15:00:00", "hk": "16:00:00", "usa": "16:00:00"}[market]
    table = pd.DataFrame({"名称": ["x"], "时间": [f"{session} {close}"]})
    now = markets.datetime.now()
    assert markets._may_store_in_cache("k", table, market, now, live=True) is kept
    clock.set("Asia/Shanghai", *asked)
    fetch_time = markets._cache_fetch_time(now)
    assert markets._live_quote_current(market, fetch_time) is answered
    assert markets._live_quote_current(market, None) is False


# --- over a market that moves: what each call files under a day -------------


def raw_histories_filed_before_their_bars():
    """Raw index histories whose last bar lies before the day they are filed
    under (…_ld<day>_d.parquet)."""
    from tavik.core import get_data_dir

    directory = os.path.join(get_data_dir(), "market")
    names = os.listdir(directory) if os.path.isdir(directory) else []
    lagging = []
    for name in names:
        filed = re.search(r"_ld(\d{8})_d\.parquet$", name)
        if filed:
            days = pd.read_parquet(os.path.join(directory, name))["日期"]
            if pd.Timestamp(days.max()).strftime("%Y%m%d") < filed[1]:
                lagging.append(name)
    return lagging


LAGGING = [
    # market, the settle time and 5 minutes, the day, its index table,
    # the overview that holds it
    (
        "cn",
        ("Asia/Shanghai", 2026, 12, 15, 16, 5),
        date(2026, 12, 15),
        "get_cn_indices",
        {},
    ),
    (
        "hk",
        ("Asia/Hong_Kong", 2026, 12, 15, 17, 5),
        date(2026, 12, 15),
        "get_hk_indices",
        {"include_hk": True},
    ),
    (
        "usa",
        ("America/New_York", 2026, 12, 14, 17, 5),
        date(2026, 12, 14),
        "get_global_indices",
        {"include_global": True},
    ),
]
TABLE_OF = {
    "cn": ("cn_indices", CN9),
    "hk": ("hk_indices", HK2),
    "usa": ("global_indices", US3),
}


@pytest.mark.parametrize(
    "market, settled, day, function, overview", LAGGING, ids=["cn", "hk", "usa"]
)
def test_a_source_without_the_days_bar_at_the_settle_time_files_nothing_under_the_day(
    markets, moving_market, market, settled, day, function, overview
):
    sessions = moving_market
    table, names = TABLE_OF[market]
    closed = {n: sessions.close(n, day) for n in names}
    index_table = getattr(markets, function)

    # The sources still end on the session before: every answer of the day is
    # that session's, returned as it is.
    sessions.clock.set(*settled)
    sessions.lagging.add(market)
    assert closes(index_table()) != closed
    assert closes(markets.get_market_overview(**overview)[table]) != closed
    before = markets.get_market_indices(days=5, market=market)
    assert all(str(f["日期"].iloc[-1])[:10] < day.isoformat() for f in before.values())
    assert raw_histories_filed_before_their_bars() == []

    # Minutes later the sources have the day's bar: so has every answer.
    sessions.lagging.clear()
    zone, *fields, minute = settled
    sessions.clock.set(zone, *fields, minute + 25)
    assert closes(index_table()) == closed
    assert closes(index_table(as_of_date=day.isoformat())) == closed
    assert closes(markets.get_market_overview(**overview)[table]) == closed
    history = markets.get_market_indices(days=5, market=market)
    assert history and last_closes(history) == {n: closed[n] for n in history}

    # A week later the day is still answered with its close.
    sessions.clock.set("Asia/Shanghai", 2026, 12, 22, 20, 0)
    assert closes(index_table(as_of_date=day.isoformat())) == closed


def test_what_was_asked_during_fridays_session_gives_fridays_closes_over_the_weekend(
    markets, moving_market, host_zone
):
    sessions = moving_market
    friday, thursday = date(2026, 12, 18), date(2026, 12, 17)
    sessions.clock.set("Asia/Shanghai", 2026, 12, 18, 10, 0)
    # The running bar is left out: Thursday's closes, for Friday.
    assert closes(markets.get_market_overview()["cn_indices"]) == {
        n: sessions.close(n, thursday) for n in CN9
    }
    assert last_closes(markets.get_index_history()) == {
        n: sessions.close(n, thursday) for n in CN9
    }

    closed = {n: sessions.close(n, friday) for n in CN9}
    # After midnight, on Sunday, and on Monday before the open.
    for moment in [(2026, 12, 19, 0, 30), (2026, 12, 20, 12, 0), (2026, 12, 21, 9, 0)]:
        sessions.clock.set("Asia/Shanghai", *moment)
        assert closes(markets.get_market_overview()["cn_indices"]) == closed
        assert last_closes(markets.get_index_history()) == closed


def test_a_holiday_asked_by_as_of_date_gives_the_close_before_it(
    markets, moving_market
):
    sessions = moving_market
    sessions.clock.holidays["cn"].update(date(2026, 10, d) for d in (1, 2, 5, 6, 7))
    before = {n: sessions.close(n, date(2026, 9, 30)) for n in CN9}
    # During the holiday, after its settle time, and once the market is back.
    for moment in [(2026, 10, 1, 10, 0), (2026, 10, 1, 16, 30), (2026, 10, 8, 16, 30)]:
        sessions.clock.set("Asia/Shanghai", *moment)
        table = markets.get_cn_indices(as_of_date="2026-10-01")
        assert closes(table) == before
        assert set(table["时间"]) == {"2026-09-30 15:00:00"}


def bar_days(frame):
    return set(pd.to_datetime(frame["日期"]).dt.date)


def test_one_indexs_gap_on_a_day_the_others_traded_is_no_holiday(
    markets, moving_market, market_host
):
    sessions = moving_market
    gap, before = date(2026, 12, 15), date(2026, 12, 14)
    # Every source leaves out 中证500's bar of Tuesday; the others have it.
    sessions.gaps["中证500"] = {gap}
    sessions.clock.set("Asia/Shanghai", 2026, 12, 16, 16, 30)
    table = markets.get_cn_indices(as_of_date=gap.isoformat())
    assert table.set_index("名称").loc["中证500", "时间"] == "2026-12-14 15:00:00"
    assert closes(table) == {
        n: sessions.close(n, before if n == "中证500" else gap) for n in CN9
    }
    assert gap not in bar_days(markets.get_index_history(5)["中证500"])

    # The same evening the source has the bar: so has every answer.
    sessions.gaps.clear()
    sessions.clock.set("Asia/Shanghai", 2026, 12, 16, 17, 0)
    filled = {n: sessions.close(n, gap) for n in CN9}
    assert closes(markets.get_cn_indices(as_of_date=gap.isoformat())) == filled
    assert gap in bar_days(markets.get_index_history(5)["中证500"])
    # And a week later.
    sessions.clock.set("Asia/Shanghai", 2026, 12, 22, 20, 0)
    assert closes(markets.get_cn_indices(as_of_date=gap.isoformat())) == filled


GAP_BEFORE_THE_DAY = [
    # market, the index whose source lacks a session, the day of the gap, the
    # moment (after the table's day has settled), the table's day, its index
    # table, the overview that holds it
    (
        "cn",
        "科创50",
        date(2026, 12, 15),
        ("Asia/Shanghai", 2026, 12, 16, 16, 30),
        date(2026, 12, 16),
        "get_cn_indices",
        {},
    ),
    (
        "hk",
        "恒生科技指数",
        date(2026, 12, 15),
        ("Asia/Hong_Kong", 2026, 12, 16, 17, 30),
        date(2026, 12, 16),
        "get_hk_indices",
        {"include_hk": True},
    ),
    # The US table answers for the A-share day, Tuesday until 09:30 in China.
    (
        "usa",
        "道琼斯",
        date(2026, 12, 14),
        ("America/New_York", 2026, 12, 15, 17, 30),
        date(2026, 12, 15),
        "get_global_indices",
        {"include_global": True},
    ),
]


@pytest.mark.parametrize(
    "market, name, gap, moment, day, function, overview",
    GAP_BEFORE_THE_DAY,
    ids=["cn", "hk", "usa"],
)
def test_a_table_from_bars_where_an_index_lacks_a_session_before_its_day_is_not_kept(
    markets,
    moving_market,
    market_host,
    market,
    name,
    gap,
    moment,
    day,
    function,
    overview,
):
    sessions = moving_market
    table, _ = TABLE_OF[market]
    index_table = getattr(markets, function)

    def answers(refresh=False):
        return [
            index_table(refresh_cache=refresh),
            index_table(as_of_date=day.isoformat(), refresh_cache=refresh),
            markets.get_market_overview(refresh_cache=refresh, **overview)[table],
        ]

    # Every source lacks the index's bar of the session before the day: its
    # change is measured against the close two sessions back.
    sessions.clock.set(*moment)
    sessions.gaps[name] = {gap}
    gapped = answers()
    for answer in gapped:
        assert answer.attrs == {"tavik_gaps": [name]}

    # Once the sources have the bar, every answer is built again and equals a
    # fresh build; the index's change is then against the session before.
    sessions.gaps.clear()
    asked = sessions.requests()
    later = answers()
    assert sessions.requests() > asked
    fresh = answers(refresh=True)
    # Kept now: answered from the day cache alike, attrs included.
    asked = sessions.requests()
    cached = answers()
    assert sessions.requests() == asked
    for kept, rebuilt, before, read in zip(later, fresh, gapped, cached):
        assert kept.to_dict("records") == rebuilt.to_dict("records")
        assert read.to_dict("records") == rebuilt.to_dict("records")
        assert kept.attrs == rebuilt.attrs == read.attrs == {}
        changes = kept.set_index("名称")["涨跌额"]
        assert changes[name] != before.set_index("名称")["涨跌额"][name]
        assert changes.drop(name).equals(before.set_index("名称")["涨跌额"].drop(name))


# The roads whose US rows come from Yahoo Finance, the turnover from a
# tracking fund (SPY for 标普500): the live snapshot, the table rebuilt from
# daily bars (through the raw index history store), the overview holding
# either, and the US index history.
YAHOO_ROADS = {
    "snapshot": lambda m: m.get_global_indices("yfinance", use_snapshot=True),
    "bars": lambda m: m.get_global_indices("yfinance"),
    "overview-snapshot": lambda m: m.get_market_overview(
        include_global=True, global_index_provider="yfinance", use_snapshot=True
    )["global_indices"],
    "overview-bars": lambda m: m.get_market_overview(
        include_global=True, global_index_provider="yfinance"
    )["global_indices"],
    "history": lambda m: m.get_market_indices(10, "usa", global_provider="yfinance")[
        "标普500"
    ],
}
DAY, DAY_BEFORE = date(2026, 12, 15), date(2026, 12, 14)


# The files each road writes once its answer is whole.
YAHOO_FILES = {
    "snapshot": r"snapshot_global",
    "bars": r"(indices_global_asof|tavik_hist_global)",
    "overview-snapshot": r"(overview|snapshot_global)",
    "overview-bars": r"(overview|indices_global_asof|tavik_hist_global)",
    "history": r"history_musa",
}


def sp500_of_the_day(answer):
    """The 标普500 figures of 12-15 in an answer (price, change, turnover in
    亿, open, high, low), and the answer's notes."""
    if "名称" in answer:
        row = answer.set_index("名称").loc["标普500"]
        assert row["时间"].startswith("2026-12-15")
        labels = ["最新价", "涨跌额", "成交额(亿)", "今开", "最高", "最低"]
        return tuple(row[labels]), answer.attrs
    assert answer["日期"].iloc[-1] == "2026-12-15"
    assert answer["日期"].is_unique
    row = answer.iloc[-1]
    figures = (row["收盘价"], row["涨跌幅%"], row["成交额"] / 1e8)
    return figures + tuple(row[["开盘", "最高", "最低"]]), answer.attrs


def blank(column):
    """An edit of a reply: `column` of its last bar NaN."""

    def edit(frame):
        frame = frame.astype({column: "float64"})
        frame.loc[frame.index[-1], column] = float("nan")
        return frame

    return edit


def without(day):
    """An edit of a reply: the session of `day` left out."""

    def edit(frame):
        return frame[frame.index.date != day]

    return edit


# What a reply lacks of 12-15: the symbol whose reply lacks it (its last bar
# left out, a number of it NaN, or the session before it left out while the
# other replies have it), the note the answers carry, and the figures that are
# then NaN (price, change, turnover, open, high, low).
YAHOO_GAPS = {
    "fund-behind": ("SPY", None, "tavik_turnover_gaps", (0, 0, 1, 0, 0, 0)),
    "fund-volume-nan": (
        "SPY",
        blank("Volume"),
        "tavik_turnover_gaps",
        (0, 0, 1, 0, 0, 0),
    ),
    "fund-close-nan": (
        "SPY",
        blank("Close"),
        "tavik_turnover_gaps",
        (0, 0, 1, 0, 0, 0),
    ),
    "index-close-nan": ("^GSPC", blank("Close"), "tavik_gaps", (1, 1, 0, 0, 0, 0)),
    "index-open-nan": ("^GSPC", blank("Open"), "tavik_gaps", (0, 0, 0, 1, 0, 0)),
    "index-high-nan": ("^GSPC", blank("High"), "tavik_gaps", (0, 0, 0, 0, 1, 0)),
    "index-low-nan": ("^GSPC", blank("Low"), "tavik_gaps", (0, 0, 0, 0, 0, 1)),
    # ^GSPC's reply lacks 12-14, which SPY's and the other indices' have: its
    # change would be measured against 12-11.
    "index-lacks-the-session-before": (
        "^GSPC",
        without(DAY_BEFORE),
        "tavik_gaps",
        (0, 1, 0, 0, 0, 0),
    ),
}
NOTE_LOGGED = {
    "tavik_turnover_gaps": "标普500 的跟踪基金缺少指数当日的完整 K 线，成交额缺失",
    "tavik_gaps": "标普500 所据行情有缺口",
}


@pytest.mark.parametrize("gap", YAHOO_GAPS)
@pytest.mark.parametrize("road", YAHOO_ROADS)
def test_a_number_a_yahoo_reply_lacks_is_nan_noted_and_never_kept(
    markets, moving_market, logs, road, gap
):
    sessions = moving_market
    call = YAHOO_ROADS[road]
    symbol, edit, note, missing = YAHOO_GAPS[gap]

    def lacking(on):
        sessions.yahoo.behind.discard(symbol)
        sessions.yahoo.edits.pop(symbol, None)
        if on and edit:
            sessions.yahoo.edits[symbol] = edit
        elif on:
            sessions.yahoo.behind.add(symbol)

    # 06:30 on 12-16 in China: New York's 12-15 session has settled, and so has
    # every other market's.
    sessions.clock.set("Asia/Shanghai", 2026, 12, 16, 6, 30)
    lacking(True)
    figures, notes = sp500_of_the_day(call(markets))
    assert tuple(math.isnan(v) for v in figures) == tuple(map(bool, missing))
    assert notes == {note: ["2026-12-15"] if road == "history" else ["标普500"]}
    assert any(NOTE_LOGGED[note] in m for m in logs(logging.DEBUG))
    assert market_files(YAHOO_FILES[road]) == []

    # Once the reply is whole, the next call gets the day's figures, and keeps
    # them: the reply lacking them again later changes nothing.
    bar, before = sessions.final("标普500", DAY), sessions.close("标普500", DAY_BEFORE)
    change = (
        round((bar.close - before) / before * 100, 2)
        if road == "history"
        else round(bar.close - before, 2)
    )
    for again in [False, True]:
        lacking(again)
        (price, moved, turnover, *prices), notes = sp500_of_the_day(call(markets))
        assert (price, moved) == (round(bar.close, 2), change)
        assert prices == [round(v, 2) for v in (bar.open, bar.high, bar.low)]
        assert turnover == pytest.approx(bar.amount / 1e8, abs=0.006)
        assert notes == {}
    assert market_files(YAHOO_FILES[road]) != []


def session_twice(label):
    """An edit of a reply: its last session a second time, a copy of its bar
    labelled `label` ("HH:MM") of the same day, as yfinance gives a session."""
    hours, minutes = map(int, label.split(":"))

    def edit(frame):
        again = frame.iloc[-1:].copy()
        again.index = again.index + np.timedelta64(hours * 60 + minutes, "m")
        return pd.concat([frame, again])

    return edit


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("label", ["00:00", "15:59"])
@pytest.mark.parametrize("road", YAHOO_ROADS)
def test_a_session_a_yahoo_reply_gives_twice_is_one_row_measured_against_the_day_before(
    markets, moving_market, road, label
):
    sessions = moving_market
    call = YAHOO_ROADS[road]
    sessions.clock.set("Asia/Shanghai", 2026, 12, 16, 6, 30)
    sessions.yahoo.edits.update({s: session_twice(label) for s in ("^GSPC", "SPY")})
    bar, before = sessions.final("标普500", DAY), sessions.close("标普500", DAY_BEFORE)
    change = (
        round((bar.close - before) / before * 100, 2)
        if road == "history"
        else round(bar.close - before, 2)
    )
    (price, moved, turnover, *_), notes = sp500_of_the_day(call(markets))
    assert (price, moved) == (round(bar.close, 2), change) and moved != 0.0
    assert turnover == pytest.approx(bar.amount / 1e8, abs=0.006)
    assert notes == {}


LIVE_LAGGING = [
    # market, the settle time and 5 minutes, the day, the next morning before
    # the open, the index table, the overview that holds it
    (
        "cn",
        ("Asia/Shanghai", 2026, 12, 15, 16, 5),
        date(2026, 12, 15),
        (2026, 12, 16, 9, 29),
        "get_cn_indices",
        {},
    ),
    (
        "hk",
        ("Asia/Hong_Kong", 2026, 12, 15, 17, 5),
        date(2026, 12, 15),
        (2026, 12, 16, 9, 29),
        "get_hk_indices",
        {"include_hk": True},
    ),
    (
        "usa",
        ("America/New_York", 2026, 12, 14, 17, 5),
        date(2026, 12, 14),
        (2026, 12, 15, 9, 29),
        "get_global_indices",
        {"include_global": True},
    ),
]


@pytest.mark.parametrize(
    "market, settled, day, morning, function, overview",
    LIVE_LAGGING,
    ids=["cn", "hk", "usa"],
)
def test_a_live_quote_from_a_source_still_on_the_day_before_is_returned_not_kept(
    markets,
    moving_market,
    market_host,
    market,
    settled,
    day,
    morning,
    function,
    overview,
):
    sessions = moving_market
    table, names = TABLE_OF[market]
    index_table = getattr(markets, function)
    zone, *fields, minute = settled

    # Past the settle time the source still quotes the session before, each
    # row with its own older time: that is what is answered.
    sessions.clock.set(*settled)
    sessions.lagging.add(market)
    quoted = index_table(use_snapshot=True)
    assert all(t[:10] < day.isoformat() for t in quoted["时间"])
    lagging = closes(quoted)
    live = markets.get_market_overview(use_snapshot=True, **overview)[table]
    assert closes(live) == lagging

    # Once the source has the day, the day's close: that evening and the next
    # morning before the open.
    sessions.lagging.clear()
    closed = {n: sessions.close(n, day) for n in names}
    assert closed != lagging
    for moment in [(zone, *fields, minute + 25), (zone, *morning)]:
        sessions.clock.set(*moment)
        assert closes(index_table(use_snapshot=True)) == closed
        live = markets.get_market_overview(use_snapshot=True, **overview)[table]
        assert closes(live) == closed


LESSER_REBUILDS = [
    # call, what the outage takes away, the key, what the rebuild lacks
    (
        lambda m, **kw: m.get_cn_indices(**kw),
        "tdx",
        "indices_cn_asof_CnIndexHistoryFallbackProvider",
        CN9[3:],
    ),
    (
        lambda m, **kw: m.get_index_history(**kw),
        "tdx",
        "history_d10_g0",
        CN9[3:],
    ),
    (
        lambda m, **kw: m.get_market_overview(include_hk=True, **kw),
        "longport",
        "overview_g0_h1_s0",
        HK2,
    ),
    (
        lambda m, **kw: m.get_market_indices(10, "hk", **kw),
        "longport",
        "history_mhk_d10",
        HK2,
    ),
]


@pytest.mark.parametrize(
    "call, down, key, lacking",
    LESSER_REBUILDS,
    ids=["cn table", "history", "overview with hk", "hk history"],
)
def test_a_rebuild_that_lacks_an_index_leaves_the_stored_answer_of_the_day(
    markets, moving_market, logs, call, down, key, lacking
):
    sessions = moving_market
    sessions.clock.set("Asia/Shanghai", 2026, 12, 18, 17, 30)
    call(markets)
    stored = plain(call(markets))

    setattr(sessions, f"{down}_down", True)
    assert plain(call(markets, refresh_cache=True)) == stored
    assert (
        f"{key}: 重建结果缺少 {'、'.join(lacking)}，返回缓存中同日的完整结果"
        in logs(logging.WARNING)
    )
    # The stored answer is still the day's.
    setattr(sessions, f"{down}_down", False)
    assert plain(call(markets)) == stored


def names(*names):
    return pd.DataFrame({"名称": list(names), "最新价": 1.0})


def history_of(*names):
    return {n: bars("2026-12-15") for n in names} | {"fetch_time": "t"}


REBUILDS = [
    # stored, rebuilt, what the rebuild lacks (then the stored one answers)
    (None, names("a"), None),
    (names("a", "b"), names("b", "a", "c"), None),
    (names("a", "b"), names("a"), "b"),
    ({"cn_indices": names("a", "b")}, {"cn_indices": pd.DataFrame()}, "a、b"),
    (history_of("a", "b"), history_of("a") | {"b": bars()}, "b"),
]


@pytest.mark.parametrize("stored, rebuilt, lacking", REBUILDS)
def test_a_rebuild_is_answered_unless_it_lacks_what_the_stored_answer_holds(
    markets, logs, stored, rebuilt, lacking
):
    answer = markets._rebuild_or_stored("k", stored, rebuilt)
    assert answer is (rebuilt if lacking is None else stored)
    assert logs(logging.WARNING) == (
        []
        if lacking is None
        else [f"k: 重建结果缺少 {lacking}，返回缓存中同日的完整结果"]
    )


# --- a host clock that is wrong: the sources' own times decide -------------


def market_files(pattern):
    """The files of the data directory's market folder whose name matches."""
    from tavik.core import get_data_dir

    directory = os.path.join(get_data_dir(), "market")
    names = os.listdir(directory) if os.path.isdir(directory) else []
    return sorted(n for n in names if re.match(pattern, n))


# Each market's roads whose sources time their figures: the live snapshots of
# EastMoney's quote list, LongPort's quotes and Tencent's and Yahoo's US
# quotes, the overviews holding them, and Yahoo's daily bars (the time of its
# last trade comes with the reply); the files none of them may write while
# the session runs.
TIMED_ROADS = {
    "cn": (
        [
            lambda m, **kw: m.get_cn_indices("efinance", use_snapshot=True, **kw),
            lambda m, **kw: m.get_market_overview(
                cn_index_provider="efinance", use_snapshot=True, **kw
            )["cn_indices"],
        ],
        r"(snapshot_cn|overview)",
    ),
    "hk": (
        [
            lambda m, **kw: m.get_hk_indices(use_snapshot=True, **kw),
            lambda m, **kw: m.get_market_overview(
                include_hk=True, use_snapshot=True, **kw
            )["hk_indices"],
        ],
        r"(snapshot_hk|overview)",
    ),
    "usa": (
        [
            lambda m, **kw: m.get_global_indices(use_snapshot=True, **kw),
            lambda m, **kw: m.get_global_indices("yfinance", use_snapshot=True, **kw),
            lambda m, **kw: m.get_global_indices("yfinance", **kw),
            lambda m, **kw: m.get_market_indices(
                10, "usa", global_provider="yfinance", **kw
            ),
            lambda m, **kw: m.get_market_overview(
                include_global=True, use_snapshot=True, **kw
            )["global_indices"],
        ],
        r"(snapshot_global|overview|indices_global|tavik_hist_global|history)",
    ),
}
# Moments of each market's session on its own clock, and how far the host's
# clock runs ahead of it: a clock a few hours fast puts the host past the
# settle time late in the session, a hardware clock kept in local time and
# read as UTC (8 hours ahead in China) all through it.
SESSION_MOMENTS = [
    ("cn", ("Asia/Shanghai", 2026, 12, 15, 14, 30), 2),
    ("cn", ("Asia/Shanghai", 2026, 12, 15, 10, 0), 8),
    ("hk", ("Asia/Hong_Kong", 2026, 12, 15, 15, 30), 2),
    ("hk", ("Asia/Hong_Kong", 2026, 12, 15, 10, 0), 8),
    ("usa", ("America/New_York", 2026, 12, 15, 15, 30), 2),
    ("usa", ("America/New_York", 2026, 12, 15, 10, 0), 8),
]


@pytest.mark.parametrize(
    "market, moment, hours",
    SESSION_MOMENTS,
    ids=[f"{m}-{h}h" for m, _, h in SESSION_MOMENTS],
)
def test_a_host_clock_ahead_never_stores_a_figure_its_source_timed_before_the_close(
    markets, moving_market, market_host, market, moment, hours
):
    from datetime import timedelta

    sessions = moving_market
    roads, files = TIMED_ROADS[market]
    sessions.clock.set(*moment)
    sessions.clock.host_ahead = timedelta(hours=hours)
    # The host reads the market's settle time or later while it trades.
    assert (
        markets.datetime.now().astimezone(sessions.clock.local(market).tzinfo).hour
        >= {"cn": 16, "hk": 17, "usa": 17}[market]
    )
    for road in roads:
        road(markets)
    assert market_files(files) == []

    # Right after the correction, what is answered is what the sources hold
    # now, nothing kept from the hours the clock was wrong.
    sessions.clock.host_ahead = timedelta(0)
    for road in roads:
        assert plain(road(markets)) == plain(road(markets, refresh_cache=True))


# A moment three days after the host's clock (Monday 20:00 in China, the host
# on Friday's): each market's quotes, and the day they are of.
BEHIND = [
    ("cn", lambda m: m.get_cn_indices("efinance", use_snapshot=True), "snapshot_cn_"),
    ("hk", lambda m: m.get_hk_indices(use_snapshot=True), "snapshot_hk"),
    ("usa", lambda m: m.get_global_indices(use_snapshot=True), "snapshot_global"),
]


@pytest.mark.parametrize("market, road, key", BEHIND, ids=[b[0] for b in BEHIND])
def test_a_snapshot_taken_with_the_clock_behind_is_filed_under_its_rows_day(
    markets, moving_market, market_host, market, road, key
):
    import json
    from datetime import timedelta

    from tavik.core import get_data_dir

    sessions = moving_market
    sessions.clock.set("Asia/Shanghai", 2026, 12, 14, 20, 0)
    sessions.clock.host_ahead = -timedelta(days=3)
    table = road(markets)
    days = {t[:10].replace("-", "") for t in table["时间"]}
    assert days == {"20261211" if market == "usa" else "20261214"}
    (day,) = days
    (name,) = market_files(rf"{key}\w*_\d{{8}}\.json$")
    assert name.endswith(f"_{day}.json")
    with open(os.path.join(get_data_dir(), "market", name), encoding="utf-8") as f:
        assert json.load(f)["_tavik_cache"]["days"] == {market: day}


def test_a_table_of_an_indexs_first_bar_shows_an_unknown_change_and_is_not_kept(
    markets, moving_market, logs
):
    sessions = moving_market
    sessions.clock.set("Asia/Shanghai", 2026, 12, 16, 6, 30)

    class FirstBars(markets.IndexHistoryProvider):
        """Each US index's history begins on 12-14, with its own percent."""

        def get_history(self, days=10):
            return {
                n: pd.DataFrame(
                    {
                        "日期": ["2026-12-14"],
                        "收盘价": [sessions.close(n, DAY_BEFORE)],
                        "涨跌幅%": [1.5],
                        "成交额": [1e10],
                    }
                )
                for n in US3
            }

    for _ in range(2):
        table = markets.get_global_indices(FirstBars(), as_of_date="2026-12-14")
        assert closes(table) == {n: sessions.close(n, DAY_BEFORE) for n in US3}
        assert table[["涨跌额", "涨跌幅%"]].isna().all().all()
        assert table.attrs == {"tavik_gaps": US3}
    assert any("所据行情有缺口" in m for m in logs(logging.DEBUG))
    assert market_files(r"indices_global_asof") == []


# --- a stored row is whole: every figure of it the source's own --------------


def hsi_of_the_day(answer):
    """The 恒生指数 figures of 12-15 in an answer (price, change, turnover in
    亿), and the answer's notes."""
    if "名称" in answer:
        row = answer.set_index("名称").loc["恒生指数"]
        assert row["时间"].startswith("2026-12-15")
        return tuple(row[["最新价", "涨跌额", "成交额(亿)"]]), answer.attrs
    frame = answer["恒生指数"]
    row = frame.iloc[-1]
    assert row["日期"] == "2026-12-15"
    return (row["收盘价"], row["涨跌幅%"], row["成交额"] / 1e8), frame.attrs


# The Hong Kong roads over LongPort: its quotes (the live snapshot, and the
# overview holding it) and its daily candles (the table rebuilt from them,
# the index history); the files each writes once its answer is whole.
LONGPORT_ROADS = {
    "quotes": (
        lambda m: m.get_hk_indices(use_snapshot=True),
        r"snapshot_hk",
    ),
    "quotes-overview": (
        lambda m: m.get_market_overview(include_hk=True, use_snapshot=True)[
            "hk_indices"
        ],
        r"(overview|snapshot_hk)",
    ),
    "candles": (lambda m: m.get_hk_indices(), r"(indices_hk_asof|tavik_hist_hk)"),
    "candles-history": (
        lambda m: m.get_market_indices(10, "hk"),
        r"history_mhk",
    ),
}


def hong_kong_day(stamp):
    from zoneinfo import ZoneInfo

    return stamp.astimezone(ZoneInfo("Asia/Hong_Kong")).date()


def left_empty(field):
    """An edit of HSI.HK's quote, or of its candle of 12-15: `field` None, as
    the SDK gives a figure the service did not send."""

    def edit(symbol, item):
        # A candle's stamp is midnight in Hong Kong, as the host's local time.
        candle = hasattr(item, "close")
        if symbol == "HSI.HK" and (not candle or hong_kong_day(item.timestamp) == DAY):
            setattr(item, field, None)
        return item

    return edit


# What LongPort lacks of 恒生指数's 12-15: the edit, the object it applies to,
# and the figures then NaN (price, change, turnover).
LONGPORT_GAPS = {
    "quote-turnover-none": ("quote", "turnover", (0, 0, 1)),
    "quote-prev-close-none": ("quote", "prev_close", (0, 1, 0)),
    "candle-turnover-none": ("candle", "turnover", (0, 0, 1)),
}


@pytest.mark.parametrize(
    "road, gap",
    [
        (road, gap)
        for road in LONGPORT_ROADS
        for gap in LONGPORT_GAPS
        if road.startswith(LONGPORT_GAPS[gap][0])
    ],
)
def test_a_figure_longport_leaves_empty_is_nan_noted_and_never_kept(
    markets, moving_market, road, gap
):
    sessions = moving_market
    call, files = LONGPORT_ROADS[road]
    kind, field, missing = LONGPORT_GAPS[gap]
    # 17:30 on 12-15 in Hong Kong: its session has settled, the A-share one too.
    sessions.clock.set("Asia/Hong_Kong", 2026, 12, 15, 17, 30)
    sessions.longport_edits[kind] = left_empty(field)

    # The answer: the figure NaN, the index noted, the other index whole;
    # nothing kept.
    answer = call(markets)
    figures, notes = hsi_of_the_day(answer)
    assert tuple(math.isnan(v) for v in figures) == tuple(map(bool, missing))
    assert notes == {"tavik_gaps": ["2026-12-15" if "history" in road else "恒生指数"]}
    if "history" not in road:
        assert not answer.set_index("名称").loc["恒生科技指数"].isna().any()
    assert market_files(files) == []

    # Once LongPort is whole, the day's figures, kept: the figure left empty
    # again later changes nothing.
    bar, before = (
        sessions.final("恒生指数", DAY),
        sessions.close("恒生指数", DAY_BEFORE),
    )
    change = (
        round((bar.close - before) / before * 100, 2)
        if "history" in road
        else round(bar.close - before, 2)
    )
    for again in [False, True]:
        sessions.longport_edits.clear()
        if again:
            sessions.longport_edits[kind] = left_empty(field)
        (price, moved, turnover), notes = hsi_of_the_day(call(markets))
        assert (price, moved) == (round(bar.close, 2), change)
        assert turnover == pytest.approx(bar.amount / 1e8, abs=0.006)
        assert notes == {}
    assert market_files(files) != []


def custom_turnover_class(markets):
    """A custom US index history source over the moving market whose
    标普500 turnover of 12-15 is given as `lacking` says: "column" (no 成交额
    column at all), "none" or "nan" (a cell of an object column), or None
    (whole)."""
    from fixtures.sim_sessions import session_history_class

    class CustomTurnover(session_history_class(markets)):
        lacking = None

        def get_history(self, days=10):
            result = super().get_history(days)
            frame = result["标普500"]
            if self.lacking == "column":
                result["标普500"] = frame.drop(columns="成交额")
            elif self.lacking:
                amounts = frame["成交额"].astype(object)
                amounts.iloc[-1] = None if self.lacking == "none" else np.nan
                result["标普500"] = frame.assign(成交额=amounts)
            return result

    return CustomTurnover


@pytest.mark.parametrize("lacking", ["column", "none", "nan"])
def test_a_turnover_a_custom_history_source_lacks_is_nan_noted_and_never_kept(
    markets, moving_market, lacking
):
    sessions = moving_market
    source = custom_turnover_class(markets)(sessions, markets.US_INDICES_YF)
    # 06:30 on 12-16 in China: New York's 12-15 session has settled.
    sessions.clock.set("Asia/Shanghai", 2026, 12, 16, 6, 30)
    files = r"(indices_global_asof|tavik_hist_global)"
    source.lacking = lacking

    table = markets.get_global_indices(source, as_of_date="2026-12-15")
    figures, notes = sp500_of_the_day(table)
    assert [math.isnan(v) for v in figures] == [False, False, True, False, False, False]
    assert notes == {"tavik_gaps": ["标普500"]}
    # The raw history keeps nothing with a turnover left out of an object
    # column; one without the column keeps what the source gave.
    assert market_files(r"indices_global_asof") == []
    if lacking != "column":
        assert market_files(files) == []

    # Once the source is whole, the day's turnover, kept.
    bar = sessions.final("标普500", DAY)
    for again in [None, lacking]:
        source.lacking = again
        (_, _, turnover, *_), notes = sp500_of_the_day(
            markets.get_global_indices(source, as_of_date="2026-12-15")
        )
        assert turnover == pytest.approx(bar.amount / 1e8, abs=0.006)
        assert notes == {}
    assert market_files(r"indices_global_asof") != []


@pytest.mark.parametrize("lacking", ["none", "nan"])
def test_a_history_whose_turnover_is_left_out_of_an_object_column_is_never_kept(
    markets, moving_market, lacking
):
    sessions = moving_market
    source = custom_turnover_class(markets)(sessions, markets.US_INDICES_YF)
    sessions.clock.set("Asia/Shanghai", 2026, 12, 16, 6, 30)
    source.lacking = lacking

    def sp500(answer):
        return answer["标普500"]["成交额"].iloc[-1]

    assert pd.isna(sp500(markets.get_market_indices(10, "usa", global_provider=source)))
    assert market_files(r"history_musa") == []
    source.lacking = None
    whole = sp500(markets.get_market_indices(10, "usa", global_provider=source))
    assert whole == sessions.final("标普500", DAY).amount
    source.lacking = lacking
    assert sp500(markets.get_market_indices(10, "usa", global_provider=source)) == whole


# Monday 12-14 at 10:00 in China, the host's clock 2 days 14 hours behind
# (Friday 12-11 at 20:00): the TDX snapshot's rows are Monday's running bars,
# timed by their label only.
TDX_SNAPSHOT_ROADS = [
    lambda m: m.get_cn_indices(use_snapshot=True),
    lambda m: m.get_market_overview(use_snapshot=True)["cn_indices"],
]


@pytest.mark.parametrize("road", TDX_SNAPSHOT_ROADS, ids=["table", "overview"])
def test_a_snapshot_of_a_day_the_host_clock_has_not_reached_is_answered_not_kept(
    markets, moving_market, market_host, road
):
    from datetime import timedelta

    sessions = moving_market
    monday = date(2026, 12, 14)
    sessions.clock.set("Asia/Shanghai", 2026, 12, 14, 10, 0)
    sessions.clock.host_ahead = -timedelta(days=2, hours=14)
    table = road(markets)
    # What the source gives is answered: Monday's running price (its open).
    running = {n: round(sessions.final(n, monday).open, 2) for n in CN9}
    assert closes(table) == running
    assert set(table["时间"]) == {"2026-12-14 15:00:00"}
    assert market_files(r"(snapshot_cn|overview)") == []

    # With the clock right, after Monday's close: Monday's closes, kept.
    sessions.clock.host_ahead = timedelta(0)
    sessions.clock.set("Asia/Shanghai", 2026, 12, 14, 16, 30)
    settled = {n: round(sessions.close(n, monday), 2) for n in CN9}
    assert closes(road(markets)) == settled
    assert market_files(r"(snapshot_cn|overview)") != []


def test_a_table_the_previous_format_kept_with_a_figure_missing_is_built_again(
    markets, moving_market
):
    sessions = moving_market
    sessions.clock.set("Asia/Shanghai", 2026, 12, 16, 6, 30)
    table = markets.get_global_indices("yfinance", as_of_date="2026-12-15")
    whole = plain(table)
    # What the previous format kept of a reply without 标普500's high.
    gapped = table.assign(最高=[math.nan, *table["最高"].iloc[1:]])
    key = markets._indices_asof_cache_key(
        "indices_global_asof", markets.YFinanceIndexHistoryProvider()
    )
    payload = markets._df_dict_to_json({"data": gapped})
    payload["_tavik_cache"] = {"format": 2, "days": {"usa": "20261215"}}
    markets._save_market_cache(key, payload, date_str="20261215")

    assert (
        plain(markets.get_global_indices("yfinance", as_of_date="2026-12-15")) == whole
    )
