"""Fixtures of the index snapshot provider tests: the module pointed at the
loopback simulator, with the back-offs it records collected, and a settable
local clock seen through the module's `datetime`."""

from datetime import datetime

import pytest
from fixtures import sim_snapshot
from fixtures.clock import install_local_clock


@pytest.fixture
def clock(monkeypatch, markets):
    return install_local_clock(monkeypatch, markets, datetime(2024, 5, 10, 10, 30, 0))


@pytest.fixture
def sim(markets, market_simulator, monkeypatch, backoffs):
    monkeypatch.setattr(markets, "_EM_PUSH2_ORIGIN", market_simulator.origin)
    monkeypatch.setattr(markets, "_TX_QUOTE_ORIGIN", market_simulator.origin)
    sim_snapshot.install(market_simulator)
    return market_simulator
