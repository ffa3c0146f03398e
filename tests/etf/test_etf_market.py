"""The ETF market class and its frame standardisation: the daily and weekly
roads, the remembered fund name, get_scale over a TDX client, and the shaping
of the sources' tables (aliases, dates, header rows, lots, window)."""

import logging
import threading
import types

import numpy as np
import pandas as pd
import pytest
from fixtures.canned_http import query, text
from fixtures.codes import FORMS, invalid, listed, odd, refused
from fixtures.date_forms import mixed_dates_table
from fixtures.pandas_version import DATES
from fixtures.scripted import Scripted
from fixtures.tdx import FakeTdxClient

EF = pd.DataFrame(
    {
        "股票名称": ["沪深300ETF"] * 4,
        "股票代码": ["510300"] * 4,
        "日期": ["2024-01-03", "2024-01-02", "Date", "2024-01-04"],
        "开盘": [3.1, 3.0, "开盘", 3.2],
        "收盘": [3.15, 3.05, "收盘", 3.25],
        "最高": [3.2, 3.1, "最高", 3.3],
        "最低": [3.0, 2.9, "最低", 3.1],
        "成交量": [2000.0, 1000.0, "成交量", 3000.0],
        "成交额": [6300.0, 3050.0, "成交额", 9750.0],
    }
)


@pytest.fixture
def etf(markets, monkeypatch):
    """An ETF whose manager's download answers scripted (table, provider) pairs."""
    instance = markets.ETF()
    instance.download_manager.download = Scripted((EF, "efinance"))
    monkeypatch.setattr(markets, "normalize_market_end_date", lambda end, market: end)
    return instance


def standardize(markets, data, start="2024-01-01", end="2024-12-31"):
    return markets.ETF()._standardize_downloaded_data("510300", data, start, end)


# --- the class --------------------------------------------------------------


def test_class_surface(markets):
    assert markets.ETF.__bases__ == (markets.OHLC,) and markets.ETF.__doc__ is None
    assert isinstance(markets.ETF.name_file_lock, type(threading.Lock()))
    etf = markets.ETF()
    assert (
        etf.stock_name == "" and etf.download_provider is markets.DownloadProvider.AUTO
    )
    assert type(etf.download_manager) is markets.ETFDownloadFunctionManager
    assert markets.ETF().download_manager is not etf.download_manager
    assert markets.ETF.get_k_data.__doc__ == "纯粹的数据下载入口"


def test_daily_road(markets, monkeypatch, etf):
    ends = []
    monkeypatch.setattr(
        markets,
        "normalize_market_end_date",
        lambda end, m: ends.append((end, m)) or "2024-01-03",
    )
    df = etf.get_k_data("510300", "2024-01-01", "2024-03-31")
    assert ends == [("2024-03-31", "cn")]
    assert etf.download_manager.download.calls == [
        (
            ("510300",),
            {
                "start_date": "2024-01-01",
                "end_date": "2024-01-03",
                "provider": markets.DownloadProvider.AUTO,
            },
        )
    ]
    assert df.index.name == "Date" and list(df.columns) == [
        "open",
        "high",
        "low",
        "close",
        "volume",
    ]
    assert df.index.tolist() == [pd.Timestamp("2024-01-02"), pd.Timestamp("2024-01-03")]
    assert df["close"].tolist() == [3.05, 3.15] and df["volume"].tolist() == [
        1000.0,
        2000.0,
    ]
    assert (
        etf.stock_name == "沪深300ETF" and etf.rename("510300") == "510300-沪深300ETF"
    )


def test_provider_choice(markets, monkeypatch):
    P = markets.DownloadProvider
    etf = markets.ETF(P.EFINANCE)
    etf.download_manager.download = Scripted((EF, "efinance"))
    monkeypatch.setattr(markets, "normalize_market_end_date", lambda end, market: end)
    for given in (None, P.MOOTDX):
        etf.get_k_data("510300", "2024-01-01", "2024-03-31", download_provider=given)
    assert [kw["provider"] for _, kw in etf.download_manager.download.calls] == [
        P.EFINANCE,
        P.MOOTDX,
    ]


@pytest.mark.parametrize(
    "columns, name",
    [
        ({"基金简称": ["沪深300ETF"]}, "沪深300ETF"),
        ({"基金简称": ["b"], "股票名称": ["a"]}, "a"),
        ({}, ""),
    ],
)
def test_name_from_the_first_table(markets, etf, columns, name):
    table = pd.DataFrame({"日期": ["2024-01-02"], "收盘": [1.0], **columns})
    etf.download_manager.download.answers = [(table, "akshare"), (EF, "efinance")]
    etf.get_k_data("510300", "2024-01-01", "2024-03-31")
    etf.get_k_data("159915", "2024-01-01", "2024-03-31")
    assert etf.stock_name == (name or "沪深300ETF")


def test_dates_of_mixed_forms_all_reach_the_frame(etf):
    table, moments = mixed_dates_table("日期")
    etf.download_manager.download.answers = [(table, "efinance")]
    assert list(etf.get_k_data("510300", "2024-01-01", "2024-01-31").index) == moments


@pytest.mark.parametrize("answer", [pd.DataFrame(), None], ids=["empty table", "None"])
def test_named_source_without_rows_gives_an_empty_frame(markets, monkeypatch, answer):
    monkeypatch.setattr(markets, "normalize_market_end_date", lambda end, market: end)
    etf = markets.ETF(markets.DownloadProvider.EFINANCE)
    etf.download_manager.download_functions["efinance"] = lambda code: answer
    df = etf.get_k_data("510300", "2024-01-01", "2024-03-31")
    assert df.empty and list(df.columns) == [] and etf.stock_name == ""


def test_weekly_road(markets, etf):
    df = etf.get_k_data(
        "510300", "2024-01-01", "2024-03-31", markets.Period.WEEKLY, storage_symbol="x"
    )
    assert list(df.columns) == ["Date", "open", "high", "low", "close", "volume"]
    assert df.to_dict("records") == [
        {
            "Date": pd.Timestamp("2024-01-04"),
            "open": 3.0,
            "high": 3.3,
            "low": 2.9,
            "close": 3.25,
            "volume": 6000.0,
        }
    ]


def test_unsupported_period_and_argument_types(markets, etf):
    with pytest.raises(NotImplementedError, match="^Unsupported period monthly$"):
        etf.get_k_data("510300", "2024-01-01", "2024-03-31", "monthly")
    for args in (
        (None, "2024-01-01", "2024-03-31"),
        ("510300", "2024-01-01", 20240331),
    ):
        with pytest.raises(TypeError, match="has incorrect type"):
            etf.get_k_data(*args)
    assert etf.download_manager.download.calls == []


def test_non_text_end_date_from_the_calendar(markets, monkeypatch, etf):
    monkeypatch.setattr(
        markets, "normalize_market_end_date", lambda end, market: 20240331
    )
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        etf.get_k_data("510300", "2024-01-01", "2024-03-31")


# --- get_scale ----------------------------------------------------------------


@pytest.mark.parametrize(
    "finance, expected",
    [
        (
            pd.DataFrame({"meigujingzichan": [1.234, 9.0]}),
            {"nav": 1.234, "updated_date": "finance_nav", "name": "sh.510300"},
        ),
        (pd.DataFrame({"meigujingzichan": [0]}), {}),
        (pd.DataFrame({"meigujingzichan": [-1]}), {}),
        (pd.DataFrame({"meigujingzichan": [np.nan]}), {}),
        (pd.DataFrame(), {}),
        (None, {}),
    ],
)
def test_get_scale(markets, finance, expected, logs):
    client = FakeTdxClient()
    client.script.set("finance", finance)
    assert markets.ETF().get_scale("sh.510300", client) == expected
    assert client.requests == [("finance", ("510300",), {})] and logs() == []


def test_get_scale_name_errors_and_own_client(markets, etf, tdx, logs):
    etf.get_k_data("510300", "2024-01-01", "2024-03-31")
    client = FakeTdxClient()
    client.script.set("finance", pd.DataFrame({"meigujingzichan": [4.5]}))
    assert etf.get_scale("510300", client)["name"] == "沪深300ETF"

    client.script.set("finance", ConnectionError("gone"))
    assert etf.get_scale("510300", client) == {}
    assert logs(logging.DEBUG) == ["[ETF] get_scale failed for '510300': gone"]

    etf.get_scale("510300")
    etf.get_scale("510300")
    assert tdx.factory_calls == [{"market": "std", "driver": None}] * 2
    assert all(c.closed for c in tdx.clients)


# mootdx2's finance request takes the exchange from the digits: a code it
# would read as another exchange's, or one that is none, makes no client and
# no request.
@pytest.mark.parametrize(
    "code, why",
    [
        (
            "sh.000001",
            "'sh.000001' is not supported by mootdx2, which reads 000001 as sz.000001",
        ),
        ("sh.-51030", invalid("stock_code", "sh.-51030", FORMS)),
        ("５１０３００", invalid("stock_code", "５１０３００", FORMS)),
    ],
)
def test_get_scale_of_a_code_mootdx2_cannot_ask_is_empty(markets, tdx, logs, code, why):
    assert markets.ETF().get_scale(code) == {}
    assert logs(logging.DEBUG) == [f"[ETF] get_scale failed for {code!r}: {why}"]
    assert tdx.factory_calls == []


# --- standardisation -----------------------------------------------------------


def test_standardize_efinance_table(markets):
    df = standardize(markets, EF)
    assert list(df.columns) == ["open", "high", "low", "close", "volume"]
    assert df.index.dtype == DATES
    assert df.index.tolist() == [
        pd.Timestamp(d) for d in ("2024-01-02", "2024-01-03", "2024-01-04")
    ]
    assert df["volume"].tolist() == [1000.0, 2000.0, 3000.0]
    assert "股票名称" in EF.columns and EF["日期"].tolist()[0] == "2024-01-03"


@pytest.mark.parametrize(
    "table",
    [
        pd.DataFrame(
            {"date": ["2024-01-02", "junk"], "close": [1.0, 2.0], "volume": [5, 6]}
        ),
        pd.DataFrame(
            {
                "日期": ["2024-01-02"],
                "date": ["1999-01-01"],
                "close": [1.0],
                "volume": [5],
            }
        ),
        pd.DataFrame(
            {"close": [1.0], "volume": [5]}, index=pd.DatetimeIndex(["2024-01-02"])
        ),
    ],
)
def test_standardize_date_sources(markets, table):
    df = standardize(markets, table)
    assert df.index.tolist() == [pd.Timestamp("2024-01-02")] and list(df.columns) == [
        "close",
        "volume",
    ]


def test_standardize_volume_aliases(markets):
    base = {"日期": ["2024-01-02"], "收盘": [1.0]}
    assert standardize(markets, pd.DataFrame(base))["volume"].tolist() == [0]
    assert standardize(markets, pd.DataFrame({**base, "成交额": [7.0]}))[
        "volume"
    ].tolist() == [7.0]


@pytest.mark.parametrize(
    "dates",
    [
        pd.to_datetime(
            ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"]
        ),
        [
            "2024-01-02",
            "2024-01-03",
            "2024-01-04",
            "2024-01-05",
            "2024-01-08",
        ],  # text dates pair up too
    ],
)
def test_unit_repair(markets, dates):
    table = pd.DataFrame(
        {
            "date": dates,
            "close": [10.0] * 5,
            "volume": [1000, 1000, 1000, 0, 1000],
            "amount": [1_000_000, 300_000, 299_900, 1e6, np.nan],
        }
    )
    df = standardize(markets, table)
    assert df["volume"].tolist() == [100_000.0, 100_000.0, 1000.0, 0.0, 1000.0]
    assert standardize(markets, table.drop(columns="close"))["volume"].tolist() == [
        1000,
        1000,
        1000,
        0,
        1000,
    ]


def test_unit_repair_keeps_each_row_with_its_own_turnover(markets, monkeypatch):
    # Two bars on one day, newest first: only the one counted in lots is
    # repaired, and each keeps its own volume.
    monkeypatch.setattr(markets, "clean_ohlc_data", lambda df: df)
    table = pd.DataFrame(
        {
            "date": pd.to_datetime(["2024-01-03", "2024-01-02", "2024-01-02"]),
            "close": [10.0] * 3,
            "volume": [1000, 2000, 1000],
            "amount": [1_000_000, 20_000, 1_000_000],
        }
    )
    df = standardize(markets, table)
    assert list(df.columns) == ["close", "volume"]
    assert df["volume"].tolist() == [2000, 100_000, 100_000]


def test_unit_repair_through_the_row_index(markets):
    table = pd.DataFrame(
        {"close": [10.0], "volume": [1000], "amount": [5e7]},
        index=pd.DatetimeIndex(["2024-01-02"]),
    )
    assert standardize(markets, table)["volume"].tolist() == [100_000.0]


def test_standardize_window_and_edges(markets):
    table = pd.DataFrame(
        {
            "日期": pd.to_datetime(["2024-01-02 15:00", "2024-01-03 15:00"]),
            "收盘": [1, 2],
        }
    )
    assert len(standardize(markets, table, "2024-01-02", "2024-01-03")) == 2
    assert len(standardize(markets, table, "2024-01-03", "2024-01-02")) == 0
    numbered = pd.DataFrame({"close": [1.0, 2.0]})
    assert standardize(markets, numbered).empty  # row numbers read as 1970 timestamps
    assert list(standardize(markets, pd.DataFrame()).columns) == []
    with pytest.raises(KeyError, match="Date"):
        standardize(markets, pd.DataFrame({"close": [1.0]}, index=[object()]))
    with pytest.raises(TypeError, match="Argument 'end' has incorrect type"):
        markets.ETF()._standardize_downloaded_data("510300", table, "2024-01-01", None)


# --- one code, one fund on every road ---------------------------------------------

KLINE = "https://push2his.eastmoney.com/api/qt/stock/kline/get"
WINDOW = ("2024-01-02", "2024-01-05")
# What reaches each source: TDX's request (its name, market number and code),
# efinance's EastMoney quote id, and the quote id akshare makes of the fund
# symbol it is given and asks EastMoney for.
SHANGHAI = {
    "mootdx": [("get_security_bars", 1, "510300")],
    "efinance": ["1.510300"],
    "akshare": ["1.510300"],
}
SHENZHEN = {
    "mootdx": [("get_security_bars", 0, "159919")],
    "efinance": ["0.159919"],
    "akshare": ["0.159919"],
}
NOT_A_FUND = (
    "[ETF] Code {!r} is an A-share {} code, not an ETF/Fund. Please query via AStock."
)


@pytest.fixture
def roads(markets, monkeypatch, tdx_wire, canned_http):
    """The fund sources: TDX's server (mootdx2's own client on the faked wire)
    holds no bars; efinance, given the quote id the module makes, answers with
    its signature checked what a test gives it (no rows by default); akshare,
    which picks the fund's exchange itself, asks EastMoney over canned HTTP.
    `asked()` tells what reached each."""
    import efinance

    tdx_wire.answers["get_security_bars"] = []
    monkeypatch.setattr(markets.time, "sleep", lambda seconds: None)
    monkeypatch.setattr(markets, "trigger_immediate_global_probe", lambda **kw: None)
    ef = Scripted(pd.DataFrame(), like="ef.stock.get_quote_history")
    monkeypatch.setattr(efinance.stock, "get_quote_history", ef)

    def asked():
        bars = {(n, m, c) for n, _, (_, m, c, *_) in tdx_wire.requests if "bars" in n}
        return {
            "mootdx": sorted(bars),
            "efinance": [args[0] for args, _ in ef.calls],
            "akshare": [
                call.request.params["secid"]
                for call in canned_http.calls
                if call.request.url.startswith(KLINE)
            ],
        }

    return types.SimpleNamespace(efinance=ef, http=canned_http, asked=asked)


# The closes of EastMoney's canned fund reply in the window.
AKSHARE_CLOSES = [3.452, 3.446, 3.412]


def fund_bars(code):
    return pd.DataFrame(
        {"股票代码": [code], "日期": ["2024-01-02"], "收盘": [3.05], "成交量": [10]}
    )


@pytest.mark.parametrize("provider", ["MOOTDX", "EFINANCE", "AKSHARE", "AUTO"])
@pytest.mark.parametrize(
    "code, asked",
    [(code, SHANGHAI) for code in listed("sh", "510300")]
    + [(code, SHENZHEN) for code in listed("sz", "159919")]
    + [
        (code, invalid("stock_code", code, why))
        for code, why in odd("sh", "510300", "sz")
    ]
    + [
        ("sh.600000", NOT_A_FUND.format("sh.600000", "stock")),
        ("000300.SH", NOT_A_FUND.format("000300.SH", "index")),
    ],
)
def test_every_listed_form_is_one_fund_on_every_road_and_no_other_code_is_asked(
    markets, roads, failure_cache, provider, code, asked
):
    etf = markets.ETF(getattr(markets.DownloadProvider, provider))
    if isinstance(asked, str):
        with refused(asked):
            etf.get_k_data(code, *WINDOW)
        assert roads.asked() == {"mootdx": [], "efinance": [], "akshare": []}
        assert failure_cache.read() is None
        return
    quote_id = asked["akshare"][0]
    if provider == "EFINANCE":
        roads.efinance.answers = [fund_bars(quote_id.split(".")[1])]
    if provider in ("AKSHARE", "AUTO"):
        # Only the exchange asked gets an answer.
        reply = text("eastmoney_kline_etf_510300.json")
        roads.http.get(KLINE, body=reply, match=query(secid=quote_id))
    if provider == "MOOTDX":
        # The fund TDX source fails when the server holds no bars.
        with pytest.raises(RuntimeError, match="^Failed mootdx: mootdx returned empty"):
            etf.get_k_data(code, *WINDOW)
    else:
        closes = etf.get_k_data(code, *WINDOW)["close"].tolist()
        assert closes == ([3.05] if provider == "EFINANCE" else AKSHARE_CLOSES)
    reached = {p: what for p, what in roads.asked().items() if what}
    assert reached == {
        p: what for p, what in asked.items() if provider in (p.upper(), "AUTO")
    }
