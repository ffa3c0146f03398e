"""mootdx2's settings file made before the module's first use of mootdx2:
mootdx2 times its servers on a thread and asyncio loop of the module's, so
that nothing of it reaches standard error and the caller's thread keeps its
own loop."""

import asyncio
import json
import os
import pathlib
import threading

import pytest
from fixtures.script import run_script

TESTS = str(pathlib.Path(__file__).resolve().parents[1])

# A process whose home has no ~/.mootdx2, on a machine without a network
# (every connection but loopback's fails as an unreachable network does),
# with mootdx2's own quote client over the faked TDX wire. Its first TDX use
# (a daily bar through the shared client) runs as the last argument says.
FIRST_USE = """
    import asyncio, errno, json, os, socket, sys, threading

    sys.path.insert(0, sys.argv[1])
    connect = socket.socket.connect

    def offline(sock, address):
        if sock.family in (socket.AF_INET, socket.AF_INET6) and address[0] != "127.0.0.1":
            raise OSError(errno.ENETUNREACH, os.strerror(errno.ENETUNREACH))
        return connect(sock, address)

    socket.socket.connect = offline
    import tavik.markets as m
    from fixtures.tdx_wire import bar_records, fake_wire

    wire = fake_wire(setattr)
    wire.answers["get_security_bars"] = bar_records(
        [("2024-01-02", 10.0, 11.0, 9.0, 10.5, 1000, 1e6)]
    )

    def first_use():
        client = m._get_mootdx_client()
        return client.bars(symbol="600000", frequency=9, start=0, offset=1)

    async def in_a_coroutine():
        return first_use()

    if sys.argv[2] == "running loop":
        bars = asyncio.run(in_a_coroutine())
    else:
        bars = first_use()
    settings = json.loads(open(os.path.expanduser("~/.mootdx2/config.json")).read())
    print(len(bars), settings["BESTIP"]["HQ"], [t.name for t in threading.enumerate()])
"""


@pytest.mark.parametrize("caller", ["plain", "running loop"])
def test_a_first_tdx_use_without_mootdx2_settings_prints_nothing(tmp_path, caller):
    proc = run_script(FIRST_USE, TESTS, caller, env={"HOME": str(tmp_path)})
    # The settings are written (no listed server answered the timing, so
    # mootdx2's first server is the best), no thread of the timing is left,
    # and standard error stays empty.
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout == "1 ['180.153.18.170', 7709] ['MainThread']\n"


@pytest.fixture
def no_settings(tdx):
    import mootdx2.config

    pathlib.Path(mootdx2.config.CONF).unlink()
    return mootdx2.config


def test_mootdx2_times_its_servers_on_a_thread_and_loop_of_the_modules(
    markets, tdx, no_settings, monkeypatch, logs
):
    seen = []

    def setup():
        loop = asyncio.get_event_loop()
        seen.append((threading.current_thread(), loop))

        def failed_check():
            raise OSError(101, "Network is unreachable")

        loop.call_soon(failed_check)
        loop.run_until_complete(asyncio.sleep(0))
        pathlib.Path(no_settings.CONF).write_text("{}", encoding="utf-8")

    monkeypatch.setattr(no_settings, "setup", setup)
    markets._get_mootdx_client()
    markets._reset_mootdx_client()
    markets._get_mootdx_client()

    # Once: the second client finds the file.
    [(thread, loop)] = seen
    assert thread is not threading.current_thread() and not thread.is_alive()
    assert loop.is_closed() and len(tdx.factory_calls) == 2
    assert logs() == ["mootdx2 server timing: OSError(101, 'Network is unreachable')"]


def test_what_mootdx2s_set_up_raises_reaches_the_caller_before_any_client(
    markets, tdx, no_settings, monkeypatch
):
    refused = PermissionError(13, "Permission denied")

    def setup():
        raise refused

    monkeypatch.setattr(no_settings, "setup", setup)
    with pytest.raises(PermissionError) as raised:
        markets._get_mootdx_client()
    assert raised.value is refused and tdx.factory_calls == []
    assert markets._mootdx_std_client is None


@pytest.mark.parametrize("kind", ["fifo", "folder"])
def test_settings_that_are_no_regular_file_fail_the_first_use_at_once(
    markets, tdx, no_settings, kind
):
    # mootdx2 opens its settings file as it finds it: a FIFO would hold
    # every client for ever.
    conf = pathlib.Path(no_settings.CONF)
    os.mkfifo(conf) if kind == "fifo" else conf.mkdir()
    outcome = []
    worker = threading.Thread(
        target=lambda: outcome.append(raised(markets._get_mootdx_client)), daemon=True
    )
    worker.start()
    worker.join(30)
    if worker.is_alive():
        os.close(os.open(conf, os.O_WRONLY | os.O_NONBLOCK))
        pytest.fail("the first use waited on the settings file")
    refusal = (
        f"OSError: mootdx2's settings file {conf} is not a regular file: mootdx2 "
        "would wait on it or fail reading it"
    )
    assert outcome == [refusal]
    assert tdx.factory_calls == []


def test_a_timeout_while_the_settings_are_read_reaches_the_caller(
    markets, tdx, no_settings, monkeypatch
):
    # A caller's alarm going off meanwhile: no judgement of the file.
    pathlib.Path(no_settings.CONF).write_text("{}", encoding="utf-8")
    alarm = TimeoutError("the caller's time is up")

    def loads(text, *args, **kwargs):
        raise alarm

    monkeypatch.setattr(json, "loads", loads)
    with pytest.raises(TimeoutError) as info:
        markets._get_mootdx_client()
    assert info.value is alarm and tdx.factory_calls == []


def raised(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the outcome is what the test checks
        return f"{type(e).__name__}: {e}"
    return "no error"


@pytest.mark.parametrize(
    "first_use",
    [
        lambda m: m._get_mootdx_client(),
        lambda m: m.ETF().get_scale("sh.510300"),
        lambda m: m.fetch_qfq_offline("/opt/tdx", "510300"),
    ],
    ids=["shared client", "fund scale", "offline adjustment"],
)
def test_every_use_of_mootdx2_that_reads_its_settings_makes_them_first(
    markets, tdx, no_settings, monkeypatch, first_use
):
    made = []

    def setup():
        made.append(pathlib.Path(no_settings.CONF).exists())
        pathlib.Path(no_settings.CONF).write_text("{}", encoding="utf-8")

    monkeypatch.setattr(no_settings, "setup", setup)
    first_use(markets)
    first_use(markets)
    assert made == [False]


def test_ctrl_c_while_mootdx2_times_its_servers_interrupts_the_caller(tmp_path):
    # The timing never ends here; Ctrl-C arrives once it has begun.
    code = """
        import os, signal, threading, time
        import mootdx2.config
        import tavik.markets as m

        began = threading.Event()
        ended = []

        def setup():
            began.set()
            time.sleep(60)
            ended.append(True)

        def ctrl_c():
            began.wait(60)
            os.kill(os.getpid(), signal.SIGINT)

        mootdx2.config.setup = setup
        threading.Thread(target=ctrl_c).start()
        try:
            m._get_mootdx_client()
        except KeyboardInterrupt:
            # Interrupted, not let run to its end.
            print("KeyboardInterrupt", m._mootdx_std_client, ended == [])
    """
    proc = run_script(code, env={"HOME": str(tmp_path)})
    assert (proc.returncode, proc.stdout) == (0, "KeyboardInterrupt None True\n")
