import math

import pytest


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "-"),
        (float("nan"), "-"),
        ("abc", "-"),
        ([1, 2], "-"),
        (10**400, "-"),
        ("2.5e4", "2.50万"),
        (1.5e8, "1.50亿"),
        (-1.5e8, "-1.50亿"),
        (1e8, "1.00亿"),
        (1e4, "1.00万"),
        (-2.5e4, "-2.50万"),
        # the unit is chosen before rounding
        (1e8 - 1, "10000.00万"),
        (1e4 - 0.4, "10,000"),
        (0, "0"),
        (2.5, "2"),
        (3.5, "4"),
        (-1234.4, "-1,234"),
        (math.inf, "inf亿"),
    ],
)
def test_fmt_amount_yuan(markets, value, text):
    assert markets._fmt_amount_yuan(value) == text


def test_fmt_amount_yuan_lets_interrupts_through(markets):
    class Interrupting:
        def __float__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        markets._fmt_amount_yuan(Interrupting())


@pytest.mark.parametrize(
    "value, colour",
    [
        (3, "_R"),
        (0.001, "_R"),
        (True, "_R"),
        (-2, "_G"),
        (0, None),
        (0.0, None),
        (-0.0, None),
        (float("nan"), None),
    ],
)
def test_cc_colour_pairs(markets, value, colour):
    expected = ("", "") if colour is None else (getattr(markets, colour), markets._E)
    assert markets._cc(value) == expected


def test_cc_reads_colours_at_each_call_and_refuses_unordered(markets, monkeypatch):
    monkeypatch.setattr(markets, "_R", "<up>")
    assert markets._cc(1) == ("<up>", markets._E)
    with pytest.raises(
        TypeError, match="'>' not supported between instances of 'NoneType'"
    ):
        markets._cc(None)
