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

Then what the folder costs a write: the toolkit's JSON write into a folder
holding 20,000 names of live writers' temporary files (what anyone who can
write a shared folder such as /tmp may plant) and into one holding 10,000
plain files (years of day-cache files), against the same write into an empty
folder; the first write of the process into each folder, which looks through
it once, is shown on its own.

    PYTHONPATH=build:standins .venv/bin/python bench/write_bench.py [DIR]
"""

import io
import json
import os
import statistics
import sys
import tempfile
import time

import _tavik_rt_probe as probe
import numpy as np
import pandas as pd

ROUNDS = 200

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


LIVE_NAMES = 20_000
PLAIN_FILES = 10_000


def own_tag(directory):
    """The "<pid>-<start>-<space>" that names this process's temporary files."""
    seen = []
    path = os.path.join(directory, "probe.json")
    probe.replace_file(path, lambda f: seen.extend(os.listdir(directory)))
    os.remove(path)
    [name] = seen
    return name.split(".")[3]


def folder_cost(base):
    scratch = os.path.join(base, "scratch")
    os.mkdir(scratch)
    tag = own_tag(scratch)
    folders = {
        "empty": [],
        f"{LIVE_NAMES:,} live writers' names": [
            f".day{i}.json.{tag}.{i % 100_000_000:08d}.tmp" for i in range(LIVE_NAMES)
        ],
        f"{PLAIN_FILES:,} plain files": [
            f"tavik_cache_{i:05d}_20240105.json" for i in range(PLAIN_FILES)
        ],
    }
    ways, first, planted = [], {}, {}
    for i, (label, names) in enumerate(folders.items()):
        directory = os.path.join(base, f"folder{i}")
        os.mkdir(directory)
        for name in names:
            open(os.path.join(directory, name), "w").close()
        planted[label] = (directory, set(names))
        path = os.path.join(directory, "cache.json")
        t = time.perf_counter()
        probe.replace_file(path, lambda f: f.write(TEXT))
        first[label] = time.perf_counter() - t
        ways.append(
            lambda _, path=path: probe.replace_file(path, lambda f: f.write(TEXT))
        )
    # Every way writes its folder's file and leaves each planted name alone.
    times = per_write(base, "unused", ways, remove=False)
    for label, (directory, names) in planted.items():
        if set(os.listdir(directory)) != names | {"cache.json"}:
            raise SystemExit(f"{label}: the folder changed beyond its file")
    print(
        f"a write by the folder it goes to, {ROUNDS} of each, median (90th percentile)"
    )
    (empty, _), *_ = times
    for (label, _), (median, p90) in zip(folders.items(), times):
        print(
            f"{label:<28} {median * 1e3:6.2f} ms ({p90 * 1e3:6.2f})  "
            f"ratio {median / empty:.2f}  "
            f"first write of the process {first[label] * 1e3:7.2f} ms"
        )


def main(argv):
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
        folder_cost(directory)


if __name__ == "__main__":
    main(sys.argv[1:])
