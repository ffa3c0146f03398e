"""TencentUSIndexHistoryProvider: US index history from Tencent's K-line
service (served by the loopback market simulator)."""

import itertools
import logging

import numpy as np
import pandas as pd
import pytest
from fixtures.pandas_version import DATES
from fixtures.sim_history import TX_US_CODES, TX_US_KLINE_PATH

NAN = float("nan")
COLUMNS = ["日期", "开盘", "最高", "最低", "收盘价", "涨跌幅%", "成交额"]


def reply(code, day=None, qfqday=None):
    return {
        "code": 0,
        "msg": "",
        "data": {code: {"day": day or [], "qfqday": qfqday or []}},
    }


def bar(day, close, volume="100", *extra, open_="1.5"):
    return [day, open_, close, "3.25", "0.75", volume, *extra]


def test_last_rows_with_changes_from_the_whole_reply(markets, tencent, paced):
    result = markets.TencentUSIndexHistoryProvider().get_history(10)

    assert list(result) == ["标普500", "纳斯达克", "道琼斯"]
    requests = tencent.requests_to(TX_US_KLINE_PATH)
    assert [r.query for r in requests] == [
        (("param", f"{code},day,,,20,qfq"),) for code in TX_US_CODES
    ]
    assert requests[0].headers["User-Agent"] == "Mozilla/5.0"
    assert paced.log == [("enter", "tencent"), ("exit", "tencent")] * 3

    frame = result["标普500"]
    sim_bars = tencent.market.bars(tencent.market.instrument("100.SPX"), tencent.today)[
        -11:
    ]
    assert list(frame.columns) == COLUMNS and list(frame.index) == list(range(10))
    assert frame["日期"].tolist() == [pd.Timestamp(b.day) for b in sim_bars[1:]]
    closes = [float(f"{b.close:.3f}") for b in sim_bars]
    assert frame["涨跌幅%"].tolist() == [
        round((c - p) / p * 100, 2) for p, c in itertools.pairwise(closes)
    ]
    # An index's volume times its points is no turnover.
    assert all(f["成交额"].tolist() == [0.0] * 10 for f in result.values())
    assert frame["日期"][9] != sim_bars[-1].day.isoformat()


@pytest.mark.parametrize(
    "bars, changes, turnovers",
    [
        # A short reply: the oldest row has no previous close, and its change
        # is unknown.
        (
            [bar("2024-03-07", "10"), bar("2024-03-08", "11")],
            [NAN, 10.0],
            [1000.0, 1100.0],
        ),
        # No base to measure against.
        ([bar("2024-03-07", "0"), bar("2024-03-08", "11")], [NAN, NAN], [0.0, 1100.0]),
        # Field 8 is the turnover in 10^4 units when it is there and not empty
        # (the text "0" counts); the seventh item may be an object.
        (
            [
                bar("2024-03-06", "10", "100", {"nd": "2024"}, "0.52", "123.456789"),
                bar("2024-03-07", "10", "100", "", "", ""),
                bar("2024-03-08", "10", "7", "", "", "0"),
            ],
            [NAN, 0.0, 0.0],
            [1234567.89, 1000.0, 0.0],
        ),
        # Rounding on the stored doubles: close 2.675 stays below the tie.
        ([bar("2024-03-08", "2.675", "2", open_="1.005")], [NAN], [5.35]),
    ],
)
def test_rows_from_reply_bars(markets, tencent, bars, changes, turnovers):
    # A fund's code: an index's bars have no turnover at all.
    tencent.reply_json(TX_US_KLINE_PATH, reply("usSPY.AM", day=bars))
    frame = markets.TencentUSIndexHistoryProvider([("usSPY.AM", "SPY")]).get_history(
        10
    )["SPY"]
    np.testing.assert_array_equal(frame["涨跌幅%"], changes)
    assert frame["成交额"].tolist() == turnovers
    # A change that cannot be measured is noted, the row not stored.
    unknown = [b[0] for b, c in zip(bars, changes) if np.isnan(c)]
    assert frame.attrs["tavik_gaps"] == unknown

    tencent.reply_json(TX_US_KLINE_PATH, reply("us.INX", day=bars))
    frame = markets.TencentUSIndexHistoryProvider([("us.INX", "标普500")]).get_history(
        10
    )["标普500"]
    np.testing.assert_array_equal(frame["涨跌幅%"], changes)
    assert frame["成交额"].tolist() == [0.0] * len(bars)
    assert frame["日期"].tolist() == [pd.Timestamp(b[0]) for b in bars]
    assert frame["日期"].dtype == DATES
    if bars[0][2] == "2.675":
        assert frame["收盘价"].tolist() == [2.67] and frame["开盘"].tolist() == [1.005]


@pytest.mark.parametrize(
    "code, turnovers",
    [
        # Tencent spells its US indices with a dot and, as quote keys,
        # without one: neither has a turnover.
        *[
            (code, [0.0, 0.0])
            for index in ("INX", "IXIC", "DJI")
            for code in (f"us.{index}", f"us{index}")
        ],
        # Stocks keep field 8 (10^4 units), or volume x close without it.
        ("usAAPL", [1234567.89, 1000.0]),
        ("usDJT", [1234567.89, 1000.0]),
    ],
)
def test_us_index_bars_have_no_turnover_under_either_spelling(
    markets, tencent, code, turnovers
):
    bars = [
        bar("2024-03-07", "10", "100", "", "", "123.456789"),
        bar("2024-03-08", "10", "100"),
    ]
    tencent.reply_json(TX_US_KLINE_PATH, reply(code, day=bars))
    frame = markets.TencentUSIndexHistoryProvider([(code, "X")]).get_history(10)["X"]
    assert frame["成交额"].tolist() == turnovers


def test_days_in_other_forms_are_read_as_pandas_reads_them(markets, tencent):
    bars = [bar("2024/03/06", "10"), bar("20240307", "11"), bar("2024-03-08", "12")]
    tencent.reply_json(TX_US_KLINE_PATH, reply("us.INX", day=bars))
    frame = markets.TencentUSIndexHistoryProvider([("us.INX", "标普500")]).get_history(
        2
    )["标普500"]
    assert frame["日期"].tolist() == [
        pd.Timestamp("2024-03-07"),
        pd.Timestamp("2024-03-08"),
    ]
    assert frame["日期"].dtype == DATES
    assert frame["涨跌幅%"].tolist() == [10.0, 9.09]


@pytest.mark.parametrize(
    "day, qfqday, used",
    [
        ([], [bar("2024-03-08", "5")], 5.0),
        ([bar("2024-03-08", "6")], [bar("2024-03-08", "5")], 6.0),
    ],
)
def test_day_bars_before_adjusted_ones(markets, tencent, day, qfqday, used):
    tencent.reply_json(TX_US_KLINE_PATH, reply("us.DJI", day=day, qfqday=qfqday))
    frame = markets.TencentUSIndexHistoryProvider([("us.DJI", "道琼斯")]).get_history(
        5
    )["道琼斯"]
    assert frame["收盘价"].tolist() == [used]


def test_days_zero_gives_seven_empty_columns(markets, tencent):
    result = markets.TencentUSIndexHistoryProvider().get_history(0)
    assert (
        tencent.requests_to(TX_US_KLINE_PATH)[0].get("param") == "us.INX,day,,,10,qfq"
    )
    assert all(list(f.columns) == COLUMNS and f.empty for f in result.values())


@pytest.mark.parametrize("empty", [None, "", " ", "-"])
def test_a_figure_the_reply_leaves_empty_is_missing_and_noted(
    markets, tencent, logs, empty
):
    bars = [
        bar("2024-03-06", "10"),
        bar("2024-03-07", empty),
        bar("2024-03-08", "11", empty),
        bar("2024-03-11", "12"),
    ]
    tencent.reply_json(TX_US_KLINE_PATH, reply("usSPY.AM", day=bars))
    frame = markets.TencentUSIndexHistoryProvider([("usSPY.AM", "SPY")]).get_history(
        10
    )["SPY"]
    # The close of 03-07 is missing: so are its change and the next day's.
    changes = frame["涨跌幅%"].tolist()
    assert pd.isna(changes[1]) and pd.isna(changes[2]) and changes[3] == 9.09
    assert pd.isna(frame["成交额"].iloc[2])
    # The oldest bar has no close to measure against either.
    assert pd.isna(changes[0])
    assert frame.attrs == {"tavik_gaps": ["2024-03-06", "2024-03-07", "2024-03-08"]}
    assert logs(logging.WARNING) == []


def test_failed_indices_are_left_out(markets, tencent, logs):
    tencent.http_error(TX_US_KLINE_PATH, status=500)
    tencent.reply_json(
        TX_US_KLINE_PATH,
        reply("us.IXIC", day=[bar("2024-03-08", "1"), ["2024-03-08", "1", "2"]]),
    )
    result = markets.TencentUSIndexHistoryProvider().get_history(5)
    assert list(result) == ["道琼斯"]
    warned = logs(logging.WARNING)
    assert warned[0].startswith(
        "TencentUSIndexHistory 标普500 (us.INX): 500 Server Error"
    )
    assert (
        warned[1] == "TencentUSIndexHistory 纳斯达克 (us.IXIC): list index out of range"
    )
    assert len(warned) == 2


@pytest.mark.parametrize(
    "body, warned",
    [
        ({"data": {}}, 0),  # nothing for the code: silent
        ({"data": {"us.INX": {"day": [], "qfqday": []}}}, 0),
        ({"data": None}, 1),  # not an object: a lookup error
        ({"data": {"us.INX": None}}, 1),
        ([1, 2], 1),
        ({"data": {"us.INX": {"day": [bar("03/08 nonsense", "1")]}}}, 1),
        ({"data": {"us.INX": {"day": [bar("2024-03-08", "n/a")]}}}, 1),
    ],
)
def test_nothing_usable_raises(markets, tencent, logs, body, warned):
    tencent.reply_json(TX_US_KLINE_PATH, body)
    with pytest.raises(
        RuntimeError, match="^TencentUSIndexHistoryProvider: 指数查询失败$"
    ):
        markets.TencentUSIndexHistoryProvider([("us.INX", "标普500")]).get_history(5)
    assert len(logs(logging.WARNING)) == warned


def test_rows_and_defaults(markets, tencent):
    assert markets.TencentUSIndexHistoryProvider([]).indices is markets.US_INDICES_TX
    assert markets.TencentUSIndexHistoryProvider._DEFAULT is markets.US_INDICES_TX
    with pytest.raises(
        ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"
    ):
        markets.TencentUSIndexHistoryProvider([("us.INX",)]).get_history()
    assert tencent.requests == []


@pytest.mark.parametrize(
    "new_york, last",
    [((2024, 3, 8, 10, 30), "2024-03-07"), ((2024, 3, 8, 16, 30), "2024-03-08")],
    ids=["session running", "after the close"],
)
def test_the_running_us_session_is_left_out(
    markets, tencent, monkeypatch, host_zone, new_york, last
):
    from fixtures.clock import MarketClock, install_market_clock

    # The simulator's reply ends with the bar of 2024-03-08.
    install_market_clock(
        monkeypatch, markets, MarketClock("America/New_York", *new_york)
    )
    result = markets.TencentUSIndexHistoryProvider().get_history(10)
    assert {n: str(f["日期"].iloc[-1].date()) for n, f in result.items()} == {
        n: last for n in ("标普500", "纳斯达克", "道琼斯")
    }
    assert all(len(f) == 10 for f in result.values())
