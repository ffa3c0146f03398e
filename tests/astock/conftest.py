"""Fixtures of the A-share download tests: a settable clock for the failure
cache, the manager's failure-cache file in the test's own TAVIK_CENTER, and
the log records."""
import json
import logging
import os
from datetime import datetime, timedelta, timezone

import pytest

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


@pytest.fixture
def records(caplog):
    """The log records themselves (arguments, levels, attached errors) of the
    module's logger, or of another one such as the root logger."""
    caplog.set_level(logging.DEBUG)

    def of(name="tavik.markets", level=None):
        return [r for r in caplog.records if r.name == name and (level is None or r.levelno == level)]

    return of


class FailureCache:
    """The A-share failure-cache file of the test's TAVIK_CENTER."""

    def __init__(self):
        self.path = os.path.join(os.environ["TAVIK_CENTER"], "astock_download_failure_cache.json")

    def read(self):
        if not os.path.exists(self.path):
            return None
        with open(self.path, encoding="utf-8") as f:
            return json.load(f)

    def write(self, content):
        with open(self.path, "w", encoding="utf-8") as f:
            json.dump(content, f)

    def mtime(self):
        return os.stat(self.path).st_mtime_ns if os.path.exists(self.path) else None


@pytest.fixture
def failure_cache():
    return FailureCache()


@pytest.fixture
def manager(markets):
    return markets.AStockDownloadFunctionManager()

