"""The two akshare US sources through the real akshare, with only their HTTP
answered: EastMoney's stock_us_hist under the guessed market number, and
Sina's stock_us_daily, adjusted by Sina's factors and cut to the window here."""

import types

import akshare.stock.stock_us_sina
import pandas as pd
import pytest
from fixtures.canned_http import SinaDecoder, data, query, sina_reply, text

# Column writes on the packages' own frames must not look like chained
# assignment to pandas.
pytestmark = pytest.mark.filterwarnings("error::FutureWarning")

DAYS = list(pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"]))


def test_stock_us_hist(markets, canned_http):
    canned_http.get(
        "https://63.push2his.eastmoney.com/api/qt/stock/kline/get",
        body=text("eastmoney_kline_us_aapl.json"),
        match=query(secid="105.AAPL", klt="101", fqt="1"),
    )
    # No spot list in the manager's cache directory: the ticker is tried on NASDAQ (105).
    df = markets.USA(markets.DownloadProvider.STOCK_US_HIST).get_k_data(
        "AAPL", "2024-01-02", "2024-01-04"
    )
    assert df.index.name == "Date" and list(df.columns) == [
        "open",
        "high",
        "low",
        "close",
        "volume",
    ]
    assert df.index.tolist() == DAYS
    assert df.loc["2024-01-04"].tolist() == [
        180.820,
        181.948,
        179.856,
        180.824,
        71983570.0,
    ]


def test_stock_us_daily(markets, canned_http, monkeypatch):
    sina = data("sina_us_daily_aapl.json")
    canned_http.get(
        "https://finance.sina.com.cn/staticdata/us/AAPL",
        body=sina_reply("AAPL", sina["payload"]),
    )
    canned_http.get(
        "https://finance.sina.com.cn/us_stock/company/reinstatement/AAPL_qfq.js",
        body='var AAPLqfq={"total":2,"data":[{"d":"2024-02-09","f":"1.0000","c":"0.0000"},'
        '{"d":"2023-11-10","f":"0.9950","c":"0.0000"}]}\n/* */',
    )
    decoder = SinaDecoder(sina["payload"], sina["records"])
    monkeypatch.setattr(
        akshare.stock.stock_us_sina,
        "py_mini_racer",
        types.SimpleNamespace(MiniRacer=decoder),
    )

    df = markets.USA(markets.DownloadProvider.STOCK_US_DAILY).get_k_data(
        "AAPL", "2024-01-02", "2024-01-04"
    )

    assert decoder.calls == [("d", sina["payload"])]
    assert list(df.columns) == ["open", "high", "low", "close", "volume"]
    assert df.index.tolist() == DAYS
    assert df["close"].tolist() == pytest.approx(
        [185.64 * 0.995, 184.25 * 0.995, 181.91 * 0.995], abs=1e-4
    )
    assert df["volume"].tolist() == [82488674.0, 58414461.0, 71983570.0]
