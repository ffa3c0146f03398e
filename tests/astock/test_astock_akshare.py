"""The akshare source: the stock history (lots to shares, English names) and
the index history (handed over as it came), with akshare's functions
replaced on the bound package by scripted fakes of the real table shapes."""

import datetime
import logging
from http.client import RemoteDisconnected

import pandas as pd
import pytest
from fixtures.outside import bind


def stock_table(volumes=(312321, 250000)):
    """stock_zh_a_hist's shape: date objects, numbers, volume in lots."""
    n = len(volumes)
    return pd.DataFrame(
        {
            "日期": [datetime.date(2024, 1, 2 + i) for i in range(n)],
            "股票代码": ["600000"] * n,
            "开盘": [9.51] * n,
            "收盘": [9.55] * n,
            "最高": [9.6] * n,
            "最低": [9.4] * n,
            "成交量": list(volumes),
            "成交额": [2.98e8] * n,
            "振幅": [2.1] * n,
            "涨跌幅": [0.4] * n,
            "涨跌额": [0.04] * n,
            "换手率": [0.1] * n,
        }
    )


def index_table():
    """stock_zh_index_daily_em's shape: English names, dates as text."""
    return pd.DataFrame(
        {
            "date": ["2024-01-02", "2024-01-03"],
            "open": [950.1, 951.0],
            "close": [951.2, 949.0],
            "high": [955.0, 952.0],
            "low": [948.0, 947.5],
            "volume": [1.2e7, 1.1e7],
            "amount": [3.4e10, 3.1e10],
        }
    )


class FakeAkshare:
    def __init__(self, monkeypatch, ak):
        self.calls = []
        self.answers = {}
        for name in ("stock_zh_a_hist", "stock_zh_index_daily_em"):
            monkeypatch.setattr(ak, name, self._function(name))

    def _function(self, name):
        def function(*args, **kwargs):
            bind("ak." + name, *args, **kwargs)
            self.calls.append((name, args, list(kwargs.items())))
            answer = self.answers.get(name)
            if isinstance(answer, BaseException):
                raise answer
            return answer

        return function


@pytest.fixture
def ak(markets, monkeypatch):
    return FakeAkshare(monkeypatch, markets.ak)


def test_stock_history(markets, manager, ak, logs):
    source = stock_table()
    ak.answers["stock_zh_a_hist"] = source
    table = manager._download_with_akshare("sh.600000", "2024-01-02", "2024-01-31")
    assert ak.calls == [
        (
            "stock_zh_a_hist",
            (),
            [
                ("symbol", "600000"),
                ("start_date", "20240102"),
                ("end_date", "20240131"),
                ("adjust", "qfq"),
            ],
        )
    ]
    assert list(table.columns) == [
        "date",
        "股票代码",
        "open",
        "close",
        "high",
        "low",
        "volume",
        "成交额",
        "振幅",
        "涨跌幅",
        "涨跌额",
        "换手率",
    ]
    assert (
        table["volume"].tolist() == [31232100.0, 25000000.0]
        and table["volume"].dtype == float
    )
    assert table["date"].tolist() == source["日期"].tolist()
    # The service's table itself is not changed.
    assert next(iter(source.columns)) == "日期" and source["成交量"].tolist() == [
        312321,
        250000,
    ]
    assert logs() == []


def test_volume_cells_that_are_no_number_become_zero(markets, manager, ak):
    ak.answers["stock_zh_a_hist"] = stock_table(volumes=("5", "--"))
    table = manager._download_with_akshare("sz.000001", "20240102", "20240131")
    assert table["volume"].tolist() == [500.0, 0.0]
    assert ak.calls[0][2][:3] == [
        ("symbol", "000001"),
        ("start_date", "20240102"),
        ("end_date", "20240131"),
    ]


@pytest.mark.parametrize(
    "source",
    [
        stock_table().drop(columns=["成交量"]),
        index_table(),
    ],
)
def test_tables_without_the_chinese_columns_pass_unchanged(
    markets, manager, ak, source
):
    ak.answers["stock_zh_a_hist"] = source
    table = manager._download_with_akshare("sh.600000", "2024-01-02", "2024-01-31")
    expected = [
        {
            "日期": "date",
            "开盘": "open",
            "收盘": "close",
            "最高": "high",
            "最低": "low",
        }.get(c, c)
        for c in source.columns
    ]
    assert list(table.columns) == expected
    assert (
        "volume" not in table.columns
        or table["volume"].tolist() == source["volume"].tolist()
    )


@pytest.mark.parametrize(
    "error",
    [
        RuntimeError("HTTP 404"),
        RemoteDisconnected("Remote end closed connection"),
        KeyError("klines is empty"),
    ],
)
def test_stock_errors_of_a_missing_symbol_give_an_empty_table(
    markets, manager, ak, records, error
):
    ak.answers["stock_zh_a_hist"] = error
    table = manager._download_with_akshare("sh.688999", "2024-01-02", "2024-01-31")
    assert table.empty and list(table.columns) == [] and len(table) == 0
    [record] = records()
    assert record.levelno == logging.INFO
    assert (
        record.msg
        == "akshare stock_zh_a_hist 上游连接关闭或无数据（标的可能不存在）: %s (%s)"
    )
    assert record.args == ("sh.688999", error)


def test_other_stock_errors_are_raised_unchanged(markets, manager, ak, logs):
    error = ConnectionError("timed out")
    ak.answers["stock_zh_a_hist"] = error
    with pytest.raises(ConnectionError) as info:
        manager._download_with_akshare("sh.600000", "2024-01-02", "2024-01-31")
    assert info.value is error and info.value.__context__ is None
    assert logs() == []


@pytest.mark.parametrize(
    "name, code, message",
    [
        ("stock_zh_a_hist", "sh.600000", "akshare returned empty data for sh.600000"),
        (
            "stock_zh_index_daily_em",
            "sh.000300",
            "akshare index EM returned empty data for sh.000300",
        ),
    ],
)
@pytest.mark.parametrize(
    "answer", [None, pd.DataFrame(), pd.DataFrame(columns=["日期", "date"])]
)
def test_empty_answers(markets, manager, ak, name, code, message, answer):
    ak.answers[name] = answer
    with pytest.raises(RuntimeError) as info:
        manager._download_with_akshare(code, "2024-01-02", "2024-01-31")
    assert str(info.value) == message
    assert markets.is_no_data_error(info.value) is True


@pytest.mark.parametrize(
    "code, symbol", [("sh.000688", "sh000688"), ("sz.399006", "sz399006")]
)
def test_index_history(markets, manager, ak, logs, code, symbol):
    source = index_table()
    ak.answers["stock_zh_index_daily_em"] = source
    assert manager._download_with_akshare(code, "2024-01-02", "2024-01-31") is source
    assert ak.calls == [
        (
            "stock_zh_index_daily_em",
            (),
            [("symbol", symbol), ("start_date", "20240102"), ("end_date", "20240131")],
        )
    ]
    assert logs(logging.INFO) == [
        f"akshare stock_zh_index_daily_em for {code} symbol={symbol}"
    ]


def test_index_errors_propagate_even_when_they_mean_no_data(markets, manager, ak, logs):
    error = TypeError("'NoneType' object is not subscriptable: no data")
    ak.answers["stock_zh_index_daily_em"] = error
    with pytest.raises(TypeError) as info:
        manager._download_with_akshare("sh.000300", "2024-01-02", "2024-01-31")
    assert info.value is error
    assert len(logs()) == 1


@pytest.mark.parametrize(
    "code, expected",
    [
        ("sh.000300", "000300"),
        ("600000", "600000"),
        ("SH600000", "600000"),
        ("sh600000", "600000"),
        (" 600000.SH ", "600000"),
        ("sh.600000.x", ValueError),
        ("sh.", ValueError),
        ("", ValueError),
    ],
)
def test_convert_code_for_akshare(markets, manager, code, expected):
    if expected is ValueError:
        with pytest.raises(ValueError, match=f"^Invalid code: {code!r} "):
            manager._convert_code_for_akshare(code)
    else:
        assert manager._convert_code_for_akshare(code) == expected


def test_the_stock_symbol_comes_from_the_instance(markets, manager, ak):
    ak.answers["stock_zh_a_hist"] = stock_table()
    manager._convert_code_for_akshare = lambda code: "601398"
    manager._download_with_akshare("sh.600000", "2024-01-02", "2024-01-31")
    assert ak.calls[0][2][0] == ("symbol", "601398")


# stock_zh_a_hist asks EastMoney for a symbol beginning with 6 in Shanghai's
# market (1), for any other in Shenzhen's (0), which also holds Beijing's.
@pytest.mark.parametrize(
    "code, symbol",
    [
        ("sh.600000", "600000"),
        ("SZ.000001", "000001"),
        ("sz.300750", "300750"),
        ("bj.920001", "920001"),
        ("600000", "600000"),
    ],
)
def test_a_stock_is_asked_where_its_prefix_names(markets, manager, ak, code, symbol):
    ak.answers["stock_zh_a_hist"] = stock_table()
    manager._download_with_akshare(code, "2024-01-02", "2024-01-31")
    assert ak.calls[0][2][0] == ("symbol", symbol)


# A Shanghai code of other digits than 6 (a B share, a fund) would be asked of
# Shenzhen's market: another instrument, or none.
@pytest.mark.parametrize(
    "code, message",
    [
        ("sh.900901", "sh.900901 is not supported: stock_zh_a_hist asks for 900901"),
        ("510300", "510300 is not supported: stock_zh_a_hist asks for 510300"),
    ],
)
def test_a_shanghai_code_akshare_cannot_ask_is_refused_without_cooling_off(
    markets, manager, ak, failure_cache, code, message
):
    with pytest.raises(ValueError) as info:
        manager._download_with_akshare(code, "2024-01-02", "2024-01-31")
    assert str(info.value) == f"akshare: {message} in Shenzhen or Beijing"
    # Named, the refusal reaches the caller; one code akshare cannot ask for
    # does not make the source cool off for every other.
    with pytest.raises(ValueError):
        manager.download(
            code, "2024-01-02", "2024-01-31", markets.DownloadProvider.AKSHARE
        )
    assert ak.calls == [] and failure_cache.read() is None


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda m: m._download_with_akshare(None, "2024-01-02", "2024-01-31"), "code"),
        (
            lambda m: m._download_with_akshare("sh.600000", 20240102, "2024-01-31"),
            "start_date",
        ),
        (
            lambda m: m._download_with_akshare("sh.600000", "2024-01-02", None),
            "end_date",
        ),
        (lambda m: m._convert_code_for_akshare(b"sh.600000"), "code"),
    ],
)
def test_arguments_must_be_text(markets, manager, ak, call, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type"):
        call(manager)
    assert ak.calls == []
