"""The background server probe and the server re-ranking it feeds."""

import concurrent.futures
import json
import logging
import threading
from pathlib import Path

import pytest
from fixtures.script import run_script
from fixtures.tdx import PROBE_THREAD
from fixtures.tdx_wire import CONFIG, SERVERS, bar_records

LABEL = "通达信行情"


@pytest.fixture
def refreshes(markets, monkeypatch):
    """The re-ranking replaced by a recorder of the server lists it gets."""
    got = []
    monkeypatch.setattr(
        markets,
        "_refresh_all_mootdx_candidates",
        lambda servers: got.append(servers) or True,
    )
    return got


@pytest.fixture
def clearings(markets, monkeypatch):
    got = []
    monkeypatch.setattr(
        markets, "clear_mootdx_failure_caches", lambda *a, **k: got.append((a, k))
    )
    return got


@pytest.fixture
def pools(monkeypatch):
    """Sizes of the ping pools the probe starts."""
    sizes = []

    class Recording(concurrent.futures.ThreadPoolExecutor):
        def __init__(self, max_workers=None, *args, **kwargs):
            sizes.append(max_workers)
            super().__init__(max_workers, *args, **kwargs)

    monkeypatch.setattr(concurrent.futures, "ThreadPoolExecutor", Recording)
    return sizes


# --- admission -----------------------------------------------------------------


def test_an_admitted_probe_runs_on_its_own_daemon_thread(
    markets, tdx, logs, monkeypatch
):
    ran = []
    monkeypatch.setattr(
        markets,
        "_sync_probe_worker",
        lambda: ran.append(
            (threading.current_thread().name, threading.current_thread().daemon)
        ),
    )
    assert (
        markets.trigger_immediate_global_probe(reason="astock_retries_exhausted")
        is True
    )
    tdx.wait_for_probes()
    assert ran == [(PROBE_THREAD, True)]
    assert markets._LAST_GLOBAL_PROBE_TIME == tdx.clock.now
    assert logs(logging.WARNING) == [
        "mootdx 节点池全部不可用或重试耗尽，立即启动后台全量测速与候选池重构 (reason: astock_retries_exhausted)"
    ]


def test_cool_down_boundary(markets, tdx, logs, monkeypatch):
    monkeypatch.setattr(markets, "_sync_probe_worker", lambda: None)
    start = tdx.clock.now
    assert markets.trigger_immediate_global_probe() is True
    tdx.clock.set(start + 59.9)
    assert markets.trigger_immediate_global_probe() is False
    assert logs(logging.DEBUG) == ["全量测速刷新处于冷却期（59.9s < 60.0s），本次跳过"]
    assert markets._LAST_GLOBAL_PROBE_TIME == start
    tdx.clock.set(start + 60.0)
    assert markets.trigger_immediate_global_probe() is True
    assert markets._LAST_GLOBAL_PROBE_TIME == start + 60.0
    assert [m.rsplit("(reason: ", 1)[1] for m in logs(logging.WARNING)] == [
        "all_exhausted)",
        "all_exhausted)",
    ]


def test_a_zero_cool_down_and_a_clock_set_back(markets, tdx, monkeypatch):
    monkeypatch.setattr(markets, "_sync_probe_worker", lambda: None)
    assert markets.trigger_immediate_global_probe("x", 0) is True
    assert markets.trigger_immediate_global_probe("x", 0) is True
    stamp = tdx.clock.now
    tdx.clock.advance(-5)
    assert markets.trigger_immediate_global_probe("x", 0) is False
    tdx.clock.set(stamp)
    assert markets.trigger_immediate_global_probe("x", 0) is True


@pytest.mark.parametrize("args", [{"reason": None}, {"cooldown_seconds": "60"}])
def test_admission_refuses_wrong_types_before_the_clock(markets, tdx, args):
    with pytest.raises(TypeError, match="has incorrect type"):
        markets.trigger_immediate_global_probe(**args)
    assert markets._LAST_GLOBAL_PROBE_TIME == 0.0


# --- the probe body -------------------------------------------------------------


def test_servers_that_answered_are_handed_over_fastest_first(
    markets, tdx, refreshes, pools
):
    tdx.set_hosts(
        [
            ("a", "1.1.1.1", 7709),
            ("b", "2.2.2.2", "7711"),
            ("c", "3.3.3.3", 7709),
            ("d", "4.4.4.4", 7709),
            ("e", "5.5.5.5", 7709),
        ]
    )
    tdx.pings.answer("1.1.1.1", 0.0352)
    tdx.pings.answer("2.2.2.2", 0.012)
    tdx.pings.answer("3.3.3.3", 0.012, delay=0.2)  # the same latency, collected later
    tdx.pings.answer("4.4.4.4", None)
    tdx.pings.answer("5.5.5.5", OSError("unreachable"))
    assert markets._sync_probe_worker() is None
    assert refreshes == [[("2.2.2.2", 7711), ("3.3.3.3", 7709), ("1.1.1.1", 7709)]]
    assert sorted(tdx.pings.calls) == [
        ("1.1.1.1", 7709, 1.5),
        ("2.2.2.2", 7711, 1.5),
        ("3.3.3.3", 7709, 1.5),
        ("4.4.4.4", 7709, 1.5),
        ("5.5.5.5", 7709, 1.5),
    ]
    assert pools == [5]


def test_the_ping_pool_has_at_most_twenty_threads(markets, tdx, refreshes, pools):
    tdx.set_hosts([(f"s{i}", f"10.1.0.{i}", 7709) for i in range(45)])
    markets._sync_probe_worker()
    assert pools == [20] and len(tdx.pings.calls) == 45 and refreshes == []


def test_no_answer_ends_the_probe_silently(markets, tdx, refreshes, logs):
    tdx.set_hosts([("a", "1.1.1.1", 7709), ("b", "2.2.2.2", 7709)])
    tdx.pings.answer("2.2.2.2", ValueError("bad reply"))
    markets._sync_probe_worker()
    assert refreshes == [] and logs() == []


@pytest.mark.parametrize(
    "rows, error",
    [
        ([], "max_workers must be greater than 0"),
        ([("a", "1.1.1.1")], "tuple index out of range"),
        ([("a", "1.1.1.1", "port")], "invalid literal for int() with base 10: 'port'"),
    ],
)
def test_probe_errors_end_the_thread_with_a_warning(
    markets, tdx, refreshes, logs, rows, error
):
    tdx.set_hosts(rows)
    markets._sync_probe_worker()
    assert logs(logging.WARNING) == [f"即刻全量探活测速任务执行失败: {error}"]
    assert refreshes == []


def test_a_failing_re_ranking_is_caught_on_the_probe_thread(
    markets, tdx, logs, monkeypatch
):
    tdx.set_hosts([("a", "1.1.1.1", 7709)])
    tdx.pings.answer("1.1.1.1", 0.01)

    def refuse(servers):
        raise RuntimeError("store locked")

    monkeypatch.setattr(markets, "_refresh_all_mootdx_candidates", refuse)
    markets._sync_probe_worker()
    assert logs(logging.WARNING) == ["即刻全量探活测速任务执行失败: store locked"]


def test_probe_end_to_end_re_points_the_shared_client(markets, tdx, clearings, logs):
    client = tdx.hold()
    tdx.set_hosts([("a", "1.1.1.1", 7709), ("b", "2.2.2.2", 7711)])
    tdx.pings.answer("1.1.1.1", 0.05)
    tdx.pings.answer("2.2.2.2", 0.02)
    assert (
        markets.trigger_immediate_global_probe(reason="etf_retries_exhausted") is True
    )
    tdx.wait_for_probes()
    assert client.server == ("2.2.2.2", 7711)
    assert client.manager._candidates == [("2.2.2.2", 7711), ("1.1.1.1", 7709)]
    assert tdx.settings["BESTIP"]["HQ"] == ["2.2.2.2", 7711]
    assert clearings == [((), {})]


def test_a_probe_running_when_the_script_ends_stops_between_pings():
    # The library's own server list (43 servers, so three waves of 20 pings),
    # none of which answers within the second its ping waits. A script that
    # ends during the first wave exits cleanly once that wave is over: no
    # further ping starts.
    code = """
        import atexit, inspect, threading, time
        import mootdx2.tdx.transport.sync as sync

        signature = inspect.signature(sync.ping_host)
        started = []
        first_wave = threading.Event()

        def ping_host(*args, **kwargs):
            started.append(signature.bind(*args, **kwargs).arguments["host"])
            if len(started) == 20:
                first_wave.set()
            time.sleep(1.0)
            return None

        sync.ping_host = ping_host
        import tavik.markets as m

        atexit.register(lambda: print(len(started)))
        assert m.trigger_immediate_global_probe("demo", 0.0) is True
        first_wave.wait(60)
    """
    proc = run_script(code)
    assert (proc.returncode, proc.stdout) == (0, "20\n"), proc.stderr


def test_a_child_forked_while_a_probe_runs_exits_without_waiting_for_it():
    # The parent's probe waits on pings that answer after 3 s; a child forked
    # meanwhile has no probe thread. The exit hook that stops the probes
    # waits for those it counts as running, up to the ping time-out of 1.5 s:
    # in a child that counted the parent's, the hook's call would take that
    # long, against the few microseconds it takes in a child forked before
    # any probe. Only the hook's call is timed, which a busy machine stretches
    # by milliseconds at most; the child then ends as a script does, through
    # its exit hooks.
    code = """
        import os, sys, threading, time
        import mootdx2.tdx.transport.sync as sync

        pinging = threading.Event()

        def ping_host(*args, **kwargs):
            pinging.set()
            time.sleep(3.0)

        def child_exit():
            read, write = os.pipe()
            child = os.fork()
            if child == 0:
                (stop,) = [h for h in threading._threading_atexits
                           if h.func.__name__ == "_stop_probes_at_exit"]
                began = time.monotonic()
                stop()
                os.write(write, repr(time.monotonic() - began).encode())
                sys.exit(0)
            os.close(write)
            _, status = os.waitpid(child, 0)
            with os.fdopen(read) as took:
                return os.waitstatus_to_exitcode(status), float(took.read())

        sync.ping_host = ping_host
        import tavik.markets as m

        _, without_probe = child_exit()
        assert m.trigger_immediate_global_probe("demo", 0.0) is True
        pinging.wait(60)
        status, during_probe = child_exit()
        print(status, during_probe - without_probe, flush=True)
        os._exit(0)
    """
    proc = run_script(code)
    status, later = proc.stdout.split()
    assert (proc.returncode, status) == (0, "0"), proc.stderr
    assert float(later) < 1.0, proc.stdout


def test_a_child_forked_while_a_probe_is_admitted_can_admit_its_own():
    # The parent thread holding the admission lock at the fork does not exist
    # in the child: the child's next probe must not wait on that lock forever.
    code = """
        import os, sys
        import tavik.markets as m

        with m._GLOBAL_PROBE_LOCK:
            child = os.fork()
            if child == 0:
                os._exit(0 if not m._GLOBAL_PROBE_LOCK.locked() else 3)
        _, status = os.waitpid(child, 0)
        print(os.waitstatus_to_exitcode(status))
    """
    proc = run_script(code)
    assert (proc.returncode, proc.stdout) == (0, "0\n"), proc.stderr


# --- re-ranking -------------------------------------------------------------------


def test_re_ranking_an_empty_list_changes_nothing(markets, tdx, clearings, logs):
    before = repr(tdx.settings)
    client = tdx.hold()
    assert markets._refresh_all_mootdx_candidates([]) is False
    assert (
        repr(tdx.settings) == before
        and client.events == []
        and clearings == []
        and logs() == []
    )


def test_re_ranking_without_a_shared_client_writes_the_settings_only(
    markets, tdx, clearings, logs
):
    ex_hosts = tdx.settings["SERVER"]["EX"]
    assert markets._refresh_all_mootdx_candidates([("a", 1), ("b", 2)]) is True
    assert tdx.settings["BESTIP"] == {"HQ": ["a", 1], "EX": "", "GP": ""}
    assert tdx.settings["SERVER"]["HQ"] == [[LABEL, "a", 1], [LABEL, "b", 2]]
    assert tdx.settings["SERVER"]["EX"] is ex_hosts
    assert clearings == [] and logs() == []


def test_re_ranking_installs_the_order_in_the_shared_client(
    markets, tdx, clearings, logs
):
    client = tdx.hold()
    manager = client.manager
    manager._cursor, manager._failures = 2, 5
    cooldown = manager._cooldown
    cooldown[("10.0.0.1", 7709)] = 1.0
    servers = [("a", 1), ("b", 2)]
    held_lock = []
    real_reconnect = client.client._reconnect
    client.client._reconnect = lambda: (
        held_lock.append(manager.lock._is_owned()),
        real_reconnect(),
    )

    assert markets._refresh_all_mootdx_candidates(servers) is True
    assert manager._candidates == servers and manager._candidates is not servers
    assert (manager._cursor, manager._failures, manager.current) == (0, 0, ("a", 1))
    assert manager._cooldown is cooldown and cooldown == {}
    assert held_lock == [False]  # the manager's lock is released before the reconnect
    assert client.server == ("a", 1)
    assert logs(logging.INFO) == [
        "mootdx 已全量重构服务器候选池（节点数=2），当前切换至最优首选: a:1 (reconnect_ok=True)"
    ]
    assert clearings == [((), {})]


def test_re_ranking_with_a_bare_manager_and_client(markets, tdx, clearings, logs):
    client = tdx.hold()
    client.client = object()  # no _reconnect
    manager = type("Manager", (), {})()
    manager._cooldown = ["not", "a", "mapping"]
    client.manager = manager
    assert markets._refresh_all_mootdx_candidates([("a", 1)]) is True
    assert manager._cooldown == ["not", "a", "mapping"]
    assert (manager._candidates, manager._cursor, manager._failures) == (
        [("a", 1)],
        0,
        0,
    )
    assert logs(logging.INFO) == [
        "mootdx 已全量重构服务器候选池（节点数=1），当前切换至最优首选: a:1 (reconnect_ok=False)"
    ]
    assert clearings == [((), {})]


def test_re_ranking_a_client_whose_manager_is_none(markets, tdx, clearings, logs):
    # mootdx2's quote clients carry `manager = None` until one is set up.
    client = tdx.hold()
    client.manager = None
    assert markets._refresh_all_mootdx_candidates([("a", 1)]) is True
    assert client.server == ("a", 1) and clearings == [((), {})]
    assert logs(logging.INFO) == [
        "mootdx 已全量重构服务器候选池（节点数=1），当前切换至最优首选: a:1 (reconnect_ok=True)"
    ]


def test_re_ranking_a_list_emptied_while_the_lock_was_awaited(
    markets, tdx, clearings, monkeypatch
):
    """Another thread empties the caller's list while the re-ranking waits for
    the client lock: taking the best pair then fails as indexing the empty
    list does, and the lock is released."""
    servers = [("a", 1)]
    real = markets._mootdx_std_client_lock

    class EmptiedMeanwhile:
        def __enter__(self):
            servers.clear()
            return real.__enter__()

        def __exit__(self, *exc):
            return real.__exit__(*exc)

    monkeypatch.setattr(markets, "_mootdx_std_client_lock", EmptiedMeanwhile())
    with pytest.raises(IndexError, match="list index out of range"):
        markets._refresh_all_mootdx_candidates(servers)
    assert not real._is_owned() and clearings == []


def test_re_ranking_goes_on_after_a_failed_reconnect_and_a_store_without_servers(
    markets, tdx, clearings, logs
):
    tdx.settings["SERVER"] = None
    client = tdx.hold()
    client.script.set("_reconnect", OSError("refused"))
    assert markets._refresh_all_mootdx_candidates([("a", 1)]) is True
    assert tdx.settings["SERVER"] == {"HQ": [[LABEL, "a", 1]]}
    assert logs(logging.WARNING) == [
        "mootdx _refresh_all_mootdx_candidates 重连失败: refused"
    ]
    assert logs(logging.INFO)[0].endswith("(reconnect_ok=False)")
    assert client.server == ("a", 1) and clearings == [((), {})]


def test_a_failing_settings_store_is_logged_and_the_refresh_goes_on(
    markets, tdx, clearings, logs, monkeypatch
):
    import mootdx2.config

    def refuse(key, value):
        raise OSError("read-only store")

    monkeypatch.setattr(mootdx2.config, "set", refuse)
    client = tdx.hold()
    assert markets._refresh_all_mootdx_candidates([("a", 1)]) is True
    assert logs(logging.DEBUG)[0] == "同步 mootdx2.config 异常: read-only store"
    assert client.server == ("a", 1) and clearings == [((), {})]


def test_re_ranking_type_errors(markets, tdx, clearings):
    before = repr(tdx.settings)
    with pytest.raises(TypeError, match="expected list, got tuple"):
        markets._refresh_all_mootdx_candidates((("a", 1),))
    with pytest.raises(
        TypeError, match=r"server must be a \(host, port\) pair, not 'a:1'"
    ):
        markets._refresh_all_mootdx_candidates(["a:1"])
    assert repr(tdx.settings) == before

    # A port that is no integer: BESTIP is written, SERVER is not, and the info
    # line refuses it after the client was pointed at the server.
    client = tdx.hold()
    with pytest.raises(TypeError, match="server port must be int, not str"):
        markets._refresh_all_mootdx_candidates([("a", "1")])
    assert tdx.settings["BESTIP"]["HQ"] == ["a", "1"]
    assert tdx.settings["SERVER"]["HQ"] != [[LABEL, "a", "1"]]
    assert client.server == ("a", "1") and clearings == []


def test_concurrent_re_rankings_do_not_interleave(markets, tdx, clearings):
    client = tdx.hold()
    orders = [[(f"h{i}", 7709), (f"h{i}b", 7709)] for i in range(8)]
    threads = [
        threading.Thread(target=markets._refresh_all_mootdx_candidates, args=(o,))
        for o in orders
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    final = client.manager._candidates
    assert final in orders
    assert client.server == final[0] == client.manager.current
    assert tdx.settings["BESTIP"]["HQ"] == list(final[0])


def test_a_re_ranking_reaches_the_next_request_and_the_next_client(
    markets, tdx_wire, clearings
):
    import mootdx2.config

    client = markets._get_mootdx_client()
    order = [SERVERS[3], SERVERS[1]]
    assert markets._refresh_all_mootdx_candidates(order) is True

    tdx_wire.answers["get_index_bars"] = bar_records(
        [("2024-01-02", 3000.0, 3010.0, 2990.0, 3005.0, 1e8, 1e11)]
    )
    client.index_bars(symbol="000001", frequency=9, start=0, offset=1)
    assert tdx_wire.requests[-1][1] == SERVERS[3]

    markets._reset_mootdx_client()
    fresh = markets._get_mootdx_client()
    assert fresh.server == SERVERS[3] and fresh.manager.candidates == order
    stored = json.loads(Path(mootdx2.config.CONF).read_text(encoding="utf-8"))
    assert stored["BESTIP"] == {**CONFIG["BESTIP"], "HQ": list(SERVERS[3])}
    assert stored["SERVER"] == {
        **CONFIG["SERVER"],
        "HQ": [["通达信行情", host, port] for host, port in order],
    }
    assert stored["TDXDIR"] == CONFIG["TDXDIR"]
