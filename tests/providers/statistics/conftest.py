"""Fixtures of the market statistics provider tests: the module pointed at the
loopback simulator's EastMoney statistics services, and a settable local clock."""

from datetime import datetime

import pytest
from fixtures.clock import install_local_clock
from fixtures.sim_statistics import MARGIN_PATH, POOL_PATH, SECTOR_PATH


@pytest.fixture
def em(markets, market_simulator, monkeypatch, backoffs):
    """The simulator behind every statistics address; `em.backoffs` collects the
    back-offs that `_em_get` records."""
    monkeypatch.setattr(markets, "_EM_SECTOR_URL", market_simulator.url(SECTOR_PATH))
    monkeypatch.setattr(markets, "_EM_LIMIT_POOL_URL", market_simulator.url(POOL_PATH))
    monkeypatch.setattr(markets, "_EM_MARGIN_URL", market_simulator.url(MARGIN_PATH))
    monkeypatch.setattr(market_simulator, "backoffs", backoffs, raising=False)
    return market_simulator


@pytest.fixture
def now(monkeypatch, markets):
    """Sets the local time the module sees through its `datetime`:
    `now(2024, 1, 5, 15, 30)`. Starts on Friday 2024-01-05 10:00."""
    return install_local_clock(monkeypatch, markets, datetime(2024, 1, 5, 10, 0)).set
