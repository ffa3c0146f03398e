"""Fixtures of the index history provider tests: a fixed local "now" for the
module, the A-share market's open/closed answer, the pauses between TDX
attempts, and the loopback origins of EastMoney and Tencent."""

import time
from datetime import date, datetime
from typing import ClassVar

import fixtures.sim_history  # noqa: F401  (registers the Tencent endpoint)
import pytest
from fixtures.clock import install_local_clock
from fixtures.simulator import EM_KLINE_PATH

# A Friday: the current day has a bar once the market has opened.
TODAY = date(2024, 3, 8)


@pytest.fixture
def now(monkeypatch, markets):
    """The module's local clock reads 10:30 on TODAY."""
    install_local_clock(
        monkeypatch, markets, datetime(TODAY.year, TODAY.month, TODAY.day, 10, 30)
    )
    return TODAY


@pytest.fixture
def market(monkeypatch, markets):
    """`market.closed = bool` answers is_market_closed; `market.asked` records the calls."""

    class Market:
        closed = True
        asked: ClassVar[list] = []

        def is_market_closed(self, name="cn"):
            self.asked.append(name)
            return self.closed

    m = Market()
    m.asked = []
    monkeypatch.setattr(markets, "is_market_closed", m.is_market_closed)
    return m


@pytest.fixture
def sleeps(monkeypatch):
    """time.sleep recorded instead of slept."""
    calls = []
    monkeypatch.setattr(time, "sleep", calls.append)
    return calls


@pytest.fixture
def paced(monkeypatch, markets):
    """A pacing context on both of tavik.core's forms that records what runs
    inside it: `paced.log` gets ("enter", name) and ("exit", name)."""

    class Paced:
        def __init__(self):
            self.log = []

        def limit(self, name):
            return self._context(name)

        def _context(self, name):
            log = self.log

            class Context:
                def __enter__(self):
                    log.append(("enter", name))

                def __exit__(self, *exc):
                    log.append(("exit", name))
                    return False

            return Context()

    p = Paced()
    monkeypatch.setattr(markets, "global_pacer", p)
    monkeypatch.setattr(markets, "rate_limited_provider_call", p.limit)
    return p


@pytest.fixture
def em(monkeypatch, markets, market_simulator, now, backoffs):
    """The EastMoney K-line service on the simulator, its "today" being TODAY.
    Back-offs after failed requests are recorded, not waited for."""
    monkeypatch.setattr(markets, "_EM_KLINE_URL", market_simulator.url(EM_KLINE_PATH))
    monkeypatch.setattr(market_simulator, "backoffs", backoffs, raising=False)
    market_simulator.today = now
    return market_simulator


@pytest.fixture
def tencent(monkeypatch, markets, market_simulator, now, market):
    """The Tencent K-line service on the simulator; the markets are closed
    (`market`), so that the newest bar is a settled one whatever the time the
    tests run at."""
    monkeypatch.setattr(markets, "_TX_KLINE_ORIGIN", market_simulator.origin)
    market_simulator.today = now
    return market_simulator
