"""Benchmarks of tavik.markets, each against a baseline measured in the same
run. Prints one line per benchmark; bench/README.md records the results.

    make bench                 # these, then bench/tdx_bench.py, bench/reversion_bench.py,
                               # bench/tdx_daily_bench.py, bench/klines_bench.py,
                               # bench/market_paths_bench.py (with and without --index),
                               # bench/indicators_bench.py, bench/write_bench.py,
                               # bench/yahoo_bench.py and
                               # bench/constituents_cache_bench.py
    make bench ARGS=call       # one group here: call, import
    run.py --smoke [group ...]  # each checked once, not timed
"""

import statistics
import subprocess
import sys
import textwrap
import timeit

from timing import SMOKE, arguments

# Calls per timed sample and samples of the call group; interpreters started
# per side by the import group.
CALLS, REPEATS, PAIRS, RUNS = (1, 1, 1, 1) if SMOKE else (200_000, 7, 15, 9)
# Exactly what the module's start-up imports, in its order; check_same_imports
# checks that both load the same set of modules.
DEPENDENCIES = (
    "import os, sys, logging, json, threading, warnings, re, glob, yaml, typing, datetime, abc, enum, "
    "pandas, numpy, akshare, baostock, efinance, mootdx2, tavik.core, time, atexit, "
    "mootdx2.quotes, mootdx2.consts, mootdx2.tools.reversion, yfinance, talib"
)


def bench_call():
    import _tavik_rt_probe as probe

    missing = object()

    def py(a, b=2, *, c=3):
        return (a, b, c)

    spec = [
        ("a", "pos", "any", missing, False, None),
        ("b", "pos", "any", 2, False, None),
        ("c", "kw", "any", 3, False, None),
    ]
    tk = probe.make("f", spec, None, None, missing)
    cls = probe.make_class("C", (), None)

    class PyC:
        def method(self, x=1):
            return (self, x)

    env = {"py": py, "tk": tk, "obj": cls(), "pyobj": PyC()}
    rows = [
        ("f(1)", "f(1)"),
        ("f(1, 2, c=4)", "f(1, 2, c=4)"),
        ("method(5)", "obj.method(5)"),
    ]

    def same(result):
        return tuple(
            "self" if x is env["obj"] or x is env["pyobj"] else x for x in result
        )

    for label, stmt in rows:
        py_stmt = stmt.replace("f(", "py(").replace("obj.", "pyobj.")
        tk_stmt = stmt.replace("f(", "tk(")
        if same(eval(tk_stmt, env)) != same(eval(py_stmt, env)):
            raise SystemExit(f"{label}: the toolkit and the def answer differently")
        t_py = (
            min(timeit.repeat(py_stmt, globals=env, number=CALLS, repeat=REPEATS))
            / CALLS
        )
        t_tk = (
            min(timeit.repeat(tk_stmt, globals=env, number=CALLS, repeat=REPEATS))
            / CALLS
        )
        print(
            f"call {label:<14} toolkit {t_tk * 1e9:6.1f} ns  python def {t_py * 1e9:6.1f} ns  "
            f"ratio {t_tk / t_py:.2f}"
        )


def last_line(code):
    """The last line that `code`, run in a fresh interpreter, prints."""
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        check=True,
    )
    return out.stdout.strip().splitlines()[-1]


def time_python(code):
    return float(last_line(code))


def run_python(code, runs=RUNS):
    return statistics.median(time_python(code) for _ in range(runs))


def check_same_imports():
    """The baseline loads every module that `import tavik.markets` loads and
    nothing more, whichever of the two comes first."""
    code = """
        import json, sys
        {first}
        loaded = set(sys.modules)
        {second}
        print(json.dumps(sorted(set(sys.modules) - loaded - {{"tavik.markets"}})))
    """
    for first, second in (
        (DEPENDENCIES, "import tavik.markets"),
        ("import tavik.markets", DEPENDENCIES),
    ):
        extra = last_line(code.format(first=first, second=second))
        if extra != "[]":
            raise SystemExit(
                f"after `{first}`, `{second}` still loads {extra}: the baseline differs"
            )


def bench_import(pairs=PAIRS):
    check_same_imports()
    deps_code = f"""
        import time
        t = time.perf_counter()
        {DEPENDENCIES}
        print(time.perf_counter() - t)
    """
    whole_code = """
        import time
        t = time.perf_counter()
        import tavik.markets
        print(time.perf_counter() - t)
    """
    # Alternated, so that a change of load on the machine falls on both sides.
    deps, whole = [], []
    for _ in range(pairs):
        deps.append(time_python(deps_code))
        whole.append(time_python(whole_code))
    own = run_python(f"""
        import time
        {DEPENDENCIES}
        t = time.perf_counter()
        import tavik.markets
        print(time.perf_counter() - t)
    """)
    ratio = statistics.median(w / d for w, d in zip(whole, deps))
    print(
        f"import dependencies alone {statistics.median(deps) * 1e3:7.1f} ms  "
        f"import tavik.markets {statistics.median(whole) * 1e3:7.1f} ms  ratio {ratio:.2f} (median of {pairs} pairs)"
    )
    print(f"import module start-up after its dependencies {own * 1e3:6.1f} ms")


GROUPS = {"call": bench_call, "import": bench_import}


def main(argv):
    for name in arguments(argv) or list(GROUPS):
        GROUPS[name]()


if __name__ == "__main__":
    main(sys.argv[1:])
