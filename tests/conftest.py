"""Shared fixtures. Every test runs without the internet: a connection to any
address outside the loopback range is refused and fails the test. The run
keeps away from the machine's home and temporary directories."""

import ipaddress
import logging
import os
import shutil
import socket
import tempfile

import pytest

# Settings the outside packages and the module read from the machine: the
# home and XDG directories (mootdx2 writes ~/.mootdx2 when it is imported and
# caches its adjustment factors there; yfinance fixes its cache directory when
# it is imported; requests reads ~/.netrc), the temporary directory
# (fear_and_greed opens an HTTP cache there when imported) and the variables
# that choose servers, keys and data directories. They point into one fresh
# directory made before any of these packages is imported, so that a run
# neither reads nor writes what another run or the user left behind;
# subprocesses inherit it. It is removed when the run ends.
_RUN_ROOT = tempfile.mkdtemp(prefix="tavik-tests-")
_INHERITED_PREFIXES = ("TAVIK_", "MOOTDX", "TDX_", "TIINGO_", "LONGPORT_", "YF_")


def _isolate_run():
    for name in [n for n in os.environ if n.startswith(_INHERITED_PREFIXES)]:
        del os.environ[name]
    home = os.path.join(_RUN_ROOT, "home")
    places = {
        "HOME": home,
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
        "XDG_RUNTIME_DIR": os.path.join(_RUN_ROOT, "run"),
        "TMPDIR": os.path.join(_RUN_ROOT, "tmp"),
        "TAVIK_CENTER": os.path.join(_RUN_ROOT, "center"),
        "TAVIK_DATA_DIR": os.path.join(_RUN_ROOT, "data"),
    }
    for name, path in places.items():
        os.makedirs(path, mode=0o700, exist_ok=True)
        os.environ[name] = path
    # gettempdir() may have been answered before the variable changed.
    tempfile.tempdir = None


_isolate_run()


def _ctrl_c_as_a_terminal_gives_it():
    """A run started in the background (`make test &`, a CI runner) may have
    SIGINT ignored or blocked, and every process a test starts would inherit
    that: its interpreter would then install no KeyboardInterrupt handler.
    The run's own SIGINT is put as a terminal session has it, so that the
    processes the tests start see Ctrl-C as a user's program does."""
    import signal

    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    if signal.getsignal(signal.SIGINT) in (signal.SIG_IGN, signal.SIG_DFL):
        signal.signal(signal.SIGINT, signal.default_int_handler)


_ctrl_c_as_a_terminal_gives_it()

# Imported here, rather than inside whichever test first asks for it: pytest
# runs each test on a copy of the warning filters, and the module's own
# ResourceWarning filters installed during a test would be gone after it.
import tavik.markets

# pandas 3 announces what pandas 4 removes with Pandas4Warning, a
# DeprecationWarning, which pyproject.toml turns into errors. The module itself
# raises none; these outside packages do, from their own calls, and an error
# there would fail their download before the module saw its answer.
_OWN_PANDAS4_CALLS = {
    # DataFrame.rename, reset_index and set_index with inplace=True in the
    # history and quote functions the sources call; a merge of date indexes in
    # stock_hk_daily.
    "akshare": "inplace=True and date-index merges",
    # rename(..., inplace=True) in efinance.stock.getter.
    "efinance": "inplace=True",
}


def pytest_configure(config):
    import pandas.errors

    if not hasattr(pandas.errors, "Pandas4Warning"):
        return
    for module in _OWN_PANDAS4_CALLS:
        config.addinivalue_line(
            "filterwarnings", rf"ignore::pandas.errors.Pandas4Warning:{module}\."
        )


def pytest_unconfigure(config):
    shutil.rmtree(_RUN_ROOT, ignore_errors=True)


def pytest_terminal_summary(terminalreporter, config):
    # The order is random; the seed replays it (also under -q, which hides the header).
    seed = getattr(config.option, "randomly_seed", None)
    if seed is not None:
        terminalreporter.write_line(f"Using --randomly-seed={seed}")


_blocked = []
_real_connect = socket.socket.connect
_real_connect_ex = socket.socket.connect_ex
_real_getaddrinfo = socket.getaddrinfo


def _is_loopback(host):
    if host in ("localhost", "", None):
        return True
    try:
        return ipaddress.ip_address(host.split("%")[0]).is_loopback
    except ValueError:
        return False


def _check(address):
    if isinstance(address, tuple) and address:
        host = address[0]
        if not _is_loopback(host):
            _blocked.append(address)
            raise OSError(f"test network guard: connection to {address!r} refused")


def _guarded_connect(self, address):
    if self.family in (socket.AF_INET, socket.AF_INET6):
        _check(address)
    return _real_connect(self, address)


def _guarded_connect_ex(self, address):
    if self.family in (socket.AF_INET, socket.AF_INET6):
        _check(address)
    return _real_connect_ex(self, address)


def _guarded_getaddrinfo(host, *args, **kwargs):
    name = host.decode() if isinstance(host, bytes) else host
    if not _is_loopback(name):
        _blocked.append((name,))
        raise socket.gaierror(
            socket.EAI_NONAME, f"test network guard: lookup of {name!r} refused"
        )
    return _real_getaddrinfo(host, *args, **kwargs)


socket.socket.connect = _guarded_connect
socket.socket.connect_ex = _guarded_connect_ex
socket.getaddrinfo = _guarded_getaddrinfo


@pytest.fixture(autouse=True)
def _no_internet():
    _blocked.clear()
    yield
    if _blocked:
        attempts = list(_blocked)
        _blocked.clear()
        pytest.fail(f"test tried to reach the network: {attempts!r}")


@pytest.fixture
def logs(caplog):
    """The messages logged on "tavik.markets" (at all levels), optionally of one level."""
    caplog.set_level(logging.DEBUG, logger="tavik.markets")

    def messages(level=None):
        return [
            r.getMessage()
            for r in caplog.records
            if r.name == "tavik.markets" and (level is None or r.levelno == level)
        ]

    return messages


@pytest.fixture
def backoffs(monkeypatch, markets):
    """The back-offs the module records, as the argument tuples of its
    `record_provider_backoff` calls; none of them is waited for."""
    recorded = []
    monkeypatch.setattr(
        markets, "record_provider_backoff", lambda *args: recorded.append(args)
    )
    return recorded


@pytest.fixture(scope="session")
def markets():

    return tavik.markets


@pytest.fixture(autouse=True)
def _isolated(monkeypatch, tmp_path_factory):
    """Each test gets its own data directory and failure-cache directory, and
    requests are not spaced."""
    from tavik import core

    env = tmp_path_factory.mktemp("env")
    monkeypatch.setenv("TAVIK_DATA_DIR", str(env / "data"))
    monkeypatch.setenv("TAVIK_CENTER", str(env / "center"))
    (env / "center").mkdir()
    monkeypatch.setattr(core.global_pacer, "min_interval", 0.0)
    core.global_pacer.reset()
    yield
    core.global_pacer.reset()


# Fakes of the TDX client library (quote client, server pings, daily-data
# manager, local reader) with a fake wall clock; see tests/fixtures/tdx.py.
# Canned HTTP under the real outside packages (tests/fixtures/canned_http.py).
from fixtures.canned_http import canned_http  # noqa: F401

# A FIFO, another user's file, a link or a folder planted at a path the module
# reads back, or a FIFO swapped in there once the module has checked the file
# (tests/fixtures/foreign.py).
from fixtures.foreign import fifo_swap, plant  # noqa: F401

# The host's time zone switched for one test, per zone of HOST_ZONES.
from fixtures.host_zone import host_zone, market_host  # noqa: F401

# LongPort's quote context, answering as the service does (tests/fixtures/longport.py).
from fixtures.longport import longport_service  # noqa: F401

# tavik.core's local store of daily bars (tests/fixtures/ohlc_store.py).
from fixtures.ohlc_store import store  # noqa: F401

# The module's default index sources over markets that move with a clock
# (tests/fixtures/sim_sessions.py).
from fixtures.sim_sessions import moving_market  # noqa: F401
from fixtures.tdx import fake_clock, mootdx_settings, tdx  # noqa: F401

# mootdx2's own quote client over a faked connection (tests/fixtures/tdx_wire.py),
# and yfinance's own Ticker with canned history frames (tests/fixtures/yahoo.py).
from fixtures.tdx_wire import tdx_wire  # noqa: F401
from fixtures.yahoo import yahoo, yahoo_chart  # noqa: F401


# The loopback market simulator (tests/fixtures/simulator.py), one for the
# whole run. The simulator itself needs no pytest: the demo runs it too.
@pytest.fixture(scope="session")
def _market_simulator_server():
    from fixtures.simulator import MarketSimulator

    with MarketSimulator() as sim:
        yield sim


@pytest.fixture
def market_simulator(_market_simulator_server):
    """The running simulator, with no requests recorded and no faults queued."""
    _market_simulator_server.reset()
    yield _market_simulator_server
    _market_simulator_server.reset()
