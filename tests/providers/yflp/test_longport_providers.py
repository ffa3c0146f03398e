"""The LongPort index snapshot and index history providers over a scripted
quote context (see conftest.py). The SDK hands its epochs back as naive
datetimes of the host's zone (`hk_time`); Hong Kong candles are stamped at
midnight Hong Kong time."""

import logging
import math
from collections import Counter
from datetime import UTC, date, datetime, timedelta
from decimal import Decimal
from types import SimpleNamespace

import numpy as np
import pytest
from fixtures.chains import chain_of
from fixtures.host_zone import hk_time
from fixtures.longport import weekdays
from longport.openapi import AdjustType, Period

SNAPSHOT_COLUMNS = [
    "名称",
    "代码",
    "最新价",
    "涨跌额",
    "涨跌幅%",
    "今开",
    "最高",
    "最低",
    "成交额(亿)",
    "时间",
]
HISTORY_COLUMNS = ["日期", "开盘", "最高", "最低", "收盘价", "涨跌幅%", "成交额"]


def quote(symbol, last, /, **fields):
    values = {
        "symbol": symbol,
        "last_done": last if isinstance(last, str) else Decimal(str(last)),
        "prev_close": Decimal(100),
        "open": Decimal("101.125"),
        "high": Decimal(110),
        "low": Decimal(99),
        "turnover": Decimal(12345678900),
        "timestamp": hk_time(2024, 5, 10, 16, 8, 0),
    }
    values.update(fields)
    return SimpleNamespace(**{k: v for k, v in values.items() if v is not ...})


# --- LongPortIndexProvider ----------------------------------------------------------


def test_snapshot_rows_follow_the_reply(markets, longport, events):
    longport.quotes = [
        quote("HSTECH.HK", 3700.555),
        quote("HSI.HK", 18963.68, prev_close=Decimal(18500)),
    ]

    table = markets.LongPortIndexProvider().get_indices()

    assert list(table.columns) == SNAPSHOT_COLUMNS
    assert table.to_dict("records") == [
        {
            "名称": "恒生科技指数",
            "代码": "HSTECH.HK",
            "最新价": 3700.55,
            "涨跌额": 3600.55,
            "涨跌幅%": 3600.55,
            "今开": 101.12,
            "最高": 110.0,
            "最低": 99.0,
            "成交额(亿)": 123.46,
            "时间": "2024-05-10 16:08:00",
        },
        {
            "名称": "恒生指数",
            "代码": "HSI.HK",
            "最新价": 18963.68,
            "涨跌额": 463.68,
            "涨跌幅%": 2.51,
            "今开": 101.12,
            "最高": 110.0,
            "最低": 99.0,
            "成交额(亿)": 123.46,
            "时间": "2024-05-10 16:08:00",
        },
    ]
    # One batch request for every configured symbol, paced on its own.
    assert events == [
        ("enter", "longport"),
        ("quote", (["HSI.HK", "HSTECH.HK"],), {}),
        ("exit", "longport"),
    ]


@pytest.mark.parametrize(
    "fields, column, expected",
    [
        # Without a previous close the change is unknown, never 0.0.
        ({"prev_close": 0}, ("涨跌额", "涨跌幅%"), (math.nan, math.nan)),
        ({"prev_close": ...}, ("涨跌额", "涨跌幅%"), (math.nan, math.nan)),
        ({"prev_close": None}, ("涨跌额", "涨跌幅%"), (math.nan, math.nan)),
        ({"prev_close": ..., "pre_close": 10}, ("涨跌额", "涨跌幅%"), (2.35, 23.45)),
        # A figure the service left empty is missing, never 0.0 or an error.
        ({"turnover": None}, ("成交额(亿)",), (math.nan,)),
        ({"turnover": 0}, ("成交额(亿)",), (0.0,)),
        (
            {"open": None, "low": None},
            ("今开", "最高", "最低"),
            (math.nan, 110.0, math.nan),
        ),
        ({"last_done": None}, ("最新价", "涨跌额"), (math.nan, math.nan)),
        ({"timestamp": ..., "updated_at": None}, ("时间",), ("2024-05-10 11:30:00",)),
        (
            {"timestamp": ..., "updated_at": hk_time(2024, 5, 9, 9, 30)},
            ("时间",),
            ("2024-05-09 09:30:00",),
        ),
        ({"symbol": "HSCEI.HK"}, ("名称",), ("HSCEI.HK",)),
    ],
)
def test_snapshot_quote_fields(markets, longport, clock, fields, column, expected):
    longport.quotes = [quote("HSI.HK", 12.345, **fields)]
    table = markets.LongPortIndexProvider().get_indices()
    np.testing.assert_equal(tuple(table.loc[0, list(column)]), expected)
    # ... and noted, so that the answer is never stored as final; a quote
    # without a time of its own is timed by the host's clock, and noted so.
    unknown = any(isinstance(v, float) and math.isnan(v) for v in expected)
    untimed = fields.get("timestamp") is ... and not fields.get("updated_at")
    assert table.attrs == ({"tavik_gaps": ["恒生指数"]} if unknown else {}) | (
        {"tavik_untimed": ["恒生指数"]} if untimed else {}
    )


def test_one_quote_without_a_previous_close_costs_no_other_index(markets, longport):
    longport.quotes = [
        quote("HSI.HK", 18963.68, prev_close=None),
        quote("HSTECH.HK", 3700.555, prev_close=Decimal(3600)),
    ]
    table = markets.LongPortIndexProvider().get_indices()
    np.testing.assert_equal(
        table[["名称", "最新价", "涨跌额"]].values.tolist(),
        [["恒生指数", 18963.68, math.nan], ["恒生科技指数", 3700.55, 100.55]],
    )
    assert table.attrs == {"tavik_gaps": ["恒生指数"]}


def test_snapshot_configured_names_and_missing_indices(markets, longport, logs):
    rows = [("HSI.HK", "恒指"), ("HSTECH.HK", "科指"), ("HSI.HK", "恒生指数")]
    longport.quotes = [quote("HSI.HK", 1.0)]
    table = markets.LongPortIndexProvider(rows).get_indices()
    assert table["名称"].tolist() == ["恒生指数"]
    assert longport.events[1][1] == (["HSI.HK", "HSTECH.HK", "HSI.HK"],)
    assert logs() == []

    longport.quotes = []
    table = markets.LongPortIndexProvider().get_indices()
    assert table.shape == (0, 0)


@pytest.mark.parametrize(
    "reply, text",
    [
        (ConnectionError("socket closed"), "socket closed"),
        (
            [quote("HSI.HK", 1.0), quote("HSTECH.HK", 1.0, timestamp=None)],
            "'NoneType' object cannot be interpreted as an integer",
        ),
        ([quote("HSI.HK", "n/a")], "could not convert string to float: 'n/a'"),
        (
            [quote("HSI.HK", 1.0, high=...)],
            "'types.SimpleNamespace' object has no attribute 'high'",
        ),
    ],
)
def test_snapshot_failure_fails_the_whole_call(markets, longport, logs, reply, text):
    longport.quotes = reply
    with pytest.raises(RuntimeError) as caught:
        markets.LongPortIndexProvider().get_indices()
    assert str(caught.value) == f"LongPortIndexProvider: {text}"
    assert caught.value.__context__ is not None
    assert logs(logging.WARNING) == [f"LongPortIndexProvider fail: {text}"]


@pytest.mark.parametrize(
    "inside_except", [False, True], ids=["outside-except", "inside-except"]
)
def test_snapshot_failure_chains_as_a_def_does(markets, longport, inside_except):
    def as_a_def():
        try:
            raise ConnectionError("socket closed")
        except Exception as e:  # noqa: BLE001 - the provider's own guard
            raise RuntimeError(f"LongPortIndexProvider: {e}")

    longport.quotes = ConnectionError("socket closed")
    got = chain_of(lambda: markets.LongPortIndexProvider().get_indices(), inside_except)
    assert got == chain_of(as_a_def, inside_except)
    assert got[2] == "ConnectionError('socket closed')"


def test_snapshot_refusals(markets, longport, events, monkeypatch, logs):
    with pytest.raises(ValueError, match="not enough values to unpack"):
        markets.LongPortIndexProvider([("HSI.HK",)]).get_indices()
    assert events == []

    class Unready:
        @property
        def context(self):
            raise ConnectionRefusedError("not logged in")

    monkeypatch.setattr(markets, "longport_client", Unready())
    with pytest.raises(ConnectionRefusedError, match="^not logged in$"):
        markets.LongPortIndexProvider().get_indices()

    # Without the SDK the context is not even read.
    monkeypatch.setattr(markets, "LONGPORT_AVAILABLE", False)
    with pytest.raises(RuntimeError, match="^longport-openapi SDK 未安装$"):
        markets.LongPortIndexProvider().get_indices()
    assert logs() == []


def test_snapshot_time_is_hong_kong_time_in_every_host_zone(
    markets, longport, host_zone
):
    longport.quotes = [
        quote("HSI.HK", 1.0),
        quote("HSTECH.HK", 1.0, timestamp=datetime(2024, 5, 10, 8, 8, tzinfo=UTC)),
        quote("HSCEI.HK", 1.0, timestamp=..., updated_at=hk_time(2024, 5, 10, 9, 30)),
    ]
    table = markets.LongPortIndexProvider().get_indices()
    assert table["时间"].tolist() == [
        "2024-05-10 16:08:00",
        "2024-05-10 16:08:00",
        "2024-05-10 09:30:00",
    ]


def test_snapshot_default_indices(markets):
    assert markets.LongPortIndexProvider([]).indices is markets.HK_INDICES
    rows = [("HSI.HK", "恒生指数")]
    assert markets.LongPortIndexProvider(rows).indices is rows


# --- LongPortIndexHistoryProvider ---------------------------------------------------


def candle(day, close, turnover=Decimal("2500.5"), **fields):
    values = {
        "timestamp": hk_time(2024, 5, day),
        "open": Decimal(str(close - 1)),
        "high": Decimal(str(close + 1)),
        "low": Decimal(str(close - 2)),
        "close": Decimal(str(close)),
        "turnover": turnover,
    }
    values.update(fields)
    return SimpleNamespace(**values)


def test_history_frames_and_request(markets, longport, hk_session, clock):
    longport.candles = {
        "HSI.HK": [
            candle(6, 100.0),
            candle(7, 102.005),
            candle(8, 101.0, turnover=None),
        ],
        "HSTECH.HK": [
            candle(7, 50.0),
            candle(8, 0.0),
            candle(9, 1.0, turnover=Decimal("3.5")),
        ],
    }

    result = markets.LongPortIndexHistoryProvider().get_history()

    assert list(result) == ["恒生指数", "恒生科技指数"]
    frame = result["恒生指数"]
    assert list(frame.columns) == HISTORY_COLUMNS and list(frame.index) == [0, 1]
    np.testing.assert_equal(
        frame.values.tolist(),
        [
            # 102.005 is stored below the half and 2500.5 is an exact half: both
            # round down.
            ["2024-05-07", 101.0, 103.0, 100.0, 102.0, 2.0, 2500.0],
            # No turnover given: none, never 0.0.
            ["2024-05-08", 100.0, 102.0, 99.0, 101.0, -0.99, math.nan],
        ],
    )
    # A zero previous close has nothing to measure against: no change.
    np.testing.assert_equal(
        result["恒生科技指数"]["涨跌幅%"].tolist(), [-100.0, math.nan]
    )
    assert result["恒生科技指数"]["成交额"].tolist() == [2500.0, 4.0]
    # Either is noted: answered, never stored as final.
    assert frame.attrs == {"tavik_gaps": ["2024-05-08"]}
    assert result["恒生科技指数"].attrs == {"tavik_gaps": ["2024-05-09"]}

    assert [kw for _, kw in longport.requests] == [
        {
            "symbol": s,
            "period": Period.Day,
            "adjust_type": AdjustType.ForwardAdjust,
            "start": date(2024, 4, 15),
            "end": date(2024, 5, 10),
        }
        for s in ("HSI.HK", "HSTECH.HK")
    ]
    assert hk_session.asked == ["hk", "hk"]


@pytest.mark.parametrize(
    "days, start, rows",
    [
        (0, date(2024, 4, 25), 0),
        (-3, date(2024, 4, 25), 0),
        (1, date(2024, 4, 24), 1),
        # The candle of 10 May lies past the end asked for: dropped.
        (60, date(2024, 2, 25), 3),
    ],
)
def test_history_window_and_cut(
    markets, longport, hk_session, clock, days, start, rows
):
    longport.candles = {
        "HSI.HK": [candle(d, 100.0 + d) for d in range(6, 11)],
        "HSTECH.HK": [],
    }
    hk_session.open = True

    frame = markets.LongPortIndexHistoryProvider().get_history(days)["恒生指数"]

    assert list(frame.columns) == HISTORY_COLUMNS
    assert len(frame) == rows
    # While the session runs, today's unfinished bar is not asked for.
    assert longport.requests[0][1]["start"] == start
    assert longport.requests[0][1]["end"] == date(2024, 5, 9)


def test_history_days_are_hong_kong_days_in_every_host_zone(
    markets, longport, hk_session, clock, host_zone
):
    # Friday 3 and Monday 6 and Tuesday 7 May, each stamped at midnight Hong
    # Kong time (16:00 UTC the day before); the last one as an aware value.
    longport.candles = {
        "HSI.HK": [
            candle(3, 100.0),
            candle(6, 101.0),
            candle(7, 102.0, timestamp=datetime(2024, 5, 6, 16, tzinfo=UTC)),
        ],
        "HSTECH.HK": [],
    }
    frame = markets.LongPortIndexHistoryProvider().get_history()["恒生指数"]
    assert frame["日期"].tolist() == ["2024-05-06", "2024-05-07"]


@pytest.mark.parametrize(
    "days, requests",
    [(1500, {"HSI.HK": 2, "HSTECH.HK": 1}), (4000, {"HSI.HK": 3, "HSTECH.HK": 1})],
)
def test_history_holds_every_session_of_a_window_longer_than_1000(
    markets, longport_service, hk_session, clock, days, requests
):
    # Sessions on weekdays; the tech index listed on 27 July 2020.
    held = {
        "HSI.HK": weekdays(date(2005, 1, 3), date(2024, 5, 10)),
        "HSTECH.HK": weekdays(date(2020, 7, 27), date(2024, 5, 10)),
    }
    longport_service.sessions = held

    result = markets.LongPortIndexHistoryProvider().get_history(days)

    start = date(2024, 5, 10) - timedelta(days=days + 15)
    for (symbol, name), frame in zip(markets.HK_INDICES, result.values()):
        window = [d.isoformat() for d in held[symbol] if d >= start]
        # The first session of the window only gives the second its change.
        assert frame["日期"].tolist() == window[1:][-days:]
    assert Counter(r[1] for r in longport_service.asked()) == requests


def test_history_failures(markets, longport, hk_session, clock, logs):
    longport.candles = {
        "HSI.HK": TimeoutError("request timed out"),
        "HSTECH.HK": [candle(9, 1.0)],
    }
    rows = [
        ("HSI.HK", "恒生指数"),
        ("HSTECH.HK", "恒生科技指数"),
        ("HSCEI.HK", "国企指数"),
    ]
    longport.candles["HSCEI.HK"] = [candle(8, 1.0), candle(9, 2.0, high="n/a")]

    with pytest.raises(
        RuntimeError, match="^LongPortIndexHistoryProvider: 指数查询失败$"
    ):
        markets.LongPortIndexHistoryProvider(rows).get_history()
    assert logs(logging.WARNING) == [
        "LongPortIndexHistory 恒生指数: request timed out",
        "LongPortIndexHistory 国企指数: could not convert string to float: 'n/a'",
    ]

    longport.candles["HSI.HK"] = [candle(8, 1.0), candle(9, 2.0)]
    result = markets.LongPortIndexHistoryProvider(rows).get_history()
    assert list(result) == ["恒生指数"]


def test_history_refusals(markets, longport, hk_session, clock, monkeypatch):
    longport.candles = {"HSI.HK": [candle(8, 1.0), candle(9, 2.0)]}
    with pytest.raises(ValueError, match="too many values to unpack"):
        markets.LongPortIndexHistoryProvider([("HSI.HK", "恒生指数", 1)]).get_history()
    with pytest.raises(
        TypeError,
        match=r"^Argument 'days' has incorrect type \(expected int, got str\)$",
    ):
        markets.LongPortIndexHistoryProvider().get_history("10")

    monkeypatch.setattr(markets, "LONGPORT_AVAILABLE", False)
    with pytest.raises(RuntimeError, match="^longport-openapi SDK 未安装$"):
        markets.LongPortIndexHistoryProvider().get_history()
    assert longport.requests == []


def test_history_default_indices(markets):
    cls = markets.LongPortIndexHistoryProvider
    assert cls._DEFAULT is markets.HK_INDICES
    assert cls([]).indices is markets.HK_INDICES
    assert cls(None).indices is markets.HK_INDICES


@pytest.mark.parametrize(
    "dow_days, spx_change",
    [
        # No US index traded 05-07 (a US holiday; Hong Kong traded): the US
        # row of 05-08 is measured against 05-06.
        ((6, 8), 2.0),
        # Another US index holds 05-07: the S&P's bars lack it.
        ((6, 7, 8), math.nan),
    ],
    ids=["holiday-of-one-market", "session-lacking-in-its-own-market"],
)
def test_history_of_a_list_spanning_markets_measures_each_on_its_own_markets_sessions(
    markets, longport, hk_session, clock, dow_days, spx_change
):
    longport.candles = {
        "HSI.HK": [candle(6, 100.0), candle(7, 101.0), candle(8, 103.02)],
        ".SPX.US": [candle(6, 50.0), candle(8, 51.0)],
        ".DJI.US": [candle(d, 10.0) for d in dow_days],
    }
    rows = [("HSI.HK", "恒生指数"), (".SPX.US", "标普500"), (".DJI.US", "道琼斯")]
    result = markets.LongPortIndexHistoryProvider(rows).get_history()

    assert result["恒生指数"]["涨跌幅%"].tolist() == [1.0, 2.0]
    assert result["恒生指数"].attrs == {}
    spx = result["标普500"]
    np.testing.assert_equal(spx["涨跌幅%"].tolist(), [spx_change])
    assert spx.attrs == ({} if spx_change == 2.0 else {"tavik_gaps": ["2024-05-08"]})
