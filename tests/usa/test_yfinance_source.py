"""The records yfinance logs itself during the module's Yahoo download, with
logging not set up, in a process of its own: yfinance's logger has no handler,
so its warnings and errors go where Python's last-resort handler sends them
(standard error), until the program quiets that logger."""

import json
import pathlib

import pytest
from fixtures.script import run_script

TESTS = str(pathlib.Path(__file__).resolve().parents[1])

# Yahoo unreachable, as on a machine without a network: every request of
# yfinance's session fails with the error curl gives then. The records that
# reach the last-resort handler are printed as (logger, level, message), the
# message's first line only (the module's record carries the traceback).
OFFLINE_DOWNLOAD = """
    import json, logging, sys, tempfile

    sys.path.insert(0, sys.argv[1])
    import tavik.markets as m
    import yfinance._http
    from curl_cffi.requests.exceptions import ConnectionError
    from fixtures.yahoo import use_cache_dir

    def unreachable(session, method, url, **kwargs):
        raise ConnectionError(
            "Failed to perform, curl: (7) Couldn't connect to server."
        )

    yfinance._http.requests.Session.request = unreachable
    use_cache_dir(setattr, m, tempfile.mkdtemp())
    if sys.argv[2] == "quieted":
        logging.getLogger("yfinance").setLevel(logging.CRITICAL)

    class Seen(logging.Handler):
        def emit(self, record):
            seen.append(
                (record.name, record.levelname, record.getMessage().splitlines()[0])
            )

    seen = []
    logging.lastResort = Seen(logging.WARNING)
    try:
        m.USA(m.DownloadProvider.YFINANCE).get_k_data("AAPL", "2024-02-26", "2024-02-29")
    except RuntimeError:
        pass
    print(json.dumps(sorted(set(map(tuple, seen)))))
"""

UNREACHABLE = "Failed to perform, curl: (7) Couldn't connect to server."
OWN = [
    "tavik.markets",
    "ERROR",
    f"[yfinance] yfinance download failed for 'AAPL': ConnectionError: {UNREACHABLE}",
]
YFINANCES = [
    ["yfinance", "ERROR", f"Failed to get ticker 'AAPL' reason: {UNREACHABLE}"],
    [
        "yfinance",
        "WARNING",
        "Cookie fetch from fc.yahoo.com failed (ConnectionError), continuing without it",
    ],
    [
        "yfinance",
        "WARNING",
        "Cookie/crumb fetch failed (ConnectionError), continuing without crumb",
    ],
]


@pytest.mark.parametrize(
    ("program", "records"),
    [("as is", [OWN, *YFINANCES]), ("quieted", [OWN])],
)
def test_yfinances_own_records_reach_standard_error_until_its_logger_is_quieted(
    program, records
):
    proc = run_script(OFFLINE_DOWNLOAD, TESTS, program)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
    assert json.loads(proc.stdout) == records
