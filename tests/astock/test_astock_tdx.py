"""The TDX source of the A-share manager over the fake TDX library of
tests/fixtures/tdx.py: the stock road through the shared client's daily-bar
and ex-rights requests, the index road through the same client with its
paging, and the retries, failovers, pauses and probe starts of both."""

import logging

import pandas as pd
import pytest
from fixtures.tdx import FakeTdxClient
from fixtures.tdx_wire import PAGED_DAYS, PagedServer, bar_records

S1, S2 = FakeTdxClient.SERVERS[:2]
EMPTY = "empty"


class Boom(Exception):
    pass


def daily_bars(n=3, end="2024-05-31"):
    """A daily-bar answer of the protocol: `n` weekdays up to `end`."""
    days = pd.bdate_range(end=end, periods=n)
    return bar_records(
        [(d.strftime("%Y-%m-%d"), 10.0, 10.5, 9.5, 10.0, 1000, 1e4) for d in days]
    )


def index_page(days, close=3000.0):
    """An index-bar answer of the protocol: a bar on each of `days`."""
    return bar_records(
        [
            (
                pd.Timestamp(d).strftime("%Y-%m-%d"),
                close,
                close + 1,
                close - 1,
                close,
                1e6,
                2e9,
            )
            for d in days
        ],
        index=True,
    )


class Trace:
    """One ordered record of what the source did: requests, failovers (through
    the real failover), pauses and probe starts (through the real probe)."""

    def __init__(self, markets, monkeypatch):
        self.events = []
        real_failover = markets._failover_mootdx_client
        real_probe = markets.trigger_immediate_global_probe

        def failover(**kwargs):
            self.events.append(("failover", kwargs))
            return real_failover(**kwargs)

        def probe(**kwargs):
            self.events.append(("probe", kwargs))
            return real_probe(**kwargs)

        monkeypatch.setattr(markets, "_failover_mootdx_client", failover)
        monkeypatch.setattr(markets, "trigger_immediate_global_probe", probe)
        monkeypatch.setattr(
            markets.time,
            "sleep",
            lambda seconds: self.events.append(("sleep", seconds)),
        )

    def answers(self, name, *answers):
        """Scripted answers that also go into the trace."""

        def answer_for(value):
            def respond(*args, **kwargs):
                self.events.append((name, kwargs or args))
                if isinstance(value, BaseException):
                    raise value
                if value is EMPTY:
                    return pd.DataFrame() if kwargs else []
                return value

            return respond

        return [answer_for(v) for v in answers]

    def kinds(self):
        out = []
        for kind, detail in self.events:
            if kind in ("failover", "probe"):
                out.append(f"{kind}:{detail['reason']}")
            elif kind == "sleep":
                out.append(f"sleep:{detail}")
            else:
                out.append(kind)
        return out


@pytest.fixture
def trace(markets, monkeypatch, tdx):
    return Trace(markets, monkeypatch)


def download(manager, code="sh.600000", start="2024-01-02", end="2024-05-31"):
    return manager._download_with_mootdx(code, start, end)


# --- stock road ---------------------------------------------------------------------

# A try whose window comes back empty: the page, then its two newest bars
# (and those of another server of the pool, which holds none either).
EMPTY_TRY = ["get_security_bars", "get_security_bars"]


def per_request(answers):
    """Daily-bar answers per request, from answers per try: an empty try
    answers its page and the bar asked after it."""
    return [r for a in answers for r in ((a, a) if a is EMPTY else (a,))]


STOCK = [
    # id, daily-bar answers per try, events after the requests, outcome
    (
        "two empty tries, then data",
        [EMPTY, EMPTY, "bars"],
        [
            *EMPTY_TRY,
            "failover:empty_daily_response",
            "sleep:2",
            *EMPTY_TRY,
            "failover:empty_daily_response",
            "sleep:2",
            "get_security_bars",
        ],
        "table",
    ),
    (
        "three empty tries",
        [EMPTY, EMPTY, EMPTY],
        [
            *EMPTY_TRY,
            "failover:empty_daily_response",
            "sleep:2",
            *EMPTY_TRY,
            "failover:empty_daily_response",
            "sleep:2",
            *EMPTY_TRY,
            "probe:astock_empty_data",
        ],
        "empty",
    ),
    (
        "a raise, then empty answers",
        [Boom("x"), EMPTY, EMPTY],
        [
            "get_security_bars",
            "failover:Boom",
            "sleep:2",
            *EMPTY_TRY,
            "failover:empty_daily_response",
            "sleep:2",
            *EMPTY_TRY,
            "probe:astock_retries_exhausted",
            "failover:Boom",
        ],
        "error 0",
    ),
    (
        "a raise, then data",
        [ValueError("x"), "bars"],
        ["get_security_bars", "failover:ValueError", "sleep:2", "get_security_bars"],
        "table",
    ),
    (
        # None, or mootdx2's empty table once its own retries are spent: no
        # answer, which is a failed request, not an instrument without bars
        "no answer, then data",
        [None, pd.DataFrame(), "bars"],
        [
            "get_security_bars",
            "failover:RuntimeError",
            "sleep:2",
            "get_security_bars",
            "failover:RuntimeError",
            "sleep:2",
            "get_security_bars",
        ],
        "table",
    ),
    (
        "three raises",
        [Boom("1"), OSError("2"), ValueError("3")],
        [
            "get_security_bars",
            "failover:Boom",
            "sleep:2",
            "get_security_bars",
            "failover:OSError",
            "sleep:2",
            "get_security_bars",
            "probe:astock_retries_exhausted",
            "failover:ValueError",
        ],
        "error 2",
    ),
]


@pytest.mark.parametrize(
    "answers, events, outcome", [c[1:] for c in STOCK], ids=[c[0] for c in STOCK]
)
def test_stock_road(markets, manager, tdx, trace, logs, answers, events, outcome):
    answers = [
        daily_bars() if isinstance(a, str) and a == "bars" else a for a in answers
    ]
    client = tdx.hold()
    client.script.set(
        "get_security_bars",
        *trace.answers("get_security_bars", *per_request(answers)),
    )
    if outcome.startswith("error"):
        expected = answers[int(outcome.split()[1])]
        with pytest.raises(type(expected)) as info:
            download(manager)
        assert info.value is expected
    else:
        table = download(manager)
        if outcome == "table":
            assert list(table.columns) == [
                "date",
                "open",
                "high",
                "low",
                "close",
                "volume",
            ]
            assert table["volume"].tolist() == [1000.0] * 3
        else:
            assert table.empty and list(table.columns) == []
    assert trace.kinds() == events
    # Every failover moves the shared client the road asked; mootdx2's
    # daily-data manager is never built.
    assert [r[1] for r in client.manager.reports] == [
        e.split(":")[1] for e in events if e.startswith("failover")
    ]
    assert tdx.daily.built == []
    # A warning for every raise and every empty try but the last; the last
    # empty try is told at info level.
    empty = [a is EMPTY for a in answers]
    warnings = [
        m for m in logs(logging.WARNING) if m.startswith("mootdx DailyDataManager")
    ]
    assert len(warnings) == sum(
        1
        for t, a in enumerate(answers, 1)
        if not isinstance(a, list) and (not empty[t - 1] or t < 3)
    )
    assert (
        "mootdx DailyDataManager 最终返回空数据 symbol=600000" in logs(logging.INFO)
    ) == (len(answers) == 3 and empty[2])


def test_stock_road_requests_and_log_texts(markets, manager, tdx, trace, logs, records):
    # No shared client yet: the road makes it.
    err = ConnectionResetError("reset by peer")
    tdx.queued.append(FakeTdxClient())
    tdx.queued[0].script.set(
        "get_security_bars", *trace.answers("get_security_bars", err, EMPTY, EMPTY)
    )
    with pytest.raises(ConnectionResetError, match="reset by peer"):
        download(manager, "sh.600000", "2023-06-01", "2024-05-31")
    tdx.wait_for_probes()
    offset = markets._calc_mootdx_offset("2023-06-01")
    assert len(tdx.factory_calls) == 1
    # The first page of the window: a server sends at most 800 bars at once.
    # An empty one is asked again in two bars, of the same server, then of
    # another server of the pool.
    assert offset > 800
    page = (markets.KLINE_DAILY, markets.MARKET_SH, "600000", 0, 800)
    bar = (*page[:4], 2)
    assert [args for kind, args in trace.events if kind == "get_security_bars"] == [
        page,
        page,
        bar,
        page,
        bar,
    ]
    asked = [(host, args) for kind, host, *args in tdx.seconds if kind != "connect"]
    assert [args for host, args in asked if args] == [[bar], [bar]]
    # Between them, each failover tells its own line.
    assert [m for m in logs() if "Failover" not in m][:5] == [
        "mootdx download AStock data for sh.600000",
        "mootdx DailyDataManager.get_daily 异常 symbol=600000 try=1/3: reset by peer",
        "mootdx DailyDataManager 返回空数据 symbol=600000 try=2/3，切换节点重试",
        "mootdx DailyDataManager 最终返回空数据 symbol=600000",
        "mootdx 节点池全部不可用或重试耗尽，立即启动后台全量测速与候选池重构 (reason: astock_retries_exhausted)",
    ]
    warning = records(level=logging.WARNING)[0]
    assert warning.args == ("600000", 1, 3, err)


SH, SZ, BJ = 1, 0, 2


@pytest.mark.parametrize(
    "code, market, symbol",
    [
        ("sh.600000", SH, "600000"),
        ("600000", SH, "600000"),
        ("sz.000001", SZ, "000001"),
        ("sz. 2594 ", SZ, "002594"),
        ("1", SZ, "000001"),
        ("bj.920001", BJ, "920001"),
        ("SH600000", SH, "600000"),
    ],
)
def test_stock_codes_are_asked_of_the_exchange_their_prefix_names(
    markets, manager, tdx, code, market, symbol
):
    client = tdx.hold()
    client.script.set("get_security_bars", daily_bars())
    download(manager, code)
    # The page, one bar right after its short answer, the ex-rights table.
    (bars_request, confirmation, xdxr_request) = client.requests
    assert bars_request[1][1:3] == confirmation[1][1:3] == (market, symbol)
    assert xdxr_request == ("get_xdxr_info", (market, symbol), {})


def test_a_code_that_is_none_is_refused_before_any_request(
    markets, manager, tdx, trace
):
    # Its digits alone would name Shenzhen's 000700.
    client = tdx.hold()
    with pytest.raises(ValueError, match=r"^Invalid code: 'hk.00700' \("):
        download(manager, "hk.00700")
    assert client.requests == [] and trace.kinds() == []


def test_finalisation_errors_are_not_retried(markets, manager, tdx, trace):
    client = tdx.hold()
    without_close = [
        {k: v for k, v in bar.items() if k != "close"} for bar in daily_bars()
    ]
    client.script.set(
        "get_security_bars", *trace.answers("get_security_bars", without_close)
    )
    with pytest.raises(
        RuntimeError, match=r"^mootdx data missing required column\(s\): \['close'\]$"
    ):
        download(manager)
    assert trace.kinds() == ["get_security_bars"]


# --- index road ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "start, offsets",
    [
        ("2024-01-02", [253, 120]),  # 153 days back from the clock, plus 100
        ("20240102", [1500, 800, 300, 120]),  # unreadable: 1500
        ("2024-07-01", [120]),  # in the future
        ("2002-01-01", [8000, 800, 300, 120]),
    ],
)
def test_index_road_first_page_sizes_and_an_empty_answer(
    markets, manager, tdx, trace, clock, logs, start, offsets
):
    client = tdx.hold()
    client.script.set("get_index_bars", *trace.answers("get_index_bars", EMPTY))
    table = download(manager, "sh.000300", start)
    assert table.empty and list(table.columns) == []
    # Each size's newest page, of at most 800 bars, empty, then its two
    # newest bars, none either (as another server of the pool answers).
    assert client.requests == [
        (
            "get_index_bars",
            (markets.KLINE_DAILY, markets.MARKET_SH, "000300", 0, size),
            {},
        )
        for n in offsets
        for size in (min(n, 800), 2)
    ]
    # An empty answer is final: no retry, no failover, no probe.
    assert [e for e in trace.kinds() if e != "get_index_bars"] == []
    assert logs(logging.INFO) == [
        "mootdx download AStock data for sh.000300",
        "mootdx index_bars 返回空数据 symbol=000300",
    ]


def test_index_road_retries_with_failover(markets, manager, tdx, trace, clock, logs):
    client = tdx.hold()
    bars = index_page(pd.bdate_range(end="2024-05-31", periods=10))
    client.script.set(
        "get_index_bars",
        *trace.answers(
            "get_index_bars", Boom("server hung up"), TimeoutError("slow"), bars
        ),
    )
    table = download(manager, "sh.000300", "2024-05-01")
    assert len(table) == 10
    assert trace.kinds() == [
        "get_index_bars",
        "failover:Boom",
        "sleep:2",
        "get_index_bars",
        "failover:TimeoutError",
        "sleep:2",
        "get_index_bars",
    ]
    assert logs(logging.WARNING)[0::2] == [
        "mootdx index_bars 异常 symbol=000300 try=1/3 (server: 10.0.0.1:7709): server hung up",
        "mootdx index_bars 异常 symbol=000300 try=2/3 (server: 10.0.0.2:7709): slow",
    ]


def test_index_road_three_raises(markets, manager, tdx, trace, clock, logs):
    client = tdx.hold()
    errors = [Boom("1"), OSError("2"), ValueError("3")]
    client.script.set("get_index_bars", *trace.answers("get_index_bars", *errors))
    with pytest.raises(ValueError) as info:
        download(manager, "sh.000300", "2024-05-01")
    assert info.value is errors[2]
    assert trace.kinds() == [
        "get_index_bars",
        "failover:Boom",
        "sleep:2",
        "get_index_bars",
        "failover:OSError",
        "sleep:2",
        "get_index_bars",
        "probe:index_retries_exhausted",
        "failover:ValueError",
    ]


def test_index_road_an_error_then_an_empty_answer_raises_the_error(
    markets, manager, tdx, trace, clock
):
    client = tdx.hold()
    err = Boom("first")
    client.script.set(
        "get_index_bars", *trace.answers("get_index_bars", err, EMPTY, EMPTY)
    )
    with pytest.raises(Boom) as info:
        download(manager, "sh.000300", "2024-05-01")
    assert info.value is err
    assert trace.kinds() == [
        "get_index_bars",
        "failover:Boom",
        "sleep:2",
        # two sizes, each empty and then asked in two bars
        *["get_index_bars"] * 4,
        "probe:index_retries_exhausted",
        "failover:Boom",
    ]


def test_index_road_creates_the_shared_client_and_its_errors_pass(
    markets, manager, tdx, trace, clock
):
    made = FakeTdxClient()
    made.script.set(
        "get_index_bars", index_page(pd.bdate_range(end="2024-05-31", periods=5))
    )
    tdx.queued.append(made)
    assert len(download(manager, "sh.000300", "2024-05-01")) == 5
    assert markets._mootdx_std_client is made and len(tdx.factory_calls) == 1

    failure = ConnectionRefusedError("no server")
    markets._mootdx_std_client = None
    tdx.queued.append(failure)
    with pytest.raises(ConnectionRefusedError) as info:
        download(manager, "sh.000300", "2024-05-01")
    assert info.value is failure and trace.kinds() == []


@pytest.mark.parametrize(
    "args, name",
    [
        ((None, "2024-01-02", "2024-05-31"), "code"),
        (("sh.600000", None, "2024-05-31"), "start_date"),
        (("sh.600000", "2024-01-02", None), "end_date"),
    ],
)
def test_arguments_must_be_text(markets, manager, tdx, trace, logs, args, name):
    with pytest.raises(
        TypeError,
        match=rf"^Argument '{name}' has incorrect type \(expected str, got NoneType\)$",
    ):
        manager._download_with_mootdx(*args)
    assert logs() == [] and trace.events == []


def test_through_the_dispatch_a_missing_symbol_is_no_failure(
    markets, manager, tdx, trace, failure_cache
):
    # Three empty stock answers give an empty table: automatic mode goes on.
    tdx.hold().script.set("get_security_bars", [])
    manager.download_functions["baostock"] = lambda *args: pd.DataFrame(
        {"close": [1.0]}
    )
    _table, provider = manager.download("sh.600000", "2024-01-02", "2024-05-31")
    assert provider == "baostock" and failure_cache.read() is None


def test_index_road_through_the_real_quote_client(markets, manager, tdx_wire):
    from fixtures.tdx_wire import bar_server

    tdx_wire.answers["get_index_bars"] = bar_server(
        [
            ("2024-01-02", 2960.0, 2975.5, 2955.1, 2962.3, 3.1e8, 3.2e11),
            ("2024-01-03", 2962.0, 2968.0, 2950.0, 2967.2, 2.9e8, 3.0e11),
            ("2024-01-04", 2967.0, 2970.0, 2951.4, 2954.7, 3.0e8, 3.1e11),
        ]
    )
    table = manager._download_with_mootdx("sh.000001", "2024-01-02", "2024-01-04")
    # The newest page, which reaches the window's start; then its oldest bar
    # alone, asked where the page puts it.
    [(name, server, args), confirmation] = tdx_wire.requests
    assert name == "get_index_bars" and server == tdx_wire.connects[0]
    assert args[:4] == (markets.KLINE_DAILY, markets.MARKET_SH, "000001", 0)
    assert confirmation[2][3:] == (2, 1)
    assert list(table.columns) == ["date", "open", "high", "low", "close", "volume"]
    assert table["date"].dt.strftime("%Y-%m-%d").tolist() == [
        "2024-01-02",
        "2024-01-03",
        "2024-01-04",
    ]
    assert table["close"].tolist() == [2962.3, 2967.2, 2954.7]
    # An index's volume is its turnover, as the protocol's four-byte float
    # carries it.
    assert table["volume"].tolist() == pytest.approx([3.2e11, 3.0e11, 3.1e11])


# --- index windows of several pages, through the real quote client -----------------


def index_download(markets, start="2020-01-02"):
    return markets.AStockDownloadFunctionManager()._download_with_mootdx(
        "sh.000300", start, "2026-12-14"
    )


def held_days(days=PAGED_DAYS):
    return [d.strftime("%Y-%m-%d") for d in days]


def table_days(table):
    return table["date"].dt.strftime("%Y-%m-%d").tolist()


def read_back_to(days, start="2020-01-02", held=PAGED_DAYS):
    """The days of an index read back to `start`: the sessions held from a
    day no later than it through the newest, each once."""
    assert days[0] <= start
    assert days == held_days(held)[held_days(held).index(days[0]) :]


@pytest.mark.parametrize(
    "server",
    [{}, {"failure": "empty"}, {"past_start": "empty"}],
    ids=["normal", "a page empty once", "empty past its oldest bar"],
)
def test_a_long_index_window_comes_back_whole(markets, tdx_wire, server):
    PagedServer(tdx_wire, **server)
    read_back_to(table_days(index_download(markets)))


def test_a_session_opening_between_two_index_pages_leaves_the_window_whole(
    markets, tdx_wire
):
    opening = ("2026-12-14", 10.0, 10.0, 10.0, 10.0, 1000, 1e4)
    PagedServer(tdx_wire, opening=opening)
    # Read again from the new session's bar, which the table ends on.
    read_back_to(
        table_days(index_download(markets)),
        held=PAGED_DAYS.append(pd.DatetimeIndex([opening[0]])),
    )


def test_an_index_window_short_of_the_start_date_is_read_on_back_to_it(
    markets, tdx_wire
):
    # A start date that does not parse sizes the first page at 1,500 bars
    # (800, the most a page holds), which ends after it: the paging goes on
    # from the window's oldest bar, each page reaching one bar into those
    # read, until the start date; then the oldest bar read is asked alone.
    PagedServer(tdx_wire)
    assert table_days(index_download(markets, "2019/06/03")) == held_days()
    assert [args[3:] for _, _, args in tdx_wire.requests] == [
        (0, 800),
        (799, 800),
        (1598, 800),
        (len(PAGED_DAYS) - 1, 1),
    ]


@pytest.mark.parametrize("fault", ["down", "drops"])
def test_no_answer_on_the_index_road_is_a_failure(
    markets, manager, tdx_wire, failure_cache, monkeypatch, fault
):
    from fixtures.clock import SteppedHost
    from fixtures.tdx_wire import SERVERS

    host = SteppedHost(monkeypatch)
    tdx_wire.clock = host.sleep
    probes = []
    monkeypatch.setattr(
        markets,
        "trigger_immediate_global_probe",
        lambda **kwargs: probes.append(kwargs["reason"]),
    )
    # Every server refuses the connection, or takes it and lets every
    # request time out.
    getattr(tdx_wire, fault).update(h for h, _ in SERVERS)
    window = ("2024-01-02", "2024-05-31")
    with pytest.raises(
        RuntimeError, match=r"\(bars 0 to \d+ back from the newest\) got no"
    ):
        manager.download("sh.000300", *window, markets.DownloadProvider.MOOTDX)
    assert probes == ["index_retries_exhausted"]
    assert "mootdx" in failure_cache.read()
    # Automatic, TDX's note names the failure, which is marked (the other
    # sources fail too: a success would clear every mark).
    failure_cache.write({})

    def down(*args):
        raise RuntimeError("down")

    for name in ("baostock", "akshare"):
        manager.download_functions[name] = down
    with pytest.raises(
        RuntimeError, match=r"mootdx: mootdx daily-bar request for 000300 "
    ):
        manager.download("sh.000300", *window)
    assert set(failure_cache.read()) == {"mootdx", "baostock", "akshare"}
