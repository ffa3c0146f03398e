"""TDX bar shaping on 10,000 daily bars: the module's _finalize_mootdx_ohlcv
and fetch_qfq_offline against the leanest plain pandas code that gives the
same frame, measured in the same run: the two sides alternate, and the figures
are medians over 15 pairs. Each pair is first checked to give the same frame.

fetch_qfq_offline reads from an in-memory reader (no files, no network) with
a small ex-rights table; the baseline adjusts by the lean pandas code of
bench/reversion_bench.py.

    PYTHONPATH=build:standins .venv/bin/python bench/tdx_bench.py
"""

import os
import sys

# The pandas version fixture lives with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "tests"))
import numpy as np
import pandas as pd
from fixtures.pandas_version import DATES
from reversion_bench import plain_reversion
from timing import interleaved

from tavik import markets

N = 10_000
REQUIRED = ["date", "open", "high", "low", "close", "volume"]


# --- the plain pandas way ---------------------------------------------------------
#
# The leanest pandas code that gives the same frame: no copy of the table, the
# days parsed once by the fastest reader that reads them right (days that
# already are timestamps are not converted again), only the output columns
# read, and the hundred-share repair as numpy masks.


def numbers(series):
    return pd.to_numeric(series, errors="coerce").fillna(0.0)


def plain_repaired(volume, amount, close, low, high):
    """The volume values with the rows whose amount / (volume x close) lies in
    [low, high] multiplied by 100."""
    vol = volume.to_numpy(dtype="float64")
    amt = numbers(amount).to_numpy(dtype="float64")
    px = numbers(close).to_numpy(dtype="float64")
    ok = (vol > 0) & (amt > 0) & (px > 0)
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = amt / (vol * px)
    fix = ok & (ratio >= low) & (ratio <= high)
    return np.where(fix, vol * 100.0, vol) if fix.any() else volume.array


def plain_finalize(data, *, volume_as_amount=False):
    columns = data.columns
    if "date" in columns:
        source = data["date"]
    elif "datetime" in columns:
        source = data["datetime"]
    else:
        source = data.index
    # The fastest parse that reads these days right: numpy's own ISO reader
    # (three times pandas' ISO reader); floor("D") is normalize() without its
    # frequency inference over all the days.
    days = (
        source
        if pd.api.types.is_datetime64_any_dtype(source)
        else source.to_numpy().astype(DATES)
    )
    days = pd.array(days).floor("D")
    candidates = (
        ["amount", "volume", "vol"] if volume_as_amount else ["volume", "vol", "amount"]
    )
    volume = next((numbers(data[col]) for col in candidates if col in columns), None)
    missing = [
        c
        for c in REQUIRED
        if c != "date" and (volume is None if c == "volume" else c not in columns)
    ]
    if missing:
        raise RuntimeError(f"mootdx data missing required column(s): {missing}")
    values = volume.array
    if not volume_as_amount and "amount" in columns and "close" in columns:
        values = plain_repaired(volume, data["amount"], data["close"], 40.0, 250.0)
    out = {"date": days}
    out.update((c, data[c].array) for c in REQUIRED[1:5])
    out["volume"] = values
    return pd.DataFrame(out, index=data.index)


def plain_normalize_xdxr(xdxr):
    if xdxr is None or xdxr.empty:
        return pd.DataFrame()
    df = xdxr.copy()
    if isinstance(df.index, pd.DatetimeIndex):
        df = df[df.index.notna()]
    elif "date" in df.columns:
        df["date"] = pd.to_datetime(df["date"], errors="coerce", format="mixed")
        df = df.dropna(subset=["date"]).set_index("date")
    elif {"year", "month", "day"}.issubset(df.columns):
        df["date"] = pd.to_datetime(
            df[["year", "month", "day"]], errors="coerce", utc=False
        )
        df = df.dropna(subset=["date"]).set_index("date")
    if df.empty:
        return df
    df = df.sort_index(kind="stable")
    kept = ~df.index.duplicated(keep="last")
    if "category" in df.columns:
        price = df["category"].isin((1, 11)).to_numpy()
        if price.any():
            kept = price | (kept & ~df.index.isin(df.index[price]))
    return df[kept]


def plain_fetch_qfq_offline(reader, symbol):
    bars = reader.daily(symbol=symbol, auto_download=True)
    if bars is None or bars.empty:
        return None
    events = plain_normalize_xdxr(reader.xdxr(symbol=symbol))
    # Lots are told from shares by the prices traded.
    traded = bars["close"].to_numpy() if "close" in bars.columns else None
    bars = plain_reversion(bars.assign(code=symbol), events).assign(traded=traded)
    bars = bars.set_axis(pd.to_datetime(bars.index, format="mixed")).sort_index(
        kind="stable"
    )
    out = {
        c: bars[c].array for c in ["open", "high", "low", "close"] if c in bars.columns
    }
    name = (
        "volume"
        if "volume" in bars.columns
        else "vol"
        if "vol" in bars.columns
        else None
    )
    if name:
        volume = numbers(bars[name])
        out["volume"] = volume.array
        if "amount" in bars.columns and "close" in bars.columns:
            out["volume"] = plain_repaired(
                volume, bars["amount"], bars["traded"], 30.0, np.inf
            )
    return pd.DataFrame(out, index=bars.index)


# --- inputs ---------------------------------------------------------------------------


def online_bars(text_days):
    """10,000 bars as the online client gives them: a datetime text column (or
    datetime64 days), prices, `vol` with one day in ten counted in lots,
    `amount`, the date parts and the `code` the adjustment adds."""
    rng = np.random.default_rng(7)
    days = pd.bdate_range("1985-01-01", periods=N)
    close = np.round(10 + rng.random(N) * 5, 2)
    shares = np.round(rng.random(N) * 1e6 + 1e4)
    vol = np.where(np.arange(N) % 10 == 0, shares / 100, shares)
    frame = pd.DataFrame(
        {
            "open": close - 0.1,
            "close": close,
            "high": close + 0.2,
            "low": close - 0.2,
            "vol": vol,
            "amount": shares * close * 1.01,
            "year": days.year,
            "month": days.month,
            "day": days.day,
            "hour": 15,
            "minute": 0,
            "code": "600000",
        }
    )
    if text_days:
        frame["datetime"] = days.strftime("%Y-%m-%d 15:00")
    else:
        frame["date"] = days
    return frame


class MemoryReader:
    """A local reader that answers from memory, in mootdx2's shapes."""

    def __init__(self):
        frame = online_bars(text_days=False)
        self.bars = frame.drop(
            columns=["date", "vol", "hour", "minute", "code"]
        ).assign(volume=frame["vol"])
        self.bars.index = pd.DatetimeIndex(frame["date"], name="date")
        self.events = pd.DataFrame(
            {
                "year": [2000, 2010, 2020],
                "month": [6, 6, 6],
                "day": [15, 15, 15],
                "category": [1, 1, 1],
                "name": ["除权除息"] * 3,
                "fenhong": [0.1, 0.2, 0.15],
                "peigujia": [0.0] * 3,
                "songzhuangu": [0.0, 0.3, 0.0],
                "peigu": [0.0] * 3,
                "suogu": [1.0] * 3,
            }
        )

    def daily(self, symbol, auto_download=False):
        return self.bars

    def xdxr(self, symbol):
        return self.events


def compare(label, ours, plain, number):
    pd.testing.assert_frame_equal(ours(), plain(), check_exact=True)
    t_ours, t_plain, ratio = interleaved(ours, plain, number, pairs=15)
    print(
        f"{label:<44} tavik {t_ours * 1e3:7.2f} ms  pandas {t_plain * 1e3:7.2f} ms  "
        f"ratio {ratio:.2f}"
    )
    return ratio


def main():
    text = online_bars(text_days=True)
    dated = online_bars(text_days=False)
    reader = MemoryReader()
    compare(
        "_finalize_mootdx_ohlcv, datetime text",
        lambda: markets._finalize_mootdx_ohlcv(text),
        lambda: plain_finalize(text),
        20,
    )
    compare(
        "_finalize_mootdx_ohlcv, datetime64 days",
        lambda: markets._finalize_mootdx_ohlcv(dated),
        lambda: plain_finalize(dated),
        50,
    )
    compare(
        "_finalize_mootdx_ohlcv, index turnover",
        lambda: markets._finalize_mootdx_ohlcv(dated, volume_as_amount=True),
        lambda: plain_finalize(dated, volume_as_amount=True),
        50,
    )
    compare(
        "fetch_qfq_offline",
        lambda: markets.fetch_qfq_offline(reader, "600000"),
        lambda: plain_fetch_qfq_offline(reader, "600000"),
        10,
    )


if __name__ == "__main__":
    sys.exit(main())
