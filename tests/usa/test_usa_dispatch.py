"""The US download dispatch: manual and automatic mode, what counts as a
delivered table, and the failure cache kept up to date."""

import logging
from datetime import timedelta

import pandas as pd
import pytest
from fixtures.download_manager import damaged_caches

P = "[USA DownloadManager] "


def table(rows=3):
    return pd.DataFrame(
        {
            "date": ["2024-01-02"] * rows,
            "open": [1.0] * rows,
            "high": [1.0] * rows,
            "low": [1.0] * rows,
            "close": [1.0] * rows,
            "volume": [1.0] * rows,
        }
    )


@pytest.fixture
def sources(manager):
    """Scripted sources: each answers the next item of its script (an
    exception is raised) and records its calls."""
    calls = []
    script = {}

    def make(name):
        def source(code, start, end):
            calls.append((name, code, start, end))
            answer = script[name]
            if isinstance(answer, BaseException):
                raise answer
            return answer

        return source

    for name in list(manager.download_functions):
        manager.download_functions[name] = make(name)
    return script, calls


def test_auto_first_source_delivers(manager, sources, cache, logs, markets):
    script, calls = sources
    script["tiingo"] = table(250)
    cache.write(
        {"tiingo": {"last_failure": "2000-01-01T00:00:00+00:00", "failure_count": 1}}
    )
    data, p = manager.download("AAPL", "2024-01-01", "2024-12-31")
    assert p == "tiingo" and len(data) == 250
    assert calls == [("tiingo", "AAPL", "2024-01-01", "2024-12-31")]
    assert cache.read() == {}
    info = logs(logging.INFO)
    assert (
        info[0]
        == P
        + "Starting download for 'AAPL', date range: 2024-01-01 to 2024-12-31, provider: auto"
    )
    assert P + "Available providers: ['tiingo', 'tencent', 'yfinance']" in info
    assert P + "Auto mode: calling provider 1/3: 'tiingo'" in info
    assert (
        info[-1]
        == P + "Successfully downloaded 'AAPL' using tiingo (auto mode): 250 rows"
    )


def test_auto_no_data_then_failure_then_success(manager, sources, cache, clock, logs):
    script, calls = sources
    script["tiingo"] = RuntimeError("NO_DATA: nothing for AAPL")
    script["tencent"] = ConnectionError("reset by peer")
    script["yfinance"] = table(2)
    _data, p = manager.download("AAPL", "2024-01-01", "2024-01-31")
    assert p == "yfinance"
    assert [c[0] for c in calls] == ["tiingo", "tencent", "yfinance"]
    assert list(cache.read()) == [
        "tencent"
    ]  # the no-data gap is not held against tiingo
    warnings = logs(logging.WARNING)
    assert warnings[:3] == [
        P + "Provider 'tiingo' reported NO_DATA for 'AAPL'. Skipping failure record.",
        P
        + "Provider 'tiingo' failed (1/3): RuntimeError: NO_DATA: nothing for AAPL. Trying next provider...",
        P
        + "Provider 'tencent' failed (2/3): ConnectionError: reset by peer. Trying next provider...",
    ]


def test_auto_skips_cooling_source_and_accepts_empty_table(
    manager, sources, cache, clock, ago
):
    script, calls = sources
    cache.write(
        {
            "tiingo": {"last_failure": ago(5), "failure_count": 1},
            "tencent": {
                "last_failure": "2000-01-01T00:00:00+00:00",
                "failure_count": 1,
            },
        }
    )
    script["tencent"] = pd.DataFrame()
    data, p = manager.download("AAPL", "2024-01-01", "2024-01-31")
    assert p == "tencent" and data.empty
    assert [c[0] for c in calls] == ["tencent"]
    assert list(cache.read()) == ["tiingo"]


@pytest.mark.parametrize("content", damaged_caches("tiingo"))
def test_a_record_it_cannot_read_never_stops_the_automatic_download(
    manager, sources, cache, clock, content
):
    script, calls = sources
    cache.write(content)
    script["tiingo"] = ConnectionError("reset by peer")
    script["tencent"] = table(2)
    data, p = manager.download("AAPL", "2024-01-01", "2024-01-31")
    assert p == "tencent" and len(data) == 2
    assert [c[0] for c in calls] == ["tiingo", "tencent"]
    assert cache.read() == {
        "tiingo": {"last_failure": "2024-06-03T08:00:00+00:00", "failure_count": 1}
    }


def test_auto_all_fail(manager, sources, cache, clock, logs):
    script, _calls = sources
    script["tiingo"] = RuntimeError(
        "tiingo data missing columns: ['date']. Available: []"
    )
    script["tencent"] = None
    script["yfinance"] = [1, 2]
    with pytest.raises(RuntimeError) as info:
        manager.download("AAPL", "2024-01-01", "2024-01-31")
    assert str(info.value) == (
        "All download providers failed for 'AAPL'. Last error: yfinance returned unexpected "
        "type <class 'list'> for 'AAPL', expected DataFrame"
    )
    assert info.value.__cause__ is None
    assert {k: v["failure_count"] for k, v in cache.read().items()} == {
        "tiingo": 1,
        "tencent": 1,
        "yfinance": 1,
    }
    assert (
        P
        + "Provider 'tencent' failed (2/3): RuntimeError: tencent returned None for 'AAPL'. "
        "Trying next provider..."
    ) in logs(logging.WARNING)
    assert logs(logging.ERROR)[-1] == P + str(info.value)


def test_auto_all_blocked(manager, sources, cache, clock, monkeypatch, markets):
    _script, calls = sources
    monkeypatch.setattr(
        markets.config, "get_failure_timeout", lambda p: timedelta(seconds=300)
    )
    cache.write(
        {
            "tiingo": {"last_failure": "2024-06-03T07:59:50+00:00", "failure_count": 2},
            "tencent": {"last_failure": "2024-06-03T07:59:50", "failure_count": 4},
            "yfinance": {
                "last_failure": "2024-06-03T07:59:50.250000+00:00",
                "failure_count": 20,
            },
        }
    )
    with pytest.raises(RuntimeError) as info:
        manager.download("AAPL", "2024-01-01", "2024-01-31")
    assert str(info.value) == (
        "All USA download providers are temporarily blocked: "
        "tiingo (blocked until 2024-06-03 08:00:50+00:00, count: 2), "
        "tencent (blocked until 2024-06-03 08:09:50+00:00, count: 4), "
        "yfinance (blocked until 2024-06-04 07:59:50.250000+00:00, count: 20)"
    )
    assert calls == []


def test_manual_calls_cooling_source_and_records(
    manager, sources, cache, clock, ago, logs, markets
):
    script, _calls = sources
    cache.write({"stock_us_hist": {"last_failure": ago(1), "failure_count": 1}})
    script["stock_us_hist"] = table(4)
    data, p = manager.download(
        "AAPL", "2024-01-01", "2024-01-31", markets.DownloadProvider.STOCK_US_HIST
    )
    assert p == "stock_us_hist" and len(data) == 4 and cache.read() == {}
    assert logs(logging.WARNING) == [
        P
        + "stock_us_hist was marked as failed within last 12 hours, but allowing forced retry since provider "
        "was manually specified"
    ]
    assert P + "Successfully downloaded 'AAPL' using stock_us_hist: 4 rows" in logs(
        logging.INFO
    )
    assert P + "Calling download function for provider 'stock_us_hist'" in logs(
        logging.DEBUG
    )


def test_manual_errors(manager, sources, cache, clock, logs, markets, caplog):
    script, _calls = sources
    tencent = markets.DownloadProvider.TENCENT
    script["tencent"] = None
    with pytest.raises(RuntimeError, match="^tencent returned None for 'AAPL'$"):
        manager.download("AAPL", "2024-01-01", "2024-01-31", tencent)
    assert cache.read()["tencent"]["failure_count"] == 1

    bad = ValueError("bad")
    script["yfinance"] = bad
    with pytest.raises(RuntimeError) as info:
        manager.download(
            "AAPL", "2024-01-01", "2024-01-31", markets.DownloadProvider.YFINANCE
        )
    assert (
        str(info.value) == "Failed to download 'AAPL' using yfinance: ValueError: bad"
    )
    assert info.value.__cause__ is bad
    error = [
        r
        for r in caplog.records
        if r.name == "tavik.markets" and r.levelno == logging.ERROR
    ][-1]
    assert error.exc_info[1] is bad

    same = RuntimeError("NO_DATA: gap")
    script["tencent"] = same
    with pytest.raises(RuntimeError) as info:
        manager.download("AAPL", "2024-01-01", "2024-01-31", tencent)
    assert info.value is same
    assert cache.read()["tencent"]["failure_count"] == 1
    assert (
        logs(logging.WARNING)[-1]
        == P + "Skip recording failure for tencent due to NO_DATA error: NO_DATA: gap"
    )

    with pytest.raises(RuntimeError) as info:
        manager.download(
            "AAPL", "2024-01-01", "2024-01-31", markets.DownloadProvider.MOOTDX
        )
    assert (
        str(info.value) == "Failed to download 'AAPL' using mootdx: KeyError: 'mootdx'"
    )
    assert "mootdx" in cache.read()


def test_argument_errors(manager, sources, logs):
    with pytest.raises(TypeError, match="Argument 'end_date' has incorrect type"):
        manager.download("AAPL", "2024-01-01", None)
    with pytest.raises(AttributeError, match="'str' object has no attribute 'value'"):
        manager.download("AAPL", "2024-01-01", "2024-01-31", "tiingo")
    assert logs() == []
