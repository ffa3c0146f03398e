"""Every file the module rewrites whole (the day cache, the four download
managers' failure caches, the constituent CSV cache) survives a write that
dies halfway: the earlier bytes stay as they were and no temporary file is
left beside them. The failure is made at the file write itself, after the
new file has been opened, as a full disk would."""

import builtins
import contextlib
import errno
import importlib
import os
import stat
import sys
import types

import pytest
from fixtures.constituent_fakes import hk_table


class DyingFile:
    """A file opened for writing whose first write puts half its text down and
    then fails with ENOSPC."""

    def __init__(self, f, writes):
        self._f = f
        self._writes = writes

    def write(self, text):
        self._writes.append(stat.S_IMODE(os.fstat(self._f.fileno()).st_mode))
        self._f.write(text[: len(text) // 2])
        self._f.flush()
        raise OSError(errno.ENOSPC, "No space left on device")

    def __getattr__(self, name):
        return getattr(self._f, name)

    def __iter__(self):
        return iter(self._f)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._f.close()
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
}


@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_write_dying_halfway_keeps_the_old_file_and_leaves_no_temporary_file(
    markets, monkeypatch, tmp_path, writer
):
    module_name, setup = WRITERS[writer]
    path, old, save = setup(markets, monkeypatch, tmp_path)
    with open(path, "wb") as f:
        f.write(old)
    writes = []

    def dying_open(file, mode="r", *args, **kwargs):
        f = builtins.open(file, mode, *args, **kwargs)  # noqa: SIM115 (handed to the writer)
        return DyingFile(f, writes) if "w" in mode else f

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
