"""The Hong Kong failure cache against a real file in the test's TAVIK_CENTER:
records, the cooling-off rule (the core's base time-out, 15 minutes for
"tencent"), damaged files and write failures."""

import logging
import os

import pandas as pd
import pytest
from fixtures.download_manager import damaged_caches

TENCENT_TIMEOUT = 900  # seconds


def test_no_file_means_available_and_nothing_written(manager, failure_cache, logs):
    assert manager._is_provider_available("tencent") is True
    manager._clear_failure("tencent")
    assert failure_cache.read() is None
    assert logs() == []


def test_records_count_up_in_the_standard_json_form(manager, failure_cache, clock, ago):
    manager._record_failure("tencent")
    first = failure_cache.read()
    assert first == {"tencent": {"last_failure": ago(0), "failure_count": 1}}
    assert ago(0).endswith("+00:00")

    manager._record_failure("longport")
    clock.now = clock.now.replace(second=30, microsecond=250)
    manager._record_failure("tencent")
    assert failure_cache.text() == (
        '{"tencent": {"last_failure": "2024-06-03T08:00:30.000250+00:00", "failure_count": 2}, '
        '"longport": {"last_failure": "2024-06-03T08:00:00+00:00", "failure_count": 1}}'
    )
    assert os.stat(failure_cache.path).st_mode & 0o777 == 0o600


@pytest.mark.parametrize(
    "last_failure, available",
    [
        pytest.param(
            lambda ago: ago(TENCENT_TIMEOUT - 1), False, id="just inside the time-out"
        ),
        pytest.param(lambda ago: ago(TENCENT_TIMEOUT), True, id="exactly the time-out"),
        pytest.param(
            lambda ago: "2024-06-03T07:50:00", False, id="no offset read as UTC"
        ),
        pytest.param(
            lambda ago: "2024-06-03T15:44:59+08:00", True, id="written offset respected"
        ),
    ],
)
def test_cooling_off(manager, failure_cache, ago, logs, last_failure, available):
    failure_cache.write(
        {"tencent": {"last_failure": last_failure(ago), "failure_count": 10}}
    )
    assert manager._is_provider_available("tencent") is available
    if available:
        assert failure_cache.read() == {}
        assert logs(logging.INFO) == []
    else:
        assert "tencent" in failure_cache.read()
        assert len(logs(logging.INFO)) == 1


def test_blocked_message(manager, failure_cache, ago, logs):
    failure_cache.write({"tencent": {"last_failure": ago(300), "failure_count": 1}})
    assert manager._is_provider_available("tencent") is False
    assert logs() == [
        "[HK] tencent is temporarily unavailable (last failed 0:05:00 ago, timeout: 0:15:00)"
    ]


@pytest.mark.parametrize(
    "record",
    [
        {"failure_count": 3},
        {"last_failure": "yesterday", "failure_count": 1},
        {"last_failure": 5},
    ],
    ids=["no last_failure", "not a date-time", "not text"],
)
def test_unreadable_records_leave_the_source_available(
    manager, failure_cache, clock, logs, record
):
    failure_cache.write({"tencent": record})
    assert manager._is_provider_available("tencent") is True
    assert failure_cache.read() == {"tencent": record}
    assert logs() == []


def test_a_record_without_last_failure_goes_when_its_source_succeeds(
    markets, manager, failure_cache
):
    failure_cache.write({"tencent": {"failure_count": 3}})
    rows = pd.DataFrame({"开盘": [1.0]})
    manager.provider_map[markets.DownloadProvider.TENCENT] = lambda *args: (
        rows,
        "tencent",
    )
    table, tag = manager.download("hk.00700", "2024-01-02", "2024-01-31")
    assert table is rows and tag == "tencent"
    assert failure_cache.read() == {}


def test_empty_file_reads_as_empty_and_is_replaced(manager, failure_cache, clock, logs):
    failure_cache.write("")
    assert manager._load_failure_cache() == {}
    assert manager._is_provider_available("tencent") is True
    warnings = logs(logging.WARNING)
    assert len(warnings) == 2 and all(
        w.startswith("Failed to load failure cache: ") for w in warnings
    )
    manager._record_failure("tencent")
    assert failure_cache.read()["tencent"]["failure_count"] == 1


def test_clear_without_record_does_not_write(manager, failure_cache):
    failure_cache.write(
        {"longport": {"last_failure": "2024-06-03T08:00:00+00:00", "failure_count": 1}}
    )
    before = failure_cache.mtime()
    manager._clear_failure("tencent")
    assert failure_cache.mtime() == before
    manager._clear_failure("longport")
    assert failure_cache.read() == {}


@pytest.mark.parametrize("content", damaged_caches("tencent"))
def test_a_record_it_cannot_read_counts_as_none_until_the_next_failure_replaces_it(
    manager, failure_cache, ago, content
):
    failure_cache.write(content)
    # Hong Kong sources cool off by time alone: a readable time 10 s ago still
    # blocks, whatever the count beside it; anything else leaves the source free.
    blocked = isinstance(content, dict) and isinstance(content["tencent"], dict)
    assert manager._is_provider_available("tencent") is not blocked
    manager._record_failure("tencent")
    assert failure_cache.read() == {
        "tencent": {"last_failure": ago(0), "failure_count": 1}
    }
    assert manager._is_provider_available("tencent") is False


def test_write_failures_are_logged_not_raised(markets, failure_cache, tmp_path, logs):
    (tmp_path / "file").write_text("")
    blocked = markets.HKDownloadFunctionManager(str(tmp_path / "file" / "center"))
    assert blocked._record_failure("tencent") is None
    assert logs(logging.WARNING)[0].startswith("Failed to save failure cache: ")


def test_a_value_json_cannot_hold_leaves_the_file_intact(manager, failure_cache, logs):
    good = {
        "tencent": {"last_failure": "2024-06-03T08:00:00+00:00", "failure_count": 1}
    }
    failure_cache.write(good)
    manager._save_failure_cache({"tencent": object()})
    assert failure_cache.read() == good
    assert logs(logging.WARNING)[0].startswith("Failed to save failure cache: ")
    assert os.listdir(os.path.dirname(failure_cache.path)) == [
        os.path.basename(failure_cache.path)
    ]


def test_cache_directory_rule(markets, monkeypatch, tmp_path):
    assert markets.HKDownloadFunctionManager(str(tmp_path)).cache_file == str(
        tmp_path / "hk_download_failure_cache.json"
    )
    assert markets.HKDownloadFunctionManager().cache_dir == os.environ["TAVIK_CENTER"]
    monkeypatch.setenv("TAVIK_CENTER", "")
    assert (
        markets.HKDownloadFunctionManager("").cache_file
        == "/tmp/hk_download_failure_cache.json"
    )


@pytest.mark.parametrize(
    "method", ["_record_failure", "_clear_failure", "_is_provider_available"]
)
def test_provider_must_be_text(manager, failure_cache, method):
    with pytest.raises(
        TypeError,
        match="Argument 'provider' has incorrect type \\(expected str, got NoneType\\)",
    ):
        getattr(manager, method)(None)
    assert failure_cache.read() is None
