"""FearGreedIndex and get_fear_greed_index over the fear_and_greed package."""

import sys
import types
from datetime import UTC, date, datetime

import pytest


@pytest.fixture
def fng(monkeypatch):
    """A stand-in for the fear_and_greed package whose get() answers `fng.answer`
    (or raises it) and counts its calls. The real package is never imported
    here: importing it installs a process-wide HTTP cache under every
    `requests` session."""
    state = type(
        "State", (), {"answer": (45, "Fear", "2024-01-05T16:00:00"), "calls": 0}
    )

    def get():
        state.calls += 1
        if isinstance(state.answer, BaseException):
            raise state.answer
        return state.answer

    module = types.ModuleType("fear_and_greed")
    module.get = get
    monkeypatch.setitem(sys.modules, "fear_and_greed", module)
    return state


def test_us_reading(markets, fng):
    reading = markets.get_fear_greed_index(markets.StockMarkType.US_STOCK)
    assert type(reading) is markets.FearGreedIndex
    assert (reading.value, reading.description, reading.timestamp) == (
        45,
        "Fear",
        "2024-01-05T16:00:00",
    )
    assert (
        str(reading)
        == repr(reading)
        == "FearGreedIndex(index=45, description=Fear, timestamp=2024-01-05T16:00:00)"
    )
    assert fng.calls == 1


READINGS = [
    ((45.9, "Fear", "t"), 45),
    ([-3.7, "Fear", "t"], -3),
    (iter([True, "Fear", "t"]), 1),
]


@pytest.mark.parametrize("answer, value", READINGS)
def test_reading_is_unpacked_and_truncated(markets, fng, answer, value):
    fng.answer = answer
    reading = markets.get_fear_greed_index(
        stock_mark_type=markets.StockMarkType.US_STOCK
    )
    assert type(reading.value) is int and reading.value == value


@pytest.mark.parametrize(
    "time, text",
    [
        (date(2024, 1, 5), "2024-01-05"),
        (datetime(2024, 1, 5, 16, 0), "2024-01-05T16:00:00"),
        (
            datetime(2024, 1, 5, 21, 0, 5, 250000, tzinfo=UTC),
            "2024-01-05T21:00:05.250000+00:00",
        ),
    ],
)
def test_a_date_or_datetime_time_becomes_iso_text(markets, fng, time, text):
    fng.answer = (45, "Fear", time)
    assert (
        markets.get_fear_greed_index(markets.StockMarkType.US_STOCK).timestamp == text
    )


BAD_READINGS = [
    (("45", "Fear", "t"), TypeError, "Argument 'index' has incorrect type"),
    ((45, "Fear", 1704470400), TypeError, "Argument 'timestamp' has incorrect type"),
    ((45, "Fear", b"2024-01-05"), TypeError, "Argument 'timestamp' has incorrect type"),
    ((45, None, "t"), TypeError, "Argument 'description' has incorrect type"),
    ((45, "Fear"), ValueError, "not enough values to unpack"),
    ((45, "Fear", "t", "x"), ValueError, "too many values to unpack"),
    (None, TypeError, "cannot unpack non-iterable NoneType object"),
]


@pytest.mark.parametrize("answer, error, message", BAD_READINGS)
def test_malformed_readings_are_refused(markets, fng, answer, error, message):
    fng.answer = answer
    with pytest.raises(error, match=message):
        markets.get_fear_greed_index(markets.StockMarkType.US_STOCK)


def test_errors_of_the_package_pass_unchanged(markets, fng):
    fng.answer = ConnectionError("cnn down")
    with pytest.raises(ConnectionError) as raised:
        markets.get_fear_greed_index(markets.StockMarkType.US_STOCK)
    assert raised.value is fng.answer


@pytest.mark.parametrize(
    "argument, message",
    [
        ("A_STOCK", "不支持获取A股的恐惧与贪婪指数"),
        ("US", "不支持的股票市场类型: US"),
        ("CHINA", "不支持的股票市场类型: CHINA"),
        (None, "不支持的股票市场类型: None"),
    ],
)
def test_unsupported_markets_are_refused_without_asking(
    markets, fng, argument, message
):
    if argument == "A_STOCK":
        argument = markets.StockMarkType.A_STOCK
    with pytest.raises(ValueError) as raised:
        markets.get_fear_greed_index(argument)
    assert str(raised.value) == message and fng.calls == 0


def test_missing_package_fails_every_market(markets, monkeypatch):
    monkeypatch.setitem(sys.modules, "fear_and_greed", None)
    with pytest.raises(ImportError, match="fear_and_greed"):
        markets.get_fear_greed_index(markets.StockMarkType.A_STOCK)


def test_equality_and_hash_follow_the_three_attributes(markets):
    make = markets.FearGreedIndex
    a, b = make(45, "Fear", "t"), make(index=45.2, description="Fear", timestamp="t")
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert (
        a != make(45, "Greed", "t")
        and a != make(46, "Fear", "t")
        and a != make(45, "Fear", "u")
    )
    for other in [(45, "Fear", "t"), 45, "t", None]:
        assert (a == other) is False and (other == a) is False

    a.value = 50
    assert str(a) == "FearGreedIndex(index=50, description=Fear, timestamp=t)"
    assert a != b and hash(a) == hash((50, "Fear", "t"))

    class Labelled(make):
        def __str__(self):
            return "labelled"

    c = Labelled(45, "Fear", "t")
    assert repr(c) == "labelled" and c == b and b == c


def test_constructor_checks_all_arguments_before_setting_any(markets):
    class Probe(markets.FearGreedIndex):
        pass

    probe = Probe.__new__(Probe)
    with pytest.raises(TypeError, match="Argument 'timestamp' has incorrect type"):
        probe.__init__(45, "Fear", b"t")
    assert vars(probe) == {}
