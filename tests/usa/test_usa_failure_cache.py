"""The US manager's state and its failure cache: construction, the JSON file
and the exponential cooling-off."""

import logging
import os
from datetime import timedelta

import pytest
from fixtures.download_manager import damaged_caches


def test_construction_defaults(markets, tmp_path, monkeypatch):
    monkeypatch.setattr(markets, "get_data_dir", lambda: str(tmp_path / "data"))
    for args in ((), ("",), (None,)):
        m = markets.USADownloadFunctionManager(*args)
        assert m.cache_dir == str(tmp_path / "data")
    m = markets.USADownloadFunctionManager("rel/dir")
    assert m.cache_file == os.path.join("rel/dir", "usa_download_failure_cache.json")
    assert list(m.download_functions) == [
        "tencent",
        "tiingo",
        "yfinance",
        "stock_us_daily",
        "stock_us_hist",
    ]
    assert m.download_functions["tiingo"] == m._download_with_tiingo
    assert m.priority_order == ["tiingo", "tencent", "yfinance"]
    assert m._symbol_map is None and m._tencent_symbol_cache == {}
    assert (
        markets.USADownloadFunctionManager("x").priority_order is not m.priority_order
    )
    assert not os.path.exists("rel/dir")


def test_no_file_means_available_and_nothing_written(manager, cache, logs):
    assert manager._load_failure_cache() == {}
    assert manager._is_provider_available("tiingo") is True
    manager._clear_failure("tiingo")
    assert not os.path.exists(cache.path)
    assert logs() == []


def test_record_then_cool_off_then_clear(manager, cache, clock, logs):
    manager._record_failure("tiingo")
    assert cache.read() == {
        "tiingo": {"last_failure": "2024-06-03T08:00:00+00:00", "failure_count": 1}
    }
    assert "Recorded failure for tiingo at 2024-06-03T08:00:00+00:00" in logs(
        logging.INFO
    )
    assert (
        cache.text()
        == '{"tiingo": {"last_failure": "2024-06-03T08:00:00+00:00", "failure_count": 1}}'
    )
    assert oct(os.stat(cache.path).st_mode & 0o777) == "0o600"

    clock.now += timedelta(seconds=29, microseconds=500000)
    assert manager._is_provider_available("tiingo") is False
    assert (
        "[USA] tiingo is temporarily unavailable (last failed 0:00:29.500000 ago, count: 1, timeout: 0:00:30)"
        in logs(logging.INFO)
    )
    clock.now += timedelta(
        microseconds=500000
    )  # exactly the cooling-off: available again
    assert manager._is_provider_available("tiingo") is True
    assert cache.read() == {}
    assert logs(logging.INFO)[-1] == "Cleared failure record for tiingo"


def test_record_keeps_other_entries_and_order(manager, cache, clock):
    cache.write(
        {
            "tencent": {"last_failure": "x", "failure_count": 7, "extra": 1},
            "yfinance": {"failure_count": 2},
        }
    )
    manager._record_failure("tencent")
    manager._record_failure("yfinance")
    manager._record_failure("tiingo")
    data = cache.read()
    assert list(data) == ["tencent", "yfinance", "tiingo"]
    assert data["tencent"] == {
        "last_failure": "2024-06-03T08:00:00+00:00",
        "failure_count": 8,
    }
    assert (
        data["yfinance"]["failure_count"] == 3 and data["tiingo"]["failure_count"] == 1
    )


@pytest.mark.parametrize(
    "count, base, blocked_for",
    [
        (1, 300, 30),
        (2, 300, 60),
        (3, 300, 300),
        (4, 300, 600),
        (5, 300, 1200),
        (20, 300, 86400),
        (5000, 300, 86400),
    ],
)
def test_cooling_off_by_count(
    manager, cache, clock, ago, monkeypatch, markets, count, base, blocked_for
):
    monkeypatch.setattr(
        markets.config, "get_failure_timeout", lambda p: timedelta(seconds=base)
    )
    cache.write(
        {"tencent": {"last_failure": ago(blocked_for - 1), "failure_count": count}}
    )
    assert manager._is_provider_available("tencent") is False
    cache.write({"tencent": {"last_failure": ago(blocked_for), "failure_count": count}})
    assert manager._is_provider_available("tencent") is True
    assert cache.read() == {}


@pytest.mark.parametrize(
    "stamp, available",
    [
        ("2024-06-03T07:59:45", False),  # no offset: UTC, 15 s ago
        ("2024-06-03T15:59:45+08:00", False),  # the same instant in +08:00
        ("2024-06-03T15:59:00+08:00", True),  # 60 s ago
    ],
)
def test_last_failure_offsets(manager, cache, clock, stamp, available):
    cache.write({"tiingo": {"last_failure": stamp, "failure_count": 1}})
    assert manager._is_provider_available("tiingo") is available


def test_record_without_last_failure_stays_until_next_failure(manager, cache, clock):
    cache.write({"tiingo": {"failure_count": 4}})
    assert manager._is_provider_available("tiingo") is True
    assert cache.read() == {"tiingo": {"failure_count": 4}}
    manager._record_failure("tiingo")
    assert cache.read()["tiingo"]["failure_count"] == 5


@pytest.mark.parametrize(
    "record, timeout_fails",
    [
        ({"last_failure": "yesterday", "failure_count": 1}, False),
        ({"last_failure": "2024-06-03T08:00:00", "failure_count": 1}, True),
    ],
)
def test_unjudgeable_record_is_available_and_kept(
    manager, cache, clock, logs, monkeypatch, markets, record, timeout_fails
):
    if timeout_fails:

        def broken(provider):
            raise LookupError("no timeout for tiingo")

        monkeypatch.setattr(markets.config, "get_failure_timeout", broken)
    cache.write({"tiingo": record})
    assert manager._is_provider_available("tiingo") is True
    assert cache.read() == {"tiingo": record}
    assert logs(logging.WARNING)[-1].startswith(
        "Error checking provider availability: "
    )


@pytest.mark.parametrize("content", damaged_caches("tiingo"))
def test_a_record_it_cannot_read_counts_as_none_until_the_next_failure_replaces_it(
    manager, cache, clock, content
):
    cache.write(content)
    assert manager._is_provider_available("tiingo") is True
    manager._record_failure("tiingo")
    assert cache.read() == {
        "tiingo": {"last_failure": "2024-06-03T08:00:00+00:00", "failure_count": 1}
    }
    assert manager._is_provider_available("tiingo") is False


def test_broken_file_warns_and_is_overwritten(manager, cache, clock, logs):
    cache.write("{not json")
    assert manager._is_provider_available("tiingo") is True
    assert logs(logging.WARNING)[-1].startswith(
        "Failed to load failure cache: Expecting property name"
    )
    manager._record_failure("tiingo")
    assert list(cache.read()) == ["tiingo"]


def test_a_folder_that_cannot_be_made_fails_the_save_quietly(
    markets, tmp_path, clock, logs
):
    (tmp_path / "file").write_text("")
    m = markets.USADownloadFunctionManager(str(tmp_path / "file" / "absent"))
    m._record_failure("tiingo")
    warning = logs(logging.WARNING)[-1]
    assert warning.startswith("Failed to save failure cache: [Errno 20]")
    assert (
        logs(logging.INFO)[-1]
        == "Recorded failure for tiingo at 2024-06-03T08:00:00+00:00"
    )
    assert m._is_provider_available("tiingo") is True


@pytest.mark.parametrize("bad", [None, 3])
def test_provider_must_be_text(manager, markets, bad):
    for method in (
        manager._is_provider_available,
        manager._record_failure,
        manager._clear_failure,
    ):
        with pytest.raises(TypeError, match="Argument 'provider' has incorrect type"):
            method(bad)
    with pytest.raises(TypeError, match="Argument 'provider' has incorrect type"):
        manager._is_provider_available(markets.DownloadProvider.TIINGO)
