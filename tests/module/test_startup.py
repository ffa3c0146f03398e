"""How the module loads. Each check runs in a fresh interpreter: a load can
happen only once per process, and pytest resets warning filters per test."""

import json
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest
from fixtures.pandas_version import PANDAS_MAJOR
from fixtures.script import (
    PROCESSES_AT_ONCE,
    at_a_module,
    fresh_home,
    rounds_of,
    run_script,
    time_out_of,
)


def run(code, *flags, argv=()):
    proc = run_script(code, *argv, flags=flags)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_process_wide_effects_and_initial_state():
    out = run(
        """
        import json, logging, threading, warnings
        import pandas, numpy, akshare, baostock, efinance, mootdx2, yfinance, talib, tavik.core
        def chained():  # pandas 3 deprecates the option, which it left at "warn"
            with warnings.catch_warnings(action="ignore"):
                return pandas.get_option("mode.chained_assignment")
        threads = {t.name for t in threading.enumerate()}
        before = list(warnings.filters)
        events = []
        import sys
        sys.addaudithook(lambda event, args: events.append((event, str(args[0])))
                         if event in ("open", "socket.connect", "subprocess.Popen") else None)
        import tavik.markets as m
        added = [f for f in warnings.filters if f not in before]
        print(json.dumps({
            "tdxpy": logging.getLogger("tdxpy").level,
            "mootdx2": logging.getLogger("mootdx2").level,
            "filters": [(a, m_.pattern if m_ else None, c.__name__, mod.pattern if mod else None)
                        for a, m_, c, mod, _ in added],
            "chained": chained(),
            "state": [m._mootdx_std_client, m._daily_manager, m._client_created_at,
                      m._client_last_used_at, m._LAST_GLOBAL_PROBE_TIME, m._BS_LOGGED_IN,
                      m._MOOTDX_MAX_LIFETIME, m._MOOTDX_IDLE_HEARTBEAT],
            "locks": [type(m._mootdx_std_client_lock).__name__, type(m._daily_manager_lock).__name__,
                      type(m._GLOBAL_PROBE_LOCK).__name__],
            "new_threads": sorted({t.name for t in threading.enumerate()} - threads),
            "events": [e for e in events if not e[1].endswith((".py", ".pyc", ".so"))],
            "log": m.log.name,
            "config": m.config is tavik.core,
            "yf": m.yf is yfinance,
            "ma_type": m.MA_Type is talib.MA_Type,
            "reversion": m.reversion.__module__ == "tavik.markets",
            "quotes": m.Quotes is __import__("mootdx2.quotes", fromlist=["x"]).Quotes,
            "T": [type(m.T).__name__, m.T.__name__],
            "etf": [m.DownloadFunctionManager is m.ETFDownloadFunctionManager,
                    type(m.ETF.name_file_lock).__name__, m.ETF.name_file_lock.locked()],
            "doc": m.__doc__,
            "registry": [type(m.market_registry).__name__,
                         m.market_registry.global_history is m.market_registry.us_history],
        }))
        """
    )
    assert out["tdxpy"] == 50 and out["mootdx2"] == 10
    # Newest first: each filter goes to the front of the list. The A-share and
    # ETF sections install the same mootdx config filter, and the registry keeps
    # one entry for identical filters.
    assert out["filters"] == [
        ["ignore", ".*unclosed file.*mootdx.*config.json.*", "ResourceWarning", None],
        ["ignore", ".*TrafficStatSocket.*", "ResourceWarning", None],
        ["ignore", None, "ResourceWarning", ".*tdxpy.*"],
    ]
    # Off under pandas 2; pandas 3 copies on write and has no such warning.
    assert out["chained"] == (None if PANDAS_MAJOR < 3 else "warn")
    assert out["state"] == [None, None, 0.0, 0.0, 0.0, False, 900.0, 45.0]
    assert out["locks"] == ["RLock", "RLock", "lock"]
    assert out["new_threads"] == [] and out["events"] == []
    assert (
        out["log"] == "tavik.markets" and out["config"] and out["yf"] and out["ma_type"]
    )
    assert out["reversion"] and out["quotes"]
    assert out["T"] == ["TypeVar", "T"] and out["doc"] is None
    assert out["etf"] == [True, "lock", False]
    # The provider registry is built during the load, within the no-I/O check above.
    assert out["registry"] == ["MarketRegistry", True]


def test_reimport_returns_the_same_module_without_running_again():
    out = run(
        """
        import importlib, json, sys, warnings
        import tavik.markets as first
        count = len(warnings.filters)
        first.MARKER = 1
        del sys.modules["tavik.markets"]
        import tavik.markets as second
        reloaded = importlib.reload(second)
        print(json.dumps([first is second, second is reloaded, len(warnings.filters) == count,
                          second.MARKER, first.__name__, first.__package__,
                          first.__file__ == first.__spec__.origin, first.__loader__ is first.__spec__.loader]))
        """
    )
    assert out == [True, True, True, 1, "tavik.markets", "tavik", True, True]


def test_ignores_only_the_listed_resource_warnings():
    out = run(
        """
        import json, warnings
        import pandas, numpy, akshare, baostock, efinance, mootdx2, yfinance, talib, tavik.core
        before = list(warnings.filters)
        import tavik.markets
        # Judge the module's own filters alone: dependencies install theirs too.
        ours = [f for f in warnings.filters if f not in before]
        warnings.filters[:] = ours + [("error", None, Warning, None, 0)]
        warnings._filters_mutated()
        results = []
        for message, module in [
            ("socket TrafficStatSocket not closed", "anything"),
            ("something unclosed", "pkg.tdxpy.base"),
            ("unclosed file <_io.TextIOWrapper name='/root/.mootdx/config.json'>", "x"),
            ("unclosed file <_io.TextIOWrapper name='/tmp/other.json'>", "x"),
            ("config.json unclosed file mootdx", "x"),
        ]:
            try:
                warnings.warn_explicit(message, ResourceWarning, "f.py", 1, module=module)
                results.append("ignored")
            except ResourceWarning:
                results.append("raised")
        print(json.dumps(results))
        """,
        "-W",
        "error::ResourceWarning",
    )
    assert out == ["ignored", "ignored", "ignored", "raised", "raised"]


def test_no_version_warning_on_312():
    out = run(
        "import json, tavik.markets; print(json.dumps('ok'))",
        "-W",
        "error::RuntimeWarning",
    )
    assert out == "ok"


def test_a_second_interpreter_is_refused(tmp_path):
    out = run(
        r"""
        import json, os, sys, _xxsubinterpreters as interpreters
        result = os.path.join(sys.argv[1], "r")
        code = (
            "try:\n"
            "    import tavik.markets\n"
            "    outcome = 'loaded'\n"
            "except ImportError as e:\n"
            "    outcome = str(e)\n"
            f"open({result!r}, 'w').write(outcome)\n"
        )

        def attempt():
            # A legacy sub-interpreter: the host leaves the decision to the module.
            interp = interpreters.create(isolated=False)
            interpreters.run_string(interp, code)
            interpreters.destroy(interp)
            return open(result).read()

        before = attempt()
        import tavik.markets
        after = attempt()
        print(json.dumps([before, after, tavik.markets.is_no_data_error(None)]))
        """,
        argv=[str(tmp_path)],
    )
    message = "Interpreter change detected - this module can only be loaded into one interpreter per process."
    assert out == [message, message, True]


def test_failed_section_keeps_earlier_effects_and_a_retry_loads():
    out = run(
        """
        import json, logging, sys, traceback, warnings
        import pandas, numpy, akshare, baostock, efinance, mootdx2, yfinance, tavik.core
        import mootdx2.quotes, mootdx2.consts, mootdx2.tools.reversion
        def chained():  # pandas 3 deprecates the option, which it left at "warn"
            with warnings.catch_warnings(action="ignore"):
                return pandas.get_option("mode.chained_assignment")
        sys.modules["talib"] = None
        count = len(warnings.filters)
        try:
            import tavik.markets
            outcome = None
        except ImportError as e:
            outcome = isinstance(e, ImportError)
            frames = [(f.name, f.filename.rsplit("/", 1)[-1]) for f in traceback.extract_tb(e.__traceback__)]
        effects = [logging.getLogger("tdxpy").level, logging.getLogger("mootdx2").level,
                   len(warnings.filters) - count, chained(),
                   "tavik.markets" in sys.modules]
        del sys.modules["talib"]
        import talib
        import tavik.markets as m
        print(json.dumps([outcome, frames[-1], effects, m.MA_Type is talib.MA_Type, len(warnings.filters) - count]))
        """
    )
    outcome, frame, effects, ma_type, filters_after_retry = out
    assert outcome is True
    assert frame == ["init tavik.markets", "startup.cpp"]
    assert effects == [50, 10, 3, None if PANDAS_MAJOR < 3 else "warn", False]
    assert ma_type is True
    # The retry runs every section again, on a new module object; installing
    # the same filters again adds no entries.
    assert filters_after_retry == 3


def test_yfinance_is_optional():
    out = run(
        """
        import json, sys
        sys.modules["yfinance"] = None
        import tavik.markets as m
        print(json.dumps(m.yf is None))
        """
    )
    assert out is True


@pytest.mark.parametrize("missing", ["pandas", "mootdx2.consts", "tavik.core"])
def test_a_missing_required_import_fails_the_load(missing):
    out = run(
        f"""
        import json, sys
        sys.modules[{missing!r}] = None
        try:
            import tavik.markets
            print(json.dumps("loaded"))
        except ImportError as e:
            print(json.dumps(isinstance(e, ImportError)))
        """
    )
    assert out is True


def test_a_missing_core_name_names_it():
    out = run(
        """
        import json
        import tavik.core
        del tavik.core.clean_ohlc_data
        try:
            import tavik.markets
        except ImportError as e:
            print(json.dumps(str(e)))
        """
    )
    assert out.startswith("cannot import name 'clean_ohlc_data' from 'tavik.core' (")


@pytest.mark.parametrize("own", [False, True], ids=["defaults", "callers-own"])
@pytest.mark.parametrize("load", ["loads", "fails"])
def test_import_keeps_the_process_signal_handlers_and_hooks(own, load):
    """efinance installs a Ctrl-C handler that ends the process with status 0
    and an excepthook of its own when it is imported; the process keeps what
    it had, also when the load fails after efinance's import."""
    out = run(
        f"""
        import json, signal, sys, threading
        if {own}:
            signal.signal(signal.SIGINT, lambda *a: None)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            sys.excepthook = lambda *a: None
            sys.unraisablehook = lambda *a: None
            threading.excepthook = lambda *a: None
        if {load == "fails"!r}:
            sys.modules["talib"] = None
        def taken():
            return [signal.getsignal(s) for s in signal.valid_signals()] + [
                sys.excepthook, sys.unraisablehook, threading.excepthook]
        before = taken()
        try:
            import tavik.markets
        except ImportError:
            pass
        print(json.dumps([
            "efinance" in sys.modules,
            [str(a) for a, b in zip(before, taken()) if a is not b],
        ]))
        """
    )
    assert out == [True, []]


# Ctrl-C, sent by the program to itself at its `moment`-th Python function
# call from the start of the import (never with 0): a moment measured in the
# import's own steps, the same however loaded the machine is. CPython drops an
# exception raised in a weakref callback or a finalizer, as it drops this
# KeyboardInterrupt when the call is the callback that forgets one of the
# import system's module locks; Ctrl-C then comes once more, at the next call.
CTRL_C_AT_A_MOMENT = """
    import atexit, os, signal, sys
    moment, calls = int(sys.argv[1]), 0

    def profile(frame, event, arg):
        global calls
        if event == "call":
            calls += 1
            if calls == moment:
                os.kill(os.getpid(), signal.SIGINT)

    def unraisable(unraisable):
        global moment
        if isinstance(unraisable.exc_value, KeyboardInterrupt):
            moment = calls + 1
            sys.setprofile(profile)  # unset when it raised

    sys.unraisablehook = unraisable
    atexit.register(lambda: print("exit handlers ran", flush=True))
    sys.setprofile(profile)
    try:
        import tavik.markets
        sys.setprofile(None)
        print("loaded after", calls, "calls")
    except KeyboardInterrupt:
        print("interrupted")
        sys.exit(3)
    finally:
        print("finally ran")
    """


MOMENTS = 16


# One import that counts the calls, then an import for each moment.
@time_out_of(1 + rounds_of(MOMENTS))
def test_ctrl_c_at_any_moment_of_the_import_raises_keyboard_interrupt(tmp_path):
    """efinance's Ctrl-C handler ended the process with status 0, skipping
    `finally` and the exit handlers, when Ctrl-C came after efinance's import
    and before the end of the load."""

    def run_at(moment):
        # Each import with a home of its own, as at its first run: what the
        # outside packages find there (and write, mootdx2 its settings) is
        # the same for each, and so is the number of calls.
        env = fresh_home(tmp_path / f"home-{moment}")
        return run_script(CTRL_C_AT_A_MOMENT, str(moment), env=env)

    loaded = run_at(0)
    assert loaded.returncode == 0, loaded.stderr
    calls = int(loaded.stdout.split()[2])
    # Spread over the whole import, the last one close to its end.
    moments = [calls * i // MOMENTS for i in range(1, MOMENTS)] + [calls - calls // 200]
    with ThreadPoolExecutor(PROCESSES_AT_ONCE) as pool:
        done = list(pool.map(run_at, moments))
    outcomes = [(p.returncode, p.stdout) for p in done]
    assert outcomes == [(3, "interrupted\nfinally ran\nexit handlers ran\n")] * len(
        moments
    ), [p.stderr[-500:] for p in done]


def test_ctrl_c_after_import_reaches_the_programs_own_handler():
    done = run_script(
        """
        import atexit, os, signal, sys, time
        import tavik.markets
        atexit.register(lambda: print("exit handlers ran", flush=True))
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(30)
        except KeyboardInterrupt:
            print("interrupted")
            sys.exit(3)
        finally:
            print("finally ran")
        """,
    )
    assert (done.returncode, done.stdout) == (
        3,
        "interrupted\nfinally ran\nexit handlers ran\n",
    ), done.stderr


def test_ctrl_c_during_a_module_call_reaches_the_caller_with_no_worker_thread():
    """The module's efinance fetch asks for one code, which efinance runs on
    the caller's thread: nothing of multitasking's is left to hold the
    process once Ctrl-C has ended the call."""
    done = run_script(
        """
        import os, re, signal, sys, threading, time
        import responses
        import tavik.markets as markets
        import multitasking
        from tavik.core import DownloadProvider

        def stall(request):
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(600)
            return 200, {}, "{}"

        mock = responses.RequestsMock(assert_all_requests_are_fired=False)
        mock.add_callback(responses.GET, re.compile(r".*"), callback=stall)
        mock.start()
        try:
            markets.ETF(DownloadProvider.EFINANCE).get_k_data("510300", "2024-01-01", "2024-03-29")
        except KeyboardInterrupt:
            print("interrupted with", len(multitasking.get_active_tasks()), "workers,",
                  threading.active_count(), "thread")
            sys.exit(3)
        print("not interrupted")
        """,
    )
    assert (done.returncode, done.stdout) == (
        3,
        "interrupted with 0 workers, 1 thread\n",
    ), done.stderr


def test_the_programs_multitasking_workers_finish_at_exit(tmp_path):
    """multitasking's workers keep the process alive until they are done,
    unless the program says otherwise; the import leaves that to it."""
    done = run_script(
        """
        import pathlib, sys, time
        import tavik.markets
        import multitasking

        @multitasking.task
        def save(i):
            time.sleep(0.3)
            (pathlib.Path(sys.argv[1]) / f"result-{i}").write_text(str(i))

        for i in range(3):
            save(i)
        """,
        str(tmp_path),
    )
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "result-0",
        "result-1",
        "result-2",
    ]


@pytest.mark.parametrize("flags", [(), ("-W", "error")], ids=["default", "error"])
def test_the_import_leaves_the_programs_warnings_filters_with_its_own_three(flags):
    """efinance put a catch-all "module" filter, urllib3 and others their own,
    in front of the program's: under `-W error` a warning no longer raised."""
    out = run(
        """
        import json, warnings
        before = list(warnings.filters)
        import tavik.markets
        own = warnings.filters[:3]
        try:
            warnings.warn("the program's own", UserWarning)
            raised = False
        except UserWarning:
            raised = True
        print(json.dumps([warnings.filters[3:] == before, raised,
                          [(a, m.pattern if m else None, c.__name__, mod.pattern if mod else None)
                           for a, m, c, mod, _ in own]]))
        """,
        *flags,
    )
    assert out == [
        True,
        bool(flags),
        [
            [
                "ignore",
                ".*unclosed file.*mootdx.*config.json.*",
                "ResourceWarning",
                None,
            ],
            ["ignore", ".*TrafficStatSocket.*", "ResourceWarning", None],
            ["ignore", None, "ResourceWarning", ".*tdxpy.*"],
        ],
    ]


def test_an_ipython_shell_keeps_no_callback_of_an_outside_package():
    """efinance registered cell callbacks on a running IPython shell that
    follow a connection error's traceback with an advertisement."""
    done = run_script(
        """
        from IPython.core.interactiveshell import InteractiveShell

        shell = InteractiveShell.instance()
        before = {event: list(found) for event, found in shell.events.callbacks.items()}
        shell.run_cell("import tavik.markets")
        added = [(event, callback.__module__) for event, found in shell.events.callbacks.items()
                 for callback in found if callback not in before[event]]
        print("added:", added, flush=True)
        shell.run_cell("import requests; raise requests.ConnectionError('Max retries exceeded')")
        """
    )
    assert done.returncode == 0, done.stderr
    assert "added: []\n" in done.stdout
    assert "ConnectionError" in done.stdout and "TickFlow" not in done.stdout


def test_an_import_on_a_worker_thread_keeps_what_the_main_thread_sets_meanwhile():
    """The load took a snapshot when it began and put it all back when it
    ended: the main thread's handlers, hooks and filters of the meantime were
    lost, signal.signal was called off the main thread (ValueError) and
    IPython, held out in sys.modules, could not be imported."""
    out = run(
        at_a_module(
            """
        import asyncio, json, signal, sys, threading, warnings

        reached, released = threading.Event(), threading.Event()
        def hold():
            reached.set()
            released.wait()
        # Deep inside the load: yfinance, in section 5, imports protobuf.
        at_module("google.protobuf.message", hold)

        outcome = []
        def load():
            try:
                import tavik.markets
                outcome.append("loaded")
            except BaseException as e:
                outcome.append(repr(e))
        worker = threading.Thread(target=load)
        worker.start()
        reached.wait()

        def graceful(*a): pass
        def hook(*a): pass
        def thread_hook(*a): pass
        signal.signal(signal.SIGTERM, graceful)
        async def nothing(): pass
        asyncio.run(nothing())
        sys.excepthook = hook
        threading.excepthook = thread_hook
        warnings.filterwarnings("ignore", message="the program's own")
        import IPython
        released.set()
        worker.join()
        print(json.dumps([
            outcome,
            signal.getsignal(signal.SIGTERM) is graceful,
            signal.getsignal(signal.SIGINT) is signal.default_int_handler,
            sys.excepthook is hook,
            threading.excepthook is thread_hook,
            [f[1].pattern for f in warnings.filters if f[1] and "own" in f[1].pattern],
            sys.modules.get("IPython") is IPython,
        ]))
        """
        )
    )
    assert out == [["loaded"], True, True, True, True, ["the program's own"], True]


def test_a_handler_the_program_runs_during_the_import_installs_handlers():
    out = run(
        at_a_module(
            """
        import json, signal

        def graceful(*a): pass
        def on_usr1(*a):
            signal.signal(signal.SIGTERM, graceful)
        signal.signal(signal.SIGUSR1, on_usr1)
        # While efinance, which installs a Ctrl-C handler of its own, imports.
        at_module("efinance.stock.getter", lambda: signal.raise_signal(signal.SIGUSR1))
        import tavik.markets
        print(json.dumps([signal.getsignal(signal.SIGTERM) is graceful,
                          signal.getsignal(signal.SIGINT) is signal.default_int_handler]))
        """
        )
    )
    assert out == [True, True]


def test_ctrl_c_at_protobufs_message_module_comes_once_yfinance_is_imported():
    """Ctrl-C there left protobuf's upb module half-initialised: the process
    died of SIGSEGV at exit or in the retried import."""
    done = run_script(
        at_a_module(
            """
        import os, signal, sys
        at_module("google.protobuf.message", lambda: os.kill(os.getpid(), signal.SIGINT))
        try:
            import tavik.markets
            print("not interrupted")
        except KeyboardInterrupt:
            print("interrupted with yfinance", "yfinance" in sys.modules)
        import tavik.markets
        print("retried:", tavik.markets.yf.Ticker.__name__)
        """
        ),
    )
    assert (done.returncode, done.stdout, done.stderr) == (
        0,
        "interrupted with yfinance True\nretried: Ticker\n",
        "",
    )


@pytest.mark.parametrize("requests_by", ["program-first", "program-thread"])
def test_urllib3_filters_that_efinance_and_akshare_add_go_however_urllib3_was_loaded(
    requests_by,
):
    """efinance and akshare call urllib3.disable_warnings() while they load:
    with urllib3 loaded by the program (first, or on a thread meanwhile), the
    call went through code the load had not imported, and its filters stayed:
    an InsecureRequestWarning no longer raised under `-W error`."""
    out = run(
        at_a_module(
            f"""
        import json, threading, warnings
        if {requests_by == "program-first"}:
            import requests
        else:
            def program():
                import requests
            # Before akshare, whose modules and efinance's call urllib3.
            at_module("akshare", lambda: on_a_thread(program))
        import tavik.markets
        import urllib3
        silenced = [f[2].__name__ for f in warnings.filters if f[0] == "ignore"
                    and issubclass(urllib3.exceptions.InsecureRequestWarning, f[2])]
        try:
            warnings.warn("unverified", urllib3.exceptions.InsecureRequestWarning)
            raised = False
        except urllib3.exceptions.InsecureRequestWarning:
            raised = True
        print(json.dumps([silenced, raised]))
        """
        ),
        "-W",
        "error",
    )
    assert out == [[], True]


@pytest.mark.parametrize(
    "at, after, append",
    [
        ("efinance.shared.tickflow_prompt", False, False),
        ("efinance.stock.getter", True, True),
    ],
    ids=["before-efinance-sets-them", "while-efinance-holds-them"],
)
def test_a_program_threads_hook_and_filter_set_during_efinances_import_stay(
    at, after, append
):
    """A program thread's hook was judged by the module that defines it
    (traceback, first loaded by a dependency) and reverted; one set just
    before efinance installs its own was lost; and a program filter equal to
    the one efinance held (not added again by CPython) went out with
    efinance's."""
    out = run(
        at_a_module(
            f"""
        import json, threading, warnings

        def program():
            # Both loaded by the import's dependencies by now.
            import traceback, urllib3
            sys.excepthook = traceback.print_exception
            warnings.simplefilter("ignore", urllib3.exceptions.HTTPWarning, append={append})
        at_module({at!r}, lambda: on_a_thread(program), after={after})
        import tavik.markets
        import traceback, urllib3
        print(json.dumps([
            sys.excepthook is traceback.print_exception,
            [f[0] for f in warnings.filters if f[2] is urllib3.exceptions.HTTPWarning],
        ]))
        """
        )
    )
    assert out == [True, ["ignore"]]


def test_what_the_programs_signal_handlers_set_during_the_import_stays():
    """Handlers of any callable kind run while efinance was imported: a
    partial of warnings.simplefilter had its filter taken out, and an
    object's handler setting a hook from traceback had it reverted."""
    out = run(
        at_a_module(
            """
        import functools, json, os, signal, threading, warnings

        class SetsHook:
            def __call__(self, signum, frame):
                import traceback
                sys.excepthook = traceback.print_exception
        def thread_hook(*a): pass
        class Interrupted:
            def __call__(self, signum, frame):
                threading.excepthook = thread_hook
                warnings.filterwarnings("ignore", message="the program's int")
        # Called with (signum, frame): its line number and `append`.
        signal.signal(signal.SIGUSR1, functools.partial(warnings.simplefilter, "ignore", UserWarning))
        signal.signal(signal.SIGUSR2, SetsHook())
        signal.signal(signal.SIGINT, Interrupted())
        # Ctrl-C, held over until akshare is imported; SIGUSR1 and SIGUSR2
        # while efinance imports, after it has set its excepthook.
        at_module("akshare", lambda: os.kill(os.getpid(), signal.SIGINT))
        def usr():
            signal.raise_signal(signal.SIGUSR1)
            signal.raise_signal(signal.SIGUSR2)
        at_module("efinance.stock.getter", usr)
        import tavik.markets
        import traceback
        print(json.dumps([
            sys.excepthook is traceback.print_exception,
            threading.excepthook is thread_hook,
            [f[1].pattern for f in warnings.filters if f[1] and "program" in f[1].pattern],
            [f[4] == signal.SIGUSR1 for f in warnings.filters if f[2] is UserWarning],
        ]))
        """
        )
    )
    assert out == [True, True, ["the program's int"], [True]]


# Who forks while the module imports its dependencies: a program thread, or
# the program's own code on the importing thread (a SIGALRM handler, an
# import hook run right after efinance has set its excepthook).
FORKERS = {
    "a program thread": 'at_module("akshare", lambda: on_a_thread(fork))',
    "a signal handler": """
        signal.signal(signal.SIGALRM, lambda *args: fork())
        at_module("akshare", lambda: signal.raise_signal(signal.SIGALRM))
        """,
    "an import hook": 'at_module("efinance.shared.tickflow_prompt", fork, after=True)',
}


@pytest.mark.parametrize("forker", FORKERS)
def test_a_child_forked_during_the_import_has_the_programs_signal_handling(forker):
    """A child forked (itself, or through multiprocessing) while the main
    thread imported: Ctrl-C only recorded the signal, the child's own SIGINT
    handler never ran, and the load's stand-ins stayed; forked by the
    importing thread's own program code, efinance's excepthook too."""
    done = run_script(
        at_a_module(
            textwrap.dedent(
                """
        import multiprocessing, os, signal, threading, time, warnings
        real = (signal.signal, signal.getsignal, warnings._add_filter)
        def program_hook(*args): pass
        sys.excepthook = program_hook

        def in_the_child():
            checks = [(signal.signal, signal.getsignal, warnings._add_filter) == real,
                      [f for f in sys.meta_path if getattr(f, "__module__", "") == "tavik.markets"] == [],
                      sys.excepthook is program_hook]
            try:
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(5)
                checks.append("no KeyboardInterrupt")
            except KeyboardInterrupt:
                pass
            ran = []
            signal.signal(signal.SIGINT, lambda *a: ran.append(1))
            os.kill(os.getpid(), signal.SIGINT)
            for _ in range(1000):
                pass
            checks.append(ran == [1])
            return 0 if all(checks) else 1

        exits = []
        def fork():
            pid = os.fork()
            if pid == 0:
                os._exit(in_the_child())
            exits.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
            child = multiprocessing.get_context("fork").Process(
                target=lambda: sys.exit(in_the_child()))
            child.start()
            child.join(30)
            exits.append(child.exitcode)
        """
            )
            + textwrap.dedent(FORKERS[forker])
            + textwrap.dedent(
                """
        import tavik.markets
        print(exits)
        """
            )
        ),
        flags=("-W", "ignore::DeprecationWarning"),
    )
    assert (done.returncode, done.stdout) == (0, "[0, 0]\n"), done.stderr


def test_a_child_forked_by_the_importing_thread_that_goes_on_with_the_import():
    """The child of a SIGALRM handler that returns into the import gets the
    stand-ins back for the dependencies after: efinance's Ctrl-C handler,
    excepthook and filter stay out of it too."""
    done = run_script(
        at_a_module(
            """
        import json, os, signal, time, warnings
        def program_hook(*args): pass
        sys.excepthook = program_hook
        before = list(warnings.filters)
        forked = []
        def fork(*args):
            pid = os.fork()
            forked.append(pid)
            if pid:
                os.waitpid(pid, 0)
        signal.signal(signal.SIGALRM, fork)
        at_module("akshare", lambda: signal.raise_signal(signal.SIGALRM))
        import tavik.markets
        if forked == [0]:
            checks = [signal.getsignal(signal.SIGINT) is signal.default_int_handler,
                      sys.excepthook is program_hook,
                      [f[0] for f in warnings.filters if f not in before and f[0] == "module"],
                      [f for f in sys.meta_path if getattr(f, "__module__", "") == "tavik.markets"] == []]
            try:
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(5)
            except KeyboardInterrupt:
                checks.append(True)
            print(json.dumps(checks), flush=True)
            os._exit(0)
        """
        ),
        flags=("-W", "ignore::DeprecationWarning"),
    )
    assert (done.returncode, done.stdout) == (0, "[true, true, [], true, true]\n"), (
        done.stderr
    )


def test_a_retried_import_registers_its_exit_and_fork_hooks_once():
    """Ctrl-C at yfinance's and then at TA-Lib's import, and a retry after
    each: every attempt registered the server probe's exit and fork hooks
    again, each keeping its failed attempt's namespace alive."""
    out = run(
        at_a_module(
            """
        import gc, json, os, signal, threading
        at_module("yfinance", lambda: os.kill(os.getpid(), signal.SIGINT))
        at_module("talib", lambda: os.kill(os.getpid(), signal.SIGINT))
        interrupted = 0
        while "tavik.markets" not in sys.modules:
            try:
                import tavik.markets as m
            except KeyboardInterrupt:
                interrupted += 1
        gc.collect()
        function = type(m.trigger_immediate_global_probe)
        hooks = sorted(f.__name__ for f in gc.get_objects() if type(f) is function
                       and f.__name__ in ("_stop_probes_at_exit", "_forget_probes_in_child"))
        at_exit = [c.func.__name__ for c in threading._threading_atexits
                   if getattr(c.func, "__name__", "") == "_stop_probes_at_exit"]
        # The fork hook makes the loaded module's admission lock anew.
        with m._GLOBAL_PROBE_LOCK:
            pid = os.fork()
            if pid == 0:
                os._exit(3 if m._GLOBAL_PROBE_LOCK.locked() else 0)
        child = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        print(json.dumps([interrupted, hooks, at_exit, child]))
        """
        )
    )
    assert out == [
        2,
        ["_forget_probes_in_child", "_stop_probes_at_exit"],
        ["_stop_probes_at_exit"],
        0,
    ]


def test_every_lock_of_the_module_is_free_in_a_child_forked_while_a_thread_held_it():
    """A child's first use of any of these waited for ever for the parent's
    thread that held it at the fork."""
    out = run(
        """
        import json, os, threading
        import tavik.markets as m
        etf = m.ETFDownloadFunctionManager()
        bucket = m._MonotonicRateLimiter()
        def locks():
            return {"client": m._mootdx_std_client_lock, "daily": m._daily_manager_lock,
                    "probe": m._GLOBAL_PROBE_LOCK, "names": m.ETF.name_file_lock,
                    "eastmoney": etf._ak_em_lock, "bucket": bucket._lock}
        held, leave = threading.Event(), threading.Event()
        def hold():
            for lock in locks().values():
                lock.acquire()
            held.set()
            leave.wait()
        threading.Thread(target=hold, daemon=True).start()
        held.wait()
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            free = {name: lock.acquire(timeout=5) for name, lock in locks().items()}
            os.write(write, json.dumps(free).encode())
            os._exit(0)
        os.close(write)
        os.waitpid(pid, 0)
        print(os.fdopen(read).read())
        """,
        "-W",
        "ignore::DeprecationWarning",
    )
    assert out == dict.fromkeys(
        ["client", "daily", "probe", "names", "eastmoney", "bucket"], True
    )


@pytest.mark.parametrize(
    "at, made",
    [
        ("numpy.lib._polynomial_impl", "numpy's RankWarning filter"),
        ("efinance.fund.getter", "efinance's excepthook and filters"),
    ],
)
def test_a_child_forked_during_a_dependencys_import_has_none_of_its_changes(at, made):
    """A program thread forked while a dependency was being imported: the
    child kept what that import had changed so far, which the parent takes
    out once the import has finished."""
    out = run(
        at_a_module(
            f"""
        import json, os, warnings
        def program_hook(*args): pass
        sys.excepthook = program_hook
        before = list(warnings.filters)
        seen = []
        def fork():
            read, write = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.write(write, json.dumps([
                    sys.excepthook is program_hook,
                    [str(f) for f in warnings.filters if f not in before],
                ]).encode())
                os._exit(0)
            os.close(write)
            os.waitpid(pid, 0)
            with os.fdopen(read) as child:
                seen.append(json.load(child))
            # The parent has them at that moment.
            seen.append(sys.excepthook is program_hook and warnings.filters == before)
        at_module({at!r}, lambda: on_a_thread(fork), after=True)
        import tavik.markets
        print(json.dumps(seen))
        """
        ),
        "-W",
        "ignore::DeprecationWarning",
    )
    assert out == [[True, []], False], made


def test_the_import_keeps_the_programs_siginterrupt():
    """signal.siginterrupt(SIGINT, False) before the import: the import put
    the program's handler back through signal.signal, which drops the
    flag, and a blocking read(2) hit by Ctrl-C failed with EINTR."""
    out = run(
        """
        import ctypes, errno, json, os, signal, threading, time
        got = []
        signal.signal(signal.SIGINT, lambda *args: got.append(1))
        signal.siginterrupt(signal.SIGINT, False)
        import tavik.markets
        libc = ctypes.CDLL(None, use_errno=True)
        read, write = os.pipe()
        main = threading.get_native_id()

        def poke():
            # Once the main thread waits in read(2) (system call 0 on x86-64):
            # Ctrl-C, and once the kernel has delivered it, a byte to read.
            while not open(f"/proc/self/task/{main}/syscall").read().startswith("0 "):
                time.sleep(0.01)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            while True:
                status = open(f"/proc/self/task/{main}/status").read()
                pending = int(status.split("SigPnd:")[1].split()[0], 16)
                if not pending & 1 << (signal.SIGINT - 1):
                    break
                time.sleep(0.01)
            os.write(write, b"x")

        poker = threading.Thread(target=poke)
        poker.start()
        buffer = ctypes.create_string_buffer(1)
        n = libc.read(read, buffer, 1)
        failed = errno.errorcode.get(ctypes.get_errno()) if n < 0 else None
        poker.join()
        print(json.dumps([n, failed, got]))
        """
    )
    assert out == [1, None, [1]]


@pytest.mark.parametrize("disposition", ["ignored", "c-handler"])
def test_a_sigint_set_outside_python_stays_as_it_was(disposition):
    """C code ignored SIGINT after Python started (Python's getsignal still
    answers its default handler): the import put Python's handler back at
    the system level, and Ctrl-C raised KeyboardInterrupt again."""
    out = run(
        f"""
        import ctypes, json, os, signal, time
        libc = ctypes.CDLL(None)
        libc.signal.restype = ctypes.c_void_p
        libc.signal.argtypes = [ctypes.c_int, ctypes.c_void_p]
        # A C handler that does nothing that matters: getpid.
        handler = (1 if {disposition == "ignored"}  # SIG_IGN
                   else ctypes.cast(libc.getpid, ctypes.c_void_p).value)
        libc.signal(signal.SIGINT, handler)
        import tavik.markets
        kept = libc.signal(signal.SIGINT, handler) == handler
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.2)
            interrupted = False
        except KeyboardInterrupt:
            interrupted = True
        print(json.dumps([kept, interrupted, signal.getsignal(signal.SIGINT) is signal.default_int_handler]))
        """,
    )
    assert out == [True, False, True]


def test_a_held_over_ctrl_c_never_replaces_a_programs_system_exit():
    """Ctrl-C during akshare's import, then SIGTERM, whose handler ends the
    program with status 143: the held-over KeyboardInterrupt replaced the
    SystemExit, and a program that takes KeyboardInterrupt as "cancel" ran
    on with status 0."""
    done = run_script(
        at_a_module(
            """
        import os, signal

        def terminate(*a):
            raise SystemExit(143)
        signal.signal(signal.SIGTERM, terminate)
        def ctrl_c_then_sigterm():
            os.kill(os.getpid(), signal.SIGINT)
            os.kill(os.getpid(), signal.SIGTERM)
        at_module("akshare", ctrl_c_then_sigterm)
        try:
            import tavik.markets
            print("loaded")
        except KeyboardInterrupt:
            print("cancelled")
        """
        ),
    )
    assert (done.returncode, done.stdout) == (143, ""), done.stderr


def test_the_finder_comes_out_when_the_program_rebinds_meta_path_meanwhile():
    out = run(
        at_a_module(
            """
        import json, threading

        class Program:
            @staticmethod
            def find_spec(fullname, path, target=None):
                return None
        def rebind():
            sys.meta_path = [Program] + sys.meta_path
        at_module("akshare", lambda: on_a_thread(rebind))
        import tavik.markets
        print(json.dumps([getattr(f, "__module__", None) for f in sys.meta_path
                          if f is Program or getattr(f, "__module__", None) == "tavik.markets"]))
        """
        )
    )
    assert out == ["__main__"]
