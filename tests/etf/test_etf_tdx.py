"""The TDX fund source over the fake TDX library: the symbol, the bar count,
the three tries with their failovers, pauses and probe, and the shaping."""

import logging

import pandas as pd
import pytest
from fixtures.tdx import FakeTdxClient


def bars(n=3):
    days = pd.bdate_range(end="2024-05-31", periods=n)
    return pd.DataFrame(
        {
            "datetime": days,
            "open": 1.0,
            "high": 1.1,
            "low": 0.9,
            "close": 1.0,
            "vol": 1000.0,
            "amount": 1000.0,
        }
    )


@pytest.fixture
def trace(monkeypatch, markets, tdx):
    """Failovers, pauses and probe starts in order, through the real failover
    and probe."""
    events = []
    real_failover = markets._failover_mootdx_client
    real_probe = markets.trigger_immediate_global_probe

    def failover(**kwargs):
        events.append(("failover", kwargs["reason"]))
        return real_failover(**kwargs)

    def probe(**kwargs):
        events.append(("probe", kwargs["reason"]))
        return real_probe(**kwargs)

    monkeypatch.setattr(markets, "_failover_mootdx_client", failover)
    monkeypatch.setattr(markets, "trigger_immediate_global_probe", probe)
    monkeypatch.setattr(markets.time, "sleep", lambda s: events.append(("sleep", s)))
    return events


def test_first_try_delivers(manager, tdx, trace, logs):
    tdx.daily.script.set("get_daily", bars())
    df = manager._download_with_mootdx("  510300 ", "2024-01-01", end_date="x")
    assert list(df.columns) == ["date", "open", "high", "low", "close", "volume"]
    ((_args, kwargs),) = tdx.daily.requests
    assert (
        kwargs["symbol"] == "510300"
        and kwargs["start"] == "2024-01-01"
        and kwargs["end"] == "x"
    )
    assert (
        kwargs["adjust"] == "qfq"
        and kwargs["auto_download"] is True
        and kwargs["offset"] >= 800
    )
    assert trace == [] and logs(logging.WARNING) == []


@pytest.mark.parametrize(
    "code, symbol", [("1599", "001599"), ("sh510300", "sh510300"), ("-12", "-00012")]
)
def test_symbol(manager, tdx, trace, code, symbol):
    tdx.daily.script.set("get_daily", bars())
    manager._download_with_mootdx(code, "")
    assert tdx.daily.requests[0][1]["symbol"] == symbol
    assert tdx.daily.requests[0][1]["offset"] == 800


def test_all_tries_empty(manager, tdx, trace, logs):
    tdx.daily.script.set("get_daily", None, pd.DataFrame())
    with pytest.raises(RuntimeError, match="^mootdx returned empty data for  510300$"):
        manager._download_with_mootdx(" 510300", "not a date")
    assert trace == [
        ("failover", "empty_daily_data"),
        ("sleep", 2),
        ("failover", "empty_daily_data"),
        ("sleep", 2),
        ("probe", "etf_retries_exhausted"),
    ]
    assert [m for m in logs(logging.WARNING) if m.startswith("mootdx ETF")] == [
        f"mootdx ETF DailyDataManager 返回空数据 symbol=510300 try={n}/3"
        for n in (1, 2, 3)
    ]
    assert logs(logging.ERROR) == [
        (
            "mootdx ETF 最终失败 symbol=510300 start_date=not a date attempts=3 "
            "last_error=RuntimeError('mootdx returned empty data for  510300')"
        )
    ]
    assert [kw["offset"] for _, kw in tdx.daily.requests] == [800] * 3


def test_error_then_rows(manager, tdx, trace, logs):
    tdx.daily.script.set("get_daily", ConnectionError("refused"), bars())
    df = manager._download_with_mootdx("510300", "2024-01-01")
    assert len(df) == 3
    assert trace == [("failover", "ConnectionError"), ("sleep", 2)]
    assert logs(logging.WARNING) == [
        "mootdx ETF DailyDataManager 异常 symbol=510300 try=1/3: refused"
    ]


@pytest.mark.parametrize(
    "answers, raised, message",
    [
        ((pd.DataFrame(), pd.DataFrame(), KeyError("k")), KeyError, "^'k'$"),
        (
            (OSError("x"), pd.DataFrame()),
            RuntimeError,
            "^mootdx returned empty data for 510300$",
        ),
    ],
)
def test_last_try_decides_the_error(
    manager, tdx, trace, logs, answers, raised, message
):
    tdx.daily.script.set("get_daily", *answers)
    with pytest.raises(raised, match=message):
        manager._download_with_mootdx("510300", "2024-01-01")
    assert trace[-1] == ("probe", "etf_retries_exhausted")
    assert logs(logging.ERROR)[0].endswith(
        "last_error="
        + (
            "KeyError('k')"
            if raised is KeyError
            else "RuntimeError('mootdx returned empty data for 510300')"
        )
    )


def test_failover_acts_on_a_shared_client(markets, manager, tdx, monkeypatch):
    monkeypatch.setattr(markets.time, "sleep", lambda s: None)
    client = tdx.hold(FakeTdxClient())
    tdx.daily.script.set("get_daily", pd.DataFrame(), bars())
    manager._download_with_mootdx("510300", "2024-01-01")
    assert client.manager.reports == [(FakeTdxClient.SERVERS[0], "empty_daily_data")]


def test_failing_failover_ends_the_call(markets, manager, tdx, monkeypatch):
    monkeypatch.setattr(markets.time, "sleep", lambda s: pytest.fail("no pause"))

    def failover(**kwargs):
        raise ValueError("failover broke")

    monkeypatch.setattr(markets, "_failover_mootdx_client", failover)
    tdx.daily.script.set("get_daily", OSError("down"), bars())
    with pytest.raises(ValueError, match="failover broke"):
        manager._download_with_mootdx("510300", "2024-01-01")
    assert len(tdx.daily.requests) == 1


def test_missing_column_is_not_retried(manager, tdx, trace):
    tdx.daily.script.set("get_daily", bars().drop(columns="open"))
    with pytest.raises(RuntimeError, match=r"missing required column\(s\): \['open'\]"):
        manager._download_with_mootdx("510300", "2024-01-01")
    assert len(tdx.daily.requests) == 1 and trace == []


def test_argument_types(manager, tdx):
    with pytest.raises(TypeError, match="Argument 'start_date' has incorrect type"):
        manager._download_with_mootdx("510300", None)
    assert tdx.daily.requests == []
