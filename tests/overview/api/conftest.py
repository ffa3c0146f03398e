"""Fixtures of the overview API tests: a settable local clock, a fixed logical
day, the central data service scripted per test, a provider registry of fakes
and a look at the day's market cache files."""

import os
from datetime import datetime
from types import SimpleNamespace

import pandas as pd
import pytest
from fixtures.cache_marks import FORMAT, day_cache_bytes, stored_payload
from fixtures.clock import install_local_clock

# The markets' latest session, by the calendar below: Tuesday, settled in
# every market by the clock's Friday morning whatever the host's zone, so that
# what is built from bars ending on it is final and holds the day's bar.
DAY = "20240102"


@pytest.fixture
def clock(monkeypatch, markets):
    """The time the module sees through its `datetime`, set in China time
    (the clock of the cache's fetch times); Friday 2024-01-05 10:00."""
    return install_local_clock(
        monkeypatch, markets, datetime(2024, 1, 5, 10, 0, 0), zone="Asia/Shanghai"
    )


@pytest.fixture
def logical_day(monkeypatch, markets):
    """Every market's logical day is DAY; the markets asked are recorded (the
    first ask names the day a cache entry is filed under)."""
    asked = []

    def get_logical_date(market="cn"):
        asked.append(market)
        return DAY

    monkeypatch.setattr(markets, "get_logical_date", get_logical_date)
    return asked


class Central:
    """The central data service: each function answers `answers[name]` (None by
    default) and records its keyword arguments."""

    def __init__(self):
        self.calls = []
        self.answers = {}

    def _make(self, name):
        def fetch(**kwargs):
            self.calls.append((name, kwargs))
            answer = self.answers.get(name)
            if isinstance(answer, BaseException):
                raise answer
            return answer

        return fetch

    def of(self, name):
        return [kwargs for called, kwargs in self.calls if called == name]


@pytest.fixture
def central(monkeypatch):
    from tavik import central_hub

    service = Central()
    for name in (
        "fetch_market_overview_from_central_hub",
        "fetch_market_history_from_central_hub",
        "fetch_market_indices_from_central_hub",
    ):
        monkeypatch.setattr(central_hub, name, service._make(name))
    return service


def history_frame(close, rows=2):
    return pd.DataFrame(
        {
            "日期": [f"2024-01-0{i + 1}" for i in range(rows)],
            "收盘价": [close + i for i in range(rows)],
            "涨跌幅%": [0.5] * rows,
        }
    )


@pytest.fixture
def history_provider(markets):
    """`history_provider(names, error=None)`: an IndexHistoryProvider giving a frame
    per display name (or raising `error`); `calls` records the days asked."""

    class FakeHistory(markets.IndexHistoryProvider):
        def __init__(self, names=(), error=None):
            self.names = list(names)
            self.error = error
            self.calls = []

        def get_history(self, days=10):
            self.calls.append(days)
            if self.error is not None:
                raise self.error
            return {name: history_frame(100.0 + i) for i, name in enumerate(self.names)}

    return FakeHistory


CN7 = ["上证指数", "深证成指", "创业板指", "科创50", "科创综指", "沪深300", "中证500"]
HK2 = ["恒生指数", "恒生科技指数"]
US3 = ["标普500", "纳斯达克", "道琼斯"]


@pytest.fixture
def registry(monkeypatch, markets, history_provider):
    """A `market_registry` of fakes and a `_resolve_provider` that records its
    arguments: None gives the default, anything else is used as it is."""
    slots = SimpleNamespace(
        cn_history=history_provider(CN7 + ["上证50"]),
        hk_history=history_provider(HK2),
        us_history=history_provider(US3),
        sector=None,
        breadth=None,
        resolved=[],
        names={"cn": CN7, "hk": HK2, "usa": US3},
    )

    def _resolve_provider(provider, expected_type, default_provider):
        slots.resolved.append((provider, expected_type, default_provider))
        return default_provider if provider is None else provider

    monkeypatch.setattr(markets, "market_registry", slots, raising=False)
    monkeypatch.setattr(markets, "_resolve_provider", _resolve_provider, raising=False)
    return slots


@pytest.fixture
def cache_files():
    """`cache_files()`: {file name: payload} of the market cache directory;
    `cache_files.write(key, payload)` stores a payload (or JSON text) for DAY."""
    from tavik import core

    def directory():
        return os.path.join(core.get_data_dir(), "market")

    def read():
        if not os.path.isdir(directory()):
            return {}
        out = {}
        for name in sorted(os.listdir(directory())):
            with open(os.path.join(directory(), name), "rb") as f:
                out[name] = stored_payload(f.read())
        return out

    def write(key, payload):
        """Stores `payload`, or the JSON text `payload` when it is a str, as
        the module writes an entry."""
        os.makedirs(directory(), exist_ok=True)
        with open(os.path.join(directory(), f"{key}_{DAY}.json"), "wb") as f:
            f.write(day_cache_bytes(key, DAY, payload))

    read.write = write
    return read


@pytest.fixture
def central_answer_kept(central, cache_files):
    """`central_answer_kept(call, name, answer, key, stored)`: with the central
    data service's `name` answering `answer`, `call()` returns it as it came,
    nothing added, and writes it under `key` of DAY only when `stored` is true;
    an answer left unstored is asked for again by the next call."""

    def check(call, name, answer, key, stored):
        central.answers[name] = answer
        keys = list(answer)
        result = call()
        assert result is answer and list(result) == keys

        files = cache_files()
        assert list(files) == ([f"{key}_{DAY}.json"] if stored else [])
        if stored:
            written = files[f"{key}_{DAY}.json"]
            assert written.pop("_tavik_cache")["format"] == FORMAT
            assert written == {
                k: v if isinstance(v, (str, list)) else v.to_dict("records")
                for k, v in answer.items()
            }
        again = call()
        assert len(central.calls) == (1 if stored else 2)
        assert (again is answer) is not stored

    return check
