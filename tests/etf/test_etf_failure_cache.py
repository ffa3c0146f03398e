"""The ETF manager's construction and its failure cache: the file's written
form, records and their counts, the cooling-off rule and damaged files."""

import logging
import os
import threading
from datetime import timedelta

import pytest

TIMEOUT = timedelta(minutes=30)


@pytest.fixture
def timeout(monkeypatch, markets):
    monkeypatch.setattr(markets.config, "get_failure_timeout", lambda provider: TIMEOUT)


@pytest.mark.parametrize(
    "arg, env, expected",
    [
        (None, None, "/tmp"),
        (None, "", "/tmp"),
        ("", "/srv/center", "/srv/center"),
        ("/data/etf", "/srv/center", "/data/etf"),
    ],
)
def test_cache_directory(monkeypatch, markets, arg, env, expected):
    if env is None:
        monkeypatch.delenv("TAVIK_CENTER", raising=False)
    else:
        monkeypatch.setenv("TAVIK_CENTER", env)
    m = markets.ETFDownloadFunctionManager(arg)
    assert m.cache_dir == expected
    assert m.cache_file == os.path.join(expected, "etf_download_failure_cache.json")
    assert m.scale_cache_file == os.path.join(expected, "etf_scale_cache.json")
    assert not os.path.exists(expected) or expected == "/tmp"


def test_fields(markets, manager):
    assert list(manager.download_functions) == ["efinance", "akshare", "mootdx"]
    assert manager.download_functions["mootdx"] == manager._download_with_mootdx
    assert manager.download_functions["efinance"].__self__ is manager
    assert manager.priority_order == ["mootdx", "efinance", "akshare"]
    assert manager.scale_cache is None
    assert (manager._ak_em_consecutive_failures, manager._ak_em_last_failure_time) == (
        0,
        0.0,
    )
    assert isinstance(manager._ak_em_lock, type(threading.Lock()))
    assert markets.ETFDownloadFunctionManager()._ak_em_lock is not manager._ak_em_lock
    assert markets.DownloadFunctionManager is markets.ETFDownloadFunctionManager
    assert (
        markets.ETFDownloadFunctionManager.__doc__
        == "下载函数管理器，支持手动和自动切换"
    )


def test_record_twice_writes_one_line_of_json(manager, clock, failure_cache, logs):
    manager._record_failure("efinance")
    clock.now += timedelta(seconds=1, microseconds=250000)
    manager._record_failure("mootdx")
    manager._record_failure("mootdx")
    assert failure_cache.text() == (
        '{"efinance": {"last_failure": "2024-06-03T08:00:00+00:00", "failure_count": 1}, '
        '"mootdx": {"last_failure": "2024-06-03T08:00:01.250000+00:00", "failure_count": 2}}'
    )
    assert (
        logs(logging.INFO)[-1]
        == "Recorded failure for mootdx at 2024-06-03T08:00:01.250000+00:00"
    )
    assert oct(os.stat(failure_cache.path).st_mode & 0o777) == "0o600"
    # Written through a temporary file that does not stay behind.
    assert os.listdir(os.path.dirname(failure_cache.path)) == [
        "etf_download_failure_cache.json"
    ]


def test_record_replaces_the_record_and_keeps_the_order(manager, clock, failure_cache):
    failure_cache.write(
        {"mootdx": {"last_failure": "x", "note": 1}, "akshare": {"failure_count": 4}}
    )
    manager._record_failure("mootdx")
    manager._record_failure("akshare")
    assert failure_cache.read() == {
        "mootdx": {"last_failure": "2024-06-03T08:00:00+00:00", "failure_count": 1},
        "akshare": {"last_failure": "2024-06-03T08:00:00+00:00", "failure_count": 5},
    }


def test_clear(manager, failure_cache, logs):
    failure_cache.write(
        {"mootdx": {"failure_count": 1}, "efinance": {"failure_count": 1}}
    )
    manager._clear_failure("akshare")
    assert logs() == []
    manager._clear_failure("mootdx")
    assert failure_cache.read() == {"efinance": {"failure_count": 1}}
    assert logs(logging.INFO) == ["Cleared failure record for mootdx"]


@pytest.mark.parametrize(
    "stamp_seconds_ago, available",
    [
        (29 * 60, False),
        (30 * 60, True),
        (31 * 60, True),
    ],
)
def test_cooling_off(
    manager, timeout, ago, failure_cache, logs, stamp_seconds_ago, available
):
    failure_cache.write(
        {"efinance": {"last_failure": ago(stamp_seconds_ago), "failure_count": 9}}
    )
    before = failure_cache.text()
    assert manager._is_provider_available("efinance") is available
    if available:
        assert failure_cache.read() == {}
        assert logs(logging.INFO) == ["Cleared failure record for efinance"]
    else:
        assert failure_cache.text() == before
        assert logs(logging.INFO) == [
            "[ETF] efinance is temporarily unavailable (last failed 0:29:00 ago, timeout: 0:30:00)"
        ]


@pytest.mark.parametrize(
    "stamp, available",
    [
        ("2024-06-03T07:45:00", False),  # no offset: UTC, 15 minutes ago
        ("2024-06-03T15:45:00+08:00", False),  # the same instant
        ("2024-06-03T07:45:00+08:00", True),  # eight hours earlier
    ],
)
def test_stamps_are_read_as_instants(
    manager, timeout, clock, failure_cache, stamp, available
):
    failure_cache.write({"akshare": {"last_failure": stamp}})
    assert manager._is_provider_available("akshare") is available


@pytest.mark.parametrize(
    "record, warning",
    [
        (
            {"last_failure": "yesterday"},
            "Error checking provider availability: Invalid isoformat string: 'yesterday'",
        ),
        ({"failure_count": 3}, None),
        ([1, 2], None),
    ],
)
def test_undecidable_records_leave_the_source_available(
    manager, timeout, clock, failure_cache, logs, record, warning
):
    failure_cache.write({"mootdx": record})
    assert manager._is_provider_available("mootdx") is True
    assert failure_cache.read() == {"mootdx": record}
    assert logs(logging.WARNING) == ([warning] if warning else [])


@pytest.mark.parametrize("content", ["{broken", "", "[1, 2]", b"\xff\xfe{}"])
def test_unreadable_file_is_an_empty_cache(
    manager, clock, failure_cache, logs, content
):
    if isinstance(content, bytes):
        with open(failure_cache.path, "wb") as f:
            f.write(content)
    else:
        failure_cache.write(content)
    assert manager._load_failure_cache() == {}
    assert logs(logging.WARNING)[0].startswith("Failed to load failure cache: ")
    assert manager._is_provider_available("mootdx") is True
    manager._clear_failure("mootdx")  # nothing to remove: the file stays as it is
    manager._record_failure("mootdx")
    assert list(failure_cache.read()) == ["mootdx"]


def test_a_folder_that_cannot_be_made_loses_the_record_quietly(markets, tmp_path, logs):
    (tmp_path / "file").write_text("")
    m = markets.ETFDownloadFunctionManager(str(tmp_path / "file" / "center"))
    assert m._load_failure_cache() == {}
    m._record_failure("efinance")
    assert logs(logging.WARNING)[0].startswith(
        "Failed to save failure cache: [Errno 20] Not a directory"
    )
    assert logs(logging.INFO)[0].startswith("Recorded failure for efinance at ")


@pytest.mark.parametrize(
    "name", ["_record_failure", "_clear_failure", "_is_provider_available"]
)
def test_provider_must_be_plain_text(markets, manager, failure_cache, name):
    class Text(str):
        pass

    for value in (None, markets.DownloadProvider.MOOTDX, Text("mootdx")):
        with pytest.raises(TypeError, match="Argument 'provider' has incorrect type"):
            getattr(manager, name)(value)
    assert failure_cache.read() is None
