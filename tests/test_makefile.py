"""The Makefile's set-up decisions, taken by make itself in a copy of the
checkout's Makefile (`make -n` prints what it would run)."""

import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


def checkout(where):
    """A folder holding the Makefile and the files its rules start from."""
    where.mkdir(parents=True)
    shutil.copy(ROOT / "Makefile", where)
    for name in ("requirements.lock", "requirements-pandas3.lock", "CMakeLists.txt"):
        (where / name).touch()
    return where


# What a make that runs this suite hands down, and the interpreter a user may
# have named: the make here starts as a user's would.
HANDED_DOWN = ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PYTHON312")


def make(where, *args, env=None):
    inherited = {k: v for k, v in os.environ.items() if k not in HANDED_DOWN}
    return subprocess.run(
        ["make", "--no-print-directory", *args],
        cwd=where,
        env={**inherited, **(env or {})},
        capture_output=True,
        text=True,
        check=False,
    )


def set_up(where, venv_made_at=None):
    """`where` as set-up leaves it: the virtual environment (made at
    `venv_made_at`, here by default) and its packages' stamp."""
    bin_dir = where / ".venv" / "bin"
    bin_dir.mkdir(parents=True)
    (bin_dir / "python").touch()
    made_at = venv_made_at or where
    (where / ".venv" / "pyvenv.cfg").write_text(
        f"home = /usr/bin\ncommand = /usr/bin/python3.12 -m venv {made_at}/.venv\n"
    )
    stamps = where / ".stamps"
    stamps.mkdir()
    (stamps / "deps").touch()
    later = time.time() + 5
    os.utime(stamps / "deps", (later, later))
    return bin_dir


@pytest.mark.parametrize(
    "char, said",
    [
        (":", 'a ":"'),
        (";", 'a ";"'),
        ("\\", 'a "\\" or a double quote'),
        ('"', 'a "\\" or a double quote'),
        ("$", 'a "$" or a backquote'),
        ("`", 'a "$" or a backquote'),
        ("\t", "a control character"),
        ("\n", "a control character"),
        ("\x01", "a control character"),
        ("\x7f", "a control character"),
        ("|", 'a "|", which ends a path in the build files of ninja'),
        ("[", 'a "[" or "]"'),
        ("]", 'a "[" or "]"'),
        ("?", 'a "?", which CMake leaves unquoted'),
    ],
)
def test_a_path_no_tool_takes_is_refused_by_name_before_any_step(tmp_path, char, said):
    where = checkout(tmp_path / f"a{char}b" / "clone")
    for target in ("test", "demo", "sanitize", "pytest"):
        result = make(where, "-n", target)
        assert result.returncode == 2
        assert result.stdout == ""
        assert "The checkout's path" in result.stderr
        assert f"holds {said}" in result.stderr
    assert make(where, "-n", "clean").returncode == 0


@pytest.mark.parametrize("char", ["'", "&", "(", ")", "<", ">", "*", " ", "#", "%"])
def test_a_path_the_build_takes_goes_through_to_the_build(tmp_path, char):
    where = checkout(tmp_path / f"a{char}b" / "clone")
    result = make(where, "-n", "test")
    assert result.returncode == 0, result.stderr
    assert "holds" not in result.stderr
    assert "-DCMAKE_BUILD_TYPE=Release" in result.stdout


def test_an_empty_python312_is_looked_for_as_an_unset_one(tmp_path):
    where = checkout(tmp_path / "clone")
    # At least one CPython 3.12 where the Makefile looks for one.
    found = tmp_path / "bin"
    found.mkdir()
    (found / "python3.12").symlink_to(sys._base_executable)
    env = {"PATH": f"{found}:/usr/bin:/bin"}
    looked_up = make(where, "-n", ".venv/bin/python", env=env)
    venv_line = [line for line in looked_up.stdout.splitlines() if "-m venv" in line]
    assert venv_line and not venv_line[0].startswith("''")
    for empty in ({**env, "PYTHON312": ""}, {**env, "PYTHON312": " "}):
        assert (
            make(where, "-n", ".venv/bin/python", env=empty).stdout == looked_up.stdout
        )
    on_the_command_line = make(where, "-n", "PYTHON312=", ".venv/bin/python", env=env)
    assert on_the_command_line.stdout == looked_up.stdout


def test_a_virtual_environment_made_at_another_path_is_made_again(tmp_path):
    where = checkout(tmp_path / "moved" / "clone")
    set_up(where, venv_made_at=tmp_path / "before" / "clone")
    steps = make(where, "-n", ".stamps/deps").stdout
    assert ".venv was made at another path" in steps
    assert "-m venv --clear '.venv'" in steps
    assert "pip install -q -r requirements.lock" in steps

    (where / ".venv" / "pyvenv.cfg").write_text(
        f"command = /usr/bin/python3.12 -m venv --clear {where}/.venv\n"
    )
    assert "is up to date" in make(where, "-n", ".stamps/deps").stdout


def test_a_build_folder_made_at_another_path_is_configured_afresh(tmp_path):
    where = checkout(tmp_path / "moved" / "clone")
    set_up(where)
    (where / "build").mkdir()
    cache = where / "build" / "CMakeCache.txt"
    # The checkout it was copied from, still there; this one as CMake names
    # it when reached through a link.
    original = checkout(tmp_path / "before" / "clone")
    (original / "build").mkdir()
    (tmp_path / "link").symlink_to(where)
    for made_at, fresh in (
        (original, True),
        (tmp_path / "gone" / "clone", True),
        (where, False),
        (tmp_path / "link", False),
    ):
        cache.write_text(f"CMAKE_CACHEFILE_DIR:INTERNAL={made_at}/build\n")
        os.utime(cache, (time.time() + 10,) * 2)
        steps = make(where, "-n", "build/CMakeCache.txt").stdout
        assert ("--fresh" in steps) == fresh, steps


@pytest.mark.parametrize(
    "launcher, said",
    [
        ("#!/no/such/interpreter\n", ".venv/bin/clang-format cannot run"),
        (
            '#!/bin/sh\n[ "$1" = --version ] && exit 0\nexit 1\n',
            "C++ sources are not formatted: run make format",
        ),
    ],
)
def test_format_check_tells_a_formatter_that_cannot_run_from_unformatted_sources(
    tmp_path, launcher, said
):
    where = checkout(tmp_path / "clone")
    bin_dir = set_up(where)
    for tool in ("clang-format", "ruff"):
        (bin_dir / tool).write_text(launcher)
        (bin_dir / tool).chmod(0o755)
    result = make(where, "format-check")
    assert result.returncode == 2
    assert said in result.stderr


def test_make_test_runs_every_benchmark_script_with_smoke_and_no_library(tmp_path):
    where = checkout(tmp_path / "clone")
    bench = where / "bench"
    bench.mkdir()
    for name in (
        "run.py",
        "timing.py",
        "store_files.py",
        "index_paths.py",
        "tdx_bench.py",
    ):
        (bench / name).touch()
    # A script added later is run without naming it anywhere.
    (bench / "constituents_cache_bench.py").touch()
    steps = make(where, "-n", "test").stdout
    runs = steps.split("for run in ", 1)[1].split("; do", 1)[0]
    assert runs.split() == [
        "bench/run.py",
        "bench/constituents_cache_bench.py",
        "bench/tdx_bench.py",
        "'bench/market_paths_bench.py",
        "--index'",
    ]
    assert "for py in '.venv/bin/python' '.venv-pandas3/bin/python'" in steps
    assert '"$py" $run --smoke' in steps
