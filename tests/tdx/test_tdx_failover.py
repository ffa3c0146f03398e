"""Failover of the shared TDX client and the switch to a preferred server."""

import json
import logging
import threading
import time
import types
from pathlib import Path

import pytest
from fixtures.tdx import FakeTdxClient
from fixtures.tdx_wire import CONFIG, SERVERS, bar_records

S1, S2, S3, S4 = FakeTdxClient.SERVERS
CLOSE_AND_RECONNECT = [
    "sock_client.close",
    "sock.close",
    "api.disconnect",
    "client.close",
    "api._reconnect",
]


@pytest.fixture
def daily_manager(markets, tdx, monkeypatch):
    manager = object()
    monkeypatch.setattr(markets, "_daily_manager", manager)
    return manager


def test_failover_without_a_shared_client_does_nothing(
    markets, tdx, logs, daily_manager
):
    assert markets._failover_mootdx_client(reason="empty_daily_response") is None
    assert markets._daily_manager is daily_manager
    assert logs() == []


def test_failover_reports_reconnects_and_restarts_the_clocks(
    markets, tdx, logs, daily_manager
):
    client = tdx.hold(created_at=tdx.clock.now - 800, last_used_at=tdx.clock.now - 30)
    tdx.clock.advance(5)
    assert markets._failover_mootdx_client(reason="empty_daily_response") == S2
    assert client.events == [
        ("manager.report_failure", S1, "empty_daily_response"),
        "manager.current_server",
        *CLOSE_AND_RECONNECT,
    ]
    assert client.server == S2
    assert markets._client_created_at == markets._client_last_used_at == tdx.clock.now
    assert markets._daily_manager is None
    assert logs(logging.WARNING) == [
        (
            "mootdx 触发动态 Failover 切换节点: 10.0.0.1:7709 -> 10.0.0.2:7709 (reason: empty_daily_response, "
            "reconnect_ok: True)"
        )
    ]

    # The lifetime and the idle time now count from the failover.
    tdx.clock.advance(40)
    assert markets._get_mootdx_client() is client
    assert ("get_security_count", 0) not in client.events
    tdx.clock.advance(899 - 40)
    assert markets._get_mootdx_client() is client
    assert tdx.factory_calls == []


@pytest.mark.parametrize(
    "bad_server, client_server, current, reported",
    [
        (("9.9.9.9", 1), S1, S1, ("9.9.9.9", 1)),  # the caller's server wins
        ((), S1, S3, S1),  # an empty pair counts as not given
        (None, None, S3, S3),  # the client knows no server: the manager's current one
    ],
)
def test_failover_reports_the_failing_server(
    markets, tdx, bad_server, client_server, current, reported
):
    client = tdx.hold()
    client.server, client.manager.current = client_server, current
    markets._failover_mootdx_client(bad_server, "timeout")
    assert client.manager.reports == [(reported, "timeout")]


def test_failover_when_the_manager_names_no_server(markets, tdx, logs, daily_manager):
    client = tdx.hold(created_at=1.0, last_used_at=2.0)
    client.script.set("current_server", None)
    assert markets._failover_mootdx_client(reason="ConnectionError") is None
    assert client.server == S1
    assert (markets._client_created_at, markets._client_last_used_at) == (1.0, 2.0)
    assert markets._daily_manager is None
    assert logs(logging.WARNING) == [
        "mootdx 触发动态 Failover 切换节点: 10.0.0.1:7709 -> None (reason: ConnectionError, reconnect_ok: True)"
    ]


@pytest.mark.parametrize("failing", ["report_failure", "current_server"])
def test_failover_goes_on_when_the_manager_fails(markets, tdx, logs, failing):
    client = tdx.hold()
    client.script.set(failing, RuntimeError("manager down"))
    assert markets._failover_mootdx_client() is None
    assert (
        logs(logging.WARNING)[0] == "mootdx manager report_failure 异常: manager down"
    )
    assert "api._reconnect" in client.events
    assert logs(logging.WARNING)[1].endswith(
        "-> None (reason: failover, reconnect_ok: True)"
    )


@pytest.mark.parametrize("transport", [None, "no_reconnect"])
def test_failover_without_a_reconnecting_transport(markets, tdx, logs, transport):
    client = tdx.hold()
    if transport is None:
        del client.client
    else:
        client.client = types.SimpleNamespace()
    assert markets._failover_mootdx_client(reason="x") == S2
    assert "client.close" not in client.events
    assert logs(logging.WARNING)[-1].endswith("(reason: x, reconnect_ok: False)")
    assert client.server == S2


def test_failover_survives_a_failed_reconnect(markets, tdx, logs):
    client = tdx.hold()
    client.script.set("_reconnect", OSError("refused"))
    assert markets._failover_mootdx_client(reason="x") == S2
    assert logs(logging.WARNING) == [
        "mootdx client._reconnect 失败: refused",
        "mootdx 触发动态 Failover 切换节点: 10.0.0.1:7709 -> 10.0.0.2:7709 (reason: x, reconnect_ok: False)",
    ]


def test_failover_refuses_a_reason_that_is_not_text(markets, tdx):
    client = tdx.hold()
    with pytest.raises(
        TypeError,
        match=r"Argument 'reason' has incorrect type \(expected str, got NoneType\)",
    ):
        markets._failover_mootdx_client(None, None)
    assert client.events == []


def test_failover_documentation(markets):
    doc = markets._failover_mootdx_client.__doc__
    assert (
        doc.splitlines()[0]
        == "将故障服务器标记为失败，并平滑切换重连至下一个候选服务器（线程安全）。"
    )
    assert "\n    Args:\n        bad_server: 可选的故障服务器 (ip, port)。" in doc
    assert (
        "\n    Returns:\n        切换成功后的新服务器 (ip, port)，若无可切换节点则返回 None。"
        in doc
    )


# --- preferred-server switch ---------------------------------------------------


def test_switch_without_a_client(markets, tdx):
    assert markets._switch_to_best_mootdx_server(S1) is False


def test_switch_to_the_current_server_changes_nothing(markets, tdx, logs):
    client = tdx.hold()
    assert markets._switch_to_best_mootdx_server(S1) is True
    assert client.events == [] and logs() == []


def test_switch_moves_a_candidate_to_the_front(markets, tdx, logs):
    five = [S1, S2, S3, S4, ("10.0.0.5", 7709)]
    client = tdx.hold(FakeTdxClient(servers=five))
    client.manager._cursor = 3
    created, used = markets._client_created_at, markets._client_last_used_at
    assert markets._switch_to_best_mootdx_server(S3) is True
    assert client.manager.candidates == [S3, S1, S2, S4, ("10.0.0.5", 7709)]
    assert client.manager._cursor == 0
    assert client.events == ["api._reconnect"]  # no close before the reconnect
    assert client.server == S3
    assert (markets._client_created_at, markets._client_last_used_at) == (created, used)
    assert logs(logging.INFO) == [
        "mootdx 已平滑切换至优选服务器: 10.0.0.3:7711 (reconnect_ok=True)"
    ]


def test_switch_to_an_unknown_server_still_points_the_client_at_it(markets, tdx, logs):
    client = tdx.hold()
    client.manager._cursor = 2
    client.script.set("_reconnect", OSError("refused"))
    target = ("8.8.8.8", 7709)
    assert markets._switch_to_best_mootdx_server(target) is False
    assert client.manager.candidates == [S1, S2, S3, S4] and client.manager._cursor == 2
    assert client.server == target
    assert logs(logging.WARNING) == [
        "mootdx _switch_to_best_mootdx_server 重连失败: refused"
    ]
    assert logs(logging.INFO) == [
        "mootdx 已平滑切换至优选服务器: 8.8.8.8:7709 (reconnect_ok=False)"
    ]


def test_a_failing_membership_test_reaches_the_caller_and_frees_the_lock(markets, tdx):
    class Undecided:
        def __bool__(self):
            raise ValueError("no truth value")

    class Candidates(list):
        def __contains__(self, server):
            return Undecided()

    client = tdx.hold()
    client.manager = types.SimpleNamespace(candidates=Candidates([S2]), _cursor=3)
    with pytest.raises(ValueError, match="no truth value"):
        markets._switch_to_best_mootdx_server(S2)
    assert not markets._mootdx_std_client_lock._is_owned()
    assert client.server == S1 and client.events == []


def test_switch_refuses_a_target_that_is_not_a_tuple(markets, tdx):
    tdx.hold()
    with pytest.raises(TypeError, match="expected tuple, got list"):
        markets._switch_to_best_mootdx_server(["10.0.0.3", 7711])


# --- threads -----------------------------------------------------------------


def test_concurrent_hand_outs_during_failovers_share_one_client(
    markets, tdx, monkeypatch
):
    """Downloads keep asking for the client while another thread fails it
    over: each gets the one shared client and none sees an error."""
    import mootdx2.quotes

    handshake = mootdx2.quotes.Quotes.factory

    def slow_factory(**kwargs):
        time.sleep(0.02)
        client = handshake(**kwargs)
        client.script.set("_reconnect", lambda: time.sleep(0.002))
        return client

    monkeypatch.setattr(mootdx2.quotes.Quotes, "factory", staticmethod(slow_factory))
    got, errors = [], []
    start = threading.Barrier(9)

    def download():
        start.wait()
        try:
            for _ in range(30):
                got.append(markets._get_mootdx_client())
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    def failovers():
        start.wait()
        try:
            for i in range(40):
                markets._failover_mootdx_client(reason=f"empty_daily_data_{i}")
                time.sleep(0.001)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=download) for _ in range(8)] + [
        threading.Thread(target=failovers)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []
    assert len(got) == 240
    assert len(tdx.factory_calls) == 1
    assert all(c is got[0] for c in got)


def test_a_switch_reaches_the_next_request_and_the_next_client(markets, tdx_wire):
    import mootdx2.config

    client = markets._get_mootdx_client()
    assert type(client).__name__ == "StdQuotes" and client.server == SERVERS[0]
    target = SERVERS[2]
    assert markets._switch_to_best_mootdx_server(target) is True
    assert client.manager.candidates == [target, SERVERS[0], SERVERS[1], SERVERS[3]]

    tdx_wire.answers["get_security_bars"] = bar_records(
        [("2024-01-02", 10.0, 11.0, 9.0, 10.5, 1000, 1e6)]
    )
    client.bars(symbol="600000", frequency=9, start=0, offset=1)
    assert tdx_wire.requests[-1][1] == target

    # A rebuilt client reloads mootdx2's configuration file and starts there too.
    markets._reset_mootdx_client()
    fresh = markets._get_mootdx_client()
    assert (
        fresh is not client
        and fresh.server == target
        and fresh.manager.candidates[0] == target
    )
    stored = json.loads(Path(mootdx2.config.CONF).read_text(encoding="utf-8"))
    assert stored == {**CONFIG, "BESTIP": {**CONFIG["BESTIP"], "HQ": list(target)}}


def test_a_failover_moves_on_at_mootdx2s_third_failure(markets, tdx_wire):
    client = markets._get_mootdx_client()
    moves = [
        markets._failover_mootdx_client(reason="empty_daily_response") for _ in range(3)
    ]
    assert moves == [SERVERS[0], SERVERS[0], SERVERS[1]]
    assert client.server == SERVERS[1] and tdx_wire.connects[-1] == SERVERS[1]
