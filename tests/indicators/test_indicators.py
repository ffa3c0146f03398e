"""The indicator functions add TA-Lib columns (and the pandas volume ratio) to
the caller's frame in place."""

import math

import numpy as np
import pandas as pd
import pytest
import talib
from talib import MA_Type


def ohlcv(n=300, seed=7):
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
        index=pd.date_range("2023-01-02", periods=n, freq="B"),
    )


MA_PERIODS = (5, 10, 20, 60, 120, 250)


def boll(d):
    up, mid, low = talib.BBANDS(
        d.close, timeperiod=20, nbdevup=2, nbdevdn=2, matype=MA_Type.EMA
    )
    return {"upper_band": up, "middle_band": mid, "lower_band": low}


def kdj(d):
    k, dd = talib.STOCH(
        d.high,
        d.low,
        d.close,
        fastk_period=9,
        slowk_period=3,
        slowk_matype=0,
        slowd_period=3,
        slowd_matype=0,
    )
    return {"K": k, "D": dd, "J": 3 * k - 2 * dd}


def macd(d):
    line, signal, hist = talib.MACD(
        d.close, fastperiod=6, slowperiod=13, signalperiod=5
    )
    return {"MACD": line, "MACD_signal": signal, "MACD_hist": hist}


def rsi(d):
    out = {"RSI": talib.RSI(d.close, timeperiod=6)}
    out.update({f"RSI_{n}": talib.RSI(d.close, timeperiod=n) for n in (6, 12, 24)})
    return out


def ma(d):
    out = {}
    for n in MA_PERIODS:
        out[f"MA_{n}"] = talib.MA(d.close, timeperiod=n)
        out[f"SMA_{n}"] = out[f"MA_{n}"]
    return out


def volume(d):
    prev = d.close.shift(1)
    up = d.volume.where(d.close > prev, 0).rolling(14).sum()
    down = d.volume.where(d.close < prev, 0).rolling(14).sum()
    return {
        "Volume_MA": talib.SMA(d.volume, timeperiod=20),
        "Volume_Ratio": up / down * 100,
        "ATR": talib.ATR(d.high, d.low, d.close, timeperiod=14),
        "Volatility": talib.STDDEV(d.close, timeperiod=20)
        / talib.SMA(d.close, timeperiod=20)
        * 100,
    }


# function, reference columns in writing order, whether the frame comes back
CASES = [
    ("set_boll", boll, False),
    ("set_kdj", kdj, True),
    ("set_macd", macd, False),
    ("set_rsi", rsi, False),
    (
        "set_sma",
        lambda d: {f"SMA_{n}": talib.SMA(d.close, timeperiod=n) for n in MA_PERIODS},
        True,
    ),
    (
        "set_ema",
        lambda d: {f"EMA_{n}": talib.EMA(d.close, timeperiod=n) for n in MA_PERIODS},
        False,
    ),
    ("set_ma", ma, False),
    ("set_volume", volume, False),
]


@pytest.mark.parametrize(
    "name, reference, returns_frame", CASES, ids=[c[0] for c in CASES]
)
def test_columns_values_and_result(markets, name, reference, returns_frame):
    df = ohlcv()
    before = list(df.columns)
    expected = reference(ohlcv())

    result = getattr(markets, name)(df)

    assert (result is df) if returns_frame else result is None
    assert list(df.columns) == before + list(dict.fromkeys(expected))
    for column, values in expected.items():
        pd.testing.assert_series_equal(df[column], values, check_names=False)

    # A second call replaces the columns: same set, same values.
    getattr(markets, name)(df)
    assert list(df.columns) == before + list(dict.fromkeys(expected))
    for column, values in expected.items():
        pd.testing.assert_series_equal(df[column], values, check_names=False)


@pytest.mark.filterwarnings("error")
def test_frame_made_in_the_call(markets):
    # A frame that exists only as the argument is still written without
    # pandas taking it for a chained assignment.
    assert list(markets.set_kdj(ohlcv(30))[["K", "D", "J"]].columns) == ["K", "D", "J"]


def test_rsi_period_changes_only_the_rsi_column(markets):
    default, custom = ohlcv(), ohlcv()
    markets.set_rsi(default)
    markets.set_rsi(custom, timeperiod=14)
    pd.testing.assert_series_equal(default["RSI"], default["RSI_6"], check_names=False)
    pd.testing.assert_series_equal(
        custom["RSI"], talib.RSI(custom.close, timeperiod=14), check_names=False
    )
    for n in (6, 12, 24):
        pd.testing.assert_series_equal(custom[f"RSI_{n}"], default[f"RSI_{n}"])


def test_boll_average_type(markets):
    assert markets.set_boll.__defaults__ == (MA_Type.EMA,)
    df = ohlcv()
    markets.set_boll(df, ma_type=MA_Type.SMA)
    pd.testing.assert_series_equal(
        df["middle_band"], talib.SMA(df.close, timeperiod=20), check_names=False
    )


def test_ma_overwrites_sma_columns(markets):
    df = ohlcv()
    markets.set_sma(df)
    df["SMA_5"] = -1.0
    markets.set_ma(df)
    assert list(df.columns).count("SMA_5") == 1
    for n in MA_PERIODS:
        pd.testing.assert_series_equal(df[f"SMA_{n}"], df[f"MA_{n}"], check_names=False)


def ratio_frame(closes, volumes):
    n = len(closes)
    return pd.DataFrame(
        {
            "high": np.full(n, 11.0),
            "low": np.full(n, 9.0),
            "close": np.asarray(closes, float),
            "volume": np.asarray(volumes, float),
        }
    )


@pytest.mark.parametrize(
    "closes, volumes, check",
    [
        # rising every day: no down volume in any window
        (
            np.arange(20.0) + 1,
            np.full(20, 10.0),
            lambda r: all(math.isinf(v) and v > 0 for v in r[13:]),
        ),
        # flat: neither up nor down days
        (np.full(20, 5.0), np.full(20, 10.0), lambda r: r.isna().all()),
        # alternating with equal volume: the first row is neither, so the first
        # window holds 7 up days against 6 down days, the next 7 against 7
        (
            [10.0, 11.0] * 10,
            np.full(20, 10.0),
            lambda r: (
                r[13] == pytest.approx(7 / 6 * 100) and r[14] == pytest.approx(100.0)
            ),
        ),
    ],
    ids=["all-up", "all-flat", "alternating"],
)
def test_volume_ratio_windows(markets, closes, volumes, check):
    df = ratio_frame(closes, volumes)
    markets.set_volume(df)
    ratio = df["Volume_Ratio"]
    assert ratio[:13].isna().all()
    assert check(ratio)


def test_volume_ratio_nan_volume(markets):
    closes = [10.0, 11.0, 10.0] * 10
    closes[5] = closes[4]
    volumes = np.full(30, 10.0)
    volumes[1] = np.nan  # up day: poisons the 14 windows that contain it
    volumes[5] = np.nan  # neither up nor down: counted as 0
    df = ratio_frame(closes, volumes)
    markets.set_volume(df)
    ratio = df["Volume_Ratio"]
    assert ratio[13:15].isna().all()
    assert ratio[15:].notna().all()


def test_volatility_of_zero_prices(markets):
    df = ratio_frame(np.zeros(25), np.full(25, 1.0))
    markets.set_volume(df)
    assert df["Volatility"][19:].isna().all()


def test_close_only_frame_and_partial_failure(markets):
    df = pd.DataFrame({"close": ohlcv().close.values})
    for name in ("set_boll", "set_macd", "set_rsi", "set_sma", "set_ema", "set_ma"):
        getattr(markets, name)(df)
    with pytest.raises(KeyError, match="high"):
        markets.set_kdj(df)

    no_high = ohlcv().drop(columns=["high"])
    with pytest.raises(KeyError, match="high"):
        markets.set_volume(no_high)
    assert {"Volume_MA", "Volume_Ratio"} <= set(no_high.columns)
    assert "ATR" not in no_high.columns
    # Missing both, the first read names the column.
    with pytest.raises(KeyError, match="high"):
        markets.set_volume(ohlcv().drop(columns=["high", "low"]))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.set_ma(), "missing 1 required positional argument: 'df'"),
        (lambda m: m.set_macd(ohlcv(), 1), "takes 1 positional argument but 2"),
        (
            lambda m: m.set_rsi(ohlcv(), period=3),
            "unexpected keyword argument 'period'",
        ),
        (
            lambda m: m.set_boll(ohlcv(), MA_Type.EMA, 1),
            "takes from 1 to 2 positional arguments but 3",
        ),
    ],
)
def test_signatures_refuse_bad_calls(markets, call, message):
    with pytest.raises(TypeError, match=message):
        call(markets)
