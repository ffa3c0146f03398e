"""What pyproject.toml declares against what the suite runs under."""

import pathlib
import re
import tomllib

from packaging.requirements import Requirement

ROOT = pathlib.Path(__file__).resolve().parents[1]


def pinned_pandas(lock):
    [version] = re.findall(r"^pandas==(\S+)$", (ROOT / lock).read_text(), re.MULTILINE)
    return version


def test_the_declared_pandas_floor_is_the_pandas_2_the_suite_runs_under():
    with open(ROOT / "pyproject.toml", "rb") as f:
        dependencies = tomllib.load(f)["project"]["dependencies"]
    [pandas] = [r for r in map(Requirement, dependencies) if r.name == "pandas"]
    floor = pinned_pandas("requirements.lock")
    assert str(pandas.specifier) == f">={floor}"
    assert pandas.specifier.contains(pinned_pandas("requirements-pandas3.lock"))
    readme = " ".join((ROOT / "README.md").read_text(encoding="utf-8").split())
    assert f"It takes pandas {floor} and later" in readme
