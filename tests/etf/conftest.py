"""Fixtures of the ETF download tests: a settable clock for the failure
cache, the manager's failure-cache file in the test's own TAVIK_CENTER, and
scripted stand-ins for the efinance and akshare calls."""
import json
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
            return moment.astimezone(tz) if tz is not None else moment.replace(tzinfo=None)

    monkeypatch.setattr(markets, "datetime", FrozenDatetime)
    return state


class FailureCache:
    """The ETF failure-cache file of the test's TAVIK_CENTER."""

    def __init__(self):
        self.path = os.path.join(os.environ["TAVIK_CENTER"], "etf_download_failure_cache.json")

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


@pytest.fixture
def failure_cache():
    return FailureCache()


@pytest.fixture
def ago(clock):
    """ISO text of the instant `seconds` before the clock's time."""
    return lambda seconds: (clock.now - timedelta(seconds=seconds)).isoformat()


@pytest.fixture
def manager(markets):
    return markets.ETFDownloadFunctionManager()


def respond(answer, *args, **kwargs):
    if isinstance(answer, BaseException):
        raise answer
    if callable(answer):
        return answer(*args, **kwargs)
    return answer


class Scripted:
    """A replacement for one outside function: answers in turn (the last one
    repeats), calls recorded as (args, kwargs)."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        return respond(answer, *args, **kwargs)


@pytest.fixture
def script(monkeypatch):
    """script(target, name, *answers) replaces `target.name` for the test."""

    def install(target, name, *answers):
        fake = Scripted(*answers)
        monkeypatch.setattr(target, name, fake)
        return fake

    return install
