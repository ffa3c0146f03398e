"""Fakes of the two outside packages behind the yfinance and LongPort
providers: a scripted `yf` on the module's bound name, a scripted LongPort
quote context behind `longport_client`, and a recorder of the request pacing
and back-offs of tavik.core as the module sees them."""

import contextlib
from datetime import datetime
from types import SimpleNamespace

import pandas as pd
import pytest
from fixtures.clock import install_local_clock
from fixtures.outside import arguments, bind


def daily(closes, start="2024-05-01", **columns):
    """A yfinance-shaped daily table: one row per business day from `start`,
    oldest first, with Open/High/Low derived from Close unless given."""
    index = pd.bdate_range(start, periods=len(closes), name="Date")
    data = {
        "Open": columns.pop("Open", [c - 1 for c in closes]),
        "High": columns.pop("High", [c + 2 for c in closes]),
        "Low": columns.pop("Low", [c - 2 for c in closes]),
        "Close": closes,
        "Volume": columns.pop("Volume", [1_000_000] * len(closes)),
    }
    data.update(columns)
    return pd.DataFrame({k: v for k, v in data.items() if v is not None}, index=index)


class Events(list):
    """What the provider did, in order: ("enter", source), ("exit", source),
    ("download", symbol, kwargs), ("backoff", source, seconds), ..."""


@pytest.fixture
def events(markets, monkeypatch):
    log = Events()

    @contextlib.contextmanager
    def paced(source):
        log.append(("enter", source))
        try:
            yield
        finally:
            log.append(("exit", source))

    monkeypatch.setattr(markets, "rate_limited_provider_call", paced)
    monkeypatch.setattr(
        markets, "record_provider_backoff", lambda *a: log.append(("backoff",) + a)
    )
    return log


class FakeYF:
    """`yf.Ticker(symbol).history(**kw)` answering from `replies`: a table,
    None, or an exception to raise. An unscripted symbol raises KeyError."""

    def __init__(self, events):
        self.events = events
        self.replies = {}

    def Ticker(self, *args, **kwargs):
        fake = self
        symbol = arguments("yf.Ticker", *args, **kwargs)["ticker"]

        class Ticker:
            def history(self, **kwargs):
                bind("Ticker.history", **kwargs)
                fake.events.append(("download", symbol, kwargs))
                reply = fake.replies[symbol]
                if isinstance(reply, BaseException):
                    raise reply
                return reply

        return Ticker()


@pytest.fixture
def yf(markets, monkeypatch, events):
    fake = FakeYF(events)
    monkeypatch.setattr(markets, "yf", fake)
    return fake


class FakeQuoteContext:
    """The LongPort quote context: `quote` and `history_candlesticks_by_date`
    answer from scripts (a value, or an exception to raise) and record calls."""

    def __init__(self, events):
        self.events = events
        self.quotes = []
        self.candles = {}
        self.requests = []

    def quote(self, *args, **kwargs):
        bind("QuoteContext.quote", *args, **kwargs)
        self.events.append(("quote", args, kwargs))
        if isinstance(self.quotes, BaseException):
            raise self.quotes
        return self.quotes

    def history_candlesticks_by_date(self, *args, **kwargs):
        bind("QuoteContext.history_candlesticks_by_date", *args, **kwargs)
        self.requests.append((args, kwargs))
        reply = self.candles[kwargs["symbol"]]
        if isinstance(reply, BaseException):
            raise reply
        return reply


@pytest.fixture
def longport(markets, monkeypatch, events):
    ctx = FakeQuoteContext(events)
    monkeypatch.setattr(markets, "LONGPORT_AVAILABLE", True)
    monkeypatch.setattr(markets, "longport_client", SimpleNamespace(context=ctx))
    return ctx


@pytest.fixture
def hk_session(markets, monkeypatch):
    """Whether the Hong Kong market is open; the markets asked are recorded."""
    state = SimpleNamespace(open=False, asked=[])

    def is_market_closed(market="cn"):
        state.asked.append(market)
        return not state.open

    monkeypatch.setattr(markets, "is_market_closed", is_market_closed)
    return state


@pytest.fixture
def clock(markets, monkeypatch):
    """The module's local wall clock, settable: `clock.current = datetime(...)`."""
    return install_local_clock(monkeypatch, markets, datetime(2024, 5, 10, 11, 30, 0))


@pytest.fixture
def bars():
    """The builder of yfinance-shaped daily tables (see `daily`)."""
    return daily
