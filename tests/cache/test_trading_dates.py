"""Recent A-share trading dates: EastMoney's K-lines of the Shanghai composite on
Mondays and Fridays, a weekday count-back otherwise or when EastMoney fails or
answers short. EastMoney is replaced by a scripted `_em_klines`."""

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


COUNT_BACK = [
    # today, n, dates (newest first; 1 January is a weekday holiday and still counts)
    (
        (2024, 1, 3, 9, 0),
        5,
        ["20240103", "20240102", "20240101", "20231229", "20231228"],
    ),  # Wednesday
    ((2024, 1, 4, 23, 59), 2, ["20240104", "20240103"]),  # Thursday
    ((2024, 1, 2, 0, 0), 1, ["20240102"]),  # Tuesday
    (
        (2024, 1, 6, 12, 0),
        5,
        ["20240105", "20240104", "20240103", "20240102", "20240101"],
    ),  # Saturday
    ((2024, 1, 7, 12, 0), 1, ["20240105"]),  # Sunday
    ((2024, 1, 3, 9, 0), 0, []),
    ((2024, 1, 3, 9, 0), 2.9, ["20240103", "20240102"]),  # numbers are truncated
]


@pytest.mark.parametrize("today, n, expected", COUNT_BACK)
def test_count_back_from_tuesday_to_sunday_asks_nobody(
    markets, clock, em, records, today, n, expected
):
    clock.set(*today)
    assert markets._get_recent_trading_dates(n) == expected
    assert em.calls == [] and records() == []


@pytest.mark.parametrize(
    "today", [(2024, 1, 8, 9, 30), (2024, 1, 5, 20, 0)]
)  # Monday, Friday
def test_monday_and_friday_take_eastmoney_oldest_first(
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
def test_friday_falls_back_to_the_count_back(
    markets, clock, em, records, answer, warned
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


def test_nothing_wanted_asks_nobody_on_a_monday(markets, clock, em):
    clock.set(2024, 1, 8, 10, 0)
    assert markets._get_recent_trading_dates(0) == []
    assert markets._get_recent_trading_dates(-3) == []
    assert em.calls == []


def test_signature_and_argument_check(markets, clock, em):
    import inspect

    fn = markets._get_recent_trading_dates
    assert str(inspect.signature(fn)) == "(n: 'int' = 5) -> 'List[str]'"
    assert (
        fn.__doc__
        == "从上证指数 K 线反推最近 n 个交易日 (YYYYMMDD)。按用户要求，仅在周一/周五请求 API。"
    )
    with pytest.raises(
        TypeError, match=r"^Argument 'n' has incorrect type \(expected int, got str\)"
    ):
        fn("5")
    assert em.calls == []


def test_monday_reads_the_kline_endpoint_of_the_simulator(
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
