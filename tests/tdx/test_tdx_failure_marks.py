"""Clearing the "mootdx" marks of the A-share and ETF failure caches, on real
files in temporary directories. The fixed system directories of the search
("/var/lib/tavik/data", "/var/lib/tavik", "/tmp") are hidden from the module,
so that no test touches the machine's own cache files."""

import json
import logging
import os
import pathlib
import stat
import types

import pytest
from fixtures import file_race
from fixtures.foreign import refused

ASTOCK = "astock_download_failure_cache.json"
ETF = "etf_download_failure_cache.json"
SYSTEM_DIRS = ("/var/lib/tavik/data", "/var/lib/tavik", "/tmp")
RECORD = {"last_failure": "2024-05-06T07:08:09+00:00", "failure_count": 3}


@pytest.fixture
def searched(markets, monkeypatch):
    """The module's `os` with the system directories hidden; records every
    directory candidate whose existence the module tests."""
    asked = []

    def exists(path):
        asked.append(path)
        if path in SYSTEM_DIRS:
            return False
        return os.path.exists(path)

    view = types.SimpleNamespace(
        environ=os.environ,
        path=types.SimpleNamespace(
            exists=exists, realpath=os.path.realpath, join=os.path.join
        ),
    )
    monkeypatch.setattr(markets, "os", view)
    return asked


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger="tavik.markets")
    return lambda: [
        (r.levelname, r.getMessage())
        for r in caplog.records
        if r.name == "tavik.markets"
    ]


def write(path, value):
    path.write_text(json.dumps(value), encoding="utf-8")
    return path


def read(path):
    return json.loads(path.read_text(encoding="utf-8"))


def test_only_the_mootdx_entry_goes_and_only_files_holding_it_are_written(
    markets, searched, logs, tmp_path
):
    astock = write(tmp_path / ASTOCK, {"mootdx": RECORD, "baostock": RECORD})
    etf = write(tmp_path / ETF, {"efinance": RECORD})
    os.chmod(astock, 0o644)
    etf_stat = etf.stat()

    assert markets.clear_mootdx_failure_caches(str(tmp_path)) is None
    assert read(astock) == {"baostock": RECORD}
    assert stat.S_IMODE(astock.stat().st_mode) == 0o600
    assert etf.stat().st_mtime_ns == etf_stat.st_mtime_ns and read(etf) == {
        "efinance": RECORD
    }
    assert logs() == [("INFO", f"已解除 {tmp_path / ASTOCK} 中的 mootdx 故障熔断标记")]

    # A second call finds nothing to clear.
    markets.clear_mootdx_failure_caches(cache_dir=str(tmp_path))
    assert len(logs()) == 1


def test_a_link_renamed_in_after_the_write_keeps_its_target_s_mode(
    markets, searched, monkeypatch, tmp_path
):
    astock = write(tmp_path / ASTOCK, {"mootdx": RECORD})
    target = write(tmp_path / "another file", {})
    os.chmod(target, 0o644)
    swaps = file_race.link_renamed_in_after_writes(monkeypatch, str(astock), target)
    markets.clear_mootdx_failure_caches(str(tmp_path))
    assert swaps == [str(astock)]
    assert stat.S_IMODE(target.stat().st_mode) == 0o644


def test_one_directory_reached_twice_is_handled_once_through_the_first_path(
    markets, searched, logs, tmp_path, monkeypatch
):
    real = tmp_path / "center"
    real.mkdir()
    link = tmp_path / "link"
    link.symlink_to(real)
    write(real / ASTOCK, {"mootdx": RECORD})
    write(real / ETF, {"mootdx": RECORD, "akshare": RECORD})
    monkeypatch.setenv("TAVIK_CENTER", str(real))

    markets.clear_mootdx_failure_caches(str(link))
    assert logs() == [
        ("INFO", f"已解除 {link / ASTOCK} 中的 mootdx 故障熔断标记"),
        ("INFO", f"已解除 {link / ETF} 中的 mootdx 故障熔断标记"),
    ]
    assert read(real / ASTOCK) == {} and read(real / ETF) == {"akshare": RECORD}


@pytest.mark.parametrize("center", [None, ""])
def test_default_search_places(markets, searched, logs, monkeypatch, center):
    from tavik import core

    if center is None:
        monkeypatch.delenv("TAVIK_CENTER")
    else:
        monkeypatch.setenv("TAVIK_CENTER", center)
    data_dir = core.get_data_dir()
    write(pathlib.Path(data_dir) / ETF, {"mootdx": RECORD})

    markets.clear_mootdx_failure_caches()
    dirs = [p for p in searched if not p.endswith(".json")]
    assert dirs == [data_dir, *SYSTEM_DIRS]
    assert logs() == [
        ("INFO", f"已解除 {os.path.join(data_dir, ETF)} 中的 mootdx 故障熔断标记")
    ]


@pytest.mark.parametrize("content", [[1, 2], {"akshare": RECORD}, "text"])
def test_files_without_a_mootdx_mapping_entry_stay_as_they_are(
    markets, searched, logs, tmp_path, content
):
    path = write(tmp_path / ASTOCK, content)
    before = path.read_bytes()
    markets.clear_mootdx_failure_caches(str(tmp_path))
    assert path.read_bytes() == before and logs() == []


def test_an_unreadable_file_is_logged_and_the_other_is_still_cleared(
    markets, searched, logs, tmp_path, monkeypatch
):
    write(tmp_path / ASTOCK, {"mootdx": RECORD})
    etf = write(tmp_path / ETF, {"mootdx": RECORD})
    real_load = markets.load_json_robust

    def load(f):
        # Handed the file the module opened, named by its path.
        if f.name.endswith(ASTOCK):
            raise PermissionError("denied")
        return real_load(f)

    monkeypatch.setattr(markets, "load_json_robust", load)
    markets.clear_mootdx_failure_caches(str(tmp_path))
    assert logs() == [
        ("WARNING", f"清理 {tmp_path / ASTOCK} 的 mootdx 故障记录异常: denied"),
        ("INFO", f"已解除 {etf} 中的 mootdx 故障熔断标记"),
    ]
    assert read(etf) == {}


@pytest.mark.parametrize("kind", ["fifo", "other user"])
def test_a_planted_file_is_neither_read_nor_replaced(
    markets, searched, logs, plant, tmp_path, kind
):
    planted = tmp_path / ASTOCK
    plant(planted, kind, content=json.dumps({"mootdx": RECORD}))
    etf = write(tmp_path / ETF, {"mootdx": RECORD})
    markets.clear_mootdx_failure_caches(str(tmp_path))
    assert logs() == [
        ("WARNING", refused(planted, kind)),
        ("INFO", f"已解除 {etf} 中的 mootdx 故障熔断标记"),
    ]
    if kind == "fifo":
        assert stat.S_ISFIFO(os.lstat(planted).st_mode)
    else:
        assert read(planted) == {"mootdx": RECORD}


def test_a_fifo_swapped_in_after_the_check_never_blocks_the_clearing(
    markets, searched, logs, fifo_swap, tmp_path
):
    swap = fifo_swap(
        tmp_path / ASTOCK, json.dumps({"mootdx": RECORD, "baostock": RECORD})
    )
    etf = write(tmp_path / ETF, {"mootdx": RECORD})
    swap.without_blocking(lambda: markets.clear_mootdx_failure_caches(str(tmp_path)))
    # What was read through the checked descriptor was written back without
    # its mark, in place of the FIFO.
    assert swap.swaps == 1 and read(tmp_path / ASTOCK) == {"baostock": RECORD}
    assert read(etf) == {}
    assert logs() == [
        ("INFO", f"已解除 {tmp_path / ASTOCK} 中的 mootdx 故障熔断标记"),
        ("INFO", f"已解除 {etf} 中的 mootdx 故障熔断标记"),
    ]


def test_a_candidate_that_is_a_file_finds_nothing(markets, searched, logs, tmp_path):
    not_a_dir = write(tmp_path / "plain.json", {"mootdx": RECORD})
    markets.clear_mootdx_failure_caches(str(not_a_dir))
    assert logs() == [] and read(not_a_dir) == {"mootdx": RECORD}


def test_documentation(markets):
    assert markets.clear_mootdx_failure_caches.__doc__ == (
        "清理 A 股与 ETF 故障缓存中的 mootdx 熔断记录。\n\n"
        "    当通达信探活成功或节点池刷新重构完成时调用，使 mootdx 能够立即自愈恢复，\n"
        "    避免由于历史磁盘记录导致即使通达信已恢复却依然被跳过。\n    "
    )


def test_a_file_the_core_would_write_past_the_readers_limit_stays_as_it_is(
    markets, searched, logs, tmp_path
):
    # Written without indents, within the limit: indented by two, as the core
    # writes it, its list of a thousand items would pass the limit.
    cache = {"mootdx": RECORD, "efinance": RECORD, "retired": ["x"] * 1000}
    cache["retired"][0] = "x" * ((1 << 20) - 64 - len(json.dumps(cache)))
    etf = write(tmp_path / ETF, cache)
    before = etf.read_bytes()
    markets.clear_mootdx_failure_caches(str(tmp_path))
    assert etf.read_bytes() == before
    [(level, message)] = logs()
    assert level == "WARNING" and message.startswith(
        f"清理 {etf} 的 mootdx 故障记录异常: the file would hold "
    )
    assert message.endswith(f"bytes, more than the {1 << 20} a failure cache may hold")
