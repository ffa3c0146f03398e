"""The shared TDX quote client (hand-out, lifetime, idle heartbeat, reset,
close, server text, a forked child's own client) and the shared daily-data
manager."""

import json
import logging
import pathlib
import sys
import textwrap
import threading
import types

import pandas as pd
import pytest
from fixtures.script import run_script
from fixtures.tdx import FakeTdxClient

TESTS = str(pathlib.Path(__file__).resolve().parents[1])


@pytest.fixture
def default_env(monkeypatch):
    monkeypatch.delenv("TAVIK_MOOTDX_DRIVER", raising=False)
    monkeypatch.delenv("TAVIK_MOOTDX_TIMEOUT", raising=False)


def test_start_up_leaves_the_pool_empty(markets):
    import subprocess

    code = (
        "import threading, tavik.markets as m\n"
        "print(m._mootdx_std_client, m._daily_manager, m._client_created_at, m._client_last_used_at,\n"
        "      m._LAST_GLOBAL_PROBE_TIME, m._MOOTDX_MAX_LIFETIME, m._MOOTDX_IDLE_HEARTBEAT,\n"
        "      type(m._mootdx_std_client_lock).__name__, type(m._daily_manager_lock).__name__,\n"
        "      type(m._GLOBAL_PROBE_LOCK).__name__, m.reversion.__module__,\n"
        "      [t.name for t in threading.enumerate() if t.name != 'MainThread'])\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    ).stdout
    assert out.split() == [
        "None",
        "None",
        "0.0",
        "0.0",
        "0.0",
        "900.0",
        "45.0",
        "RLock",
        "RLock",
        "lock",
        "tavik.markets",
        "[]",
    ]


def test_first_hand_out_creates_once_with_the_default_settings(
    markets, tdx, default_env
):
    client = markets._get_mootdx_client()
    assert tdx.factory_calls == [{"market": "std", "driver": "native", "timeout": 3.0}]
    assert type(tdx.factory_calls[0]["timeout"]) is float
    assert markets._client_created_at == markets._client_last_used_at == tdx.clock.now
    tdx.clock.advance(10)
    assert markets._get_mootdx_client() is client
    assert len(tdx.factory_calls) == 1
    assert markets._client_last_used_at == tdx.clock.now
    assert markets._client_created_at == tdx.clock.now - 10


@pytest.mark.parametrize(
    "driver, timeout, expected",
    [
        ("tdxpy", "2.5", {"driver": "tdxpy", "timeout": 2.5}),
        ("", " 4 ", {"driver": "", "timeout": 4.0}),
    ],
)
def test_creation_reads_the_environment(
    markets, tdx, monkeypatch, driver, timeout, expected
):
    monkeypatch.setenv("TAVIK_MOOTDX_DRIVER", driver)
    monkeypatch.setenv("TAVIK_MOOTDX_TIMEOUT", timeout)
    markets._get_mootdx_client()
    assert tdx.factory_calls == [{"market": "std", **expected}]


@pytest.mark.parametrize("timeout", ["abc", ""])
def test_a_timeout_that_is_no_number_fails_the_creation(
    markets, tdx, monkeypatch, timeout
):
    monkeypatch.setenv("TAVIK_MOOTDX_TIMEOUT", timeout)
    with pytest.raises(
        ValueError, match=f"could not convert string to float: '{timeout}'"
    ):
        markets._get_mootdx_client()
    assert tdx.factory_calls == []
    assert markets._mootdx_std_client is None
    assert markets._client_created_at == markets._client_last_used_at == 0.0
    # The lock was released on the way out: another thread can take it.
    taken = []

    def take():
        lock = markets._mootdx_std_client_lock
        taken.append(lock.acquire(timeout=1))
        lock.release()

    t = threading.Thread(target=take)
    t.start()
    t.join()
    assert taken == [True]


def test_a_failing_factory_propagates_and_is_tried_again(markets, tdx, default_env):
    error = ConnectionError("no server")
    tdx.queued.append(error)
    with pytest.raises(ConnectionError) as info:
        markets._get_mootdx_client()
    assert info.value is error
    assert markets._mootdx_std_client is None and markets._client_created_at == 0.0
    assert markets._get_mootdx_client() is tdx.clients[0]


# (age since creation, idle time since the last hand-out) -> rebuilt, heartbeat sent
@pytest.mark.parametrize(
    "age, idle, rebuilt, heartbeat",
    [
        (900.0, 0.0, False, False),
        (900.5, 0.0, True, False),
        (100.0, 45.0, False, False),
        (100.0, 45.5, False, True),
        (950.0, 50.0, True, False),  # both fire: only the lifetime reset happens
        (-30.0, -30.0, False, False),  # the wall clock was set back
    ],
)
def test_lifetime_and_idle_boundaries(
    markets, tdx, logs, age, idle, rebuilt, heartbeat
):
    old = tdx.hold(created_at=tdx.clock.now - age, last_used_at=tdx.clock.now - idle)
    got = markets._get_mootdx_client()
    assert (got is not old) is rebuilt
    assert (("get_security_count", 0) in old.events) is heartbeat
    assert markets._client_last_used_at == tdx.clock.now
    lifetime_lines = [m for m in logs(logging.DEBUG) if "最大生命周期" in m]
    if rebuilt:
        assert lifetime_lines == [
            f"mootdx 连接已达到最大生命周期 ({age:.1f}s > 900.0s)，平滑重建连接"
        ]
        assert old.closed and markets._client_created_at == tdx.clock.now
    else:
        assert lifetime_lines == [] and not old.closed


def test_a_failed_heartbeat_rebuilds_the_client(markets, tdx, logs):
    old = tdx.hold(created_at=tdx.clock.now - 100, last_used_at=tdx.clock.now - 50)
    old.script.set("get_security_count", OSError("timed out"))
    got = markets._get_mootdx_client()
    assert got is not old and got is tdx.clients[-1]
    assert old.events == [
        ("get_security_count", 0),
        "sock_client.close",
        "sock.close",
        "api.disconnect",
        "client.close",
    ]
    assert logs(logging.DEBUG) == [
        "mootdx 闲置连接心跳探活失败 (timed out)，平滑重建连接"
    ]
    assert markets._client_created_at == markets._client_last_used_at == tdx.clock.now


@pytest.mark.parametrize(
    "inside_except", [False, True], ids=["outside-except", "inside-except"]
)
def test_a_failing_reset_after_a_failed_heartbeat_chains_the_heartbeat_error(
    markets, tdx, monkeypatch, inside_except
):
    old = tdx.hold(created_at=tdx.clock.now - 100, last_used_at=tdx.clock.now - 50)
    timed_out = OSError("timed out")
    old.script.set("get_security_count", timed_out)

    def reset():
        raise RuntimeError("reset failed")

    monkeypatch.setattr(markets, "_reset_mootdx_client", reset)
    outer = KeyError("outer")
    with pytest.raises(RuntimeError) as info:
        if inside_except:
            try:
                raise outer
            except KeyError:
                markets._get_mootdx_client()
        else:
            markets._get_mootdx_client()
    # As raised in the body of `except Exception:` around the heartbeat.
    assert info.value.__context__ is timed_out
    assert info.value.__cause__ is None and not info.value.__suppress_context__
    assert timed_out.__context__ is (outer if inside_except else None)


def test_a_client_without_transport_gets_no_heartbeat(markets, tdx):
    bare = tdx.hold(
        types.SimpleNamespace(server=("10.0.0.1", 7709)),
        last_used_at=tdx.clock.now - 50,
    )
    assert markets._get_mootdx_client() is bare
    assert markets._client_last_used_at == tdx.clock.now
    assert tdx.factory_calls == []


def test_a_factory_answering_none_is_asked_again_next_time(markets, tdx, default_env):
    tdx.queued.extend([None, None])
    assert markets._get_mootdx_client() is None
    assert markets._client_created_at == tdx.clock.now
    markets._get_mootdx_client()
    assert len(tdx.factory_calls) == 2


def test_reset_closes_and_empties_the_slot(markets, tdx, logs):
    client = tdx.hold()
    assert markets._reset_mootdx_client() is None
    assert client.closed and markets._mootdx_std_client is None
    assert markets._client_created_at == markets._client_last_used_at == 0.0
    # Nothing held: only the times are zeroed.
    markets._client_last_used_at = 5.0
    markets._reset_mootdx_client()
    assert markets._client_last_used_at == 0.0
    assert logs() == []


def test_reset_survives_a_failing_close(markets, tdx, logs, monkeypatch):
    tdx.hold()

    def refuse(client):
        raise RuntimeError("stuck")

    monkeypatch.setattr(markets, "_close_mootdx_socket", refuse)
    markets._reset_mootdx_client()
    assert markets._mootdx_std_client is None
    assert logs(logging.DEBUG) == ["_reset_mootdx_client 关闭旧连接异常: stuck"]


def test_close_goes_through_every_layer_and_stops_quietly_at_the_first_error(markets):
    client = FakeTdxClient()
    assert markets._close_mootdx_socket(client=client) is None
    assert client.events == [
        "sock_client.close",
        "sock.close",
        "api.disconnect",
        "client.close",
    ]

    # A falsy `sock` falls back to `_sock`.
    client = FakeTdxClient()
    fallback = types.SimpleNamespace(close=lambda: client.events.append("_sock.close"))
    client.client.client.sock, client.client.client._sock = None, fallback
    markets._close_mootdx_socket(client)
    assert client.events == [
        "sock_client.close",
        "_sock.close",
        "api.disconnect",
        "client.close",
    ]

    client = FakeTdxClient()
    client.script.set("sock_client.close", OSError("reset by peer"))
    assert markets._close_mootdx_socket(client) is None
    assert client.events == ["sock_client.close"]

    # A `sock` whose truth test raises ends the sequence there too.
    class Unjudgeable(types.SimpleNamespace):
        def __bool__(self):
            raise ValueError("ambiguous")

    client = FakeTdxClient()
    client.client.client.sock = Unjudgeable(
        close=lambda: client.events.append("sock.close")
    )
    assert markets._close_mootdx_socket(client) is None
    assert client.events == ["sock_client.close"]

    assert markets._close_mootdx_socket(None) is None
    # Only the Exception family is swallowed.
    client = FakeTdxClient()
    client.script.set("sock_client.close", KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        markets._close_mootdx_socket(client)


class Broken:
    @property
    def server(self):
        raise ValueError("broken server property")


@pytest.mark.parametrize(
    "client, text",
    [
        (None, "unknown"),
        (types.SimpleNamespace(server=("1.2.3.4", 7709)), "1.2.3.4:7709"),
        (types.SimpleNamespace(server=["5.6.7.8", 80, "extra"]), "5.6.7.8:80"),
        (
            types.SimpleNamespace(
                server=["only"],
                manager=types.SimpleNamespace(current=("9.9.9.9", 7711, "x")),
            ),
            "9.9.9.9:7711",
        ),
        (
            types.SimpleNamespace(server=None, manager=types.SimpleNamespace()),
            "unknown",
        ),
        (types.SimpleNamespace(), "unknown"),
    ],
)
def test_server_info(markets, client, text):
    assert markets._get_mootdx_server_info(client) == text


def test_server_info_lets_other_errors_through(markets):
    with pytest.raises(ValueError, match="broken server property"):
        markets._get_mootdx_server_info(client=Broken())


# --- the daily-data manager ---------------------------------------------------


def test_daily_manager_takes_the_environment_directory_without_the_resolver(
    markets, tdx, monkeypatch
):
    monkeypatch.setenv("MOOTDX2_TDX_DIR", "/opt/tdx")
    monkeypatch.setitem(sys.modules, "tavik.offline", None)  # importing it would fail
    manager = markets._get_daily_data_manager()
    assert [m.tdxdir for m in tdx.daily.built] == ["/opt/tdx"]
    assert markets._get_daily_data_manager() is manager
    markets._reset_daily_data_manager()
    assert markets._daily_manager is None
    monkeypatch.setenv("MOOTDX2_TDX_DIR", "/opt/other")
    assert markets._get_daily_data_manager() is not manager
    assert [m.tdxdir for m in tdx.daily.built] == ["/opt/tdx", "/opt/other"]


@pytest.mark.parametrize("resolved", ["/resolved/tdx", None, ""])
def test_daily_manager_asks_the_resolver_when_the_environment_is_empty(
    markets, tdx, monkeypatch, resolved
):
    from tavik import offline

    monkeypatch.setenv("MOOTDX2_TDX_DIR", "")
    monkeypatch.setattr(
        offline.TdxPathResolver, "resolve_tdx_dir", classmethod(lambda cls: resolved)
    )
    markets._get_daily_data_manager()
    assert [m.tdxdir for m in tdx.daily.built] == [resolved]


def test_daily_manager_build_errors_reach_the_caller_and_leave_the_slot_empty(
    markets, tdx, monkeypatch
):
    from tavik import offline

    monkeypatch.delenv("MOOTDX2_TDX_DIR", raising=False)
    answers = [LookupError("no installation"), "/found"]

    def resolve(cls):
        answer = answers.pop(0)
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr(
        offline.TdxPathResolver, "resolve_tdx_dir", classmethod(resolve)
    )
    with pytest.raises(LookupError, match="^no installation$"):
        markets._get_daily_data_manager()
    assert markets._daily_manager is None
    assert markets._get_daily_data_manager().tdxdir == "/found"


def test_daily_manager_reset_with_nothing_held(markets, tdx):
    assert markets._reset_daily_data_manager() is None
    assert markets._daily_manager is None


def test_concurrent_first_callers_build_one_daily_manager(markets, tdx, monkeypatch):
    import time

    monkeypatch.setenv("MOOTDX2_TDX_DIR", "/opt/tdx")
    real_init = tdx.daily.__init__

    def slow_init(self, tdxdir=None):
        time.sleep(0.02)
        real_init(self, tdxdir)

    monkeypatch.setattr(tdx.daily, "__init__", slow_init)
    got = []
    threads = [
        threading.Thread(target=lambda: got.append(markets._get_daily_data_manager()))
        for _ in range(6)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(tdx.daily.built) == 1 and all(m is got[0] for m in got)


# A program over a TDX server on a loopback socket (tests/fixtures/tdx_server.py)
# whose replies take 30 ms: every stock its own close. `closes(code)` is what
# the A-share TDX download of a year and a half gives; `forked(code)` starts a
# child that downloads `code` (ended by SIGALRM after 20 s, should it hang),
# and `result(child)` waits for it: its closes, or the error it got.
FORKING = """
    import json, os, signal, sys, threading
    sys.path.insert(0, sys.argv[1])
    import pandas as pd
    from fixtures.tdx_server import TdxServer

    DAYS = pd.bdate_range("2023-01-02", "2024-06-28")
    server = TdxServer(delay=0.03)
    for code, close in {"600000": 10.0, "000001": 20.0, "600519": 30.0, "000002": 40.0}.items():
        server.stocks[code] = [(d.strftime("%Y-%m-%d"), close, close + 1, close - 1, close,
                                1e5, close * 1e7) for d in DAYS]
    server.point_mootdx2_here()
    import tavik.markets as m
    stock = m.AStock(m.DownloadProvider.MOOTDX)

    def closes(code):
        frame = stock.get_k_data(code, "2023-01-02", "2024-06-28")
        return [len(frame), sorted(set(frame["close"].round(2)))]

    def forked(code):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)
            try:
                out = closes(code)
            except Exception as e:
                out = repr(e)
            os.write(write, json.dumps(out).encode())
            os._exit(0)
        os.close(write)
        return pid, read

    def result(child):
        pid, read = child
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        with os.fdopen(read) as f:
            return json.loads(f.read() or "null") if status == 0 else f"exit {status}"
"""


def forking(body):
    """The program above, then `body`."""
    return textwrap.dedent(FORKING) + textwrap.dedent(body)


def test_children_forked_after_a_tdx_download_each_download_over_their_own_connection():
    """Children forked after the parent's TDX download sent their requests
    on the parent's connection, and took each other's replies."""
    done = run_script(
        forking(
            """
        closes("600000")
        parent = server.ports_asking("600000")
        children = {code: forked(code) for code in ("000001", "600519")}
        got = {code: result(child) for code, child in children.items()}
        # The parent's connection is still its own, and still answers.
        again = closes("000002")
        print(json.dumps([got, [bool(server.ports_asking(c) & parent) for c in children],
                          again, server.ports_asking("000002") == parent]))
        """
        ),
        TESTS,
        flags=("-W", "ignore::DeprecationWarning"),
    )
    assert done.returncode == 0, done.stderr
    rows = len(pd.bdate_range("2023-01-02", "2024-06-28"))
    assert json.loads(done.stdout) == [
        {"000001": [rows, [20.0]], "600519": [rows, [30.0]]},
        [False, False],
        [rows, [40.0]],
        True,
    ]


@pytest.mark.parametrize("held", ["the client lock", "a TDX call"])
def test_a_child_forked_while_a_program_thread_holds_the_client_downloads(held):
    """A thread holding the module's client lock, or inside a call of the
    shared client (holding mootdx2's own lock), at the fork: the child's
    first TDX use waited for ever for a thread it does not have."""
    done = run_script(
        forking(
            f"""
        closes("600000")
        inside, leave = threading.Event(), threading.Event()
        if {held == "the client lock"!r}:
            def hold():
                with m._mootdx_std_client_lock:
                    inside.set()
                    leave.wait()
        else:
            server.delays["000002"] = 1.5
            def hold():
                closes("000002")
        thread = threading.Thread(target=hold)
        thread.start()
        while not (inside.is_set() or server.ports_asking("000002")):
            inside.wait(0.01)
        child = forked("000001")
        got = result(child)
        leave.set()
        thread.join()
        print(json.dumps(got))
        """
        ),
        TESTS,
        flags=("-W", "ignore::DeprecationWarning"),
    )
    assert done.returncode == 0, done.stderr
    rows = len(pd.bdate_range("2023-01-02", "2024-06-28"))
    assert json.loads(done.stdout) == [rows, [20.0]]
