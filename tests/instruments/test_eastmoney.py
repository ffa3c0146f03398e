"""The EastMoney request and K-line routines against the loopback market
simulator, and the shaping of K-line lines and quote fields."""

import contextlib
import math
import random
import struct

import numpy as np
import pandas as pd
import pytest
import requests
from fixtures.simulator import EM_KLINE_PATH

QUERY_KEYS = ["secid", "fields1", "fields2", "klt", "fqt", "beg", "end", "lmt", "ut"]


@pytest.fixture
def em(markets, market_simulator, monkeypatch, backoffs):
    """The module pointed at the simulator, with the back-offs it records collected."""
    monkeypatch.setattr(markets, "_EM_KLINE_URL", market_simulator.url(EM_KLINE_PATH))
    monkeypatch.setattr(market_simulator, "backoffs", backoffs, raising=False)
    return market_simulator


def simulator_lines(sim, secid, n):
    bars = sim.market.bars(sim.market.instrument(secid), sim.today)
    return [",".join(b.eastmoney_fields()) for b in bars[-n:]]


# --- _em_get and _em_klines over HTTP ------------------------------------------------


def test_klines_request_and_tail(markets, em):
    lines = markets._em_klines("1.000001", 10)
    assert lines == simulator_lines(em, "1.000001", 10)
    assert type(lines) is list and len(lines[0].split(",")) == 11
    (request,) = em.requests
    assert request.path == EM_KLINE_PATH
    assert request.keys == QUERY_KEYS
    assert request.params == {
        "secid": "1.000001",
        "fields1": "f1,f2,f3,f4,f5,f6",
        "fields2": "f51,f52,f53,f54,f55,f56,f57,f58,f59,f60,f61",
        "klt": "101",
        "fqt": "1",
        "beg": "0",
        "end": "20500101",
        "lmt": "256",
        "ut": "a7c2e05b91d3f68e4b0a7d2c5e19f36b",
    }
    assert (
        request.headers["User-Agent"]
        == "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)"
    )
    assert request.headers["Referer"] == markets._EM_HEADERS["Referer"]
    assert em.backoffs == []


def test_settings_are_read_at_each_request(markets, em, monkeypatch):
    monkeypatch.setattr(markets, "_EM_KLINE_UT", "0" * 32)
    monkeypatch.setattr(
        markets, "_EM_HEADERS", {"User-Agent": "probe", "Referer": "http://127.0.0.1"}
    )
    markets._em_klines("0.399001", 3)
    (request,) = em.requests
    assert request.get("ut") == "0" * 32 and request.get("secid") == "0.399001"
    assert request.headers["User-Agent"] == "probe"


@pytest.mark.parametrize(
    "want, lmt",
    [(5, "256"), (136, "256"), (137, "257"), (200, "320"), (5.9, "256"), (True, "256")],
)
def test_lmt_asks_for_plenty(markets, monkeypatch, want, lmt):
    seen = []
    monkeypatch.setattr(
        markets, "_em_get", lambda url, query: seen.append((url, query)) or {}
    )
    assert markets._em_klines("1.000001", want) == []
    ((url, query),) = seen
    assert url == markets._EM_KLINE_URL
    assert list(query) == QUERY_KEYS and query["lmt"] == lmt


@pytest.mark.parametrize(
    "count, want, expected",
    [(300, 10, range(290, 300)), (3, 10, range(3)), (5, 5, range(5))],
)
def test_the_newest_lines_in_reply_order(markets, em, count, want, expected):
    reply = {"rc": 0, "data": {"klines": [f"line {i}" for i in range(count)]}}
    em.reply_json(EM_KLINE_PATH, reply)
    assert markets._em_klines("1.000001", want) == [f"line {i}" for i in expected]


@pytest.mark.parametrize(
    "reply",
    [
        {},
        {"data": None},
        {"data": {}},
        {"data": {"klines": None}},
        {"data": {"klines": []}},
        {"data": []},
    ],
)
def test_replies_without_bars_give_an_empty_list(markets, em, reply):
    em.reply_json(EM_KLINE_PATH, reply)
    assert markets._em_klines("1.000001", 10) == []
    assert em.backoffs == []


@pytest.mark.parametrize(
    "secid, named, refused",
    [
        # The same digits on the other exchange: Ping An Bank, not the composite.
        ("1.000001", {"code": "000001", "market": 0}, "0.000001"),
        ("1.000001", {"code": "000002", "market": 1}, "1.000002"),
        ("1.000001", {"code": "000001", "market": 1}, None),
        ("105.aapl", {"code": "AAPL", "market": 105}, None),
        # A reply that does not say which instrument it is.
        ("1.000001", {"code": "000001"}, None),
        ("1.000001", {}, None),
    ],
)
def test_klines_of_another_instrument_are_refused(markets, em, secid, named, refused):
    em.reply_json(EM_KLINE_PATH, {"rc": 0, "data": {**named, "klines": ["line 0"]}})
    if refused is None:
        assert markets._em_klines(secid, 5) == ["line 0"]
        return
    with pytest.raises(RuntimeError) as err:
        markets._em_klines(secid, 5)
    assert (
        str(err.value)
        == f"EastMoney answered with the K-lines of {refused} for {secid}"
    )
    assert em.backoffs == []


def test_unknown_instruments_have_no_bars(markets, em):
    assert markets._em_klines("9.NOSUCH", 10) == []


def test_json_null_is_no_failure_of_the_request_but_of_the_klines(markets, em):
    em.json_null(EM_KLINE_PATH, times=2)
    assert markets._em_get(markets._EM_KLINE_URL, {}) is None
    with pytest.raises(
        AttributeError, match="'NoneType' object has no attribute 'get'"
    ):
        markets._em_klines("1.000001", 10)
    assert em.backoffs == []


def test_data_of_the_wrong_kind_fails(markets, em):
    em.reply_json(EM_KLINE_PATH, {"data": ["2024-01-02,1,2,3"]})
    with pytest.raises(AttributeError, match="'list' object has no attribute 'get'"):
        markets._em_klines("1.000001", 10)


@pytest.mark.parametrize(
    "inject, error, message",
    [
        (
            lambda sim: sim.http_error(EM_KLINE_PATH, 503),
            requests.HTTPError,
            "^503 Server Error",
        ),
        (
            lambda sim: sim.http_error(EM_KLINE_PATH, 404),
            requests.HTTPError,
            "^404 Client Error",
        ),
        (
            lambda sim: sim.malformed(EM_KLINE_PATH),
            requests.JSONDecodeError,
            "Unterminated string",
        ),
        (
            lambda sim: sim.reply_json(EM_KLINE_PATH, ["not", "an", "object"]),
            TypeError,
            "^Expected dict, got list$",
        ),
        (
            lambda sim: sim.reply_json(EM_KLINE_PATH, 42),
            TypeError,
            "^Expected dict, got int$",
        ),
    ],
)
def test_failures_record_one_backoff_and_are_not_retried(
    markets, em, inject, error, message
):
    inject(em)
    with pytest.raises(error, match=message):
        markets._em_klines("1.000001", 10)
    assert em.backoffs == [("eastmoney", 2.0)]
    assert len(em.requests) == 1


def test_a_json_array_is_refused_by_type(markets, em):
    em.reply_json(EM_KLINE_PATH, [1, 2])
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        markets._em_get(markets._EM_KLINE_URL, {"secid": "1.000001"})


def test_time_out(markets, em, monkeypatch):
    usual = markets._EM_TIMEOUT
    monkeypatch.setattr(markets, "_EM_TIMEOUT", 0.2)
    em.delay(EM_KLINE_PATH, 5.0)
    with pytest.raises(requests.Timeout, match="Read timed out"):
        markets._em_klines("1.000001", 10)
    assert em.backoffs == [("eastmoney", 2.0)]
    # The next request is answered as usual, with the usual time-out: a busy
    # machine may take longer than 0.2 s to answer over loopback.
    monkeypatch.setattr(markets, "_EM_TIMEOUT", usual)
    assert len(markets._em_klines("1.000001", 2)) == 2


def test_connection_refused(markets, em):
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{s.getsockname()[1]}{EM_KLINE_PATH}"
    with pytest.raises(requests.ConnectionError, match="Max retries exceeded"):
        markets._em_get(url, {})
    assert em.backoffs == [("eastmoney", 2.0)]


def test_the_request_runs_inside_the_eastmoney_pacing(markets, em, monkeypatch):
    seen = []

    @contextlib.contextmanager
    def pacing(name):
        seen.append(("enter", name, len(em.requests)))
        yield
        seen.append(("exit", name, len(em.requests)))

    monkeypatch.setattr(markets, "rate_limited_provider_call", pacing)
    markets._em_klines("1.000001", 1)
    assert seen == [("enter", "eastmoney", 0), ("exit", "eastmoney", 1)]


def test_pacing_errors_are_failures_too(markets, em, monkeypatch):
    error = RuntimeError("pacer broken")

    def pacing(name):
        raise error

    monkeypatch.setattr(markets, "rate_limited_provider_call", pacing)
    with pytest.raises(RuntimeError) as info:
        markets._em_get(markets._EM_KLINE_URL, {})
    assert info.value is error
    assert em.backoffs == [("eastmoney", 2.0)] and em.requests == []


def test_the_backoff_is_recorded_while_the_failure_is_being_handled(
    markets, em, monkeypatch
):
    import sys

    em.http_error(EM_KLINE_PATH, 503)
    seen = []

    def backoff(*args):
        seen.append(sys.exc_info()[1])
        raise OSError("back-off store unavailable")

    monkeypatch.setattr(markets, "record_provider_backoff", backoff)
    with pytest.raises(OSError) as info:
        markets._em_klines("1.000001", 10)
    assert isinstance(seen[0], requests.HTTPError)
    assert info.value.__context__ is seen[0]


def test_only_ordinary_exceptions_record_a_backoff(markets, em, monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(requests, "get", interrupted)
    with pytest.raises(KeyboardInterrupt):
        markets._em_get(markets._EM_KLINE_URL, {})
    assert em.backoffs == []


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda m: m._em_get(None, {}),
            "Argument 'url' has incorrect type (expected str, got NoneType)",
        ),
        (
            lambda m: m._em_get("http://127.0.0.1", [("a", 1)]),
            "Argument 'params' has incorrect type (expected dict, got list)",
        ),
        (
            lambda m: m._em_klines(1.000001, 5),
            "Argument 'secid' has incorrect type (expected str, got float)",
        ),
        (
            lambda m: m._em_klines("1.000001", "5"),
            "Argument 'want' has incorrect type (expected int, got str)",
        ),
    ],
)
def test_argument_types_are_checked_before_any_request(markets, em, call, message):
    with pytest.raises(TypeError) as info:
        call(markets)
    assert str(info.value) == message
    assert em.requests == [] and em.backoffs == []


def test_recent_bars_of_the_shanghai_composite_as_a_frame(markets, em):
    frame = markets._klines_to_df(markets._em_klines("1.000001", 5))
    bars = em.market.bars(em.market.instrument("1.000001"), em.today)[-5:]
    assert list(frame["日期"]) == [b.day.isoformat() for b in bars]
    assert list(frame["收盘价"]) == [b.close for b in bars]
    assert list(frame["成交额"]) == [float(round(b.amount)) for b in bars]


# --- _klines_to_df -----------------------------------------------------------------------


def python_klines_to_df(klines):
    """The frame as plain Python and pandas build it."""
    rows = []
    for line in klines:
        parts = line.split(",")
        if len(parts) <= 8:
            continue
        rows.append(
            {
                "日期": parts[0],
                "开盘": round(float(parts[1]), 2),
                "最高": round(float(parts[3]), 2),
                "最低": round(float(parts[4]), 2),
                "收盘价": round(float(parts[2]), 2),
                "涨跌幅%": round(float(parts[8]), 2),
                "成交额": round(float(parts[6]), 0),
            }
        )
    return pd.DataFrame(rows)


def assert_same_frame(got, expected):
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
    assert list(got.columns) == list(expected.columns)
    for column in got.columns[1:]:
        # Bit for bit: the sign of zero and the last binary digit count.
        assert (
            got[column].to_numpy().view(np.int64).tolist()
            == expected[column].to_numpy().view(np.int64).tolist()
        )


def test_one_line(markets):
    frame = markets._klines_to_df(
        ["2024-01-02,10.0,11.0,12.0,9.0,100,987.6,5,1.234,0.1,0.2"]
    )
    assert list(frame.columns) == [
        "日期",
        "开盘",
        "最高",
        "最低",
        "收盘价",
        "涨跌幅%",
        "成交额",
    ]
    assert frame.iloc[0].tolist() == ["2024-01-02", 10.0, 12.0, 9.0, 11.0, 1.23, 988.0]
    # The day in this pandas' default text dtype (str from pandas 3 on).
    assert frame.dtypes.tolist() == [pd.Series(["x"]).dtype] + [np.float64] * 6
    assert isinstance(frame.index, pd.RangeIndex) and list(frame.index) == [0]


def random_number_text(rng):
    kind = rng.randrange(8)
    if kind == 0:  # prices as the service writes them
        return f"{rng.uniform(0, 50000):.2f}"
    if kind == 1:  # exact and near ties at the second and the units' place
        base = rng.randrange(-(10**6), 10**6)
        return rng.choice(
            [
                f"{base}.{rng.randrange(100):02d}5",
                f"{base}.5",
                f"{base}.{rng.randrange(100):02d}49999999",
            ]
        )
    if kind == 2:
        return repr(rng.uniform(-1e6, 1e6))
    if kind == 3:  # every double is fair game
        return repr(struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0])
    if kind == 4:
        return f"{rng.uniform(-5, 5):.{rng.randrange(0, 12)}e}"
    if kind == 5:  # turnover in yuan
        return f"{rng.uniform(1e8, 1e12):.2f}"
    if kind == 6:  # the host's other spellings
        return rng.choice(
            [
                " 1.5",
                "1_000.25",
                "+.5",
                "5.",
                "-0",
                "-0.001",
                "inf",
                "-Infinity",
                "nan",
                "1e400",
                "1e-400",
                "１２.５",
                "7\n",
            ]
        )
    return str(rng.randrange(-(10**20), 10**20))


def test_matches_the_python_frame_on_many_lines(markets):
    rng = random.Random(20240102)
    lines = []
    for i in range(3000):
        fields = [f"2024-01-{i % 28 + 1:02d}"] + [
            random_number_text(rng) for _ in range(10)
        ]
        if rng.random() < 0.05:
            fields = fields[: rng.randrange(1, 10)]  # short lines are skipped
        if rng.random() < 0.05:
            fields[0] = "２０２４年1月2日"  # text outside ASCII
        lines.append(",".join(fields))
    got = markets._klines_to_df(lines)
    assert len(got) > 2500
    assert_same_frame(got, python_klines_to_df(lines))


@pytest.mark.parametrize(
    "klines",
    [
        [],
        ["2024-01-02,1,2,3,4,5,6,7"],  # 8 fields: skipped
        ["", "a,b", "2024-01-02,1,2,3,4,5,6,7"],
    ],
)
def test_no_usable_line_gives_an_empty_frame(markets, klines):
    frame = markets._klines_to_df(klines)
    assert frame.empty
    pd.testing.assert_frame_equal(frame, pd.DataFrame([]))


def test_nine_fields_are_enough(markets):
    frame = markets._klines_to_df(["2024-01-02,1,2,3,4,5,6,7,8"])
    assert frame.iloc[0].tolist() == ["2024-01-02", 1.0, 3.0, 4.0, 2.0, 8.0, 6.0]


@pytest.mark.parametrize(
    "klines",
    [
        ["2024-01-02,-,11.0,12.0,9.0,100,987.6,5,1.234,0.1,0.2"],
        ["2024-01-02,,11.0,12.0,9.0,100,987.6,5,1.234,0.1,0.2"],
        # the columns are read in the frame's order: 最高 (field 3) before 收盘价 (field 2)
        ["2024-01-02,10,x2,x3,9.0,100,987.6,5,1.234,0.1,0.2"],
        ["2024-01-02,10,11,12,9,100,98 7,5,1.2,0,0"],
        ["２０２４,10,11,12,9,100,x6,5,1.2,0,0"],
        # a bad line after good ones still fails the whole call
        [
            "2024-01-02,10.0,11.0,12.0,9.0,100,987.6,5,1.234,0.1,0.2",
            "2024-01-03,1,2,3,4,5,6,7,-",
        ],
    ],
)
def test_a_field_that_is_no_number_fails_the_call(markets, klines):
    with pytest.raises(ValueError) as expected:
        python_klines_to_df(klines)
    with pytest.raises(ValueError) as got:
        markets._klines_to_df(klines)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize(
    "element, error, message",
    [
        (None, AttributeError, "'NoneType' object has no attribute 'split'"),
        (5, TypeError, "Expected str, got int"),
        (b"2024-01-02,1,2,3,4,5,6,7,8", TypeError, "Expected str, got bytes"),
    ],
)
def test_elements_must_be_text(markets, element, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        markets._klines_to_df(["2024-01-02,1,2,3,4,5,6,7,8", element])


def test_klines_must_be_a_list(markets):
    with pytest.raises(
        TypeError,
        match=r"^Argument 'klines' has incorrect type \(expected list, got tuple\)$",
    ):
        markets._klines_to_df(("2024-01-02,1,2,3,4,5,6,7,8",))


# --- _safe_float ---------------------------------------------------------------------------


class Price(float):
    pass


@pytest.mark.parametrize(
    "args, expected",
    [
        ((None,), 0.0),
        (("-",), 0.0),
        (("",), 0.0),
        (("abc", 1.5), 1.5),
        (("3.5",), 3.5),
        ((" 3.5\n",), 3.5),
        ((7,), 7.0),
        ((True,), 1.0),
        (([],), 0.0),
        (({},), 0.0),
        ((Price(2.5),), 2.5),
        ((np.float32(0.5),), 0.5),
        ((None, None), None),
        (("-", "n/a"), "n/a"),
    ],
)
def test_safe_float(markets, args, expected):
    result = markets._safe_float(*args)
    assert result == expected and type(result) is type(expected)


def test_safe_float_edges(markets):
    assert math.isnan(markets._safe_float("nan"))
    default = object()
    assert markets._safe_float("x", default) is default
    assert markets._safe_float(v="2", default=default) == 2.0
    with pytest.raises(OverflowError, match="int too large to convert to float"):
        markets._safe_float(10**400)

    class Dash:
        def __eq__(self, other):
            return other == "-"

    assert markets._safe_float(Dash()) == 0.0
