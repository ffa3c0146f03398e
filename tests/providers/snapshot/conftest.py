"""Fixtures of the index snapshot provider tests: the module pointed at the
loopback simulator, with the back-offs it records collected, and a settable
local clock seen through the module's `datetime`."""
from datetime import datetime

import pytest

from fixtures import sim_snapshot


class Clock:
    def __init__(self):
        self.current = datetime(2024, 5, 10, 10, 30, 0)


@pytest.fixture
def clock(monkeypatch, markets):
    state = Clock()

    class FakeDatetime(datetime):
        @classmethod
        def now(cls, tz=None):
            c = state.current
            return cls(c.year, c.month, c.day, c.hour, c.minute, c.second)

    monkeypatch.setattr(markets, "datetime", FakeDatetime)
    return state


@pytest.fixture
def backoffs(monkeypatch, markets):
    recorded = []
    monkeypatch.setattr(markets, "record_provider_backoff", lambda *args: recorded.append(args))
    return recorded


@pytest.fixture
def sim(markets, market_simulator, monkeypatch, backoffs):
    monkeypatch.setattr(markets, "_EM_PUSH2_ORIGIN", market_simulator.origin)
    monkeypatch.setattr(markets, "_TX_QUOTE_ORIGIN", market_simulator.origin)
    sim_snapshot.install(market_simulator)
    return market_simulator
