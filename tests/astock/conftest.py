"""Fixtures of the A-share download tests: a settable clock for the failure
cache, the manager's failure-cache file in the test's own TAVIK_CENTER, and
the log records."""

import logging

import pytest
from fixtures.download_manager import FailureCache, ago, clock  # noqa: F401


@pytest.fixture
def records(caplog):
    """The log records themselves (arguments, levels, attached errors) of the
    module's logger, or of another one such as the root logger."""
    caplog.set_level(logging.DEBUG)

    def of(name="tavik.markets", level=None):
        return [
            r
            for r in caplog.records
            if r.name == name and (level is None or r.levelno == level)
        ]

    return of


@pytest.fixture
def failure_cache():
    return FailureCache("astock_download_failure_cache.json")


@pytest.fixture
def manager(markets):
    return markets.AStockDownloadFunctionManager()
