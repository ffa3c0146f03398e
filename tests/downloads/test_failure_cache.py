"""The failure cache every market's download manager keeps: read back only
when it is a regular file of this user, its folder made when missing, and a
record dated later than now counted as recorded now."""

import json
import logging
import os
import stat
from datetime import timedelta

import pytest
from fixtures.foreign import KINDS, refused

# manager class, file name, a provider value of its sources
MANAGERS = [
    pytest.param(
        "AStockDownloadFunctionManager",
        "astock_download_failure_cache.json",
        "mootdx",
        id="A-share",
    ),
    pytest.param(
        "HKDownloadFunctionManager",
        "hk_download_failure_cache.json",
        "tencent",
        id="HK",
    ),
    pytest.param(
        "USADownloadFunctionManager",
        "usa_download_failure_cache.json",
        "tiingo",
        id="US",
    ),
    pytest.param(
        "ETFDownloadFunctionManager",
        "etf_download_failure_cache.json",
        "mootdx",
        id="ETF",
    ),
]


def read(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def snapshot(path):
    """What stands at `path`: its kind, owner and content (a link's target's)."""
    st = os.lstat(path)
    content = None
    if stat.S_ISREG(os.stat(path).st_mode):
        with open(path, encoding="utf-8") as f:
            content = f.read()
    return stat.S_IFMT(st.st_mode), st.st_uid, content


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("manager_class, file_name, provider", MANAGERS)
def test_a_planted_cache_file_is_neither_read_nor_written(
    markets, clock, plant, logs, tmp_path, manager_class, file_name, provider, kind
):
    shared = tmp_path / "shared"
    shared.mkdir()
    path = shared / file_name
    # What was planted would cool the source off, were it read.
    record = {provider: {"last_failure": clock.ago(1), "failure_count": 1}}
    plant(path, kind, content=json.dumps(record))
    before = snapshot(path)
    manager = getattr(markets, manager_class)(str(shared))
    assert manager._load_failure_cache() == {}
    assert manager._is_provider_available(provider) is True
    manager._record_failure(provider)
    manager._clear_failure(provider)
    assert manager._is_provider_available(provider) is True
    assert snapshot(path) == before
    assert logs(logging.WARNING) == [refused(path, kind)]


@pytest.mark.parametrize("manager_class, file_name, provider", MANAGERS)
def test_the_file_checked_is_the_file_read_though_a_fifo_is_swapped_in_after_the_check(
    markets, clock, fifo_swap, logs, tmp_path, manager_class, file_name, provider
):
    record = {provider: {"last_failure": clock.ago(1), "failure_count": 1}}
    swap = fifo_swap(tmp_path / file_name, json.dumps(record))
    manager = getattr(markets, manager_class)(str(tmp_path))
    for _ in range(5):
        swap.put()
        # Cooling off: the record was read, through the descriptor checked.
        assert (
            swap.without_blocking(lambda: manager._is_provider_available(provider))
            is False
        )
    assert swap.swaps == 5 and logs(logging.WARNING) == []


@pytest.mark.parametrize("manager_class, file_name, provider", MANAGERS)
def test_a_failure_record_dated_later_than_now_counts_as_recorded_now(
    markets, clock, logs, tmp_path, manager_class, file_name, provider
):
    path = tmp_path / file_name
    with open(path, "w", encoding="utf-8") as f:
        json.dump({provider: {"last_failure": "2099-01-01T00:00:00+00:00"}}, f)
    manager = getattr(markets, manager_class)(str(tmp_path))
    assert manager._is_provider_available(provider) is False
    assert read(path) == {provider: {"last_failure": clock.now.isoformat()}}
    assert (
        f"Failure record of {provider} is dated 2099-01-01T00:00:00+00:00, "
        "later than now: counted as recorded now"
    ) in logs(logging.INFO)
    # It cools off as a failure of now does, then no longer.
    clock.now += timedelta(days=1)
    assert manager._is_provider_available(provider) is True
    assert read(path) == {}


@pytest.mark.parametrize("manager_class, file_name, provider", MANAGERS)
def test_the_cache_folder_is_made_when_missing(
    markets, clock, tmp_path, manager_class, file_name, provider
):
    folder = tmp_path / "new" / "center"
    manager = getattr(markets, manager_class)(str(folder))
    manager._record_failure(provider)
    assert read(folder / file_name) == {
        provider: {"last_failure": clock.now.isoformat(), "failure_count": 1}
    }
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    assert manager._is_provider_available(provider) is False


def strict_json(text):
    """The JSON value of `text`, refusing anything but integers as numbers
    (and the non-standard Infinity and NaN, which Python's reader takes)."""

    def refuse(token):
        raise ValueError(f"not a JSON integer: {token}")

    return json.loads(text, parse_constant=refuse, parse_float=refuse)


@pytest.mark.parametrize(
    "count, recorded",
    [("Infinity", 1), ("-Infinity", 1), ("NaN", 1), ("1e999", 1), ("2.5", 1)]
    + [("2.0", 3), ("2", 3)],
)
@pytest.mark.parametrize("manager_class, file_name, provider", MANAGERS)
def test_a_count_that_is_no_whole_number_restarts_at_one(
    markets, clock, tmp_path, manager_class, file_name, provider, count, recorded
):
    path = tmp_path / file_name
    stamp = clock.ago(1)
    path.write_text(
        f'{{"{provider}": {{"last_failure": "{stamp}", "failure_count": {count}}}}}',
        encoding="utf-8",
    )
    manager = getattr(markets, manager_class)(str(tmp_path))
    manager._record_failure(provider)
    written = strict_json(path.read_text(encoding="utf-8"))
    assert written == {
        provider: {"last_failure": clock.now.isoformat(), "failure_count": recorded}
    }
