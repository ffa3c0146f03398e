"""The sources CMakeLists.txt builds are the checkout's own, whatever the
folders above the checkout are called (configured only, in a copy of the
checkout's build files)."""

import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
BIN = pathlib.Path(sys.executable).parent
CMAKE, NINJA = BIN / "cmake", BIN / "ninja"

pytestmark = pytest.mark.skipif(
    not (CMAKE.exists() and NINJA.exists()),
    reason="cmake and ninja are not installed beside this interpreter",
)

# The statement that compiles one source into a target's object file:
# build CMakeFiles/<target>.dir/<object>: CXX_COMPILER__<target>_... <source> || ...
COMPILE = re.compile(r"^build CMakeFiles/(\w+)\.dir/\S+: CXX_COMPILER__\w+ (.+?) \|\|")


def unescape(path):
    return re.sub(r"\$(.)", r"\1", path)


def copy_checkout(to):
    to.mkdir(parents=True)
    shutil.copy(ROOT / "CMakeLists.txt", to)
    shutil.copytree(ROOT / "src", to / "src")
    return to


def compiled_sources(checkout):
    """target -> the sources its objects are compiled from, as configured
    for a module-only build (as pip builds the package)."""
    configure = subprocess.run(
        [
            CMAKE,
            "-S",
            checkout,
            "-B",
            checkout / "build",
            "-G",
            "Ninja",
            f"-DCMAKE_MAKE_PROGRAM={NINJA}",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTAVIK_BUILD_TESTS=OFF",
        ],
        capture_output=True,
        text=True,
        check=False,
    )
    assert configure.returncode == 0, configure.stdout + configure.stderr
    sources = {}
    text = (checkout / "build" / "build.ninja").read_text(encoding="utf-8")
    for line in text.splitlines():
        if m := COMPILE.match(line):
            sources.setdefault(m[1], set()).add(pathlib.Path(unescape(m[2])))
    return sources


def own_sources(checkout):
    src = checkout / "src"
    markets = set((src / "tavik" / "markets").rglob("*.cpp"))
    runtime = set((src / "tavik" / "markets" / "runtime").glob("*.cpp"))
    native = {
        p
        for p in (src / "native").glob("*.cpp")
        if not p.stem.endswith(("_test", "_bench"))
    }
    return {
        "markets": markets - runtime,
        "tavik_runtime": runtime,
        "tavik_native": native,
        "_markets_command": {src / "tavik" / "_markets_command" / "command.cpp"},
    }


@pytest.mark.parametrize(
    "above",
    [
        pytest.param("runtime", id="a folder named runtime"),
        pytest.param("proj[1]", id="a folder read as a pattern class"),
        pytest.param("p*", id="a folder read as a pattern beside one it matches"),
    ],
)
def test_the_checkout_builds_its_own_sources_whatever_the_folder_above_it(
    tmp_path, above
):
    checkout = copy_checkout(tmp_path / above / "clone")
    # A sibling checkout that the folder's name, read as a pattern, matches,
    # with one source more.
    sibling = copy_checkout(tmp_path / "pX" / "clone")
    (sibling / "src" / "tavik" / "markets" / "module" / "sibling_only.cpp").write_text(
        "int sibling_only() { return 1; }\n"
    )
    (sibling / "src" / "native" / "sibling_only.cpp").write_text(
        "int native_only() { return 1; }\n"
    )

    sources = compiled_sources(checkout)

    expected = own_sources(checkout)
    assert len(expected["markets"]) > 100
    assert sources == expected
