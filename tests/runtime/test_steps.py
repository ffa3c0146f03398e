"""Library steps of the toolkit: date parsing that reads every value of a
column on its own (zone-free ISO text whole, at a fraction of the cost), and
the escaping of text written into a URL."""

import datetime
import warnings

import _tavik_rt_probe as probe
import numpy as np
import pandas as pd
import pytest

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


def test_what_pandas_cannot_read_is_missing_when_coercing_and_raises_otherwise():
    values = pd.Series(
        ["2024-01-31", "Date", "not a day", None, "2024-01-31 15:00"], dtype=object
    )
    parsed = probe.to_datetime_mixed(values, True)
    assert parsed.isna().tolist() == [False, True, True, True, False]
    with pytest.raises(ValueError):
        probe.to_datetime_mixed(values, False)


UTC8 = datetime.timezone(datetime.timedelta(hours=8))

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


def outcome(parse):
    """What a parse gives: the result or the error's type and text, and the
    warnings it raised."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = parse()
        except Exception as e:
            result = (type(e), str(e))
    return result, [(w.category, str(w.message)) for w in caught]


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

    for make in (
        lambda: pd.Series(
            cells, dtype=object, index=range(7, 7 + len(cells)), name="日期"
        ),
        lambda: pd.Index(cells, dtype=object, name="date"),
    ):
        expected, expected_warnings = outcome(
            lambda: to_datetime(make(), format="mixed", **element_wise)
        )
        formats.clear()
        with monkeypatch.context() as m:
            m.setattr(pd, "to_datetime", recording)
            parsed, parsed_warnings = outcome(
                lambda: probe.to_datetime_mixed(make(), coerce)
            )
        assert formats == ROUTE_FORMATS[route]
        assert parsed_warnings == expected_warnings
        if isinstance(expected, pd.Series):
            pd.testing.assert_series_equal(parsed, expected)
        elif isinstance(expected, pd.Index):
            pd.testing.assert_index_equal(parsed, expected, exact=True)
        else:
            assert parsed == expected


@pytest.mark.parametrize(
    "values",
    [
        pd.Series(pd.to_datetime(["2024-01-31 15:00", None]), name="d"),
        pd.Series(pd.to_datetime(["2024-01-31"]).tz_localize("Asia/Shanghai")),
        pd.DatetimeIndex(["2024-01-31", "2024-02-01"], name="d"),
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


def test_url_quote_escapes_delimiters_and_keeps_the_safe_ones():
    assert probe.url_quote("usA&B#C?D/E.F-G,day", ",") == "usA%26B%23C%3FD%2FE.F-G,day"
    assert probe.url_quote("a,b", "") == "a%2Cb"
