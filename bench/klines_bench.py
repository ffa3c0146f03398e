"""EastMoney K-line lines into an index history frame: the module's
_klines_to_df (native splitting and number reading, columns handed to pandas)
against the two leanest plain ways (Python's str.split, float() and round()
building one list per column; pandas' read_csv with numpy's round), measured
in the same run. All give the same frame; the ratio is to the faster of the
two at each size.

    PYTHONPATH=build:standins .venv/bin/python bench/klines_bench.py
"""

import io
import random
import sys
import timeit

import pandas as pd
from timing import SMOKE, sizes

from tavik import markets

# Output column: (field of the line, decimals of Python's round()).
FIELDS = {
    "开盘": (1, 2),
    "最高": (3, 2),
    "最低": (4, 2),
    "收盘价": (2, 2),
    "涨跌幅%": (8, 2),
    "成交额": (6, 0),
}


def plain_klines_to_df(klines):
    """The leanest plain Python + pandas code giving the same frame: split each
    line once, then build each column as one list (float() and round() per
    value, as the module does) instead of one dict per row."""
    rows = [parts for parts in (line.split(",") for line in klines) if len(parts) > 8]
    if not rows:
        return pd.DataFrame()
    fields = list(zip(*rows))
    out = {"日期": list(fields[0])}
    for name, (i, places) in FIELDS.items():
        out[name] = [round(float(v), places) for v in fields[i]]
    return pd.DataFrame(out)


# pandas 2's parser reads as float() does with `round_trip`; pandas 3's does
# by default (and deprecates the argument).
EXACT_FLOATS = (
    {"float_precision": "round_trip"} if int(pd.__version__.split(".")[0]) < 3 else {}
)


def plain_read_csv(klines):
    """pandas' own text parser: lean for long replies, though its fixed cost
    dominates short ones. It parses as float() does (EXACT_FLOATS); numpy's
    round equals Python's round() for these values (at most two decimals)."""
    raw = pd.read_csv(
        io.StringIO("\n".join(klines)),
        header=None,
        names=range(11),
        usecols=range(9),
        dtype={0: object},
        **EXACT_FLOATS,
    )
    raw = raw[raw[8].notna()]
    out = {"日期": raw[0].to_numpy()}
    for name, (i, places) in FIELDS.items():
        out[name] = raw[i].to_numpy("float64").round(places)
    return pd.DataFrame(out)


def sample_lines(n, seed=7):
    """Lines as the service writes them (prices with two decimals)."""
    rng = random.Random(seed)
    close = 3000.0
    lines = []
    for i in range(n):
        open_ = close * (1 + rng.gauss(0, 0.004))
        new = close * (1 + rng.gauss(0, 0.011))
        high, low = max(open_, new) * 1.004, min(open_, new) * 0.996
        amount = rng.uniform(3e11, 6e11)
        lines.append(
            f"2024-{i % 12 + 1:02d}-{i % 28 + 1:02d},{open_:.2f},{new:.2f},{high:.2f},{low:.2f},"
            f"{int(amount / 1200)},{amount:.2f},{(high - low) / close * 100:.2f},{(new / close - 1) * 100:.2f},"
            f"{new - close:.2f},0.55"
        )
        close = new
    return lines


def best_of(fn, arg, repeat=7):
    timer = timeit.Timer(lambda: fn(arg))
    if SMOKE:
        return timer.timeit(number=1)
    number, _ = timer.autorange()
    return min(timer.repeat(repeat, number)) / number


def main():
    print(
        "| `_klines_to_df` of | tavik | column lists | read_csv | ratio to the leaner |"
    )
    print("|---|---|---|---|---|")
    for n in sizes((11, 256, 2000)):
        lines = sample_lines(n)
        ours = markets._klines_to_df(lines)
        for plain in (plain_klines_to_df, plain_read_csv):
            pd.testing.assert_frame_equal(ours, plain(lines), check_exact=True)
        lists = best_of(plain_klines_to_df, lines)
        parsed = best_of(plain_read_csv, lines)
        module = best_of(markets._klines_to_df, lines)
        print(
            f"| {n} lines | {module * 1e6:,.0f} µs | {lists * 1e6:,.0f} µs | {parsed * 1e6:,.0f} µs | "
            f"{module / min(lists, parsed):.2f} |"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
