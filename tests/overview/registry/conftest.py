"""Fixtures of the provider registry and index table tests: a fixed local
clock, scripted market calendar answers, a recording central data service and
small provider fakes of the module's own interfaces."""

from datetime import datetime
from typing import ClassVar

import pandas as pd
import pytest
from fixtures.clock import install_local_clock

# A Friday.
NOW = datetime(2024, 6, 28, 10, 30)


@pytest.fixture
def now(monkeypatch, markets):
    """The module's local clock reads NOW."""
    install_local_clock(monkeypatch, markets, NOW)
    return NOW


@pytest.fixture
def calendar(monkeypatch, markets):
    """Logical days "20240627" (A-share) and "20240626" (Hong Kong and US);
    `calendar.closed` answers is_market_closed; every call is recorded."""

    class Calendar:
        closed = False
        days: ClassVar[dict] = {"cn": "20240627", "hk": "20240626", "usa": "20240626"}

        def __init__(self):
            self.calls = []

        def is_market_closed(self, market="cn"):
            self.calls.append(("is_market_closed", market))
            return self.closed

        def get_logical_date(self, market="cn"):
            self.calls.append(("get_logical_date", market))
            return self.days[market]

    cal = Calendar()
    monkeypatch.setattr(markets, "is_market_closed", cal.is_market_closed)
    monkeypatch.setattr(markets, "get_logical_date", cal.get_logical_date)
    return cal


@pytest.fixture
def central(monkeypatch):
    """The central data service's index call: `central.answer` is returned and
    every call's keyword arguments are recorded in `central.calls`."""
    from tavik import central_hub

    class Central:
        answer = None

        def __init__(self):
            self.calls = []

        def fetch(self, **kwargs):
            self.calls.append(kwargs)
            return self.answer

    c = Central()
    monkeypatch.setattr(central_hub, "fetch_market_indices_from_central_hub", c.fetch)
    return c


def snapshot_frame(name, price, time="2024-06-27 15:00:00"):
    """A one-row index snapshot table of JSON-friendly cells, quoted at
    `time`."""
    return pd.DataFrame(
        [
            {
                "名称": name,
                "代码": "X",
                "最新价": price,
                "涨跌额": 0.0,
                "涨跌幅%": 0.0,
                "今开": price,
                "最高": price,
                "最低": price,
                "成交额(亿)": 1.5,
                "时间": time,
            }
        ]
    )


@pytest.fixture
def fakes(markets):
    """Provider classes of the module's interfaces that record their calls."""

    class FakeSnapshot(markets.MarketIndexProvider):
        def __init__(self, table=None):
            self.table = snapshot_frame("快照", 1.0) if table is None else table
            self.calls = 0

        def get_indices(self):
            self.calls += 1
            return self.table

    class FakeHistory(markets.IndexHistoryProvider):
        def __init__(self, history=None):
            self.history = history or {}
            self.calls = []

        def get_history(self, days=10):
            self.calls.append(days)
            return self.history

    class FakeSector(markets.SectorProvider):
        def get_sectors(self):
            return None

    class Fakes:
        Snapshot = FakeSnapshot
        History = FakeHistory
        Sector = FakeSector
        frame = staticmethod(snapshot_frame)

    return Fakes
