"""Fixtures of the market data cache tests: a settable local clock seen through
the module's `datetime`, a fixed logical day, and the data directory."""

import logging
import os
from datetime import datetime

import pytest
from fixtures.clock import install_local_clock


@pytest.fixture
def clock(monkeypatch, markets):
    return install_local_clock(monkeypatch, markets, datetime(2024, 1, 5, 10, 0, 0))


@pytest.fixture
def logical_day(monkeypatch, markets):
    """The logical day answered for every market; the markets asked are recorded."""
    asked = []

    def get_logical_date(market="cn"):
        asked.append(market)
        return "20240105"

    monkeypatch.setattr(markets, "get_logical_date", get_logical_date)
    return asked


@pytest.fixture
def records(caplog):
    """The module's log records from INFO up as (level name, message
    template, arguments), optionally of one level name."""
    caplog.set_level(logging.INFO, logger="tavik.markets")

    def lines(level=None):
        return [
            (r.levelname, r.msg, r.args)
            for r in caplog.records
            if r.name == "tavik.markets" and (level is None or r.levelname == level)
        ]

    return lines


@pytest.fixture
def data_dir():
    from tavik import core

    return core.get_data_dir()


@pytest.fixture
def market_dir(data_dir):
    return os.path.join(data_dir, "market")
