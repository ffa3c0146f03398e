"""Fixtures of the market statistics provider tests: the module pointed at the
loopback simulator's EastMoney statistics services, and a settable local clock."""

from datetime import datetime

import pytest
from fixtures import sim_snapshot
from fixtures.clock import install_local_clock
from fixtures.sim_statistics import MARGIN_PATH, SECTOR_PATH


@pytest.fixture
def em(markets, market_simulator, monkeypatch, backoffs):
    """The simulator behind every statistics address (the quote list of the
    composite indices included); `em.backoffs` collects the back-offs that
    `_em_get` records."""
    monkeypatch.setattr(markets, "_EM_SECTOR_URL", market_simulator.url(SECTOR_PATH))
    monkeypatch.setattr(markets, "_EM_PUSH2EX_ORIGIN", market_simulator.origin)
    monkeypatch.setattr(markets, "_EM_MARGIN_URL", market_simulator.url(MARGIN_PATH))
    monkeypatch.setattr(markets, "_EM_PUSH2_ORIGIN", market_simulator.origin)
    sim_snapshot.install(market_simulator)
    monkeypatch.setattr(market_simulator, "backoffs", backoffs, raising=False)
    return market_simulator


@pytest.fixture
def now(monkeypatch, markets):
    """Sets the local time the module sees through its `datetime`:
    `now(2024, 1, 5, 15, 30)`. Starts on Friday 2024-01-05 10:00."""
    return install_local_clock(monkeypatch, markets, datetime(2024, 1, 5, 10, 0)).set
