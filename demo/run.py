"""The main job of tavik.markets, run against nothing outside this machine.

Every outside service the demo reaches is the local market simulator, a
loopback HTTP server with deterministic synthetic data; every file it writes
(the day cache, the local OHLC store, the TDX client's settings) goes to a
temporary directory that is removed at the end.
"""

import contextlib
import os
import sys
import tempfile
from datetime import date, timedelta
from types import SimpleNamespace

# The local market simulator and its endpoints live with the tests, which
# serve the module the same synthetic market.
sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests")
)

from fixtures.scratch import isolate

SYNTHETIC = "SYNTHETIC DATA from the local market simulator"


def recent_shanghai_bars(markets, sim, days=10):
    """The recent daily bars of 上证指数 through the module's EastMoney K-line
    routines, served over HTTP by the local market simulator."""
    from fixtures.simulator import EM_KLINE_PATH

    lines = markets._em_klines("1.000001", days)
    (request,) = sim.requests_to(EM_KLINE_PATH)
    print(f"\n上证指数 (secid 1.000001): the last {days} daily bars — {SYNTHETIC}")
    print(
        f"  GET {sim.origin}{request.path}?"
        + "&".join(f"{k}={v}" for k, v in request.query)
    )
    print(
        "  (_EM_KLINE_URL pointed at the simulator; normally https://push2his.eastmoney.com/...)\n"
    )
    frame = markets._klines_to_df(lines)
    print(frame.to_string(index=False, float_format=lambda v: f"{v:,.2f}"))
    print(
        "\nThese numbers are made up (a seeded random walk); they are not market data."
    )


def point_at(markets, sim):
    """The module's EastMoney and Tencent origins, pointed at the simulator."""
    from fixtures import sim_snapshot
    from fixtures import sim_statistics as stats
    from fixtures.simulator import EM_KLINE_PATH

    sim_snapshot.install(sim)
    for path, handler in [
        (stats.SECTOR_PATH, stats.sector_list),
        (stats.ZT_POOL_PATH, stats.limit_pool),
        (stats.DT_POOL_PATH, stats.limit_pool),
        (stats.MARGIN_PATH, stats.margin_report),
    ]:
        sim.add_endpoint(path, handler)
    markets._EM_PUSH2_ORIGIN = sim.origin
    markets._EM_PUSH2EX_ORIGIN = sim.origin
    markets._TX_QUOTE_ORIGIN = sim.origin
    markets._EM_KLINE_URL = sim.url(EM_KLINE_PATH)
    markets._EM_SECTOR_URL = sim.url(stats.SECTOR_PATH)
    markets._EM_MARGIN_URL = sim.url(stats.MARGIN_PATH)


def show(title, frame):
    import pandas as pd

    print(f"\n{title} — {SYNTHETIC}")
    with pd.option_context(
        "display.unicode.east_asian_width",
        True,
        "display.width",
        200,
        "display.max_columns",
        None,
    ):
        print(frame.to_string(index=False))


@contextlib.contextmanager
def pinned_clock(markets, sim):
    """The module's clock and market calendar, and the simulator's moment,
    pinned to 17:30 China time on the simulator's last trading day, whatever
    the time the demo runs at: the A-share and Hong Kong sessions have closed
    and settled and the US market has not opened, so live snapshots are taken,
    and kept, as at that moment, and the market breadth ends with that day."""
    from fixtures.clock import MarketClock, install_market_clock
    from fixtures.simulator import latest_weekday

    day = latest_weekday(date.today())
    names = ("datetime", "is_market_closed", "get_logical_date")
    saved = {name: getattr(markets, name) for name in names}
    clock = MarketClock("Asia/Shanghai", day.year, day.month, day.day, 17, 30)
    install_market_clock(SimpleNamespace(setattr=setattr), markets, clock)
    sim.moment = clock.moment
    try:
        yield
    finally:
        sim.moment = None
        for name, value in saved.items():
            setattr(markets, name, value)


def market_overview(markets, sim):
    """get_market_overview with the module's own snapshot providers (EastMoney
    for the A-share and Hong Kong indices, Tencent for the US ones), then the
    sector ranking and the market breadth from the EastMoney statistics
    providers, all answered by the simulator, on a pinned clock."""
    print(
        "\n\nThe market overview — every table below is SYNTHETIC DATA served by the local market"
    )
    print(f"simulator at {sim.origin}; none of it is market data.")

    cn = markets.EastMoneyIndexProvider()
    us = markets.TencentUSIndexProvider()
    hk = markets.EastMoneyIndexProvider(
        [("HSI", 100, "恒生指数", True), ("HSTECH", 124, "恒生科技指数", True)]
    )
    overview = markets.get_market_overview(True, True, cn, us, hk, use_snapshot=True)
    print(f"  fetch_time {overview['fetch_time']}")
    show(
        "A 股指数 (EastMoneyIndexProvider, push2 /api/qt/ulist.np/get)",
        overview["cn_indices"],
    )
    show(
        "港股指数 (EastMoneyIndexProvider, push2 /api/qt/ulist.np/get)",
        overview["hk_indices"],
    )
    show(
        "美股指数 (TencentUSIndexProvider, /q=us.INX,us.IXIC,us.DJI)",
        overview["global_indices"],
    )

    leaders, laggards = markets.get_sector_ranking("efinance", top_n=3)
    show("行业板块 领涨 (EastMoneySectorProvider, /api/qt/clist/get)", leaders)
    show("行业板块 领跌", laggards)
    show(
        "市场宽度 (EastMoneyBreadthProvider, /getTopicZTPool, /getTopicDTPool, /api/qt/ulist.np/get)",
        markets.get_market_breadth(5, "efinance"),
    )
    print(
        f"\n涨跌停家数 (EastMoneyLimitProvider) — {SYNTHETIC}\n  "
        f"{markets.EastMoneyLimitProvider().get_limit_counts()}"
    )
    print(
        f"\n两融余额 (EastMoneyMarginProvider, report RPTA_RZRQ_LSHJ) — {SYNTHETIC}\n  "
        f"{markets.EastMoneyMarginProvider().get_margin()}"
    )

    cached = sorted(os.listdir(os.path.join(os.environ["TAVIK_DATA_DIR"], "market")))
    print("\nDay cache of the temporary data directory: " + ", ".join(cached))


def write_synthetic_store(data_dir, codes, days=30):
    """Daily bars of every index in `codes` ("sh.000001", "hk.HSI", ...) in
    tavik.core's local OHLC store, up to yesterday: the simulator's seeded
    random walk, the same bars its services answer with. The report reads the
    turnover from the volume column."""
    import pandas as pd
    from fixtures.simulator import INDICES, SyntheticMarket, latest_weekday

    store = os.path.join(data_dir, "ohlc")
    os.makedirs(store, exist_ok=True)
    market = SyntheticMarket()
    by_code = {i.code: i for i in INDICES}
    end = latest_weekday(date.today() - timedelta(days=1))
    for code in codes:
        # A code the simulator does not know fails the demo here, rather than
        # as a 无数据 row of the report.
        bars = market.bars(by_code[code.split(".", 1)[1]], end)[-days:]
        frame = pd.DataFrame(
            {
                "Date": [b.day.isoformat() for b in bars],
                "open": [b.open for b in bars],
                "high": [b.high for b in bars],
                "low": [b.low for b in bars],
                "close": [b.close for b in bars],
                "volume": [round(b.amount) for b in bars],
            }
        )
        frame.to_csv(os.path.join(store, f"{code}.csv"), index=False)
    return end.isoformat()


def index_report(markets):
    """The command-line index report (the `tavik-markets` command, `main`) over
    a local store of synthetic daily bars for every index it lists."""
    print(
        "\n\nThe command-line index report — SYNTHETIC DATA: the bars below are a seeded random walk"
    )
    print(
        "written into the temporary tavik.core data directory; they are not market data."
    )
    markets_shown = ["cn", "hk"]
    codes = [code for m in markets_shown for code, _ in markets.CLI_MARKET_INDICES[m]]
    last_day = write_synthetic_store(os.environ["TAVIK_DATA_DIR"], codes)
    saved_argv = sys.argv
    sys.argv = ["tavik-markets"] + [f"--{m}" for m in markets_shown] + [last_day]
    try:
        print("  $ " + " ".join(sys.argv))
        markets.main()
    finally:
        sys.argv = saved_argv


def indices(markets):
    print("tavik.markets — the indices it serves\n")
    print("MarketIndex (the index argument of get_any_ohlc / get_index_ohlc):")
    for member in markets.MarketIndex:
        print(
            f"  {member.name:<7} {markets._MARKET_INDEX_CODE[member]:<10} {member.value}"
        )
    print("\nA-share main indices on TDX (MOOTDX_A_MAIN):")
    for code, market, name, _ in markets.MOOTDX_A_MAIN:
        print(f"  {code} {'SH' if market == 1 else 'SZ'} {name}")
    print("\nUS indices: Yahoo Finance / Tencent / tracking fund:")
    for yf_row, tx_row, etf_row in zip(
        markets.US_INDICES_YF, markets.US_INDICES_TX, markets.US_ETF_PROXIES
    ):
        print(f"  {yf_row[1]:<6} {yf_row[0]:<6} {tx_row[0]:<8} {etf_row[0]}")
    print("\nHong Kong indices:")
    for code, name in markets.HK_INDICES:
        print(f"  {code:<10} {name}")
    print("\nIndices of the command-line report:")
    for market, rows in markets.CLI_MARKET_INDICES.items():
        print(f"  {market:<4} " + ", ".join(f"{name} ({code})" for code, name in rows))


def main():
    with tempfile.TemporaryDirectory(prefix="tavik-demo-") as scratch:
        isolate(scratch)
        from fixtures.simulator import MarketSimulator

        from tavik import markets

        indices(markets)
        with MarketSimulator() as sim:
            point_at(markets, sim)
            recent_shanghai_bars(markets, sim)
            with pinned_clock(markets, sim):
                market_overview(markets, sim)
        index_report(markets)


if __name__ == "__main__":
    main()
