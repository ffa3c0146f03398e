"""Library steps of the toolkit: date parsing that reads every value of a
column on its own (zone-free ISO text whole, at a fraction of the cost), and
the escaping of text written into a URL."""

import datetime
import decimal
import warnings

import _tavik_rt_probe as probe
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from fixtures.pandas_version import DATES, PANDAS_MAJOR, no_silent_downcasting

# (value as a source may deliver it, the moment it stands for)
FORMS = [
    ("2024-01-31", "2024-01-31"),
    ("2024-01-31 15:00:00", "2024-01-31 15:00"),
    ("2024/01/30", "2024-01-30"),
    ("2024-01-29T09:30:00", "2024-01-29 09:30"),
    ("20240126", "2024-01-26"),
    (datetime.datetime(2024, 1, 25, 15, 0), "2024-01-25 15:00"),
    (datetime.date(2024, 1, 24), "2024-01-24"),
    (pd.Timestamp("2024-01-23 10:00"), "2024-01-23 10:00"),
]


@pytest.mark.parametrize("coerce", [False, True])
def test_every_form_survives_whichever_comes_first(coerce):
    # pandas alone infers one format from the first text and drops the rest.
    for first in range(len(FORMS)):
        forms = FORMS[first:] + FORMS[:first]
        parsed = probe.to_datetime_mixed(
            pd.Series([v for v, _ in forms], dtype=object), coerce
        )
        assert parsed.tolist() == [pd.Timestamp(t) for _, t in forms], forms[0]


def test_an_index_gives_a_datetime_index():
    parsed = probe.to_datetime_mixed(
        pd.Index(["2024-01-31", "2024/02/01 15:00"]), False
    )
    assert isinstance(parsed, pd.DatetimeIndex)
    assert list(parsed) == [
        pd.Timestamp("2024-01-31"),
        pd.Timestamp("2024-02-01 15:00"),
    ]


@pytest.mark.parametrize("coerce", [False, True])
def test_a_str_column_is_read_as_pandas_reads_it(coerce):
    texts = pd.Series(
        ["2024-01-31", None, "2024-02-01 15:00"],
        dtype=pd.StringDtype(na_value=np.nan),
        index=[3, 4, 5],
        name="日期",
    )
    element_wise = {"errors": "coerce"} if coerce else {}
    pd.testing.assert_series_equal(
        probe.to_datetime_mixed(texts, coerce),
        pd.to_datetime(texts, format="mixed", **element_wise),
    )


def test_what_pandas_cannot_read_is_missing_when_coercing_and_raises_otherwise():
    values = pd.Series(
        ["2024-01-31", "Date", "not a day", None, "2024-01-31 15:00"], dtype=object
    )
    parsed = probe.to_datetime_mixed(values, True)
    assert parsed.isna().tolist() == [False, True, True, True, False]
    with pytest.raises(ValueError, match="unable to parse: Date"):
        probe.to_datetime_mixed(values, False)


UTC8 = datetime.timezone(datetime.timedelta(hours=8))

# pandas 3's default text dtype (NaN where a text is missing), its texts in an
# Arrow array, and the same dtype keeping them as Python objects.
STR = pd.StringDtype(na_value=np.nan)
PYTHON_STR = pd.StringDtype("python", na_value=np.nan)


def missing(cell):
    return cell is None or (isinstance(cell, float) and np.isnan(cell))


def texts_only(cells):
    return all(isinstance(c, str) or missing(c) for c in cells)


def str_forms(texts):
    """The `str` arrays a column of `texts` may hold: Arrow's, Python's, two
    Arrow arrays (what concat leaves), and a slice of a longer one whose
    missing cells lie at bits past a byte's edge."""
    half = len(texts) // 2
    return {
        "str": pd.array(texts, dtype=STR),
        "str backed by Python": pd.array(texts, dtype=PYTHON_STR),
        "str in two chunks": pd.concat(
            [pd.Series(texts[:half], dtype=STR), pd.Series(texts[half:], dtype=STR)],
            ignore_index=True,
        ).array,
        "str sliced": pd.Series(["x"] * 9 + texts, dtype=STR).iloc[9:].array,
    }


# (form, cells, how they are read: "whole", the ISO texts and dates at once
# without pandas' element-wise parse, or "each" by that parse)
PARSE_ROUTES = [
    ("date", ["2024-01-31", "2024-02-01"], "whole"),
    ("minute", ["2024-01-31 15:00", "2024-02-01 15:00"], "whole"),
    ("second", ["2024-01-31 15:00:00", "2024-02-01 09:30:05"], "whole"),
    (
        "T and fraction",
        ["2024-01-29T09:30:00", "2024-01-30T09:30:00.123456789"],
        "whole",
    ),
    (
        "mixed precision",
        ["2024-01-31", "2024-02-01 15:00", "2024-02-02 15:00:00.5"],
        "whole",
    ),
    ("compact", ["20240126", "20240129"], "each"),
    ("year and month", ["2024-01", "2024"], "each"),
    ("missing cells", [None, "2024-01-31", np.nan, "2024-02-01"], "whole"),
    ("no such day", ["2024-01-31", "2024-02-30"], "each"),
    ("29 February of a common year", ["2024-01-31", "2023-02-29"], "each"),
    ("29 February of a century", ["2024-01-31", "1900-02-29"], "each"),
    ("29 February of a leap year", ["2000-02-29", "2024-02-29"], "whole"),
    ("month 13", ["2024-01-31", "2024-13-01"], "each"),
    ("out of range", ["2024-01-31", "3000-01-01"], "each"),
    ("offset", ["2024-01-31T15:00:00+08:00", "2024-02-01T15:00:00+08:00"], "each"),
    ("utc", ["2024-01-31T15:00:00.000Z", "2024-02-01T15:00:00.000Z"], "each"),
    (
        "mixed offsets",
        ["2024-01-31T15:00:00+08:00", "2024-02-01T15:00:00-05:00"],
        "each",
    ),
    ("offset and naive", ["2024-01-31 15:00", "2024-02-01T15:00:00+08:00"], "each"),
    (
        "text and aware datetime",
        ["2024-01-31", datetime.datetime(2024, 2, 1, tzinfo=UTC8)],
        "each",
    ),
    ("slashes", ["2024/01/30", "2024/01/31"], "each"),
    ("padded", [" 2024-01-31", "2024-02-01 "], "each"),
    ("date objects", [datetime.date(2024, 1, 30), datetime.date(2024, 1, 31)], "whole"),
    (
        "date out of range",
        [datetime.date(2024, 1, 30), datetime.date(1500, 1, 1)],
        "each",
    ),
    (
        "datetime objects",
        [datetime.datetime(2024, 1, 30, 15), pd.Timestamp("2024-01-31")],
        "each",
    ),
    ("text and date objects", ["2024-01-30", datetime.date(2024, 1, 31)], "whole"),
    ("integers", [20240130, 20240131], "each"),
    ("text and integers", ["2024-01-30", 20240131], "each"),
    ("junk", ["2024-01-31", "Date", "not a day"], "each"),
    ("empty text", ["2024-01-31", ""], "each"),
    ("only missing", [None, np.nan], "each"),
    ("empty", [], "each"),
]
ROUTE_FORMATS = {"whole": [], "each": ["mixed"]}


def in_date_unit(parsed):
    """pandas 3 reads dates alone, and nothing but missing cells, in seconds;
    the module hands out every date in the unit it reads a text in."""
    if PANDAS_MAJOR < 3 or not isinstance(parsed, (pd.Series, pd.Index)):
        return parsed
    if not isinstance(parsed.dtype, np.dtype) or parsed.dtype.kind != "M":
        return parsed
    if np.datetime_data(parsed.dtype)[0] not in ("s", "ms"):
        return parsed
    return (parsed.dt if isinstance(parsed, pd.Series) else parsed).as_unit("us")


def outcome(parse):
    """What a parse gives: the result or the error's type and text, and the
    warnings it raised."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = parse()
        except (ValueError, TypeError, KeyError, IndexError) as e:
            result = (type(e), str(e))
    return result, [(w.category, str(w.message)) for w in caught]


def assert_same(got, expected):
    """The same frame, Series or Index, exactly, or the same other result
    (such as an error's type and text)."""
    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(got, expected, check_exact=True)
    elif isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(got, expected, check_exact=True)
    elif isinstance(expected, pd.Index):
        pd.testing.assert_index_equal(got, expected, exact=True)
        assert getattr(got, "freq", None) == getattr(expected, "freq", None)
    else:
        assert got == expected


@pytest.mark.parametrize("coerce", [False, True])
@pytest.mark.parametrize(
    "cells, route", [p[1:] for p in PARSE_ROUTES], ids=[p[0] for p in PARSE_ROUTES]
)
def test_iso_first_gives_what_the_element_wise_parse_gives(
    monkeypatch, cells, route, coerce
):
    element_wise = {"errors": "coerce"} if coerce else {}
    to_datetime = pd.to_datetime
    formats = []

    def recording(values, **kwargs):
        formats.append(kwargs.get("format"))
        return to_datetime(values, **kwargs)

    makers = [
        lambda: pd.Series(
            cells, dtype=object, index=range(7, 7 + len(cells)), name="日期"
        ),
        lambda: pd.Index(cells, dtype=object, name="date"),
        lambda: np.array(cells, dtype=object),  # a column's own cells
    ]
    if texts_only(cells):
        # The same texts in a `str` column, and its arrays as FrameColumns
        # reads them.
        makers.append(lambda: pd.Series(cells, dtype=STR, name="日期"))
        makers.append(lambda: pd.Index(cells, dtype=STR))
        makers += [lambda a=a: a for a in str_forms(cells).values()]
    for make in makers:
        expected, expected_warnings = outcome(
            lambda make=make: in_date_unit(
                to_datetime(make(), format="mixed", **element_wise)
            )
        )
        formats.clear()
        with monkeypatch.context() as m:
            m.setattr(pd, "to_datetime", recording)
            parsed, parsed_warnings = outcome(
                lambda make=make: probe.to_datetime_mixed(make(), coerce)
            )
        assert formats == ROUTE_FORMATS[route]
        assert parsed_warnings == expected_warnings
        assert_same(parsed, expected)


@pytest.mark.parametrize(
    "values",
    [
        pd.Series(pd.to_datetime(["2024-01-31 15:00", None]), name="d"),
        pd.Series(pd.to_datetime(["2024-01-31"]).tz_localize("Asia/Shanghai")),
        pd.DatetimeIndex(["2024-01-31", "2024-02-01"], name="d"),
        # A column of dates as FrameColumns reads it, in either version's unit.
        np.array(["2024-01-31 15:00", "NaT"], dtype="datetime64[ns]"),
        np.array(["2024-01-31", "NaT", "9999-12-31"], dtype="datetime64[us]"),
    ],
)
def test_timestamps_come_back_as_pandas_gives_them(values):
    for coerce in (False, True):
        expected = pd.to_datetime(
            values, format="mixed", **({"errors": "coerce"} if coerce else {})
        )
        parsed = probe.to_datetime_mixed(values, coerce)
        if isinstance(values, pd.Series):
            pd.testing.assert_series_equal(parsed, expected)
        else:
            pd.testing.assert_index_equal(parsed, expected, exact=True)


@pytest.mark.parametrize(
    "text",
    [
        "2024-01-31",
        "2024-01-31 15:00",
        "2024-01-31T15:00:00.123456789",
        "2024-02-30",
        "2023-02-29",
        "1900-02-29",
        "2024-13-01",
        "3000-01-01",
        "2024-01-31 15:00:60",
        "20240131",
        "2024/01/31",
        "2024-01-31T15:00:00+08:00",
        "2024-01-3115:00",
        "",
        "Date",
        None,
    ],
)
def test_one_value_is_read_as_to_datetime_reads_it(text):
    expected, expected_warnings = outcome(lambda: pd.to_datetime(text))
    parsed, parsed_warnings = outcome(lambda: probe.to_timestamp(text))
    assert parsed_warnings == expected_warnings
    # A text taken for a native read is a moment: callers skip their NaT test.
    if probe.is_naive_iso(text):
        assert isinstance(expected, pd.Timestamp) and expected.tz is None
        assert expected is not pd.NaT
    if isinstance(expected, pd.Timestamp):
        assert (parsed, parsed.unit, parsed.tz) == (
            expected,
            expected.unit,
            expected.tz,
        )
    elif expected is None or expected is pd.NaT:
        assert parsed is expected
    else:
        assert parsed == expected


def test_the_usual_zone_free_texts_are_taken_for_a_native_read():
    texts = ("2024-01-31", "2024-01-31 15:00", "2024-01-31T15:00:00+08:00", "", None)
    assert [probe.is_naive_iso(t) for t in texts] == [True, True, False, False, False]


def test_url_quote_escapes_delimiters_and_keeps_the_safe_ones():
    assert probe.url_quote("usA&B#C?D/E.F-G,day", ",") == "usA%26B%23C%3FD%2FE.F-G,day"
    assert probe.url_quote("a,b", "") == "a%2Cb"


@pytest.mark.parametrize(
    "start, end",
    [
        ("2024-01-01 15:00", "2024-01-31T09:30"),
        ("2024-01-01", "2024-01-01"),
        ("1969-12-31 23:59:59.5", "1900-02-28"),  # before 1970, start after the end
        ("1677-09-22", "2262-04-10 12:00"),  # the last whole days pandas holds
        ("2262-04-11", "2262-04-11"),  # the last second lies beyond pandas' range
        ("1677-09-21 01:00", "2024-01-01"),  # midnight lies before it
        ("2024/01/02", "20240105"),
        ("2024-01-02T00:00+08:00", "2024-01-05"),
        ("not a day", "2024-01-05"),
    ],
)
def test_day_window_runs_from_midnight_to_the_last_second(start, end):
    def by_pandas():
        return (
            pd.to_datetime(start).normalize(),
            pd.to_datetime(end).normalize()
            + pd.Timedelta(1, unit="D")
            - pd.Timedelta(1, unit="s"),
        )

    expected, _ = outcome(by_pandas)
    got, _ = outcome(lambda: probe.day_window(start, end))
    assert got == expected
    if isinstance(expected[0], pd.Timestamp):
        assert [t.unit for t in got] == [t.unit for t in expected]


DAYS = pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-03", "2024-01-05"])


@pytest.mark.parametrize(
    "index, first, last",
    [
        (DAYS, "2024-01-02", "2024-01-05"),
        (DAYS, "2024-01-03", "2024-01-03 23:59:59"),  # equal days at a bound
        (DAYS, "2024-01-04", "2024-01-04 23:59:59"),  # between rows
        (DAYS, "2023-12-01", "2023-12-31"),
        (DAYS, "2024-01-05", "2024-01-02"),  # start after the end
        (DAYS[::-1], "2024-01-03", "2024-01-05"),  # not ascending
        (DAYS.tz_localize("Asia/Shanghai"), "2024-01-03", "2024-01-05"),
    ],
)
def test_rows_between_are_the_rows_of_a_label_slice(index, first, last):
    frame = pd.DataFrame({"close": range(len(index))}, index=index)
    first, last = pd.Timestamp(first), pd.Timestamp(last)
    expected, _ = outcome(lambda: frame.loc[first:last])
    got, _ = outcome(lambda: probe.rows_between(frame, first, last))
    assert_same(got, expected)


@pytest.mark.parametrize(
    "index, first, last",
    [
        (DAYS, "2024-01-02", "2024-01-05"),
        (DAYS, "2024-01-02", "2024-01-05 23:59:59"),
        (DAYS, "2024-01-03", "2024-01-05"),  # a row before the window
        (DAYS, "2024-01-02", "2024-01-04"),  # a row after it
        (DAYS[::-1], "2024-01-02", "2024-01-05"),  # any order
        (pd.DatetimeIndex(["2024-01-02", None]), "2024-01-01", "2024-01-05"),
        (pd.DatetimeIndex([]), "2024-01-01", "2024-01-05"),
        (DAYS.as_unit("s"), "2024-01-02", "2024-01-05"),
        (DAYS.as_unit("us"), "2024-01-02", "2024-01-05"),  # pandas 3's unit
        (DAYS.tz_localize("Asia/Shanghai"), "2024-01-02", "2024-01-05"),
        (pd.Index(["2024-01-02"]), "2024-01-01", "2024-01-05"),
    ],
)
def test_all_within_is_true_only_where_both_masks_hold_everywhere(index, first, last):
    first, last = pd.Timestamp(first).as_unit("ns"), pd.Timestamp(last).as_unit("ns")
    # False also answers "only pandas can tell" (another unit, a zone, text).
    exact = index.dtype in ("datetime64[ns]", "datetime64[us]")
    masks, _ = outcome(lambda: bool(((index >= first) & (index <= last)).all()))
    assert probe.all_within(index, first, last) is (exact and masks is True)
    assert probe.all_within(index, first.as_unit("s"), last) is False
    # A bound in microseconds may lie beyond the nanoseconds' range: no error,
    # and never true where pandas' masks say otherwise.
    far = pd.Timestamp("9999-12-31").as_unit("us")
    far_masks, _ = outcome(lambda: bool(((index >= first) & (index <= far)).all()))
    assert probe.all_within(index, first, far) in (False, far_masks)


@pytest.mark.parametrize(
    "cells, read",
    [
        (["2024-01-02", None, "2024-01-04 15:00:00"], True),
        ([datetime.date(2024, 1, 2), np.nan], True),
        (["2024/01/02"], False),
        (["2024-01-02", "Date"], False),
        ([None], False),
    ],
)
def test_naive_moments_are_what_the_date_reader_reads_or_nothing(cells, read):
    values = np.array(cells, dtype=object)
    moments = probe.naive_moments(values)
    if not read:
        assert moments is None
        return
    expected = pd.to_datetime(pd.Series(values), format="mixed").to_numpy()
    assert moments.dtype == "datetime64[ns]"
    np.testing.assert_array_equal(moments, expected)
    stamps = expected.astype("datetime64[ns]")
    assert probe.naive_moments(stamps) is not None
    assert probe.moment_nanos(values) == stamps.view("int64").tolist()
    days = pd.Series(expected).dropna().dt.date
    assert probe.moment_days(values) == sorted(
        pd.Timestamp(day).value for day in set(days)
    )


def test_moment_days_are_each_day_once_in_order_or_nothing():
    cells = ["2024-01-05 15:00", "2024-01-02", None, "2024-01-05", "1969-12-31 23:59"]
    assert probe.moment_days(np.array(cells, dtype=object)) == [
        pd.Timestamp(day).value for day in ("1969-12-31", "2024-01-02", "2024-01-05")
    ]
    # pandas' first moment lies after its day's midnight.
    assert probe.moment_days(np.array([pd.Timestamp.min.to_datetime64()])) is None
    assert probe.moment_nanos(np.array(["2024/01/02"], dtype=object)) is None


@pytest.mark.parametrize("unit", ["ns", "us", "s"])
@pytest.mark.parametrize("zone", [None, "America/New_York", "Asia/Shanghai"])
def test_wall_nanos_are_the_labels_wall_clock_in_their_own_zone(zone, unit):
    labels = ["2026-12-14", "2026-12-15 15:59:30", "NaT", "2026-03-08 03:30"]
    index = pd.DatetimeIndex(labels).as_unit(unit).tz_localize(zone)
    wall = [
        pd.Timestamp(t.strftime("%Y-%m-%d %H:%M:%S")).value if t is not pd.NaT else None
        for t in index
    ]
    got = probe.wall_nanos(index)
    assert [None if v == np.iinfo("int64").min else v for v in got] == wall
    assert probe.wall_nanos(pd.Index(labels)) is None
    assert probe.wall_nanos(pd.RangeIndex(2)) is None


@pytest.mark.parametrize(
    "values",
    [
        np.array(["2024-01-02 15:00", None, "1969-12-31 23:59:59.5"], dtype=object),
        np.array(["2024-01-02T09:30", "2024-01-02", "NaT"], dtype="datetime64[ns]"),
        np.array(["2262-04-11 23:00", "1678-01-01 00:00:01"], dtype="datetime64[us]"),
    ],
)
def test_at_midnight_is_what_normalize_gives(values):
    got = probe.at_midnight(probe.naive_moments(values))
    expected = pd.DatetimeIndex(pd.to_datetime(values, format="mixed")).normalize()
    assert got.dtype == DATES
    np.testing.assert_array_equal(got, expected.as_unit(DATES[-3:-1]).to_numpy())


def test_at_midnight_is_nothing_before_pandas_first_midnight():
    # pandas' first moment lies after its day's midnight: floor raises there.
    first = np.array([pd.Timestamp.min.to_datetime64()])
    with pytest.raises((OverflowError, pd.errors.OutOfBoundsDatetime)):
        pd.DatetimeIndex(first).floor("D")
    assert probe.at_midnight(first) is None


TEXTS = ["2024-01-31", None, "", "沪深300ETF", "2024-02-01 15:00", None]


def text_forms():
    """Every form a column of TEXTS can take, and pyarrow's own arrays."""
    return {
        "objects": np.array(TEXTS, dtype=object),
        "a Series of objects": pd.Series(TEXTS, dtype=object),
        "an Index of str": pd.Index(TEXTS, dtype=STR),
        **{
            name: pd.Series(a, index=range(3, 9))
            for name, a in str_forms(TEXTS).items()
        },
        **str_forms(TEXTS),
        "pyarrow string": pa.array(TEXTS, pa.string()),
        "pyarrow large_string, chunked and sliced": pa.chunked_array(
            [
                pa.array(t, pa.large_string())
                for t in (["x"] + TEXTS[:3], TEXTS[3:] + ["y"])
            ]
        ).slice(1, len(TEXTS)),
    }


@pytest.mark.parametrize("form", text_forms())
def test_text_cells_are_the_texts_pandas_gives(form):
    values = text_forms()[form]
    cells = probe.text_cells(values)
    assert [None if missing(c) else c for c in cells] == TEXTS
    if isinstance(values, np.ndarray):
        # An array of objects is read as its own objects.
        assert all(a is b for a, b in zip(cells, values))


@pytest.mark.parametrize(
    "values",
    [
        np.array([1.5, 2.0]),
        np.array([["x"]], dtype=object),
        pd.Series([1, 2]),
        pd.Series(["x", None], dtype="string"),  # pd.NA for a missing text
        pa.array([1, 2]),
        pa.array([b"x"], pa.binary()),
        ["x"],
    ],
)
def test_text_cells_read_no_other_column(values):
    assert probe.text_cells(values) is None


FRAME_COLUMNS = pd.DataFrame(
    {
        "f": [1.5, np.nan],
        "i": [1, 2],
        "o": pd.Series(["x", None], dtype=object),
        # pandas 3's default text dtype: NaN where a text is missing
        "s": pd.Series(["x", None], dtype=pd.StringDtype(na_value=np.nan)),
        "t": pd.to_datetime(["2024-01-02", None]),
        "z": pd.to_datetime(["2024-01-02", None]).tz_localize("Asia/Shanghai"),
        "n": pd.array([1, None], dtype="Int64"),
    }
)


@pytest.mark.parametrize(
    "frame, label",
    [
        *[(FRAME_COLUMNS, label) for label in FRAME_COLUMNS.columns],
        (FRAME_COLUMNS, "missing"),
        (pd.DataFrame([[1.0, 2.0]], columns=["a", "a"]), "a"),  # two columns
        (pd.DataFrame([[1.0]], columns=pd.MultiIndex.from_tuples([("a", "b")])), "a"),
        (pd.DataFrame({0: [1.0], 1.0: ["x"]}), 1),  # labels compared as `in` does
    ],
)
def test_frame_columns_read_the_cells_of_frame_item(frame, label):
    contains, values, numbers = probe.frame_columns(frame, label)
    assert contains is (label in frame.columns.tolist())
    if not contains:
        return
    column = frame[label]
    for got, kinds in ((values, "biufcOM"), (numbers, "biuf")):
        if isinstance(got, np.ndarray):
            # The frame's own cells of a column of a NumPy dtype.
            assert isinstance(column.dtype, np.dtype) and column.dtype.kind in kinds
            cells = column.to_numpy()
            assert got.dtype == cells.dtype and pd.Series(got).equals(pd.Series(cells))
        elif isinstance(got, pd.api.extensions.ExtensionArray):
            # The frame's own array of a `str` column, as values() reads it.
            assert got is values and str(column.dtype) == "str"
            pd.testing.assert_extension_array_equal(got, column.array)
        else:
            assert_same(got, column)


@pytest.mark.parametrize(
    "days",
    [
        pd.Series(pd.to_datetime(["2024-01-02", None, "2024-01-04"]), index=[5, 6, 7]),
        pd.Series(pd.to_datetime(["2024-01-02"] * 3).tz_localize("Asia/Shanghai")),
        pd.Series(  # mixed offsets stay objects
            [
                pd.Timestamp("2024-01-02", tz="UTC"),
                pd.Timestamp("2024-01-03", tz="Asia/Shanghai"),
                pd.NaT,
            ],
            dtype=object,
        ),
    ],
)
@pytest.mark.parametrize(
    "cells",
    [
        {  # columns of several dtypes
            "open": [1.0, 2.0, 3.0],
            "note": ["a", None, "c"],
            "volume": pd.array([1, None, 3], dtype="Int64"),
        },
        {"open": [1.0, 2.0, 3.0], "close": [np.nan, -0.0, 1e300]},
        {"open": ["1.5", "", None], "close": ["2024-01-02", "x", 3]},
        {"open": [1, 2, 3], "close": [4, 5, 6], "volume": [7.0, 8.0, 9.0]},
    ],
)
@pytest.mark.parametrize("arrays", [False, True])
def test_a_frame_on_dates_is_what_set_index_gives(days, cells, arrays):
    columns = {
        name: pd.Series(values, index=days.index) for name, values in cells.items()
    }
    if arrays:
        columns = {name: column.to_numpy() for name, column in columns.items()}
    expected = pd.DataFrame({**columns, "Date": days}).set_index("Date")
    pd.testing.assert_frame_equal(probe.frame_on_dates(columns, days, "Date"), expected)


@pytest.mark.parametrize(
    "days, kept",
    [
        (pd.Series(pd.to_datetime(["2024-01-02", None, "2024-01-04"])), [0, 2]),
        (pd.Series(pd.to_datetime(["2024-01-02"] * 3).tz_localize("UTC")), [0, 1, 2]),
        (
            pd.Series(
                [pd.Timestamp("2024-01-02", tz="UTC"), None, pd.NaT], dtype=object
            ),
            [0],
        ),
    ],
)
def test_rows_with_dates_drop_the_missing_ones(days, kept):
    frame = pd.DataFrame({"close": [1.0, 2.0, 3.0]}, index=[7, 8, 9])
    rows, positions = probe.rows_with_dates(frame, days)
    pd.testing.assert_frame_equal(rows, frame.iloc[kept])
    assert positions.tolist() == kept


@pytest.mark.parametrize(
    "values",
    [
        pd.Series([1.5, np.nan, -2.0]),
        pd.Series([1, 2, 3]),
        pd.Series([True, False]),
        pd.Series(["1.5", "x", None, "", 7], dtype=object),
        pd.Series([1, None, 3], dtype="Int64"),
        pd.Series(["2.5", None], dtype="string"),
    ],
)
def test_float_values_are_what_pandas_reads_as_numbers(values):
    expected = pd.to_numeric(values, errors="coerce").to_numpy(
        dtype="float64", na_value=np.nan
    )
    np.testing.assert_array_equal(probe.float_values(values), expected)


@pytest.mark.parametrize(
    "values",
    [
        pd.Series([1.5, np.nan, -2.0, np.inf]),
        pd.Series([1, 2**60 + 1, -3]),
        pd.Series([2**64 - 1], dtype="uint64"),
        pd.Series([True, False]),
        pd.Series([1.5, np.nan], dtype="float32"),
        pd.Series([1, None], dtype="Int64"),
        pd.Series(["1.5", "x", None, "", 7], dtype=object),
        pd.Series(["2", "3"], dtype=object),
        pd.DataFrame({"a": [1], "b": [2]}),
    ],
)
def test_scaled_numbers_are_what_pandas_reads_and_scales(values):
    def by_pandas():
        return pd.to_numeric(values, errors="coerce").fillna(0.0) * 100.0

    expected, _ = outcome(by_pandas)
    got, _ = outcome(lambda: probe.scaled_numbers(values, 100.0))
    if isinstance(got, np.ndarray):
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected.to_numpy())
    else:
        assert_same(got, expected)


@pytest.mark.parametrize(
    "columns",
    [
        {"a": np.array([1.0, 2.0, 3.0]), "b": np.array([4.0, np.nan, 6.0])},
        {
            "a": np.array(["x", None, 1], dtype=object),
            "b": np.array([2, 3, 4], dtype=object),
        },
        {"a": np.array([1, 2, 3]), "b": np.array([1.0, 2.0, 3.0])},
        {"a": np.array([b"x", b"y", b"z"]), "b": np.array([b"1", b"2", b"3"])},
        {"a": np.array(["x", "y", "z"]), "b": np.array(["1", "2", "3"])},
        {"a": pd.Series([1.0, 2.0, 3.0], index=[9, 8, 7]), "b": np.ones(3)},
        {"a": np.array([1.0, 2.0, 3.0]), "b": 0.0},
        {"a": np.array([1.0, 2.0])},
        # Several dtypes: text and numbers interleaved.
        {
            "日期": np.array(["2024-01-02", "2024-01-03", "x"], dtype=object),
            "开盘": np.array([1.0, 2.0, 3.0]),
            "n": np.array([1, 2, 3]),
            "收盘": np.array([4.0, np.nan, 6.0]),
            "t": np.array(["a", "b", "c"], dtype=object),
            "f32": np.array([1, 2, 3], dtype="float32"),
            "ok": np.array([True, False, True]),
        },
        # Objects that are not all text: pandas looks for dates among them.
        {
            "d": np.array([datetime.datetime(2024, 1, 2), None, pd.NaT], dtype=object),
            "x": np.ones(3),
        },
        {"d": np.array(["a", None, "c"], dtype=object), "x": np.ones(3)},
        {1: np.array(["a", "b", "c"], dtype=object), 2: np.ones(3)},
        {"a": np.array(["a", "b", "c"], dtype=object), "x": np.ones(2)},
    ],
)
@pytest.mark.parametrize("index", [pd.Index([7, 8, 9], name="row"), None])
def test_a_frame_of_columns_is_what_pandas_builds(columns, index):
    expected, _ = outcome(lambda: pd.DataFrame(columns, index=index))
    got, _ = outcome(lambda: probe.frame_of_columns(columns, index))
    assert_same(got, expected)
    if isinstance(expected, pd.DataFrame):
        # The same blocks, as pandas consolidates them.
        assert frame_layout(got) == frame_layout(expected)
        assert got._mgr.is_consolidated()


def frame_layout(frame):
    return [(b.dtype, list(b.mgr_locs.as_array)) for b in frame._mgr.blocks]


ROW = {
    "名称": "上证指数",
    "代码": "000001",
    "最新价": 3000.12,
    "时间": "2024-01-02 15:00:00",
}


@pytest.mark.parametrize(
    "records",
    [
        [ROW, {**ROW, "名称": "深证成指", "最新价": float("nan")}],
        [{"a": -0.0, "b": 1.5}],
        # Cells pandas infers other dtypes from, or keys that differ: its own reading.
        [ROW, {**ROW, "最新价": 3000}],
        [ROW, {**ROW, "代码": 1}],
        [ROW, {**ROW, "名称": None}],
        [ROW, {"代码": "000001", "名称": "上证指数", "最新价": 1.0, "时间": "x"}],
        [ROW, {**ROW, "extra": 1.0}],
        [{"a": 1.0}, {"b": 1.0}],
        [{1: "a"}],
        [],
    ],
)
def test_a_frame_of_records_is_what_pandas_builds(records):
    got = probe.frame_of_records(records)
    expected = pd.DataFrame(records)
    assert_same(got, expected)
    assert frame_layout(got) == frame_layout(expected)


def bars_frame():
    frame = pd.DataFrame(
        {
            "日期": np.array(["2024-01-02", "2024-01-03", "2024-01-04"], dtype=object),
            "收盘价": [1.0, 2.0, np.nan],
            "n": [1, 2, 3],
        },
        index=pd.Index([7, 8, 9], name="row"),
    )
    frame.columns.name = "field"
    return frame


def with_attrs():
    frame = bars_frame()
    frame.attrs["source"] = "x"
    return frame


@pytest.mark.parametrize(
    "frame",
    [
        bars_frame(),
        with_attrs(),
        bars_frame().assign(
            t=pd.date_range("2024-01-02", periods=3, tz="Asia/Shanghai")
        ),
        bars_frame().assign(d=pd.date_range("2024-01-02", periods=3)),
        bars_frame().astype({"n": "Int64"}),
        pd.DataFrame(index=range(3)),
    ],
)
@pytest.mark.parametrize("begin, end", [(0, 3), (1, 3), (0, 2), (3, 3), (0, 0)])
def test_rows_renumbered_are_the_rows_pandas_cuts(frame, begin, end):
    got = probe.rows_renumbered(frame, begin, end)
    expected = frame.iloc[begin:end].reset_index(drop=True)
    assert_same(got, expected)
    assert got.attrs == expected.attrs
    # A frame of its own: writing to it, or naming its labels, leaves the
    # source as it was (whether pandas copies at once or on write).
    assert got.columns is not frame.columns
    before = frame.copy()
    for j, c in enumerate(got.columns):
        if len(got) and got[c].dtype.kind in "fi":
            got.iat[0, j] = 12345
        elif len(got) and got[c].dtype.kind == "O":
            got.iat[0, j] = "written"
    pd.testing.assert_frame_equal(frame, before)


BARS = [
    ["2024-01-02", "10.10", "0.1", "1e3", "-0", "1_000"],
    ["2024-01-03", 11, 2.5, "7", "8", "9"],
    ["2024-01-04", "x", "-", "-", "-", "-"],  # outside the window: never read
]


def test_rows_of_a_reply_become_columns():
    keys, numbers = probe.columns_between(BARS, "2024-01-01", "2024-01-03", 5)
    assert keys == ["2024-01-02", "2024-01-03"]
    # Each cell exactly as float() reads it, sign of zero included.
    for column, cells in zip(numbers, zip(*(row[1:] for row in BARS[:2]))):
        assert column.dtype == np.float64
        assert [repr(x) for x in column.tolist()] == [repr(float(c)) for c in cells]


A, B, C, D = (["2024-01-0" + day, day] for day in "2345")


@pytest.mark.parametrize(
    "pages, fresh",
    [
        # Pages asked backwards from the end, overlapping by a day.
        ([[C, D], [A, B, C]], [[C, D], [A, B]]),
        ([[A, B, A], [A, C]], [[A, B], [C]]),  # a day twice on the first page
        ([[B, A], [A, C]], [[B, A], [C]]),  # a first page out of order
        ([[[20240102, 1], [20240102, 2]]], [[[20240102, 1]]]),  # days as numbers
        ([[], [A]], [[], [A]]),
    ],
)
def test_rows_of_pages_are_kept_once_per_day(pages, fresh):
    got, rows = probe.rows_once(pages)
    assert got == fresh
    assert rows == [row for page in fresh for row in page]


@pytest.mark.parametrize(
    "row, error",
    [
        (
            ["2024-01-02", "1", "-", "x"],
            ValueError("could not convert string to float: '-'"),
        ),
        (["2024-01-02", "1"], IndexError("list index out of range")),
    ],
)
def test_a_bar_that_cannot_be_read_raises_as_float_does(row, error):
    with pytest.raises(type(error)) as caught:
        probe.columns_between([row], "2024-01-01", "2024-01-31", 3)
    assert str(caught.value) == str(error)


@pytest.mark.parametrize(
    "items",
    [["2024-01-02", "2024-01-03"], ["2024-01-02", 20240103], [20240102, 20240103], []],
)
def test_a_text_column_is_the_column_a_list_gives(items):
    column = probe.text_column(items)
    if all(type(i) is str for i in items) and items:
        assert column.dtype == object and column.tolist() == items
    else:
        assert column is items
    pd.testing.assert_frame_equal(
        pd.DataFrame({"date": column, "close": [1.0] * len(items)}),
        pd.DataFrame({"date": items, "close": [1.0] * len(items)}),
    )


@pytest.mark.parametrize(
    "items, ascending",
    [
        ([], True),
        (["a"], True),
        (["a", "b", "c"], True),
        (["a", "a"], False),
        (["b", "a"], False),
    ],
)
def test_strictly_ascending(items, ascending):
    assert probe.strictly_ascending(items) is ascending


def floats_by_pandas(frame, columns):
    with no_silent_downcasting():
        converted = {c: frame[c].replace("", np.nan).astype(float) for c in columns}
    return frame.assign(**converted).dropna(subset=columns)


class Subframe(pd.DataFrame):
    @property
    def _constructor(self):
        return Subframe


def on_days(columns, **kwargs):
    n = len(next(iter(columns.values())))
    days = pd.date_range("2024-01-01", periods=n, freq="D", name="Date")
    return pd.DataFrame(columns, index=days, **kwargs)


# (cells of the close column, beside an open column of "1"; read without
# pandas' conversion)
FLOAT_CELLS = [
    ("floats and missing", [1.5, -0.0, np.nan, None, ""], True),
    ("plain decimal text", ["2.25", "-1e3", ".5", "5.", "+7", "0.1", "-0"], True),
    ("floats beside text", [1.5, "2.5", ""], True),
    ("text and missing", ["2.5", None, "", np.nan], True),
    ("text float() reads otherwise", [" 1.5", "1_000", "\u0661\u0662"], False),
    ("nan and inf text", ["nan", "inf", "-inf"], False),
    ("beyond the doubles", ["1e400", "1e-400"], False),
    ("other numbers", [3, True, decimal.Decimal("1.1"), np.float64(2.5)], False),
    ("no number", ["1", "--"], False),
    ("pandas' missing value", [pd.NA], False),
    ("a sequence", [[1]], False),
]


# Each row as objects, and the rows of texts in every `str` form too.
FLOAT_COLUMNS = [
    pytest.param(cells, native, form, id=f"{name}, {form}")
    for name, cells, native in FLOAT_CELLS
    for form in ["objects", *(str_forms([]) if texts_only(cells) else [])]
]


@pytest.mark.parametrize("cells, native, form", FLOAT_COLUMNS)
def test_floats_without_missing_read_cells_as_pandas_does(
    monkeypatch, cells, native, form
):
    if form == "objects":
        close = pd.Series(cells, dtype=object).array
    else:
        close = str_forms(cells)[form]
    frame = on_days({"open": ["1"] * len(cells), "close": close})
    replaced = []
    replace = pd.Series.replace

    def recording(self, *args, **kwargs):
        replaced.append(self.name)
        return replace(self, *args, **kwargs)

    expected, expected_warnings = outcome(
        lambda: floats_by_pandas(frame, ["open", "close"])
    )
    monkeypatch.setattr(pd.Series, "replace", recording)
    got, got_warnings = outcome(
        lambda: probe.floats_without_missing(frame, ["open", "close"])
    )
    assert replaced == ([] if native else ["close"])
    assert got_warnings == expected_warnings
    assert_same(got, expected)


def test_floats_without_missing_read_plain_decimals_exactly():
    rng = np.random.default_rng(7)
    texts = [
        f"{x:.{d}f}"
        for x, d in zip(rng.random(2000) * 10.0**6, rng.integers(0, 17, 2000))
    ] + [f"{x:.17e}" for x in rng.standard_normal(500)]
    frame = on_days({"close": texts})
    pd.testing.assert_frame_equal(
        probe.floats_without_missing(frame, ["close"]),
        floats_by_pandas(frame, ["close"]),
        check_exact=True,
    )


# Frames of every kind the steps may meet.
FLOAT_FRAMES = {
    "floats with a missing row": on_days({"open": [1.0, np.nan], "close": [2.0, 3.0]}),
    "integers and truth values": on_days({"open": [1, 2], "close": [True, False]}),
    "text columns": on_days({"open": ["1", ""], "close": ["2", "3"]}, dtype="string"),
    "str columns": on_days(
        {"open": ["1", ""], "close": ["2", None]},
        dtype=pd.StringDtype(na_value=np.nan),
    ),
    "nullable integers": on_days(
        {"open": pd.array([1, None], dtype="Int64"), "close": [1.0, 2.0]}
    ),
    "categories": on_days({"open": pd.Categorical(["1.5", ""]), "close": [1.0, 2.0]}),
    "dates": on_days({"open": pd.to_datetime(["2024-01-01"] * 2), "close": [1.0, 2.0]}),
    "another column": on_days({"open": ["1"], "close": ["2"], "note": ["x"]}),
    "another order": on_days({"close": ["2", ""], "open": ["1", "1"]}),
    "a column missing": on_days({"open": ["1"]}),
    "a subclass": Subframe(on_days({"open": ["1", ""], "close": ["2", "3"]})),
    "bad cells in both columns": on_days({"open": ["x"], "close": ["--"]}),
    "no rows": on_days({"open": [], "close": []}),
}


@pytest.mark.parametrize("frame", FLOAT_FRAMES.values(), ids=FLOAT_FRAMES.keys())
def test_floats_without_missing_are_the_pandas_steps(frame):
    frame.attrs["source"] = ["kept"]
    expected, expected_warnings = outcome(
        lambda: floats_by_pandas(frame, ["open", "close"])
    )
    got, got_warnings = outcome(
        lambda: probe.floats_without_missing(frame, ["open", "close"])
    )
    assert got_warnings == expected_warnings
    assert_same(got, expected)
    if isinstance(expected, pd.DataFrame):
        assert type(got) is type(expected) and got.attrs == expected.attrs
        # Writing to the answer leaves the frame as it was.
        before = frame.copy()
        if len(got):
            got.iloc[
                0, [got.columns.get_loc("open"), got.columns.get_loc("close")]
            ] = -1.0
        pd.testing.assert_frame_equal(frame, before)


def stored_column_by_column(**kwargs):
    """An OHLCV frame of floats whose columns were each stored anew, as
    `df[c] = ...` leaves them: one block per column."""
    frame = on_days({c: np.arange(4.0) for c in ["open", "close", "volume"]})
    for c in frame.columns:
        frame[c] = frame[c] * 2.0
    frame.attrs.update(kwargs)
    return frame


@pytest.mark.parametrize(
    "frame",
    [
        stored_column_by_column(),
        stored_column_by_column(source="x"),
        on_days({"open": [1, 2], "close": [3, 4]}),
        on_days({"open": [1.0, 2.0], "close": ["3", "4"]}),  # two dtypes
        on_days({"open": [], "close": []}, dtype="float64"),
        pd.DataFrame([[1.0, 2.0]], columns=["a", "a"]),
        pd.DataFrame([[1.0]], index=pd.MultiIndex.from_tuples([("a", "b")])),
        Subframe(stored_column_by_column()),
        bars_frame(),
    ],
)
def test_a_renamed_copy_is_what_rename_axis_gives(frame):
    got, _ = outcome(lambda: probe.renamed_copy(frame, "Date"))
    expected, _ = outcome(lambda: frame.rename_axis(index="Date"))
    assert_same(got, expected)
    if not isinstance(expected, pd.DataFrame):
        return
    assert type(got) is type(expected) and got.attrs == expected.attrs
    # A frame of its own: writing to it, or naming its labels, leaves the
    # frame it was made from as it was.
    before = frame.copy()
    if len(got):
        got.iat[0, 0] = -1 if got.dtypes.iloc[0].kind in "fi" else "written"
    got.columns.name = "renamed"
    got.index.names = ["renamed"] * got.index.nlevels
    pd.testing.assert_frame_equal(frame, before)


def test_a_deadline_holds_for_its_scope_on_its_thread_and_the_earlier_one_wins():
    import threading

    seen = {}

    def other_thread():
        seen["other"] = probe.deadline()

    def inner():
        seen["inner"] = probe.deadline()
        thread = threading.Thread(target=other_thread)
        thread.start()
        thread.join()
        seen["later"] = probe.within_deadline(50.0, probe.deadline)

    def outer():
        probe.within_deadline(5.0, inner)
        return probe.deadline()

    assert probe.within_deadline(10.0, outer) == 10.0
    assert seen == {"inner": 5.0, "other": None, "later": 5.0}
    assert probe.deadline() is None


@pytest.mark.parametrize(
    "tries, attempts, pause, timeout, clock, deadline, another",
    [
        (3, 3, 2.0, 3.0, [100.0, 100.0], 131.0, True),
        (3, 3, 2.0, 3.0, [100.0, 129.5], 131.0, False),
        (1, 1, 0.0, 0.0, [7.0, 7.0], 7.0, False),
    ],
)
def test_a_retry_deadline_counts_its_tries_from_when_it_was_made_and_the_first_start(
    monkeypatch, tries, attempts, pause, timeout, clock, deadline, another
):
    import types

    reads = iter(clock)
    monkeypatch.setattr(
        probe,
        "time",
        types.SimpleNamespace(monotonic=lambda: next(reads)),
        raising=False,
    )
    assert probe.retry_deadline(tries, attempts, pause, timeout) == (deadline, another)
    assert probe.deadline() is None
