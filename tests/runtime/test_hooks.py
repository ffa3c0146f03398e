"""ProcessHooks: what an outside package installs of its own while it is
imported (signal handlers, exception hooks, warnings filters) is taken out
when its import has finished, what the program sets meanwhile stays, and
Ctrl-C comes once the package is fully imported."""

import importlib
import json
import signal
import sys
import textwrap
import threading
import warnings

import _tavik_rt_probe as probe
import pytest
from fixtures.script import run_script


@pytest.fixture
def package(tmp_path, monkeypatch):
    """Writes a module of an outside package; answers the callable that
    imports it, as the load does."""
    monkeypatch.syspath_prepend(str(tmp_path))
    names = []

    def write(name, code):
        (tmp_path / f"{name}.py").write_text(textwrap.dedent(code))
        names.append(name)
        return lambda: importlib.import_module(name)

    yield write
    for name in names:
        sys.modules.pop(name, None)


def handler(*args):
    pass


def program_hook(*args):
    pass


def process_state():
    return {
        "sigint": signal.getsignal(signal.SIGINT),
        "sigterm": signal.getsignal(signal.SIGTERM),
        "excepthook": sys.excepthook,
        "threading": threading.excepthook,
        "unraisable": sys.unraisablehook,
        "signal": signal.signal,
        "getsignal": signal.getsignal,
        "add_filter": warnings._add_filter,
        "meta_path": list(sys.meta_path),
    }


# What the packages written by the tests change while they are imported.
OWN = {
    "filters": [
        ("own_maker", "module", "", "builtins:Warning", ""),
        ("own_maker", "ignore", "the program's", "builtins:Warning", ""),
        ("uses_tool", "ignore", "", "shared_tool:ToolWarning", ""),
    ],
    "handlers": [
        ("own_maker", signal.SIGINT, "own_maker:own"),
        ("own_maker", signal.SIGTERM, "own_maker:own"),
    ],
    "hooks": [
        ("own_maker", "sys:excepthook", "own", "original_excepthook"),
        ("own_maker", "threading:excepthook", "own", "original_threading"),
        ("own_maker", "sys:unraisablehook", "own", "original_unraisable"),
    ],
    "lookups": [("looks_for_ipython", "IPython")],
}

OWN_MAKER = """
    import signal, sys, threading, warnings

    def own(*args):
        pass

    answered = signal.signal(signal.SIGINT, own)
    live = signal.getsignal(signal.SIGINT)
    kept = signal.signal  # under a name of its own
    signal.signal(signal.SIGTERM, own)
    worker_error = []
    def on_worker():
        try:
            signal.signal(signal.SIGINT, own)
        except ValueError as e:
            worker_error.append(e)
    worker = threading.Thread(target=on_worker)
    worker.start()
    worker.join()
    original_excepthook, original_threading = sys.excepthook, threading.excepthook
    original_unraisable = sys.unraisablehook
    sys.excepthook = threading.excepthook = sys.unraisablehook = own
    warnings.filterwarnings("module")
    # Equal to the program's: moves it to the front while it lasts.
    warnings.filterwarnings("ignore", message="the program's")
    """


@pytest.mark.parametrize("ending", [None, LookupError])
def test_a_packages_own_changes_are_taken_out_when_its_import_ends(package, ending):
    warnings.filterwarnings("ignore", message="the program's")
    programs_filter = warnings.filters[0]
    package("own_maker", OWN_MAKER)
    imported = package(
        "own_changes",
        f"""
        import own_maker
        if {ending and ending.__name__}:
            raise {ending and ending.__name__}
        """,
    )
    before = process_state()
    filters = list(warnings.filters)
    if ending:
        with pytest.raises(ending):
            probe.within_process_hooks([imported], OWN)
    else:
        probe.within_process_hooks([imported], OWN)

    assert process_state() == before
    assert warnings.filters == filters
    assert warnings.filters[filters.index(programs_filter)] is programs_filter
    seen = sys.modules["own_maker"]
    assert seen.answered is seen.live is before["sigint"]
    # Off the main thread signal.signal refuses, as it always does.
    assert isinstance(seen.worker_error[0], ValueError)
    # Kept past the import, the function installs handlers again.
    try:
        seen.kept(signal.SIGTERM, handler)
        assert signal.getsignal(signal.SIGTERM) is handler
    finally:
        signal.signal(signal.SIGTERM, before["sigterm"])


def test_what_the_program_sets_during_the_load_stays_over_a_packages_own(package):
    """The program's code (here called between two packages' imports, as a
    handler of its own or another thread would run it) installs for real; a
    package installing its own over it afterwards leaves it in place."""

    def program():
        signal.signal(signal.SIGTERM, handler)
        sys.excepthook = threading.excepthook = program_hook
        warnings.filterwarnings("ignore", message="the program's, meanwhile")

    over = package("own_maker", OWN_MAKER)
    before = process_state()
    filters = list(warnings.filters)
    try:
        probe.within_process_hooks([program, over], OWN)
        assert signal.getsignal(signal.SIGTERM) is handler
        assert signal.getsignal(signal.SIGINT) is before["sigint"]
        assert sys.excepthook is threading.excepthook is program_hook
        assert warnings.filters[1:] == filters
        assert warnings.filters[0][1].pattern == "the program's, meanwhile"
    finally:
        signal.signal(signal.SIGTERM, before["sigterm"])
        sys.excepthook, threading.excepthook = before["excepthook"], before["threading"]
        warnings.filters[:] = filters
        warnings._filters_mutated()


class ToolWarning(UserWarning):
    pass


@pytest.mark.parametrize("append", [False, True])
def test_who_made_a_change_decides_whose_it_is(package, monkeypatch, append):
    """A package's filter made through a function of a module loaded before
    it goes; what the program does meanwhile stays: a program thread's
    filter equal to the package's (CPython puts it in the package's place,
    or does not add it when appended), its hook set just before the package
    installs its own, and, on the loading thread, code of its own that
    changes what the table does not list."""
    tool = type(sys)("shared_tool")
    tool.ToolWarning = ToolWarning
    tool.disable = lambda: warnings.simplefilter("ignore", ToolWarning)
    monkeypatch.setitem(sys.modules, "shared_tool", tool)

    def on_a_thread(action):
        worker = threading.Thread(target=action)
        worker.start()
        worker.join()

    def programs_hook():
        sys.excepthook = program_hook

    def programs_filter():
        warnings.simplefilter("ignore", ToolWarning, append=append)

    def programs_code():
        warnings.filterwarnings(
            "ignore", message="the program's, on the loading thread"
        )
        threading.excepthook = program_hook

    monkeypatch.setattr(
        sys,
        "program",
        {
            "hook": lambda: on_a_thread(programs_hook),
            "filter": lambda: on_a_thread(programs_filter),
            "code": programs_code,
        },
        raising=False,
    )
    maker = package(
        "own_maker", 'import sys\nsys.program["hook"]()\n' + textwrap.dedent(OWN_MAKER)
    )
    uses_tool = package(
        "uses_tool",
        """
        import shared_tool, sys
        shared_tool.disable()
        sys.program["filter"]()
        sys.program["code"]()
        """,
    )
    before = process_state()
    filters = list(warnings.filters)
    try:
        probe.within_process_hooks([maker, uses_tool], OWN)
        assert sys.excepthook is threading.excepthook is program_hook
        added = [f for f in warnings.filters if f not in filters]
        assert sorted(
            (f[0], f[1] and f[1].pattern or "", f[2].__name__) for f in added
        ) == [
            ("ignore", "", "ToolWarning"),
            ("ignore", "the program's, on the loading thread", "Warning"),
        ]
    finally:
        sys.excepthook, threading.excepthook = before["excepthook"], before["threading"]
        warnings.filters[:] = filters
        warnings._filters_mutated()


def test_what_a_program_threads_import_changes_meanwhile_is_the_programs(
    package, monkeypatch
):
    hook_maker = package(
        "hook_maker",
        """
        import sys
        def own(*args):
            pass
        original_excepthook = sys.excepthook
        sys.excepthook = own
        """,
    )
    loaded = package(
        "imports_on_a_thread",
        """
        import sys, threading
        worker = threading.Thread(target=sys.program)
        worker.start()
        worker.join()
        """,
    )
    changes = {
        "hooks": [("hook_maker", "sys:excepthook", "own", "original_excepthook")]
    }
    monkeypatch.setattr(sys, "program", hook_maker, raising=False)
    monkeypatch.setattr(sys, "excepthook", sys.excepthook)
    probe.within_process_hooks([loaded], changes)
    assert sys.excepthook is sys.modules["hook_maker"].own


def counted(*args):
    counted.calls.append(args[0])


@pytest.mark.parametrize(
    "sigint, interrupted, calls",
    [
        (signal.default_int_handler, True, 0),
        (counted, False, 1),
        (signal.SIG_IGN, False, 0),
    ],
    ids=["default", "programs-own", "ignored"],
)
def test_ctrl_c_during_a_packages_import_comes_once_it_has_finished(
    package, sigint, interrupted, calls
):
    imported = package(
        "interrupted_midway",
        """
        import os, signal
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(1000):
            pass  # where Python would raise it
        finished = True
        """,
    )
    counted.calls = []
    old = signal.signal(signal.SIGINT, sigint)
    try:
        if interrupted:
            with pytest.raises(KeyboardInterrupt):
                probe.within_process_hooks([imported])
        else:
            probe.within_process_hooks([imported])
        assert signal.getsignal(signal.SIGINT) is sigint
    finally:
        signal.signal(signal.SIGINT, old)
    assert sys.modules["interrupted_midway"].finished
    assert counted.calls == [signal.SIGINT] * calls


def test_a_held_over_ctrl_c_never_replaces_an_exception_on_its_way(package):
    """The program's SIGTERM handler ends it while Ctrl-C is held over: the
    SystemExit goes on, and the KeyboardInterrupt is dropped."""
    imported = package(
        "terminated_midway",
        """
        import os, signal
        os.kill(os.getpid(), signal.SIGINT)
        os.kill(os.getpid(), signal.SIGTERM)
        for _ in range(1000):
            pass  # where Python runs the SIGTERM handler
        """,
    )

    def terminate(*args):
        raise SystemExit(143)

    old = signal.signal(signal.SIGTERM, terminate)
    old_sigint = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(SystemExit) as ended:
            probe.within_process_hooks([imported])
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    except KeyboardInterrupt:
        # Escaping, it would end the whole test run rather than fail here.
        pytest.fail("the held-over Ctrl-C replaced the SystemExit")
    finally:
        signal.signal(signal.SIGINT, old_sigint)
        signal.signal(signal.SIGTERM, old)
    assert ended.value.code == 143


# KeyboardInterrupt raised at the `moment`-th Python-level call of a load that
# imports one package which looks for IPython, for each moment in turn until
# one load runs through: each leaves the process as it found it.
INTERRUPT_AT_EACH_STEP = """
    import importlib, json, pathlib, signal, sys, tempfile, threading, warnings
    import _tavik_rt_probe as probe

    folder = pathlib.Path(tempfile.mkdtemp())
    (folder / "looks_for_ipython.py").write_text(
        "try:\\n    import IPython\\nexcept ImportError:\\n    pass\\n")
    sys.path.insert(0, str(folder))

    def state():
        return [signal.signal, signal.getsignal, warnings._add_filter, list(sys.meta_path),
                signal.getsignal(signal.SIGINT), sys.excepthook, len(warnings.filters)]

    before = state()
    moment, interrupted = 0, []
    while True:
        moment += 1
        calls = 0
        def profile(frame, event, arg):
            global calls
            if event in ("call", "c_call"):
                calls += 1
                if calls == moment:
                    raise KeyboardInterrupt
        sys.modules.pop("looks_for_ipython", None)
        sys.setprofile(profile)
        try:
            probe.within_process_hooks([lambda: importlib.import_module("looks_for_ipython")],
                                       {"lookups": [("looks_for_ipython", "IPython")]})
        except KeyboardInterrupt:
            interrupted.append(moment)
        finally:
            sys.setprofile(None)
        if state() != before or "IPython" in sys.modules:
            print(json.dumps(["left behind at", moment]))
            break
        if not interrupted or interrupted[-1] != moment:
            print(json.dumps(["ran through after", len(interrupted)]))
            break
    import IPython
"""


def test_a_keyboard_interrupt_at_any_step_of_the_load_leaves_nothing_behind():
    """The load kept IPython out with a None entry in sys.modules, then called
    Python before its removal was in place: a KeyboardInterrupt there left
    IPython unimportable for good."""
    done = run_script(INTERRUPT_AT_EACH_STEP)
    assert done.returncode == 0, done.stderr
    verdict, moments = json.loads(done.stdout.splitlines()[-1])
    assert verdict == "ran through after" and moments > 3, done.stdout
