"""Forward adjustment by the ex-rights table a TDX server holds, on every road
that adjusts with one: the A-share and ETF downloads and the offline
adjustment. Bars and ex-rights records travel as the server sends them (on
the faked TDX wire, tests/fixtures/tdx_wire.py: amounts per 10 shares as
float32) and go through mootdx2's own decoder, which gives them per share.

Each history trades every ex-date at the event's reference price, so its
forward-adjusted closes are all the newest close: with d cash, b bonus shares
and r rights shares at q per share held, the reference of a close C is
(C - d + q r) / (1 + b + r); of a split or consolidation into s shares a
share, C / s."""

import pandas as pd
import pytest
from fixtures.tdx import FakeReader, Script
from fixtures.tdx_wire import bar_server, xdxr_records


def history(*segments, start="2024-03-01", volume=1_000_000):
    """Bars (as bar_records takes them) of `n` sessions at `close` for each
    (n, close) segment, on weekdays from `start`: volume traded and its
    turnover."""
    closes = [close for n, close in segments for _ in range(n)]
    days = pd.bdate_range(start, periods=len(closes)).strftime("%Y-%m-%d")
    return [
        (day, c, c, c, c, volume, volume * c)
        for day, c in zip(days, closes, strict=True)
    ]


def day(rows, i):
    return rows[i][0]


def cash(rows, i, per_ten=5.0):
    return (day(rows, i), 1, {"fenhong": per_ten})


def share_change(rows, i):
    return (day(rows, i), 5, {"panqian_liutong": 1e6, "panhou_liutong": 1.2e6})


def case(segments, events):
    rows = history(*segments)
    return rows, [(day(rows, i), category, fields) for i, category, fields in events]


CASES = {
    # 0.5 a share: 10.5 -> 10.0
    "cash dividend": case([(5, 10.5), (5, 10.0)], [(5, 1, {"fenhong": 5.0})]),
    # 3 bonus shares per 10: 13.0 -> 10.0
    "bonus issue": case([(5, 13.0), (5, 10.0)], [(5, 1, {"songzhuangu": 3.0})]),
    # 2 rights per 10 at 8.00: (10.4 + 1.6) / 1.2 = 10.0
    "rights issue": case(
        [(5, 10.4), (5, 10.0)], [(5, 1, {"peigu": 2.0, "peigujia": 8.0})]
    ),
    # two shares into one: 5.0 -> 10.0
    "consolidation": case([(5, 5.0), (5, 10.0)], [(5, 11, {"suogu": 0.5})]),
    "all of them": case(
        [(3, 7.39), (3, 14.78), (3, 13.65), (3, 10.5), (3, 10.0)],
        [
            (3, 11, {"suogu": 0.5}),
            (6, 1, {"peigu": 2.0, "peigujia": 8.0}),
            (9, 1, {"songzhuangu": 3.0}),
            (12, 1, {"fenhong": 5.0}),
        ],
    ),
}


@pytest.fixture
def road(markets, tdx_wire):
    """road(name, rows, events) -> the forward-adjusted bars of a stock or
    fund whose server holds `rows` and `events`, through one road."""

    def adjusted(name, rows, events):
        tdx_wire.answers["get_security_bars"] = bar_server(rows)
        tdx_wire.answers["get_xdxr_info"] = lambda market, code: xdxr_records(
            code, events
        )
        first, last = rows[0][0], rows[-1][0]
        if name == "offline":
            return markets.fetch_qfq_offline(local_reader(rows), "510300")
        manager, code = {
            "A-share download": ("AStockDownloadFunctionManager", "sh.600000"),
            "ETF download": ("ETFDownloadFunctionManager", "510300"),
        }[name]
        table, provider = getattr(markets, manager)().download(
            code, first, last, markets.DownloadProvider.MOOTDX
        )
        assert provider == "mootdx"
        return table.set_index("date")

    return adjusted


def local_reader(rows):
    """mootdx2's local reader of a TDX installation holding `rows`, whose
    ex-rights table comes, as mootdx2's reader takes it, from its quote
    client: here mootdx2's own, on the faked wire."""
    from mootdx2.utils.adjust import get_xdxr

    bars = pd.DataFrame(
        rows, columns=["date", "open", "high", "low", "close", "volume", "amount"]
    )
    bars.index = pd.DatetimeIndex(bars.pop("date"), name="date")
    script = Script()
    script.set("daily", bars)
    script.set("xdxr", lambda symbol: get_xdxr(symbol))
    return FakeReader(script)


ROADS = ["A-share download", "ETF download", "offline"]


@pytest.mark.parametrize("name", ROADS)
@pytest.mark.parametrize("kind", list(CASES))
def test_each_event_is_priced_in_by_its_reference(road, name, kind):
    rows, events = CASES[kind]
    bars = road(name, rows, events)
    assert bars.index.strftime("%Y-%m-%d").tolist() == [r[0] for r in rows]
    for column in ("open", "close"):
        assert bars[column].tolist() == pytest.approx([10.0] * len(rows), rel=1e-6)
    # The newest bar as traded.
    assert bars["close"].iloc[-1] == 10.0


@pytest.mark.parametrize(
    "segments, records",
    [
        pytest.param(
            [(5, 10.5), (5, 10.0)],
            lambda rows: [cash(rows, 5), share_change(rows, 5)],
            id="dividend, then share change",
        ),
        pytest.param(
            [(5, 10.5), (5, 10.0)],
            lambda rows: [share_change(rows, 5), cash(rows, 5)],
            id="share change, then dividend",
        ),
        # (13.5 - 0.5) / 1.3 = 10.0
        pytest.param(
            [(5, 13.5), (5, 10.0)],
            lambda rows: [cash(rows, 5), (day(rows, 5), 1, {"songzhuangu": 3.0})],
            id="two price records",
        ),
    ],
)
@pytest.mark.parametrize("name", ["A-share download", "offline"])
def test_every_price_record_of_an_ex_date_counts(road, name, segments, records):
    rows = history(*segments)
    bars = road(name, rows, records(rows))
    assert bars["close"].tolist() == pytest.approx([10.0] * len(rows), rel=1e-6)


@pytest.mark.parametrize("name", ["ETF download", "offline"])
def test_a_cash_dividend_leaves_volume_as_traded(road, name):
    rows, events = CASES["cash dividend"]
    bars = road(name, rows, events)
    assert bars["close"].iloc[0] == pytest.approx(10.0, rel=1e-6)
    assert bars["volume"].tolist() == [1_000_000.0] * len(rows)


@pytest.mark.parametrize(
    "close, event, message",
    [
        # a dividend (per share, as decoded) above the close before it
        (0.25, (1, {"fenhong": 0.5}), "the ex-rights reference of 2024-03-08 is -0.25"),
        (0.0, (11, {"suogu": 2.0}), "the close before the ex-date 2024-03-08 is 0.0"),
    ],
)
def test_an_event_that_cannot_be_priced_in_fails_the_adjustment(
    markets, close, event, message
):
    rows = history((5, close), (5, 10.0))
    events = pd.DataFrame(
        [{"category": event[0], **event[1]}],
        index=pd.DatetimeIndex([rows[5][0]], name="date"),
    )
    bars = pd.DataFrame(
        {"close": [r[4] for r in rows]}, index=pd.DatetimeIndex([r[0] for r in rows])
    )
    with pytest.raises(ValueError, match=f"^cannot forward-adjust 600000: {message}"):
        markets.reversion("600000", bars, events, "qfq")


@pytest.mark.parametrize(
    "manager_class, code, healthy",
    [
        ("AStockDownloadFunctionManager", "sh.600000", "sh.600001"),
        ("ETFDownloadFunctionManager", "510300", "510500"),
    ],
)
def test_an_unpriceable_event_fails_only_its_own_download(
    markets, tdx_wire, monkeypatch, manager_class, code, healthy
):
    # A dividend of 0.5 a share after closes of 0.25: the record of this
    # instrument alone, which every server answers alike.
    rows = history((5, 0.25), (5, 10.0))
    tdx_wire.answers["get_security_bars"] = bar_server(rows)
    tdx_wire.answers["get_xdxr_info"] = lambda market, digits: xdxr_records(
        digits, [cash(rows, 5)] if digits == code[-6:] else []
    )
    calls = []
    for name in ("_failover_mootdx_client", "trigger_immediate_global_probe"):
        monkeypatch.setattr(markets, name, lambda name=name, **kw: calls.append(name))
    # The sources' 2 s pause between tries (mootdx2 paces its requests with
    # shorter ones).
    monkeypatch.setattr(
        markets.time, "sleep", lambda seconds: seconds == 2 and calls.append("pause")
    )
    manager = getattr(markets, manager_class)()
    for p in manager.priority_order:
        if getattr(p, "value", p) != "mootdx":
            manager.download_functions[p] = lambda *args, **kwargs: pd.DataFrame()
    window = (rows[0][0], rows[-1][0])

    unpriced = (
        f"cannot forward-adjust {code[-6:]}: the ex-rights reference of "
        f"{day(rows, 5)} is -0.25 on a close of 0.25"
    )
    with pytest.raises(RuntimeError, match=f"mootdx: {unpriced}"):
        manager.download(code, *window)
    # Named, either market raises the source's own error.
    market = getattr(markets, manager_class.removesuffix("DownloadFunctionManager"))(
        markets.DownloadProvider.MOOTDX
    )
    market.download_manager = manager
    with pytest.raises(markets.UnpriceableEventError, match=unpriced):
        market.get_k_data(code, *window)
    # Once per download: one page of bars, its oldest bar asked alone and the
    # ex-rights table, no retry, failover, pause or probe, and no failure
    # mark.
    assert [name for name, _, _ in tdx_wire.requests] == [
        "get_security_bars",
        "get_security_bars",
        "get_xdxr_info",
    ] * 2
    assert calls == []
    assert "mootdx" not in manager._load_failure_cache()

    table, provider = manager.download(healthy, *window)
    assert provider == "mootdx" and len(table) == len(rows)


@pytest.mark.parametrize(
    "dated",
    [
        pytest.param(lambda bars: bars, id="index"),
        pytest.param(lambda bars: bars.set_axis(bars.index.as_unit("s")), id="seconds"),
        pytest.param(
            lambda bars: bars.tz_localize("Asia/Shanghai"), id="China time index"
        ),
        pytest.param(
            lambda bars: bars.rename_axis("date").reset_index(), id="date column"
        ),
        pytest.param(
            lambda bars: bars.iloc[[3, 0, 9, 5, 1, 2, 8, 4, 6, 7]], id="unsorted"
        ),
    ],
)
def test_the_bars_days_are_read_whatever_their_form(markets, dated):
    rows, events = CASES["cash dividend"]
    bars = pd.DataFrame(
        {"close": [r[4] for r in rows]}, index=pd.DatetimeIndex([r[0] for r in rows])
    )
    table = pd.DataFrame(
        [{"category": 1, "fenhong": 0.5}],
        index=pd.DatetimeIndex([events[0][0]], name="date"),
    )
    given = dated(bars)
    out = markets.reversion("600000", given, table, "qfq")
    assert out["close"].tolist() == pytest.approx([10.0] * len(rows), rel=1e-6)
    # The rows in the caller's order.
    assert out.index.equals(given.index)


@pytest.mark.parametrize("name", ROADS)
def test_lots_are_told_from_shares_by_the_prices_traded(road, name):
    # Six bonus issues of 10 shares per 10 halve the price six times: the
    # oldest bars come back at 1/64 of their prices, their volume as traded.
    rows = history(*[(2, 10.0 * 2**k) for k in range(6, -1, -1)])
    events = [(day(rows, i), 1, {"songzhuangu": 10.0}) for i in range(2, 14, 2)]
    # The second day's volume counted in lots of 100 shares.
    rows[1] = (*rows[1][:5], 10_000, rows[1][6])
    bars = road(name, rows, events)
    assert bars["close"].tolist() == pytest.approx([10.0] * len(rows), rel=1e-6)
    assert bars["volume"].tolist() == [1_000_000.0] * len(rows)
