"""Timing and memory measures shared by the benchmarks.

The machine runs other work beside the benchmarks, so a single best time says
little: the two sides are timed in alternation, pair after pair, and each
figure is a median over the pairs (the ratio is the median of the pair
ratios, so that a change of load falls on both sides of a pair).
"""

import gc
import statistics
import timeit
import tracemalloc


def interleaved(ours, plain, number, pairs=11):
    """(median seconds of `ours`, of `plain`, median ratio ours / plain) over
    `pairs` alternating pairs of `number` calls each."""
    t_ours, t_plain, ratios = [], [], []
    for i in range(pairs):
        first, second = (ours, plain) if i % 2 == 0 else (plain, ours)
        a = timeit.timeit(first, number=number) / number
        b = timeit.timeit(second, number=number) / number
        o, p = (a, b) if i % 2 == 0 else (b, a)
        t_ours.append(o)
        t_plain.append(p)
        ratios.append(o / p)
    return (
        statistics.median(t_ours),
        statistics.median(t_plain),
        statistics.median(ratios),
    )


def calls_per_sample(rows, budget=25_000):
    """Calls per timed sample: about `budget` rows of work, at least one call."""
    return max(1, budget // rows)


def peak_memory(fn):
    """tracemalloc's peak during one call of `fn`, in bytes, above what was
    traced before the call (numpy's buffers included)."""
    gc.collect()
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    result = fn()
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    del result
    return peak
