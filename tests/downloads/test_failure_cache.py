"""The failure cache every market's download manager keeps: read back only
when it is a regular file of this user, its folder made when missing, and a
record dated later than now counted as recorded now."""

import json
import logging
import os
import stat
from datetime import timedelta

import pytest
from fixtures.damage import cuts_and_flips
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


@pytest.mark.parametrize("umask", [0o022, 0o000])
@pytest.mark.parametrize("manager_class, file_name, provider", MANAGERS)
def test_the_cache_folders_are_made_owner_only_when_missing(
    markets, clock, tmp_path, manager_class, file_name, provider, umask
):
    folder = tmp_path / "new" / "center"
    manager = getattr(markets, manager_class)(str(folder))
    before = os.umask(umask)
    try:
        manager._record_failure(provider)
    finally:
        os.umask(before)
    assert read(folder / file_name) == {
        provider: {"last_failure": clock.now.isoformat(), "failure_count": 1}
    }
    # Every folder made on the way, not the last one alone.
    for made in (folder.parent, folder):
        assert stat.S_IMODE(os.stat(made).st_mode) == 0o700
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


# Counts that are no whole number, as JSON text: the writer restarts such a
# record at 1.
DAMAGED_COUNTS = ["Infinity", "-Infinity", "NaN", "1e999", "2.5", '"2"', "true", "null"]


def record_text(provider, stamp, count):
    return f'{{"{provider}": {{"last_failure": "{stamp}", "failure_count": {count}}}}}'


@pytest.mark.parametrize("manager_class, file_name, provider", MANAGERS)
def test_a_damaged_count_cools_off_as_a_count_of_one(
    markets, clock, tmp_path, manager_class, file_name, provider
):
    manager = getattr(markets, manager_class)(str(tmp_path))
    path = tmp_path / file_name
    base = markets.config.get_failure_timeout(provider).total_seconds()

    def available(count, ago):
        path.write_text(record_text(provider, clock.ago(ago), count), encoding="utf-8")
        return manager._is_provider_available(provider)

    # Around the edges of the cool-off of a count of 1 (30 s where it
    # doubles, the provider's time-out otherwise) and of a day.
    moments = [1, 29, 31, base - 1, base + 1, 86399, 86401]
    expected = [available("1", ago) for ago in moments]
    assert expected[0] is False and expected[-1] is True
    for count in DAMAGED_COUNTS:
        assert [available(count, ago) for ago in moments] == expected, count


def whole_count_above_one(data, provider):
    """Whether `data` reads as a cache whose record of `provider` holds a
    whole count above 1: another record, as a writer may have left it, not
    damage any reader can tell."""
    try:
        record = json.loads(data)[provider]
        count = record["failure_count"]
        return type(count) in (int, float) and count == int(count) and count > 1
    except (ValueError, TypeError, KeyError, IndexError, OverflowError):
        return False


@pytest.mark.parametrize("manager_class, file_name, provider", MANAGERS)
def test_a_damaged_failure_cache_never_fails_a_check_nor_cools_longer_than_one_failure(
    markets, clock, tmp_path, monkeypatch, manager_class, file_name, provider
):
    # What a write makes durable plays no part here: the sweep writes without
    # waiting on the disk.
    monkeypatch.setattr(os, "fsync", lambda fd: None)
    # The file a failure of now writes, cut short and flipped bit by bit;
    # each version checked at once and again when a count of 1 has cooled off
    # (whatever the damage made of the record's time, a record is no later
    # than the check that reads it).
    manager = getattr(markets, manager_class)(str(tmp_path))
    path = tmp_path / file_name
    manager._record_failure(provider)
    data = path.read_bytes()
    base = markets.config.get_failure_timeout(provider).total_seconds()
    one = (
        30
        if manager_class
        in ("AStockDownloadFunctionManager", "USADownloadFunctionManager")
        else base
    )
    start = clock.now
    longer, other_counts = [], []
    for label, damaged in cuts_and_flips(data, seed=file_name):
        clock.now = start + timedelta(seconds=1)
        path.write_bytes(damaged)
        manager._is_provider_available(provider)
        clock.now += timedelta(seconds=one + 1)
        if manager._is_provider_available(provider):
            continue
        if whole_count_above_one(damaged, provider):
            other_counts.append(label)
        else:
            longer.append(label)
        # A failure after any damage is recorded whole.
        manager._record_failure(provider)
        assert json.loads(path.read_bytes())[provider]["failure_count"] >= 1
    assert longer == []
    # Only the count's digit flipped into another (1 into 3, 5 or 9): a record
    # of more failures, which no reader of the file as the core shares it can
    # tell from one written so.
    digit = data.index(b'"failure_count": 1') + len('"failure_count": ')
    assert {label.split()[-1] for label in other_counts} <= {str(digit)}


@pytest.mark.parametrize("manager_class, file_name, provider", MANAGERS)
def test_a_cache_larger_than_any_written_is_no_cache_and_replaced(
    markets, clock, tmp_path, logs, manager_class, file_name, provider
):
    path = tmp_path / file_name
    path.write_text(record_text(provider, clock.ago(1), 1), encoding="utf-8")
    os.truncate(path, (1 << 20) + 1)  # sparse: as a huge file stands there
    manager = getattr(markets, manager_class)(str(tmp_path))
    assert manager._is_provider_available(provider) is True
    too_large = (
        f"Failed to load failure cache: the file holds {(1 << 20) + 1} bytes, "
        f"more than the {1 << 20} a file of its kind may hold"
    )
    assert logs(logging.WARNING) == [too_large]
    manager._record_failure(provider)
    assert read(path) == {
        provider: {"last_failure": clock.now.isoformat(), "failure_count": 1}
    }


# A source of each manager other than the one of MANAGERS.
OTHER_SOURCE = {
    "AStockDownloadFunctionManager": "akshare",
    "HKDownloadFunctionManager": "longport",
    "USADownloadFunctionManager": "yfinance",
    "ETFDownloadFunctionManager": "efinance",
}


@pytest.mark.parametrize("manager_class, file_name, provider", MANAGERS)
def test_a_failure_recorded_in_a_cache_at_its_limit_holds(
    markets, clock, tmp_path, manager_class, file_name, provider
):
    # A record no manager reads fills the file to 32 bytes short of the limit,
    # beside a cooling record of another source of this manager.
    other = OTHER_SOURCE[manager_class]
    cache = {
        other: {"last_failure": clock.ago(1), "failure_count": 1},
        "retired": {"last_failure": clock.ago(1), "failure_count": 1, "note": ""},
    }
    short = (1 << 20) - 32 - len(json.dumps(cache))
    cache["retired"]["note"] = "x" * short
    path = tmp_path / file_name
    path.write_text(json.dumps(cache), encoding="utf-8")
    assert path.stat().st_size == (1 << 20) - 32
    manager = getattr(markets, manager_class)(str(tmp_path))

    manager._record_failure(provider)
    assert path.stat().st_size <= 1 << 20
    assert read(path) == {
        other: cache[other],
        provider: {"last_failure": clock.now.isoformat(), "failure_count": 1},
    }
    assert manager._is_provider_available(provider) is False
    assert manager._is_provider_available(other) is False


@pytest.mark.parametrize("manager_class, file_name, provider", MANAGERS)
def test_a_cache_its_sources_alone_would_pass_the_limit_with_is_left_as_it_was(
    markets, clock, tmp_path, logs, manager_class, file_name, provider
):
    # Another source's record holds a time of a megabyte: no file the managers
    # read can keep it, and none is written.
    other = OTHER_SOURCE[manager_class]
    path = tmp_path / file_name
    path.write_text(
        json.dumps({other: {"last_failure": "x" * ((1 << 20) - 64)}}), encoding="utf-8"
    )
    before = path.read_bytes()
    getattr(markets, manager_class)(str(tmp_path))._record_failure(provider)
    assert path.read_bytes() == before
    [warning] = logs(logging.WARNING)
    assert warning.startswith("Failed to save failure cache: the file would hold ")
    assert warning.endswith(f"bytes, more than the {1 << 20} a failure cache may hold")
