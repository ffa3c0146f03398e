"""The toolkit's small Python-level steps (membership, column lookup,
comparisons, new references, subscription, float conversion and rounding)
against the Python expressions they stand for."""

import datetime
import decimal
import math
import operator
import re

import _tavik_rt_probe as probe
import numpy as np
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


@pytest.mark.parametrize(
    "dtype",
    [
        object,
        pd.StringDtype(na_value=np.nan),  # pandas 3's labels of text
        pd.StringDtype("python", na_value=np.nan),
    ],
)
@pytest.mark.parametrize("name", ["date", "收盘", "收", "close", 1, np.nan, "\ud800"])
def test_has_column_is_in_on_labels_of_any_text_dtype(dtype, name):
    labels = pd.Index(["date", "收盘", None], dtype=dtype)
    frame = pd.DataFrame([[1, 2, 3]], columns=labels)
    assert probe.has_column(frame, name) is (name in labels)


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


@pytest.mark.parametrize("value", [0, "", None, [], "x", [0], 0.5])
def test_or_else_is_the_or_operator(value):
    fallback = object()
    assert probe.or_else(value, fallback) is (value or fallback)


def test_or_else_raises_what_truth_raises():
    with pytest.raises(ValueError, match="ambiguous"):
        probe.or_else(pd.Series([1, 2]), None)


def test_no_rows_is_none_or_empty_and_needs_a_table():
    for table in (pd.DataFrame({"a": [1]}), pd.DataFrame(), None):
        assert probe.no_rows(table) is (table is None or table.empty)
    # Unlike has_rows, something that is not a table is an error, not "no rows".
    with pytest.raises(AttributeError, match="empty"):
        probe.no_rows({"a": 1})


class Renamed:
    pass


Renamed.__name__ = "Shown"


@pytest.mark.parametrize(
    "value", [datetime.date(2024, 1, 2), KeyError("k"), pd.DataFrame(), Renamed()]
)
def test_type_name_is_the_class_dunder_name(value):
    assert probe.type_name(value) == type(value).__name__


class TwoFaces(str):
    def __str__(self):
        return "as str"

    def __format__(self, spec):
        return "as format"


def test_text_of_is_str_as_an_exact_str():
    assert probe.text_of(TwoFaces("x")) == str(TwoFaces("x")) == "as str"
    assert type(probe.text_of(TwoFaces("x"))) is str
    assert probe.text_of(None) == "None" and probe.text_of(1.5) == "1.5"


LABELLED = pd.Series([10, 20], index=[1, 0])


@pytest.mark.parametrize(
    "obj, key",
    [
        ([1, 2, 3], -1),
        ((1, 2), 5),
        ("abc", 1),
        (LABELLED, 0),  # a label, not a position
        (LABELLED, -1),  # no such label: KeyError, as the subscription gives
        ({"a": 1, 0: "zero"}, 0),
        ({"a": 1}, 1),
        (5, 0),
    ],
)
def test_item_is_subscription(obj, key):
    try:
        expected = obj[key]
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        for call in (probe.item, probe.item_index):
            with pytest.raises(type(e)) as got:
                call(obj, key)
            assert str(got.value) == str(e)
    else:
        assert probe.item(obj, key) == expected
        assert probe.item_index(obj, key) == expected


def test_item_with_a_text_key():
    frame = pd.DataFrame({"close": [1.5]})
    pd.testing.assert_series_equal(probe.item_text(frame, "close"), frame["close"])
    with pytest.raises(KeyError, match="open"):
        probe.item_text({"close": 1}, "open")


class FloatSub(float):
    pass


@pytest.mark.parametrize(
    "value",
    [1, "2.5", " 3 ", True, np.float32(0.1), decimal.Decimal("0.1"), FloatSub(1.25)],
)
def test_as_float_and_as_double_are_float(value):
    got = probe.as_float(value)
    assert type(got) is float and got == float(value)
    assert probe.as_double(value) == float(value)


@pytest.mark.parametrize("value", ["x", None, 10**400, [1.0]])
def test_as_float_raises_what_float_raises(value):
    with pytest.raises(Exception) as expected:
        float(value)
    for call in (probe.as_float, probe.as_double):
        with pytest.raises(type(expected.value)) as got:
            call(value)
        assert str(got.value) == str(expected.value)


@pytest.mark.parametrize(
    "value, figure",
    [
        # What a source gives for a figure it does not have is missing.
        (None, math.nan),
        (pd.NA, math.nan),
        (pd.NaT, math.nan),
        (math.nan, math.nan),
        (decimal.Decimal("NaN"), math.nan),
        (np.datetime64("NaT", "ns"), math.nan),
        # The texts sources write where a figure is missing.
        ("", math.nan),
        (" ", math.nan),
        ("-", math.nan),
        (" - ", math.nan),
        # Any other value converts as float() converts it.
        (decimal.Decimal("12.5"), 12.5),
        ("3", 3.0),
        (" -3.5 ", -3.5),
        (0, 0.0),
    ],
)
def test_a_figure_a_source_left_out_is_nan(value, figure):
    got = probe.figure_of(value)
    assert got == figure or (math.isnan(got) and math.isnan(figure))


@pytest.mark.parametrize(
    "column",
    [
        pd.Series([1.5, np.nan, 3.0]),
        pd.Series([1.5, None, "3"], dtype=object),
        pd.Series([1.5, "", 3.0], dtype=object),
        pd.Series(["1.5", "-", "3"], dtype=object),
        pd.Series([1.5, pd.NaT, 3], dtype=object),
        pd.Series([1.5, pd.NA, 3.0], dtype="Float64"),
        pd.Series([1.5, None, 3.0], dtype="double[pyarrow]"),
        pd.Series(["1.5", " ", "3"], dtype="string[pyarrow]"),
        pd.Series(["1.5", None, "3"], dtype="string[python]"),
        np.array([1.5, "-", 3.0], dtype=object),
    ],
)
def test_figures_of_reads_each_cell_as_figure_of(column):
    got = probe.figures_of(column)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, [1.5, np.nan, 3.0])


def test_figures_of_a_column_with_a_text_that_is_no_number_raises_what_float_raises():
    with pytest.raises(ValueError, match="could not convert string to float: 'x'"):
        probe.figures_of(pd.Series([1.0, "x"], dtype=object))


@pytest.mark.parametrize(
    "code, suffix",
    [
        ("HSI.HK", "HK"),
        ("700.hk", "HK"),
        ("BRK.B.US", "US"),
        ("^GSPC", ""),
        (".DJI", ""),
        (5, ""),
        ("HSI.H\udc80", ""),
    ],
)
def test_code_suffix_is_the_text_after_the_last_dot_in_capitals(code, suffix):
    assert probe.code_suffix(code) == suffix


@pytest.mark.parametrize("value", ["x", "--", [1.0]])
def test_a_figure_that_is_no_number_raises_what_float_raises(value):
    with pytest.raises(Exception) as expected:
        float(value)
    with pytest.raises(type(expected.value), match=re.escape(str(expected.value))):
        probe.figure_of(value)


@pytest.mark.parametrize("ndigits", [0, 1, 2, -1])
@pytest.mark.parametrize(
    "value", [2.675, 0.125, 0.375, -0.5, 1.005, 15.0, 1e300, math.inf, math.nan]
)
def test_rounded_is_round_of_a_float(value, ndigits):
    # repr also tells 0.0 from -0.0 and matches NaN with NaN.
    assert repr(probe.rounded(value, ndigits)) == repr(round(value, ndigits))
    assert type(probe.rounded(value, ndigits)) is float


@pytest.mark.parametrize(
    "value", [2, "2.675", np.float64(0.125), decimal.Decimal("1.005")]
)
def test_rounded_of_any_number_rounds_its_float(value):
    assert repr(probe.rounded_float_of(value, 2)) == repr(round(float(value), 2))
    with pytest.raises(ValueError, match="could not convert"):
        probe.rounded_float_of("x", 2)
