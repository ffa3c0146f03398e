"""Benchmarks of tavik.markets, each against a baseline measured in the same
run. Prints one line per benchmark; bench/README.md records the results.

    make bench                 # these, then bench/tdx_bench.py and bench/klines_bench.py
    make bench ARGS=call       # one group here: call, import
"""
import statistics
import subprocess
import sys
import textwrap
import timeit

DEPENDENCIES = (
    "import pandas, numpy, akshare, baostock, efinance, mootdx2, yfinance, talib, yaml, tavik.core, "
    "mootdx2.quotes, mootdx2.consts, mootdx2.tools.reversion"
)


def bench_call():
    import _tavik_rt_probe as probe

    missing = object()

    def py(a, b=2, *, c=3):
        return (a, b, c)

    spec = [("a", "pos", "any", missing, False, None), ("b", "pos", "any", 2, False, None),
            ("c", "kw", "any", 3, False, None)]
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
    for label, stmt in rows:
        t_py = min(timeit.repeat(stmt.replace("f(", "py(").replace("obj.", "pyobj."), globals=env,
                                 number=200_000, repeat=7)) / 200_000
        t_tk = min(timeit.repeat(stmt.replace("f(", "tk("), globals=env, number=200_000, repeat=7)) / 200_000
        print(f"call {label:<14} toolkit {t_tk * 1e9:6.1f} ns  python def {t_py * 1e9:6.1f} ns  "
              f"ratio {t_tk / t_py:.2f}")


def run_python(code, runs=9):
    times = []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                             check=True)
        times.append(float(out.stdout.strip().splitlines()[-1]))
    return statistics.median(times)


def bench_import():
    deps = run_python(f"""
        import time
        t = time.perf_counter()
        {DEPENDENCIES}
        print(time.perf_counter() - t)
    """)
    whole = run_python("""
        import time
        t = time.perf_counter()
        import tavik.markets
        print(time.perf_counter() - t)
    """)
    own = run_python(f"""
        import time
        {DEPENDENCIES}
        t = time.perf_counter()
        import tavik.markets
        print(time.perf_counter() - t)
    """)
    print(f"import dependencies alone {deps * 1e3:7.1f} ms  import tavik.markets {whole * 1e3:7.1f} ms  "
          f"ratio {whole / deps:.2f}")
    print(f"import module start-up after its dependencies {own * 1e3:6.1f} ms")


GROUPS = {"call": bench_call, "import": bench_import}


def main(argv):
    for name in argv or list(GROUPS):
        GROUPS[name]()


if __name__ == "__main__":
    main(sys.argv[1:])
