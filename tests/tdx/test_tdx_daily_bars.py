"""Daily bars of A-share stocks and funds through mootdx2's real quote client
on the faked TDX wire (tests/fixtures/tdx_wire.py), over a server whose
history moves with a clock. What mootdx2 keeps for itself (its last daily
answer of a symbol under ~/.mootdx2/caches/daily, its ex-rights tables under
~/.mootdx2/xdxr, the TDX directory ~/.local/share/new_tdx it makes and then
reads through) never stands in for what the server holds when asked: the
window, its bars, the adjustment and the instrument are the server's.

A "new process" drops the module's TDX state (the shared client and the
daily-data manager) and keeps every file, as a new process would find them."""

import os
import pathlib
import time
from datetime import date, datetime, timedelta
from zoneinfo import ZoneInfo

import pandas as pd
import pytest
from fixtures.tdx import TdxFakes
from fixtures.tdx_wire import (
    PAGED_DAYS,
    PagedServer,
    bar_history,
    bar_records,
    bar_server,
    xdxr_records,
)

SH, SZ, BJ = 1, 0, 2
WINDOW = ("2026-10-15", "2026-12-14")


class MovingServer:
    """A TDX server holding one bar a session for each instrument it lists,
    from 2023-06-01 up to the session the clock has reached: while that
    session runs (09:30 to 15:00 China time) its bar is the running one,
    closing at `running_close`; settled, a day closes at `closes.get(day,
    10.0)`. `events[(market, code)]` holds the ex-rights events it answers,
    an exception it raises, or None for no answer.

    The clock is the host's wall clock (`time.time`, which mootdx2 reads for
    the age of its files) and mootdx2's notion of the last settled trading
    day; files mootdx2 writes during a download bear the clock's time."""

    def __init__(self, markets, monkeypatch, wire):
        import mootdx2.reader

        self.markets = markets
        self.wire = wire
        self.listed = {(SH, "600000"), (SZ, "000001"), (SH, "510300"), (BJ, "920001")}
        self.closes = {}
        self.running_close = None
        self.events = {}
        self.probes = []
        self._stamps = {}
        self.set(2026, 12, 14, 20, 0)
        wire.answers["get_security_bars"] = self.get_security_bars
        wire.answers["get_xdxr_info"] = self.get_xdxr_info
        # The clock runs on from the moment set, as a wall clock does.
        monkeypatch.setattr(
            time, "time", lambda: self.epoch + time.monotonic() - self.set_at
        )
        server = self

        class Now(datetime):
            @classmethod
            def now(cls, tz=None):
                return cls(*server.moment.timetuple()[:6])

        monkeypatch.setattr(mootdx2.reader, "datetime", Now)

    def set(self, *fields):
        """Moves the clock to a moment of China time."""
        self.moment = datetime(*fields, tzinfo=ZoneInfo("Asia/Shanghai"))
        self.epoch = self.moment.timestamp()
        self.set_at = time.monotonic()

    def sessions(self):
        day, today = date(2023, 6, 1), self.moment.date()
        opened = self.moment.hour * 60 + self.moment.minute >= 9 * 60 + 30
        while day < today or (day == today and opened):
            if day.weekday() < 5:
                yield day
            day += timedelta(days=1)

    def get_security_bars(self, category, market, code, start, count):
        if (market, code) not in self.listed:
            return []
        rows = []
        for day in self.sessions():
            close = self.closes.get(day, 10.0)
            if day == self.moment.date() and self.moment.hour < 15:
                close = self.running_close
            rows.append(
                (day.isoformat(), close, close + 0.5, close - 0.5, close, 1000, 1e4)
            )
        end = max(0, len(rows) - start)
        return bar_records(rows[max(0, end - count) : end])

    def get_xdxr_info(self, market, code):
        answer = self.events.get((market, code), [])
        if isinstance(answer, BaseException):
            raise answer
        return None if answer is None else xdxr_records(code, answer)

    def k_data(self, cls, code, start, end, provider="MOOTDX"):
        """`cls(provider).get_k_data(code, start, end)`; mootdx2's files
        written meanwhile are dated now."""
        instance = getattr(self.markets, cls)(
            getattr(self.markets.DownloadProvider, provider)
        )
        for name in instance.download_manager.download_functions:
            if name != "mootdx":
                instance.download_manager.download_functions[name] = self.unasked
        try:
            return instance.get_k_data(code, start, end)
        finally:
            self.stamp()

    @staticmethod
    def unasked(*args, **kwargs):
        pytest.fail("the TDX source answers: no other source is asked")

    def stamp(self):
        home = pathlib.Path(os.environ["HOME"]) / ".mootdx2"
        for path in [*home.glob("caches/daily/*.plk"), *home.glob("xdxr/*.plk")]:
            if self._stamps.get(path) != path.stat().st_mtime:
                os.utime(path, (self.epoch, self.epoch))
                self._stamps[path] = self.epoch

    def new_process(self):
        for name, value in TdxFakes.EMPTY_STATE.items():
            setattr(self.markets, name, value)


@pytest.fixture
def server(markets, monkeypatch, tdx_wire, host_zone):
    import mootdx2.utils.holiday
    from fixtures.outside import bound

    # mootdx2 asks its holiday list of the network; here every weekday trades.
    monkeypatch.setattr(
        mootdx2.utils.holiday,
        "holiday",
        bound(
            "holiday", lambda date=None, format_=None, country=None, result=False: False
        ),
    )
    monkeypatch.setattr(markets.time, "sleep", lambda seconds: None)
    moving = MovingServer(markets, monkeypatch, tdx_wire)
    monkeypatch.setattr(
        markets,
        "trigger_immediate_global_probe",
        lambda **kwargs: moving.probes.append(kwargs["reason"]),
    )
    for name, value in TdxFakes.EMPTY_STATE.items():
        monkeypatch.setattr(markets, name, value)
    return moving


MARKETS = [("AStock", "sz.000001", (SZ, "000001")), ("ETF", "510300", (SH, "510300"))]


def days(frame):
    return frame.index.strftime("%Y-%m-%d").tolist()


@pytest.mark.parametrize("provider", ["MOOTDX", "AUTO"])
@pytest.mark.parametrize("cls, code", [m[:2] for m in MARKETS])
@pytest.mark.parametrize(
    "first_asked, first_answer_ends",
    [
        # three days before: mootdx2 answers from its daily file for 7 days
        ((2026, 12, 11, 9, 0), "2026-12-10"),
        # thirty days before: in a new process mootdx2's reader returns the
        # old file when it cannot merge the newest bars into it
        ((2026, 11, 14, 12, 0), "2026-11-13"),
    ],
)
@pytest.mark.parametrize("new_process", [False, True])
def test_a_download_reaches_the_end_of_the_window_whatever_mootdx2_kept(
    server,
    provider,
    cls,
    code,
    first_asked,
    first_answer_ends,
    new_process,
):
    server.set(*first_asked)
    first = server.k_data(cls, code, *WINDOW, provider)
    assert days(first)[-1] == first_answer_ends
    server.set(2026, 12, 14, 20, 0)
    if new_process:
        server.new_process()
    frame = server.k_data(cls, code, *WINDOW, provider)
    assert days(frame) == [
        d.strftime("%Y-%m-%d") for d in pd.bdate_range(*WINDOW)
    ]  # 2026-10-15 to 2026-12-14, 43 sessions


@pytest.mark.parametrize("new_process", [False, True])
@pytest.mark.parametrize("cls, code", [m[:2] for m in MARKETS])
def test_a_running_bar_is_never_served_as_the_settled_one(
    server, cls, code, new_process
):
    server.running_close = 10.30
    server.closes[date(2026, 12, 15)] = 10.80
    server.set(2026, 12, 15, 10, 0)
    running = server.k_data(cls, code, "2026-10-15", "2026-12-15")
    assert days(running)[-1] == "2026-12-15" and running["close"].iloc[-1] == 10.30
    server.set(2026, 12, 15, 16, 0)
    if new_process:
        server.new_process()
    settled = server.k_data(cls, code, "2026-10-15", "2026-12-15")
    assert days(settled)[-1] == "2026-12-15" and settled["close"].iloc[-1] == 10.80


# 10 yuan per 10 shares, ex on 2026-12-10: the day's price falls from 10 to 9.
DIVIDEND = [
    (
        "2026-12-10",
        1,
        {"fenhong": 10.0, "peigu": 0.0, "peigujia": 0.0, "songzhuangu": 0.0},
    )
]


def pay_dividend(server):
    for day in pd.bdate_range("2026-12-10", "2026-12-31"):
        server.closes[day.date()] = 9.0


@pytest.mark.parametrize("new_process", [False, True])
@pytest.mark.parametrize("cls, code, instrument", MARKETS)
def test_an_ex_date_after_the_first_download_moves_the_prices_before_it(
    server, cls, code, instrument, new_process
):
    pay_dividend(server)
    server.set(2026, 11, 20, 20, 0)  # no event yet
    server.k_data(cls, code, "2026-10-15", "2026-11-20")
    server.events[instrument] = DIVIDEND
    server.set(2026, 12, 15, 20, 0)
    if new_process:
        server.new_process()
    frame = server.k_data(cls, code, "2026-10-15", "2026-12-15")
    # Forward-adjusted: (10 - 1) / 1 before the ex-date, as traded after it.
    assert frame.loc["2026-12-09", "close"] == pytest.approx(9.0)
    assert frame.loc["2026-12-10", "close"] == pytest.approx(9.0)


def failed_requests():
    from mootdx2.tdx.exceptions import TdxConnectionError

    return [
        pytest.param(TdxConnectionError("connection reset by peer"), id="raises"),
        pytest.param(None, id="no answer"),
    ]


@pytest.mark.parametrize("failure", failed_requests())
@pytest.mark.parametrize("cls, code, instrument", MARKETS)
def test_a_failed_ex_rights_request_fails_the_try_until_the_server_answers(
    server, markets, failure, cls, code, instrument
):
    pay_dividend(server)
    server.events[instrument] = failure
    # Automatic, the chain goes on to its next source.
    manager = getattr(markets, cls)().download_manager
    nxt = manager.priority_order[1]
    nxt = getattr(nxt, "value", nxt)
    manager.download_functions[nxt] = lambda *args, **kwargs: pd.DataFrame(
        {"date": ["2026-12-14"], "open": [9.0], "high": [9.5], "low": [8.5]}
        | {"close": [9.0], "volume": [1000.0]}
    )
    _table, provider = manager.download(code, *WINDOW)
    assert provider == nxt
    assert any(name == "get_xdxr_info" for name, _, _ in server.wire.requests)
    # Named, the source's failure reaches the caller; never unadjusted bars.
    with pytest.raises(RuntimeError, match="mootdx ex-rights request for .* no answer"):
        server.k_data(cls, code, *WINDOW)
    assert server.probes[-1] in ("astock_retries_exhausted", "etf_retries_exhausted")
    # The server answers again: the dividend moves the prices before it.
    server.events[instrument] = DIVIDEND
    server.set(2026, 12, 15, 20, 0)
    frame = server.k_data(cls, code, *WINDOW)
    assert frame.loc["2026-12-09", "close"] == pytest.approx(9.0)


CODES = [
    ("bj.920001", BJ, True),
    ("sh.600000", SH, True),
    ("SZ000001", SZ, True),
    # Without a prefix, Beijing's 920 range (digits mootdx2 would send to
    # Shanghai) goes to Beijing.
    ("920001", BJ, True),
    ("600000", SH, True),
]
FUNDS = [("sh.510300", SH, True), ("510300", SH, True)]


# The index providers' bar routine takes six digits alone.
@pytest.mark.parametrize(
    "road, code, market, answered",
    [("AStock", *case) for case in CODES]
    + [("ETF", *case) for case in FUNDS]
    + [("_mootdx_daily_ohlc", *case) for case in CODES if "." not in case[0]],
)
def test_a_code_is_asked_of_the_exchange_it_names(
    server, markets, tdx_wire, road, code, market, answered
):
    if road == "_mootdx_daily_ohlc":
        client = markets._get_mootdx_client()
        bars = markets._mootdx_daily_ohlc(client, code, is_index=False, offset=30)
        got = bars is not None and not bars.empty
    else:
        got = not server.k_data(road, code, *WINDOW).empty
    assert got == answered
    asked = [args for name, _, args in tdx_wire.requests if name == "get_security_bars"]
    assert asked and {(m, c) for _, m, c, *_ in asked} == {(market, code[-6:])}


# mootdx2 packs a code into six bytes: each would be asked as its first six
# digits, 600000 (浦发银行) or 920001, which the server lists.
LONG_CODES = ["6000001", "9200010", "sh.6000001"]
REFUSAL = r"^Invalid {}: '{}' \(more than six digits"


def long_code_roads():
    for code in LONG_CODES:
        for cls in ("AStock", "ETF"):
            for provider in ("MOOTDX", "AUTO"):
                yield (f"{cls} {provider}", code, "stock_code")
        yield ("AStock source", code, "code")
        yield ("ETF source", code, "code")
        yield ("_mootdx_daily_ohlc", code, "symbol")
    # Read as an index by its prefix and zeros, it would be asked for 000000.
    yield ("AStock source", "sh.0000001", "code")


@pytest.mark.parametrize("road, code, argument", list(long_code_roads()))
def test_a_code_of_more_than_six_digits_is_refused_with_nothing_sent(
    server, markets, tdx_wire, road, code, argument
):
    name, how = road.split() if " " in road else (road, None)
    refused = pytest.raises(ValueError, match=REFUSAL.format(argument, code))
    if how == "source":
        manager = getattr(markets, f"{name}DownloadFunctionManager")()
        with refused:
            manager._download_with_mootdx(code, *WINDOW)
    elif how:
        instance = getattr(markets, name)(getattr(markets.DownloadProvider, how))
        with refused:
            server.k_data(name, code, *WINDOW, how)
        assert not os.path.exists(instance.download_manager.cache_file)
    else:
        client = markets._get_mootdx_client()
        for is_index in (False, True):
            with refused:
                markets._mootdx_daily_ohlc(client, code, is_index=is_index, offset=30)
    assert tdx_wire.requests == [] and server.probes == []


def _four_days_a_week(n):
    """The newest `n` bars of a server, one on each Monday to Thursday up to
    today: fewer a year than the 250 the bar count allows for, so that the count
    worked out from a start reaches back to it."""
    return pd.bdate_range(
        end=pd.Timestamp.today().normalize(),
        periods=n,
        freq="C",
        weekmask="Mon Tue Wed Thu",
    )


START = [
    # id, bars the server holds, years back of each download's start
    # (mootdx2 files an answer under the symbol alone, whatever it was asked)
    ("a shorter window asked first", 3000, [0.2, 6]),
    ("a longer window asked first", 3000, [6, 0.2]),
    ("a stock listed after the start", 300, [6, 6]),
]


@pytest.mark.parametrize(
    "bars, years", [c[1:] for c in START], ids=[c[0] for c in START]
)
@pytest.mark.parametrize(
    "manager_class, code",
    [
        ("AStockDownloadFunctionManager", "sh.600000"),
        ("ETFDownloadFunctionManager", "510300"),
    ],
)
def test_daily_bars_start_at_the_start_of_the_window(
    markets, tdx_wire, manager_class, code, bars, years
):
    days_held = _four_days_a_week(bars)
    tdx_wire.answers["get_security_bars"] = bar_history(days_held)
    tdx_wire.answers["get_xdxr_info"] = []
    manager = getattr(markets, manager_class)()
    end = days_held[-1].strftime("%Y-%m-%d")
    for n, back in enumerate(years, 1):
        start = days_held[-1] - pd.DateOffset(days=round(back * 365))
        table, provider = manager.download(
            code, start.strftime("%Y-%m-%d"), end, markets.DownloadProvider.MOOTDX
        )
        assert provider == "mootdx"
        assert table["date"].tolist() == list(days_held[days_held >= start]), n


def test_bars_keep_the_rows_and_values_of_mootdx2s_own_shaping(markets, tdx_wire):
    # The source reads the protocol's records itself; mootdx2's quote client
    # drops a bar dated before 1990, and so does the source.
    tdx_wire.answers["get_security_bars"] = bar_server(
        [
            ("1985-06-03", 1.0, 1.1, 0.9, 1.0, 100, 100.0),
            ("2024-05-30", 10.0, 10.5, 9.5, 10.2, 1200, 12240.0),
            ("2024-05-31", 10.2, 10.6, 10.1, 10.4, 1300, 13520.0),
        ]
    )
    tdx_wire.answers["get_xdxr_info"] = []
    client = markets._get_mootdx_client()
    ours = markets._mootdx_qfq_daily(client, markets.MARKET_SH, "600000", "", None, 800)
    theirs = client.bars(
        symbol="600000", frequency=markets.KLINE_DAILY, start=0, offset=800
    )
    assert ours.index.tolist() == theirs.index.normalize().tolist()
    for column in ("open", "high", "low", "close", "vol", "amount", "datetime"):
        assert ours[column].tolist() == theirs[column].tolist(), column


# --- windows of several pages ------------------------------------------------------

# A window of seven years (1,660 sessions), asked in three pages of at most
# 800 bars, of a server holding the sessions of PAGED_DAYS.
LONG = ("2020-01-02", "2026-12-11")
HELD = PAGED_DAYS
MANAGERS = [
    ("AStockDownloadFunctionManager", "sh.600000"),
    ("ETFDownloadFunctionManager", "510300"),
]


def window_days(frame):
    return frame["date"].dt.strftime("%Y-%m-%d").tolist()


def sessions(first, last):
    return [
        d.strftime("%Y-%m-%d") for d in HELD if first <= d.strftime("%Y-%m-%d") <= last
    ]


@pytest.mark.parametrize(
    "failure, times",
    [("no answer", 1), ("empty", 1), ("empty", 2), ("short", 1), ("short", None)],
    ids=["no answer", "empty", "empty twice", "short", "short every time"],
)
@pytest.mark.parametrize("manager_class, code", MANAGERS)
def test_a_failed_page_of_a_long_window_is_asked_again(
    markets, tdx_wire, manager_class, code, failure, times
):
    PagedServer(tdx_wire, failure, times=times or 1, always=times is None)
    table, provider = getattr(markets, manager_class)().download(
        code, *LONG, markets.DownloadProvider.MOOTDX
    )
    assert provider == "mootdx"
    assert window_days(table) == sessions(*LONG)


# Ten years of sessions up to the paged server's last: weekdays from
# 2017-01-03, every twelfth a holiday.
TEN_YEARS = pd.bdate_range("2017-01-03", HELD[-1])
TEN_YEARS = TEN_YEARS[[i % 12 != 11 for i in range(len(TEN_YEARS))]]
ROADS = [*MANAGERS, ("AStockDownloadFunctionManager", "sh.000300")]


@pytest.mark.parametrize(
    "server, held",
    [
        ({}, TEN_YEARS),
        ({}, TEN_YEARS[-300:]),
        ({"past_start": "empty"}, TEN_YEARS),
        ({"past_start": "empty"}, TEN_YEARS[-300:]),
        ({"failure": "empty", "times": 2}, TEN_YEARS),
    ],
    ids=[
        "normal",
        "normal, 300 sessions",
        "empty past its oldest bar",
        "empty past its oldest bar, 300 sessions",
        "a page empty twice",
    ],
)
@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_window_reaching_back_past_the_history_comes_back_whole(
    markets, tdx_wire, manager_class, code, server, held
):
    PagedServer(tdx_wire, held=held, **server)
    table, _ = getattr(markets, manager_class)().download(
        code,
        TEN_YEARS[0].strftime("%Y-%m-%d"),
        "2026-12-11",
        markets.DownloadProvider.MOOTDX,
    )
    assert window_days(table) == [d.strftime("%Y-%m-%d") for d in held]
    if server:
        return
    # A normal server: one request a page, the last one short; where the
    # window starts before the history, one bar right after it, which the
    # server does not hold.
    asked = [args[3:] for name, _, args in tdx_wire.requests if name.endswith("bars")]
    pages = [(800 * page, 800) for page in range(-(-len(held) // 800))]
    confirmed = [(len(held), 1)] if held[0] > TEN_YEARS[0] else []
    assert asked[: len(pages)] == pages and asked[len(pages) :] == confirmed


@pytest.mark.parametrize(
    "code, symbol, probe",
    [
        ("sh.600000", "600000", "astock_retries_exhausted"),
        ("sh.000300", "000300", "index_retries_exhausted"),
    ],
)
def test_a_page_that_never_answers_fails_the_window_naming_it(
    markets, tdx_wire, monkeypatch, code, symbol, probe
):
    monkeypatch.setattr(markets.time, "sleep", lambda seconds: None)
    probes = []
    monkeypatch.setattr(
        markets,
        "trigger_immediate_global_probe",
        lambda **kwargs: probes.append(kwargs["reason"]),
    )
    PagedServer(tdx_wire, "no answer", always=True)
    with pytest.raises(
        RuntimeError,
        match=rf"^mootdx daily-bar request for {symbol} \(bars 800 to 1599 back from "
        r"the newest\) got no answer$",
    ):
        markets.AStockDownloadFunctionManager().download(
            code, *LONG, markets.DownloadProvider.MOOTDX
        )
    assert probes == [probe]
    # No page older than the one that got no answer was asked.
    assert {args[3] for _, _, args in tdx_wire.requests} == {0, 800}


@pytest.mark.parametrize(
    "held, asked",
    [
        # The second page comes back short: the history's first session, once
        # one bar right after it comes back empty.
        (1000, [(0, 800), (800, 800), (1000, 1)]),
        # It comes back empty: one bar at its start of this server; then
        # another of the pool is asked for the bars around the oldest day read
        # (20 sessions either side), which end on that day, and for the bar
        # right before it, which it holds none of either.
        (
            800,
            [
                (0, 800),
                (800, 800),
                (800, 1),
                ("10.0.0.2", 779, 42),
                ("10.0.0.2", 800, 1),
            ],
        ),
    ],
)
def test_a_history_starting_within_a_later_page_comes_back_whole(
    markets, tdx_wire, held, asked
):
    PagedServer(tdx_wire, held=HELD[-held:])
    client = markets._get_mootdx_client()
    bars = markets._mootdx_qfq_daily(
        client, markets.MARKET_SH, "600000", "", None, 1800
    )
    assert days(bars) == [d.strftime("%Y-%m-%d") for d in HELD[-held:]]
    shared = tdx_wire.connects[0][0]
    assert [
        args[3:] if host == shared else (host, *args[3:])
        for name, (host, _), args in tdx_wire.requests
        if name == "get_security_bars"
    ] == asked


@pytest.mark.parametrize("ex_date", [None, "2024-06-03"])
@pytest.mark.parametrize("manager_class, code", MANAGERS)
def test_a_session_opening_between_two_pages_is_kept_once(
    markets, tdx_wire, manager_class, code, ex_date
):
    # The conftest socket guard refuses every connection outside loopback: the
    # adjustment asks no other service.
    PagedServer(
        tdx_wire,
        opening=("2026-12-14", 10.0, 10.0, 10.0, 10.0, 1000, 1e4),
        dividend=ex_date,
    )
    table, _ = getattr(markets, manager_class)().download(
        code, *LONG, markets.DownloadProvider.MOOTDX
    )
    assert window_days(table) == sessions(*LONG)
    assert table["close"].tolist() == pytest.approx([10.0] * len(table), rel=1e-6)


# --- bars from more than one server ----------------------------------------------

SHARED, OTHER, THIRD = "10.0.0.1", "10.0.0.2", "10.0.0.3"
NEXT_SESSION = pd.DatetimeIndex(["2026-12-14"])


def every_session_once(table, last=LONG[1]):
    """The table's days are the sessions from its first day on, each once (the
    index road gives the bars it read before the window's start too)."""
    got = window_days(table)
    assert got == sessions(min(got[0], LONG[0]), last)


@pytest.mark.parametrize(
    "other_held",
    [HELD[:-30], HELD.delete(len(HELD) - 500)],
    ids=["30 sessions behind", "without the seam's day"],
)
def test_bars_that_cannot_be_joined_by_date_fail_the_read_naming_both_servers(
    markets, tdx_wire, other_held
):
    PagedServer(tdx_wire, held=HELD[-500:], past_start="empty", host=SHARED)
    PagedServer(tdx_wire, held=other_held, host=OTHER)
    client = markets._get_mootdx_client()
    with pytest.raises(RuntimeError, match=rf"{SHARED}:7709 .*{OTHER}:7709"):
        markets._mootdx_qfq_daily(
            client, markets.MARKET_SH, "600000", LONG[0], None, 1700
        )


@pytest.fixture
def steady_clock(markets, monkeypatch, tdx_wire):
    """The host's clocks run by sleeps alone (the download's pauses, the
    pacing's, the wire's connections and answers): seconds of waiting take
    none."""
    from fixtures.clock import SteppedHost

    host = SteppedHost(monkeypatch)
    tdx_wire.clock = host.sleep
    monkeypatch.setattr(
        markets, "trigger_immediate_global_probe", lambda **kwargs: None
    )
    return host


def test_an_index_table_as_of_the_session_after_the_seam_shows_one_sessions_change(
    markets, tdx_wire, steady_clock
):
    # Every index closes one point higher each session: 3000 on the first
    # of HELD.
    first = len(HELD) - 500
    PagedServer(
        tdx_wire,
        held=HELD[first:],
        past_start="empty",
        host=SHARED,
        price=lambda i: 3000.0 + first + i,
    )
    PagedServer(tdx_wire, held=HELD[:-1], host=OTHER, price=lambda i: 3000.0 + i)
    day = HELD[first].strftime("%Y-%m-%d")
    table = markets._cn_indices_as_of_date(day, markets.MootdxIndexHistoryProvider())
    row = table.set_index("名称").loc["上证指数"]
    assert row["时间"].startswith(day)
    assert (row["最新价"], row["涨跌额"]) == (3000.0 + first, 1.0)


class CountedPacing:
    """Counts the tokens taken from the shared client's pacing."""

    def __init__(self, markets, monkeypatch):
        limiter = markets._get_mootdx_client().client._limiter
        take = limiter.acquire
        self.taken = 0

        def acquire(*args, **kwargs):
            self.taken += 1
            return take(*args, **kwargs)

        monkeypatch.setattr(limiter, "acquire", acquire)


@pytest.mark.parametrize("fault", ["resets", "silent"])
@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_server_giving_no_answer_is_passed_over_for_the_next(
    markets, tdx_wire, monkeypatch, manager_class, code, fault
):
    PagedServer(tdx_wire, held=HELD[-500:], past_start="empty", host=SHARED)
    getattr(tdx_wire, fault).add(OTHER)
    PagedServer(tdx_wire, held=HELD, host=THIRD)
    pacing = CountedPacing(markets, monkeypatch)
    table, provider = getattr(markets, manager_class)().download(
        code, *LONG, markets.DownloadProvider.MOOTDX
    )
    assert provider == "mootdx"
    every_session_once(table)
    assert [h for h, _ in tdx_wire.waited] == ([OTHER] if fault == "silent" else [])
    # Every request, to whichever server, passes the client's pacing.
    assert pacing.taken == len(tdx_wire.requests)


# A pool of 40 servers of which the shared one alone answers, holding no bars
# of the instrument.
POOL = [f"10.0.1.{n}" for n in range(1, 41)]


@pytest.fixture
def pool_of_40(tdx_wire):
    import json

    import mootdx2.config
    from fixtures.tdx_wire import CONFIG

    config = dict(CONFIG, BESTIP={**CONFIG["BESTIP"], "HQ": [POOL[0], 7709]})
    config["SERVER"] = {**CONFIG["SERVER"], "HQ": [["s", h, 7709] for h in POOL]}
    pathlib.Path(mootdx2.config.CONF).write_text(json.dumps(config), encoding="utf-8")
    return POOL


@pytest.mark.parametrize(
    "fault",
    ["silent", "slow connect, dropped requests"],
)
@pytest.mark.parametrize("manager_class, code", ROADS)
def test_servers_that_never_answer_cost_a_bounded_wait(
    markets, tdx_wire, pool_of_40, steady_clock, manager_class, code, fault
):
    tdx_wire.answers["get_security_bars"] = tdx_wire.answers["get_index_bars"] = []
    if fault == "silent":
        tdx_wire.silent.update(POOL[1:])
    else:
        # Each takes a connection after 2.5 s, then drops every request.
        tdx_wire.connect_delays.update(dict.fromkeys(POOL[1:], 2.5))
        tdx_wire.drops.update(POOL[1:])
    started = steady_clock.steady
    with pytest.raises(
        RuntimeError,
        match=r"answers none, and no other server asked answered; the cap of 2 other "
        r"servers a read asks is reached",
    ):
        getattr(markets, manager_class)().download(
            code, *LONG, markets.DownloadProvider.MOOTDX
        )
    # Two other servers a try at most, the best ranked, within two of the
    # client's time-outs of 3 s together: the download's ceiling, with its
    # two pauses of 2 s, whatever the size of the pool.
    assert {host for host, _ in tdx_wire.connects} <= {*POOL[:3]}
    assert steady_clock.steady - started <= 3 * 6.0 + 2 * 2.0


# --- where a history ends ------------------------------------------------------------

FOURTH = "10.0.0.4"


def download(markets, manager_class, code):
    table, provider = getattr(markets, manager_class)().download(
        code, *LONG, markets.DownloadProvider.MOOTDX
    )
    assert provider == "mootdx"
    return table


# The shared server holds the newest 500 sessions and answers empty past
# them; the others of the pool hold more, each counted from its own newest bar.
SHARED_EDGE = {"held": HELD[-500:], "past_start": "empty", "host": SHARED}


@pytest.mark.parametrize(
    "servers",
    [
        pytest.param([SHARED_EDGE, {"held": HELD[:-1], "host": OTHER}], id="1 behind"),
        pytest.param([SHARED_EDGE, {"held": HELD[:-3], "host": OTHER}], id="3 behind"),
        pytest.param(
            [SHARED_EDGE, {"held": HELD.append(NEXT_SESSION), "host": OTHER}],
            id="1 ahead",
        ),
        pytest.param(
            [SHARED_EDGE, {"held": HELD, "host": OTHER, "newest_first": True}],
            id="answered newest first",
        ),
        # The next server too answers empty past its oldest bar, 1,000
        # sessions back; the third holds them all.
        pytest.param(
            [
                SHARED_EDGE,
                {"held": HELD[-1000:], "past_start": "empty", "host": OTHER},
                {"held": HELD, "host": THIRD},
            ],
            id="past two servers' edges",
        ),
    ],
)
@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_history_held_in_parts_by_servers_of_the_pool_comes_back_whole(
    markets, tdx_wire, steady_clock, manager_class, code, servers
):
    for server in servers:
        PagedServer(tdx_wire, **server)
    every_session_once(download(markets, manager_class, code))
    assert {host for host, _ in tdx_wire.connects} == {s["host"] for s in servers}


@pytest.mark.parametrize("deeper", [5, 15, 20])
@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_server_a_few_sessions_deeper_is_read_to_its_oldest_bar(
    markets, tdx_wire, steady_clock, manager_class, code, deeper
):
    # Every server answers empty past its oldest bar: the shared one holds
    # 500 sessions, the next two a few more, where the history starts.
    PagedServer(tdx_wire, held=HELD[-500:], past_start="empty", host=SHARED)
    for host in (OTHER, THIRD):
        PagedServer(tdx_wire, held=HELD[-500 - deeper :], past_start="empty", host=host)
    table = download(markets, manager_class, code)
    assert window_days(table) == [d.strftime("%Y-%m-%d") for d in HELD[-500 - deeper :]]


@pytest.mark.parametrize("past_start", ["repeat", "clamp", "inside"])
@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_server_answering_no_older_bars_fails_the_try_at_once(
    markets, tdx_wire, steady_clock, manager_class, code, past_start
):
    # 500 sessions, and past them the same bars again, its oldest, or bars
    # from the middle.
    PagedServer(tdx_wire, held=HELD[-500:], past_start=past_start)
    with pytest.raises(
        RuntimeError, match=r"brings no bar older than \S+, the oldest read"
    ):
        getattr(markets, manager_class)().download(
            code, *LONG, markets.DownloadProvider.MOOTDX
        )
    # Each of the three tries: a short page, and the bar right after it.
    asked = [args[3:] for name, _, args in tdx_wire.requests if name.endswith("bars")]
    assert asked == [(0, 800), (500, 1)] * 3


@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_read_sends_no_more_requests_than_its_window_needs_and_a_few(
    markets, tdx_wire, steady_clock, manager_class, code
):
    # A bar a request: 1,660 sessions would take some 3,300 requests.
    PagedServer(tdx_wire, past_start="one")
    with pytest.raises(
        RuntimeError, match="requests read them back only to .*, as many as a read"
    ):
        download(markets, manager_class, code)
    # Two a page of the window (and one page more), 24 for the server read:
    # 32 a try.
    assert len(tdx_wire.requests) == 3 * 32


@pytest.mark.parametrize("manager_class, code", ROADS)
def test_the_servers_a_read_may_ask_spent_with_a_deeper_one_left_fail_the_try(
    markets, tdx_wire, steady_clock, manager_class, code
):
    # Four servers of rising depth, the first three answering empty past
    # their oldest bar: the read joins the next two, then may ask no more.
    for host, depth in ((SHARED, 500), (OTHER, 900), (THIRD, 1300)):
        PagedServer(tdx_wire, held=HELD[-depth:], past_start="empty", host=host)
    PagedServer(tdx_wire, held=HELD, host=FOURTH)
    with pytest.raises(
        RuntimeError,
        match=rf"{THIRD}:7711 answers none before \S+, and the cap of 2 other servers "
        "a read asks is reached",
    ):
        download(markets, manager_class, code)
    assert FOURTH not in {host for host, _ in tdx_wire.connects}


@pytest.mark.parametrize("manager_class, code", ROADS)
def test_the_time_a_read_may_give_other_servers_spent_with_a_deeper_one_left_fails_the_try(
    markets, tdx_wire, steady_clock, manager_class, code
):
    # The next server holds 1,000 sessions and answers each request in
    # 0.7 s; the third holds them all.
    PagedServer(tdx_wire, held=HELD[-500:], past_start="empty", host=SHARED)
    PagedServer(tdx_wire, held=HELD[-1000:], past_start="empty", host=OTHER)
    tdx_wire.answer_delays[OTHER] = 0.7
    PagedServer(tdx_wire, held=HELD, host=THIRD)
    with pytest.raises(
        RuntimeError,
        match=r"the 6 s the other servers of a read may take \(2 time-outs\) are spent",
    ):
        download(markets, manager_class, code)


@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_window_is_read_to_its_start_with_the_host_clock_a_year_behind(
    markets, tdx_wire, monkeypatch, manager_class, code
):
    from fixtures.clock import install_local_clock

    PagedServer(tdx_wire)
    # The bar counts the roads first ask, estimated on a clock a year behind.
    estimate = markets._calc_mootdx_offset
    monkeypatch.setattr(
        markets,
        "_calc_mootdx_offset",
        lambda start_date, default_offset=800: max(
            default_offset, estimate(start_date) - 250
        ),
    )
    behind = pd.Timestamp.now() - pd.DateOffset(years=1)
    install_local_clock(monkeypatch, markets, behind.to_pydatetime())
    window = (PAGED_DAYS[0].strftime("%Y-%m-%d"), LONG[1])
    table, _ = getattr(markets, manager_class)().download(
        code, *window, markets.DownloadProvider.MOOTDX
    )
    assert window_days(table) == sessions(*window)
