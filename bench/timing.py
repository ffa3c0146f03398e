"""Timing and memory measures shared by the benchmarks.

The machine runs other work beside the benchmarks, so a single best time says
little: the two sides are timed in alternation, pair after pair, and each
figure is a median over the pairs (the ratio is the median of the pair
ratios, so that a change of load falls on both sides of a pair).
"""

import gc
import statistics
import sys
import timeit
import tracemalloc

# `--smoke` on a benchmark's command line: the smallest size alone, with the
# check that both sides give the same result, and one pair of one call where
# it times. A run of seconds that shows the benchmark still runs (make test
# runs every benchmark so); its figures mean nothing.
SMOKE = "--smoke" in sys.argv[1:]


def sizes(all_sizes):
    """The sizes to run: the smallest alone in a smoke run."""
    return all_sizes[:1] if SMOKE else all_sizes


def arguments(argv):
    """The command line's arguments but `--smoke`."""
    return [a for a in argv if a != "--smoke"]


def interleaved(ours, plain, number, pairs=11):
    """(median seconds of `ours`, of `plain`, median ratio ours / plain) over
    `pairs` alternating pairs of `number` calls each."""
    if SMOKE:
        number, pairs = 1, 1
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
