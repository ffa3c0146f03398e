"""The A-share download dispatch, named and automatic, against a real
failure-cache file in the test's TAVIK_CENTER and scripted sources."""

import contextlib
import logging

import pandas as pd
import pytest
from fixtures.download_manager import damaged_caches

ALL_FAILED = "所有A股下载提供者均失败: "
ROWS, EMPTY = "rows", "empty"


class Recorder:
    """The pacing context and the sources, recording in one event list."""

    def __init__(self):
        self.events = []
        self.tables = {}

    @contextlib.contextmanager
    def limit(self, provider):
        self.events.append(("enter", provider))
        try:
            yield
        finally:
            self.events.append(("exit", provider))

    def source(self, provider, answer):
        def routine(*args, **kwargs):
            self.events.append(("call", provider, args, kwargs))
            if isinstance(answer, BaseException):
                raise answer
            if answer == ROWS:
                table = pd.DataFrame({"close": [1.0]})
            elif answer == EMPTY:
                table = pd.DataFrame()
            else:
                table = answer
            self.tables[provider] = table
            return table

        return routine

    def called(self):
        return [e[1] for e in self.events if e[0] == "call"]


@pytest.fixture
def recorder(markets, monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(markets, "global_pacer", rec)
    return rec


@pytest.fixture
def setup(manager, failure_cache, recorder, clock, ago):
    """Writes the failure cache ({provider: (seconds ago, count)}) and scripts
    the sources ({provider: answer})."""

    def run(cache=None, answers=None):
        if cache:
            failure_cache.write(
                {
                    p: {"last_failure": ago(age), "failure_count": n}
                    for p, (age, n) in cache.items()
                }
            )
        for p, answer in (answers or {}).items():
            manager.download_functions[p] = recorder.source(p, answer)

    return run


def counts(failure_cache):
    content = failure_cache.read()
    return (
        None if content is None else {p: r["failure_count"] for p, r in content.items()}
    )


COOLING = (10, 1)  # failed 10 s ago, once: cooling off for 30 s
EXPIRED = (31, 1)

# id, failure cache, source answers, expected result provider or error text, sources called, counts afterwards
AUTOMATIC = [
    (
        "all empty",
        None,
        {"mootdx": EMPTY, "baostock": None, "akshare": EMPTY},
        ALL_FAILED
        + "mootdx: No data returned; baostock: No data returned; akshare: No data returned",
        ["mootdx", "baostock", "akshare"],
        None,
    ),
    (
        "first with rows wins",
        None,
        {"mootdx": ROWS, "baostock": ROWS, "akshare": ROWS},
        "mootdx",
        ["mootdx"],
        None,
    ),
    (
        "no-data error not recorded, success clears everything",
        {"akshare": COOLING, "mootdx": EXPIRED},
        {"mootdx": RuntimeError("mootdx: no data for 600000"), "baostock": ROWS},
        "baostock",
        ["mootdx", "baostock"],
        {},
    ),
    (
        "cooling source skipped yet cleared by a success",
        {"mootdx": (100, 3), "baostock": COOLING},
        {"mootdx": ROWS, "baostock": ROWS, "akshare": ROWS},
        "akshare",
        ["akshare"],
        {},
    ),
    (
        "failures recorded and noted, nothing delivered",
        {"baostock": (400, 2)},
        {
            "mootdx": RuntimeError("timeout"),
            "baostock": None,
            "akshare": KeyError("close"),
        },
        ALL_FAILED + "mootdx: timeout; baostock: No data returned; akshare: 'close'",
        ["mootdx", "baostock", "akshare"],
        {"mootdx": 1, "akshare": 1},
    ),
    (
        "a record written by a failure is cleared by the next source's success",
        {"mootdx": (60, 2)},
        {"mootdx": ValueError("bad bars"), "baostock": ROWS},
        "baostock",
        ["mootdx", "baostock"],
        {},
    ),
    # (its error text names "empty", a no-data signal, so nothing is recorded)
    (
        "a table without an empty flag is an error of its source",
        None,
        {"mootdx": [1, 2], "baostock": EMPTY, "akshare": EMPTY},
        ALL_FAILED
        + "mootdx: 'list' object has no attribute 'empty'; baostock: No data returned; "
        "akshare: No data returned",
        ["mootdx", "baostock", "akshare"],
        None,
    ),
]


@pytest.mark.parametrize(
    "cache, answers, expected, called, after",
    [case[1:] for case in AUTOMATIC],
    ids=[case[0] for case in AUTOMATIC],
)
def test_automatic_mode(
    markets,
    manager,
    setup,
    recorder,
    failure_cache,
    logs,
    cache,
    answers,
    expected,
    called,
    after,
):
    setup(cache, answers)
    before = counts(failure_cache)
    if expected in manager.priority_order:
        table, provider = manager.download("sh.600000", "2024-01-02", "2024-01-31")
        assert provider == expected and table is recorder.tables[expected]
    else:
        with pytest.raises(RuntimeError) as info:
            manager.download("sh.600000", "2024-01-02", "2024-01-31")
        assert str(info.value) == expected
        assert info.value.__context__ is None
    assert recorder.called() == called
    assert counts(failure_cache) == (before if after is None else after)
    # Every source call is paced under its own name, with the arguments as given.
    for p in called:
        i = recorder.events.index(("enter", p))
        assert recorder.events[i : i + 3] == [
            ("enter", p),
            ("call", p, ("sh.600000", "2024-01-02", "2024-01-31"), {}),
            ("exit", p),
        ]
    # The dispatch writes no record of its own beyond the failure-cache ones.
    assert [
        m for m in logs() if not m.startswith(("Recorded failure for ", "[AStock] "))
    ] == []


def test_all_blocked(markets, manager, setup, recorder, failure_cache):
    failure_cache.write(
        {
            "mootdx": {"last_failure": "2024-06-03T07:59:50+00:00", "failure_count": 1},
            # the stored offset is replaced by UTC, not converted
            "baostock": {
                "last_failure": "2024-06-03T15:59:50+08:00",
                "failure_count": 1,
            },
            "akshare": {
                "last_failure": "2024-06-03T07:59:59.250000",
                "failure_count": 2,
            },
        }
    )
    setup(answers={"mootdx": ROWS, "baostock": ROWS, "akshare": ROWS})
    with pytest.raises(RuntimeError) as info:
        manager.download("sh.600000", "2024-01-02", "2024-01-31")
    assert str(info.value) == (
        ALL_FAILED + "mootdx (blocked until 2024-06-03 08:04:50+00:00); "
        "baostock (blocked until 2024-06-03 16:29:50+00:00); "
        "akshare (blocked until 2024-06-03 08:29:59.250000+00:00)"
    )
    assert recorder.events == []
    assert counts(failure_cache) == {"mootdx": 1, "baostock": 1, "akshare": 2}


def test_all_blocked_status_of_sources_without_record(
    markets, manager, setup, recorder, failure_cache
):
    setup(cache={"baostock": COOLING})
    manager._is_provider_available = lambda p: False
    with pytest.raises(RuntimeError) as info:
        manager.download("sh.600000", "2024-01-02", "2024-01-31")
    assert str(info.value) == (
        ALL_FAILED + "mootdx (unknown status); baostock (blocked until 2024-06-03 "
        "08:29:50+00:00); akshare (unknown status)"
    )


def test_availability_is_asked_for_every_source_first(
    markets, manager, setup, recorder
):
    setup(answers={"mootdx": ROWS})
    asked = []

    def available(p):
        asked.append((p, list(recorder.called())))
        return True

    manager._is_provider_available = available
    manager.download("600000", "2024-01-02", "2024-01-31")
    assert asked == [("mootdx", []), ("baostock", []), ("akshare", [])]


def test_priority_and_sources_are_read_at_each_call(markets, manager, setup, recorder):
    setup(answers={"mootdx": EMPTY, "akshare": ROWS})
    manager.priority_order = ["akshare", "mootdx"]
    assert manager.download("sh.600000", "2024-01-02", "2024-01-31")[1] == "akshare"
    manager.priority_order = ["x"]
    with pytest.raises(RuntimeError, match=ALL_FAILED + "x: 'x'$"):
        manager.download("sh.600000", "2024-01-02", "2024-01-31")


@pytest.mark.parametrize("content", damaged_caches("mootdx"))
def test_a_record_it_cannot_read_never_stops_the_automatic_download(
    manager, setup, recorder, failure_cache, content
):
    failure_cache.write(content)
    setup(answers={"mootdx": RuntimeError("timeout"), "baostock": ROWS})
    table, provider = manager.download("sh.600000", "2024-01-02", "2024-01-31")
    assert provider == "baostock" and table is recorder.tables["baostock"]
    assert recorder.called() == ["mootdx", "baostock"]
    # The failure replaced the record, and the success cleared it.
    assert failure_cache.read() == {}


# --- named mode ---------------------------------------------------------------------

NAMED = [
    # id, failure cache, answer, bypass, result (or the error raised), forced warning, counts afterwards
    (
        "cooling source forced, empty answer returned",
        {"mootdx": COOLING},
        EMPTY,
        False,
        "table",
        True,
        {},
    ),
    ("bypass: no warning", {"mootdx": COOLING}, EMPTY, True, "table", False, {}),
    (
        "None is returned as it came",
        {"mootdx": (100, 3)},
        None,
        False,
        "table",
        True,
        {},
    ),
    (
        "failure recorded and re-raised",
        {"mootdx": COOLING},
        RuntimeError("timeout"),
        False,
        "error",
        True,
        {"mootdx": 2},
    ),
    (
        "no-data failure re-raised, not recorded",
        {"mootdx": COOLING},
        RuntimeError("symbol not found"),
        False,
        "error",
        True,
        {"mootdx": 1},
    ),
    (
        "available source, failure recorded",
        None,
        OSError("reset"),
        False,
        "error",
        False,
        {"mootdx": 1},
    ),
]


@pytest.mark.parametrize(
    "cache, answer, bypass, outcome, warned, after",
    [case[1:] for case in NAMED],
    ids=[case[0] for case in NAMED],
)
def test_named_mode(
    markets,
    manager,
    setup,
    recorder,
    failure_cache,
    logs,
    monkeypatch,
    cache,
    answer,
    bypass,
    outcome,
    warned,
    after,
):
    setup(cache, {"mootdx": answer, "baostock": ROWS})
    if bypass:
        monkeypatch.setenv("TAVIK_ASTOCK_IGNORE_FAILURE_CACHE", "1")
    if outcome == "table":
        table, provider = manager.download(
            "sh.600000", "2024-01-02", "2024-01-31", markets.DownloadProvider.MOOTDX
        )
        assert provider == "mootdx" and table is recorder.tables["mootdx"]
    else:
        with pytest.raises(type(answer)) as info:
            manager.download(
                "sh.600000",
                "2024-01-02",
                "2024-01-31",
                provider=markets.DownloadProvider.MOOTDX,
            )
        assert info.value is answer
    assert recorder.called() == ["mootdx"]
    assert counts(failure_cache) == after
    assert ("Forced retry for AStock mootdx" in logs(logging.WARNING)) is warned


def test_named_mode_with_a_provider_without_routine(
    markets, manager, recorder, failure_cache, clock
):
    with pytest.raises(KeyError) as info:
        manager.download(
            "sh.600000", "2024-01-02", "2024-01-31", markets.DownloadProvider.TENCENT
        )
    assert info.value.args == ("tencent",)
    assert recorder.events == [("enter", "tencent"), ("exit", "tencent")]
    assert failure_cache.read() == {
        "tencent": {"last_failure": "2024-06-03T08:00:00+00:00", "failure_count": 1}
    }


@pytest.mark.parametrize("provider", ["baostock", None])
def test_named_mode_needs_a_member(markets, manager, recorder, failure_cache, provider):
    with pytest.raises(AttributeError, match="object has no attribute 'value'"):
        manager.download("sh.600000", "2024-01-02", "2024-01-31", provider)
    assert recorder.events == [] and failure_cache.read() is None


def test_a_failing_record_takes_the_place_of_the_source_error(
    markets, manager, setup, monkeypatch
):
    source_error = RuntimeError("timeout")
    setup(answers={"mootdx": source_error, "baostock": ROWS})

    def broken(*args):
        raise PermissionError("read-only")

    monkeypatch.setattr(markets, "save_json_atomic", broken)
    for provider in (markets.DownloadProvider.MOOTDX, markets.DownloadProvider.AUTO):
        with pytest.raises(PermissionError) as info:
            manager.download("sh.600000", "2024-01-02", "2024-01-31", provider)
        assert info.value.__context__ is source_error


@pytest.mark.parametrize("provider", ["MOOTDX", "AUTO"])
def test_interrupts_pass_untouched(
    markets, manager, setup, recorder, failure_cache, provider
):
    setup(answers={"mootdx": KeyboardInterrupt(), "baostock": ROWS})
    with pytest.raises(KeyboardInterrupt):
        manager.download(
            "sh.600000",
            "2024-01-02",
            "2024-01-31",
            getattr(markets.DownloadProvider, provider),
        )
    assert recorder.called() == ["mootdx"] and failure_cache.read() is None
    assert recorder.events[-1] == ("exit", "mootdx")


@pytest.mark.parametrize(
    "args, name",
    [
        ((None, "2024-01-02", "2024-01-31"), "stock_code"),
        (("sh.600000", b"2024-01-02", "2024-01-31"), "start_date"),
        (("sh.600000", "2024-01-02", 20240131), "end_date"),
    ],
)
def test_arguments_must_be_text(markets, manager, recorder, args, name):
    with pytest.raises(
        TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got "
    ):
        manager.download(*args)
    assert recorder.events == []


def test_download_surface(markets):
    import inspect

    download = markets.AStockDownloadFunctionManager.download
    signature = inspect.signature(download)
    assert list(signature.parameters) == [
        "self",
        "stock_code",
        "start_date",
        "end_date",
        "provider",
    ]
    assert signature.parameters["provider"].default is markets.DownloadProvider.AUTO
    assert download.__qualname__ == "AStockDownloadFunctionManager.download"
    assert download.__module__ == "tavik.markets"


class SwallowingPacer:
    """A pacing context that swallows every error of the source call."""

    def limit(self, provider):
        return contextlib.suppress(Exception)


def test_a_pacing_context_that_swallows_the_source_error_leaves_no_table(
    markets, manager, failure_cache, monkeypatch, clock
):
    monkeypatch.setattr(markets, "global_pacer", SwallowingPacer())

    def failing(*args):
        raise RuntimeError("timeout")

    for p in ("mootdx", "baostock", "akshare"):
        manager.download_functions[p] = failing
    with pytest.raises(UnboundLocalError, match="'table'"):
        manager.download(
            "sh.600000", "2024-01-02", "2024-01-31", markets.DownloadProvider.MOOTDX
        )
    assert counts(failure_cache) == {"mootdx": 1}
    failure_cache.write({})
    with pytest.raises(
        RuntimeError, match="^" + ALL_FAILED + "mootdx: .*; baostock: .*; akshare: "
    ) as info:
        manager.download("sh.600000", "2024-01-02", "2024-01-31")
    assert type(info.value) is RuntimeError
    assert counts(failure_cache) == {"mootdx": 1, "baostock": 1, "akshare": 1}
