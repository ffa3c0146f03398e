"""Sequence unpacking of the toolkit, against the same assignment in Python."""

import _tavik_rt_probe as probe
import pytest


class BadIter:
    def __iter__(self):
        raise TypeError("broken iterator")


def python_unpack(value, n):
    if n == 2:
        a, b = value
        return [a, b]
    a, b, c = value
    return [a, b, c]


def outcome(fn, value, n):
    try:
        return "ok", fn(value, n)
    except Exception as e:  # noqa: BLE001 - the comparison is the point
        return type(e), str(e)


# Each case makes its value afresh, so that an iterator is new on each side.
@pytest.mark.parametrize(
    "make, n",
    [
        (lambda: ("us.INX", "标普500"), 2),
        (lambda: ["a", "b", "c"], 3),
        (lambda: "ab", 2),
        (lambda: iter([1, 2]), 2),
        (lambda: ("only",), 2),
        (lambda: ("a", "b", "c"), 2),
        (lambda: iter([1, 2, 3, 4]), 3),
        (lambda: 5, 2),
        (lambda: None, 2),
        (BadIter, 2),
    ],
)
def test_unpack_matches_python(make, n):
    assert outcome(probe.unpack, make(), n) == outcome(python_unpack, make(), n)


def test_an_error_of_the_iteration_passes_unchanged():
    def gen():
        yield 1
        raise KeyError("mid-way")

    with pytest.raises(KeyError, match="mid-way"):
        probe.unpack(gen(), 2)
