"""The A-share failure cache on disk and the cooling-off rule read from it."""

import logging
from datetime import timedelta

import pytest
from fixtures.download_manager import damaged_caches
from fixtures.script import run_script

# --- construction ----------------------------------------------------------------


@pytest.mark.parametrize(
    "center, cache_dir, expected",
    [
        (None, None, "/tmp"),
        ("", None, "/tmp"),
        ("/srv/center", None, "/srv/center"),
        ("/srv/center", "", "/srv/center"),
        (None, "", "/tmp"),
        ("/srv/center", "/data/own", "/data/own"),
    ],
)
def test_cache_directory(markets, monkeypatch, center, cache_dir, expected):
    if center is None:
        monkeypatch.delenv("TAVIK_CENTER")
    else:
        monkeypatch.setenv("TAVIK_CENTER", center)
    # Building the manager reads no file.
    monkeypatch.setattr(markets, "load_json_robust", None)
    manager = markets.AStockDownloadFunctionManager(
        *(() if cache_dir is None else (cache_dir,))
    )
    assert manager.cache_dir == expected
    assert manager.cache_file == expected + "/astock_download_failure_cache.json"


def test_manager_state(markets, manager):
    assert list(vars(manager)) == [
        "cache_dir",
        "cache_file",
        "download_functions",
        "priority_order",
    ]
    assert manager.priority_order == ["mootdx", "baostock", "akshare"]
    assert list(manager.download_functions) == ["baostock", "akshare", "mootdx"]
    for name, routine in manager.download_functions.items():
        assert routine.__self__ is manager
        assert routine.__func__ is getattr(
            markets.AStockDownloadFunctionManager, "_download_with_" + name
        )
    assert type(markets.AStockDownloadFunctionManager).__mro__[0] is type
    assert markets.AStockDownloadFunctionManager.__bases__ == (object,)


@pytest.mark.parametrize(
    "call",
    [
        lambda m, markets: m._is_provider_available(markets.DownloadProvider.MOOTDX),
        lambda m, markets: m._record_failure(None),
        lambda m, markets: m._clear_failure(type("Text", (str,), {})("mootdx")),
    ],
)
def test_provider_must_be_exactly_text(
    markets, manager, failure_cache, call, monkeypatch
):
    monkeypatch.setattr(markets, "load_json_robust", None)
    with pytest.raises(
        TypeError, match=r"^Argument 'provider' has incorrect type \(expected str, got "
    ):
        call(manager, markets)


def test_cache_dir_must_be_text_or_none(markets, tmp_path):
    with pytest.raises(
        TypeError,
        match=r"Argument 'cache_dir' has incorrect type \(expected str, got PosixPath\)",
    ):
        markets.AStockDownloadFunctionManager(tmp_path)


# --- recording and clearing ---------------------------------------------------------


def test_record_failure_writes_whole_records(
    markets, manager, failure_cache, clock, logs
):
    assert manager._is_provider_available("mootdx") is True
    assert failure_cache.read() is None

    manager._record_failure("mootdx")
    assert failure_cache.read() == {
        "mootdx": {"last_failure": "2024-06-03T08:00:00+00:00", "failure_count": 1}
    }
    assert logs(logging.INFO) == [
        "Recorded failure for mootdx at 2024-06-03T08:00:00+00:00"
    ]

    # Other keys stay; the record is replaced whole, its count raised by one.
    failure_cache.write(
        {
            "extra": [1, 2],
            "mootdx": {"failure_count": 4, "note": "x"},
            "akshare": {"last_failure": "t"},
        }
    )
    clock.now += timedelta(microseconds=120)
    manager._record_failure("mootdx")
    content = failure_cache.read()
    assert content == {
        "extra": [1, 2],
        "akshare": {"last_failure": "t"},
        "mootdx": {
            "last_failure": "2024-06-03T08:00:00.000120+00:00",
            "failure_count": 5,
        },
    }
    assert list(content["mootdx"]) == ["last_failure", "failure_count"]

    # A record without a count starts at 1.
    manager._record_failure("akshare")
    assert failure_cache.read()["akshare"]["failure_count"] == 1


@pytest.mark.parametrize("content", damaged_caches("mootdx"))
def test_a_record_it_cannot_read_counts_as_none_until_the_next_failure_replaces_it(
    manager, failure_cache, clock, content
):
    failure_cache.write(content)
    assert manager._is_provider_available("mootdx") is True
    manager._record_failure("mootdx")
    assert failure_cache.read() == {
        "mootdx": {"last_failure": "2024-06-03T08:00:00+00:00", "failure_count": 1}
    }
    # The new record is read like any other: the source cools off.
    assert manager._is_provider_available("mootdx") is False


def test_clear_failure(manager, failure_cache, logs):
    manager._clear_failure("mootdx")
    assert failure_cache.read() is None

    failure_cache.write(
        {"mootdx": {"failure_count": 1}, "akshare": {"failure_count": 2}}
    )
    before = failure_cache.mtime()
    manager._clear_failure("baostock")
    assert failure_cache.mtime() == before
    manager._clear_failure("mootdx")
    assert failure_cache.read() == {"akshare": {"failure_count": 2}}
    assert logs() == []


def test_file_errors_reach_the_caller(markets, manager, failure_cache, monkeypatch):
    err = OSError("disk full")
    failure_cache.write({})

    def fail(*args):
        raise err

    monkeypatch.setattr(markets, "save_json_atomic", fail)
    with pytest.raises(OSError) as info:
        manager._record_failure("mootdx")
    assert info.value is err

    monkeypatch.setattr(markets, "load_json_robust", fail)
    for call in (
        manager._load_failure_cache,
        lambda: manager._clear_failure("mootdx"),
        lambda: manager._is_provider_available("mootdx"),
    ):
        with pytest.raises(OSError) as info:
            call()
        assert info.value is err


def test_save_hands_the_value_first_and_the_path_second(markets, manager, monkeypatch):
    calls = []
    monkeypatch.setattr(markets, "save_json_atomic", lambda *args: calls.append(args))
    assert manager._save_failure_cache({"a": 1}) is None
    assert calls == [({"a": 1}, manager.cache_file)]


# --- availability ---------------------------------------------------------------------

# mootdx's base time-out in the core is five minutes.
AVAILABILITY = [
    # record, seconds since the failure, available
    ({}, 29, False),
    ({}, 30, True),
    ({"failure_count": 1}, 29, False),
    ({"failure_count": 1}, 30, True),
    ({"failure_count": 2}, 59, False),
    ({"failure_count": 2}, 60, True),
    ({"failure_count": 3}, 299, False),
    ({"failure_count": 3}, 300, True),
    ({"failure_count": 4}, 599, False),
    ({"failure_count": 5}, 1199, False),
    ({"failure_count": 5}, 1200, True),
    ({"failure_count": 10}, 128 * 300 - 1, False),
    ({"failure_count": 10}, 128 * 300, True),
    # the one-day cap
    ({"failure_count": 12}, 86399, False),
    ({"failure_count": 12}, 86400, True),
    # hand-edited counts: no cooling-off at all
    ({"failure_count": 0}, 0, True),
    ({"failure_count": -2}, -30, True),
]


@pytest.mark.parametrize("record, age, available", AVAILABILITY)
def test_cooling_off_periods(
    manager, failure_cache, clock, record, age, available, ago
):
    failure_cache.write(
        {
            "mootdx": {"last_failure": ago(age), **record},
            "akshare": {"failure_count": 7},
        }
    )
    assert manager._is_provider_available("mootdx") is available
    expected = {"akshare": {"failure_count": 7}}
    if not available:
        expected["mootdx"] = {"last_failure": ago(age), **record}
    assert failure_cache.read() == expected


@pytest.mark.parametrize(
    "stamp, available",
    [
        # 60 s ago when the offset is honoured; 8 hours ahead if it were dropped
        ("2024-06-03T15:59:00+08:00", True),
        ("2024-06-03T15:59:01+08:00", False),
        # no offset: UTC
        ("2024-06-03T07:59:00", True),
        ("2024-06-03T07:59:01", False),
    ],
)
def test_stored_offsets(manager, failure_cache, clock, stamp, available):
    failure_cache.write({"mootdx": {"last_failure": stamp, "failure_count": 2}})
    assert manager._is_provider_available("mootdx") is available


def test_cooling_message(markets, manager, failure_cache, clock, logs, records, ago):
    failure_cache.write(
        {
            "mootdx": {"last_failure": ago(59), "failure_count": 2},
            "baostock": {"last_failure": ago(3600.5), "failure_count": 20},
        }
    )
    assert manager._is_provider_available("mootdx") is False
    assert manager._is_provider_available("baostock") is False
    assert logs() == [
        "[AStock] mootdx is temporarily unavailable (last failed 0:00:59 ago, count: 2, timeout: 0:01:00)",
        (
            "[AStock] baostock is temporarily unavailable (last failed 1:00:00.500000 ago, count: 20, "
            "timeout: 1 day, 0:00:00)"
        ),
    ]
    assert all(r.levelno == logging.INFO for r in records())


def test_base_time_out_is_asked_at_every_check(
    markets, manager, failure_cache, clock, monkeypatch, ago
):
    asked = []

    def timeout(provider):
        asked.append(provider)
        return timedelta(hours=1)

    monkeypatch.setattr(markets.config, "get_failure_timeout", timeout)
    failure_cache.write(
        {
            "akshare": {"last_failure": ago(3599), "failure_count": 3},
            "mootdx": {"last_failure": ago(10), "failure_count": 1},
        }
    )
    assert manager._is_provider_available("akshare") is False
    assert manager._is_provider_available("mootdx") is False
    assert asked == ["akshare", "mootdx"]


def test_record_without_last_failure(manager, failure_cache, clock, logs):
    failure_cache.write({"mootdx": {"failure_count": 9}})
    assert manager._is_provider_available("mootdx") is True
    assert failure_cache.read() == {"mootdx": {"failure_count": 9}}
    assert logs() == []


@pytest.mark.parametrize(
    "record, text",
    [
        ({"last_failure": "yesterday"}, "Invalid isoformat string: 'yesterday'"),
        ({"last_failure": 1717401600}, "fromisoformat: argument must be str"),
        (
            {"last_failure": "2024-06-03T07:59:55+00:00", "failure_count": 5000},
            "int too large to convert to float",
        ),
    ],
)
def test_malformed_records_count_as_available_and_stay(
    manager, failure_cache, clock, logs, record, text
):
    failure_cache.write({"mootdx": record})
    for _ in range(2):
        assert manager._is_provider_available("mootdx") is True
    assert failure_cache.read() == {"mootdx": record}
    assert (
        logs(logging.WARNING) == ["Error checking provider availability: " + text] * 2
    )


def test_a_count_of_any_size_answers_available_at_once(tmp_path):
    # Each count runs in a process that ends itself, with its stack, if the
    # check has not answered after a few seconds.
    proc = run_script(
        """
        import faulthandler, json, logging, sys
        from tavik import markets

        logging.basicConfig(format="%(message)s", stream=sys.stdout)
        manager = markets.AStockDownloadFunctionManager(sys.argv[1])
        for count in (10**10, 2**63):
            record = {"last_failure": "2001-01-01T00:00:00+00:00", "failure_count": count}
            with open(manager.cache_file, "w") as f:
                json.dump({"mootdx": record}, f)
            faulthandler.dump_traceback_later(5, exit=True)
            print(manager._is_provider_available("mootdx"))
            faulthandler.cancel_dump_traceback_later()
            print(json.load(open(manager.cache_file)) == {"mootdx": record})
        """,
        str(tmp_path),
    )
    assert proc.returncode == 0, proc.stderr
    assert (
        proc.stdout.splitlines()
        == [
            "Error checking provider availability: int too large to convert to float",
            "True",
            "True",
        ]
        * 2
    )


def test_errors_of_the_time_out_and_of_the_clearing_are_warnings(
    markets, manager, failure_cache, clock, logs, monkeypatch, ago
):
    failure_cache.write({"mootdx": {"last_failure": ago(400), "failure_count": 3}})

    def broken(*args):
        raise KeyError("no time-out")

    monkeypatch.setattr(markets.config, "get_failure_timeout", broken)
    assert manager._is_provider_available("mootdx") is True
    monkeypatch.undo()
    # The clearing goes through the instance, so a replaced method is used.
    manager._clear_failure = broken
    assert manager._is_provider_available("mootdx") is True
    assert (
        logs(logging.WARNING)
        == ["Error checking provider availability: 'no time-out'"] * 2
    )
    assert "mootdx" in failure_cache.read()


@pytest.mark.parametrize(
    "value, bypass",
    [
        ("1", True),
        ("true", True),
        (" TRUE ", True),
        ("Yes", True),
        ("\tyes\n", True),
        ("on", False),
        ("2", False),
        ("y", False),
        ("", False),
        ("0", False),
    ],
)
def test_bypass(
    markets, manager, failure_cache, clock, monkeypatch, logs, value, bypass, ago
):
    record = {"mootdx": {"last_failure": ago(1), "failure_count": 2}}
    failure_cache.write(record)
    monkeypatch.setenv("TAVIK_ASTOCK_IGNORE_FAILURE_CACHE", value)
    assert manager._is_provider_available("mootdx") is bypass
    assert failure_cache.read() == record
    if bypass:
        assert logs() == []
        # Nothing is read at all.
        monkeypatch.setattr(markets, "load_json_robust", None)
        assert manager._is_provider_available("mootdx") is True
