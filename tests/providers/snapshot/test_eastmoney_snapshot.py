"""EastMoneyIndexProvider against the loopback simulator's push2 quote list."""

import math

import numpy as np
import pytest
import requests
from fixtures.sim_snapshot import EM_ULIST_PATH

DEFAULT_SECIDS = (
    "1.000001,0.399001,0.399006,1.000688,1.000300,1.000905,1.000852,1.000016,1.000680"
)


def record(code, name="", **fields):
    return {
        "f12": code,
        "f14": name,
        "f2": 1.0,
        "f3": 0.5,
        "f4": 0.01,
        "f6": 0,
        "f15": 1.1,
        "f16": 0.9,
        "f17": 1.0,
        "f124": 1715324400,
        **fields,
    }


def reply(sim, *records):
    sim.reply_json(
        EM_ULIST_PATH, {"rc": 0, "data": {"total": len(records), "diff": list(records)}}
    )


@pytest.mark.parametrize("indices", [None, []])
def test_default_request_and_rows(markets, sim, backoffs, indices):
    provider = markets.EastMoneyIndexProvider(indices)
    assert provider.indices is markets.MOOTDX_CN_ETF
    df = provider.get_indices()

    (request,) = sim.requests
    assert request.path == EM_ULIST_PATH
    assert request.keys == ["ut", "fltt", "invt", "fields", "secids"]
    assert request.params == {
        "ut": "3e8a61f0c2b5d4e7a9c03f1e6b82d5a4",
        "fltt": "2",
        "invt": "2",
        "fields": "f2,f3,f4,f6,f12,f14,f15,f16,f17,f124",
        "secids": DEFAULT_SECIDS,
    }
    assert request.headers["Referer"] == markets._EM_HEADERS["Referer"]

    assert list(df["名称"]) == [row[2] for row in markets.MOOTDX_CN_ETF]
    assert list(df["代码"]) == [row[0] for row in markets.MOOTDX_CN_ETF]
    instrument = sim.market.instrument("1.000300")
    bars = sim.market.bars(instrument, sim.today)
    bar = bars[-1]
    row = df.iloc[4]
    # Prices and changes as the server sends them, unrounded; only turnover is rounded.
    assert (row["最新价"], row["涨跌幅%"], row["今开"], row["最高"], row["最低"]) == (
        bar.close,
        round(bar.change_pct, 2),
        bar.open,
        bar.high,
        bar.low,
    )
    assert row["涨跌额"] == round(bar.close - bars[-2].close, 2)
    assert row["成交额(亿)"] == round(bar.amount / 1e8, 2)
    assert row["时间"] == f"{bar.day.isoformat()} 15:00:00"
    assert backoffs == []


def test_quote_time_is_china_time_in_every_host_zone(markets, sim, host_zone):
    df = markets.EastMoneyIndexProvider().get_indices()
    bar = sim.market.bars(sim.market.instrument("1.000001"), sim.today)[-1]
    assert set(df["时间"]) == {f"{bar.day.isoformat()} 15:00:00"}


def test_names_order_and_fields(markets, sim, clock):
    stamp = 1715324400
    reply(
        sim,
        record("999999", "外部指数", f6=1.23456e8, f124=None),
        record("000300", "别名", f6=1.5e9, f2="-", f124=stamp),
        record("000001", "上证", f2=" 3100.5 ", f3="bad", f124=0),
        {"f14": "无代码"},
    )
    provider = markets.EastMoneyIndexProvider(
        [("000001", 1, "上证指数"), ("000300", 1, ""), ("000300", 1, "沪深300")]
    )
    df = provider.get_indices()

    (request,) = sim.requests
    assert request.get("secids") == "1.000001,1.000300,1.000300"
    now = "2024-05-10 10:30:00"
    nan = math.nan
    # A number the service leaves out ("-", none, or no number) is missing:
    # NaN, and the row is noted, never 0.
    np.testing.assert_equal(
        df.to_dict("records"),
        [
            {
                "名称": "外部指数",
                "代码": "999999",
                "最新价": 1.0,
                "涨跌额": 0.01,
                "涨跌幅%": 0.5,
                "今开": 1.0,
                "最高": 1.1,
                "最低": 0.9,
                "成交额(亿)": 1.23,
                "时间": now,
            },
            {
                "名称": "沪深300",
                "代码": "000300",
                "最新价": nan,
                "涨跌额": 0.01,
                "涨跌幅%": 0.5,
                "今开": 1.0,
                "最高": 1.1,
                "最低": 0.9,
                "成交额(亿)": 15.0,
                # 1715324400 is 2024-05-10 07:00 UTC: shown in China time.
                "时间": "2024-05-10 15:00:00",
            },
            {
                "名称": "上证指数",
                "代码": "000001",
                "最新价": 3100.5,
                "涨跌额": 0.01,
                "涨跌幅%": nan,
                "今开": 1.0,
                "最高": 1.1,
                "最低": 0.9,
                "成交额(亿)": 0.0,
                "时间": now,
            },
            {
                "名称": "无代码",
                "代码": "",
                "最新价": nan,
                "涨跌额": nan,
                "涨跌幅%": nan,
                "今开": nan,
                "最高": nan,
                "最低": nan,
                "成交额(亿)": nan,
                "时间": now,
            },
        ],
    )
    # A row the service gave no time of is timed by the host's clock.
    assert df.attrs == {
        "tavik_gaps": ["沪深300", "上证指数", "无代码"],
        "tavik_untimed": ["外部指数", "上证指数", "无代码"],
    }


@pytest.mark.parametrize(
    "body",
    [{"data": None}, {"data": {"diff": []}}, {"rc": 0}, {"data": {"diff": None}}],
)
def test_no_records_raise(markets, sim, backoffs, body):
    sim.reply_json(EM_ULIST_PATH, body)
    with pytest.raises(RuntimeError, match="^EastMoneyIndexProvider: 指数数据为空$"):
        markets.EastMoneyIndexProvider().get_indices()
    assert backoffs == []


def test_request_failures_reach_the_caller(markets, sim, backoffs):
    sim.http_error(EM_ULIST_PATH, status=503)
    with pytest.raises(requests.HTTPError, match="^503 Server Error"):
        markets.EastMoneyIndexProvider().get_indices()
    assert backoffs == [("eastmoney", 2.0)]

    # A JSON null passes _em_get and fails on reading it, with no back-off.
    sim.json_null(EM_ULIST_PATH)
    with pytest.raises(
        AttributeError, match="'NoneType' object has no attribute 'get'"
    ):
        markets.EastMoneyIndexProvider().get_indices()
    assert backoffs == [("eastmoney", 2.0)]


@pytest.mark.parametrize(
    "indices, error, message",
    [
        (
            [["000001", 1, "上证指数"]],
            TypeError,
            "Argument 'row' has incorrect type",
        ),
        ([("000001", 1)], IndexError, "tuple index out of range"),
        ([("000001", "SH", "x")], ValueError, "invalid literal for int"),
    ],
)
def test_bad_rows_fail_before_the_request(markets, sim, indices, error, message):
    with pytest.raises(error, match=message):
        markets.EastMoneyIndexProvider(indices).get_indices()
    assert sim.requests == []


def test_a_bad_quote_time_stops_the_call(markets, sim):
    reply(sim, record("000001", f124="2024-05-10"))
    with pytest.raises(
        TypeError, match="'str' object cannot be interpreted as an integer"
    ):
        markets.EastMoneyIndexProvider().get_indices()
