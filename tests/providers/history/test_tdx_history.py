"""MootdxIndexHistoryProvider: daily index history from the shared TDX client."""

import logging
from datetime import date, timedelta

import pandas as pd
import pytest
from fixtures.date_forms import mixed_dates
from fixtures.tdx import FakeTdxClient
from fixtures.tdx_wire import bar_records

COLUMNS = ["日期", "开盘", "最高", "最低", "收盘价", "涨跌幅%", "成交额"]


def bars(closes, last=date(2024, 3, 8), amount=None, open=None):
    """Index bars as the TDX wire sends them: one bar per weekday ending on
    `last`, at `closes`."""
    days = []
    day = last
    while len(days) < len(closes):
        if day.weekday() < 5:
            days.append(day)
        day -= timedelta(days=1)
    days.reverse()
    amount = amount or [1.0e9 + i for i in range(len(closes))]
    open = open or [c - 1.0 for c in closes]
    return bar_records(
        [
            (str(d), o, c + 2.0, c - 2.0, c, 1000, a)
            for d, o, c, a in zip(days, open, closes, amount, strict=True)
        ],
        index=True,
    )


def reply_table(records):
    """The table _mootdx_daily_ohlc makes of index bar records."""
    table = pd.DataFrame(list(records))
    table.index = pd.to_datetime(table["datetime"])
    return table


@pytest.fixture
def replies(markets, monkeypatch):
    """_mootdx_daily_ohlc answering the given tables in turn: reply shapes
    the TDX wire does not send."""

    def answer(*tables):
        queue = list(tables)
        monkeypatch.setattr(markets, "_mootdx_daily_ohlc", lambda *a, **k: queue.pop(0))

    return answer


@pytest.fixture
def client(tdx, now, market, sleeps):
    """The shared client, answering 120 rising bars ending today for any index."""
    c = tdx.hold(FakeTdxClient())
    c.script.set("get_index_bars", bars([3000.0 + i for i in range(120)]))
    return c


def row(name, code, market=1):
    return (code, market, name, True)


def test_default_rows_give_nine_frames_of_exact_rows(markets, client, paced):
    c = client
    # Rounding on the stored doubles: 2.675 -> 2.67, and whole units with ties to even.
    c.script.set(
        "get_index_bars",
        bars(
            [100.0] * 118 + [200.0, 202.675],
            amount=[2.5] * 120,
            open=[1.0] * 119 + [2.675],
        ),
    )
    result = markets.MootdxIndexHistoryProvider().get_history(3)

    assert list(result) == [r[2] for r in markets.MOOTDX_CN_ETF]
    frame = result["上证指数"]
    assert list(frame.columns) == COLUMNS and list(frame.index) == [0, 1, 2]
    assert frame["日期"].tolist() == ["2024-03-06", "2024-03-07", "2024-03-08"]
    # The oldest row's change is against a bar that is not in the frame.
    assert frame["涨跌幅%"].tolist() == [0.0, 100.0, 1.34]
    assert frame["收盘价"].tolist() == [100.0, 200.0, 202.68]
    assert frame["开盘"].tolist() == [1.0, 1.0, 2.67]
    assert frame["成交额"].tolist() == [2.0, 2.0, 2.0]
    assert isinstance(frame["日期"][0], str)

    # One request of the newest 120 daily bars of Shanghai's 000001.
    assert c.requests[0][:2] == ("get_index_bars", (4, 1, "000001", 0, 120))
    # Every request runs inside the TDX pacing, one at a time.
    assert paced.log == [("enter", "mootdx"), ("exit", "mootdx")] * 9


@pytest.mark.parametrize(
    "days, offset, rows",
    [(10, 120, 10), (116, 121, 116), (200, 205, 119), (3.9, 120, 3), (1, 120, 1)],
)
def test_window_and_row_count_follow_days(markets, client, days, offset, rows):
    frame = markets.MootdxIndexHistoryProvider([row("上证指数", "000001")]).get_history(
        days
    )["上证指数"]
    assert client.requests[0][1][4] == offset
    assert len(frame) == rows and list(frame.index) == list(range(rows))
    assert frame["日期"].iloc[-1] == "2024-03-08"


def test_days_zero_gives_empty_frames_and_no_error(markets, client):
    result = markets.MootdxIndexHistoryProvider(
        [row("上证指数", "000001"), row("深证成指", "399001", 0)]
    ).get_history(0)
    assert list(result) == ["上证指数", "深证成指"]
    assert all(f.empty and len(f.columns) == 0 for f in result.values())


def test_days_must_be_a_number(markets, client):
    with pytest.raises(
        TypeError,
        match=r"^Argument 'days' has incorrect type \(expected int, got str\)$",
    ):
        markets.MootdxIndexHistoryProvider().get_history("10")
    assert client.requests == []


@pytest.mark.parametrize(
    "answers, warnings, pauses, has_frame",
    [
        ("nre", ["try=1/3", "try=2/3"], [2, 2], False),
        ("neb", ["try=1/3", "try=2/3"], [2, 2], True),
        ("eb", ["try=1/3"], [2], True),
    ],
)
def test_empty_replies_are_tried_three_times(
    markets, client, logs, sleeps, answers, warnings, pauses, has_frame
):
    table = {
        "n": None,
        "e": [],
        "r": [],
        "b": bars([10.0, 11.0, 12.0]),
    }
    # An empty page is asked again in one bar: an empty attempt takes two
    # answers.
    per_request = [
        reply for a in answers for reply in [table[a]] * (1 + (table[a] == []))
    ]
    provider = markets.MootdxIndexHistoryProvider(
        [row("沪深300", "000300"), row("上证指数", "000001")]
    )
    client.script.set("get_index_bars", *per_request, bars([1.0, 2.0]))

    result = provider.get_history(5)

    warned = logs(logging.WARNING)
    assert [w.rsplit(" ", 1)[1] for w in warned] == warnings
    assert (
        warned[0]
        == "mootdx 指数历史空包 name=沪深300 symbol=000300 is_index=True offset=120 try=1/3"
    )
    assert sleeps == pauses
    assert ("沪深300" in result) is has_frame
    assert "上证指数" in result
    errors = logs(logging.ERROR)
    if has_frame:
        assert errors == []
    else:
        assert errors == [
            "mootdx 指数历史失败 name=沪深300 symbol=000300 offset=120 三次均为空"
        ]


def test_fetch_error_drops_the_index_without_retry(
    markets, client, logs, sleeps, caplog
):
    client.script.set(
        "get_index_bars", ConnectionError("reset by peer"), bars([1.0, 2.0, 3.0])
    )
    provider = markets.MootdxIndexHistoryProvider(
        [row("上证指数", "000001"), row("科创50", "000688")]
    )
    result = provider.get_history(5)

    assert list(result) == ["科创50"]
    # Its short answer is confirmed by the page reaching two bars into it,
    # which it holds alone.
    assert [args[2:] for _, args, _ in client.requests] == [
        ("000001", 0, 120),
        ("000688", 0, 120),
        ("000688", 1, 119),
    ]
    assert sleeps == []
    assert logs(logging.ERROR) == ["MootdxIndexHistory 上证指数: reset by peer"]
    record = next(r for r in caplog.records if r.levelno == logging.ERROR)
    assert record.exc_info and isinstance(record.exc_info[1], ConnectionError)


@pytest.mark.parametrize(
    "closed, closes, expected",
    [
        (True, [10.0, 11.0, 12.0], ["2024-03-07", "2024-03-08"]),
        (False, [10.0, 11.0, 12.0], ["2024-03-07"]),
        (False, [10.0, 11.0], None),
    ],
)
def test_todays_bar_waits_for_the_close(
    markets, client, market, logs, closed, closes, expected
):
    market.closed = closed
    client.script.set("get_index_bars", bars(closes), bars([5.0, 6.0, 7.0]))
    provider = markets.MootdxIndexHistoryProvider(
        [row("上证指数", "000001"), row("上证50", "000016")]
    )
    result = provider.get_history(10)

    assert market.asked == ["cn", "cn"]
    if expected is None:
        assert "上证指数" not in result
        assert logs(logging.ERROR) == [
            "mootdx 指数历史有效根数不足 name=上证指数 symbol=000001 len=1（过滤当日或未收盘后）"
        ]
    else:
        assert result["上证指数"]["日期"].tolist() == expected


def test_todays_bar_is_left_out_wherever_the_reply_puts_it(
    markets, client, market, replies
):
    market.closed = False
    replies(reply_table(bars([10.0, 11.0, 12.0, 13.0])).iloc[[0, 3, 1, 2]])
    frame = markets.MootdxIndexHistoryProvider([row("上证指数", "000001")]).get_history(
        10
    )["上证指数"]
    assert frame["日期"].tolist() == ["2024-03-06", "2024-03-07"]
    assert frame["涨跌幅%"].tolist() == [10.0, 9.09]


def test_todays_bar_found_by_datetime_column_without_a_date_index(
    markets, client, market, replies
):
    market.closed = False
    replies(reply_table(bars([10.0, 11.0, 12.0])).reset_index(drop=True))
    frame = markets.MootdxIndexHistoryProvider([row("上证指数", "000001")]).get_history(
        10
    )["上证指数"]
    assert frame["日期"].tolist() == ["2024-03-07"]
    assert frame["涨跌幅%"].tolist() == [10.0]


def test_todays_bar_is_found_whatever_form_its_date_takes(
    markets, client, market, replies
):
    market.closed = False
    table = reply_table(bars([10.0, 11.0, 12.0])).reset_index(drop=True)
    table["datetime"] = mixed_dates(
        [date(2024, 3, 6), date(2024, 3, 7), date(2024, 3, 8)]
    )[0]
    replies(table)
    frame = markets.MootdxIndexHistoryProvider([row("上证指数", "000001")]).get_history(
        10
    )["上证指数"]
    assert frame["日期"].tolist() == ["2024-03-07"]


def test_bar_without_a_date_lends_its_close_to_the_next(markets, client, replies):
    table = reply_table(bars([10.0, 20.0, 25.0]))
    table["datetime"] = ["2024-03-06 15:00", None, "2024-03-08 15:00"]
    replies(table)
    frame = markets.MootdxIndexHistoryProvider([row("上证指数", "000001")]).get_history(
        10
    )["上证指数"]
    assert frame["日期"].tolist() == ["2024-03-08"]
    assert frame["涨跌幅%"].tolist() == [25.0]


def test_zero_previous_close_gives_no_change(markets, client):
    client.script.set("get_index_bars", bars([0.0, 5.0, 6.0]))
    frame = markets.MootdxIndexHistoryProvider([row("上证指数", "000001")]).get_history(
        10
    )["上证指数"]
    assert frame["涨跌幅%"].tolist() == [0.0, 20.0]


def test_each_index_is_asked_once_whatever_its_rows_repeat(markets, client, logs):
    # 中证1000 answers empty three times; a repeated row asks nothing again.
    client.script.set("get_index_bars", bars([1.0, 2.0]), bars([7.0, 8.0]), [])
    rows = [
        row("沪深300", "000300"),
        row("中证500", "000905"),
        row("中证1000", "000852"),
        row("沪深300", "000300"),
        row("中证500", "000905"),
        row("中证1000", "000852"),
    ]
    result = markets.MootdxIndexHistoryProvider(rows).get_history(5)

    # Each of its three empty pages asked again in one bar; a short answer
    # confirmed by one bar right after it.
    asked = [args[2] for _, args, _ in client.requests]
    assert asked == [*["000300"] * 2, *["000905"] * 2, *["000852"] * 6]
    assert list(result) == ["沪深300", "中证500"]
    assert result["沪深300"]["收盘价"].tolist() == [2.0]
    assert result["中证500"]["收盘价"].tolist() == [8.0]
    assert len(logs(logging.ERROR)) == 1


def test_a_name_holds_the_frame_of_its_last_row(markets, client):
    client.script.set("get_index_bars", bars([1.0, 2.0]), bars([3.0, 4.0]))
    rows = [
        row("沪深300", "000300"),
        row("沪深300", "000905"),
        row("沪深300", "000300"),
        row("CSI 300", "000300"),
    ]
    result = markets.MootdxIndexHistoryProvider(rows).get_history(5)

    # The newest bars of each symbol once.
    assert [args[2] for _, args, _ in client.requests if args[3] == 0] == [
        "000300",
        "000905",
    ]
    assert list(result) == ["沪深300", "CSI 300"]
    assert result["沪深300"]["收盘价"].tolist() == [2.0]
    # Two names of one index hold frames of their own.
    assert result["CSI 300"].equals(result["沪深300"])
    assert result["CSI 300"] is not result["沪深300"]


def test_fund_rows_are_fetched_as_securities(markets, client):
    client.script.set(
        "get_security_bars",
        bar_records(
            [
                ("2024-03-07", 1.0, 1.0, 1.0, 1.0, 1000, 1e3),
                ("2024-03-08", 2.0, 2.0, 2.0, 2.0, 1000, 2e3),
            ]
        ),
    )
    client.script.set("get_xdxr_info", [])
    result = markets.MootdxIndexHistoryProvider(
        [("510300", 1, "沪深300ETF")]
    ).get_history(5)
    assert next(r[0] for r in client.requests) == "get_security_bars"
    assert result["沪深300ETF"]["收盘价"].tolist() == [2.0]


def test_all_failing_raises_after_one_summary_line(markets, client, logs):
    client.script.set("get_index_bars", ValueError("bad table"))
    with pytest.raises(RuntimeError) as info:
        markets.MootdxIndexHistoryProvider().get_history()
    assert str(info.value) == "MootdxIndexHistoryProvider: 所有指数查询失败"
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert (
        logs(logging.ERROR)[-1]
        == "MootdxIndexHistoryProvider: 所有指数查询失败（见上文各条 mootdx 日志）"
    )
    assert len(logs(logging.ERROR)) == 10


def test_errors_outside_the_per_index_guard_propagate(
    markets, tdx, now, market, sleeps
):
    tdx.queued.append(OSError("no server"))
    with pytest.raises(OSError, match="no server"):
        markets.MootdxIndexHistoryProvider().get_history()

    client = tdx.hold(FakeTdxClient())
    client.script.set("get_index_bars", bars([1.0, 2.0]))
    with pytest.raises(TypeError, match="expected tuple, got list"):
        markets.MootdxIndexHistoryProvider(
            [row("上证指数", "000001"), ["000300", 1, "沪深300"]]
        ).get_history()


def test_empty_index_list_selects_the_default(markets):
    assert markets.MootdxIndexHistoryProvider([]).indices is markets.MOOTDX_CN_ETF
    assert markets.MootdxIndexHistoryProvider._DEFAULT is markets.MOOTDX_A_MAIN
    rows = [row("上证指数", "000001")]
    assert markets.MootdxIndexHistoryProvider(rows).indices is rows
