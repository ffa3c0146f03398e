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
    FAULTS,
    PAGED_DAYS,
    SERVERS,
    PagedServer,
    WireReply,
    bar_history,
    bar_records,
    bar_server,
    bars_body,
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

# A window of seven years (1,660 sessions) of a server holding the 1,800
# sessions of PAGED_DAYS: three pages of at most 800 bars, each after the
# newest reaching one bar into those read.
LONG = ("2020-01-02", "2026-12-11")
HELD = PAGED_DAYS
MANAGERS = [
    ("AStockDownloadFunctionManager", "sh.600000"),
    ("ETFDownloadFunctionManager", "510300"),
]
ROADS = [*MANAGERS, ("AStockDownloadFunctionManager", "sh.000300")]
SHARED, OTHER, THIRD, FOURTH = (host for host, _ in SERVERS)


def window_days(frame):
    return frame["date"].dt.strftime("%Y-%m-%d").tolist()


def sessions(first, last, held=HELD):
    return [
        d.strftime("%Y-%m-%d") for d in held if first <= d.strftime("%Y-%m-%d") <= last
    ]


def bars_asked(wire, hosts=False):
    """(start, count) of every bar request, with the server's host first when
    `hosts`."""
    return [
        (host, *args[3:]) if hosts else args[3:]
        for name, (host, _), args in wire.requests
        if name.endswith("_bars")
    ]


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


def download(markets, manager_class, code, window=LONG):
    table, provider = getattr(markets, manager_class)().download(
        code, *window, markets.DownloadProvider.MOOTDX
    )
    assert provider == "mootdx"
    return table


def whole(table, window=LONG, held=HELD):
    """The table's days are the sessions `held` in the window, each once, at
    their own closes (10.0); the index road gives the bars it read before
    the window's start and after its end too."""
    got = window_days(table)
    assert got == sessions(min(got[0], window[0]), max(got[-1], window[1]), held)
    assert table["close"].tolist() == pytest.approx([10.0] * len(got), rel=1e-6)


@pytest.mark.parametrize(
    "window, last",
    [
        # The window's start lies in the third page, or in the second: the
        # oldest bar read, asked alone where the bars read put it, checks
        # that page at its other end.
        (LONG, (len(HELD) - 1, 1)),
        (("2021-06-01", LONG[1]), (1598, 1)),
    ],
)
@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_long_window_is_read_in_pages_reaching_one_bar_into_those_read(
    markets, tdx_wire, steady_clock, manager_class, code, window, last
):
    PagedServer(tdx_wire)
    whole(download(markets, manager_class, code, window), window)
    pages = [(0, 800), (799, 800), (1598, 800)][: 3 if window == LONG else 2]
    assert bars_asked(tdx_wire) == [*pages, last]


@pytest.mark.parametrize("failure", FAULTS)
@pytest.mark.parametrize("manager_class, code", ROADS)
def test_an_answer_that_does_not_continue_the_bars_read_is_asked_again(
    markets, tdx_wire, steady_clock, manager_class, code, failure
):
    # The second page answered once with no bars or the wrong ones: shifted,
    # one session left out, a day twice, one bar too many, another
    # instrument's prices; or short, or newest first, which are bars of the
    # page all the same.
    PagedServer(tdx_wire, failure)
    whole(download(markets, manager_class, code))
    assert {host for host, _ in tdx_wire.connects} <= {
        SHARED,
        *([OTHER] if failure == "no answer" else []),
    }


@pytest.mark.parametrize(
    "failure", ["older 1", "older 3", "left out", "repeated", "other instrument"]
)
@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_newest_page_out_of_sequence_is_found_by_the_page_after_it(
    markets, tdx_wire, steady_clock, manager_class, code, failure
):
    # The newest bars have nothing to be checked against but the next page,
    # which does not continue them: the server is read again from its
    # newest bar, or the next server is.
    PagedServer(tdx_wire, failure, failure_at=0)
    whole(download(markets, manager_class, code))


def read(markets, code, window=LONG, count=1700):
    """One read of the stock 600000, the fund 510300 or the index 000300
    back to the window's start, on the shared client."""
    client = markets._get_mootdx_client()
    if code == "000300":
        return markets._mootdx_index_bars(client, code, count, window[0])
    return markets._mootdx_qfq_daily(
        client, markets.MARKET_SH, code, window[0], window[1], count
    )


READS = ["600000", "510300", "000300"]


@pytest.mark.parametrize(
    "failure, why, bound",
    [
        (
            "other instrument",
            ["answers bars that do not continue those read before {day}"] * 3,
            "the cap of 2 other servers a read asks is reached",
        ),
        (
            "one more",
            ["answers bars out of order or more than asked"] * 3,
            "the cap of 2 other servers a read asks is reached",
        ),
        # Each request to another server waits no longer than the time the
        # read has left for them: 3 s for the first, the rest for the second.
        (
            "no answer",
            ["gave no answer"] * 2 + ["gave no answer in the time left"],
            "the 6 s the other servers of a read may take (2 time-outs) are spent",
        ),
    ],
)
@pytest.mark.parametrize("code", READS)
def test_a_page_no_server_answers_in_sequence_fails_the_read_naming_each(
    markets, tdx_wire, steady_clock, code, failure, why, bound
):
    PagedServer(tdx_wire, failure, always=True, failure_at="older")
    day = HELD[-800].strftime("%Y-%m-%d")
    with pytest.raises(RuntimeError) as raised:
        read(markets, code)
    notes = "; ".join(
        f"{h}:{p} {w.format(day=day)}" for (h, p), w in zip(SERVERS, why, strict=False)
    )
    assert str(raised.value) == (
        f"mootdx daily bars of {code}: no server answers the bars before {day} in "
        f"sequence ({notes}); {bound}"
    )


@pytest.mark.parametrize(
    "held, asked",
    [
        # The second page comes back short (or with the bar it reaches into
        # alone), and the next page, reaching two bars into those read, with
        # those two alone: the server's first session. The history's once
        # the two other servers a read may ask, placed by the days of their
        # two newest bars, answer the same two and none before them.
        (1000, [(0, 800), (799, 800), (998, 800)]),
        (800, [(0, 800), (799, 800), (798, 800)]),
    ],
)
def test_a_history_starting_within_a_later_page_comes_back_whole(
    markets, tdx_wire, steady_clock, held, asked
):
    PagedServer(tdx_wire, held=HELD[-held:])
    client = markets._get_mootdx_client()
    bars = markets._mootdx_qfq_daily(
        client, markets.MARKET_SH, "600000", "", None, 1800
    )
    assert days(bars) == [d.strftime("%Y-%m-%d") for d in HELD[-held:]]
    agreement = [
        a for host in (OTHER, THIRD) for a in ((host, 0, 5), (host, held - 2, 3))
    ]
    assert bars_asked(tdx_wire, hosts=True) == [(SHARED, *a) for a in asked] + agreement


def test_a_fund_window_before_the_funds_history_gets_no_rows_from_tdx(
    markets, tdx_wire, steady_clock
):
    # The fund lists 300 sessions; the window ends a year before the first.
    PagedServer(tdx_wire, held=HELD[-300:])
    first = HELD[-300]
    window = [(first - pd.DateOffset(years=y)).strftime("%Y-%m-%d") for y in (2, 1)]
    manager = markets.ETFDownloadFunctionManager()
    with pytest.raises(
        RuntimeError, match="^Failed mootdx: mootdx returned empty data"
    ):
        manager.download("510300", *window, markets.DownloadProvider.MOOTDX)
    # Automatic, the next source is asked.
    answer = pd.DataFrame({"日期": [window[1]], "收盘": [1.0]})
    manager.download_functions["efinance"] = lambda *args, **kwargs: answer
    assert manager.download("510300", *window) == (answer, "efinance")


OPENING = ("2026-12-14", 10.0, 10.0, 10.0, 10.0, 1000, 1e4)
WITH_OPENING = HELD.append(pd.DatetimeIndex([OPENING[0]]))


@pytest.mark.parametrize(
    "manager_class, code, ex_date",
    [(*road, ex_date) for road in MANAGERS for ex_date in (None, "2024-06-03")]
    + [(*ROADS[2], None)],
)
def test_a_session_opening_between_two_pages_leaves_the_window_whole(
    markets, tdx_wire, steady_clock, manager_class, code, ex_date
):
    # The conftest socket guard refuses every connection outside loopback: the
    # adjustment asks no other service.
    PagedServer(tdx_wire, opening=OPENING, dividend=ex_date)
    # The index road gives the bars through the newest, the new session's.
    whole(download(markets, manager_class, code), held=WITH_OPENING)
    # The second page reaches one bar further into those read than asked:
    # the server is read again from its newest bar, the new session's.
    assert bars_asked(tdx_wire)[:3] == [(0, 800), (799, 800), (0, 800)]


@pytest.mark.parametrize("count", [800, 801, 802, 1601])
@pytest.mark.parametrize("code, is_index", [("600000", False), ("000300", True)])
def test_a_count_of_bars_is_the_count_whatever_opens_between_pages(
    markets, tdx_wire, steady_clock, code, is_index, count
):
    # The session opens right after the first page: the request after it
    # reaches one bar further into those read than asked, and the read
    # begins again from the new session's bar.
    PagedServer(tdx_wire, opening=OPENING)
    bars = markets._mootdx_daily_ohlc(
        markets._get_mootdx_client(), code, is_index=is_index, offset=count
    )
    assert days(bars) == [d.strftime("%Y-%m-%d") for d in WITH_OPENING[-count:]]


# --- other servers of the pool ---------------------------------------------------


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


# The shared server holds the newest 500 sessions and answers empty past
# them.
SHARED_EDGE = {"held": HELD[-500:], "past_start": "empty", "host": SHARED}


@pytest.mark.parametrize("fault", ["resets", "silent"])
@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_server_giving_no_answer_is_passed_over_for_the_next(
    markets, tdx_wire, steady_clock, monkeypatch, manager_class, code, fault
):
    PagedServer(tdx_wire, **SHARED_EDGE)
    getattr(tdx_wire, fault).add(OTHER)
    PagedServer(tdx_wire, held=HELD, host=THIRD)
    pacing = CountedPacing(markets, monkeypatch)
    whole(download(markets, manager_class, code))
    assert [h for h, _ in tdx_wire.waited] == ([OTHER] if fault == "silent" else [])
    # Every request, to whichever server, passes the client's pacing.
    assert pacing.taken == len(tdx_wire.requests)


@pytest.mark.parametrize(
    "servers, read",
    [
        # The next server, like the shared one, holds the newest 500 sessions
        # and answers empty past them (or holds them 3 sessions behind); the
        # two after it hold all 1,800.
        pytest.param(
            [{"held": HELD[-500:], "past_start": "empty"}, {"held": HELD}],
            THIRD,
            id="two servers alike",
        ),
        pytest.param(
            [{"held": HELD[-503:-3], "past_start": "empty"}, {"held": HELD}],
            THIRD,
            id="the second 3 sessions behind",
        ),
        # The next server too answers empty past its oldest bar, 1,000
        # sessions back; the third holds them all.
        pytest.param(
            [{"held": HELD[-1000:], "past_start": "empty"}, {"held": HELD}],
            THIRD,
            id="past two servers' edges",
        ),
        pytest.param(
            [{"held": HELD, "newest_first": True}], OTHER, id="answered newest first"
        ),
        # A server a few sessions behind, or one ahead, carries the read on
        # from the bars read, found by their days.
        pytest.param([{"held": HELD[:-3]}, {"held": HELD}], OTHER, id="3 behind"),
        pytest.param(
            [{"held": HELD.append(pd.DatetimeIndex(["2026-12-14"]))}],
            OTHER,
            id="1 ahead",
        ),
    ],
)
@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_history_the_shared_server_holds_in_part_is_read_from_a_server_holding_it(
    markets, tdx_wire, steady_clock, manager_class, code, servers, read
):
    PagedServer(tdx_wire, **SHARED_EDGE)
    for host, server in zip((OTHER, THIRD, FOURTH), servers, strict=False):
        PagedServer(tdx_wire, host=host, **server)
    PagedServer(tdx_wire, host=FOURTH, held=HELD)
    # The newest bars are the shared server's, the older ones those of the
    # servers read after it, each placed on the bars read by their days.
    whole(download(markets, manager_class, code))
    hosts = [SHARED, OTHER, THIRD]
    assert [host for host, _ in tdx_wire.connects] == hosts[: hosts.index(read) + 1]


@pytest.mark.parametrize(
    "depths, past_start",
    [
        # Every server of the pool holds the instrument's whole history and
        # answers an empty packet (or a short page) to a request reaching
        # past its oldest bar.
        pytest.param([920] * 4, "empty", id="920 alike, empty past them"),
        pytest.param([300] * 4, "empty", id="300 alike, empty past them"),
        pytest.param([500] * 4, "short", id="500 alike, short past them"),
        # The pool has no server besides the shared one.
        pytest.param([500], "empty", id="alone"),
    ],
)
@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_history_starts_where_every_server_a_read_may_ask_shows_its_first_session(
    markets,
    tdx_wire,
    steady_clock,
    monkeypatch,
    manager_class,
    code,
    depths,
    past_start,
):
    for (host, _), depth in zip(SERVERS, depths, strict=False):
        PagedServer(tdx_wire, held=HELD[-depth:], past_start=past_start, host=host)
    if len(depths) == 1:
        client = markets._get_mootdx_client()
        monkeypatch.setattr(client.manager, "_candidates", [client.manager.current])
    whole(download(markets, manager_class, code), held=HELD[-depths[0] :])
    # The shared server and the two others a read may ask, no more.
    assert {host for host, _ in tdx_wire.connects} == {
        host for host, _ in SERVERS[: min(3, len(depths))]
    }


@pytest.mark.parametrize(
    "depths",
    [
        # The servers a read may ask end a few sessions apart, each answering
        # empty past its oldest bar (the fourth, not asked, holds them all).
        pytest.param([500, 505, 515], id="a few apart"),
        pytest.param([500, 900, 1300], id="far apart"),
        # The next server holds one session more than the shared one and the
        # third.
        pytest.param([500, 501, 500], id="one deeper"),
    ],
)
@pytest.mark.parametrize("manager_class, code", ROADS)
def test_servers_that_show_different_first_sessions_fail_the_read_and_cool_nothing_off(
    markets, tdx_wire, steady_clock, manager_class, code, depths
):
    for (host, _), depth in zip(SERVERS, depths, strict=False):
        PagedServer(tdx_wire, held=HELD[-depth:], past_start="empty", host=host)
    PagedServer(tdx_wire, held=HELD, host=FOURTH)
    manager = getattr(markets, manager_class)()
    # The fund's manager wraps its source's error in a RuntimeError of its own.
    with pytest.raises(
        RuntimeError,
        match=rf"the servers a read may ask do not show alike that its history starts on "
        rf"{HELD[-max(depths)]:%Y-%m-%d} \({SHARED}:7709 holds none before "
        rf"{HELD[-depths[0]]:%Y-%m-%d}; ",
    ):
        manager.download(code, *LONG, markets.DownloadProvider.MOOTDX)
    assert FOURTH not in {host for host, _ in tdx_wire.connects}
    # A condition of the instrument's read: TDX stays in use for others.
    assert manager._is_provider_available("mootdx")


@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_server_answering_its_newest_bars_to_every_request_is_left(
    markets, tdx_wire, steady_clock, manager_class, code
):
    # 500 sessions, and past them the same bars again, on every server of
    # the pool.
    PagedServer(tdx_wire, held=HELD[-500:], past_start="repeat")
    with pytest.raises(
        RuntimeError,
        match=r"no server answers the bars before \S+ in sequence \(10.0.0.1:7709 answers "
        r"bars that do not continue those read before .*the cap of 2",
    ):
        download(markets, manager_class, code)


@pytest.mark.parametrize("past_start", ["clamp", "inside"])
@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_history_shown_whole_is_read_whatever_a_server_answers_past_it(
    markets, tdx_wire, steady_clock, manager_class, code, past_start
):
    # 500 sessions, and past them its oldest bars or bars from the middle:
    # the read never asks past the oldest bar a server shows.
    PagedServer(tdx_wire, held=HELD[-500:], past_start=past_start)
    whole(download(markets, manager_class, code), held=HELD[-500:])


@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_read_sends_no_more_requests_than_its_window_needs_and_a_few(
    markets, tdx_wire, steady_clock, manager_class, code
):
    # A bar a request, the newest of those asked: 1,660 sessions would take
    # some 3,300 requests.
    PagedServer(tdx_wire, past_start="one")
    with pytest.raises(RuntimeError):
        download(markets, manager_class, code)
    # Two a page of the window (and one page more), 24 for each server read.
    assert len(tdx_wire.requests) <= 3 * (2 * 4 + 24 * 3)


@pytest.fixture
def pool_of_40(tdx_wire):
    import json

    import mootdx2.config
    from fixtures.tdx_wire import CONFIG

    config = dict(CONFIG, BESTIP={**CONFIG["BESTIP"], "HQ": [POOL[0], 7709]})
    config["SERVER"] = {**CONFIG["SERVER"], "HQ": [["s", h, 7709] for h in POOL]}
    pathlib.Path(mootdx2.config.CONF).write_text(json.dumps(config), encoding="utf-8")
    return POOL


# A pool of 40 servers of which the shared one alone answers, holding no bars
# of the instrument.
POOL = [f"10.0.1.{n}" for n in range(1, 41)]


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
        match=rf"no server answers its newest bars in sequence \({POOL[0]}:7709 holds no "
        r"bars; .*\); the cap of 2 other servers a read asks is reached",
    ):
        download(markets, manager_class, code)
    # Two other servers a try at most, the best ranked, within two of the
    # client's time-outs of 3 s together: the download's ceiling, with its
    # two pauses of 2 s, whatever the size of the pool.
    assert {host for host, _ in tdx_wire.connects} <= {*POOL[:3]}
    assert steady_clock.steady - started <= 3 * 6.0 + 2 * 2.0


@pytest.mark.parametrize("manager_class, code", ROADS)
def test_the_time_a_read_may_give_other_servers_spent_with_a_deeper_one_left_fails_the_try(
    markets, tdx_wire, steady_clock, manager_class, code
):
    # The next server holds 1,000 sessions and answers each request in
    # 0.7 s; the third holds them all.
    PagedServer(tdx_wire, **SHARED_EDGE)
    PagedServer(tdx_wire, held=HELD[-1000:], past_start="empty", host=OTHER)
    tdx_wire.answer_delays[OTHER] = 0.7
    PagedServer(tdx_wire, held=HELD, host=THIRD)
    with pytest.raises(
        RuntimeError,
        match=r"the 6 s the other servers of a read may take \(2 time-outs\) are spent",
    ):
        download(markets, manager_class, code)


@pytest.mark.parametrize(
    "depth, past_start, behind",
    [
        # The shared server holds the newest 500 and answers empty past them;
        # the next one holds them all.
        (500, "empty", 0),
        # The shared server holds the newest 800, short past them; the next
        # one holds them all, one session behind.
        (800, "short", 1),
    ],
)
def test_an_index_table_as_of_a_session_shows_that_sessions_change(
    markets, tdx_wire, steady_clock, depth, past_start, behind
):
    # Every index closes one point higher each session: 3000 on the first
    # of HELD.
    first = len(HELD) - depth
    PagedServer(
        tdx_wire,
        held=HELD[first:],
        past_start=past_start,
        host=SHARED,
        price=lambda i: 3000.0 + first + i,
    )
    PagedServer(
        tdx_wire,
        held=HELD[: len(HELD) - behind],
        host=OTHER,
        price=lambda i: 3000.0 + i,
    )
    day = HELD[first].strftime("%Y-%m-%d")
    table = markets._cn_indices_as_of_date(day, markets.MootdxIndexHistoryProvider())
    row = table.set_index("名称").loc["上证指数"]
    assert row["时间"].startswith(day)
    assert (row["最新价"], row["涨跌额"]) == (3000.0 + first, 1.0)


@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_window_is_read_to_its_start_with_the_host_clock_a_year_behind(
    markets, tdx_wire, steady_clock, monkeypatch, manager_class, code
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


# --- servers that differ --------------------------------------------------------

RUNNING = pd.Timestamp("2026-12-14")


@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_shallow_server_answering_short_pages_hands_the_read_to_a_deeper_one_behind(
    markets, tdx_wire, steady_clock, manager_class, code
):
    # The shared server holds the newest 800 sessions, short past them; the
    # next one all of them but the newest.
    PagedServer(tdx_wire, held=HELD[-800:], host=SHARED)
    PagedServer(tdx_wire, held=HELD[:-1], host=OTHER)
    whole(download(markets, manager_class, code))
    assert {host for host, _ in tdx_wire.connects} == {SHARED, OTHER}


@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_running_bar_on_a_shallow_server_keeps_no_settled_bar_out(
    markets, tdx_wire, steady_clock, manager_class, code
):
    # The best ranked server shows the running session's bar and holds the
    # newest 300 sessions, empty past them; the next two hold them all,
    # settled through the session before.
    held = HELD[-299:].append(pd.DatetimeIndex([RUNNING]))
    PagedServer(
        tdx_wire,
        held=held,
        past_start="empty",
        host=SHARED,
        price=lambda i: 10.3 if i == len(held) - 1 else 10.0,
    )
    for host in (OTHER, THIRD):
        PagedServer(tdx_wire, held=HELD, host=host)
    window = (HELD[-500].strftime("%Y-%m-%d"), RUNNING.strftime("%Y-%m-%d"))
    manager = getattr(markets, manager_class)()
    table, provider = manager.download(code, *window)
    assert provider == "mootdx"
    # The index road gives the bars it read before the window's start too.
    got = window_days(table)
    assert got == sessions(
        min(got[0], window[0]), window[1], held=HELD.append(held[-1:])
    )
    assert table["close"].tolist() == pytest.approx([10.0] * (len(got) - 1) + [10.3])
    # TDX stays in use: a shorter window, which the first server alone holds.
    tdx_wire.requests.clear()
    window = (HELD[-100].strftime("%Y-%m-%d"), window[1])
    assert manager.download(code, *window)[1] == "mootdx"
    assert {host for _, (host, _), _ in tdx_wire.requests} == {SHARED}


@pytest.mark.parametrize("count", [801, 1000, 1969])
@pytest.mark.parametrize("code, is_index", [("600000", False), ("000300", True)])
def test_a_server_cutting_every_page_gives_the_count_whole_or_an_error(
    markets, tdx_wire, steady_clock, code, is_index, count
):
    # Every server answers each request with the newest third of the bars
    # asked.
    PagedServer(tdx_wire, cut=True)
    try:
        bars = markets._mootdx_daily_ohlc(
            markets._get_mootdx_client(), code, is_index=is_index, offset=count
        )
    except RuntimeError:
        return
    assert days(bars) == [d.strftime("%Y-%m-%d") for d in HELD[-count:]]


@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_server_cutting_every_page_proves_no_first_session(
    markets, tdx_wire, steady_clock, manager_class, code
):
    # The history's 1,500 sessions, a window reaching past the first: a
    # short answer from a server that cuts pages shows no first session.
    PagedServer(tdx_wire, held=HELD[-1500:], cut=True)
    with pytest.raises(RuntimeError, match="cuts pages short"):
        download(markets, manager_class, code)


@pytest.mark.parametrize("manager_class, code", ROADS)
def test_a_page_asked_again_is_taken_only_when_it_matches_the_answer_before_it(
    markets, tdx_wire, steady_clock, manager_class, code
):
    # The second page answered with another instrument's bars, then right,
    # then (asked once more) with one close changed in its middle.
    PagedServer(tdx_wire, ["other instrument", None, "one close"])
    whole(download(markets, manager_class, code))


@pytest.mark.parametrize("pool", ["four", "forty", "four, new connections time out"])
@pytest.mark.parametrize("manager_class, code", ROADS)
def test_servers_answering_the_newest_page_and_then_nothing_fail_within_the_ceiling(
    markets, tdx_wire, steady_clock, request, manager_class, code, pool
):
    if pool == "forty":
        request.getfixturevalue("pool_of_40")
    PagedServer(tdx_wire, "no answer", always=True, failure_at="older")
    if pool.endswith("time out"):
        # Each connection after the shared client's first, its failovers'
        # included.
        markets._get_mootdx_client()
        tdx_wire.silent.update(host for host, _ in SERVERS)
    started = steady_clock.steady
    with pytest.raises(RuntimeError):
        download(markets, manager_class, code)
    # Three tries of three attempts at a request, each a time-out of 3 s,
    # and two pauses of 2 s: the README's longest TDX download, 31 s.
    assert steady_clock.steady - started <= 31.0 + 1e-3


@pytest.mark.parametrize("manager_class, code", MANAGERS)
def test_an_ex_rights_table_of_another_code_is_never_used(
    markets, tdx_wire, steady_clock, manager_class, code
):
    from fixtures.tdx_wire import xdxr_body

    # Every server answers the Shenzhen stock 000001's dividend, whatever is
    # asked.
    PagedServer(tdx_wire, held=HELD[-100:])
    tdx_wire.answers["get_xdxr_info"] = WireReply(
        lambda command: xdxr_body(0, "000001", [("2026-06-01", 1, {"fenhong": 5.0})])
    )
    with pytest.raises(RuntimeError, match=r"answered a record of '000001'"):
        download(
            markets, manager_class, code, (HELD[-50].strftime("%Y-%m-%d"), LONG[1])
        )


# --- fuzzed servers ------------------------------------------------------------------


class FuzzedServer:
    """A server of the pool holding the sessions of `rows` (day, close), the
    same newest session as every other, or past its newest `edge` sessions
    answering an empty packet; it answers each request, with probability
    `rate`, with one of FAULTS (or a stall of a second) in place of the bars
    asked: shifted by 1 to 5 sessions, another instrument's prices at a
    factor of its own."""

    KINDS = ("newer", "older", *FAULTS[6:], "no answer", "empty", "short", "stall")

    def __init__(self, wire, host, rows, edge, rng, rate):
        self.wire, self.rows, self.edge, self.rng, self.rate = (
            wire,
            rows,
            edge,
            rng,
            rate,
        )
        wire.hosts[host] = {
            "get_security_bars": self.bars,
            "get_index_bars": self.bars,
            "get_xdxr_info": [],
        }

    def honest(self, start, count):
        if self.edge is not None and start + count > self.edge:
            return []
        end = max(0, len(self.rows) - start)
        return self.rows[max(0, end - count) : end]

    def answer(self, start, count):
        rows = self.honest(start, count)
        if self.rng.random() >= self.rate:
            return rows
        kind = self.rng.choice(self.KINDS)
        middle = len(rows) // 2
        if kind == "stall":
            self.wire.wait(1.0)
        elif kind in ("no answer", "empty"):
            return {"no answer": None, "empty": []}[kind]
        elif kind == "short" and rows:
            return rows[middle:]
        elif kind in ("newer", "older"):
            shift = self.rng.randint(1, 5) * (1 if kind == "older" else -1)
            return self.honest(max(0, start + shift), count)
        elif kind == "left out":
            wider = self.honest(start, count + 1)
            return wider[: len(wider) // 2] + wider[len(wider) // 2 + 1 :]
        elif kind == "repeated" and len(rows) > 1:
            return rows[:middle] + [rows[middle - 1]] + rows[middle + 1 :]
        elif kind == "one more":
            return self.honest(start, count + 1)
        elif kind == "other instrument":
            factor = self.rng.uniform(0.5, 2.0)
            return [(day, round(close * factor, 2)) for day, close in rows]
        elif kind == "newest first":
            return rows[::-1]
        return rows

    def bars(self, category, market, code, start, count):
        from mootdx2.tdx.commands.security_bars import IndexBarsCommand

        rows = self.answer(start, count)
        if not rows:
            return rows
        bars = [(day, c, c, c, c, 1000, 1e4) for day, c in rows]
        return WireReply(
            lambda command: bars_body(bars, isinstance(command, IndexBarsCommand))
        )


def fuzzed_read(markets, wire, rng, code, rate=0.15):
    """One read of `code` (the stock 600000, the fund 510300 or the index
    000300) from a pool of fuzzed servers, each answer faulty with
    probability `rate`: "whole", "error" or "wrong"."""
    held = PAGED_DAYS[-rng.randint(60, 240) :]
    rows = [
        (d.strftime("%Y-%m-%d"), 10.0 + 0.01 * (i % 50)) for i, d in enumerate(held)
    ]
    for host, _ in SERVERS:
        edge = rng.randint(5, len(rows) - 1) if rng.random() < 0.3 else None
        FuzzedServer(wire, host, rows, edge, rng, rate)
    client = markets._get_mootdx_client()
    first = rng.randint(10, min(60, len(rows) - 1))
    # Back to a start inside the history or before it, or a count of bars.
    since = rows[rng.randint(first, len(rows) - 1)][0] if rng.random() < 0.4 else None
    if since is None and rng.random() < 0.5:
        since = "2019-01-02"
    count = first if since else rng.randint(first + 1, len(rows) + 20)
    try:
        if code == "000300":
            bars = markets._mootdx_index_bars(client, code, count, since)
        elif since:
            bars = markets._mootdx_qfq_daily(
                client, markets.MARKET_SH, code, since, None, count
            )
        else:
            bars = markets._mootdx_daily_bars(client, markets.MARKET_SH, code, count)
    except RuntimeError:
        return "error"
    if bars is None:
        return "error"
    if bars.empty:
        return "wrong"
    got = list(zip(days(bars), bars["close"].round(6), strict=True))
    if since is None:
        expected = rows[-count:]
    elif code == "000300":
        # The index road keeps the bars it read before the window's start.
        expected = [row for row in rows if row[0] >= min(since, got[0][0])]
    else:
        expected = [row for row in rows if row[0] >= since]
    return "whole" if got == [(day, round(c, 6)) for day, c in expected] else "wrong"


@pytest.mark.parametrize("code", READS)
def test_a_fuzzed_pool_gives_the_whole_window_or_an_error_never_a_wrong_one(
    markets, tdx_wire, steady_clock, code
):
    import collections
    import random

    outcomes = collections.Counter()
    for seed in range(300):
        tdx_wire.hosts.clear()
        rng = random.Random(f"{code} {seed}")
        outcomes[fuzzed_read(markets, tdx_wire, rng, code)] += 1
    assert outcomes["wrong"] == 0, outcomes
    assert outcomes["whole"] > outcomes["error"], outcomes


def honest_pool_read(markets, wire, rng, code):
    """One read of `code` from a pool of honest servers of random depths
    (each past its oldest bar answering short pages or an empty packet),
    some a session behind, some showing the running session's bar: "whole",
    "error" or "wrong", and whether every server the read may ask holds the
    window."""
    settled = [
        (d.strftime("%Y-%m-%d"), 10.0 + 0.01 * (i % 50))
        for i, d in enumerate(PAGED_DAYS[-rng.randint(60, 1000) :])
    ]
    servers = []
    for host, _ in SERVERS:
        # A session behind, or up to date and showing the running session's
        # bar, or up to date.
        rows = settled[:-1] if rng.random() < 0.25 else list(settled)
        if len(rows) == len(settled) and rng.random() < 0.3:
            rows = [*rows, (RUNNING.strftime("%Y-%m-%d"), 11.11)]
        depth = len(rows) if rng.random() < 0.6 else rng.randint(5, len(rows))
        if rng.random() < 0.5:
            FuzzedServer(wire, host, rows[-depth:], None, rng, 0)
        else:
            FuzzedServer(wire, host, rows, depth, rng, 0)
        servers.append((rows, rows[-depth][0], depth == len(rows)))
    timeline = servers[0][0]
    first = rng.randint(10, min(60, len(timeline) - 1))
    since = (
        timeline[rng.randint(first, len(timeline) - 1)][0]
        if rng.random() < 0.4
        else None
    )
    if since is None and rng.random() < 0.5:
        since = "2019-01-02"
    count = first if since else rng.randint(first + 1, len(timeline) + 20)
    if since is None:
        expected = timeline[-count:]
    else:
        expected = [row for row in timeline if row[0] >= since]
    # Each server the read may ask holds the window: back to its oldest day,
    # or the whole history where the window reaches past it.
    past = since == "2019-01-02" or (since is None and count > len(timeline))
    held = all(
        whole if past else oldest <= expected[0][0] for _, oldest, whole in servers[:3]
    )
    client = markets._get_mootdx_client()
    try:
        if code == "000300":
            bars = markets._mootdx_index_bars(client, code, count, since)
        elif since:
            bars = markets._mootdx_qfq_daily(
                client, markets.MARKET_SH, code, since, None, count
            )
        else:
            bars = markets._mootdx_daily_bars(client, markets.MARKET_SH, code, count)
    except RuntimeError:
        return "error", held
    if bars is None or bars.empty:
        return "error" if bars is None else "wrong", held
    got = list(zip(days(bars), bars["close"].round(6), strict=True))
    if code == "000300" and since:
        # The index road keeps the bars it read before the window's start.
        expected = [row for row in timeline if row[0] >= min(since, got[0][0])]
    return (
        "whole" if got == [(d, round(c, 6)) for d, c in expected] else "wrong"
    ), held


@pytest.mark.parametrize("code", READS)
def test_an_honest_pool_holding_the_window_gives_it_whole_whatever_its_depths(
    markets, tdx_wire, steady_clock, code
):
    import collections
    import random

    outcomes = collections.Counter()
    for seed in range(300):
        tdx_wire.hosts.clear()
        rng = random.Random(f"honest {code} {seed}")
        outcome, held = honest_pool_read(markets, tdx_wire, rng, code)
        outcomes[outcome, held] += 1
    assert outcomes["wrong", True] + outcomes["wrong", False] == 0, outcomes
    assert outcomes["error", True] == 0, outcomes
