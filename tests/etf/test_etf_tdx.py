"""The TDX fund source over the fake TDX library: the symbol and exchange, the
bar count, the three tries with their failovers, pauses and probe, and the
shaping."""

import logging

import pandas as pd
import pytest
from fixtures.tdx import FakeTdxClient
from fixtures.tdx_wire import bar_records


def bars(n=3):
    """A daily-bar answer of the protocol: `n` weekdays up to 2024-05-31."""
    days = pd.bdate_range(end="2024-05-31", periods=n)
    return bar_records(
        [(d.strftime("%Y-%m-%d"), 1.0, 1.1, 0.9, 1.0, 1000, 1000.0) for d in days]
    )


@pytest.fixture
def client(tdx):
    """The shared quote client, already made."""
    return tdx.hold()


def bar_requests(client):
    return [args for name, args, _ in client.requests if name == "get_security_bars"]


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


def test_first_try_delivers(markets, manager, client, trace, logs):
    client.script.set("get_security_bars", bars())
    df = manager._download_with_mootdx("  510300 ", "2024-01-01", end_date="2024-05-30")
    assert list(df.columns) == ["date", "open", "high", "low", "close", "volume"]
    # The window's end, when given, cuts the newest bars.
    assert df["date"].dt.strftime("%Y-%m-%d").tolist() == ["2024-05-29", "2024-05-30"]
    # The fund's three bars start after the window: a page reaching two bars
    # into them, answered with those two alone, shows its history starts
    # there.
    (category, market, symbol, start, count), confirmation = bar_requests(client)
    assert confirmation[3:] == (1, 800)
    assert (category, market, symbol, start) == (
        markets.KLINE_DAILY,
        markets.MARKET_SH,
        "510300",
        0,
    )
    assert count >= 800
    assert trace == [] and logs(logging.WARNING) == []


@pytest.mark.parametrize(
    "code, market, symbol",
    [
        ("1599", 0, "001599"),
        ("159919", 0, "159919"),
        ("sh510300", 1, "510300"),
        ("sh.510300", 1, "510300"),
        ("159919.SZ", 0, "159919"),
    ],
)
def test_symbol_and_exchange(manager, client, trace, code, market, symbol):
    client.script.set("get_security_bars", bars())
    manager._download_with_mootdx(code, "")
    assert bar_requests(client)[0][1:3] == (market, symbol)
    assert bar_requests(client)[0][4] == 800


def test_all_tries_empty(manager, client, trace, logs):
    client.script.set("get_security_bars", [])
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
    # Each try's empty page is asked again in two bars.
    assert [args[4] for args in bar_requests(client)] == [800, 2] * 3


@pytest.mark.parametrize(
    "no_answer",
    # None, or mootdx2's empty table once its own retries are spent
    [None, pd.DataFrame()],
)
def test_a_request_without_an_answer_is_a_failed_try(manager, client, trace, no_answer):
    client.script.set("get_security_bars", no_answer, bars())
    assert len(manager._download_with_mootdx("510300", "2024-01-01")) == 3
    assert trace == [("failover", "RuntimeError"), ("sleep", 2)]


def test_error_then_rows(manager, client, trace, logs):
    client.script.set("get_security_bars", ConnectionError("refused"), bars())
    df = manager._download_with_mootdx("510300", "2024-01-01")
    assert len(df) == 3
    assert trace == [("failover", "ConnectionError"), ("sleep", 2)]
    assert [m for m in logs(logging.WARNING) if m.startswith("mootdx ETF")] == [
        "mootdx ETF DailyDataManager 异常 symbol=510300 try=1/3: refused"
    ]


@pytest.mark.parametrize(
    "answers, raised, message",
    [
        (([], [], KeyError("k")), KeyError, "^'k'$"),
        (
            (OSError("x"), []),
            RuntimeError,
            "^mootdx returned empty data for 510300$",
        ),
    ],
)
def test_last_try_decides_the_error(
    manager, client, trace, logs, answers, raised, message
):
    client.script.set("get_security_bars", *answers)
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


def test_failover_moves_the_shared_client(markets, manager, tdx, monkeypatch):
    # No shared client yet: the source makes it, and fails it over.
    monkeypatch.setattr(markets.time, "sleep", lambda s: None)
    client = FakeTdxClient()
    # The first try's page and the one bar asked after it come back empty.
    client.script.set("get_security_bars", [], [], bars())
    tdx.queued.append(client)
    manager._download_with_mootdx("510300", "2024-01-01")
    assert client.manager.reports == [(FakeTdxClient.SERVERS[0], "empty_daily_data")]
    assert tdx.daily.built == []


def test_failing_failover_ends_the_call(markets, manager, tdx, monkeypatch):
    monkeypatch.setattr(markets.time, "sleep", lambda s: pytest.fail("no pause"))

    def failover(**kwargs):
        raise ValueError("failover broke")

    monkeypatch.setattr(markets, "_failover_mootdx_client", failover)
    client = tdx.hold()
    client.script.set("get_security_bars", OSError("down"), bars())
    with pytest.raises(ValueError, match="failover broke"):
        manager._download_with_mootdx("510300", "2024-01-01")
    assert len(bar_requests(client)) == 1


def test_missing_column_is_not_retried(manager, client, trace):
    without_open = [{k: v for k, v in b.items() if k != "open"} for b in bars()]
    client.script.set("get_security_bars", without_open)
    with pytest.raises(RuntimeError, match=r"missing required column\(s\): \['open'\]"):
        manager._download_with_mootdx("510300", "2024-01-01")
    # The page, and one bar right after its short answer.
    assert len(bar_requests(client)) == 2 and trace == []


def test_argument_types(manager, client):
    with pytest.raises(TypeError, match="Argument 'start_date' has incorrect type"):
        manager._download_with_mootdx("510300", None)
    assert client.requests == []
