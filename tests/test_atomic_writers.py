"""Every file the module rewrites whole (the day cache, the four download
managers' failure caches, the constituent CSV cache and YAML lists, the raw
index history store) survives a write that dies halfway and a concurrent
reader: the earlier bytes stay as they were until the new file is complete and
synced to disk, and no temporary file is left beside them."""

import builtins
import contextlib
import errno
import importlib
import os
import stat
import sys
import types

import pytest
from fixtures import file_race
from fixtures.constituent_fakes import hk_table
from fixtures.script import time_out_of


def enospc():
    return OSError(errno.ENOSPC, "No space left on device")


class DyingFile:
    """A file opened for writing that fails with ENOSPC at one step: its first
    `write` (after putting half its text down), or its `flush` or `close`
    after every write went through."""

    def __init__(self, f, step, writes):
        self._f = f
        self._step = step
        self._writes = writes

    def write(self, text):
        self._writes.append(stat.S_IMODE(os.fstat(self._f.fileno()).st_mode))
        if self._step != "write":
            return self._f.write(text)
        self._f.write(text[: len(text) // 2])
        self._f.flush()
        raise enospc()

    def flush(self):
        if self._step == "flush":
            raise enospc()
        self._f.flush()

    def close(self):
        try:
            self.flush()
        finally:
            self._f.close()
        if self._step == "close":
            raise enospc()

    def __getattr__(self, name):
        return getattr(self._f, name)

    def __iter__(self):
        return iter(self._f)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def day_cache(markets, monkeypatch, tmp_path):
    path = os.path.join(markets._get_market_cache_dir(), "snapshot_cn_20240105.json")
    return (
        path,
        b'{"kept": "old bytes"}',
        lambda: markets._save_market_cache("snapshot_cn", {"rows": [1, 2]}, "20240105"),
    )


def failure_cache(manager_class, provider):
    def setup(markets, monkeypatch, tmp_path):
        manager = getattr(markets, manager_class)()
        return (
            manager.cache_file,
            b'{"kept": "old bytes"}',
            lambda: manager._record_failure(provider),
        )

    return setup


def constituent_csv(markets, monkeypatch, tmp_path):
    # A cache file without the code column is replaced by a fresh download.
    path = str(tmp_path / "hkg_components_ak.csv")
    akshare = types.SimpleNamespace(
        stock_hk_ggt_components_em=lambda: hk_table(["00700", "09988"])
    )
    monkeypatch.setitem(sys.modules, "akshare", akshare)
    return path, b"code\n700\n", lambda: markets._get_hkg_codes(path)


def constituent_yaml(markets, monkeypatch, tmp_path):
    monkeypatch.setattr(
        markets, "get_share_indices_list", lambda indices: ["sh.600000", "sz.000001"]
    )
    return (
        str(tmp_path / "csi300.yaml"),
        b"'sh':\n- '600519'\n",
        lambda: markets.download_and_save_indices_to_yaml(
            markets.ShareIndices.CSI300, str(tmp_path)
        ),
    )


def raw_history(markets, monkeypatch, tmp_path):
    store = file_race.RawHistory(markets, str(tmp_path), monkeypatch.setattr)
    return store.path, b"PAR1 old bytes", lambda: store.write("a")


WRITERS = {
    # writer: (module whose `open` the write goes through, set-up)
    "day cache": ("tavik.markets", day_cache),
    "A-share failure cache": (
        "tavik.core",
        failure_cache("AStockDownloadFunctionManager", "mootdx"),
    ),
    "HK failure cache": (
        "tavik.markets",
        failure_cache("HKDownloadFunctionManager", "tencent"),
    ),
    "US failure cache": (
        "tavik.markets",
        failure_cache("USADownloadFunctionManager", "tiingo"),
    ),
    "ETF failure cache": (
        "tavik.markets",
        failure_cache("ETFDownloadFunctionManager", "mootdx"),
    ),
    "constituent CSV cache": ("tavik.markets", constituent_csv),
    "constituent YAML list": ("tavik.markets", constituent_yaml),
}


def write_old(path, old):
    with open(path, "wb") as f:
        f.write(old)


@pytest.mark.parametrize("step", ["write", "flush", "close"])
@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_write_dying_halfway_keeps_the_old_file_and_leaves_no_temporary_file(
    markets, monkeypatch, tmp_path, writer, step
):
    module_name, setup = WRITERS[writer]
    path, old, save = setup(markets, monkeypatch, tmp_path)
    write_old(path, old)
    writes = []

    def dying_open(file, mode="r", *args, **kwargs):
        f = builtins.open(file, mode, *args, **kwargs)  # noqa: SIM115 (handed to the writer)
        return DyingFile(f, step, writes) if "w" in mode else f

    monkeypatch.setattr(
        importlib.import_module(module_name), "open", dying_open, raising=False
    )
    with contextlib.suppress(OSError):
        save()

    assert writes, "the save failed before it wrote anything"
    with open(path, "rb") as f:
        assert f.read() == old
    assert os.listdir(os.path.dirname(path)) == [os.path.basename(path)]
    # What was written went to a file that only its owner can read.
    assert set(writes) == {0o600}


def old_file_of(writer, markets, monkeypatch, tmp_path):
    """The file of `writer` (one of WRITERS or the raw history), holding its
    old bytes: its path, those bytes and the save that replaces them."""
    setup = raw_history if writer == "raw history" else WRITERS[writer][1]
    path, old, save = setup(markets, monkeypatch, tmp_path)
    write_old(path, old)
    return path, old, save


@pytest.mark.parametrize("writer", [*WRITERS, "raw history"])
def test_the_new_file_is_synced_renamed_in_and_its_directory_synced(
    markets, monkeypatch, tmp_path, writer
):
    path, old, save = old_file_of(writer, markets, monkeypatch, tmp_path)
    events = []
    real_fsync, real_replace = markets.os.fsync, markets.os.replace

    def fsync(fd):
        name = os.readlink(f"/proc/self/fd/{fd}")
        if os.path.isdir(name):
            events.append(("fsync", name, os.listdir(name)))
        else:
            with open(name, "rb") as f:
                events.append(("fsync", name, f.read()))
        real_fsync(fd)

    def replace(src, dst):
        events.append(("replace", os.fspath(src), os.fspath(dst)))
        real_replace(src, dst)

    monkeypatch.setattr(markets.os, "fsync", fsync)
    monkeypatch.setattr(markets.os, "replace", replace)
    save()

    with open(path, "rb") as f:
        new = f.read()
    assert new != old
    if writer == "constituent CSV cache":
        # Its digest file goes the same way first.
        assert events[1][0] == "replace" and events[1][2] == path + ".digest"
        events = events[3:]
    [(_, synced, content), (_, renamed, target), (_, directory, entries)] = events
    # The synced file is the temporary one, already complete, then renamed in;
    # the directory is synced once the rename is in it.
    assert (synced, content) == (renamed, new) and target == path
    assert (
        directory == os.path.dirname(path) and os.path.basename(renamed) not in entries
    )


@pytest.mark.parametrize("writer", [*WRITERS, "raw history"])
def test_a_link_renamed_in_after_a_write_keeps_its_target_s_mode(
    markets, monkeypatch, tmp_path, writer
):
    # The written file had its mode before its rename: nothing is changed by
    # the name afterwards, which would now reach someone else's file.
    path, _, save = old_file_of(writer, markets, monkeypatch, tmp_path)
    target = tmp_path / "another file"
    target.write_text("not the module's", encoding="utf-8")
    target.chmod(0o644)
    swaps = file_race.link_renamed_in_after_writes(monkeypatch, path, target)
    save()
    assert swaps == [path]
    assert stat.S_IMODE(target.stat().st_mode) == 0o644
    assert target.read_text(encoding="utf-8") == "not the module's"


# Three processes that import the module, then their race.
@time_out_of(2)
@pytest.mark.parametrize("writer", list(file_race.WRITERS))
def test_concurrent_writers_never_show_a_reader_a_torn_file(
    markets, monkeypatch, tmp_path, writer
):
    file_race.WRITERS[writer](markets, str(tmp_path), monkeypatch.setattr).write("a")
    writes, seen = file_race.race(writer, tmp_path)
    assert min(writes) >= file_race.RACE_WRITES
    assert set(seen) == {"a", "b"}, seen


@pytest.mark.parametrize("writer", list(file_race.WRITERS))
def test_a_writer_killed_halfway_leaves_the_old_file_whole(
    markets, monkeypatch, tmp_path, writer
):
    store = file_race.WRITERS[writer](markets, str(tmp_path), monkeypatch.setattr)
    store.write("a")
    file_race.kill_mid_write(writer, tmp_path)
    assert store.read() == "a"
    store.write("b")
    assert store.read() == "b"
