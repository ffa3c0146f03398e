"""Fixtures of the Hong Kong download tests: a settable clock for the failure
cache, the manager's failure-cache file in the test's own TAVIK_CENTER, the
module pointed at the loopback simulator, and the back-offs it records."""
import json
import os
from datetime import datetime, timedelta, timezone

import pytest

from fixtures import sim_hk

NOW = datetime(2024, 6, 3, 8, 0, 0, tzinfo=timezone.utc)


class Clock:
    def __init__(self):
        self.now = NOW


@pytest.fixture
def clock(monkeypatch, markets):
    """The module's `datetime` with a `now()` that answers `clock.now`."""
    state = Clock()

    class FrozenDatetime(datetime):
        @classmethod
        def now(cls, tz=None):
            moment = state.now
            return moment.astimezone(tz) if tz is not None else moment.astimezone(timezone.utc).replace(tzinfo=None)

    monkeypatch.setattr(markets, "datetime", FrozenDatetime)
    return state


@pytest.fixture
def ago(clock):
    """ISO text of the instant `seconds` before the clock's time."""
    return lambda seconds: (clock.now - timedelta(seconds=seconds)).isoformat()


class FailureCache:
    """The Hong Kong failure-cache file of the test's TAVIK_CENTER."""

    def __init__(self):
        self.path = os.path.join(os.environ["TAVIK_CENTER"], "hk_download_failure_cache.json")

    def read(self):
        if not os.path.exists(self.path):
            return None
        with open(self.path, encoding="utf-8") as f:
            return json.load(f)

    def text(self):
        with open(self.path, encoding="utf-8") as f:
            return f.read()

    def write(self, content):
        with open(self.path, "w", encoding="utf-8") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))

    def mtime(self):
        return os.stat(self.path).st_mtime_ns if os.path.exists(self.path) else None


@pytest.fixture
def failure_cache():
    return FailureCache()


@pytest.fixture
def manager(markets):
    return markets.HKDownloadFunctionManager()


@pytest.fixture
def backoffs(monkeypatch, markets):
    recorded = []
    monkeypatch.setattr(markets, "record_provider_backoff", lambda *a, **k: recorded.append((a, k)))
    return recorded


@pytest.fixture
def sim(markets, market_simulator, monkeypatch, backoffs):
    monkeypatch.setattr(markets, "_TX_FQKLINE_ORIGIN", market_simulator.origin)
    return market_simulator


@pytest.fixture
def series(sim):
    return sim_hk.install(sim)
