"""The Hong Kong akshare sources through the real akshare, with only their
HTTP answered: EastMoney's forward-adjusted history (under both provider
values that name it) and Sina's whole history, adjusted by Sina's factors
and cut to the window here."""

import akshare.stock.stock_hk_sina
import pandas as pd
import pytest
from fixtures.canned_http import SinaDecoder, data, query, sina_reply, text

# Column writes on the packages' own frames must not look like chained
# assignment to pandas.
pytestmark = pytest.mark.filterwarnings("error::FutureWarning")

DAYS = list(pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"]))


# Blanks around a code are no part of it: akshare is asked for 00700 itself.
@pytest.mark.parametrize(
    "provider, code",
    [
        ("AKSHARE", "hk.00700"),
        ("STOCK_HK_HIST", "hk.00700"),
        ("STOCK_HK_HIST", " 00700 "),
    ],
)
def test_stock_hk_hist(markets, canned_http, provider, code):
    canned_http.get(
        "https://33.push2his.eastmoney.com/api/qt/stock/kline/get",
        body=text("eastmoney_kline_hk_00700.json"),
        match=query(secid="116.00700", klt="101", fqt="1"),
    )
    df = markets.HK(markets.DownloadProvider[provider]).get_k_data(
        code, "2024-01-02", "2024-01-04"
    )
    assert df.index.name == "Date" and list(df.columns) == [
        "open",
        "high",
        "low",
        "close",
        "volume",
    ]
    assert df.index.tolist() == DAYS
    assert df.loc["2024-01-03"].tolist() == [
        285.517,
        286.482,
        279.720,
        281.651,
        22367213.0,
    ]


def test_stock_hk_daily(markets, canned_http, monkeypatch):
    sina = data("sina_hk_daily_00700.json")
    canned_http.get(
        "https://finance.sina.com.cn/stock/hkstock/00700/klc2_kl.js",
        body=sina_reply("KLC_KL_00700", sina["payload"]),
    )
    # Newest factor first; each holds back to the day of the one after it.
    canned_http.get(
        "https://finance.sina.com.cn/stock/hkstock/00700/qfq.js",
        body='var hkqfq00700={"total":2,"data":[{"d":"2024-05-17","f":"1.0"},'
        '{"d":"2022-05-13","f":"0.9967"}]}\n/* */',
    )
    decoder = SinaDecoder(sina["payload"], sina["records"])
    monkeypatch.setattr(akshare.stock.stock_hk_sina, "MiniRacer", decoder)

    df = markets.HK(markets.DownloadProvider.STOCK_HK_DAILY).get_k_data(
        "00700", "2024-01-02", "2024-01-04"
    )

    assert decoder.calls == [("d", sina["payload"])]
    assert list(df.columns) == ["open", "high", "low", "close", "volume"]
    assert df.index.tolist() == DAYS
    assert df["close"].tolist() == pytest.approx(
        [300.8 * 0.9967, 291.8 * 0.9967, 292.8 * 0.9967], abs=1e-4
    )
    assert df["volume"].tolist() == [11968932.0, 22367213.0, 20089231.0]
