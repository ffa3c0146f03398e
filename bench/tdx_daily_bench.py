"""What one A-share TDX daily download costs, through mootdx2's real quote
client on the faked TDX wire of tests/fixtures/tdx_wire.py (the connection and
the protocol's answers faked, nothing else): the connections opened, the
protocol requests sent (a daily-bar request of more than 800 bars goes out
as one request per 800) and the local time of `AStock(MOOTDX).get_k_data` for
a window of two months, a first time, again in the same process, and again
in a new process that finds what the first left in its home directory.

The server answers at once, so the time is the work on this side with
mootdx2's own pauses (its quote client waits 10 to 50 ms at random before each
request, and its daily-data manager 80 ms after each online fetch); each
request and each connection adds a round trip to the server on top. Builds
named on the command line (directories holding tavik/markets*.so, such as a
build of an earlier commit) are measured in the same run beside this one,
each in processes of its own with a home directory of its own.

    PYTHONPATH=build:standins .venv/bin/python bench/tdx_daily_bench.py [--smoke] [BUILD ...]
"""

import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

from timing import SMOKE, arguments

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CODE = "sz.000001"
REPEATS = 2 if SMOKE else 15


def child(phase):
    """One process's downloads, printed as JSON: per download, the
    connections, the requests and the seconds."""
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    import pathlib

    import mootdx2.config
    import mootdx2.utils.holiday
    import pandas as pd
    from fixtures.tdx_wire import CONFIG, bar_history, fake_wire, xdxr_records
    from mootdx2.reader import get_latest_market_trade_date

    from tavik import markets

    # No holiday list from the network: every weekday trades.
    mootdx2.utils.holiday.holiday = (
        lambda date=None, format_=None, country=None, result=False: False
    )
    conf = pathlib.Path(mootdx2.config.CONF)
    conf.parent.mkdir(parents=True, exist_ok=True)
    conf.write_text(json.dumps(CONFIG, ensure_ascii=False), encoding="utf-8")
    wire = fake_wire(setattr)
    # A server holding 2,000 sessions up to the last one mootdx2 takes for
    # settled, and one cash dividend within them.
    days = pd.bdate_range(end=get_latest_market_trade_date(), periods=2000)
    wire.answers["get_security_bars"] = bar_history(days)
    wire.answers["get_xdxr_info"] = xdxr_records(
        "000001", [(str(days[-300].date()), 1, {"fenhong": 2.0})]
    )
    start = str(days[-42].date())
    end = str(days[-1].date())
    astock = markets.AStock(markets.DownloadProvider.MOOTDX)

    def download():
        connects, asked = len(wire.connects), len(wire.requests)
        t = time.perf_counter()
        frame = astock.get_k_data(CODE, start, end)
        seconds = time.perf_counter() - t
        requests = 0
        for name, _server, args in wire.requests[asked:]:
            requests += math.ceil(args[-1] / 800) if name == "get_security_bars" else 1
        if str(frame.index[-1].date()) != end:
            raise SystemExit(
                f"the download ended on {frame.index[-1].date()}, not {end}"
            )
        return {
            "connections": len(wire.connects) - connects,
            "requests": requests,
            "seconds": seconds,
        }

    runs = [download() for _ in range(1 if phase == "first" else REPEATS)]
    if phase == "first":
        runs += [download() for _ in range(REPEATS)]
    print(json.dumps(runs))


def run(build, phase, home):
    env = dict(os.environ)
    env.update(
        HOME=home,
        XDG_CACHE_HOME=os.path.join(home, ".cache"),
        TMPDIR=home,
        TAVIK_CENTER=home,
        TAVIK_DATA_DIR=os.path.join(home, "data"),
        PYTHONPATH=os.pathsep.join([build, os.path.join(ROOT, "standins")]),
        # no pause between two downloads from one source
        TAVIK_PACE_SECONDS="0",
    )
    for name in [n for n in env if n.startswith(("MOOTDX", "TAVIK_MOOTDX"))]:
        del env[name]
    done = subprocess.run(
        [sys.executable, "-W", "ignore", __file__, "--child", phase]
        + (["--smoke"] if SMOKE else []),
        env=env,
        capture_output=True,
        text=True,
        check=False,
    )
    if done.returncode:
        raise SystemExit(f"{build} {phase}:\n{done.stderr[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def row(label, runs):
    seconds = statistics.median(r["seconds"] for r in runs) * 1000
    return f"| {label} | {runs[0]['connections']} | {runs[0]['requests']} | {seconds:.1f} ms |"


def main(builds):
    print("| build, download | connections | requests | local time |")
    print("|---|---|---|---|")
    for build in builds:
        home = tempfile.mkdtemp(prefix="tavik-bench-home-")
        first = run(build, "first", home)
        later = run(build, "later", home)
        name = os.path.relpath(build, ROOT)
        print(row(f"{name}: first", first[:1]))
        print(row(f"{name}: again, same process", first[1:]))
        print(row(f"{name}: again, new process", later[:1]))
        print(row(f"{name}: again and again, new process", later[1:]))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2])
    else:
        main(
            [
                os.path.join(ROOT, "build"),
                *map(os.path.abspath, arguments(sys.argv[1:])),
            ]
        )
