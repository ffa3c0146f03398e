"""The Yahoo Finance roads: `YFinanceIndexProvider().get_indices()` (the live
US snapshot of `get_global_indices("yfinance", use_snapshot=True)` and its
overview) and `YFinanceIndexHistoryProvider().get_history(10)` (the US
history of `get_market_indices(..., global_provider="yfinance")`, and the
bars every table rebuilt from Yahoo's daily bars is built from), from the
replies of yfinance to the returned table, against the leanest pandas code
that gives the same table from the same replies.

yfinance is faked by tickers answering replies made once in yfinance's own
shape (daily bars labelled at midnight New York time, the action columns,
`history_metadata` with the time of Yahoo's last trade and the day's regular
session), so that both sides measure only their own work on them. The
request pacing is taken out on both sides, and so is the module's check of
yfinance's cache files (a look at three files before the requests, which
makes no figure of the table). Three replies: every session once; the
reply's last session given twice (its bar, and a row of its last trade
labelled 15:59, as yfinance gives a session); the fund's last volume missing.

Before timing, each pair is checked to give the same table: values, dtypes,
index and attrs. The two sides alternate; the ratio is the median of the
pair ratios.

    PYTHONPATH=build:standins .venv/bin/python bench/yahoo_bench.py
"""

import contextlib
import math
import os
import sys
import tempfile

sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests")
)
from fixtures.scratch import isolate

isolate(tempfile.mkdtemp(prefix="tavik-bench-"))
os.environ["TAVIK_PACE_SECONDS"] = "0"

import numpy as np
import pandas as pd
from fixtures.yahoo import history_frame
from timing import interleaved

from tavik import markets

ZONE = "America/New_York"
INDICES = list(markets.US_INDICES_YF)
PROXIES = list(markets.US_ETF_PROXIES)
DAY = np.timedelta64(1, "D")
CLOSE = np.timedelta64(16, "h")


# --- the replies ---------------------------------------------------------------------


def reply(symbol, sessions, fund, variant):
    """A yfinance reply of `sessions` New York sessions ending 2026-12-15 and
    its metadata after the close."""
    days = pd.bdate_range(end="2026-12-15", periods=sessions).strftime("%Y-%m-%d")
    rng = np.random.default_rng(sum(map(ord, symbol)))
    level = 500.0 if fund else 6000.0
    closes = np.round(level * (1 + rng.normal(0, 0.01, sessions).cumsum()), 2)
    rows = [
        (d, c - 1.5, c + 3.25, c - 4.5, c, int(v))
        for d, c, v in zip(days, closes, rng.integers(5e7, 9e7, sessions))
    ]
    frame = history_frame(rows, fund=fund)
    if variant == "twice":
        again = frame.iloc[-1:].copy()
        again.index = again.index + np.timedelta64(15 * 60 + 59, "m")
        frame = pd.concat([frame, again])
    if variant == "no-volume" and fund:
        frame = frame.astype({"Volume": "float64"})
        frame.loc[frame.index[-1], "Volume"] = np.nan
    end = pd.Timestamp("2026-12-15 16:00").tz_localize(ZONE)
    metadata = {
        "exchangeTimezoneName": ZONE,
        "regularMarketTime": end + np.timedelta64(2, "s"),
        "currentTradingPeriod": {
            "regular": {"start": end.replace(hour=9, minute=30), "end": end}
        },
    }
    return frame, metadata


class Ticker:
    def __init__(self, answer):
        self.answer = answer

    def history(self, period):
        frame, self.history_metadata = self.answer
        return frame


class FakeYF:
    """`Ticker(symbol).history(period=...)` of replies made once per period."""

    def __init__(self, variant):
        self.replies = {
            (symbol, period): reply(symbol, n, (symbol, name) in PROXIES, variant)
            for period, n in (("5d", 5), ("1mo", 21))
            for symbol, name in INDICES + PROXIES
        }
        self.period = None

    def Ticker(self, symbol):
        return TickerOf(self, symbol)


class TickerOf(Ticker):
    def __init__(self, yf, symbol):
        self.yf, self.symbol = yf, symbol

    def history(self, period):
        frame, self.history_metadata = self.yf.replies[(self.symbol, period)]
        return frame


# --- the lean pandas code -------------------------------------------------------------


def sessions(hist):
    """One row per day, by day: the day's last row labelled at midnight (its
    bar), else its last row. Positions, days and labels (wall clock)."""
    wall = hist.index.tz_localize(None).values
    days = wall.astype("datetime64[D]")
    if (wall == days).all() and (days[1:] > days[:-1]).all():
        return np.arange(len(wall)), days, wall
    order = np.lexsort((np.arange(len(wall)), wall == days, days))
    ordered = days[order]
    keep = order[np.append(ordered[1:] != ordered[:-1], True)]
    return keep, days[keep], wall[keep]


def wall(stamp):
    """A metadata time (in the exchange's zone, as yfinance gives it) on the
    labels' wall clock."""
    return stamp.tz_localize(None).to_datetime64()


def on_day(fund, days):
    """The fund's turnover of each of `days`, NaN where it has none: the two
    columns joined by date."""
    fund_days, turnover = fund
    at = np.minimum(np.searchsorted(fund_days, days), len(fund_days) - 1)
    return np.where(fund_days[at] == days, turnover[at], np.nan)


def fund(hist, scale):
    keep, days, _ = sessions(hist)
    close = hist["Close"].to_numpy()[keep]
    volume = hist["Volume"].to_numpy()[keep] if "Volume" in hist else np.nan
    return days, volume * close / scale


def lean_snapshot(yf):
    funds = {
        name: fund(yf.Ticker(symbol).history(period="5d"), 1e8)
        for symbol, name in PROXIES
    }
    columns = {c: [] for c in ("名称", "代码", "最新价", "涨跌额", "涨跌幅%")}
    columns |= {c: [] for c in ("今开", "最高", "最低", "成交额(亿)", "时间")}
    gaps, unpaired = [], []
    for symbol, name in INDICES:
        ticker = yf.Ticker(symbol)
        hist = ticker.history(period="5d")
        keep, days, labels = sessions(hist)
        at, day = keep[-1], days[-1]
        previous, close = hist["Close"].to_numpy()[keep[-2:]]
        traded = wall(ticker.history_metadata["regularMarketTime"])
        when = traded if day <= traded < day + DAY else labels[-1]
        change = close - previous
        pct = change / previous * 100
        if math.isnan(change) or previous == 0:
            change = pct = np.nan
            gaps.append(name)
        turnover = on_day(funds[name], days[-1:])[0]
        if math.isnan(turnover):
            unpaired.append(name)
        for column, value in (
            ("名称", name),
            ("代码", symbol),
            ("最新价", round(close, 2)),
            ("涨跌额", round(change, 2)),
            ("涨跌幅%", round(pct, 2)),
            ("今开", round(hist["Open"].to_numpy()[at], 2)),
            ("最高", round(hist["High"].to_numpy()[at], 2)),
            ("最低", round(hist["Low"].to_numpy()[at], 2)),
            ("成交额(亿)", round(turnover, 2)),
            ("时间", str(when.astype("datetime64[s]")).replace("T", " ")),
        ):
            columns[column].append(value)
    table = pd.DataFrame(
        {
            c: np.array(v, dtype=object if c in ("名称", "代码", "时间") else None)
            for c, v in columns.items()
        }
    )
    if gaps:
        table.attrs["tavik_gaps"] = gaps
    if unpaired:
        table.attrs["tavik_turnover_gaps"] = unpaired
    return table


def rounded(values, digits):
    """Each value rounded as Python's round() rounds it (correctly, ties to
    even on the stored double)."""
    return np.array([round(v, digits) for v in values.tolist()], "float64")


def lean_history(yf, count=10):
    funds = {}
    for symbol, name in PROXIES:
        days, turnover = fund(yf.Ticker(symbol).history(period="1mo"), 1)
        funds[name] = (days, rounded(turnover, 0))
    result = {}
    for symbol, name in INDICES:
        ticker = yf.Ticker(symbol)
        hist = ticker.history(period="1mo")
        keep, days, _ = sessions(hist)
        # The last session, unless Yahoo's last trade shows it still trading
        # (the host's clock, after the close here, shows none running).
        metadata = ticker.history_metadata
        traded = wall(metadata["regularMarketTime"])
        ends = wall(metadata["currentTradingPeriod"]["regular"]["end"])
        last = days[-1]
        if last <= traded < last + DAY and traded < (
            ends if last <= ends < last + DAY else last + CLOSE
        ):
            keep, days = keep[:-1], days[:-1]
        keep, days = keep[-(count + 1) :], days[-(count + 1) :]
        close = hist["Close"].to_numpy()[keep]
        previous, close, keep, days = close[:-1], close[1:], keep[1:], days[1:]
        with np.errstate(divide="ignore", invalid="ignore"):
            change = rounded((close - previous) / previous * 100, 2)
        unknown = np.isnan(close) | np.isnan(previous) | (previous == 0)
        change[unknown] = np.nan
        turnover = on_day(funds[name], days)
        dates = days.astype(str).astype(object)
        frame = pd.DataFrame(
            {
                "日期": dates,
                "开盘": rounded(hist["Open"].to_numpy()[keep], 2),
                "最高": rounded(hist["High"].to_numpy()[keep], 2),
                "最低": rounded(hist["Low"].to_numpy()[keep], 2),
                "收盘价": rounded(close, 2),
                "涨跌幅%": change,
                "成交额": turnover,
            }
        )
        if unknown.any():
            frame.attrs["tavik_gaps"] = dates[unknown].tolist()
        missing = np.isnan(turnover)
        if missing.any():
            frame.attrs["tavik_turnover_gaps"] = dates[missing].tolist()
        result[name] = frame
    return result


# --- measurement ----------------------------------------------------------------------


def same(ours, lean):
    if isinstance(ours, dict):
        assert list(ours) == list(lean)
        for name in ours:
            same(ours[name], lean[name])
        return
    pd.testing.assert_frame_equal(ours, lean, check_exact=True)
    assert ours.attrs == lean.attrs, (ours.attrs, lean.attrs)


def main():
    markets.rate_limited_provider_call = lambda source: contextlib.nullcontext()
    markets._check_yf_cache_files = lambda yf: None
    # After New York's close: the host's clock shows no session running.
    markets.is_market_closed = lambda market="cn": True
    snapshot = markets.YFinanceIndexProvider()
    history = markets.YFinanceIndexHistoryProvider()
    print(f"{'road':<10} {'reply':<10} {'tavik ms':>9} {'lean ms':>9} {'ratio':>6}")
    for variant in ("whole", "twice", "no-volume"):
        yf = FakeYF(variant)
        markets.yf = yf
        for road, ours, lean in (
            ("snapshot", snapshot.get_indices, lambda yf=yf: lean_snapshot(yf)),
            (
                "history",
                lambda: history.get_history(10),
                lambda yf=yf: lean_history(yf),
            ),
        ):
            same(ours(), lean())
            t_ours, t_lean, ratio = interleaved(ours, lean, 200, pairs=15)
            print(
                f"{road:<10} {variant:<10} {t_ours * 1e3:9.3f} {t_lean * 1e3:9.3f} {ratio:6.2f}",
                flush=True,
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
