"""The cost of a durable whole-file write: the toolkit's replace_file (a text
file object) and replace_binary_file (a binary file object, here for
to_parquet), each against the leanest plain Python code that gives the same
file the same way
(a private temporary file beside the target, flushed, fsynced, renamed in, the
directory fsynced), and the same plain code without the directory's fsync and
without any fsync, so that the differences are what each sync costs per
write. Every way is first checked to leave the same bytes and no temporary
file. Writes go to a fresh directory under DIR (default: the system's temporary
directory; the syncs cost what the file system there makes them cost).

Then the memory a write keeps: what the store's raw-history write (fetch,
checks, the table stacked and written through the toolkit) leaves allocated,
traced by tracemalloc over 1,000 writes once 200 have filled the caches of
pandas and pyarrow, per write, against the plain write of the same table
through a private temporary file (both read back equal first). A temporary
file's name that reached pathlib would stay interned for the life of the
process, about 140 bytes a write.

Then what the folder costs a lookup and a write: a raw-history read (the
store's file found by its name and read, the provider never asked) and a
day-cache write, each the first of a process in the data directory and
later, with <data>/market holding nothing else, 10,000 or 50,000 plain files
(a year or five of day-cache files), or 10,000 names of temporary files of a
live process other than this one (what anyone who can write a shared folder
may plant); each as a ratio to the same call with the empty folder. The
benchmark checks that every planted name is still there afterwards.

    PYTHONPATH=build:standins .venv/bin/python bench/write_bench.py [--smoke] [DIR]
"""

import gc
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc

import _tavik_rt_probe as probe
import numpy as np
import pandas as pd
from store_files import write_raw_history
from timing import SMOKE, arguments, sizes

ROUNDS = 2 if SMOKE else 200

# A day-cache sized JSON payload (an index table of a few dozen rows) and a
# raw-history sized Parquet table (three indices of 300 daily bars).
TEXT = json.dumps(
    {
        "rows": [
            {
                "名称": f"指数{i}",
                "代码": f"{i:06d}",
                "最新价": 3000.0 + i,
                "涨跌幅%": 0.5,
            }
            for i in range(60)
        ],
        "fetch_time": "2024-01-05 15:00:00",
    },
    ensure_ascii=False,
)
DAYS = pd.date_range("2023-01-01", periods=300).strftime("%Y-%m-%d")
TABLE = pd.DataFrame(
    {
        "_tavik_index_name": np.repeat(["上证指数", "深证成指", "创业板指"], len(DAYS)),
        "日期": np.tile(DAYS, 3),
        "收盘价": np.arange(3 * len(DAYS)) * 0.01 + 3000.0,
    }
)


# How far a plain write syncs: not at all, the file, the file and then the
# directory that the rename changed.
NO_SYNC, FILE, FILE_AND_DIRECTORY = range(3)


def sync_directory(path):
    fd = os.open(os.path.dirname(path), os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def plain_text(path, sync):
    fd, tmp = tempfile.mkstemp(
        prefix="." + os.path.basename(path) + ".",
        suffix=".tmp",
        dir=os.path.dirname(path),
    )
    try:
        with open(fd, "w", encoding="utf-8", newline="") as f:
            f.write(TEXT)
            if sync:
                f.flush()
                os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
    if sync == FILE_AND_DIRECTORY:
        sync_directory(path)


def plain_parquet(path, sync):
    fd, tmp = tempfile.mkstemp(
        prefix="." + os.path.basename(path) + ".",
        suffix=".tmp",
        dir=os.path.dirname(path),
    )
    try:
        with open(fd, "wb") as f:
            TABLE.to_parquet(f, index=False)
            if sync:
                f.flush()
                os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
    if sync == FILE_AND_DIRECTORY:
        sync_directory(path)


CASES = {
    "JSON text (replace_file)": (
        "cache.json",
        lambda p: probe.replace_file(p, lambda f: f.write(TEXT)),
        plain_text,
    ),
    "Parquet (replace_binary_file)": (
        "history.parquet",
        lambda p: probe.replace_binary_file(
            p, lambda f: TABLE.to_parquet(f, index=False)
        ),
        plain_parquet,
    ),
}


def check_same(directory, name, ways):
    contents = []
    for way in ways:
        path = os.path.join(directory, name)
        way(path)
        if os.listdir(directory) != [name]:
            raise SystemExit(
                f"{name}: a temporary file was left: {os.listdir(directory)}"
            )
        with open(path, "rb") as f:
            contents.append(f.read())
        os.remove(path)
    if name.endswith(".json"):
        same = len(set(contents)) == 1
    else:  # Parquet files carry no time stamp, but compare the tables read back
        tables = [pd.read_parquet(io.BytesIO(c)) for c in contents]
        same = all(t.equals(tables[0]) for t in tables)
    if not same:
        raise SystemExit(f"{name}: the ways write different files")


def per_write(directory, name, ways, remove=True):
    """Median and 90th percentile seconds per write of each way, the ways
    taking turns write by write so that a change of load falls on all. The
    turn starts with the next way each round: a sync also commits what the
    write before it left unsynced, so no way may always follow the same one."""
    path = os.path.join(directory, name)
    times = [[] for _ in ways]
    for round_ in range(ROUNDS):
        for step in range(len(ways)):
            i = (round_ + step) % len(ways)
            way = ways[i]
            t = time.perf_counter()
            way(path)
            times[i].append(time.perf_counter() - t)
    if remove:
        os.remove(path)
    return [(statistics.median(ts), statistics.quantiles(ts, n=10)[-1]) for ts in times]


# --- the memory a write keeps --------------------------------------------------------

MEMORY_WARM = 1 if SMOKE else 200
MEMORY_WRITES = 2 if SMOKE else 1000


class FreshHistory:
    """An index history provider answering new frames each time, as a source
    does: the three indices of TABLE."""

    def get_history(self, days):
        return {
            name: TABLE.loc[TABLE["_tavik_index_name"] == name, ["日期", "收盘价"]]
            .reset_index(drop=True)
            .copy()
            for name in TABLE["_tavik_index_name"].unique()
        }


def kept_per_write(write):
    """Bytes that `write` leaves allocated, per write: the fewer of two
    rounds, so that what a thread of the process allocates meanwhile shows in
    one of them, and what the writes keep in both."""
    tracemalloc.start()
    try:
        for _ in range(MEMORY_WARM):
            write()
        rounds = []
        for _ in range(2):
            gc.collect()
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(MEMORY_WRITES):
                write()
            gc.collect()
            rounds.append(tracemalloc.get_traced_memory()[0] - before)
    finally:
        tracemalloc.stop()
    return min(rounds) / MEMORY_WRITES


def memory_kept(base):
    from tavik import markets

    os.environ["TAVIK_DATA_DIR"] = os.path.join(base, "data")
    # The logical day is the last day of TABLE's bars, long settled; the
    # module's own again afterwards, which the store file of folder_cost is
    # named by, as its processes name it.
    day = DAYS[-1].replace("-", "")
    logical_date = markets.get_logical_date
    markets.get_logical_date = lambda market="cn": day
    try:
        stored_and_kept(markets, base)
    finally:
        markets.get_logical_date = logical_date


def stored_and_kept(markets, base):
    def store():
        markets._load_or_fetch_raw_index_history(
            FreshHistory(), 256, cache_tag="cn", refresh_cache=True
        )

    plain_path = os.path.join(base, "plain.parquet")

    def plain():
        plain_parquet(plain_path, FILE_AND_DIRECTORY)

    store()
    plain()
    [stored] = os.listdir(markets._get_market_cache_dir())
    stored = pd.read_parquet(os.path.join(markets._get_market_cache_dir(), stored))
    stored.attrs = {}
    if not stored.equals(pd.read_parquet(plain_path)):
        raise SystemExit("the store and the plain write keep different tables")
    store_kept, plain_kept = kept_per_write(store), kept_per_write(plain)
    print(
        f"memory kept per write over {MEMORY_WRITES:,} writes (after {MEMORY_WARM}): "
        f"store {store_kept:.1f} B, plain {plain_kept:.1f} B"
    )


# --- what the folder costs a lookup and a write -------------------------------------

PLANTED_NAMES = 10_000
PLAIN = sizes((10_000, 50_000))
PROCESSES = (
    1 if SMOKE else 11
)  # per folder: each times the first read and write of a process
LATER = 1 if SMOKE else 40  # later reads and writes timed in each process


def key_of_store(markets):
    """The raw-history key the benchmark's store file is named by."""
    day = markets.get_logical_date("cn")
    return f"tavik_hist_cn_BenchHistory_d256_ld{day}"


def store_file(markets, directory):
    """The raw index history of three indices of 256 bars, as the store
    writes it, in `directory` (a data directory)."""
    days = pd.bdate_range(end="2024-01-05", periods=256).strftime("%Y-%m-%d")
    names = ["上证指数", "深证成指", "创业板指"]
    long = pd.DataFrame(
        {
            "_tavik_index_name": np.repeat(names, len(days)),
            "日期": np.tile(days, len(names)),
            "收盘价": np.arange(len(names) * len(days)) * 0.01 + 3000.0,
        }
    )
    market = os.path.join(directory, "market")
    os.makedirs(market, exist_ok=True)
    key = key_of_store(markets)
    path = os.path.join(market, key + "_d.parquet")
    with open(path, "wb") as f:
        write_raw_history(long, key, f)
    return path


def live_tag(directory):
    """A "<pid>-<start>-<space>" of a live process other than this one (its
    parent), as anyone may plant it: each name costs a write's judgement."""
    seen = []
    path = os.path.join(directory, "probe.json")
    probe.replace_file(path, lambda f: seen.extend(os.listdir(directory)))
    os.remove(path)
    [name] = seen
    _, _, space = name.split(".")[3].split("-")
    parent = os.getppid()
    with open(f"/proc/{parent}/stat") as f:
        start = f.read().rsplit(")", 1)[1].split()[19]
    return f"{parent}-{start}-{space}"


# One process: after a raw-history read and a day-cache write in the data
# directory argv[1] (so that what every first call loads is loaded), the first
# read and write of the process in each data directory of argv[2] (a JSON
# list, in the order given), then argv[4] rounds of a read and a write in
# each; prints the seconds by directory as JSON.
PROCESS = """
import json, os, sys, time
from tavik import markets

class BenchHistory:
    def get_history(self, days):
        raise RuntimeError("the stored history was not read")

TEXT = json.loads(sys.argv[3])

def read():
    return markets._load_or_fetch_raw_index_history(BenchHistory(), 256, cache_tag="cn")

def write():
    markets._save_market_cache("indices_cn_asof_BenchHistory", TEXT, "20240105")

def timed(directory, times):
    os.environ["TAVIK_DATA_DIR"] = directory
    for name, step in (("read", read), ("write", write)):
        t = time.perf_counter()
        step()
        times.setdefault(name, []).append(time.perf_counter() - t)

os.environ["TAVIK_DATA_DIR"] = sys.argv[1]
assert list(read()) == ["上证指数", "深证成指", "创业板指"]
write()
targets = json.loads(sys.argv[2])
times = {d: {} for d in targets}
for _ in range(1 + int(sys.argv[4])):
    for d in targets:
        timed(d, times[d])
print(json.dumps(times))
"""


def folder_cost(base):
    from tavik import markets

    warm = os.path.join(base, "warm")
    store_file(markets, warm)
    scratch = os.path.join(base, "scratch")
    os.mkdir(scratch)
    tag = live_tag(scratch)
    folders = {
        "empty": [],
        **{
            f"{n:,} plain files": [
                f"tavik_cache_{i:05d}_20240105.json" for i in range(n)
            ]
            for n in PLAIN
        },
        f"{PLANTED_NAMES:,} planted names": [
            f".day{i}.json.{tag}.{i % 100_000_000:08d}.tmp"
            for i in range(PLANTED_NAMES)
        ],
    }
    directories = {}
    for i, (label, names) in enumerate(folders.items()):
        directory = os.path.join(base, f"data{i}")
        store = store_file(markets, directory)
        for name in names:
            open(os.path.join(directory, "market", name), "w").close()
        directories[label] = (directory, set(names) | {os.path.basename(store)})
    text = json.dumps(json.loads(TEXT), ensure_ascii=False)
    labels = list(directories)
    later = {label: {"read": [], "write": []} for label in labels}
    first = {label: {"read": [], "write": []} for label in labels}
    # Each process meets every folder, in an order that turns from process to
    # process, so that a change of load falls on all; its first calls in a
    # folder are compared with its first calls in the empty one.
    for turn in range(PROCESSES):
        order = labels[turn % len(labels) :] + labels[: turn % len(labels)]
        proc = subprocess.run(
            [
                sys.executable,
                "-c",
                PROCESS,
                warm,
                json.dumps([directories[label][0] for label in order]),
                text,
                str(LATER),
            ],
            capture_output=True,
            text=True,
            check=False,
        )
        if proc.returncode != 0:
            raise SystemExit(proc.stderr)
        got = json.loads(proc.stdout.splitlines()[-1])
        for label in labels:
            for step, seconds in got[directories[label][0]].items():
                first[label][step].append(
                    seconds[0] / got[directories["empty"][0]][step][0]
                )
                later[label][step].extend(seconds[1:])
    # Every planted name is still there, beside the two files of the store.
    for label, (directory, names) in directories.items():
        left = set(os.listdir(os.path.join(directory, "market")))
        if left != names | {"indices_cn_asof_BenchHistory_20240105.json"}:
            raise SystemExit(f"{label}: the folder changed beyond its files")
    print(
        "a raw-history read and a day-cache write by what <data>/market holds: "
        f"median of {PROCESSES * LATER} later calls, and its ratio to the empty "
        f"folder; median of {PROCESSES} processes' ratios of their first calls"
    )
    empty = {
        step: statistics.median(later["empty"][step]) for step in ("read", "write")
    }
    for label in labels:
        cells = []
        for step in ("read", "write"):
            median = statistics.median(later[label][step])
            cells.append(
                f"{step} {median * 1e3:6.2f} ms ({median / empty[step]:.2f}), "
                f"first {statistics.median(first[label][step]):.2f}"
            )
        print(f"{label:<24} " + "   ".join(cells))


def main(argv):
    argv = arguments(argv)
    base = argv[0] if argv else None
    with tempfile.TemporaryDirectory(prefix="write-bench-", dir=base) as directory:
        print(f"writes in {directory}, {ROUNDS} of each, median (90th percentile)")
        for label, (name, toolkit, plain) in CASES.items():
            ways = [toolkit] + [
                lambda p, plain=plain, sync=sync: plain(p, sync)
                for sync in (FILE_AND_DIRECTORY, FILE, NO_SYNC)
            ]
            check_same(directory, name, ways)
            (tk, tk90), (py, py90), (file_only, _), (nosync, _) = per_write(
                directory, name, ways
            )
            print(
                f"{label:<32} toolkit {tk * 1e3:6.2f} ms ({tk90 * 1e3:6.2f})  "
                f"plain {py * 1e3:6.2f} ms ({py90 * 1e3:6.2f})  ratio {tk / py:.2f}  "
                f"file fsync costs {(file_only - nosync) * 1e3:6.2f} ms, "
                f"directory fsync {(py - file_only) * 1e3:6.2f} ms per write"
            )
    with tempfile.TemporaryDirectory(prefix="write-bench-", dir=base) as directory:
        memory_kept(directory)
    with tempfile.TemporaryDirectory(prefix="write-bench-", dir=base) as directory:
        folder_cost(directory)


if __name__ == "__main__":
    main(sys.argv[1:])
