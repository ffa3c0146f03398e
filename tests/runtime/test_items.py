"""Item assignment of the toolkit, against the same statement in Python."""

import warnings

import _tavik_rt_probe as probe
import pandas as pd
import pytest
from fixtures.pandas_version import PANDAS_MAJOR

STAMPS = pd.to_datetime(["2024-01-02"])


def shared_frame():
    """A new frame whose block is shared: the column read here stays cached on
    the frame, as after `pd.to_datetime(df["date"])`."""
    frame = pd.DataFrame({"date": ["2024-01-02"], "close": [1.0]})
    frame["date"]
    return frame


def chained_assignment_warnings(action):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = action()
    return result, [w for w in caught if "ChainedAssignmentError" in str(w.message)]


def test_a_frame_held_by_native_code_is_assigned_like_a_python_variable():
    def python_statement():
        frame = shared_frame()
        frame["date"] = STAMPS
        return frame

    def python_chained():
        shared_frame()["date"] = STAMPS

    # pandas 2 warns on the temporary, not on the variable: the frame does
    # provoke the check. pandas 3 copies on write and counts no references.
    if PANDAS_MAJOR < 3:
        assert chained_assignment_warnings(python_chained)[1]
    assert chained_assignment_warnings(python_statement)[1] == []

    frame, caught = chained_assignment_warnings(
        lambda: probe.set_item_on(shared_frame, "date", STAMPS)
    )
    assert caught == []
    assert frame["date"].tolist() == [pd.Timestamp("2024-01-02")]


@pytest.mark.parametrize(
    "make, key", [(lambda: (1, 2), 0), (lambda: 5, "x"), (dict, [])]
)
def test_an_assignment_error_passes_unchanged(make, key):
    with pytest.raises(TypeError) as native:
        probe.set_item_on(make, key, "v")
    with pytest.raises(TypeError) as python:
        make()[key] = "v"
    assert str(native.value) == str(python.value)
