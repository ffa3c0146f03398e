"""Fixtures of the A-share download tests: a settable clock for the failure
cache, the manager's failure-cache file in the test's own TAVIK_CENTER, and
log capture."""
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
def logs(caplog):
    caplog.set_level(logging.DEBUG)

    def records(level=None, name="tavik.markets"):
        return [r for r in caplog.records if r.name == name and (level is None or r.levelno == level)]

    def messages(level=None, name="tavik.markets"):
        return [r.getMessage() for r in records(level, name)]

    messages.records = records
    return messages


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


def _reduced_index_symbol(code):
    if type(code) is not str:
        raise TypeError(f"Argument 'code' has incorrect type (expected str, got {type(code).__name__})")
    if "." not in code:
        return None
    prefix, number = code.split(".", 1)
    prefix, number = prefix.lower(), number.strip().zfill(6)
    rules = {"sh": "000", "sz": "399", "bj": "899"}
    return number if prefix in rules and number.startswith(rules[prefix]) else None


def _reduced_em_symbol(code):
    symbol = _reduced_index_symbol(code)
    return None if symbol is None else code.split(".", 1)[0].lower() + symbol


@pytest.fixture(autouse=True)
def _index_test(monkeypatch, markets):
    """The A-share side tells indices from stocks with the instrument-code
    helpers of the module. Where this build does not have them yet, a reduced
    version with the same prefix rules stands in."""
    if not hasattr(markets, "mootdx_cn_index_symbol"):
        monkeypatch.setattr(markets, "mootdx_cn_index_symbol", _reduced_index_symbol, raising=False)
    if not hasattr(markets, "akshare_cn_index_em_symbol"):
        monkeypatch.setattr(markets, "akshare_cn_index_em_symbol", _reduced_em_symbol, raising=False)
