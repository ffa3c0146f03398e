"""Library steps of the toolkit: date parsing that reads every value of a
column on its own, and the escaping of text written into a URL."""

import datetime

import _tavik_rt_probe as probe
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


def test_url_quote_escapes_delimiters_and_keeps_the_safe_ones():
    assert probe.url_quote("usA&B#C?D/E.F-G,day", ",") == "usA%26B%23C%3FD%2FE.F-G,day"
    assert probe.url_quote("a,b", "") == "a%2Cb"
