"""EastMoney K-line lines into an index history frame: the module's
_klines_to_df (native splitting and number reading, columns handed to pandas)
against the plain Python and pandas way (str.split, float(), round() and a
DataFrame of row dicts), measured in the same run. Both give the same frame.

    PYTHONPATH=build:standins .venv/bin/python bench/klines_bench.py
"""
import random
import sys
import timeit

import pandas as pd

import tavik.markets as markets


def plain_klines_to_df(klines):
    rows = []
    for line in klines:
        parts = line.split(",")
        if len(parts) <= 8:
            continue
        rows.append(
            {
                "日期": parts[0],
                "开盘": round(float(parts[1]), 2),
                "最高": round(float(parts[3]), 2),
                "最低": round(float(parts[4]), 2),
                "收盘价": round(float(parts[2]), 2),
                "涨跌幅%": round(float(parts[8]), 2),
                "成交额": round(float(parts[6]), 0),
            }
        )
    return pd.DataFrame(rows)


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
    number, _ = timer.autorange()
    return min(timer.repeat(repeat, number)) / number


def main():
    print("| `_klines_to_df` of | tavik | plain Python + pandas | ratio |")
    print("|---|---|---|---|")
    for n in (11, 256, 2000):
        lines = sample_lines(n)
        pd.testing.assert_frame_equal(markets._klines_to_df(lines), plain_klines_to_df(lines), check_exact=True)
        plain = best_of(plain_klines_to_df, lines)
        module = best_of(markets._klines_to_df, lines)
        print(f"| {n} lines | {module * 1e6:,.0f} µs | {plain * 1e6:,.0f} µs | {module / plain:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
