"""The Hong Kong akshare sources through the real akshare, with only their
HTTP answered: EastMoney's forward-adjusted history (under both provider
values that name it) and Sina's whole history, adjusted by Sina's factors
and cut to the window here."""

import pandas as pd
import pytest
from fixtures.canned_http import data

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
def test_stock_hk_hist(markets, eastmoney_00700, provider, code):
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


def test_stock_hk_daily(markets, sina_00700):
    df = markets.HK(markets.DownloadProvider.STOCK_HK_DAILY).get_k_data(
        "00700", "2024-01-02", "2024-01-04"
    )

    sina = data("sina_hk_daily_00700.json")
    assert sina_00700.calls == [("d", sina["payload"])]
    assert list(df.columns) == ["open", "high", "low", "close", "volume"]
    assert df.index.tolist() == DAYS
    assert df["close"].tolist() == pytest.approx(
        [300.8 * 0.9967, 291.8 * 0.9967, 292.8 * 0.9967], abs=1e-4
    )
    assert df["volume"].tolist() == [11968932.0, 22367213.0, 20089231.0]
