"""Every file the module reads, as a user who may not open it meets it in a
folder shared as /tmp is: another user's file of mode 0600 and the user's
own file of mode 0000 at every path, on every road that reads it. Each is no
file, with a warning naming it: the call answers from its source; the
user's own file is replaced at the next write, another user's left as it
is. One process sets the files up as root, then goes down the roads as
nobody (tests/fixtures/other_users.py)."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest
from fixtures import other_users

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0, reason="another user's file needs root to be made"
)

# What each road gives in both cases: the sources' answers.
ANSWERED = {
    "AStockDownloadFunctionManager automatic": "mootdx",
    "AStockDownloadFunctionManager named": "mootdx",
    "HKDownloadFunctionManager automatic": "tencent",
    "USADownloadFunctionManager automatic": "tiingo",
    "ETFDownloadFunctionManager automatic": "mootdx",
    "clear_mootdx_failure_caches": None,
    "CSI300 list": ["sh.600000", "sz.000001"],
    "STAR50 list": ["sh.688001", "sh.688981"],
    "HKG list": ["hk.00700", "hk.00005"],
    "day cache": None,
    "day cache stored": None,
    "raw history": "b",
}
STORED = {"data": [{"名称": "深证成指"}]}
# What each road gives then: nothing of the file read, nothing written over
# another user's file; the user's own file replaced, and read back.
OUTCOMES = {
    "other": {
        **{f"{m} records a failure": True for m in other_users.MARKETS},
        **{f"{m} list again": ANSWERED[f"{m} list"] for m in other_users.LISTS},
        "lists downloaded": 6,
        "YAML export": 7,
        "day cache again": None,
        "raw history again": "RuntimeError: the provider was asked: the stored file was not read",
    },
    "own": {
        **{f"{m} records a failure": False for m in other_users.MARKETS},
        **{f"{m} list again": ANSWERED[f"{m} list"] for m in other_users.LISTS},
        "lists downloaded": 3,
        "YAML export": 3,
        "day cache again": STORED,
        "raw history again": "b",
    },
}
REASONS = {
    "other": "it is a file owned by uid 0; a cache file is read only when it is a "
    "regular file owned by this user",
    "own": "this user may not open it (Permission denied)",
}


def folders_to(folder):
    """`folder` and each folder on the way to it."""
    folder = os.path.abspath(folder)
    while True:
        yield folder
        if folder == os.path.dirname(folder):
            return
        folder = os.path.dirname(folder)


@pytest.fixture(scope="module")
def report():
    # Beside the run's own folder, which only root may enter.
    run_root = os.path.dirname(tempfile.gettempdir())
    shared = os.path.dirname(run_root)
    if any(not os.stat(folder).st_mode & stat.S_IXOTH for folder in folders_to(shared)):
        pytest.skip(f"{shared} is closed to other users")
    scratch = tempfile.mkdtemp(prefix="tavik-other-users-", dir=shared)
    os.chmod(scratch, 0o755)
    try:
        proc = subprocess.run(
            [sys.executable, other_users.__file__, os.path.join(scratch, "run")],
            capture_output=True,
            text=True,
            timeout=300,
            check=False,
        )
        assert proc.returncode == 0, proc.stderr
        report = json.loads(proc.stdout.splitlines()[-1])
        report["after"] = {
            case: {
                path: other_users.file_state(os.path.join(scratch, "run", case, path))
                for path in report["before"][case]
            }
            for case in ("other", "own")
        }
        report["scratch"] = os.path.join(scratch, "run")
        yield report
    finally:
        shutil.rmtree(scratch)


@pytest.mark.parametrize("case", ["other", "own"])
def test_every_road_answers_from_its_source_and_reads_no_file_it_may_not_open(
    report, case
):
    assert report["uid"] == other_users.NOBODY
    assert report[case] == {**ANSWERED, **OUTCOMES[case]}


def test_another_user_s_files_are_left_as_they_are(report):
    assert report["after"]["other"] == report["before"]["other"]
    assert {tuple(state[:2]) for state in report["after"]["other"].values()} == {
        (0, 0o600)
    }


def test_the_user_s_own_unreadable_files_are_replaced_at_the_next_write(report):
    for path, (uid, mode, digest) in report["after"]["own"].items():
        assert (uid, mode) == (other_users.NOBODY, 0o600), path
        assert digest != report["before"]["own"][path][2], path


@pytest.mark.parametrize("case", ["other", "own"])
def test_each_file_not_read_is_named_once(report, case):
    # Another user's digest files are never reached: the list beside them
    # is refused first, and nothing is written.
    paths = [
        path
        for path in report["before"][case]
        if case == "own" or not path.endswith(".digest")
    ]
    folder = os.path.join(report["scratch"], case)
    named = [
        w for w in report["warnings"] if w.startswith(f"Not reading {folder}{os.sep}")
    ]
    assert named == [
        f"Not reading {os.path.join(folder, path)}: {REASONS[case]}" for path in paths
    ]
