"""The main job of tavik.markets, run against nothing outside this machine."""
import tavik.markets as markets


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


if __name__ == "__main__":
    main()
