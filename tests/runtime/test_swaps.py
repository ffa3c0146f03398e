"""AttrSwap and PrintsLogged: an outside package's attribute swapped for the
length of a call, and what a package prints sent to the caller's log."""

import importlib
import logging
import sys
import types

import _tavik_rt_probe as probe
import pytest

MISSING = object()


@pytest.mark.parametrize("before", ["own", MISSING])
def test_a_swap_lasts_as_long_as_its_outermost_scope(before):
    owner = types.SimpleNamespace()
    if before is not MISSING:
        owner.value = before
    seen = []

    def inner():
        seen.append(owner.value)

    def outer():
        seen.append(owner.value)
        # A second scope on the attribute shares the swap and ends without
        # undoing it.
        probe.with_swap(owner, "value", "other", inner)
        seen.append(owner.value)

    probe.with_swap(owner, "value", "swapped", outer)
    assert seen == ["swapped"] * 3
    assert getattr(owner, "value", MISSING) == before


def test_a_value_put_in_during_the_swap_stays():
    owner = types.SimpleNamespace(value="own")

    def replace():
        owner.value = "replaced"

    probe.with_swap(owner, "value", "swapped", replace)
    assert owner.value == "replaced"


def test_what_a_package_prints_goes_to_the_log(monkeypatch, tmp_path, caplog, capsys):
    sources = {
        "printer/__init__.py": "",
        "printer/sub.py": "def shout(*words, **kw):\n    print(*words, **kw)\n",
        "printer/mine.py": "def print(*words):\n    pass\n",
        "printerless.py": "def shout():\n    print('not logged')\n",
    }
    for name, text in sources.items():
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text(text)
    monkeypatch.syspath_prepend(str(tmp_path))
    names = ["printer", "printer.sub", "printer.mine", "printerless"]
    for name in names:
        monkeypatch.delitem(sys.modules, name, raising=False)  # gone again after
        importlib.import_module(name)
    sub, mine, other = (sys.modules[n] for n in names[1:])
    monkeypatch.setattr(probe, "log", logging.getLogger("probe"), raising=False)
    caplog.set_level(logging.DEBUG, logger="probe")

    def body():
        sub.shout("login", "success!")
        sub.shout("a", 1, sep="-")
        sub.shout("to stderr", file=sys.stderr)
        other.shout()

    probe.with_prints_logged("printer", body)
    out, err = capsys.readouterr()
    assert [r.getMessage() for r in caplog.records] == [
        "printer: login success!",
        "printer: a-1",
    ]
    assert (out, err) == ("not logged\n", "to stderr\n")
    # Afterwards the package prints again; a print of its own was never touched.
    assert "print" not in vars(sub) and mine.print.__module__ == "printer.mine"
