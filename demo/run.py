"""The main job of tavik.markets, run against nothing outside this machine."""
import os
import sys
import tempfile
from datetime import date, timedelta

import tavik.markets as markets

# The local market simulator lives with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from fixtures.simulator import EM_KLINE_PATH, MarketSimulator  # noqa: E402


def recent_shanghai_bars(days=10):
    """The recent daily bars of 上证指数 through the module's EastMoney K-line
    routines, served over HTTP by the local market simulator."""
    real_url = markets._EM_KLINE_URL
    with MarketSimulator() as sim:
        markets._EM_KLINE_URL = sim.url(EM_KLINE_PATH)
        try:
            lines = markets._em_klines("1.000001", days)
        finally:
            markets._EM_KLINE_URL = real_url
        (request,) = sim.requests
        origin = sim.origin
    print(f"\n上证指数 (secid 1.000001): the last {days} daily bars — SYNTHETIC DATA from the local market simulator")
    print(f"  GET {origin}{request.path}?" + "&".join(f"{k}={v}" for k, v in request.query))
    print(f"  (_EM_KLINE_URL pointed at the simulator; normally {real_url})\n")
    frame = markets._klines_to_df(lines)
    print(frame.to_string(index=False, float_format=lambda v: f"{v:,.2f}"))
    print("\nThese numbers are made up (a seeded random walk); they are not market data.")


def write_synthetic_store(data_dir, days=30):
    """Daily bars for three indices in tavik.core's local OHLC store: a seeded
    random walk over recent weekdays, made up for the demo."""
    import numpy as np
    import pandas as pd

    store = os.path.join(data_dir, "ohlc")
    os.makedirs(store, exist_ok=True)
    rng = np.random.default_rng(20240614)
    end = date.today() - timedelta(days=1)
    dates = pd.bdate_range(end=end, periods=days)
    for code, level, turnover in [("sh.000001", 3000.0, 4.0e11), ("sz.399001", 9500.0, 5.5e11),
                                  ("hk.HSI", 18000.0, 1.0e11)]:
        close = level * np.cumprod(1 + rng.normal(0, 0.01, days))
        open_ = close * (1 + rng.normal(0, 0.003, days))
        frame = pd.DataFrame({
            "Date": dates.strftime("%Y-%m-%d"),
            "open": open_.round(2),
            "high": (np.maximum(open_, close) * (1 + rng.uniform(0, 0.006, days))).round(2),
            "low": (np.minimum(open_, close) * (1 - rng.uniform(0, 0.006, days))).round(2),
            "close": close.round(2),
            "volume": (turnover * rng.uniform(0.8, 1.2, days)).round(0),
        })
        frame.to_csv(os.path.join(store, f"{code}.csv"), index=False)
    return dates[-1].strftime("%Y-%m-%d")


def index_report():
    """The command-line index report (`main`) over a temporary local store of
    synthetic daily bars."""
    print("\n\nThe command-line index report — SYNTHETIC DATA: the bars below are a seeded random walk")
    print("written into a temporary tavik.core data directory; they are not market data.")
    saved_dir, saved_argv = os.environ.get("TAVIK_DATA_DIR"), sys.argv
    with tempfile.TemporaryDirectory(prefix="tavik-demo-") as data_dir:
        os.environ["TAVIK_DATA_DIR"] = data_dir
        try:
            last_day = write_synthetic_store(data_dir)
            sys.argv = ["tavik-indices", "--cn", "--hk", last_day]
            print("  $ " + " ".join(sys.argv))
            print("  (A-share and Hong Kong: only 上证指数, 深证成指 and 恒生指数 have stored bars; the other indices "
                  "show 无数据 and are logged on stderr)")
            markets.main()
        finally:
            sys.argv = saved_argv
            if saved_dir is None:
                os.environ.pop("TAVIK_DATA_DIR", None)
            else:
                os.environ["TAVIK_DATA_DIR"] = saved_dir


def main():
    print("tavik.markets — the indices it serves\n")
    print("MarketIndex (the index argument of get_any_ohlc / get_index_ohlc):")
    for member in markets.MarketIndex:
        print(f"  {member.name:<7} {markets._MARKET_INDEX_CODE[member]:<10} {member.value}")
    print("\nA-share main indices on TDX (MOOTDX_A_MAIN):")
    for code, market, name, _ in markets.MOOTDX_A_MAIN:
        print(f"  {code} {'SH' if market == 1 else 'SZ'} {name}")
    print("\nUS indices: Yahoo Finance / Tencent / tracking fund:")
    for yf_row, tx_row, etf_row in zip(markets.US_INDICES_YF, markets.US_INDICES_TX, markets.US_ETF_PROXIES):
        print(f"  {yf_row[1]:<6} {yf_row[0]:<6} {tx_row[0]:<8} {etf_row[0]}")
    print("\nHong Kong indices:")
    for code, name in markets.HK_INDICES:
        print(f"  {code:<10} {name}")
    print("\nIndices of the command-line report:")
    for market, rows in markets.CLI_MARKET_INDICES.items():
        print(f"  {market:<4} " + ", ".join(f"{name} ({code})" for code, name in rows))
    recent_shanghai_bars()
    index_report()


if __name__ == "__main__":
    main()
