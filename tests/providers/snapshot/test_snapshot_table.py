"""The index snapshot table as every provider returns it: ten columns in a
fixed order, a default integer index, and the shared rounding rules."""

import time

import pandas as pd
import pytest
from fixtures.sim_snapshot import EM_ULIST_PATH, TX_DEFAULT_PATH, tencent_line
from fixtures.tdx_wire import bar_records

COLUMNS = [
    "名称",
    "代码",
    "最新价",
    "涨跌额",
    "涨跌幅%",
    "今开",
    "最高",
    "最低",
    "成交额(亿)",
    "时间",
]


def tdx_bars(closes, amount):
    """Index bars as the TDX wire sends them, one a weekday up to 2024-05-09."""
    days = pd.bdate_range(end="2024-05-09", periods=len(closes)).strftime("%Y-%m-%d")
    return bar_records(
        [(day, c, c, c, c, 1000, amount) for day, c in zip(days, closes, strict=True)],
        index=True,
    )


@pytest.fixture
def one_index(markets, sim, tdx, monkeypatch):
    """Makes a provider of one index whose source reports `close` against
    `prev` with `turnover` currency units."""
    monkeypatch.setattr(time, "sleep", lambda s: None)
    monkeypatch.setattr(markets, "is_market_closed", lambda market: True)
    client = tdx.hold()

    def make(kind, close=3050.5, prev=3000.0, turnover=123456789.0):
        if kind == "tdx":
            client.script.set(
                "get_index_bars", tdx_bars([prev - 1.0, prev, close], turnover)
            )
            return markets.MootdxIndexProvider([("000001", 1, "上证指数")])
        if kind == "tencent":
            # A fund's quote: an index quote carries no turnover.
            sim.fail(
                TX_DEFAULT_PATH,
                body=tencent_line(
                    "usSPY",
                    "S&P",
                    close,
                    prev,
                    close,
                    close,
                    close,
                    turnover,
                    "2024-05-10 16:00:00",
                    symbol="SPY.AM",
                ),
            )
            return markets.TencentUSIndexProvider()
        sim.reply_json(
            EM_ULIST_PATH,
            {
                "data": {
                    "diff": [
                        {
                            "f12": "000001",
                            "f2": close,
                            "f4": close - prev,
                            "f3": 1.68,
                            "f17": close,
                            "f15": close,
                            "f16": close,
                            "f6": turnover,
                            "f124": 1715324400,
                        }
                    ]
                }
            },
        )
        return markets.EastMoneyIndexProvider()

    return make


@pytest.mark.parametrize("kind", ["tdx", "eastmoney", "tencent"])
def test_one_row_table_shape(one_index, kind):
    df = one_index(kind).get_indices()
    assert list(df.columns) == COLUMNS
    assert isinstance(df.index, pd.RangeIndex) and list(df.index) == [0]
    assert all(df[c].dtype == "float64" for c in COLUMNS[2:9])
    assert all(isinstance(df.iloc[0][c], str) for c in ("名称", "代码", "时间"))
    assert len(df.iloc[0]["时间"]) == 19


@pytest.mark.parametrize("kind", ["tdx", "tencent"])
@pytest.mark.parametrize(
    "close, prev, turnover, expected",
    [
        (3050.5, 3000.0, 123456789.0, (3050.5, 50.5, 1.68, 1.23)),
        # Exact halves go to the even neighbour; 2.675 is stored just below its
        # half, and so is the change computed from it.
        (1.125, 1.0, 112500000.0, (1.12, 0.12, 12.5, 1.12)),
        (2.675, 2.0, 0.0, (2.67, 0.67, 33.75, 0.0)),
    ],
)
def test_computed_changes_and_rounding(
    one_index, kind, close, prev, turnover, expected
):
    row = one_index(kind, close, prev, turnover).get_indices().iloc[0]
    assert (row["最新价"], row["涨跌额"], row["涨跌幅%"], row["成交额(亿)"]) == expected


def test_eastmoney_passes_prices_through_unrounded(one_index):
    row = (
        one_index("eastmoney", close=1.125, prev=1.0, turnover=112500000.0)
        .get_indices()
        .iloc[0]
    )
    assert (row["最新价"], row["今开"], row["成交额(亿)"]) == (1.125, 1.125, 1.12)
