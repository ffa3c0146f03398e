"""The A-share market breadth of the last trading days: the push2ex limit pools
per date, and today's rising and falling counts of the whole market, from the
Shanghai and Shenzhen composite index records, once the session is over. Today
has no row before its session has traded and closed."""

import logging
from datetime import date
from typing import ClassVar

import pytest
from fixtures.sim_snapshot import EM_ULIST_PATH, advance_decline, latest_bars
from fixtures.sim_statistics import DT_POOL_PATH, SECTOR_PATH, ZT_POOL_PATH, pool_count

COLUMNS = ["日期", "上涨家数", "下跌家数", "涨停家数", "跌停家数"]
COMPOSITES = ("1.000001", "0.399001")


def market_counts(sim):
    """(rising, falling) of both markets, as the composite index records carry them."""
    counts = [
        advance_decline(secid, latest_bars(sim, secid)[1].day) for secid in COMPOSITES
    ]
    return sum(c[0] for c in counts), sum(c[1] for c in counts)


def pool_requests(sim):
    return [r for r in sim.requests if r.path in (ZT_POOL_PATH, DT_POOL_PATH)]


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
    em.today = date(2024, 1, 5)  # the composite quotes are Friday's
    return Session


def pools(day):
    return pool_count(ZT_POOL_PATH, day), pool_count(DT_POOL_PATH, day)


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
    rising, falling = market_counts(em)
    assert table.at[2, "上涨家数"] == rising and table.at[2, "下跌家数"] == falling
    assert table[["上涨家数", "下跌家数"]].isna().values.tolist() == [
        [True, True],
        [True, True],
        [False, False],
    ]

    pools_asked = pool_requests(em)
    assert [(r.get("date"), r.path, r.get("dpt")) for r in pools_asked] == [
        (d, path, "wz.ztzt")
        for d in session.dates
        for path in (ZT_POOL_PATH, DT_POOL_PATH)
    ]
    assert (
        len({r.get("_") for r in pools_asked}) == 1
        and pools_asked[0].get("_").isdigit()
    )
    assert pools_asked[0].keys == [
        "ut",
        "dpt",
        "Pageindex",
        "pagesize",
        "sort",
        "date",
        "_",
    ]
    assert pools_asked[0].get("ut") == "0c1f5b2e96a4d8170e3b6c59a2f4d081"
    # The market-wide counts come with the composite index quotes, not from
    # the boards (which count a stock once per board level).
    (counts,) = em.requests_to(EM_ULIST_PATH)
    assert em.requests[-1] == counts
    assert counts.query == (
        ("ut", "3e8a61f0c2b5d4e7a9c03f1e6b82d5a4"),
        ("fltt", "2"),
        ("invt", "2"),
        ("fields", "f12,f104,f105,f124"),
        ("secids", "1.000001,0.399001"),
    )
    assert em.requests_to(SECTOR_PATH) == []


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
    assert table.at[0, "上涨家数"] == market_counts(em)[0] and table[
        "上涨家数"
    ].isna().tolist() == [
        False,
        True,
        True,
        True,
    ]


def test_today_alone_after_the_close(markets, em, session):
    session.dates = ["20240105"]
    table = markets.get_market_breadth(1, markets.EastMoneyBreadthProvider())
    up, down = pools("20240105")
    rising, falling = market_counts(em)
    assert table.to_dict("records") == [
        {
            "日期": "2024-01-05",
            "上涨家数": rising,
            "下跌家数": falling,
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
    assert em.requests_to(EM_ULIST_PATH) == []
    assert len(pool_requests(em)) == 6


def test_only_today_during_the_session_gives_an_empty_table(markets, em, session):
    session.closed, session.dates = False, ["20240105"]
    table = markets.EastMoneyBreadthProvider().get_breadth(1)
    assert table.empty and list(table.columns) == []


def test_today_has_a_row_once_its_session_traded_and_closed(
    markets, em, session, now, host_zone
):
    # Tuesday 08:00 China time: the market counts as closed, but today has
    # not traded; the dates are counted back over weekdays.
    now(2024, 1, 9, 8, 0)
    em.today = date(2024, 1, 9)
    session.dates = ["20240105", "20240108", "20240109"]
    table = markets.EastMoneyBreadthProvider().get_breadth(3)
    assert table["日期"].tolist() == ["2024-01-05", "2024-01-08"]
    assert table["上涨家数"].isna().all() and em.requests_to(EM_ULIST_PATH) == []

    session.closed = False
    now(2024, 1, 9, 14, 59)
    table = markets.EastMoneyBreadthProvider().get_breadth(3)
    assert table["日期"].tolist() == ["2024-01-05", "2024-01-08"]

    # After the close, the counts quoted at 15:00 China time are today's in
    # whatever zone the host runs.
    session.closed = True
    now(2024, 1, 9, 15, 0)
    table = markets.EastMoneyBreadthProvider().get_breadth(3)
    assert table["日期"].tolist() == ["2024-01-05", "2024-01-08", "2024-01-09"]
    assert (table.at[2, "上涨家数"], table.at[2, "下跌家数"]) == market_counts(em)
    assert table.at[2, "涨停家数"] == pools("20240109")[0]


def test_a_weekday_holiday_has_no_row(markets, em, session, now, logs):
    # New Year's Day, a Monday, after 15:00: the composite quotes still carry
    # Friday's time and counts.
    now(2024, 1, 1, 15, 30)
    em.today = date(2023, 12, 29)
    session.dates = ["20231228", "20231229", "20240101"]
    table = markets.EastMoneyBreadthProvider().get_breadth(3)
    assert table["日期"].tolist() == ["2023-12-28", "2023-12-29"]
    assert table["上涨家数"].isna().all() and table["下跌家数"].isna().all()
    assert len(em.requests_to(EM_ULIST_PATH)) == 1
    assert logs() == []


def test_after_the_close_without_today(markets, em, session, now):
    now(2024, 1, 6, 12, 0)  # Saturday: the last dates end on Friday
    table = markets.EastMoneyBreadthProvider().get_breadth()
    assert table["上涨家数"].tolist() == [None] * 3
    assert em.requests_to(EM_ULIST_PATH) == []


def composite(code, up, down):
    return {"f12": code, "f104": up, "f105": down}


@pytest.mark.parametrize(
    "reply, rising, falling",
    [
        ({"data": {"total": 0, "diff": []}}, None, None),
        ({"data": None}, None, None),
        (None, None, None),
        # Half the market does not pass for all of it.
        ({"data": {"diff": [composite("000001", 1200, 900)]}}, None, None),
        (
            {"data": {"diff": [composite("000001", 1200, 900), {"f12": "399001"}]}},
            None,
            None,
        ),
        # A closed market's record: "-" where there is no count.
        (
            {
                "data": {
                    "diff": [composite("000001", "-", "-"), composite("399001", 5, 6)]
                }
            },
            None,
            None,
        ),
        # The second count failing keeps the first.
        (
            {
                "data": {
                    "diff": [
                        composite("399001", 1500, 1300),
                        composite("000001", 1200.0, "-"),
                    ]
                }
            },
            2700,
            None,
        ),
    ],
)
def test_unreadable_market_counts_leave_today_open(
    markets, em, session, logs, reply, rising, falling
):
    em.reply_json(EM_ULIST_PATH, reply)
    table = markets.EastMoneyBreadthProvider().get_breadth()
    assert (
        table.at[2, "上涨家数"] == rising if rising else table.at[2, "上涨家数"] is None
    )
    assert table.at[2, "下跌家数"] is falling
    assert table.at[2, "涨停家数"] == pools("20240105")[0]
    assert logs() == []


def test_failed_pool_request(markets, em, session, logs):
    em.reply_json(ZT_POOL_PATH, {"data": {"tc": 9}})
    em.http_error(DT_POOL_PATH)  # the limit-down pool of 20240103
    table = markets.EastMoneyBreadthProvider().get_breadth()
    assert (table.at[0, "涨停家数"], table.at[0, "跌停家数"]) == (9, 0)
    assert table.at[1, "跌停家数"] == pools("20240104")[1]
    (warning,) = logs(logging.WARNING)
    assert warning.startswith("Breadth 跌停家数 20240103: ")
    assert em.backoffs == [("eastmoney", 2.0)]
    assert len(pool_requests(em)) == 6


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
    em.reply_json(ZT_POOL_PATH, reply)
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
    ids=["limit", "margin", "breadth-pool", "breadth-market-counts"],
)
def test_interrupts_pass_every_guard(markets, session, monkeypatch, call, in_ranking):
    def interrupt(url, params):
        if in_ranking and "ulist" not in url:
            return {"data": {"tc": 1}}
        raise KeyboardInterrupt

    monkeypatch.setattr(markets, "_em_get", interrupt)
    with pytest.raises(KeyboardInterrupt):
        call(markets)


# --- over a market that moves -------------------------------------------------


@pytest.fixture
def moving_pools(markets, moving_market, market_simulator, monkeypatch):
    """The session market with EastMoney's limit pools on the simulator."""
    from fixtures.sim_statistics import limit_pool

    for path in (ZT_POOL_PATH, DT_POOL_PATH):
        market_simulator.add_endpoint(path, limit_pool)
    monkeypatch.setattr(markets, "_EM_PUSH2EX_ORIGIN", market_simulator.origin)
    return moving_market


@pytest.mark.parametrize(
    "holidays, moment, rows",
    [
        # National Day week, asked on the Thursday after it.
        (
            [date(2026, 10, d) for d in (1, 2, 5, 6, 7)],
            (2026, 10, 8, 16, 30),
            ["2026-09-25", "2026-09-28", "2026-09-29", "2026-09-30", "2026-10-08"],
        ),
        # Spring Festival, asked on the Wednesday after it while its session
        # runs: today's row comes after the close.
        (
            [date(2027, 2, d) for d in (8, 9, 10, 11, 12)],
            (2027, 2, 17, 14, 0),
            ["2027-02-04", "2027-02-05", "2027-02-15", "2027-02-16"],
        ),
    ],
    ids=["national-day", "spring-festival"],
)
def test_breadth_has_a_row_for_sessions_only(
    markets, moving_pools, holidays, moment, rows
):
    moving_pools.clock.holidays["cn"].update(holidays)
    moving_pools.clock.set("Asia/Shanghai", *moment)
    table = markets.get_market_breadth(5)
    assert table["日期"].tolist() == rows
    assert table["涨停家数"].tolist() == [
        pools(day.replace("-", ""))[0] for day in rows
    ]


@pytest.mark.parametrize(
    "host",
    ["Asia/Shanghai", "Pacific/Honolulu", "America/New_York", "Pacific/Kiritimati"],
)
def test_breadth_and_limit_counts_take_chinas_days_whatever_the_hosts_zone(
    markets, moving_pools, host
):
    from fixtures.host_zone import host_in

    # Wednesday 23:00 in China: Thursday already in Kiritimati, Wednesday
    # morning in Honolulu and New York.
    moving_pools.clock.set("Asia/Shanghai", 2026, 12, 16, 23, 0)
    with host_in(host):
        table = markets.get_market_breadth(3)
        counts = markets.EastMoneyLimitProvider().get_limit_counts()
    assert table["日期"].tolist() == ["2026-12-14", "2026-12-15", "2026-12-16"]
    up, down = pools("20261216")
    assert counts == {"limit_up": up, "limit_down": down}
