"""The toolkit's small Python-level steps (membership, column lookup,
comparisons, new references) against the Python expressions they stand for."""

import operator

import _tavik_rt_probe as probe
import pandas as pd
import pytest

# Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE
OPS = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]


class Bag:
    """Membership only through iteration, as for an object without __contains__."""

    def __iter__(self):
        return iter(["a", 1])


class BrokenContains:
    def __contains__(self, item):
        raise KeyError(item)


@pytest.mark.parametrize(
    "container, item",
    [
        (["a", "b"], "a"),
        ({"a": 1}, "a"),
        ({"a": 1}, "b"),
        ("xay", "a"),
        (Bag(), "a"),
        (Bag(), "z"),
        (pd.Index(["date", "open"]), "date"),
        (pd.Series(["a"]), "a"),
    ],
)
def test_contains_is_the_in_operator(container, item):
    assert probe.contains(container, item) is (item in container)
    assert probe.contains_text(container, item) is (item in container)


@pytest.mark.parametrize("container", [5, BrokenContains()])
def test_contains_raises_what_in_raises(container):
    with pytest.raises(Exception) as expected:
        "a" in container  # noqa: B015
    with pytest.raises(type(expected.value), match=str(expected.value)):
        probe.contains(container, "a")


def test_has_column_looks_at_the_column_labels_only():
    frame = pd.DataFrame({"date": [1], "open": [2]}, index=["close"])
    assert probe.has_column(frame, "date") and not probe.has_column(frame, "close")
    with pytest.raises(AttributeError, match="columns"):
        probe.has_column({"date": 1}, "date")


class Later:
    """Answers comparisons only as the right-hand operand."""

    def __init__(self, value):
        self.value = value

    def __lt__(self, other):
        return self.value < other

    def __gt__(self, other):
        return self.value > other

    def __le__(self, other):
        return self.value <= other

    def __ge__(self, other):
        return self.value >= other

    def __eq__(self, other):
        return self.value == other

    __hash__ = None


NAN = float("nan")


@pytest.mark.parametrize("op", range(6))
@pytest.mark.parametrize(
    "a, b", [(1, 2), (2, 2), ("b", "a"), (3, Later(2)), (1.0, 1), (NAN, NAN)]
)
def test_compare_and_rich_compare_follow_the_operators(op, a, b):
    assert probe.compare(a, b, op) is bool(OPS[op](a, b))
    assert probe.rich_compare(a, b, op) == OPS[op](a, b)


def test_rich_compare_gives_pandas_masks_and_comparison_errors():
    series = pd.Series([1, 5, 9])
    for op in range(6):
        pd.testing.assert_series_equal(
            probe.rich_compare(series, 5, op), OPS[op](series, 5)
        )
    for other in (5, series):
        with pytest.raises(ValueError, match="ambiguous"):
            probe.compare(series, other, 2)
    with pytest.raises(
        TypeError, match="'<' not supported between instances of 'int' and 'str'"
    ):
        probe.rich_compare(1, "a", 0)


def test_steal_keeps_the_new_reference_or_raises_the_pending_error():
    big = 10**30
    assert probe.steal_int(big) == big and probe.steal_int(2.9) == 2
    with pytest.raises(ValueError, match="invalid literal for int"):
        probe.steal_int("x")


@pytest.mark.parametrize(
    "table, expected",
    [
        (pd.DataFrame({"a": [1]}), True),
        (pd.DataFrame(), False),
        (pd.DataFrame({"a": []}), False),
        (None, False),
        ({"a": 1}, False),
    ],
    ids=["rows", "empty", "columns-only", "none", "no-empty-attribute"],
)
def test_has_rows_only_for_a_table_with_a_row(table, expected):
    assert probe.has_rows(table) is expected
