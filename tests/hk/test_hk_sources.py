"""The LongPort, akshare and Futu sources of the Hong Kong manager, over a
scripted LongPort quote context and fakes of the akshare calls. The LongPort
SDK hands a candle's epoch back as a naive datetime of the host's zone
(`hk_time`); daily candles are stamped at midnight Hong Kong time."""

import logging
import sys
from datetime import date, datetime
from decimal import Decimal
from types import SimpleNamespace

import akshare
import pandas as pd
import pytest
from fixtures.host_zone import hk_time
from fixtures.outside import bind, bound
from longport.openapi import AdjustType, Period


class QuoteContext:
    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def history_candlesticks_by_date(self, **kwargs):
        bind("QuoteContext.history_candlesticks_by_date", **kwargs)
        self.calls.append(kwargs)
        return self.answer


def candle(day, o, c, h, l, v):
    return SimpleNamespace(
        timestamp=hk_time(2024, 1, day),
        open=Decimal(o),
        close=Decimal(c),
        high=Decimal(h),
        low=Decimal(l),
        volume=v,
        turnover=Decimal(1),
    )


@pytest.fixture
def longport(markets, monkeypatch):
    def use(answer, available=True):
        ctx = QuoteContext(answer)
        monkeypatch.setattr(markets, "LONGPORT_AVAILABLE", available)
        monkeypatch.setattr(markets, "longport_client", SimpleNamespace(context=ctx))
        return ctx

    return use


def test_longport_table(manager, longport, logs):
    ctx = longport(
        [
            candle(4, "3.5", "3.6", "3.7", "3.4", 900),
            candle(2, "1", "2", "3", "0.5", 100),
            candle(3, "2.5", "2.6", "2.7", "2.4", 200),
        ]
    )
    table, tag = manager._download_longport("hk.00700", "2024-01-02", "2024-03-29")
    assert tag == "longport"
    assert ctx.calls == [
        {
            "symbol": "700.HK",
            "period": Period.Day,
            "adjust_type": AdjustType.ForwardAdjust,
            "start": date(2024, 1, 2),
            "end": date(2024, 3, 29),
        }
    ]
    assert list(ctx.calls[0]) == ["symbol", "period", "adjust_type", "start", "end"]
    assert list(table.columns) == ["日期", "开盘", "收盘", "最高", "最低", "成交量"]
    assert table["日期"].tolist() == [
        date(2024, 1, 4),
        date(2024, 1, 2),
        date(2024, 1, 3),
    ]
    assert table.iloc[1, 1:].tolist() == [1.0, 2.0, 3.0, 0.5, 100.0]
    assert table.dtypes.iloc[1:].eq("float64").all()
    assert logs(logging.INFO) == [
        "LongPort downloading HK data for 700.HK from 2024-01-02 to 2024-03-29"
    ]


def test_longport_days_are_hong_kong_days_in_every_host_zone(
    markets, longport, host_zone
):
    # The SDK's published example: 700.HK's bar of Wednesday 2022-04-20 has
    # the epoch 1650384000, 2022-04-19 16:00 UTC.
    bar = candle(2, "1", "2", "3", "0.5", 100)
    bar.timestamp = datetime.fromtimestamp(1650384000)
    longport([bar])
    df = markets.HK().get_k_data(
        "hk.00700",
        "2022-04-20",
        "2022-04-20",
        download_provider=markets.DownloadProvider.LONGPORT,
    )
    assert list(df.index) == [pd.Timestamp("2022-04-20")]
    assert df.iloc[0].tolist() == [1.0, 3.0, 0.5, 2.0, 100.0]


@pytest.mark.parametrize("answer", [[], None], ids=["empty", "None"])
def test_longport_no_data(manager, longport, answer):
    longport(answer)
    with pytest.raises(RuntimeError, match="^LongPort returned no data for 700.HK$"):
        manager._download_longport("00700", "2024-01-02", "2024-03-29")


def test_longport_without_the_sdk(manager, longport, monkeypatch, logs):
    ctx = longport([candle(2, "1", "2", "3", "0.5", 100)], available=False)
    monkeypatch.setitem(
        sys.modules, "longport.openapi", None
    )  # an import now raises ImportError
    with pytest.raises(RuntimeError, match="^longport-openapi SDK 未安装$"):
        manager._download_longport("hk.00700", "2024-01-02", "2024-03-29")
    assert ctx.calls == [] and logs() == []


@pytest.mark.parametrize(
    "code, start, message",
    [
        (
            "HK.00700",
            "2024-01-02",
            r"invalid literal for int\(\) with base 10: 'HK.00700'",
        ),
        ("hk.00700", "2024/01/02", "time data '2024/01/02' does not match format"),
    ],
    ids=["upper-case prefix", "date form"],
)
def test_longport_bad_input_fails_before_the_request(
    manager, longport, code, start, message
):
    ctx = longport([candle(2, "1", "2", "3", "0.5", 100)])
    with pytest.raises(ValueError, match=message):
        manager._download_longport(code, start, "2024-03-29")
    assert ctx.calls == []


@pytest.mark.parametrize(
    "method, tag",
    [("_download_stock_hk_hist", "stock_hk_hist"), ("_download_akshare", "akshare")],
)
def test_stock_hk_hist(manager, monkeypatch, method, tag):
    answer = pd.DataFrame({"日期": ["2024-01-02"], "开盘": [1.0]}, index=[7])
    calls = []
    monkeypatch.setattr(
        akshare,
        "stock_hk_hist",
        bound("ak.stock_hk_hist", lambda **kw: calls.append(kw) or answer),
    )
    table, got_tag = getattr(manager, method)("hk.00700", "2024-01-02", "2024-03-29")
    assert table is answer and got_tag == tag
    assert calls == [
        {
            "symbol": "00700",
            "start_date": "20240102",
            "end_date": "20240329",
            "period": "daily",
            "adjust": "qfq",
        }
    ]


def test_stock_hk_daily_cuts_the_window(manager, monkeypatch):
    answer = pd.DataFrame(
        {
            "date": [
                "2024-01-01",
                "2024-01-02",
                "2024-02-01",
                "2024-03-29",
                "2024-04-01",
            ],
            "close": [1.0, 2.0, 3.0, 4.0, 5.0],
        }
    )
    calls = []
    monkeypatch.setattr(
        akshare,
        "stock_hk_daily",
        bound("ak.stock_hk_daily", lambda **kw: calls.append(kw) or answer),
    )
    table, tag = manager._download_stock_hk_daily(
        "HK.00700", "2024-01-02", "2024-03-29"
    )
    assert tag == "stock_hk_daily" and calls == [
        {"symbol": "HK.00700", "adjust": "qfq"}
    ]
    assert table["close"].tolist() == [2.0, 3.0, 4.0] and list(table.index) == [1, 2, 3]
    assert table["date"].dtype.kind == "M"


def test_stock_hk_daily_empty_answer(manager, monkeypatch):
    answer = pd.DataFrame()
    monkeypatch.setattr(
        akshare, "stock_hk_daily", bound("ak.stock_hk_daily", lambda **kw: answer)
    )
    assert manager._download_stock_hk_daily("00700", "2024-01-02", "2024-03-29") == (
        answer,
        "stock_hk_daily",
    )


def test_futu(manager):
    with pytest.raises(
        NotImplementedError, match="^Futu API 目前在 HK Provider 中已禁用$"
    ):
        manager._download_futu("00700", "2024-01-02", "2024-03-29")
    with pytest.raises(TypeError, match="Argument 'stock_code' has incorrect type"):
        manager._download_futu(None, "2024-01-02", "2024-03-29")
