"""Shaping of TDX daily bars and ex-rights tables, and the offline forward
adjustment (with the module's own `reversion` on small real-shaped tables)."""

import numpy as np
import pandas as pd
import pytest
from fixtures.codes import invalid, listed, odd, refused
from fixtures.outside import bound

COLUMNS = ["date", "open", "high", "low", "close", "volume"]


def bars(n=3, **columns):
    """Daily bars of flat prices (close 10) with the given extra columns."""
    base = {
        "open": [10.0] * n,
        "high": [10.5] * n,
        "low": [9.5] * n,
        "close": [10.0] * n,
    }
    base.update(columns)
    return pd.DataFrame(base)


# --- daily-bar finalisation ------------------------------------------------------


@pytest.mark.parametrize(
    "volume_as_amount, columns, volume",
    [
        # share volume: "volume", else "vol", else "amount"
        (False, {"volume": [1.0, 2.0], "vol": [3.0, 4.0]}, [1.0, 2.0]),
        (False, {"vol": [3.0, 4.0]}, [3.0, 4.0]),
        (False, {"vol": ["7", "x"]}, [7.0, 0.0]),
        (False, {"volume": [None, np.nan]}, [0.0, 0.0]),
        # amount alone stands in for the volume, and the repair still runs on it
        (
            False,
            {"amount": [1000.0, 2000.0], "close": [0.01, 10.0]},
            [100000.0, 2000.0],
        ),
        # index bars: the turnover, never repaired
        (
            True,
            {"amount": [1e6, 1e6], "volume": [1000, 2500], "vol": [5, 6]},
            [1e6, 1e6],
        ),
        (True, {"volume": [1000, 2500], "vol": [5, 6]}, [1000, 2500]),
        (True, {"vol": [5, 6]}, [5, 6]),
    ],
)
def test_volume_candidates(markets, volume_as_amount, columns, volume):
    data = bars(2, datetime=["2024-03-05 15:00", "2024-03-06 15:00"], **columns)
    out = markets._finalize_mootdx_ohlcv(data, volume_as_amount=volume_as_amount)
    assert list(out.columns) == COLUMNS
    assert out["volume"].tolist() == volume


@pytest.mark.parametrize(
    "volume, amount, close, repaired",
    [
        (1000, 1e6, 10, 100000.0),  # ratio 100
        (2500, 1e6, 10, 250000.0),  # ratio 40.0: repaired
        (400, 1e6, 10, 40000.0),  # ratio 250.0: repaired
        (2600, 1e6, 10, 2600.0),  # ratio ~38.5
        (390, 1e6, 10, 390.0),  # ratio ~256.4
        (0, 1e6, 10, 0.0),
        (-1000, 1e6, 10, -1000.0),
        (1000, 0, 10, 1000.0),
        (1000, "n/a", 10, 1000.0),
        (1000, 1e6, None, 1000.0),
        ("abc", 1e6, 10, 0.0),
    ],
)
def test_hundred_share_repair_band(markets, volume, amount, close, repaired):
    data = bars(1, date=["2024-03-05"], volume=[volume], amount=[amount])
    data["close"] = pd.Series([close], dtype=object if close is None else float)
    out = markets._finalize_mootdx_ohlcv(data)
    assert out["volume"].tolist() == [repaired]


def test_repair_on_a_duplicated_day_touches_only_the_eligible_row(markets):
    data = bars(
        3,
        date=["2024-03-05", "2024-03-05", "2024-03-06"],
        volume=[1000, 50000, 2000],
        amount=[1e6, 1e6, 2e6],
    )
    data.index = [7, 7, 8]
    out = markets._finalize_mootdx_ohlcv(data)
    assert out["volume"].tolist() == [100000.0, 50000.0, 200000.0]
    assert out.index.tolist() == [7, 7, 8]
    assert out["date"].tolist() == [pd.Timestamp("2024-03-05")] * 2 + [
        pd.Timestamp("2024-03-06")
    ]


@pytest.mark.parametrize(
    "source, expected",
    [
        (
            {"date": ["2024-03-05 14:30:00"], "datetime": ["2024-01-01 09:30"]},
            "2024-03-05",
        ),
        ({"datetime": ["2024-03-05 15:00"]}, "2024-03-05"),
        (
            {"date": [pd.Timestamp("2024-03-05 23:59", tz="Asia/Shanghai")]},
            pd.Timestamp("2024-03-05", tz="Asia/Shanghai"),
        ),
    ],
)
def test_day_column(markets, source, expected):
    out = markets._finalize_mootdx_ohlcv(bars(1, volume=[1.0], **source))
    assert out["date"].tolist() == [pd.Timestamp(expected)]


def test_day_from_the_index_leaves_the_index_alone(markets):
    index = pd.DatetimeIndex(["2024-03-05 15:00", "2024-03-06 15:00"], name="when")
    data = bars(2, volume=[1.0, 2.0])
    data.index = index
    out = markets._finalize_mootdx_ohlcv(data)
    assert out["date"].tolist() == [
        pd.Timestamp("2024-03-05"),
        pd.Timestamp("2024-03-06"),
    ]
    assert out.index.equals(index) and out.index.name == "when"


def test_an_unreadable_day_raises(markets):
    with pytest.raises(
        (ValueError, pd.errors.ParserError), match="unable to parse: not a day"
    ):
        markets._finalize_mootdx_ohlcv(bars(1, date=["not a day"], volume=[1.0]))


def test_output_contract_and_the_callers_table(markets):
    data = bars(
        2,
        datetime=["2024-03-06 15:00", "2024-03-05 15:00"],
        vol=[1000.0, 5.0],
        amount=[1e6, 100.0],
        code=["510300", "510300"],
        adj=[0.9, 1.0],
    )
    data["open"] = data["open"].astype("float32")
    before = data.copy()
    out = markets._finalize_mootdx_ohlcv(data)
    pd.testing.assert_frame_equal(data, before)
    assert list(out.columns) == COLUMNS
    assert out["open"].dtype == np.float32
    # rows keep their order; nothing is sorted
    assert out["date"].tolist() == [
        pd.Timestamp("2024-03-06"),
        pd.Timestamp("2024-03-05"),
    ]
    assert out["volume"].tolist() == [100000.0, 5.0]


@pytest.mark.parametrize(
    "data, missing",
    [
        (
            pd.DataFrame({"high": [1.0], "low": [1.0], "close": [1.0], "code": ["x"]}),
            "['open', 'volume']",
        ),
        (pd.DataFrame(), "['open', 'high', 'low', 'close', 'volume']"),
    ],
)
def test_missing_columns(markets, data, missing):
    with pytest.raises(RuntimeError) as info:
        markets._finalize_mootdx_ohlcv(data)
    assert str(info.value) == "mootdx data missing required column(s): " + missing


def test_an_empty_table_with_all_columns(markets):
    data = pd.DataFrame(
        {
            c: pd.Series(dtype=float)
            for c in ["open", "high", "low", "close", "vol", "amount"]
        }
    )
    data["datetime"] = pd.Series(dtype=object)
    out = markets._finalize_mootdx_ohlcv(data)
    assert list(out.columns) == COLUMNS and out.empty


def test_finalise_signature(markets):
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        markets._finalize_mootdx_ohlcv(bars(1, volume=[1.0]), True)


# --- ex-rights normalisation --------------------------------------------------------


def xdxr(**columns):
    return pd.DataFrame(columns)


@pytest.mark.parametrize(
    "table, index, rows",
    [
        # online client: a date column over a row index
        (
            xdxr(
                date=["2023-06-15", "no day", "2023-06-14"],
                category=[1, 1, 1],
                fenhong=[1.0, 2.0, 3.0],
            ),
            ["2023-06-14", "2023-06-15"],
            [[1, 3.0], [1, 1.0]],
        ),
        # days written in different forms are each read on their own
        (
            xdxr(
                date=["2023-06-14", "2023-06-15 15:00:00", "2023/06/16"],
                fenhong=[1.0, 2.0, 3.0],
            ),
            ["2023-06-14", "2023-06-15 15:00", "2023-06-16"],
            [[1.0], [2.0], [3.0]],
        ),
        # two events on one day that move no price: the last one stays
        (
            xdxr(
                date=["2023-06-15", "2023-06-15"], category=[5, 5], fenhong=[1.0, 2.0]
            ),
            ["2023-06-15"],
            [[5, 2.0]],
        ),
        # every price event of a day stays; a share change of their day goes,
        # listed before or after them
        (
            xdxr(
                date=["2023-06-15"] * 4 + ["2023-06-16"],
                category=[5, 1, 11, 5, 5],
                fenhong=[0.0, 1.0, 0.0, 0.0, 0.0],
            ),
            ["2023-06-15", "2023-06-15", "2023-06-16"],
            [[1, 1.0], [11, 0.0], [5, 0.0]],
        ),
        # date wins over year, month, day
        (
            xdxr(date=["2023-01-02"], year=[2020], month=[5], day=[6]),
            ["2023-01-02"],
            [[2020, 5, 6]],
        ),
        # year, month, day: impossible days go, the three columns stay
        (
            xdxr(year=[2023, 2023], month=[13, 6], day=[1, 15], fenhong=[9.0, 1.5]),
            ["2023-06-15"],
            [[2023, 6, 15, 1.5]],
        ),
    ],
)
def test_ex_rights_days(markets, table, index, rows):
    before = table.copy()
    out = markets._normalize_xdxr_df(table)
    assert out.index.tolist() == [pd.Timestamp(d) for d in index]
    assert out.index.name == "date" and "date" not in out.columns
    assert out.values.tolist() == rows
    pd.testing.assert_frame_equal(table, before)


def test_ex_rights_with_a_date_index_keeps_times_and_its_name(markets):
    index = pd.DatetimeIndex(["2023-06-15 09:30", None, "2023-06-14"], name="when")
    table = pd.DataFrame(
        {"fenhong": [1.0, 2.0, 3.0], "date": ["a", "b", "c"]}, index=index
    )
    out = markets._normalize_xdxr_df(table)
    assert out.index.tolist() == [
        pd.Timestamp("2023-06-14"),
        pd.Timestamp("2023-06-15 09:30"),
    ]
    assert out.index.name == "when" and out["date"].tolist() == ["c", "a"]


def test_ex_rights_without_a_day_source_is_sorted_and_deduplicated_by_its_own_index(
    markets,
):
    table = pd.DataFrame({"fenhong": [1.0, 2.0, 3.0]}, index=[5, 2, 5])
    out = markets._normalize_xdxr_df(table)
    assert out.index.tolist() == [2, 5] and out["fenhong"].tolist() == [2.0, 3.0]


@pytest.mark.parametrize(
    "table", [None, pd.DataFrame(), pd.DataFrame(columns=["date", "fenhong"])]
)
def test_ex_rights_none_or_empty(markets, table):
    out = markets._normalize_xdxr_df(table)
    assert isinstance(out, pd.DataFrame) and out.empty and list(out.columns) == []
    assert out is not table


@pytest.mark.filterwarnings("ignore:Could not infer format")
def test_ex_rights_all_unreadable(markets):
    out = markets._normalize_xdxr_df(
        xdxr(date=["2023-02-30", "2023-13-01"], fenhong=[2.0, 1.0])
    )
    assert out.empty and out.index.name == "date" and list(out.columns) == ["fenhong"]


def test_ex_rights_refuses_what_is_not_a_table(markets):
    with pytest.raises(AttributeError, match="'list' object has no attribute 'empty'"):
        markets._normalize_xdxr_df([1, 2])


# --- offline forward adjustment ------------------------------------------------------

DAYS = pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"])


def local_bars(**overrides):
    """Local daily bars as mootdx2's reader gives them: a date index, prices,
    amount and volume (here the first day counted in lots)."""
    data = {
        "open": [10.0] * 4,
        "high": [10.0] * 4,
        "low": [10.0] * 4,
        "close": [10.0] * 4,
        "amount": [1e6] * 4,
        "volume": [3000.0, 100000.0, 100.0, 3400.0],
    }
    data.update(overrides)
    return pd.DataFrame(data, index=pd.DatetimeIndex(DAYS, name="date"))


def cash_dividend(day="2024-01-04", per_share=1.0):
    """A real-shaped ex-rights table: one cash dividend (category 1), its
    amount per share as mootdx2's decoder gives it."""
    stamp = pd.Timestamp(day)
    return pd.DataFrame(
        {
            "year": [stamp.year],
            "month": [stamp.month],
            "day": [stamp.day],
            "category": [1],
            "name": ["除权除息"],
            "fenhong": [per_share],
            "peigujia": [0.0],
            "songzhuangu": [0.0],
            "peigu": [0.0],
            "suogu": [1.0],
            "panqianliutong": [None],
            "panhouliutong": [None],
            "qianzongguben": [None],
            "houzongguben": [None],
            "fenshu": [None],
            "xingquanjia": [None],
        }
    )


def test_offline_adjustment_reads_the_local_bars_and_events(markets, tdx):
    tdx.reader.script.set("daily", local_bars())
    tdx.reader.script.set("xdxr", cash_dividend())
    out = markets.fetch_qfq_offline("/opt/tdx", "510300")
    assert tdx.reader_factory_calls == [{"market": "std", "tdxdir": "/opt/tdx"}]
    assert tdx.reader.requests == [
        ("daily", (), {"symbol": "510300", "auto_download": True}),
        ("xdxr", (), {"symbol": "510300"}),
    ]
    assert list(out.columns) == ["open", "high", "low", "close", "volume"]
    assert out.index.tolist() == list(DAYS)
    # 1 yuan per share paid on 2024-01-04: earlier prices x 0.9, volumes as
    # traded
    assert out["close"].round(6).tolist() == [9.0, 9.0, 10.0, 10.0]
    # lots (ratio >= 30, no upper bound) become shares, after the adjustment
    ratios = 1e6 / (
        np.array([3000, 100000, 100.0, 3400.0]) * np.array([9.0, 9.0, 10.0, 10.0])
    )
    assert ratios.round(1).tolist() == [37.0, 1.1, 1000.0, 29.4]
    assert out["volume"].tolist() == [300000.0, 100000.0, 10000.0, 3400.0]


def test_offline_adjustment_volume_columns(markets, tdx, monkeypatch):
    handed = []

    def reversion(symbol, stock_data, xdxr, type_):
        handed.append((symbol, stock_data, xdxr, type_))
        return stock_data

    monkeypatch.setattr(markets, "reversion", reversion)
    reader = tdx.reader
    # vol alone becomes volume; both: volume wins, vol goes; no amount: no repair
    reader.script.set(
        "daily",
        local_bars(vol=["100000", "x", "300000", "400000"]).drop(columns=["volume"]),
        local_bars(vol=[1, 2, 3, 4]),
        local_bars().drop(columns=["amount"]),
        local_bars().drop(columns=["volume"]),
    )
    reader.script.set("xdxr", None)

    out = markets.fetch_qfq_offline(reader, symbol="510300")
    assert out["volume"].tolist() == [100000.0, 0.0, 300000.0, 400000.0]
    assert tdx.reader_factory_calls == []
    assert handed == []  # no ex-rights events: nothing to adjust

    out = markets.fetch_qfq_offline(reader, "510300")
    assert out["volume"].tolist() == [300000.0, 100000.0, 10000.0, 3400.0]
    assert "vol" not in out.columns

    out = markets.fetch_qfq_offline(reader, "510300")
    assert out["volume"].tolist() == [3000.0, 100000.0, 100.0, 3400.0]

    out = markets.fetch_qfq_offline(reader, "510300")
    assert list(out.columns) == ["open", "high", "low", "close"]


def test_offline_adjustment_hands_the_events_to_reversion(markets, tdx, monkeypatch):
    handed = []
    monkeypatch.setattr(
        markets,
        "reversion",
        bound("reversion", lambda **kw: handed.append(kw) or kw["stock_data"]),
    )
    tdx.reader.script.set("daily", local_bars())
    tdx.reader.script.set("xdxr", cash_dividend())
    markets.fetch_qfq_offline(tdx.reader, "510300")
    [given] = handed
    assert (given["symbol"], given["type_"]) == ("510300", "qfq")
    assert given["stock_data"]["code"].tolist() == ["510300"] * 4
    assert given["xdxr"]["category"].tolist() == [1]


def test_a_consolidation_or_split_alone_is_adjusted(markets, tdx):
    # Category 11 (扩缩股) carries only the ratio `suogu`: each share became two
    # on 2024-01-04, so the adjustment halves the earlier prices.
    split = cash_dividend().assign(
        category=11, name="扩缩股", fenhong=None, peigujia=None, suogu=2.0
    )
    tdx.reader.script.set("daily", local_bars())
    tdx.reader.script.set("xdxr", split)
    out = markets.fetch_qfq_offline(tdx.reader, "510300")
    assert out["close"].round(6).tolist() == [5.0, 5.0, 10.0, 10.0]


def share_change(day="2024-01-04"):
    """An ex-rights table whose only event changes the share count (category 5)."""
    return cash_dividend(day).assign(
        category=5, name="股本变化", fenhong=None, suogu=None
    )


@pytest.mark.parametrize(
    "events",
    [None, pd.DataFrame(), share_change()],
    ids=["none", "empty", "shares-only"],
)
def test_offline_adjustment_without_price_events_makes_no_request(
    markets, tdx, monkeypatch, tmp_path, events
):
    import httpx

    monkeypatch.setenv("HOME", str(tmp_path))
    requests = []

    def refuse(self, request, **kwargs):
        requests.append(str(request.url))
        raise httpx.ConnectError("offline test: no request may leave", request=request)

    monkeypatch.setattr(httpx.Client, "send", refuse)
    tdx.reader.script.set("daily", local_bars())
    tdx.reader.script.set("xdxr", events)
    out = markets.fetch_qfq_offline(tdx.reader, "510300")
    assert requests == []
    assert out["close"].tolist() == [10.0] * 4 and out["open"].tolist() == [10.0] * 4


def test_offline_adjustment_sorts_days_and_keeps_duplicates(markets, tdx, monkeypatch):
    monkeypatch.setattr(
        markets, "reversion", lambda symbol, stock_data, xdxr, type_: stock_data
    )
    data = local_bars(volume=[100000.0, 3000.0, 100000.0, 5.0])
    data.index = ["2024-01-05", "2024-01-03", "2024-01-03", "2024-01-02"]
    tdx.reader.script.set("daily", data)
    out = markets.fetch_qfq_offline(tdx.reader, "510300")
    assert out.index.tolist() == [
        pd.Timestamp(d)
        for d in ["2024-01-02", "2024-01-03", "2024-01-03", "2024-01-05"]
    ]
    assert out["volume"].tolist() == [500.0, 300000.0, 100000.0, 100000.0]


# mootdx2's reader finds the file, and asks a server for what it lacks, by the
# digits alone, taking the exchange from them: every listed form of a fund it
# reads as the code's own exchange reaches it as those digits; a code it
# would read as another exchange's, and any code that is none, is refused
# before the reader is made.
@pytest.mark.parametrize(
    "symbol, asked",
    [(code, "510300") for code in listed("sh", "510300")]
    + [(code, "430047") for code in ["bj.430047", "430047.BJ"]]
    + [
        (
            "sh.000001",
            "'sh.000001' is not supported by mootdx2, which reads 000001 as sz.000001",
        ),
        (
            "920001",
            "'920001' is not supported by mootdx2, which reads 920001 as sh.920001",
        ),
    ]
    + [(code, invalid("symbol", code, why)) for code, why in odd("sh", "510300", "sz")],
)
def test_offline_reader_is_given_the_digits_it_reads_as_the_code(
    markets, tdx, symbol, asked
):
    tdx.reader.script.set("daily", None)
    if not asked.isdigit():
        with refused(asked):
            markets.fetch_qfq_offline("/opt/tdx", symbol)
        assert tdx.reader_factory_calls == [] and tdx.reader.requests == []
        return
    assert markets.fetch_qfq_offline("/opt/tdx", symbol) is None
    assert tdx.reader.requests == [
        ("daily", (), {"symbol": asked, "auto_download": True})
    ]


@pytest.mark.parametrize("answer", [None, pd.DataFrame(columns=["open", "close"])])
def test_offline_adjustment_without_bars(markets, tdx, answer):
    tdx.reader.script.set("daily", answer)
    assert markets.fetch_qfq_offline(tdx.reader, "510300") is None
    assert [r[0] for r in tdx.reader.requests] == ["daily"]


def test_offline_adjustment_errors(markets, tdx):
    with pytest.raises(
        TypeError,
        match=r"Argument 'symbol' has incorrect type \(expected str, got int\)",
    ):
        markets.fetch_qfq_offline(tdx.reader, 510300)
    assert tdx.reader.requests == []
    # The reader would fetch a longer code's first six digits from a server.
    with pytest.raises(ValueError, match=r"^Invalid symbol: '5103001' \(more than six"):
        markets.fetch_qfq_offline("/opt/tdx", "5103001")
    assert tdx.reader.requests == [] and tdx.reader_factory_calls == []

    # A malformed ex-rights table makes the adjustment fail; the error reaches the caller.
    tdx.reader.script.set("daily", local_bars())
    tdx.reader.script.set("xdxr", cash_dividend().drop(columns=["category"]))
    with pytest.raises(Exception) as info:
        markets.fetch_qfq_offline(tdx.reader, "510300")
    assert "category" in str(info.value)
