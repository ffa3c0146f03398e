"""MootdxIndexProvider over the fake TDX client: retries, the bar shown, and
what a failed index leaves behind."""

import logging
import math
import time

import pandas as pd
import pytest
from fixtures.tdx_wire import bar_records

CLOSED = True


def bars(closes, amount=123456789.0):
    """Index bars as the TDX wire sends them, one a weekday up to 2024-05-10."""
    days = pd.bdate_range(end="2024-05-10", periods=len(closes)).strftime("%Y-%m-%d")
    return bar_records(
        [
            (day, c - 1.0, c + 2.0, c - 2.0, c, 1000, amount)
            for day, c in zip(days, closes, strict=True)
        ],
        index=True,
    )


def table(closes, days=None, amount=123456789.0):
    """A bar table as _mootdx_daily_ohlc gives it, oldest first; dated up to
    2024-05-10 unless `days` is given."""
    n = len(closes)
    days = days or [f"2024-05-{10 - n + 1 + i:02d} 15:00" for i in range(n)]
    return pd.DataFrame(
        {
            "open": [c - 1.0 for c in closes],
            "close": closes,
            "high": [c + 2.0 for c in closes],
            "low": [c - 2.0 for c in closes],
            "amount": [amount] * n,
            "datetime": days,
        }
    )


@pytest.fixture
def replies(markets, monkeypatch):
    """_mootdx_daily_ohlc answering `answer(symbol)`: bar tables of shapes
    the TDX wire does not send."""

    def install(answer):
        monkeypatch.setattr(
            markets, "_mootdx_daily_ohlc", lambda client, symbol, **kw: answer(symbol)
        )

    return install


@pytest.fixture
def env(markets, tdx, clock, monkeypatch, backoffs):
    """The shared client held, a market calendar answer, sleeps and back-offs recorded."""
    state = type("Env", (), {})()
    state.client = tdx.hold()
    state.closed = CLOSED
    state.sleeps = []
    state.backoffs = backoffs
    state.market_asked = []
    monkeypatch.setattr(time, "sleep", state.sleeps.append)

    def is_market_closed(market):
        state.market_asked.append(market)
        return state.closed

    monkeypatch.setattr(markets, "is_market_closed", is_market_closed)
    return state


def test_default_indices_in_order(markets, env):
    env.client.script.set("get_index_bars", bars([3000.0, 3010.0, 3050.5]))
    for indices in (None, []):
        assert markets.MootdxIndexProvider(indices).indices is markets.MOOTDX_CN_ETF
    df = markets.MootdxIndexProvider().get_indices()

    # The newest bars of each, then one bar right after their short answer.
    assert [r[1][2] for r in env.client.requests if r[1][3] == 0] == [
        row[0] for row in markets.MOOTDX_CN_ETF
    ]
    # The newest 30 daily bars.
    assert env.client.requests[0][1][3:] == (0, 30)
    assert list(df["名称"]) == [row[2] for row in markets.MOOTDX_CN_ETF]
    assert list(df["代码"]) == [row[0] for row in markets.MOOTDX_CN_ETF]
    assert df.iloc[0].to_dict() == {
        "名称": "上证指数",
        "代码": "000001",
        "最新价": 3050.5,
        "涨跌额": 40.5,
        "涨跌幅%": 1.35,
        "今开": 3049.5,
        "最高": 3052.5,
        "最低": 3048.5,
        "成交额(亿)": 1.23,
        "时间": "2024-05-10 15:00:00",
    }
    assert env.sleeps == [] and env.backoffs == []


EMPTY = []


@pytest.mark.parametrize(
    "answers, debug, backoff_count, tries, error",
    [
        # A raise, then a full table: one back-off, one warning, one pause, then the row.
        ([OSError("reset"), bars([1.0] * 30)], 1, 1, [1], None),
        # Two bars are not enough; three are.
        (
            [bars([1.0, 2.0]), bars([1.0, 2.0]), bars([1.0, 2.0, 3.0])],
            0,
            0,
            [1, 2],
            None,
        ),
        # Empty every time: no back-off, the index is left out.
        ([EMPTY], 0, 0, [1, 2], "bars=DataFrame len=0"),
        ([None], 0, 0, [1, 2], "bars=None len=None"),
        ([OSError("down")], 3, 3, [1, 2], "bars=None len=None"),
    ],
)
def test_attempts(markets, env, logs, answers, debug, backoff_count, tries, error):
    good = bars([10.0, 11.0, 12.0])
    provider = markets.MootdxIndexProvider(
        [("000001", 1, "上证指数"), ("399001", 0, "深证成指", True)]
    )
    # The second index always answers, so the first one's outcome shows in the table.
    queue = list(answers)

    def answer(category, market, code, start, count):
        if code == "399001":
            return good
        a = queue.pop(0) if len(queue) > 1 else queue[0]
        if isinstance(a, BaseException):
            raise a
        return a

    env.client.script.set("get_index_bars", answer)
    df = provider.get_indices()

    assert list(df["代码"]) == (["399001"] if error else ["000001", "399001"])
    assert len(logs(logging.DEBUG)) == debug
    assert all(m.startswith("mootdx query error: ") for m in logs(logging.DEBUG))
    assert env.backoffs == [("mootdx", 1.0)] * backoff_count
    assert logs(logging.WARNING) == [
        f"mootdx 指数快照空或不完整 name=上证指数 symbol=000001 is_index=True offset=30 try={t}/3"
        for t in tries
    ]
    assert env.sleeps == [2] * len(tries)
    expected_errors = (
        [
            f"mootdx 指数快照失败 name=上证指数 symbol=000001 is_index=True offset=30 {error}"
        ]
        if error
        else []
    )
    assert logs(logging.ERROR) == expected_errors


@pytest.mark.parametrize(
    "newest_day, closed, shown, prev, time_text",
    [
        # Today's bar while the session runs: the day before, against the close
        # before that, under the shown bar's own date.
        ("2024-05-10", False, 3020.0, 3000.0, "2024-05-08 14:59:00"),
        ("2024-05-10", True, 3050.5, 3020.0, "2024-05-10 15:01:00"),
        ("2024-05-09", False, 3050.5, 3020.0, "2024-05-09 15:01:00"),
    ],
)
def test_bar_shown(markets, env, replies, newest_day, closed, shown, prev, time_text):
    env.closed = closed
    days = ["2024-05-07 15:00", "2024-05-08 14:59", f"{newest_day} 15:01"]
    replies(lambda symbol: table([3000.0, 3020.0, 3050.5], days=days))
    row = markets.MootdxIndexProvider([("000001", 1, "上证指数")]).get_indices().iloc[0]
    assert row["最新价"] == shown
    assert row["涨跌额"] == round(shown - prev, 2) and row["涨跌幅%"] == round(
        (shown - prev) / prev * 100, 2
    )
    assert row["时间"] == time_text
    assert env.market_asked == ["cn"]


def test_zero_previous_close_and_missing_datetime(markets, env, clock, replies):
    frame = table([0.0, 3050.456]).drop(columns="datetime")
    frame = pd.concat([frame.iloc[:1], frame], ignore_index=True)
    replies(lambda symbol: frame)
    df = markets.MootdxIndexProvider([("000001", 1, "上证指数")]).get_indices()
    row = df.iloc[0]
    # Nothing to measure the change against: unknown, noted for the caches.
    assert row["最新价"] == 3050.46
    assert math.isnan(row["涨跌额"]) and math.isnan(row["涨跌幅%"])
    # 时间 is a daily bar's label, never a time the server gave of its figures.
    assert df.attrs == {"tavik_gaps": ["上证指数"], "tavik_untimed": ["上证指数"]}
    assert row["时间"] == " 10:30:00"


def test_every_index_failing_raises(markets, env, logs):
    env.client.script.set("get_index_bars", EMPTY)
    with pytest.raises(RuntimeError, match="^MootdxIndexProvider: 所有指数查询均失败$"):
        markets.MootdxIndexProvider([("000001", 1, "上证指数")]).get_indices()
    assert (
        logs(logging.ERROR)[-1]
        == "MootdxIndexProvider: 所有指数查询均失败（见上文各条 mootdx 日志）"
    )


def test_a_broken_bar_table_is_logged_with_its_traceback(markets, env, caplog, replies):
    caplog.set_level(logging.DEBUG, logger="tavik.markets")
    good = table([10.0, 11.0, 12.0])
    replies(lambda symbol: good.drop(columns="close") if symbol == "000001" else good)
    df = markets.MootdxIndexProvider(
        [("000001", 1, "上证指数"), ("399001", 0, "深证成指")]
    ).get_indices()
    assert list(df["代码"]) == ["399001"]
    (record,) = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert (
        record.getMessage()
        == "mootdx 指数快照异常 name=上证指数 symbol=000001: 'close'"
    )
    assert record.exc_info and isinstance(record.exc_info[1], KeyError)


def test_rows_are_read_through_instrument_parts(markets, env):
    env.client.script.set("get_index_bars", bars([1.0, 2.0, 3.0]))
    env.client.script.set(
        "get_security_bars",
        bar_records(
            [
                (f"2024-05-{day:02d}", close, close, close, close, 1000, 1e3)
                for day, close in ((8, 1.0), (9, 2.0), (10, 3.0))
            ]
        ),
    )
    env.client.script.set("get_xdxr_info", [])
    with pytest.raises(TypeError, match="Argument 'row' has incorrect type"):
        markets.MootdxIndexProvider(
            [["000001", 1, "上证指数"], ("399001", 0, "深证成指")]
        ).get_indices()
    assert env.client.requests == []

    # A three-item row with a fund code is read as a fund: bars, not index bars.
    df = markets.MootdxIndexProvider([("510300", 1, "沪深300ETF")]).get_indices()
    assert next(name for name, _, _ in env.client.requests) == "get_security_bars"
    assert list(df["代码"]) == ["510300"]


def test_an_interrupt_is_not_swallowed(markets, env):
    env.client.script.set("get_index_bars", KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        markets.MootdxIndexProvider([("000001", 1, "上证指数")]).get_indices()
    assert env.backoffs == []


def test_bars_lacking_the_session_before_another_index_has_give_an_unknown_change(
    markets, env, replies
):
    # 上证指数's bars lack 05-09, which 深证成指's hold: its change of 05-10
    # would be measured against 05-08.
    whole = table([9.0, 10.0, 11.0, 12.0])
    lacking = whole.drop(index=2).reset_index(drop=True)
    replies(lambda symbol: lacking if symbol == "000001" else whole)
    df = markets.MootdxIndexProvider(
        [("000001", 1, "上证指数"), ("399001", 0, "深证成指")]
    ).get_indices()
    assert df["最新价"].tolist() == [12.0, 12.0]
    assert math.isnan(df["涨跌额"].iloc[0]) and math.isnan(df["涨跌幅%"].iloc[0])
    assert (df["涨跌额"].iloc[1], df["涨跌幅%"].iloc[1]) == (1.0, 9.09)
    assert df.attrs["tavik_gaps"] == ["上证指数"]
