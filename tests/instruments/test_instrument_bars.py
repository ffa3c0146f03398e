"""Daily bars of one instrument from a TDX client, and the readers of bar
rows and index-history rows."""

from datetime import datetime
from typing import ClassVar

import pandas as pd
import pytest
from fixtures.codes import invalid, listed, odd, refused
from fixtures.outside import bind
from fixtures.tdx_wire import (
    PAGED_DAYS,
    PagedServer,
    bar_records,
    bar_server,
    xdxr_records,
)

KLINE_DAILY = 4  # mootdx2.consts.KLINE_DAILY


class FakeClient:
    """Answers, through its transport (`client`), the protocol's bar, index
    bar and ex-rights records as scripted (of bar records, the `count` that
    end `start` back from the newest, as a server does); records calls."""

    def __init__(self, bars=None, index_bars=None, xdxr=None):
        self.answers = {
            "get_security_bars": bars,
            "get_index_bars": index_bars,
            "get_xdxr_info": xdxr,
        }
        self.calls = []
        self.client = self

    def _answer(self, name, details):
        self.calls.append((name, details))
        answer = self.answers[name]
        if isinstance(answer, Exception):
            raise answer
        if isinstance(answer, list) and name != "get_xdxr_info":
            start, count = details[3:]
            end = max(0, len(answer) - start)
            answer = answer[max(0, end - count) : end]
        return answer

    def get_security_bars(self, *args):
        bind("TdxHqAPI.get_security_bars", *args)
        return self._answer("get_security_bars", args)

    def get_index_bars(self, *args):
        bind("TdxHqAPI.get_index_bars", *args)
        return self._answer("get_index_bars", args)

    def get_xdxr_info(self, *args):
        bind("TdxHqAPI.get_xdxr_info", *args)
        return self._answer("get_xdxr_info", args)


def bar_table():
    return pd.DataFrame(
        {
            "open": [10.0, 10.5],
            "close": [10.4, 10.9],
            "datetime": ["2024-05-09 15:00", "2024-05-10 15:00"],
        }
    )


def stock_bars():
    """Two days of a stock's bars as the protocol's records."""
    return bar_records(
        [
            ("2024-05-09", 10.0, 10.6, 9.9, 10.4, 1000, 1.04e4),
            ("2024-05-10", 10.5, 11.0, 10.4, 10.9, 1200, 1.3e4),
        ]
    )


# A cash dividend, as _normalize_xdxr_df gives it.
EVENTS = pd.DataFrame(
    {"category": [1], "fenhong": [1.0]}, index=pd.DatetimeIndex(["2024-05-10"])
)


@pytest.fixture
def adjust(markets, monkeypatch):
    """Ex-rights shaping (answering EVENTS) and forward adjustment replaced by
    recorders."""
    seen = {"normalised": [], "reversion": []}

    def normalise(records):
        seen["normalised"].append(records)
        return EVENTS

    def reversion(**kwargs):
        bind("reversion", **kwargs)
        seen["reversion"].append(kwargs)
        return "adjusted"

    monkeypatch.setattr(markets, "_normalize_xdxr_df", normalise, raising=False)
    monkeypatch.setattr(markets, "reversion", reversion)
    return seen


@pytest.mark.parametrize(
    "symbol, market", [("000300", "MARKET_SH"), ("399001", "MARKET_SZ")]
)
def test_index_bars_come_back_unadjusted(markets, adjust, symbol, market):
    records = bar_records(
        [
            ("2024-05-09", 3000.0, 3010.0, 2990.0, 3005.0, 3e8, 3e11),
            ("2024-05-10", 3005.0, 3020.0, 3000.0, 3015.0, 2e8, 2e11),
        ],
        index=True,
    )
    client = FakeClient(index_bars=records)
    bars = markets._mootdx_daily_ohlc(client, symbol, is_index="yes", offset=30.9)
    # Asked of the exchange mootdx2's client asks the index of, and again
    # after the short answer, reaching into its older bar, which it holds
    # alone; no ex-rights.
    assert client.calls == [
        ("get_index_bars", (KLINE_DAILY, getattr(markets, market), symbol, 0, 30)),
        ("get_index_bars", (KLINE_DAILY, getattr(markets, market), symbol, 1, 29)),
    ]
    assert bars["close"].tolist() == [3005.0, 3015.0]
    assert bars["vol"].tolist() == bars["volume"].tolist() == [3e8, 2e8]
    assert "code" not in bars.columns
    assert adjust["reversion"] == []


# The rows of the index tables name stocks and funds in any listed form, and
# indices by six digits alone (of the exchange the digits give TDX's index
# bars); any other code is refused before a request.
@pytest.mark.parametrize(
    "symbol, is_index, asked",
    [
        (code, False, ("get_security_bars", "MARKET_SH", "600000"))
        for code in listed("sh", "600000")
    ]
    + [
        (code, True, ("get_index_bars", "MARKET_SH", "000300"))
        for code in ["000300", " 300"]
    ]
    + [
        (
            code,
            True,
            f"mootdx: index {code!r} is not supported: index bars are asked by six digits alone",
        )
        for code in listed("sh", "000300", bare=False)
    ]
    + [
        (code, is_index, invalid("symbol", code, why))
        for code, why in odd("sh", "600000", "sz")
        for is_index in (False, True)
    ],
)
def test_a_row_code_is_read_once_and_asked_as_its_instrument(
    markets, adjust, symbol, is_index, asked
):
    client = FakeClient(bars=stock_bars(), index_bars=[], xdxr=[])
    if isinstance(asked, str):
        with refused(asked):
            markets._mootdx_daily_ohlc(client, symbol, is_index=is_index, offset=5)
        assert client.calls == []
        return
    markets._mootdx_daily_ohlc(client, symbol, is_index=is_index, offset=5)
    name, market, code = asked
    # Bars (then the ex-rights of a stock), all of the one instrument.
    assert client.calls[0][0] == name
    pairs = {args[1:3] if n.endswith("bars") else args for n, args in client.calls}
    assert pairs == {(getattr(markets, market), code)}


@pytest.mark.parametrize("reply", [None, []])
def test_an_index_without_an_answer_or_without_bars_comes_back_empty(
    markets, adjust, reply
):
    result = markets._mootdx_daily_ohlc(
        FakeClient(index_bars=reply), "000001", is_index=True, offset=5
    )
    if reply is None:
        assert result is None
    else:
        assert isinstance(result, pd.DataFrame) and result.empty


@pytest.mark.parametrize(
    "reply",
    # No answer (None, or mootdx2's empty table once its own retries are
    # spent), and the protocol's empty list: no bars.
    [None, pd.DataFrame(), []],
)
def test_a_stock_without_an_answer_or_without_bars_comes_back_empty(
    markets, adjust, reply
):
    client = FakeClient(bars=reply)
    result = markets._mootdx_daily_ohlc(client, "600519", is_index=False, offset=5)
    if isinstance(reply, list):
        assert isinstance(result, pd.DataFrame) and result.empty
    else:
        assert result is None
    # No ex-rights request; an empty page is asked again in one bar.
    asked = ["get_security_bars"] * (2 if isinstance(reply, list) else 1)
    assert [name for name, _ in client.calls] == asked


def test_stock_bars_are_forward_adjusted(markets, adjust):
    records = xdxr_records("600519", [("2024-05-10", 1, {"fenhong": 10.0})])
    client = FakeClient(bars=stock_bars(), xdxr=records)
    assert (
        markets._mootdx_daily_ohlc(client, "600519", is_index=0, offset=800)
        == "adjusted"
    )
    # The ex-rights table is asked of the exchange the bars came from.
    assert client.calls == [
        ("get_security_bars", (KLINE_DAILY, markets.MARKET_SH, "600519", 0, 800)),
        ("get_security_bars", (KLINE_DAILY, markets.MARKET_SH, "600519", 1, 799)),
        ("get_xdxr_info", (markets.MARKET_SH, "600519")),
    ]
    # 10 yuan per 10 shares on the wire, per share in the records.
    (normalised,) = adjust["normalised"]
    assert normalised["fenhong"].tolist() == [1.0]
    (kwargs,) = adjust["reversion"]
    assert list(kwargs) == ["symbol", "stock_data", "xdxr", "type_"]
    assert (
        kwargs["symbol"] == "600519"
        and kwargs["xdxr"] is EVENTS
        and kwargs["type_"] == "qfq"
    )
    bars = kwargs["stock_data"]
    assert bars["close"].tolist() == pytest.approx([10.4, 10.9])
    assert list(bars["code"]) == ["600519"] * 2
    # The volume under both of the names mootdx2's client gives it.
    assert bars["vol"].tolist() == bars["volume"].tolist() == [1000.0, 1200.0]


@pytest.mark.parametrize(
    "answer, error",
    [
        (ConnectionResetError("xdxr"), ConnectionResetError),
        # no answer: None from the protocol, or mootdx2's empty table once its
        # own retries are spent
        (None, RuntimeError),
        (pd.DataFrame(), RuntimeError),
    ],
)
def test_a_failed_ex_rights_request_fails_the_call(markets, adjust, answer, error):
    client = FakeClient(bars=stock_bars(), xdxr=answer)
    with pytest.raises(error) as info:
        markets._mootdx_daily_ohlc(client, "600519", is_index=False, offset=30)
    if error is RuntimeError:
        assert str(info.value) == "mootdx ex-rights request for 600519 got no answer"
        assert not markets.is_no_data_error(info.value)
    assert adjust["reversion"] == []


def test_without_price_events_the_bars_are_their_own_adjustment(
    markets, adjust, monkeypatch
):
    # A stock that never paid out (the protocol's empty list), or whose events
    # only changed its share count: reversion, which would ask Sina for
    # factors, is not called.
    share_change = pd.DataFrame(
        {"category": [5]}, index=pd.DatetimeIndex(["2024-05-09"])
    )
    for events in (pd.DataFrame(), share_change):
        monkeypatch.setattr(
            markets, "_normalize_xdxr_df", lambda records, events=events: events
        )
        result = markets._mootdx_daily_ohlc(
            FakeClient(bars=stock_bars(), xdxr=[]), "510300", is_index=False, offset=30
        )
        assert result["close"].tolist() == pytest.approx([10.4, 10.9])
        assert list(result["code"]) == ["510300", "510300"]
    assert adjust["reversion"] == []


def test_a_failed_adjustment_fails_the_call(markets, adjust, monkeypatch):
    error = ValueError("no adjustment")

    def reversion(**kwargs):
        raise error

    monkeypatch.setattr(markets, "reversion", reversion)
    with pytest.raises(ValueError) as info:
        markets._mootdx_daily_ohlc(
            FakeClient(bars=stock_bars(), xdxr=[]), "510300", is_index=False, offset=30
        )
    assert info.value is error


def test_bar_request_errors_propagate(markets, adjust):
    error = TimeoutError("tdx")
    with pytest.raises(TimeoutError) as info:
        markets._mootdx_daily_ohlc(
            FakeClient(bars=error), "600519", is_index=False, offset=30
        )
    assert info.value is error


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (
            (FakeClient(), 600519),
            {"is_index": True, "offset": 1},
            "Argument 'symbol' has incorrect type (expected str, got int)",
        ),
        (
            (FakeClient(), "600519"),
            {"is_index": True, "offset": "30"},
            "Argument 'offset' has incorrect type (expected int, got str)",
        ),
        (
            (FakeClient(), "600519"),
            {"offset": 30},
            "_mootdx_daily_ohlc() missing 1 required keyword-only argument: 'is_index'",
        ),
        (
            (FakeClient(), "600519", True, 30),
            {},
            "_mootdx_daily_ohlc() takes 2 positional arguments but 4 were given",
        ),
    ],
)
def test_daily_ohlc_arguments(markets, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        markets._mootdx_daily_ohlc(*args, **kwargs)
    assert str(info.value) == message


def test_daily_ohlc_introspection(markets):
    f = markets._mootdx_daily_ohlc
    assert f.__annotations__ == {"symbol": "str", "is_index": "bool", "offset": "int"}
    assert f.__kwdefaults__ is None
    assert f.__doc__.startswith("日 K：指数用 index_bars，证券用 bars。")
    assert markets._ohlc_from_hist_row.__annotations__ == {
        "cur": "'pd.Series'",
        "close": "float",
        "return": "tuple[float, float, float]",
    }


# --- bar rows ---------------------------------------------------------------------------


class Unformattable:
    def strftime(self, fmt):
        raise ValueError("cannot format")

    def __str__(self):
        return "2024-05-10T09:30"


@pytest.mark.parametrize(
    "value, date",
    [
        (datetime(2024, 5, 10, 15, 0), "2024-05-10"),
        (pd.Timestamp("2024-05-10 15:00"), "2024-05-10"),
        ("2024-05-10 15:00", "2024-05-10"),
        ("20240510", "2024-05-10"),
        (pd.NaT, "NaT"),
        ("not a date", "not a date"),
        ("2024-99-99 15:00", "2024-99-99"),  # unparsable, but shaped like a date
        (
            Unformattable(),
            "2024-05-10",
        ),  # strftime fails: the parser reads its text form
        (None, ""),
    ],
)
def test_row_date(markets, value, date):
    assert (
        markets._mootdx_row_date(
            pd.Series({"datetime": value, "close": 1.0}, dtype=object)
        )
        == date
    )


def test_row_date_without_the_column_and_without_get(markets):
    assert markets._mootdx_row_date(pd.Series({"close": 1.0})) == ""
    assert markets._mootdx_row_date({}) == ""
    with pytest.raises(AttributeError, match="'tuple' object has no attribute 'get'"):
        markets._mootdx_row_date(("2024-05-10",))


@pytest.mark.parametrize(
    "value, time",
    [
        ("2024-05-10 14:37:22", "14:37:00"),
        ("2024-05-10 09:31", "09:31:00"),
        (datetime(2024, 5, 10, 11, 5, 59), "11:05:00"),
        ("2024-05-10", "15:00:00"),
        ("2024-05-10 14:3", "15:00:00"),  # 15 characters
        (20240510, "15:00:00"),
    ],
)
def test_row_time(markets, value, time):
    assert markets._mootdx_row_time({"datetime": value}) == time


def test_row_time_without_a_value_is_now(markets, monkeypatch):
    class Clock(datetime):
        @classmethod
        def now(cls, tz=None):
            return cls(2024, 5, 10, 10, 11, 12)

    monkeypatch.setattr(markets, "datetime", Clock)
    assert markets._mootdx_row_time({"datetime": None}) == "10:11:12"
    assert markets._mootdx_row_time({}) == "10:11:12"


# --- index-history rows ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "row, close, expected",
    [
        (
            {"开盘": 10, "最高": 12.5, "最低": "9.5", "收盘价": 11},
            11,
            (10.0, 12.5, 9.5),
        ),
        ({"开盘": 10, "最高": 12.5, "收盘价": 11}, 11, (11.0, 11.0, 11.0)),
        ({"开盘": "n/a", "最高": 12.5, "最低": 9.5}, 11, (11.0, 11.0, 11.0)),
        ({"开盘": None, "最高": 12.5, "最低": 9.5}, 11.5, (11.5, 11.5, 11.5)),
        ({}, 7, (7.0, 7.0, 7.0)),
    ],
)
def test_ohlc_from_hist_row(markets, row, close, expected):
    result = markets._ohlc_from_hist_row(pd.Series(row, dtype=object), close)
    assert result == expected and all(type(v) is float for v in result)


def test_ohlc_from_hist_row_keeps_nan_and_lets_other_errors_through(markets):
    opened, high, low = markets._ohlc_from_hist_row(
        pd.Series({"开盘": float("nan"), "最高": 2.0, "最低": 1.0}), 1.5
    )
    assert pd.isna(opened) and (high, low) == (2.0, 1.0)

    class Row:
        index: ClassVar[list] = ["开盘", "最高", "最低"]

        def __getitem__(self, key):
            raise LookupError(key)

    with pytest.raises(LookupError, match="^开盘$"):
        markets._ohlc_from_hist_row(Row(), 1.0)
    with pytest.raises(AttributeError, match="'dict' object has no attribute 'index'"):
        markets._ohlc_from_hist_row({"开盘": 1}, 1.0)
    with pytest.raises(TypeError, match="expected float, got str"):
        markets._ohlc_from_hist_row(pd.Series(dtype=object), "abc")


def test_stock_bars_through_the_real_quote_client(markets, tdx_wire):
    """The frame mootdx2's own client builds (bars and ex-rights records through
    its post-processing), forward-adjusted for a cash dividend and shaped."""
    tdx_wire.answers["get_security_bars"] = bar_server(
        [
            ("2024-07-10", 10.0, 10.2, 9.9, 10.0, 120000, 1.2e6),
            ("2024-07-11", 10.0, 10.3, 9.9, 10.0, 130000, 1.3e6),
            ("2024-07-12", 9.0, 9.2, 8.9, 9.0, 140000, 1.26e6),
        ]
    )
    # 10 yuan per ten shares paid out before the open of 2024-07-12.
    tdx_wire.answers["get_xdxr_info"] = xdxr_records(
        "600000",
        [
            (
                "2024-07-12",
                1,
                {"fenhong": 10.0, "peigujia": 0.0, "songzhuangu": 0.0, "peigu": 0.0},
            ),
        ],
    )
    client = markets._get_mootdx_client()
    bars = markets._mootdx_daily_ohlc(client, "600000", is_index=False, offset=3)
    # The three bars, the oldest alone where they put it, the ex-rights table.
    assert [r[0] for r in tdx_wire.requests] == [
        "get_security_bars",
        "get_security_bars",
        "get_xdxr_info",
    ]
    table = markets._finalize_mootdx_ohlcv(bars, volume_as_amount=False)
    assert list(table.columns) == ["date", "open", "high", "low", "close", "volume"]
    assert table["date"].dt.strftime("%Y-%m-%d").tolist() == [
        "2024-07-10",
        "2024-07-11",
        "2024-07-12",
    ]
    # Prices before the payout scaled by 0.9, volumes as traded.
    assert table["close"].round(4).tolist() == [9.0, 9.0, 9.0]
    assert table["volume"].tolist() == [120000.0, 130000.0, 140000.0]


# --- windows of several pages --------------------------------------------------------

# 1,700 bars: three requests of at most 800 to a server holding PAGED_DAYS.
PAGED_OFFSET = 1700


def paged_days(offset=PAGED_OFFSET):
    return [d.strftime("%Y-%m-%d") for d in PAGED_DAYS[-offset:]]


def bar_days(bars):
    return bars["datetime"].str[:10].tolist()


# A fund, and an index (through the protocol's index-bar request).
INSTRUMENTS = [("510300", False), ("000300", True)]


@pytest.mark.parametrize("code, is_index", INSTRUMENTS)
@pytest.mark.parametrize(
    "server",
    [
        {"failure": "empty"},
        {"failure": "empty", "times": 2},
        # a history of the window and more, past which it answers empty
        {"past_start": "empty"},
    ],
    ids=["a page empty once", "twice", "empty past its oldest bar"],
)
def test_an_empty_page_of_a_long_window_is_asked_on(
    markets, tdx_wire, server, code, is_index
):
    PagedServer(tdx_wire, **server)
    bars = markets._mootdx_daily_ohlc(
        markets._get_mootdx_client(), code, is_index=is_index, offset=PAGED_OFFSET
    )
    held = server.get("held", PAGED_DAYS)
    assert bar_days(bars) == [d.strftime("%Y-%m-%d") for d in held[-PAGED_OFFSET:]]


@pytest.mark.parametrize("code, is_index", INSTRUMENTS)
def test_a_page_without_an_answer_fails_the_window_naming_it(
    markets, tdx_wire, code, is_index
):
    # No page after the newest gets an answer from any server of the pool.
    PagedServer(tdx_wire, "no answer", always=True, failure_at="older")
    with pytest.raises(
        RuntimeError,
        match=rf"^mootdx daily bars of {code}: no server answers the bars before \S+ in "
        r"sequence \(10.0.0.1:7709 gave no answer; 10.0.0.2:7709 gave no answer; "
        r"10.0.0.3:7711 gave no answer\); the cap of 2 other servers",
    ):
        markets._mootdx_daily_ohlc(
            markets._get_mootdx_client(),
            code,
            is_index=is_index,
            offset=PAGED_OFFSET,
        )


@pytest.mark.parametrize(
    "code, is_index, ex_date",
    [("510300", False, None), ("510300", False, "2024-06-03"), ("000300", True, None)],
)
def test_a_session_opening_between_two_pages_leaves_the_count_whole(
    markets, tdx_wire, code, is_index, ex_date
):
    # The conftest socket guard refuses every connection outside loopback: the
    # adjustment asks no other service.
    PagedServer(
        tdx_wire,
        opening=("2026-12-14", 10.0, 10.0, 10.0, 10.0, 1000, 1e4),
        dividend=ex_date,
    )
    bars = markets._mootdx_daily_ohlc(
        markets._get_mootdx_client(), code, is_index=is_index, offset=PAGED_OFFSET
    )
    # The second page reaches one bar further into the first than asked: the
    # server is read again from the new session's bar, each day once, the
    # count asked.
    opened = PAGED_DAYS.append(pd.DatetimeIndex(["2026-12-14"]))
    assert bar_days(bars) == [d.strftime("%Y-%m-%d") for d in opened[-PAGED_OFFSET:]]
    assert bars["close"].tolist() == pytest.approx([10.0] * len(bars), rel=1e-6)
