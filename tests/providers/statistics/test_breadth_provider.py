"""The A-share market breadth of the last trading days: the push2ex limit pools
per date, and today's rising and falling counts summed from the board ranking
once the session is over."""

import logging
from typing import ClassVar

import pandas as pd
import pytest
from fixtures.sim_statistics import (
    BOARDS,
    LIMIT_DOWN_POOL,
    LIMIT_UP_POOL,
    POOL_PATH,
    SECTOR_PATH,
    pool_count,
)

COLUMNS = ["日期", "上涨家数", "下跌家数", "涨停家数", "跌停家数"]
RISING = sum(b["f104"] for b in BOARDS)
FALLING = sum(b["f105"] for b in BOARDS)


@pytest.fixture
def session(markets, monkeypatch, em, now):
    """Scripts the trading dates and the market's state; today is Friday 2024-01-05."""

    class Session:
        dates: ClassVar[list] = ["20240103", "20240104", "20240105"]
        closed = True
        asked_days: ClassVar[list] = []
        asked_markets: ClassVar[list] = []

    def dates(n):
        Session.asked_days.append(n)
        return list(Session.dates)

    def is_market_closed(market):
        Session.asked_markets.append(market)
        return Session.closed

    Session.asked_days, Session.asked_markets = [], []
    monkeypatch.setattr(markets, "_get_recent_trading_dates", dates)
    monkeypatch.setattr(markets, "is_market_closed", is_market_closed)
    now(2024, 1, 5, 15, 30)
    return Session


def pools(day):
    return pool_count(LIMIT_UP_POOL, day), pool_count(LIMIT_DOWN_POOL, day)


def test_after_the_close(markets, em, session):
    provider = markets.EastMoneyBreadthProvider()
    assert isinstance(provider, markets.MarketBreadthProvider)
    table = provider.get_breadth()

    assert session.asked_days == [5] and session.asked_markets == ["cn"]
    assert list(table.columns) == COLUMNS
    assert list(table.index) == [0, 1, 2]
    assert table["日期"].tolist() == ["2024-01-03", "2024-01-04", "2024-01-05"]
    assert [(r[3], r[4]) for r in table.itertuples(index=False)] == [
        pools(d) for d in session.dates
    ]
    # Only today has counts; the other rows' None shows as a missing value.
    assert table.at[2, "上涨家数"] == RISING and table.at[2, "下跌家数"] == FALLING
    assert table[["上涨家数", "下跌家数"]].isna().values.tolist() == [
        [True, True],
        [True, True],
        [False, False],
    ]

    pool_requests = em.requests_to(POOL_PATH)
    assert [(r.get("date"), r.get("dpt")) for r in pool_requests] == [
        (d, pool) for d in session.dates for pool in (LIMIT_UP_POOL, LIMIT_DOWN_POOL)
    ]
    assert (
        len({r.get("_") for r in pool_requests}) == 1
        and pool_requests[0].get("_").isdigit()
    )
    assert pool_requests[0].keys == [
        "ut",
        "dpt",
        "Pageindex",
        "pagesize",
        "sort",
        "date",
        "_",
    ]
    assert pool_requests[0].get("ut") == "0c1f5b2e96a4d8170e3b6c59a2f4d081"
    assert len(em.requests_to(SECTOR_PATH)) == 1
    assert em.requests[-1].path == SECTOR_PATH


def test_rows_follow_the_date_list(markets, em, session):
    session.dates = ["20240105", "20240104", "20240103", "20240102"]
    table = markets.EastMoneyBreadthProvider().get_breadth(4)
    assert session.asked_days == [4]
    assert table["日期"].tolist() == [
        "2024-01-05",
        "2024-01-04",
        "2024-01-03",
        "2024-01-02",
    ]
    assert table.at[0, "上涨家数"] == RISING and table["上涨家数"].isna().tolist() == [
        False,
        True,
        True,
        True,
    ]


def test_today_alone_after_the_close(markets, em, session):
    session.dates = ["20240105"]
    table = markets.EastMoneyBreadthProvider().get_breadth(1)
    up, down = pools("20240105")
    assert table.to_dict("records") == [
        {
            "日期": "2024-01-05",
            "上涨家数": RISING,
            "下跌家数": FALLING,
            "涨停家数": up,
            "跌停家数": down,
        }
    ]
    assert table["上涨家数"].dtype == "int64" and table["下跌家数"].dtype == "int64"


def test_during_the_session_today_is_left_out(markets, em, session):
    session.closed = False
    table = markets.EastMoneyBreadthProvider().get_breadth()
    assert table["日期"].tolist() == ["2024-01-03", "2024-01-04"]
    assert table["上涨家数"].tolist() == [None, None] and table[
        "下跌家数"
    ].tolist() == [None, None]
    assert em.requests_to(SECTOR_PATH) == []
    assert len(em.requests_to(POOL_PATH)) == 6


def test_only_today_during_the_session_gives_an_empty_table(markets, em, session):
    session.closed, session.dates = False, ["20240105"]
    table = markets.EastMoneyBreadthProvider().get_breadth(1)
    assert table.empty and list(table.columns) == []


def test_after_the_close_without_today(markets, em, session, now):
    now(2024, 1, 6, 12, 0)  # Saturday: the last dates end on Friday
    table = markets.EastMoneyBreadthProvider().get_breadth()
    assert table["上涨家数"].tolist() == [None] * 3
    assert em.requests_to(SECTOR_PATH) == []


@pytest.mark.parametrize(
    "sector_reply, rising, falling",
    [
        ({"data": {"diff": []}}, None, None),  # the ranking's empty-list error
        (
            {"data": {"diff": [{"f104": 5, "f105": "-"}]}},
            None,
            None,
        ),  # a count that is no number
        (None, None, None),
    ],
)
def test_failed_ranking_leaves_today_open(
    markets, em, session, logs, sector_reply, rising, falling
):
    em.reply_json(SECTOR_PATH, sector_reply)
    table = markets.EastMoneyBreadthProvider().get_breadth()
    assert table.at[2, "上涨家数"] is rising and table.at[2, "下跌家数"] is falling
    assert table.at[2, "涨停家数"] == pools("20240105")[0]
    assert logs() == []


def test_second_sum_failing_keeps_the_first(markets, session, monkeypatch, em):
    class Ranking:
        def get_sectors(self):
            return pd.DataFrame({"上涨家数": [3, 4]})  # no 下跌家数

    monkeypatch.setattr(markets, "EastMoneySectorProvider", Ranking)
    table = markets.EastMoneyBreadthProvider().get_breadth()
    assert table.at[2, "上涨家数"] == 7 and table.at[2, "下跌家数"] is None


def test_failed_pool_request(markets, em, session, logs):
    em.reply_json(POOL_PATH, {"data": {"tc": 9}})
    em.http_error(POOL_PATH)  # the limit-down pool of 20240103
    table = markets.EastMoneyBreadthProvider().get_breadth()
    assert (table.at[0, "涨停家数"], table.at[0, "跌停家数"]) == (9, 0)
    assert table.at[1, "跌停家数"] == pools("20240104")[1]
    (warning,) = logs(logging.WARNING)
    assert warning.startswith("Breadth 跌停家数 20240103: ")
    assert em.backoffs == [("eastmoney", 2.0)]
    assert len(em.requests_to(POOL_PATH)) == 6


@pytest.mark.parametrize(
    "reply, warned",
    [
        (None, True),
        ({"data": "x"}, True),
        ({"data": None}, False),
        ({"data": {}}, False),
        ({"data": {"tc": None}}, False),
    ],
)
def test_unreadable_pool_replies_count_zero(markets, em, session, logs, reply, warned):
    em.reply_json(POOL_PATH, reply)
    table = markets.EastMoneyBreadthProvider().get_breadth()
    assert table.at[0, "涨停家数"] == 0
    assert len(logs(logging.WARNING)) == warned
    assert em.backoffs == []


def test_no_dates(markets, em, session):
    session.dates = []
    table = markets.EastMoneyBreadthProvider().get_breadth(0)
    assert table.empty and list(table.columns) == []
    assert em.requests == [] and session.asked_markets == []


@pytest.mark.parametrize("days, asked", [(3, 3), (3.9, 3), (True, 1)])
def test_days_are_whole_numbers(markets, session, days, asked):
    session.dates = []
    markets.EastMoneyBreadthProvider().get_breadth(days)
    assert session.asked_days == [asked] and type(session.asked_days[0]) is int


def test_days_that_are_no_number(markets, session):
    with pytest.raises(TypeError) as raised:
        markets.EastMoneyBreadthProvider().get_breadth("5")
    assert (
        str(raised.value)
        == "Argument 'days' has incorrect type (expected int, got str)"
    )
    assert session.asked_days == []


def test_errors_of_the_date_list_and_the_market_state_reach_the_caller(
    markets, em, session, monkeypatch
):
    def broken(market):
        raise LookupError("no calendar")

    monkeypatch.setattr(markets, "is_market_closed", broken)
    with pytest.raises(LookupError, match="^no calendar$"):
        markets.EastMoneyBreadthProvider().get_breadth()


@pytest.mark.parametrize(
    "call, in_ranking",
    [
        (lambda m: m.EastMoneyLimitProvider().get_limit_counts(), False),
        (lambda m: m.EastMoneyMarginProvider().get_margin(), False),
        (lambda m: m.EastMoneyBreadthProvider().get_breadth(), False),
        (lambda m: m.EastMoneyBreadthProvider().get_breadth(), True),
    ],
    ids=["limit", "margin", "breadth-pool", "breadth-ranking"],
)
def test_interrupts_pass_every_guard(markets, session, monkeypatch, call, in_ranking):
    def interrupt(*args):
        raise KeyboardInterrupt

    if in_ranking:
        monkeypatch.setattr(markets, "EastMoneySectorProvider", interrupt)
        monkeypatch.setattr(markets, "_em_get", lambda url, params: {"data": {"tc": 1}})
    else:
        monkeypatch.setattr(markets, "_em_get", interrupt)
    with pytest.raises(KeyboardInterrupt):
        call(markets)
