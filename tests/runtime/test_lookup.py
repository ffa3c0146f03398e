"""Module-state rebinding, optional attributes and call-time imports of the
toolkit, against what the same Python code does."""

import sys
import types

import _tavik_rt_probe as probe
import pytest


def test_set_state_rebinds_a_module_name_that_late_binding_then_sees(monkeypatch):
    # Registers the name's removal at teardown, so no other test sees it.
    monkeypatch.setattr(probe, "probe_value", None, raising=False)
    probe.set_state("probe_value", 41)
    assert probe.probe_value == 41
    assert probe.late_bound() == 41
    probe.set_state("probe_value", None)
    assert probe.late_bound() is None


class Props:
    present = None

    @property
    def missing(self):
        raise AttributeError("gone")

    @property
    def broken(self):
        raise ValueError("boom")


@pytest.mark.parametrize(
    "name, found",
    [("present", True), ("missing", False), ("nowhere", False)],
)
def test_optional_attribute_tells_none_from_missing(name, found):
    obj = Props()
    assert probe.getattr_opt(obj, name) == (found, None)
    assert probe.hasattr(obj, name) is hasattr(obj, name) is found


def test_optional_attribute_lets_other_errors_through():
    with pytest.raises(ValueError, match="boom"):
        probe.getattr_opt(Props(), "broken")
    with pytest.raises(ValueError, match="boom"):
        probe.hasattr(Props(), "broken")


def test_import_from_reads_the_module_attribute_at_each_call(monkeypatch):
    import json

    assert probe.import_from("json", "loads") is json.loads
    marker = object()
    monkeypatch.setattr(json, "loads", marker)
    assert probe.import_from("json", "loads") is marker


def test_import_from_raises_the_hosts_import_errors(monkeypatch):
    with pytest.raises(
        ModuleNotFoundError, match="No module named 'no_such_module_here'"
    ):
        probe.import_from("no_such_module_here", "x")
    with pytest.raises(ImportError, match="cannot import name 'nothing'"):
        probe.import_from("json", "nothing")
    # A blocked module (None in sys.modules) refuses the import as the host does.
    monkeypatch.setitem(sys.modules, "blocked_for_probe", None)
    with pytest.raises(ImportError, match="blocked_for_probe"):
        probe.import_from("blocked_for_probe", "x")


def test_import_from_finds_a_submodule_of_a_package(monkeypatch):
    pkg = types.ModuleType("probe_pkg")
    pkg.__path__ = []
    sub = types.ModuleType("probe_pkg.sub")
    sub.value = 7
    monkeypatch.setitem(sys.modules, "probe_pkg", pkg)
    monkeypatch.setitem(sys.modules, "probe_pkg.sub", sub)
    assert probe.import_from("probe_pkg.sub", "value") == 7
    assert probe.import_from("probe_pkg", "sub") is sub
