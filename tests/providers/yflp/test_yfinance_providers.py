"""The yfinance index snapshot and index history providers, over a scripted
`yf` (see conftest.py): prices from the index symbols, turnover borrowed from
the ETF with the same display name, and the per-index failure handling."""

import logging
import math
from datetime import date

import pandas as pd
import pytest
from fixtures import sim_sessions
from fixtures.yahoo import history_frame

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
PROXIES = ["SPY", "QQQ", "DIA"]
INDICES = ["^GSPC", "^IXIC", "^DJI"]


def script(yf, bars, closes=(3000.0, 3050.5), **proxy):
    """Every index with `closes`; every fund over the same days, closing at
    500.0 on a volume of 1,000,000 (5.0 亿), unless given."""
    for symbol in INDICES:
        yf.replies[symbol] = bars(list(closes))
    for symbol in PROXIES:
        yf.replies[symbol] = proxy.get(symbol, bars([500.0] * len(closes)))


# --- YFinanceIndexProvider ----------------------------------------------------------


def test_snapshot_rows_turnover_and_pacing(markets, yf, bars, events):
    script(
        yf,
        bars,
        QQQ=bars([400.0, 123.456789], Volume=[1, 1_000_000]),
        DIA=bars([500.0, 500.0], start="2024-05-09"),
    )
    yf.replies["^DJI"] = bars(
        [2.0, 2.675], start="2024-05-09", Open=[0, 1.125], High=[0, 3.0], Low=[0, 2.0]
    )

    table = markets.YFinanceIndexProvider().get_indices()

    assert list(table.columns) == SNAPSHOT_COLUMNS
    assert list(table.index) == [0, 1, 2]
    assert table.to_dict("records") == [
        {
            "名称": "标普500",
            "代码": "^GSPC",
            "最新价": 3050.5,
            "涨跌额": 50.5,
            "涨跌幅%": 1.68,
            "今开": 3049.5,
            "最高": 3052.5,
            "最低": 3048.5,
            "成交额(亿)": 5.0,
            "时间": "2024-05-02 00:00:00",
        },
        {
            "名称": "纳斯达克",
            "代码": "^IXIC",
            "最新价": 3050.5,
            "涨跌额": 50.5,
            "涨跌幅%": 1.68,
            "今开": 3049.5,
            "最高": 3052.5,
            "最低": 3048.5,
            "成交额(亿)": 1.23,
            "时间": "2024-05-02 00:00:00",
        },
        # 2.675 is stored below the half: it rounds down; 1.125 is an exact half: to even.
        {
            "名称": "道琼斯",
            "代码": "^DJI",
            "最新价": 2.67,
            "涨跌额": 0.67,
            "涨跌幅%": 33.75,
            "今开": 1.12,
            "最高": 3.0,
            "最低": 2.0,
            "成交额(亿)": 5.0,
            "时间": "2024-05-10 00:00:00",
        },
    ]
    # Proxies first, every download in its own pacing, nothing else paced.
    downloads = [e[1] for e in events if e[0] == "download"]
    assert downloads == PROXIES + INDICES
    for i, symbol in enumerate(downloads):
        assert events[3 * i : 3 * i + 3] == [
            ("enter", "yfinance"),
            ("download", symbol, {"period": "5d"}),
            ("exit", "yfinance"),
        ]
    assert len(events) == 18


def test_snapshot_time_keeps_the_label_zone(markets, yf, bars):
    script(yf, bars)
    frame = bars([10.0, 11.0])
    frame.index = pd.DatetimeIndex(
        ["2024-05-09 00:00", "2024-05-10 09:30"]
    ).tz_localize("America/New_York")
    yf.replies["^IXIC"] = frame
    table = markets.YFinanceIndexProvider().get_indices()
    assert table["时间"].tolist()[1] == "2024-05-10 09:30:00"


@pytest.mark.parametrize(
    "reply, warning",
    [
        ("one row", None),
        (None, None),
        (ConnectionError("timed out"), "yfinance 纳斯达克: timed out"),
        ("no High", "yfinance 纳斯达克: 'High'"),
    ],
)
def test_snapshot_failed_index_is_left_out(
    markets, yf, bars, events, logs, reply, warning
):
    script(yf, bars)
    yf.replies["^IXIC"] = {
        "one row": bars([3000.0]),
        "no High": bars([1.0, 2.0], High=None),
    }.get(reply, reply)

    table = markets.YFinanceIndexProvider().get_indices()

    assert table["名称"].tolist() == ["标普500", "道琼斯"]
    assert logs(logging.WARNING) == ([warning] if warning else [])
    assert not [e for e in events if e[0] == "backoff"]


@pytest.mark.parametrize("column", ["Open", "High", "Low"])
@pytest.mark.parametrize("lacking", ["column", "nan"])
def test_snapshot_price_a_reply_lacks_is_nan_and_noted(
    markets, yf, bars, column, lacking
):
    script(yf, bars)
    reply = bars([1.0, 2.0])
    if lacking == "column" and column == "Open":
        reply = reply.drop(columns=column)
    else:
        reply.loc[reply.index[-1], column] = math.nan
    yf.replies["^GSPC"] = reply
    label = {"Open": "今开", "High": "最高", "Low": "最低"}[column]
    table = markets.YFinanceIndexProvider().get_indices()
    assert math.isnan(table[label].iloc[0]) and table[label].iloc[1] > 0
    assert table.attrs["tavik_gaps"] == ["标普500"]


@pytest.mark.parametrize(
    "reply, backoff",
    [
        (RuntimeError("rate limited"), True),
        ("no Close", True),
        (None, False),
        ("empty", False),
    ],
)
def test_snapshot_failed_proxy_gives_no_turnover(
    markets, yf, bars, events, logs, reply, backoff
):
    script(
        yf,
        bars,
        QQQ={
            "no Close": bars([1.0]).drop(columns="Close"),
            "empty": bars([1.0]).iloc[:0],
        }.get(reply, reply),
    )

    table = markets.YFinanceIndexProvider().get_indices()

    # No fund bar, no turnover: NaN, noted, never 0.0.
    assert table["成交额(亿)"].tolist()[::2] == [5.0, 5.0]
    assert math.isnan(table["成交额(亿)"].iloc[1])
    assert table.attrs["tavik_turnover_gaps"] == ["纳斯达克"]
    assert [e for e in events if e[0] == "backoff"] == (
        [("backoff", "yfinance", 1.0)] if backoff else []
    )
    debug = logs(logging.DEBUG)
    if backoff:
        detail = "rate limited" if reply != "no Close" else "'Close'"
        assert debug == [f"yfinance ETF turnover QQQ: {detail}"]
    else:
        assert debug == []


def test_snapshot_pairs_proxies_by_display_name(markets, yf, bars):
    # A fund's reply of one row serves the index whose last day it is.
    script(
        yf,
        bars,
        SPY=bars([100.0], start="2024-05-02"),
        QQQ=bars([200.0], start="2024-05-02"),
        DIA=bars([300.0], start="2024-05-02"),
    )
    reordered = list(reversed(markets.US_ETF_PROXIES))
    table = markets.YFinanceIndexProvider(etf_proxies=reordered).get_indices()
    assert table["成交额(亿)"].tolist() == [1.0, 2.0, 3.0]

    strangers = [("SPY", "S&P"), ("QQQ", "NDX")]
    table = markets.YFinanceIndexProvider(etf_proxies=strangers).get_indices()
    assert table["成交额(亿)"].isna().all()
    assert table.attrs["tavik_turnover_gaps"] == ["标普500", "纳斯达克", "道琼斯"]

    twice = [("^GSPC", "标普500"), ("^DJI", "标普500")]
    table = markets.YFinanceIndexProvider(indices=twice).get_indices()
    assert table[["名称", "代码", "成交额(亿)"]].values.tolist() == [
        ["标普500", "^GSPC", 1.0],
        ["标普500", "^DJI", 1.0],
    ]


def new_york_days(bars, closes, days, volumes=None):
    """Daily bars labelled at midnight New York time, as yfinance labels them."""
    frame = bars(closes, Volume=volumes or [1_000_000] * len(closes))
    frame.index = pd.DatetimeIndex(days, name="Date").tz_localize("America/New_York")
    return frame


@pytest.mark.parametrize(
    "index_days, fund_days, turnover",
    [
        # ^GSPC a session behind SPY: SPY's turnover of 12-10, not its latest (906.0).
        (
            ["2026-12-09", "2026-12-10"],
            ["2026-12-09", "2026-12-10", "2026-12-11"],
            301.5,
        ),
        # SPY a session behind ^GSPC: it has no turnover of 12-11.
        (["2026-12-10", "2026-12-11"], ["2026-12-09", "2026-12-10"], None),
    ],
    ids=["index-behind-fund", "fund-behind-index"],
)
def test_snapshot_turnover_is_the_funds_of_the_index_day(
    markets, yf, bars, index_days, fund_days, turnover
):
    script(yf, bars)
    yf.replies["^GSPC"] = new_york_days(bars, [6000.0, 6030.0], index_days)
    fund = {
        "2026-12-09": 50_000_000,
        "2026-12-10": 50_000_000,
        "2026-12-11": 150_000_000,
    }
    closes = {"2026-12-09": 600.0, "2026-12-10": 603.0, "2026-12-11": 604.0}
    yf.replies["SPY"] = new_york_days(
        bars, [closes[d] for d in fund_days], fund_days, [fund[d] for d in fund_days]
    )

    table = markets.YFinanceIndexProvider().get_indices()
    row = table.iloc[0]

    assert row["时间"] == f"{index_days[-1]} 00:00:00"
    assert (row["最新价"], row["涨跌额"], row["涨跌幅%"]) == (6030.0, 30.0, 0.5)
    # No reply carries Yahoo's time of its last trade: 时间 is a bar's label.
    untimed = {"tavik_untimed": ["标普500", "纳斯达克", "道琼斯"]}
    if turnover is None:
        assert math.isnan(row["成交额(亿)"])
        assert table.attrs == {"tavik_turnover_gaps": ["标普500"]} | untimed
    else:
        assert row["成交额(亿)"] == turnover
        assert table.attrs == untimed


def test_snapshot_all_indices_failing_raises_after_proxies(markets, yf, bars, events):
    script(yf, bars, closes=(3000.0,))
    with pytest.raises(RuntimeError, match="^YFinanceIndexProvider: 指数查询全部失败$"):
        markets.YFinanceIndexProvider().get_indices()
    assert [e[1] for e in events if e[0] == "download"] == PROXIES + INDICES


def test_snapshot_refusals_before_any_download(markets, yf, bars, events, monkeypatch):
    script(yf, bars)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        markets.YFinanceIndexProvider(etf_proxies=[("SPY",)]).get_indices()
    with pytest.raises(ValueError, match="too many values to unpack"):
        markets.YFinanceIndexProvider(indices=[("^GSPC", "标普500", "x")]).get_indices()
    events.clear()
    monkeypatch.setattr(markets, "yf", None)
    with pytest.raises(RuntimeError, match="^yfinance 未安装$"):
        markets.YFinanceIndexProvider().get_indices()
    assert events == []


# --- YFinanceIndexHistoryProvider ---------------------------------------------------


def month(bars, n=21, start="2024-04-01", **columns):
    return bars([100.0 + i for i in range(n)], start=start, **columns)


def script_month(yf, bars, n=21):
    for symbol in INDICES:
        yf.replies[symbol] = month(bars, n)
    for symbol in PROXIES:
        yf.replies[symbol] = month(bars, n, Volume=[10] * n)


def test_history_last_days_with_proxy_turnover(markets, yf, bars, events):
    script_month(yf, bars)
    yf.replies["QQQ"] = month(bars, 20, Volume=[3] * 20)  # lacks the last day
    yf.replies["^DJI"] = month(
        bars, 21, Volume=[7] * 21
    )  # the index's own volume is never used

    result = markets.YFinanceIndexHistoryProvider().get_history(10)

    assert list(result) == ["标普500", "纳斯达克", "道琼斯"]
    frame = result["标普500"]
    assert list(frame.columns) == HISTORY_COLUMNS
    assert list(frame.index) == list(range(10))
    dates = pd.bdate_range("2024-04-01", periods=21).strftime("%Y-%m-%d").tolist()
    assert frame["日期"].tolist() == dates[-10:]
    assert frame.iloc[0].tolist() == [
        dates[11],
        110.0,
        113.0,
        109.0,
        111.0,
        0.91,
        1110.0,
    ]
    assert frame["涨跌幅%"].iloc[-1] == round(1 / 119 * 100, 2)
    # The day QQQ lacks has no turnover of its own session, and is noted.
    nasdaq = result["纳斯达克"]["成交额"].tolist()
    assert nasdaq[:-1] == [3 * (111.0 + i) for i in range(9)]
    assert math.isnan(nasdaq[-1])
    assert {n: f.attrs for n, f in result.items()} == {
        "标普500": {},
        "纳斯达克": {"tavik_turnover_gaps": [dates[-1]]},
        "道琼斯": {},
    }
    assert result["道琼斯"]["成交额"].tolist() == frame["成交额"].tolist()
    assert [e for e in events if e[0] != "download"] == []  # no pacing, no back-off
    assert [e[1:] for e in events] == [
        (s, {"period": "1mo"}) for s in PROXIES + INDICES
    ]


@pytest.mark.parametrize("days, rows", [(1, 1), (3.9, 3), (300, 20), (0, 0), (-3, 0)])
def test_history_days_cut(markets, yf, bars, days, rows):
    script_month(yf, bars)
    frame = markets.YFinanceIndexHistoryProvider().get_history(days)["标普500"]
    assert len(frame) == rows
    assert list(frame.columns) == (HISTORY_COLUMNS if rows else [])
    if rows:
        assert frame["收盘价"].iloc[-1] == 120.0


def test_zero_previous_close_gives_an_unknown_change_noted(markets, yf, bars):
    script_month(yf, bars)
    yf.replies["^IXIC"] = bars([0.0, 2.0, 3.0])
    table = markets.YFinanceIndexProvider().get_indices()
    assert table["涨跌幅%"].tolist()[1] == 50.0
    assert "tavik_gaps" not in table.attrs
    yf.replies["^IXIC"] = bars([0.0, 2.0])
    table = markets.YFinanceIndexProvider().get_indices()
    change = table.set_index("名称").loc["纳斯达克", ["最新价", "涨跌额", "涨跌幅%"]]
    assert change["最新价"] == 2.0
    assert change[["涨跌额", "涨跌幅%"]].isna().all()
    assert table.attrs["tavik_gaps"] == ["纳斯达克"]
    history = markets.YFinanceIndexHistoryProvider().get_history()["纳斯达克"]
    assert math.isnan(history["涨跌幅%"].iloc[0])
    assert history.attrs["tavik_gaps"] == [history["日期"].iloc[0]]


def test_history_two_row_reply_gives_one_row(markets, yf, bars):
    script_month(yf, bars)
    yf.replies["^GSPC"] = bars([100.0, 90.0], start="2024-04-29")
    frame = markets.YFinanceIndexHistoryProvider().get_history()["标普500"]
    # The funds' month ends on 04-29: no turnover of 04-30.
    assert frame[["日期", "收盘价", "涨跌幅%"]].values.tolist() == [
        ["2024-04-30", 90.0, -10.0]
    ]
    assert math.isnan(frame["成交额"].iloc[0])


def test_history_failures(markets, yf, bars, logs):
    script_month(yf, bars)
    yf.replies["SPY"] = ConnectionError("proxy down")
    yf.replies["^GSPC"] = ConnectionError("index down")
    yf.replies["^IXIC"] = month(bars, Open=None)
    yf.replies["^DJI"] = bars([1.0])

    with pytest.raises(
        RuntimeError, match="^YFinanceIndexHistoryProvider: 指数查询失败$"
    ):
        markets.YFinanceIndexHistoryProvider().get_history()
    assert logs(logging.DEBUG) == [
        "yfinance ETF history SPY: proxy down",
        "yfinance ^GSPC fail: index down",
    ]
    assert logs(logging.WARNING) == ["YFinanceIndexHistory 纳斯达克: 'Open'"]

    yf.replies["^DJI"] = month(bars)
    result = markets.YFinanceIndexHistoryProvider().get_history()
    assert list(result) == ["道琼斯"]
    assert result["道琼斯"]["成交额"].tolist() == [10 * (111.0 + i) for i in range(10)]


def test_history_repeated_display_name(markets, yf, bars):
    script_month(yf, bars)
    yf.replies["^DJI"] = month(bars, 5)
    rows = [("^GSPC", "标普500"), ("^IXIC", "纳斯达克"), ("^DJI", "标普500")]
    result = markets.YFinanceIndexHistoryProvider(indices=rows).get_history()
    assert list(result) == ["标普500", "纳斯达克"]
    assert len(result["标普500"]) == 4

    yf.replies["^DJI"] = ConnectionError("down")
    result = markets.YFinanceIndexHistoryProvider(indices=rows).get_history()
    assert len(result["标普500"]) == 10


def test_history_defaults_and_missing_package(markets, monkeypatch):
    cls = markets.YFinanceIndexHistoryProvider
    assert (
        cls._DEFAULT is markets.US_INDICES_YF
        and cls._DEFAULT_ETF is markets.US_ETF_PROXIES
    )
    provider = cls([], [])
    assert (
        provider.indices is markets.US_INDICES_YF
        and provider.etf_proxies is markets.US_ETF_PROXIES
    )
    rows = [("^GSPC", "标普500")]
    assert cls(rows).indices is rows

    class Narrow(cls):
        _DEFAULT = rows

    assert Narrow().indices is rows

    monkeypatch.setattr(markets, "yf", None)
    with pytest.raises(RuntimeError, match="^yfinance 未安装$"):
        cls().get_history()
    with pytest.raises(
        TypeError,
        match=r"^Argument 'days' has incorrect type \(expected int, got str\)$",
    ):
        cls().get_history("10")


def test_snapshot_defaults_are_the_module_tables_at_construction(markets, monkeypatch):
    assert markets.YFinanceIndexProvider().indices is markets.US_INDICES_YF
    rows = [("^GSPC", "标普500")]
    monkeypatch.setattr(markets, "US_ETF_PROXIES", rows)
    provider = markets.YFinanceIndexProvider(indices=rows, etf_proxies=[])
    assert provider.indices is rows and provider.etf_proxies is rows


# --- the frames yfinance itself returns ------------------------------------------------


def yahoo_days(closes, volume=1_000_000, fund=False):
    days = ["2024-05-06", "2024-05-07", "2024-05-08", "2024-05-09", "2024-05-10"][
        -len(closes) :
    ]
    return history_frame(
        [(d, c - 1, c + 2, c - 2, c, volume) for d, c in zip(days, closes)], fund=fund
    )


def test_providers_read_the_frames_yfinance_returns(markets, yahoo, events):
    for symbol in INDICES:
        yahoo.replies[symbol] = yahoo_days([5000.0, 5100.0, 5050.0])
    for symbol in PROXIES:
        yahoo.replies[symbol] = yahoo_days(
            [500.0, 510.0, 520.0], volume=2_000_000, fund=True
        )

    table = markets.YFinanceIndexProvider().get_indices()
    assert table.loc[
        0, ["代码", "最新价", "涨跌额", "今开", "成交额(亿)", "时间"]
    ].tolist() == ["^GSPC", 5050.0, -50.0, 5049.0, 10.4, "2024-05-10 16:00:00"]

    history = markets.YFinanceIndexHistoryProvider().get_history(days=2)
    assert list(history) == ["标普500", "纳斯达克", "道琼斯"]
    assert history["标普500"].to_dict("records") == [
        {
            "日期": "2024-05-09",
            "开盘": 5099.0,
            "最高": 5102.0,
            "最低": 5098.0,
            "收盘价": 5100.0,
            "涨跌幅%": 2.0,
            "成交额": 1.02e9,
        },
        {
            "日期": "2024-05-10",
            "开盘": 5049.0,
            "最高": 5052.0,
            "最低": 5048.0,
            "收盘价": 5050.0,
            "涨跌幅%": -0.98,
            "成交额": 1.04e9,
        },
    ]
    # One request per symbol and call: the time of Yahoo's last trade (16:00
    # in 时间) comes with the reply.
    assert (
        sorted(kwargs["period"] for _, kwargs in yahoo.calls)
        == ["1mo"] * 6 + ["5d"] * 6
    )


@pytest.mark.parametrize(
    "ask",
    [
        lambda m: m.YFinanceIndexProvider().get_indices(),
        lambda m: m.YFinanceIndexHistoryProvider().get_history(days=2),
    ],
    ids=["snapshot", "history"],
)
def test_providers_move_an_unreadable_time_zone_cache_aside(markets, yahoo, ask):
    for symbol in INDICES + PROXIES:
        yahoo.replies[symbol] = yahoo_days([500.0, 510.0, 520.0])
    yahoo.cache_dir.mkdir()
    (yahoo.cache_dir / "tkr-tz.db").write_bytes(b"not a database " * 200)

    assert len(ask(markets)) == 3
    assert (yahoo.cache_dir / "tkr-tz.db.unreadable").exists()


@pytest.mark.parametrize(
    "new_york, last",
    [((2024, 5, 10, 10, 30), "2024-05-09"), ((2024, 5, 10, 16, 30), "2024-05-10")],
    ids=["session running", "after the close"],
)
def test_history_leaves_out_the_running_us_session(
    markets, yf, bars, monkeypatch, host_zone, new_york, last
):
    from fixtures.clock import MarketClock, install_market_clock

    install_market_clock(
        monkeypatch, markets, MarketClock("America/New_York", *new_york)
    )
    # Monday 6 to Friday 10 May, the last at the price of the moment while
    # the session runs.
    yf.replies["^GSPC"] = bars([100.0, 101.0, 102.0, 103.0, 104.0], start="2024-05-06")
    yf.replies["SPY"] = bars([10.0, 11.0, 12.0, 13.0, 14.0], start="2024-05-06")
    frame = markets.YFinanceIndexHistoryProvider(
        [("^GSPC", "标普500")], [("SPY", "标普500")]
    ).get_history(10)["标普500"]
    assert frame["日期"].tolist()[-1] == last


def without_day(frame, day):
    return frame[frame.index.strftime("%Y-%m-%d") != day]


def blank_last(column):
    def edit(frame):
        frame = frame.astype({column: "float64"})
        frame.loc[frame.index[-1], column] = math.nan
        return frame

    return edit


def cell_last(column, value, dtype=object):
    """The reply with its last `column` cell holding `value`, the column of
    `dtype` (objects, text, pyarrow-backed)."""

    def edit(frame):
        cells = frame[column].astype(object)
        cells.iloc[-1] = value
        if str(dtype).startswith("string"):
            cells = cells.map(
                lambda v: v if isinstance(v, str) or pd.isna(v) else str(v)
            )
        frame[column] = cells.astype(dtype)
        return frame

    return edit


# What yfinance's reply of one symbol lacks, and where that shows: the index,
# the snapshot's column and the history's, and the note.
REPLY_GAPS = {
    # ^IXIC's reply lacks 05-09, which every other reply holds: its change of
    # 05-10 would be measured against 05-08.
    "session-before": (
        "^IXIC",
        lambda frame: without_day(frame, "2024-05-09"),
        "纳斯达克",
        ("涨跌额", "涨跌幅%"),
        "tavik_gaps",
    ),
    "high-nan": (
        "^GSPC",
        blank_last("High"),
        "标普500",
        ("最高", "最高"),
        "tavik_gaps",
    ),
    "open-nan": ("^DJI", blank_last("Open"), "道琼斯", ("今开", "开盘"), "tavik_gaps"),
    "fund-volume-nan": (
        "QQQ",
        blank_last("Volume"),
        "纳斯达克",
        ("成交额(亿)", "成交额"),
        "tavik_turnover_gaps",
    ),
    # A cell that holds no number, in any dtype, is that figure missing.
    **{
        f"close-{label}": (
            "^GSPC",
            cell_last("Close", value, dtype),
            "标普500",
            ("最新价", "收盘价"),
            "tavik_gaps",
        )
        for label, value, dtype in [
            ("none", None, object),
            ("na", pd.NA, object),
            ("nat", pd.NaT, object),
            ("empty", "", object),
            ("dash", "-", object),
            ("empty-str", "", "string[python]"),
            ("blank-arrow", " ", "string[pyarrow]"),
            ("null-arrow", None, "double[pyarrow]"),
        ]
    },
    "low-blank": (
        "^IXIC",
        cell_last("Low", " "),
        "纳斯达克",
        ("最低", "最低"),
        "tavik_gaps",
    ),
    **{
        f"fund-volume-{label}": (
            "DIA",
            cell_last("Volume", value),
            "道琼斯",
            ("成交额(亿)", "成交额"),
            "tavik_turnover_gaps",
        )
        for label, value in [("empty", ""), ("dash", "-")]
    },
}


@pytest.mark.parametrize("gap", REPLY_GAPS)
def test_a_figure_yfinances_reply_lacks_is_nan_and_noted(markets, yahoo, gap):
    symbol, edit, name, (column, history_column), note = REPLY_GAPS[gap]
    for each in INDICES:
        yahoo.replies[each] = yahoo_days([5000.0, 5100.0, 5050.0])
    for each in PROXIES:
        yahoo.replies[each] = yahoo_days([500.0, 510.0, 520.0], fund=True)
    yahoo.replies[symbol] = edit(yahoo.replies[symbol])

    table = markets.YFinanceIndexProvider().get_indices().set_index("名称")
    assert math.isnan(table.loc[name, column])
    assert table.attrs == {note: [name]}
    assert not table.drop(index=name).isna().any().any()

    # Noted: the answer is not stored.
    assert not markets._may_store_in_cache("k", table.reset_index(), "usa", None)

    history = markets.YFinanceIndexHistoryProvider().get_history(days=2)
    frame = history[name]
    assert frame["日期"].iloc[-1] == "2024-05-10"
    assert math.isnan(frame[history_column].iloc[-1])
    assert frame.attrs == {note: ["2024-05-10"]}
    # The index's other day and the other indices keep their figures.
    assert not frame.iloc[:-1].isna().any().any()
    assert all(f.attrs == {} for n, f in history.items() if n != name)
    assert not markets._may_store_in_cache("k", history, "usa", None)
    del history[name]
    assert markets._may_store_in_cache("k", history, "usa", None)


# --- lists that span markets, over the moving market ---------------------------


def settled_sessions(market, name, count):
    """The last `count` sessions of the index named `name`, each with the
    settled bar of its own market's session before."""
    instrument = sim_sessions._BY_NAME[name]
    return [(b, market.previous(name, b.day)) for b in market.bars(instrument)[-count:]]


def global_providers(markets, proxies):
    return (
        markets.YFinanceIndexProvider(markets.GLOBAL_INDICES, proxies),
        markets.YFinanceIndexHistoryProvider(markets.GLOBAL_INDICES, proxies),
    )


@pytest.mark.parametrize("evening", sim_sessions.HOLIDAY_EVENINGS)
def test_each_row_is_measured_against_its_own_markets_session_before(
    markets, moving_market, yahoo, evening
):
    market = moving_market
    sim_sessions.holiday_evening(market, evening)
    sim_sessions.yahoo_replies(market, yahoo)
    proxies = markets.US_ETF_PROXIES + sim_sessions.YAHOO_HK_FUNDS
    snapshot, history = global_providers(markets, proxies)
    names = [name for _, name in markets.GLOBAL_INDICES]

    table = snapshot.get_indices().set_index("名称")
    assert table.attrs == {}
    assert not table.isna().any().any()
    for name in names:
        ((bar, before),) = settled_sessions(market, name, 1)
        fund_value = round(bar.amount / bar.close) * bar.close
        assert table.loc[
            name, ["最新价", "涨跌额", "涨跌幅%", "成交额(亿)"]
        ].tolist() == [
            bar.close,
            round(bar.close - before.close, 2),
            round((bar.close - before.close) / before.close * 100, 2),
            round(fund_value / 1e8, 2),
        ]
        assert table.loc[name, "时间"] == f"{bar.day} 16:00:00"
    # Each market's quotes are its latest settled session's: stored.
    assert markets._may_store_in_cache(
        "k",
        table.reset_index(),
        "usa",
        markets.datetime.now(),
        asked=snapshot,
        live=True,
    )

    answer = history.get_history(days=10)
    assert list(answer) == names
    for name, frame in answer.items():
        sessions = settled_sessions(market, name, 10)
        assert frame.attrs == {}
        assert frame["日期"].tolist() == [b.day.isoformat() for b, _ in sessions]
        assert frame["涨跌幅%"].tolist() == [
            round((b.close - p.close) / p.close * 100, 2) for b, p in sessions
        ]
        assert not frame.isna().any().any()


def test_a_hong_kong_list_without_proxies_is_measured_on_hong_kongs_sessions(
    markets, moving_market, yahoo
):
    market = moving_market
    sim_sessions.holiday_evening(market, "hk-national-day")
    sim_sessions.yahoo_replies(market, yahoo)

    # The default funds are US funds: no turnover of a Hong Kong index, and
    # none of their sessions among Hong Kong's.
    table = markets.YFinanceIndexProvider(markets.HK_INDICES).get_indices()
    assert table.attrs == {"tavik_turnover_gaps": sim_sessions.HK2}
    for name, change in zip(table["名称"], table["涨跌额"]):
        ((bar, before),) = settled_sessions(market, name, 1)
        assert bar.day == date(2026, 10, 2) and before.day == date(2026, 9, 30)
        assert change == round(bar.close - before.close, 2)

    answer = markets.YFinanceIndexHistoryProvider(markets.HK_INDICES).get_history(5)
    for name, frame in answer.items():
        sessions = settled_sessions(market, name, 5)
        assert frame["涨跌幅%"].tolist() == [
            round((b.close - p.close) / p.close * 100, 2) for b, p in sessions
        ]
        assert frame.attrs == {"tavik_turnover_gaps": frame["日期"].tolist()}
