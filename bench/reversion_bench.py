"""The forward adjustment of one TDX download: the module's `reversion` against
the leanest pandas code for the same rule, on 250 and 5,000 daily bars of a
stock whose ex-rights table holds twenty years of events (a dividend each
year, a bonus issue with its share change every fourth year, a rights issue
and a split), as mootdx2's decoder gives them from the wire's bytes and
`_normalize_xdxr_df` shapes them. The two sides alternate, medians over 15
pairs; each is first checked to give the same frame.

The rule: with d cash, b bonus shares and r rights shares at q per share held,
the reference of the close C before an ex-date is (C - d + q r) / (1 + b + r),
of a split into s shares a share C / s; the prices before the ex-date are
scaled by reference / C, compounded over the events, the newest bar as traded;
all records of a day count together.

    PYTHONPATH=build:standins .venv/bin/python bench/reversion_bench.py
"""

import os
import sys

import numpy as np
import pandas as pd
from timing import calls_per_sample, interleaved, sizes

from tavik import markets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(__file__)), "tests"))
from fixtures.tdx_wire import xdxr_records

PRICES = ["open", "high", "low", "close"]


# --- the plain pandas way ---------------------------------------------------------


def plain_reversion(bars, events):
    """The bars forward-adjusted by the events: the price events' amounts read
    once as arrays, summed per day with numpy, the bar before each ex-date
    found by binary search, and the factors compounded in one cumulative
    product."""
    kinds = events["category"].to_numpy()
    priced = (kinds == 1) | (kinds == 11)
    if not priced.any():
        return bars
    split = kinds[priced] == 11

    def amounts(name, missing):
        values = events[name].to_numpy(dtype="float64", na_value=np.nan)[priced]
        return np.where(np.isnan(values), missing, values)

    cash, bonus = amounts("fenhong", 0.0), amounts("songzhuangu", 0.0)
    rights, price = amounts("peigu", 0.0), amounts("peigujia", 0.0)
    ratio = amounts("suogu", 1.0)
    ratio = np.where(split & (ratio != 0.0), ratio, 1.0)
    cash, bonus, rights = (np.where(split, 0.0, a) for a in (cash, bonus, rights))

    days, which = np.unique(
        events.index.to_numpy()[priced].astype("datetime64[D]"), return_inverse=True
    )
    cash, bonus, rights, cost = (
        np.bincount(which, a, len(days)) for a in (cash, bonus, rights, rights * price)
    )
    shares = np.ones(len(days))
    np.multiply.at(shares, which, ratio)

    bar_days = bars.index.to_numpy().astype("datetime64[D]")
    first = np.searchsorted(bar_days, days)  # the first bar on or after each ex-date
    inside = (first > 0) & (days <= bar_days[-1])
    first = first[inside]
    close = bars["close"].to_numpy(dtype="float64")
    before = close[first - 1]
    reference = (
        (before - cash[inside] + cost[inside])
        / (1.0 + bonus[inside] + rights[inside])
        / shares[inside]
    )
    if not ((before > 0) & (reference > 0)).all():
        raise ValueError("an ex-rights event cannot be priced in")
    compounded = np.append(np.cumprod((reference / before)[::-1])[::-1], 1.0)
    factors = compounded[np.searchsorted(first, np.arange(len(close)), side="right")]
    return bars.assign(
        **{c: bars[c].to_numpy(dtype="float64") * factors for c in PRICES}
    )


# --- inputs ---------------------------------------------------------------------------


def download_bars(n):
    """`n` bars up to 2026-12-11 as `_mootdx_qfq_daily` hands them to the
    adjustment: the protocol's record columns on the day at midnight."""
    rng = np.random.default_rng(7)
    days = pd.bdate_range(end="2026-12-11", periods=n)
    close = np.round(10 + rng.random(n) * 5, 2)
    return pd.DataFrame(
        {
            "open": close - 0.1,
            "close": close,
            "high": close + 0.2,
            "low": close - 0.2,
            "vol": np.round(rng.random(n) * 1e6 + 1e4),
            "amount": close * 1e6,
            "year": days.year,
            "month": days.month,
            "day": days.day,
            "hour": 15,
            "minute": 0,
            "datetime": days.strftime("%Y-%m-%d 15:00"),
        },
        index=days,
    )


def ex_rights_table():
    """Twenty years of events, in the protocol's units on the wire."""
    events = []
    for year in range(2007, 2027):
        day = f"{year}-06-1{year % 5}"
        events.append((day, 1, {"fenhong": 2.0 + year % 3}))
        if year % 4 == 0:
            events.append((day, 1, {"songzhuangu": 3.0}))
            events.append((day, 5, {"panqian_liutong": 1e8, "panhou_liutong": 1.3e8}))
    events.append(("2012-03-12", 1, {"peigu": 2.0, "peigujia": 8.0}))
    events.append(("2015-09-14", 11, {"suogu": 2.0}))
    from mootdx2.utils import to_data

    return markets._normalize_xdxr_df(
        to_data(xdxr_records("600000", events), symbol="600000")
    )


def main():
    events = ex_rights_table()
    for n in sizes((250, 5000)):
        bars = download_bars(n)

        def ours(bars=bars):
            return markets.reversion(
                symbol="600000", stock_data=bars, xdxr=events, type_="qfq"
            )

        def plain(bars=bars):
            return plain_reversion(bars, events)

        pd.testing.assert_frame_equal(ours(), plain(), check_exact=True)
        t_ours, t_plain, ratio = interleaved(
            ours, plain, calls_per_sample(n, 100_000), pairs=15
        )
        print(
            f"reversion, {n:>5} bars   tavik {t_ours * 1e3:7.3f} ms  "
            f"pandas {t_plain * 1e3:7.3f} ms  ratio {ratio:.2f}"
        )


if __name__ == "__main__":
    main()
