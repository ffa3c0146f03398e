"""The ETF sources through the real akshare and efinance, with only their
HTTP answered: EastMoney's fund history, Sina's fallback forward-adjusted
with the fund's ex-rights events, and efinance's quote history."""

import types

import akshare.fund.fund_etf_sina
import efinance.utils
import pandas as pd
import pytest
from fixtures.canned_http import SinaDecoder, data, query, sina_reply, text
from fixtures.tdx import FakeTdxClient

# Column writes on the packages' own frames must not look like chained
# assignment to pandas.
pytestmark = pytest.mark.filterwarnings("error::FutureWarning")

KLINE = "https://push2his.eastmoney.com/api/qt/stock/kline/get"


def test_akshare_eastmoney_history(markets, canned_http):
    canned_http.get(
        KLINE,
        body=text("eastmoney_kline_etf_510300.json"),
        match=query(secid="1.510300", klt="101", fqt="1"),
    )
    df = markets.ETF(markets.DownloadProvider.AKSHARE).get_k_data(
        "510300", "2024-01-02", "2024-01-04"
    )
    assert list(df.columns) == ["open", "high", "low", "close", "volume"]
    assert df.index.tolist() == list(
        pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"])
    )
    assert df["close"].tolist() == [3.452, 3.446, 3.412]
    # EastMoney counts lots of 100 shares.
    assert df["volume"].tolist() == [623817400.0, 573110900.0, 681644000.0]


def test_akshare_sina_fallback_is_forward_adjusted(
    markets, canned_http, tdx, monkeypatch
):
    canned_http.get(
        KLINE, body=text("eastmoney_kline_no_data.json"), match=query(secid="1.510300")
    )
    sina = data("sina_etf_daily_sh510300.json")
    canned_http.get(
        "https://finance.sina.com.cn/realstock/company/sh510300/hisdata_klc2/klc_kl.js",
        body=sina_reply("KLC_KL_SH510300", sina["payload"]),
    )
    decoder = SinaDecoder(sina["payload"], sina["records"])
    monkeypatch.setattr(
        akshare.fund.fund_etf_sina,
        "py_mini_racer",
        types.SimpleNamespace(MiniRacer=decoder),
    )
    client = tdx.hold(FakeTdxClient())
    # One cash dividend of 0.069 a share, paid before the session of 2024-01-03.
    client.script.set(
        "xdxr",
        pd.DataFrame(
            {
                "year": [2024],
                "month": [1],
                "day": [3],
                "category": [1],
                "name": ["除权除息"],
                "fenhong": [0.69],
                "peigujia": [0.0],
                "songzhuangu": [0.0],
                "peigu": [0.0],
                "suogu": [float("nan")],
            }
        ),
    )

    df = markets.ETF(markets.DownloadProvider.AKSHARE).get_k_data(
        "510300", "2024-01-02", "2024-01-04"
    )

    assert decoder.calls == [("d", sina["payload"])]
    assert client.requests == [("xdxr", (), {"symbol": "510300", "market": 1})]
    assert df.index.tolist() == list(
        pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"])
    )
    # Bars before the dividend are scaled down by it; later bars stay as traded.
    factor = (3.452 - 0.069) / 3.452
    assert df["close"].tolist() == pytest.approx([3.452 * factor, 3.446, 3.412])
    assert df["volume"].iloc[1:].tolist() == [573110900.0, 681644000.0]


def test_efinance_quote_history(markets, canned_http, monkeypatch, tmp_path):
    # efinance remembers the quote ids it looked up in a file inside its own package.
    monkeypatch.setattr(
        efinance.utils, "SEARCH_RESULT_CACHE_PATH", str(tmp_path / "search-cache.json")
    )
    monkeypatch.setattr(efinance.utils, "SEARCH_RESULT_DICT", {})
    canned_http.get(
        "https://search-codetable.eastmoney.com/codetable/search/web",
        body=text("eastmoney_search_510300.json"),
        match=query(keyword="510300"),
    )
    canned_http.get(
        KLINE,
        body=text("eastmoney_kline_efinance_510300.json"),
        match=query(secid="1.510300", klt="101", fqt="1"),
    )

    etf = markets.ETF(markets.DownloadProvider.EFINANCE)
    df = etf.get_k_data("510300", "2024-01-02", "2024-01-04")

    assert list(df.columns) == ["open", "high", "low", "close", "volume"]
    assert df.index.tolist() == list(
        pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"])
    )
    assert df["open"].tolist() == [3.496, 3.447, 3.443]
    assert df["volume"].tolist() == [623817400.0, 573110900.0, 681644000.0]
    assert etf.stock_name == "沪深300ETF华泰柏瑞"
