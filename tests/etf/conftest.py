"""Fixtures of the ETF download tests: a settable clock for the failure
cache, the manager's failure-cache file in the test's own TAVIK_CENTER, and
scripted stand-ins for the efinance and akshare calls."""

import pytest
from fixtures.download_manager import FailureCache, ago, clock  # noqa: F401
from fixtures.scripted import Scripted


@pytest.fixture
def failure_cache():
    return FailureCache("etf_download_failure_cache.json")


@pytest.fixture
def manager(markets):
    return markets.ETFDownloadFunctionManager()


@pytest.fixture
def script(monkeypatch):
    """script(target, name, *answers) replaces `target.name` for the test."""

    def install(target, name, *answers):
        fake = Scripted(*answers)
        monkeypatch.setattr(target, name, fake)
        return fake

    return install
