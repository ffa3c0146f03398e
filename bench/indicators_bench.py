"""The indicator functions against TA-Lib called directly: the same columns
written into a fresh copy of the same OHLCV frame, the same TA-Lib calls,
each column read once per call. Each pair is first checked to give the same
frame; the copy of the frame is made on both sides.

    PYTHONPATH=build:standins .venv/bin/python bench/indicators_bench.py
"""

import sys

import numpy as np
import pandas as pd
import talib
from talib import MA_Type
from timing import calls_per_sample, interleaved, sizes

from tavik import markets

SIZES = (250, 5_000, 50_000)
MA_PERIODS = (5, 10, 20, 60, 120, 250)


def ohlcv(n, seed=7):
    rng = np.random.default_rng(seed)
    close = 50 + rng.normal(0, 1, n).cumsum()
    return pd.DataFrame(
        {
            "open": close + rng.normal(0, 0.3, n),
            "high": close + rng.uniform(0.1, 1.5, n),
            "low": close - rng.uniform(0.1, 1.5, n),
            "close": close,
            "volume": rng.uniform(1e5, 5e5, n),
        },
        index=pd.bdate_range(end="2024-12-31", periods=n, name="Date"),
    )


def plain_boll(df):
    up, mid, low = talib.BBANDS(
        df["close"], timeperiod=20, nbdevup=2, nbdevdn=2, matype=MA_Type.EMA
    )
    df["upper_band"], df["middle_band"], df["lower_band"] = up, mid, low


def plain_kdj(df):
    k, d = talib.STOCH(
        df["high"],
        df["low"],
        df["close"],
        fastk_period=9,
        slowk_period=3,
        slowk_matype=0,
        slowd_period=3,
        slowd_matype=0,
    )
    df["K"], df["D"], df["J"] = k, d, 3 * k - 2 * d


def plain_macd(df):
    line, signal, hist = talib.MACD(
        df["close"], fastperiod=6, slowperiod=13, signalperiod=5
    )
    df["MACD"], df["MACD_signal"], df["MACD_hist"] = line, signal, hist


def plain_rsi(df):
    close = df["close"]
    df["RSI"] = talib.RSI(close, timeperiod=6)
    for n in (6, 12, 24):
        df[f"RSI_{n}"] = talib.RSI(close, timeperiod=n)


def plain_sma(df):
    close = df["close"]
    for n in MA_PERIODS:
        df[f"SMA_{n}"] = talib.SMA(close, timeperiod=n)


def plain_ema(df):
    close = df["close"]
    for n in MA_PERIODS:
        df[f"EMA_{n}"] = talib.EMA(close, timeperiod=n)


def plain_ma(df):
    close = df["close"]
    for n in MA_PERIODS:
        df[f"MA_{n}"] = df[f"SMA_{n}"] = talib.MA(close, timeperiod=n)


def plain_volume(df):
    close, volume = df["close"], df["volume"]
    df["Volume_MA"] = talib.SMA(volume, timeperiod=20)
    prev = close.shift(1)
    up = volume.where(close > prev, 0).rolling(14).sum()
    down = volume.where(close < prev, 0).rolling(14).sum()
    df["Volume_Ratio"] = up / down * 100
    df["ATR"] = talib.ATR(df["high"], df["low"], close, timeperiod=14)
    df["Volatility"] = (
        talib.STDDEV(close, timeperiod=20) / talib.SMA(close, timeperiod=20) * 100
    )


INDICATORS = {
    "set_boll": plain_boll,
    "set_kdj": plain_kdj,
    "set_macd": plain_macd,
    "set_rsi": plain_rsi,
    "set_sma": plain_sma,
    "set_ema": plain_ema,
    "set_ma": plain_ma,
    "set_volume": plain_volume,
}


def on_a_copy(frame, indicator):
    """A call of `indicator` on a fresh copy of `frame`; the copy is returned."""

    def call():
        df = frame.copy()
        indicator(df)
        return df

    return call


def main():
    print(f"{'function':<12} {'rows':>6} {'tavik ms':>9} {'TA-Lib ms':>9} {'ratio':>6}")
    for rows in sizes(SIZES):
        frame = ohlcv(rows)
        for name, plain in INDICATORS.items():
            ours = on_a_copy(frame, getattr(markets, name))
            direct = on_a_copy(frame, plain)
            pd.testing.assert_frame_equal(ours(), direct(), check_exact=True)
            # At least ten calls a sample: a single call of a few hundred
            # microseconds times the machine's noise more than the code.
            t_ours, t_plain, ratio = interleaved(
                ours, direct, max(10, calls_per_sample(rows)), pairs=15
            )
            print(
                f"{name:<12} {rows:>6} {t_ours * 1e3:9.3f} {t_plain * 1e3:9.3f} {ratio:6.2f}",
                flush=True,
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
