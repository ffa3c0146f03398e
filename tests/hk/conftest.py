"""Fixtures of the Hong Kong download tests: a settable clock for the failure
cache, the manager's failure-cache file in the test's own TAVIK_CENTER, the
module pointed at the loopback simulator, and the back-offs it records."""

import pytest
from fixtures import sim_hk
from fixtures.download_manager import FailureCache, ago, clock  # noqa: F401


@pytest.fixture
def failure_cache():
    return FailureCache("hk_download_failure_cache.json")


@pytest.fixture
def manager(markets):
    return markets.HKDownloadFunctionManager()


@pytest.fixture
def backoffs(monkeypatch, markets):
    recorded = []
    monkeypatch.setattr(
        markets, "record_provider_backoff", lambda *a, **k: recorded.append((a, k))
    )
    return recorded


@pytest.fixture
def sim(markets, market_simulator, monkeypatch, backoffs):
    monkeypatch.setattr(markets, "_TX_FQKLINE_ORIGIN", market_simulator.origin)
    return market_simulator


@pytest.fixture
def series(sim):
    return sim_hk.install(sim)
