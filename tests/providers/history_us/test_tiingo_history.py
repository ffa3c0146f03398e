"""TiingoIndexHistoryProvider: fund prices from tavik.core's Tiingo call turned
into index history frames. The Tiingo call is faked on the module's bound name."""

import logging
import math
from datetime import datetime

import pandas as pd
import pytest

COLUMNS = ["日期", "开盘", "最高", "最低", "收盘价", "涨跌幅%", "成交额"]
DEFAULT_NAMES = ["标普500", "纳斯达克", "道琼斯"]


def bar(day, **fields):
    return {"date": f"2024-01-{day:02d}T00:00:00.000Z", **fields}


def closes(n, first=100.0):
    """n ascending daily records with raw closes only."""
    return [bar(2 + i, close=first + i) for i in range(n)]


def frame(*rows):
    return pd.DataFrame([dict(zip(COLUMNS, row)) for row in rows], columns=COLUMNS)


@pytest.fixture
def tiingo(monkeypatch, markets):
    """The Tiingo call with a reply (or an exception) per symbol, and the calls
    it got; the local clock stands at 2024-03-05 22:30."""

    class FakeDatetime(datetime):
        @classmethod
        def now(cls, tz=None):
            return cls(2024, 3, 5, 22, 30)

    class Fetch:
        def __init__(self):
            self.replies = {}
            self.calls = []

        def __call__(self, symbol, start, end):
            self.calls.append((symbol, start, end))
            reply = self.replies.get(symbol)
            if isinstance(reply, BaseException):
                raise reply
            return reply

    fetch = Fetch()
    monkeypatch.setattr(markets, "datetime", FakeDatetime)
    monkeypatch.setattr(markets, "fetch_daily_prices_json", fetch)
    return fetch


def test_adjusted_fund_prices_become_index_history(markets, tiingo, logs):
    # Raw values are twice the adjusted ones, so a wrong pick shows.
    def adjusted(day, close, open_, high, low, volume):
        return bar(
            day,
            close=2 * close,
            open=2 * open_,
            high=2 * high,
            low=2 * low,
            volume=2 * volume,
            adjClose=close,
            adjOpen=open_,
            adjHigh=high,
            adjLow=low,
            adjVolume=volume,
        )

    spy = [adjusted(d, 150.0 + d, 150.0, 151.0, 149.0, 1.0) for d in range(2, 13)]
    spy += [
        adjusted(13, 200.0, 199.0, 201.0, 198.0, 10.0),
        adjusted(14, 202.0, 200.675, 203.125, 199.5, 1000.0),
        adjusted(15, 201.0, 202.5, 202.5, 200.0, 1000.5),
        adjusted(16, 205.02, 201.0, 206.0, 200.5, 3.0),
    ]
    tiingo.replies = {"SPY": spy, "QQQ": closes(3), "DIA": closes(5, first=50.0)}

    result = markets.TiingoIndexHistoryProvider().get_history(3)

    assert tiingo.calls == [
        (s, "2024-01-17", "2024-03-05") for s in ("SPY", "QQQ", "DIA")
    ]
    assert list(result) == DEFAULT_NAMES
    # The oldest row's change is against 01-13, a bar not in the frame.
    pd.testing.assert_frame_equal(
        result["标普500"],
        frame(
            ("2024-01-14", 200.68, 203.12, 199.5, 202.0, 1.0, 202000.0),
            (
                "2024-01-15",
                202.5,
                202.5,
                200.0,
                201.0,
                -0.5,
                201100.0,
            ),  # 201100.5 to even
            ("2024-01-16", 201.0, 206.0, 200.5, 205.02, 2.0, 615.0),
        ),
    )
    assert result["纳斯达克"]["日期"].tolist() == ["2024-01-03", "2024-01-04"]
    assert result["道琼斯"]["收盘价"].tolist() == [52.0, 53.0, 54.0]
    assert logs(logging.WARNING) == []


PREV = {"close": 100.0}


@pytest.mark.parametrize(
    "first, second, expected",
    [
        pytest.param(
            {"close": 100.0, "adjClose": 0},
            {
                "adjClose": 0,
                "close": 120.0,
                "adjOpen": 0,
                "open": 118.0,
                "adjVolume": 0,
                "volume": 5,
            },
            (118.0, math.nan, math.nan, 120.0, 20.0, 600.0),
            id="adjusted-zero-uses-raw",
        ),
        pytest.param(
            PREV,
            {"close": 120.0, "open": 119.0, "high": 121.0, "low": 118.0, "volume": 3},
            (119.0, 121.0, 118.0, 120.0, 20.0, 360.0),
            id="raw-only",
        ),
        pytest.param(
            PREV,
            {"close": 120.0},
            # no figure stands in for another: NaN
            (math.nan, math.nan, math.nan, 120.0, 20.0, math.nan),
            id="close-only",
        ),
        # A record without the adjusted values that the other record has gets NaN
        # cells there; a NaN counts as a value and is used, never the raw field.
        pytest.param(
            {"close": 100.0, "adjClose": 50.0, "adjOpen": 49.0, "adjVolume": 2.0},
            {"close": 120.0, "open": 119.0, "volume": 1.0, "adjClose": None},
            (math.nan,) * 6,
            id="nan-adjusted-is-used",
        ),
        pytest.param(
            {"close": 2.5, "adjClose": 0},
            {"adjClose": 2.675, "adjOpen": 1.125, "adjVolume": 0.5, "close": 9.0},
            (1.12, math.nan, math.nan, 2.67, 7.0, 1.0),
            id="round-half-even",
        ),
        pytest.param(
            {"close": 0.0},
            {"close": 5.0},
            # nothing to measure against: the change is unknown
            (math.nan, math.nan, math.nan, 5.0, math.nan, math.nan),
            id="zero-previous-close",
        ),
    ],
)
def test_field_choice(markets, tiingo, first, second, expected):
    tiingo.replies["SPY"] = [bar(2, **first), bar(3, **second)]
    result = markets.TiingoIndexHistoryProvider([("SPY", "标普500")]).get_history()
    pd.testing.assert_frame_equal(result["标普500"], frame(("2024-01-03", *expected)))
    # A day with a figure missing is noted: answered, never stored as final.
    whole = not any(math.isnan(v) for v in expected)
    assert result["标普500"].attrs == ({} if whole else {"tavik_gaps": ["2024-01-03"]})


def test_dates_keep_their_own_zone_and_any_order(markets, tiingo):
    records = [
        {"date": "2024-01-04T23:30:00-05:00", "close": 103.0},  # 2024-01-05 in UTC
        {"date": "2024-01-02", "close": 101.0},
        {"date": "2024-01-05T00:00:00.000Z", "close": 104.0},
        {"date": "2024-01-03T09:30:00+08:00", "close": 102.0},
    ]
    tiingo.replies = {"SPY": records, "QQQ": list(reversed(records))}
    result = markets.TiingoIndexHistoryProvider(
        [("SPY", "a"), ("QQQ", "b")]
    ).get_history()

    assert result["a"]["日期"].tolist() == ["2024-01-03", "2024-01-04", "2024-01-05"]
    assert result["a"]["收盘价"].tolist() == [102.0, 103.0, 104.0]
    pd.testing.assert_frame_equal(result["a"], result["b"])


@pytest.mark.parametrize(
    "days, n, start, rows",
    [
        (10, 2, "2024-01-10", 1),
        (1, 6, "2024-01-19", 1),
        (2.9, 6, "2024-01-18", 2),
        (0, 6, "2024-01-20", 0),
        (-3, 6, "2024-01-20", 0),
    ],
)
def test_days_bound_the_window_and_the_rows(markets, tiingo, days, n, start, rows):
    tiingo.replies["SPY"] = closes(n)
    result = markets.TiingoIndexHistoryProvider([("SPY", "标普500")]).get_history(days)

    assert tiingo.calls == [("SPY", start, "2024-03-05")]
    got = result["标普500"]
    assert len(got) == rows
    assert list(got.index) == list(range(rows))
    if rows:
        assert got["收盘价"].iloc[-1] == 100.0 + n - 1
    else:
        assert list(got.columns) == []


def test_days_must_be_a_number(markets, tiingo):
    with pytest.raises(
        TypeError,
        match=r"^Argument 'days' has incorrect type \(expected int, got str\)$",
    ):
        markets.TiingoIndexHistoryProvider().get_history("3")
    assert tiingo.calls == []


@pytest.mark.parametrize(
    "reply, warning",
    [
        (None, None),
        ([], None),
        (closes(1), None),
        ([{"close": 1.0}, {"close": 2.0}], "'date'"),
        ([bar(2, adjClose=1.0), bar(3, adjClose=0)], "'close'"),
        (
            [bar(2, close=1.0), bar(3, close="n/a")],
            "could not convert string to float: 'n/a'",
        ),
        ([bar(2, close=1.0), {"date": None, "close": 2.0}], "invalid date: None"),
        (ConnectionError("Tiingo unreachable"), "Tiingo unreachable"),
    ],
)
def test_unusable_replies_fail_the_index(markets, tiingo, logs, reply, warning):
    tiingo.replies["SPY"] = reply
    with pytest.raises(
        RuntimeError, match=r"^TiingoIndexHistoryProvider: 指数查询失败$"
    ):
        markets.TiingoIndexHistoryProvider([("SPY", "标普500")]).get_history()
    assert logs(logging.WARNING) == (
        [f"TiingoIndexHistory 标普500: {warning}"] if warning else []
    )


def test_a_failed_index_is_left_out(markets, tiingo, logs):
    tiingo.replies = {"SPY": RuntimeError("429 Too Many Requests"), "DIA": closes(3)}
    result = markets.TiingoIndexHistoryProvider().get_history()

    assert list(result) == ["道琼斯"]
    assert logs(logging.WARNING) == [
        "TiingoIndexHistory 标普500: 429 Too Many Requests"
    ]
    assert [c[0] for c in tiingo.calls] == ["SPY", "QQQ", "DIA"]


def test_only_exceptions_are_caught(markets, tiingo):
    tiingo.replies["SPY"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        markets.TiingoIndexHistoryProvider().get_history()
    assert len(tiingo.calls) == 1


def test_index_list(markets, tiingo):
    provider = markets.TiingoIndexHistoryProvider([])
    assert provider.indices is markets.TiingoIndexHistoryProvider._DEFAULT
    assert provider.indices == [
        ("SPY", "标普500"),
        ("QQQ", "纳斯达克"),
        ("DIA", "道琼斯"),
    ]
    assert provider.indices is not markets.US_ETF_PROXIES
    own = [("SPY", "x")]
    assert markets.TiingoIndexHistoryProvider(own).indices is own

    # A repeated display name keeps its first place and the later frame; a
    # later failure of it leaves the earlier frame.
    tiingo.replies = {"SPY": closes(2), "QQQ": closes(3), "DIA": closes(2, first=7.0)}
    indices = [("SPY", "a"), ("QQQ", "b"), ("DIA", "a"), ("IWM", "b")]
    result = markets.TiingoIndexHistoryProvider(indices).get_history()
    assert list(result) == ["a", "b"]
    assert result["a"]["收盘价"].tolist() == [8.0]
    assert result["b"]["收盘价"].tolist() == [101.0, 102.0]

    # A malformed row ends the call, whatever came before it.
    with pytest.raises(ValueError, match="not enough values to unpack"):
        markets.TiingoIndexHistoryProvider([("SPY", "a"), ("QQQ",)]).get_history()


@pytest.mark.parametrize(
    "host, new_york, window",
    [
        # 03-06 in Kiritimati, 03-05 in Honolulu.
        ("Pacific/Kiritimati", (2024, 3, 5, 22, 30), ("2024-01-20", "2024-03-05")),
        ("Pacific/Honolulu", (2024, 3, 6, 0, 30), ("2024-01-21", "2024-03-06")),
    ],
)
def test_the_window_ends_on_new_yorks_today_whatever_the_hosts_zone(
    markets, monkeypatch, tiingo, host, new_york, window
):
    from fixtures.clock import MarketClock, install_market_clock
    from fixtures.host_zone import host_in

    install_market_clock(
        monkeypatch, markets, MarketClock("America/New_York", *new_york)
    )
    tiingo.replies["SPY"] = closes(2)
    with host_in(host):
        markets.TiingoIndexHistoryProvider([("SPY", "标普500")]).get_history(0)
    assert tiingo.calls == [("SPY", *window)]


@pytest.mark.parametrize(
    "new_york, last",
    [((2024, 5, 10, 10, 30), "2024-05-09"), ((2024, 5, 10, 16, 30), "2024-05-10")],
    ids=["session running", "after the close"],
)
def test_the_running_us_session_is_left_out(
    markets, tiingo, monkeypatch, host_zone, new_york, last
):
    from fixtures.clock import MarketClock, install_market_clock

    install_market_clock(
        monkeypatch, markets, MarketClock("America/New_York", *new_york)
    )
    for symbol in ("SPY", "QQQ", "DIA"):
        tiingo.replies[symbol] = [
            {"date": f"2024-05-{d:02d}T00:00:00.000Z", "close": 100.0 + d}
            for d in (6, 7, 8, 9, 10)
        ]
    result = markets.TiingoIndexHistoryProvider().get_history(10)
    assert {n: f["日期"].iloc[-1] for n, f in result.items()} == {
        n: last for n in DEFAULT_NAMES
    }
