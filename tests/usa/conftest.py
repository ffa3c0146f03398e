"""Fixtures of the US download tests: a settable clock for the failure cache,
a manager whose cache lives in the test's own directory, and the Tencent
endpoints on the loopback simulator."""

import pytest
from fixtures import sim_usa
from fixtures.download_manager import FailureCache, ago, clock  # noqa: F401


@pytest.fixture
def manager(markets, tmp_path):
    return markets.USADownloadFunctionManager(str(tmp_path))


@pytest.fixture
def cache(manager):
    """Read and write the manager's failure-cache file."""
    return FailureCache(manager.cache_file)


@pytest.fixture
def tencent(markets, market_simulator, monkeypatch):
    """Tencent's K-line and quote services on the simulator, with scripted bars."""
    monkeypatch.setattr(markets, "_TX_KLINE_ORIGIN", market_simulator.origin)
    monkeypatch.setattr(markets, "_TX_QUOTE_ORIGIN", market_simulator.origin)
    return sim_usa.install(market_simulator)
