"""yfinance's own cache files: one that SQLite cannot read is moved aside
once, by whichever of many threads and processes meets it first, and only
while it is still the file found damaged; one that cannot be moved stays, and
yfinance goes on without that cache in the process."""

import contextlib
import logging
import os
import sqlite3
import subprocess
import sys
import tempfile

import pytest
from fixtures import yahoo as yahoo_fixture
from fixtures.file_race import together
from fixtures.script import run_script, time_out_of
from fixtures.yahoo import AAPL_DAYS, history_frame

# What a disk fault or a killed writer leaves where yfinance keeps a database.
NOT_A_DATABASE = b"\x00\x17 torn write \xff" * 300


def stored_zones(folder):
    with contextlib.closing(sqlite3.connect(folder / "tkr-tz.db")) as db:
        return db.execute("SELECT key, value FROM _tz_kv").fetchall()


@pytest.mark.parametrize("name", ["tkr-tz.db", "cookies.db"])
def test_unreadable_yfinance_cache_file_is_moved_aside(markets, yahoo, logs, name):
    yahoo.cache_dir.mkdir()
    broken = yahoo.cache_dir / name
    broken.write_bytes(NOT_A_DATABASE)
    yahoo.replies["AAPL"] = history_frame(AAPL_DAYS)
    usa = markets.USA(markets.DownloadProvider.YFINANCE)

    # Every later download keeps working, with the new file yfinance started.
    for _ in range(2):
        df = usa.get_k_data("AAPL", "2024-02-28", "2024-02-29")
        assert df["close"].tolist() == [181.4, 180.8]
    assert stored_zones(yahoo.cache_dir) == [("AAPL", "America/New_York")]

    aside = yahoo.cache_dir / f"{name}.unreadable"
    assert aside.read_bytes() == NOT_A_DATABASE
    warning = (
        f"yfinance cache file {broken} cannot be read (file is not a database): "
        f"moved aside to {aside}"
    )
    assert logs(logging.WARNING) == [warning]


@pytest.mark.parametrize("cause", ["refused", "open here"])
def test_a_damaged_file_that_cannot_be_moved_stays_and_yfinance_goes_on_without_it(
    markets, yahoo, logs, monkeypatch, cause
):
    yahoo.cache_dir.mkdir()
    broken = yahoo.cache_dir / "tkr-tz.db"
    broken.write_bytes(NOT_A_DATABASE)
    yahoo.replies["AAPL"] = history_frame(AAPL_DAYS)
    usa = markets.USA(markets.DownloadProvider.YFINANCE)
    with contextlib.ExitStack() as stack:
        if cause == "refused":

            def refuse(source, target):
                raise PermissionError(13, "Permission denied", source)

            monkeypatch.setattr(os, "replace", refuse)
            reason = f"[Errno 13] Permission denied: '{broken}'"
        else:
            stack.enter_context(open(broken, "rb"))
            reason = "it is open in this process"
        for _ in range(2):
            df = usa.get_k_data("AAPL", "2024-02-28", "2024-02-29")
            assert df["close"].tolist() == [181.4, 180.8]
    # Nothing moved, nothing stored beside it; one warning for the process.
    assert os.listdir(yahoo.cache_dir) == ["tkr-tz.db"]
    assert broken.read_bytes() == NOT_A_DATABASE
    assert logs(logging.WARNING) == [
        (
            f"yfinance cache file {broken} cannot be read (file is not a database) and "
            f"cannot be moved aside ({reason}): yfinance goes on without it in this process"
        )
    ]


def malformed_database(path):
    """A database of many rows with one of its pages overwritten."""
    with contextlib.closing(sqlite3.connect(path)) as db:
        db.execute("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID")
        db.executemany(
            "INSERT INTO t VALUES (?, ?)",
            [(f"K{i:05d}", "America/New_York" * 3) for i in range(3000)],
        )
        db.commit()
    data = bytearray(path.read_bytes())
    data[3 * 4096 + 100 : 3 * 4096 + 600] = b"\xff" * 500
    path.write_bytes(bytes(data))


def healthy_database(path):
    with contextlib.closing(sqlite3.connect(path)) as db:
        db.execute("CREATE TABLE _tz_kv (key TEXT PRIMARY KEY, value TEXT)")
        db.execute("INSERT INTO _tz_kv VALUES ('AAPL', 'America/New_York')")
        db.commit()


@pytest.mark.parametrize(
    "make, moved",
    [
        (malformed_database, True),
        (healthy_database, False),
        (lambda path: path.write_bytes(b""), False),
    ],
    ids=["malformed", "healthy", "empty"],
)
def test_which_yfinance_cache_files_are_moved_aside(markets, yahoo, make, moved):
    import yfinance

    yahoo.cache_dir.mkdir()
    path = yahoo.cache_dir / "isin-tkr.db"
    make(path)
    before = path.read_bytes()
    markets._check_yf_cache_files(yfinance)
    aside = yahoo.cache_dir / "isin-tkr.db.unreadable"
    assert aside.exists() is moved
    if moved:
        assert aside.read_bytes() == before
        # In its place, the empty database in WAL mode that yfinance would start.
        with contextlib.closing(sqlite3.connect(path)) as db:
            assert db.execute("PRAGMA journal_mode").fetchone() == ("wal",)
            assert db.execute("SELECT name FROM sqlite_master").fetchall() == []
    else:
        assert path.read_bytes() == before


def test_each_version_of_a_file_is_checked_once_in_a_process(
    markets, yahoo, monkeypatch
):
    import yfinance

    yahoo.cache_dir.mkdir()
    path = yahoo.cache_dir / "tkr-tz.db"
    healthy_database(path)
    checks = []
    connect = sqlite3.connect

    def counting(database, *args, **kwargs):
        if str(database).endswith("tkr-tz.db?mode=ro"):
            checks.append(database)
        return connect(database, *args, **kwargs)

    monkeypatch.setattr(sqlite3, "connect", counting)
    for _ in range(3):
        markets._check_yf_cache_files(yfinance)
    assert len(checks) == 1
    # yfinance stores another zone: a new version, checked once more.
    with contextlib.closing(connect(path)) as db:
        db.execute("INSERT INTO _tz_kv VALUES ('MSFT', 'America/New_York')")
        db.commit()
    for _ in range(2):
        markets._check_yf_cache_files(yfinance)
    assert len(checks) == 2
    # Damaged since, in place, to the same size and with its modification
    # time set back (as a copy that keeps its source's time leaves it): a new
    # version too, found and moved aside.
    before = path.stat()
    damaged = (NOT_A_DATABASE * (before.st_size // len(NOT_A_DATABASE) + 1))[
        : before.st_size
    ]
    path.write_bytes(damaged)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    markets._check_yf_cache_files(yfinance)
    assert (yahoo.cache_dir / "tkr-tz.db.unreadable").read_bytes() == damaged


def test_a_locked_yfinance_cache_file_is_left_to_yfinance(markets, yahoo):
    import yfinance

    yahoo.cache_dir.mkdir()
    path = yahoo.cache_dir / "tkr-tz.db"
    healthy_database(path)
    with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as writer:
        writer.execute("BEGIN EXCLUSIVE")
        markets._check_yf_cache_files(yfinance)
        writer.execute("ROLLBACK")
    assert path.exists() and not (yahoo.cache_dir / "tkr-tz.db.unreadable").exists()


# --- a real folder that cannot be written, and a damaged file met at once ---------

TESTS = os.path.dirname(os.path.dirname(yahoo_fixture.__file__))

# Remounts the folder given as $0 read-only in a mount namespace of its own,
# then runs the command that follows.
READ_ONLY_FOLDER = [
    "unshare",
    "--mount",
    "sh",
    "-c",
    'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && exec "$@"',
]


def read_only_mounts():
    """Whether a process may remount a folder read-only in a mount namespace
    of its own (root, and unshare and mount at hand)."""
    with tempfile.TemporaryDirectory() as folder:
        try:
            proc = subprocess.run(
                [*READ_ONLY_FOLDER, folder, "touch", os.path.join(folder, "x")],
                capture_output=True,
                timeout=60,
                check=False,
            )
        except OSError:
            return False
        return proc.returncode != 0 and b"Read-only file system" in proc.stderr


@pytest.mark.skipif(
    not read_only_mounts(),
    reason="remounting a folder read-only (unshare --mount, mount) needs root",
)
def test_a_damaged_file_in_a_read_only_folder_leaves_the_download_working(tmp_path):
    folder = tmp_path / "py-yfinance"
    folder.mkdir()
    broken = folder / "tkr-tz.db"
    broken.write_bytes(NOT_A_DATABASE)
    proc = run_script(
        f"""
        import logging, os, sys
        sys.path.insert(0, {TESTS!r})
        from fixtures.yahoo import AAPL_DAYS, history_frame, install
        from tavik import markets

        logging.basicConfig(format="%(message)s", stream=sys.stdout)
        yahoo = install(setattr, markets, sys.argv[1])
        yahoo.replies["AAPL"] = history_frame(AAPL_DAYS)
        print(os.access(sys.argv[1], os.W_OK))
        usa = markets.USA(markets.DownloadProvider.YFINANCE)
        print(usa.get_k_data("AAPL", "2024-02-28", "2024-02-29")["close"].tolist())
        """,
        str(folder),
        prefix=[*READ_ONLY_FOLDER, str(folder)],
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "False",
        (
            f"yfinance cache file {broken} cannot be read (file is not a database) and "
            f"cannot be moved aside ([Errno 30] Read-only file system: '{broken}' -> "
            f"'{broken}.unreadable'): yfinance goes on without it in this process"
        ),
        "[181.4, 180.8]",
    ]
    assert os.listdir(folder) == ["tkr-tz.db"]
    assert broken.read_bytes() == NOT_A_DATABASE


# A process that asks for each of its symbols on a thread of its own, all
# threads at once after a "go" line; it prints its warnings and errors.
MEETING = f"""
import json, logging, sys, threading
sys.path.insert(0, {TESTS!r})
from fixtures.yahoo import AAPL_DAYS, history_frame, install
from tavik import markets

folder, symbols = sys.argv[1], sys.argv[2].split(",")
warnings, errors = [], []


class Kept(logging.Handler):
    def emit(self, record):
        warnings.append(record.getMessage())


logging.getLogger("tavik.markets").addHandler(Kept(logging.WARNING))
yahoo = install(setattr, markets, folder)
for symbol in symbols:
    yahoo.replies[symbol] = history_frame(AAPL_DAYS)
usa = markets.USA(markets.DownloadProvider.YFINANCE)
together = threading.Barrier(len(symbols))


def ask(symbol):
    together.wait()
    try:
        closes = usa.get_k_data(symbol, "2024-02-28", "2024-02-29")["close"].tolist()
        if closes != [181.4, 180.8]:
            errors.append(f"{{symbol}}: {{closes}}")
    except Exception as e:
        errors.append(f"{{symbol}}: {{type(e).__name__}}: {{e}}")


threads = [threading.Thread(target=ask, args=(symbol,)) for symbol in symbols]
print("ready", flush=True)
sys.stdin.readline()
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps({{"warnings": warnings, "errors": errors}}), flush=True)
"""

SIX = ["AAPL", "MSFT", "NVDA", "AMZN", "META", "TSLA"]


def meet(folder, groups):
    """One process per group of symbols, all asking at once; answers what
    each process printed."""
    return together(
        [
            subprocess.Popen(
                [sys.executable, "-c", MEETING, str(folder), ",".join(group)],
                # No pacing of the calls to Yahoo: the threads meet.
                env={**os.environ, "TAVIK_PACE_SECONDS": "0"},
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
            for group in groups
        ],
        timeout=120,
    )


# Two meetings, each a round of processes that import the module.
@time_out_of(2)
@pytest.mark.parametrize(
    "groups", [[[s] for s in SIX], [SIX]], ids=["six processes", "six threads"]
)
def test_a_damaged_time_zone_file_met_at_once_is_moved_once_and_every_zone_kept(
    tmp_path, groups
):
    # Two meetings, each over a folder of its own: a race shows in one or the other.
    for meeting in ("first", "second"):
        folder = tmp_path / meeting
        folder.mkdir()
        broken = folder / "tkr-tz.db"
        broken.write_bytes(NOT_A_DATABASE)
        results = meet(folder, groups)
        assert [r["errors"] for r in results] == [[]] * len(groups)
        assert [w for r in results for w in r["warnings"]] == [
            (
                f"yfinance cache file {broken} cannot be read (file is not a database): "
                f"moved aside to {broken}.unreadable"
            )
        ]
        assert (folder / "tkr-tz.db.unreadable").read_bytes() == NOT_A_DATABASE
        assert sorted(stored_zones(folder)) == [
            (s, "America/New_York") for s in sorted(SIX)
        ]
