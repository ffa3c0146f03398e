"""Bar counts of TDX daily-bar requests: the estimate from a start date and the
ladder of smaller counts."""

import datetime

import pandas as pd
import pytest


def days_back(n):
    """A start date n whole days before now (midnight), as "YYYY-MM-DD"."""
    return (pd.Timestamp.now().normalize() - datetime.timedelta(days=n)).strftime(
        "%Y-%m-%d"
    )


@pytest.mark.parametrize(
    "days, default, expected",
    [
        (0, 800, 800),  # trading days 60
        (1081, 800, 800),  # trading days 800
        (1082, 800, 801),
        (1096, 800, 810),
        (1827, 800, 1311),
        (3650, 800, 2560),
        (11592, 800, 7999),
        (11593, 800, 8000),
        (20000, 800, 8000),  # the cap
        (-10, 800, 800),  # ten days ahead: trading days 54
        (-300, 800, 800),  # trading days -145
        (20000, 10000, 10000),  # the floor comes after the cap
        (1827, 500, 1311),
    ],
)
def test_offset_from_the_start_date(markets, days, default, expected):
    assert markets._calc_mootdx_offset(days_back(days), default) == expected


@pytest.mark.parametrize(
    "start, default, expected",
    [
        (None, 800, 800),
        ("", 800, 800),
        (None, 500, 500),
        ("not a date", 800, 800),
        (
            "2024-01-01T00:00:00+08:00",
            800,
            800,
        ),  # cannot be subtracted from the local clock
        (None, 900.7, 900),
        (None, True, 1),
    ],
)
def test_offset_fallbacks(markets, start, default, expected):
    result = markets._calc_mootdx_offset(start, default_offset=default)
    assert result == expected and type(result) is int


def test_offset_takes_dates_and_refuses_a_default_that_is_no_number(markets):
    start = datetime.date.today() - datetime.timedelta(days=1827)
    assert markets._calc_mootdx_offset(start) == 1311
    assert markets._calc_mootdx_offset(start_date=pd.Timestamp(start)) == 1311
    with pytest.raises(
        TypeError,
        match=r"Argument 'default_offset' has incorrect type \(expected int, got str\)",
    ):
        markets._calc_mootdx_offset("2024-01-01", "900")


@pytest.mark.parametrize(
    "initial, steps",
    [
        (1000, [1000, 800, 300, 120]),
        (1500, [1500, 800, 300, 120]),
        (800, [800, 300, 120]),
        (500, [500, 300, 120]),
        (300, [300, 120]),
        (200, [200, 120]),
        (120, [120]),
        (60, [60]),
        (0, [0]),
        (-5, [-5]),
        (999.9, [999, 800, 300, 120]),
    ],
)
def test_offset_ladder(markets, initial, steps):
    assert markets._get_adaptive_offset_steps(initial) == steps


def test_offset_ladder_refuses_other_types(markets):
    with pytest.raises(TypeError, match="Argument 'initial_offset' has incorrect type"):
        markets._get_adaptive_offset_steps("800")
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        markets._get_adaptive_offset_steps()
