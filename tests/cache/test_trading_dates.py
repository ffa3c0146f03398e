"""Recent A-share trading dates: the sessions of EastMoney's K-lines of the
Shanghai composite, or a weekday count-back from China's today to the
calendar's logical day when EastMoney fails or answers short. EastMoney is
replaced by a scripted `_em_klines`."""

from typing import ClassVar

import pytest


def kline(day):
    return f"{day},2950.1,2960.2,2970.3,2940.4,1,2,3,0.5,4,5"


SEVEN = [
    kline(d)
    for d in (
        "2023-12-28",
        "2023-12-29",
        "2024-01-02",
        "2024-01-03",
        "2024-01-04",
        "2024-01-05",
        "2024-01-08",
    )
]


@pytest.fixture
def em(monkeypatch, markets):
    """Scripts `_em_klines`: a list to answer, or an exception to raise."""

    class Script:
        answer = SEVEN
        calls: ClassVar[list] = []

        def __call__(self, secid, want):
            self.calls.append((secid, want))
            if isinstance(self.answer, Exception):
                raise self.answer
            return self.answer

    script = Script()
    script.calls = []
    monkeypatch.setattr(markets, "_em_klines", script, raising=False)
    return script


@pytest.fixture
def calendar(monkeypatch, markets):
    """The logical day of the A-share calendar: `calendar.day = "YYYYMMDD"`."""

    class Calendar:
        day = "20240105"

    monkeypatch.setattr(markets, "get_logical_date", lambda market="cn": Calendar.day)
    return Calendar


@pytest.mark.parametrize(
    "today", [(2024, 1, 8, 9, 30), (2024, 1, 3, 20, 0), (2024, 1, 6, 12, 0)]
)  # Monday, Wednesday, Saturday
def test_every_day_takes_the_composites_sessions_oldest_first(
    markets, clock, em, records, today
):
    clock.set(*today)
    assert markets._get_recent_trading_dates() == [
        "20240102",
        "20240103",
        "20240104",
        "20240105",
        "20240108",
    ]
    assert markets._get_recent_trading_dates(n=7)[0] == "20231228"
    assert em.calls == [("1.000001", 5), ("1.000001", 7)]
    assert records() == []


COUNT_BACK = [
    # today, the calendar's logical day, n, dates (newest first)
    # 1 January is a weekday holiday before the logical day: it still counts.
    (
        (2024, 1, 3, 9, 0),
        "20240103",
        5,
        ["20240103", "20240102", "20240101", "20231229", "20231228"],
    ),
    ((2024, 1, 6, 12, 0), "20240105", 2, ["20240105", "20240104"]),  # Saturday
    ((2024, 1, 7, 12, 0), "20240105", 1, ["20240105"]),  # Sunday
    # Before Wednesday's open, and a holiday week of the calendar: the days
    # after its logical day have had no session.
    ((2024, 1, 3, 9, 0), "20240102", 2, ["20240102", "20240101"]),
    ((2024, 1, 5, 16, 0), "20240102", 2, ["20240102", "20240101"]),
    ((2024, 1, 3, 9, 0), "20240103", 2.9, ["20240103", "20240102"]),  # truncated
]


@pytest.mark.parametrize("today, logical, n, expected", COUNT_BACK)
def test_without_eastmoney_weekdays_are_counted_back_to_the_calendars_day(
    markets, clock, em, calendar, today, logical, n, expected
):
    clock.set(*today)
    calendar.day = logical
    em.answer = ConnectionError("eastmoney unreachable")
    assert markets._get_recent_trading_dates(n) == expected


@pytest.mark.parametrize(
    "answer, warned",
    [
        (ConnectionError("eastmoney unreachable"), True),
        ([b"2024-01-05,1,2,3,4"] * 5, True),  # not text
        (None, True),
        (SEVEN[:3], False),  # a short answer is no failure
        ([], False),
    ],
)
def test_a_failing_or_short_answer_falls_back_to_the_count_back(
    markets, clock, em, calendar, records, answer, warned
):
    clock.set(2024, 1, 5, 15, 30)
    em.answer = answer
    assert markets._get_recent_trading_dates(5) == [
        "20240105",
        "20240104",
        "20240103",
        "20240102",
        "20240101",
    ]
    assert len(em.calls) == 1
    logged = records()
    if warned:
        ((level, msg, args),) = logged
        assert (level, msg) == ("WARNING", "_get_recent_trading_dates API failed: %s")
        if isinstance(answer, Exception):
            assert args == (answer,)
    else:
        assert logged == []


def test_nothing_wanted_asks_nobody(markets, clock, em):
    clock.set(2024, 1, 8, 10, 0)
    assert markets._get_recent_trading_dates(0) == []
    assert markets._get_recent_trading_dates(-3) == []
    assert em.calls == []


def test_signature_and_argument_check(markets, clock, em):
    import inspect

    fn = markets._get_recent_trading_dates
    assert str(inspect.signature(fn)) == "(n: 'int' = 5) -> 'List[str]'"
    assert fn.__doc__ == "从上证指数 K 线反推最近 n 个交易日 (YYYYMMDD)。"
    with pytest.raises(
        TypeError, match=r"^Argument 'n' has incorrect type \(expected int, got str\)"
    ):
        fn("5")
    assert em.calls == []


def test_the_kline_endpoint_of_the_simulator_is_read(
    markets, clock, monkeypatch, market_simulator
):
    from datetime import date

    from fixtures.simulator import EM_KLINE_PATH

    monkeypatch.setattr(markets, "_EM_KLINE_URL", market_simulator.url(EM_KLINE_PATH))
    market_simulator.today = date(2024, 1, 8)
    clock.set(2024, 1, 8, 9, 30)
    assert markets._get_recent_trading_dates(3) == ["20240104", "20240105", "20240108"]
    (request,) = market_simulator.requests_to(EM_KLINE_PATH)
    assert request.get("secid") == "1.000001"
