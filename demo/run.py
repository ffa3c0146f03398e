"""The main job of tavik.markets, run against nothing outside this machine."""
import os
import sys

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


if __name__ == "__main__":
    main()
