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
