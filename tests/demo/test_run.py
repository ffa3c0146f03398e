"""demo/run.py, run as `make demo` runs it: in a process of its own, since it
points the home directory elsewhere before it imports the module."""

import os
import re
import subprocess
import sys

import pytest
from fixtures.script import time_out_of

# The demo's process imports the module and runs the whole job: a few
# rounds' work for the first test, which sets it up.
pytestmark = time_out_of(2)

DEMO = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "demo", "run.py"
)

TABLES = {
    "A 股指数": "上证指数",
    "港股指数": "恒生指数",
    "美股指数": "标普500",
    "行业板块 领涨": "软件开发",
    "行业板块 领跌": "有色金属",
    "市场宽度": "涨停家数",
}


@pytest.fixture(scope="module")
def demo(markets, tmp_path_factory):
    from tavik import core

    root = tmp_path_factory.mktemp("demo")
    home, data = root / "home", root / "data"
    home.mkdir()
    data.mkdir()
    path = [os.path.dirname(os.path.dirname(m.__file__)) for m in (markets, core)]
    env = dict(
        os.environ,
        HOME=str(home),
        TAVIK_DATA_DIR=str(data),
        PYTHONPATH=os.pathsep.join(path),
    )
    # Run as from an environment that has the module but not the test tools:
    # the simulator the demo borrows from the tests must not need pytest.
    without_pytest = (
        "import runpy, sys; sys.modules['pytest'] = None; "
        "runpy.run_path(sys.argv[1], run_name='__main__')"
    )
    done = subprocess.run(
        [sys.executable, "-c", without_pytest, DEMO],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    done.home, done.data = home, data
    return done


def test_demo_prints_the_market_overview_marked_as_synthetic(demo):
    assert demo.returncode == 0, demo.stderr
    lines = demo.stdout.splitlines()
    for title, row in TABLES.items():
        (at,) = [i for i, line in enumerate(lines) if line.startswith(title)]
        assert "SYNTHETIC DATA" in lines[at]
        assert any(row in line for line in lines[at + 1 : at + 4])
    assert "  $ tavik-markets --cn --hk " in demo.stdout


def test_demo_report_shows_stored_bars_for_every_index_it_lists(demo, markets):
    assert demo.returncode == 0, demo.stderr
    report = demo.stdout[demo.stdout.index("  $ tavik-markets --cn --hk ") :]
    for market in ("cn", "hk"):
        for code, name in markets.CLI_MARKET_INDICES[market]:
            assert re.search(rf"{name} +{code} +\d{{4}}-\d\d-\d\d ", report), code
            assert f"◆ {name}  历史 OHLC [{code}]" in report
    assert "无数据" not in demo.stdout
    assert " ERROR " not in demo.stdout + demo.stderr


def test_demo_leaves_the_home_and_data_directories_alone(demo):
    assert demo.returncode == 0
    assert list(demo.home.iterdir()) == [] and list(demo.data.iterdir()) == []
