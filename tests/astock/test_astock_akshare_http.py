"""The A-share akshare source through the real akshare, with only EastMoney's
HTTP answered: a stock's forward-adjusted history and an index history."""

import pandas as pd
import pytest
from fixtures.canned_http import query, text

# Column writes on the packages' own frames must not look like chained
# assignment to pandas.
pytestmark = pytest.mark.filterwarnings("error::FutureWarning")

KLINE = "https://push2his.eastmoney.com/api/qt/stock/kline/get"


@pytest.fixture
def astock(markets):
    return markets.AStock(markets.DownloadProvider.AKSHARE)


def test_stock_history(astock, canned_http):
    canned_http.get(
        KLINE,
        body=text("eastmoney_kline_stock_600000.json"),
        match=query(
            secid="1.600000", beg="20240102", end="20240105", fqt="1", klt="101"
        ),
    )
    df = astock.get_k_data("sh.600000", "2024-01-02", "2024-01-05")
    assert df.index.name == "Date" and list(df.columns) == [
        "open",
        "high",
        "low",
        "close",
        "volume",
    ]
    assert df.index.tolist() == list(
        pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"])
    )
    assert df.loc["2024-01-02"].tolist() == [6.60, 6.63, 6.57, 6.59, 31232100.0]
    # EastMoney counts lots of 100 shares.
    assert df["volume"].tolist() == [31232100.0, 29811000.0, 27654400.0, 45120300.0]


def test_index_history(astock, canned_http):
    canned_http.get(
        KLINE,
        body=text("eastmoney_kline_index_000300.json"),
        match=query(secid="1.000300", beg="20240102", end="20240104", klt="101"),
    )
    df = astock.get_k_data("sh.000300", "2024-01-02", "2024-01-04")
    assert df.index.tolist() == list(
        pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"])
    )
    assert df["close"].tolist() == [3386.35, 3379.97, 3347.33]
    # An index's volume column carries its turnover.
    assert df["volume"].tolist() == [162416744448.0, 148953493504.0, 144119250944.0]


def test_stock_volumes_stay_shares_under_closes_adjusted_far_down(astock, canned_http):
    # A stock after many bonus issues: forward-adjusted, its close of 2008 is
    # 0.50 against a day's own price of 35, which the turnover is counted in.
    # Both days traded 250,000 lots at that price.
    klines = [
        "2008-01-02,0.49,0.50,0.51,0.48,250000,875000000.00,4.00,1.00,0.01,1.20",
        "2024-01-02,34.80,35.00,35.20,34.60,250000,875000000.00,1.72,0.57,0.20,0.45",
    ]
    canned_http.get(
        KLINE,
        json={
            "rc": 0,
            "rt": 17,
            "svr": 177617938,
            "lt": 1,
            "full": 0,
            "dlmkts": "",
            "data": {
                "code": "000651",
                "market": 0,
                "name": "格力电器",
                "decimal": 2,
                "dktotal": 4300,
                "preKPrice": 0.49,
                "klines": klines,
            },
        },
        match=query(secid="0.000651", beg="20080101", end="20240131", fqt="1"),
    )
    df = astock.get_k_data("sz.000651", "2008-01-01", "2024-01-31")
    assert df["volume"].tolist() == [25_000_000.0, 25_000_000.0]


def kline_reply(code, market):
    """A one-day K-line reply; akshare reads its klines alone."""
    return {
        "rc": 0,
        "data": {
            "code": code,
            "market": market,
            "decimal": 2,
            "dktotal": 1,
            "klines": [
                "2024-01-02,10.00,10.10,10.20,9.90,1000,1010000.00,3.00,1.00,0.10,0.50"
            ],
        },
    }


# EastMoney files Beijing under Shenzhen's market number (0).
def test_a_beijing_code_is_asked_under_shenzhens_market_number(astock, canned_http):
    canned_http.get(
        KLINE,
        json=kline_reply("920001", 0),
        match=query(secid="0.920001", beg="20240102", end="20240105"),
    )
    df = astock.get_k_data("bj.920001", "2024-01-02", "2024-01-05")
    assert df["close"].tolist() == [10.10]
