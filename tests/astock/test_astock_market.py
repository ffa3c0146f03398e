"""AStock: the column standardisation of every source's table and
`get_k_data` end to end, with the sources' packages faked."""

import datetime
import inspect
import logging
import types

import numpy as np
import pandas as pd
import pytest
from baostock.data.resultset import ResultData
from fixtures.canned_http import query, text
from fixtures.codes import invalid, listed, odd, refused
from fixtures.date_forms import mixed_dates_table
from fixtures.outside import bind
from fixtures.pandas_version import DATES, PANDAS_MAJOR
from fixtures.tdx_wire import bar_records

OHLCV = ["open", "high", "low", "close", "volume"]


def ts(*days):
    return [pd.Timestamp(d) for d in days]


@pytest.fixture
def astock(markets):
    return markets.AStock()


def standardize(astock, code, data, start="2024-01-01", end="2024-01-31"):
    return astock._standardize_downloaded_data(code, data, start, end)


# --- column standardisation ------------------------------------------------------

CN_TABLE = {
    "日期": ["2024-01-03", "2024-01-02"],
    "开盘": [1.0, 2.0],
    "收盘": [1.5, 2.5],
    "最高": [1.9, 2.9],
    "最低": [0.9, 1.9],
    "成交量": [100, 200],
    "成交额": [150.0, 500.0],
}
EN_TABLE = {
    "date": ["2024-01-03", "2024-01-02"],
    "open": [1.0, 2.0],
    "high": [1.9, 2.9],
    "low": [0.9, 1.9],
    "close": [1.5, 2.5],
    "volume": [100, 200],
    "amount": [150.0, 500.0],
}


@pytest.mark.parametrize(
    "table, code, volume",
    [
        (CN_TABLE, "sh.600000", [200, 100]),
        (CN_TABLE, "sh.000300", [500.0, 150.0]),
        (EN_TABLE, "sh.000300", [500.0, 150.0]),
        (EN_TABLE, "600000", [200, 100]),
        # a stock table without volume takes its turnover
        (
            {k: v for k, v in EN_TABLE.items() if k != "volume"},
            "600000",
            [500.0, 150.0],
        ),
        (
            {**EN_TABLE, "Date": ["1999-01-01", "1999-01-02"], "成交量": [7, 8]},
            "sh.600000",
            [8, 7],
        ),
    ],
)
def test_column_choice(astock, table, code, volume):
    out = standardize(astock, code, pd.DataFrame(table))
    assert list(out.columns) == OHLCV
    assert out.index.name == "Date" and list(out.index) == ts(
        "2024-01-02", "2024-01-03"
    )
    assert out["volume"].tolist() == volume
    assert out["close"].tolist() == [2.5, 1.5]


@pytest.mark.parametrize("drop", ["收盘", "成交量"])
def test_missing_required_columns(markets, astock, records, drop):
    # A table without any volume column is treated like one without a price.
    table = {k: v for k, v in CN_TABLE.items() if k not in (drop, "成交额")}
    out = standardize(astock, "sh.600000", pd.DataFrame(table))
    assert out.empty and list(out.columns) == OHLCV and out.index.name == "Date"
    [record] = records()
    assert record.levelno == logging.WARNING
    assert record.msg == "AStock %s: missing required columns, available=%s"
    assert record.args == ("'sh.600000'", list(table))


def test_header_rows_and_unreadable_dates_are_dropped(astock):
    table = pd.DataFrame(
        {
            "date": ["2024-01-02", "Date", "date", "not a day", None, "2024-01-05"],
            "open": ["1", "open", "1", "1", "1", "2"],
            "high": ["1"] * 6,
            "low": ["1"] * 6,
            "close": ["1", "close", "1", "1", "1", "2"],
            "volume": ["1"] * 6,
        }
    )
    out = standardize(astock, "sh.600000", table)
    assert list(out.index) == ts("2024-01-02", "2024-01-05")
    # Cells stay as the source gave them.
    assert out["open"].tolist() == ["1", "2"]


DAYS = ["2024-01-02", "2024-01-03"]
# The source's dates as it may deliver them; only texts never pair with the
# parsed dates, so only they are never repaired.
DATE_FORMS = {
    "times": pd.to_datetime(DAYS),
    "datetime objects": pd.Series(
        list(pd.to_datetime(DAYS).to_pydatetime()), dtype=object
    ),
    "date objects": pd.Series([pd.Timestamp(d).date() for d in DAYS], dtype=object),
    "text": DAYS,
}


@pytest.mark.parametrize(
    "volume, turnover, close, code, dates, expected",
    [
        (5, 2000, 4, "sh.600000", "times", 500.0),  # ratio 100
        (5, 600, 4, "sh.600000", "times", 500.0),  # ratio 30: repaired
        (5, 598, 4, "sh.600000", "times", 5),  # ratio 29.9
        (0, 2000, 4, "sh.600000", "times", 0),
        (5, 2000, 0, "sh.600000", "times", 5),
        (5, 2000, 4, "sh.600000", "datetime objects", 500.0),
        (5, 2000, 4, "sh.600000", "date objects", 500.0),
        (5, 2000, 4, "sh.600000", "text", 5),  # text dates never pair with parsed ones
        ("5", "2000", "4", "sh.600000", "times", 500.0),
    ],
)
def test_lot_volume_repair(astock, volume, turnover, close, code, dates, expected):
    table = pd.DataFrame(
        {
            "日期": DATE_FORMS[dates],
            "开盘": [4, 4],
            "收盘": [close, 4],
            "最高": [4, 4],
            "最低": [4, 4],
            "成交量": [volume, 1000],
            "成交额": [turnover, 4000],
        }
    )
    out = standardize(astock, code, table)
    assert out["volume"].tolist() == [expected, 1000]


@pytest.mark.parametrize(
    "table, days, volumes",
    [
        # Newest first, with an unreadable row between: every row keeps its
        # own turnover through the drop and the sort.
        (
            {
                "date": pd.Series(
                    [
                        pd.Timestamp("2024-01-04"),
                        None,
                        pd.Timestamp("2024-01-02"),
                        pd.Timestamp("2024-01-03"),
                    ],
                    dtype=object,
                ),
                "open": 4.0,
                "high": 4.0,
                "low": 4.0,
                "close": 4.0,
                "volume": [5.0, 5.0, 7.0, 9.0],
                "amount": [2000.0, 2000.0, 28.0, 3600.0],
            },
            ["2024-01-02", "2024-01-03", "2024-01-04"],
            [7.0, 900.0, 500.0],
        ),
        # A repeated header row dropped: the row after it is repaired by its
        # own source row, date and turnover.
        (
            {
                "日期": [datetime.date(2024, 1, 2), "日期", datetime.date(2024, 1, 3)],
                **{
                    name: [10.0, name, 10.0]
                    for name in ("开盘", "收盘", "最高", "最低")
                },
                "成交量": [1000, "成交量", 10],
                "成交额": [10000, "成交额", 10000],
            },
            ["2024-01-02", "2024-01-03"],
            [1000.0, 1000.0],
        ),
    ],
)
def test_each_row_is_repaired_from_its_own_source_row(astock, table, days, volumes):
    out = standardize(astock, "sh.600000", pd.DataFrame(table))
    assert list(out.index) == ts(*days)
    assert out["volume"].tolist() == volumes


def test_index_volume_is_never_repaired(astock):
    table = pd.DataFrame(
        {
            "date": pd.to_datetime(["2024-01-02"]),
            "open": [4],
            "high": [4],
            "low": [4],
            "close": [4],
            "volume": [5],
            "amount": [2000],
        }
    )
    assert standardize(astock, "sh.000300", table)["volume"].tolist() == [2000]
    # the same row of a stock
    assert standardize(astock, "sh.600300", table)["volume"].tolist() == [500.0]


def test_equal_dates_do_not_break_the_repair(astock):
    # How rows of one day pair up is pandas' business; the call never fails on it.
    table = pd.DataFrame(
        {
            "date": pd.to_datetime(["2024-01-02", "2024-01-02"]),
            "open": [4, 4],
            "high": [4, 4],
            "low": [4, 4],
            "close": [4, 4],
            "volume": [5, 6],
            "amount": [2000, 2400],
        }
    )
    out = standardize(astock, "sh.600000", table)
    assert len(out) == 2 and sorted(out["volume"].tolist()) in ([5, 6], [500.0, 600.0])


@pytest.mark.parametrize(
    "start, end, kept",
    [
        ("2024-01-01", "2024-01-31", ["2024-01-01", "2024-01-31", "2024-01-31 15:00"]),
        (
            "2024-01-01 15:00",
            "2024-01-31",
            ["2024-01-01", "2024-01-31", "2024-01-31 15:00"],
        ),
        ("2024-01-31", "2024-01-31T09:30", ["2024-01-31", "2024-01-31 15:00"]),
        ("2024-02-02", "2024-01-31", []),
    ],
)
def test_window(astock, start, end, kept):
    days = [
        "2023-12-31 23:59",
        "2024-01-01 00:00",
        "2024-01-31 00:00",
        "2024-01-31 15:00",
        "2024-02-01 00:00",
    ]
    table = pd.DataFrame(
        {"date": days, "open": 1, "high": 1, "low": 1, "close": 1, "volume": 1}
    )
    out = standardize(astock, "sh.600000", table, start, end)
    assert list(out.index) == ts(*kept)


def test_window_keeps_a_bare_and_a_timed_bar_of_one_day(astock):
    # Sources write a day bare or with its time, both in one column.
    days = ["2024-01-01", "2024-01-31", "2024-01-31 15:00:00", "2024-02-01"]
    table = pd.DataFrame(
        {"date": days, "open": 1, "high": 1, "low": 1, "close": 1, "volume": 1}
    )
    out = standardize(astock, "sh.600000", table, "2024-01-01 15:00", "2024-01-31")
    assert list(out.index) == ts("2024-01-01", "2024-01-31", "2024-01-31 15:00")


@pytest.mark.parametrize(
    "args, name",
    [
        ((None, pd.DataFrame(), "2024-01-01", "2024-01-31"), "code"),
        (("sh.600000", pd.DataFrame(), b"2024-01-01", "2024-01-31"), "start"),
        (("sh.600000", pd.DataFrame(), "2024-01-01", None), "end"),
    ],
)
def test_standardize_argument_types(astock, args, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type"):
        astock._standardize_downloaded_data(*args)


# --- get_k_data end to end --------------------------------------------------------


class CleanRecorder:
    def __init__(self, markets):
        self.real = markets.clean_ohlc_data
        self.frames = []
        self.answers = []

    def __call__(self, frame):
        self.frames.append(frame.copy())
        answer = self.real(frame)
        self.answers.append(answer)
        return answer


@pytest.fixture
def clean(markets, monkeypatch):
    recorder = CleanRecorder(markets)
    monkeypatch.setattr(markets, "clean_ohlc_data", recorder)
    return recorder


@pytest.fixture
def sources(markets, monkeypatch):
    """baostock and akshare with scripted answers (TDX has no data here)."""
    state = types.SimpleNamespace(baostock=None, akshare=None, calls=[])
    monkeypatch.setattr(markets, "_BS_LOGGED_IN", True)

    def query(code, fields, **kwargs):
        bind("bs.query_history_k_data_plus", code, fields, **kwargs)
        state.calls.append(("baostock", code))
        result = ResultData()
        result.error_code, result.fields, result.data = (
            "0",
            fields.split(","),
            state.baostock or [],
        )
        return result

    def hist(**kwargs):
        bind("ak.stock_zh_a_hist", **kwargs)
        state.calls.append(("akshare", kwargs["symbol"]))
        return state.akshare

    monkeypatch.setattr(markets.bs, "query_history_k_data_plus", query)
    monkeypatch.setattr(markets.ak, "stock_zh_a_hist", hist)
    return state


BAOSTOCK_ROWS = [
    ["2024-01-03", "9.55", "9.70", "9.50", "9.66", "25000000"],
    [
        "date",
        "open",
        "high",
        "low",
        "close",
        "volume",
    ],  # a header line repeated by the service
    ["2024-01-02", "9.51", "9.60", "9.40", "9.55", "31232100"],
    ["2024-01-04", "9.60", "9.80", "9.55", "", "1000"],  # no close: dropped
    ["2024-02-01", "9.60", "9.80", "9.55", "9.70", "1000"],  # after the window
]


def test_get_k_data_from_baostock(markets, astock, sources, clean):
    sources.baostock = BAOSTOCK_ROWS
    out = astock.get_k_data(
        "sh.600000",
        "2024-01-01",
        "2024-01-31",
        download_provider=markets.DownloadProvider.BAOSTOCK,
    )
    [given] = clean.frames
    assert list(given.columns) == OHLCV and given.index.name == "Date"
    assert all(given[c].dtype == np.float64 for c in OHLCV)
    assert list(given.index) == ts("2024-01-02", "2024-01-03")
    assert given.index.dtype == DATES  # days of text
    assert given.loc["2024-01-02"].tolist() == [9.51, 9.60, 9.40, 9.55, 31232100.0]
    assert out is clean.answers[0]


def test_get_k_data_from_akshare_in_automatic_mode(
    markets, astock, sources, clean, monkeypatch
):
    # TDX and baostock have nothing; akshare's Chinese columns and date objects.
    astock.download_manager.download_functions["mootdx"] = lambda *args: None
    sources.akshare = pd.DataFrame(
        {
            "日期": [datetime.date(2024, 1, 3), datetime.date(2024, 1, 2)],
            "股票代码": ["600000"] * 2,
            "开盘": [9.55, 9.51],
            "收盘": [9.66, 9.55],
            "最高": [9.7, 9.6],
            "最低": [9.5, 9.4],
            "成交量": [250000, 312321],
            "成交额": [2.4e8, 2.98e8],
        }
    )
    out = astock.get_k_data("sh.600000", "2024-01-01", "2024-01-31")
    assert sources.calls == [("baostock", "sh.600000"), ("akshare", "600000")]
    given = clean.frames[0]
    assert list(given.index) == ts("2024-01-02", "2024-01-03")
    assert given.index.dtype == DATES  # date objects, in the unit of texts
    assert given["volume"].tolist() == [31232100.0, 25000000.0]
    assert given["close"].tolist() == [9.55, 9.66]
    assert out is clean.answers[0]


def lot_table(dates):
    """Two bars whose first still counts lots (turnover / (volume x close) =
    100)."""
    return pd.DataFrame(
        {
            "date": dates,
            "open": [45.0, 44.0],
            "high": [46.0, 45.0],
            "low": [44.0, 43.0],
            "close": [45.0, 44.0],
            "volume": [1200, 130000],
            "amount": [5.4e6, 5.7e6],
        }
    )


@pytest.mark.parametrize(
    "code, dates, volumes",
    [
        (
            "sz.000651",
            pd.to_datetime(["2024-01-02", "2024-01-03"]),
            [120000.0, 130000.0],
        ),
        ("sz.399001", pd.to_datetime(["2024-01-02", "2024-01-03"]), [5.4e6, 5.7e6]),
        # Dates as texts, in pandas' default text dtype, pair with no parsed
        # day: the volumes stay as the source gave them.
        ("sz.000651", pd.Series(["2024-01-02", "2024-01-03"]), [1200.0, 130000.0]),
        (
            "sz.000651",
            pd.Series(
                ["2024-01-02", "2024-01-03"], dtype=pd.StringDtype(na_value=np.nan)
            ),
            [1200.0, 130000.0],
        ),
    ],
)
def test_get_k_data_repairs_lot_volumes_of_stocks_only(
    markets, astock, clean, code, dates, volumes
):
    # Repaired where the source's dates are date-time values.
    table = lot_table(dates)
    astock.download_manager.download_functions["mootdx"] = lambda *args: table
    astock.get_k_data(code, "2024-01-01", "2024-01-31")
    assert clean.frames[0]["volume"].tolist() == volumes


@pytest.mark.parametrize("dates", [[20240102, 20240103], [20240102.0, 20240103.0]])
def test_lot_repair_leaves_rows_whose_dates_are_numbers(astock, dates):
    # pandas reads numbers as moments since 1970; they never pair with a
    # source date, so no row is repaired.
    table = lot_table(dates)
    out = astock._standardize_downloaded_data(
        "sz.000651", table, "1970-01-01", "2024-01-31"
    )
    assert out["volume"].tolist() == [1200, 130000]


def test_dates_of_mixed_forms_all_reach_the_frame(astock, clean):
    table, moments = mixed_dates_table("date")
    astock.download_manager.download = lambda *args: (table, "mootdx")
    astock.get_k_data("sh.600000", "2024-01-01", "2024-01-31")
    assert list(clean.frames[0].index) == moments


def test_rows_of_the_same_day_are_all_handed_to_the_cleaning(
    markets, astock, monkeypatch
):
    table = pd.DataFrame(
        {
            "date": ["2024-01-02", "2024-01-02"],
            "open": ["1", ""],
            "high": ["2", "2"],
            "low": ["1", "1"],
            "close": ["1.5", "1.6"],
            "volume": ["10", "11"],
        }
    )
    astock.download_manager.download = lambda *args: (table, "mootdx")
    frames = []
    monkeypatch.setattr(
        markets, "clean_ohlc_data", lambda frame: frames.append(frame) or "cleaned"
    )
    assert astock.get_k_data("sh.600000", "2024-01-01", "2024-01-31") == "cleaned"
    # the empty text counts as missing
    assert frames[0]["close"].tolist() == [1.5]
    table["open"] = ["1", "1"]
    astock.get_k_data("sh.600000", "2024-01-01", "2024-01-31")
    assert frames[1]["close"].tolist() == [1.5, 1.6]


@pytest.mark.parametrize(
    "answer, columns",
    [
        (None, []),
        (pd.DataFrame(), []),
        (
            pd.DataFrame(
                {
                    "date": ["2024-01-02"],
                    "open": [1],
                    "high": [1],
                    "low": [1],
                    "volume": [1],
                }
            ),
            OHLCV,
        ),
        (
            pd.DataFrame(
                {
                    "date": ["2024-02-02"],
                    "open": [1],
                    "high": [1],
                    "low": [1],
                    "close": [1],
                    "volume": [1],
                }
            ),
            OHLCV,
        ),
    ],
)
def test_answers_without_rows_skip_the_cleaning(
    markets, astock, clean, answer, columns
):
    astock.download_manager.download = lambda *args: (answer, "baostock")
    out = astock.get_k_data("sh.600000", "2024-01-01", "2024-01-31")
    assert out.empty and list(out.columns) == columns and clean.frames == []
    if columns:
        assert out.index.name == "Date"


@pytest.mark.parametrize(
    "cells, closes",
    [
        ([9.5, 10], [9.5, 10.0]),
        (["9.5", "10"], [9.5, 10.0]),
        (["9.50000000", " 1e1"], [9.5, 10.0]),
        (["9.5", ""], [9.5]),
        ([9.5, None], [9.5]),
        (["9.5", np.nan], [9.5]),
        (["9.5", "nan"], [9.5]),
        ([9.5, "inf"], [9.5, np.inf]),
        (["", None], []),
        (["9.5", "--"], ValueError("could not convert string to float: '--'")),
        # pandas 2 refuses pandas' missing value as a float; pandas 3 makes a
        # str column of these cells, where it is NaN.
        (["9.5", pd.NA], TypeError if PANDAS_MAJOR < 3 else [9.5]),
    ],
)
def test_cells_of_every_form_become_floats(astock, clean, cells, closes):
    table = pd.DataFrame(
        {
            "date": ["2024-01-02", "2024-01-03"],
            "open": ["1", "1"],
            "high": [2.0, 2.0],
            "low": [1, 1],
            "close": pd.Series(cells, dtype=object).array,
            "volume": ["10", "11"],
        }
    )
    astock.download_manager.download = lambda *args: (table, "baostock")
    if isinstance(closes, list):
        astock.get_k_data("sh.600000", "2024-01-01", "2024-01-31")
        [given] = clean.frames
        assert list(given.columns) == OHLCV and given.index.name == "Date"
        assert all(given[c].dtype == np.float64 for c in OHLCV)
        assert given["close"].tolist() == closes
        assert given["open"].tolist() == [1.0] * len(closes)
    else:
        with pytest.raises(closes if isinstance(closes, type) else type(closes)) as e:
            astock.get_k_data("sh.600000", "2024-01-01", "2024-01-31")
        if not isinstance(closes, type):
            assert str(e.value) == str(closes)
        assert clean.frames == []


def test_a_cell_that_is_no_number_raises(markets, astock, clean):
    table = pd.DataFrame(
        {
            "date": ["2024-01-02"],
            "open": [1],
            "high": [1],
            "low": [1],
            "close": ["--"],
            "volume": [1],
        }
    )
    astock.download_manager.download = lambda *args: (table, "akshare")
    with pytest.raises(ValueError, match="could not convert string to float: '--'"):
        astock.get_k_data("sh.600000", "2024-01-01", "2024-01-31")


def test_runtime_errors_of_the_manager_are_logged_and_raised(
    markets, astock, logs, monkeypatch
):
    for p in ("mootdx", "baostock", "akshare"):
        astock.download_manager.download_functions[p] = lambda *args: pd.DataFrame()
    with pytest.raises(RuntimeError) as info:
        astock.get_k_data("sh.600000", "2024-01-01", "2024-01-31")
    assert logs(logging.ERROR) == [
        (
            "Failed to download AStock data for 'sh.600000': 所有A股下载提供者均失败: mootdx: No data returned; "
            "baostock: No data returned; akshare: No data returned"
        )
    ]

    class SourceError(RuntimeError):
        pass

    error = SourceError("named source down")

    def fail(*args):
        raise error

    astock.download_manager.download = fail
    with pytest.raises(SourceError) as info:
        astock.get_k_data("sh.600000", "2024-01-01", "2024-01-31")
    assert info.value is error
    assert (
        logs(logging.ERROR)[-1]
        == "Failed to download AStock data for 'sh.600000': named source down"
    )


@pytest.mark.parametrize(
    "error",
    [ValueError("bad"), AttributeError("'str' object has no attribute 'value'")],
)
def test_other_manager_errors_pass_unlogged(markets, astock, logs, error):
    def fail(*args):
        raise error

    astock.download_manager.download = fail
    with pytest.raises(type(error)) as info:
        astock.get_k_data("sh.600000", "2024-01-01", "2024-01-31")
    assert info.value is error and logs() == []


@pytest.mark.parametrize(
    "answer, message",
    [
        ((pd.DataFrame(),), "not enough values to unpack (expected 2, got 1)"),
        ((None, "a", "b"), "too many values to unpack (expected 2)"),
    ],
)
def test_the_answer_is_a_pair(markets, astock, answer, message):
    astock.download_manager.download = lambda *args: answer
    with pytest.raises(
        ValueError, match=r"^" + message.replace("(", r"\(").replace(")", r"\)") + "$"
    ):
        astock.get_k_data("sh.600000", "2024-01-01", "2024-01-31")


def test_provider_choice(markets):
    P = markets.DownloadProvider
    astock = markets.AStock(P.BAOSTOCK)
    asked = []
    astock.download_manager.download = lambda *args: asked.append(args) or (None, "x")
    astock.get_k_data("sh.600000", "2024-01-01", "2024-01-31")
    astock.get_k_data(
        "sh.600000", "2024-01-01", "2024-01-31", markets.Period.WEEKLY, P.AUTO
    )
    astock.download_provider = P.AKSHARE
    astock.get_k_data(
        "sh.600000",
        "2024-01-01",
        "2024-01-31",
        download_provider=None,
        storage_symbol="x",
    )
    assert asked == [
        ("sh.600000", "2024-01-01", "2024-01-31", P.BAOSTOCK),
        ("sh.600000", "2024-01-01", "2024-01-31", P.AUTO),
        ("sh.600000", "2024-01-01", "2024-01-31", P.AKSHARE),
    ]


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"stock_code": None}, "stock_code"),
        ({"start_date": datetime.date(2024, 1, 1)}, "start_date"),
        ({"end_date": None}, "end_date"),
        ({"storage_symbol": None}, "storage_symbol"),
    ],
)
def test_get_k_data_argument_types(markets, astock, kwargs, name):
    astock.download_manager.download = None
    args = {
        "stock_code": "sh.600000",
        "start_date": "2024-01-01",
        "end_date": "2024-01-31",
        **kwargs,
    }
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type"):
        astock.get_k_data(**args)
    with pytest.raises(
        TypeError, match=r"takes from 4 to 7 positional arguments but 8 were given"
    ):
        astock.get_k_data("a", "b", "c", 1, 2, "d", 3)


def test_class_surface(markets):
    AStock = markets.AStock
    assert AStock.__bases__ == (markets.OHLC,) and markets.OHLC is markets.config.OHLC
    assert AStock.__doc__ is None
    assert [n for n in vars(AStock) if not n.startswith("__") or n == "__init__"] == [
        "__init__",
        "rename",
        "get_k_data",
        "_standardize_downloaded_data",
    ]
    assert AStock.__init__.__doc__.startswith("初始化AStock类")
    assert "下载函数提供者，默认为自动切换模式" in AStock.__init__.__doc__
    assert (
        inspect.signature(AStock).parameters["download_provider"].default
        is markets.DownloadProvider.AUTO
    )
    signature = inspect.signature(AStock.get_k_data)
    assert [(p.name, p.default) for p in signature.parameters.values()][4:] == [
        ("period", markets.Period.DAILY),
        ("download_provider", None),
        ("storage_symbol", ""),
    ]
    assert (
        signature.parameters["download_provider"].annotation
        == "Optional[DownloadProvider]"
    )
    assert signature.return_annotation == "pd.DataFrame"
    assert (
        AStock.get_k_data.__doc__
        == "纯粹的数据下载入口，不处理缓存逻辑(由 core.get_any_ohlc 统一处理)"
    )
    assert AStock._standardize_downloaded_data.__annotations__ == {
        "code": "str",
        "data": "pd.DataFrame",
        "start": "str",
        "end": "str",
        "return": "pd.DataFrame",
    }
    astock = AStock()
    assert list(vars(astock)) == ["download_provider", "download_manager"]
    assert type(astock.download_manager) is markets.AStockDownloadFunctionManager


def test_rename(markets):
    code = "sh.000001"
    assert markets.AStock.rename(code) is code
    assert markets.AStock.rename(name=None) is None
    with pytest.raises(
        TypeError, match="missing 1 required positional argument: 'name'"
    ):
        markets.AStock.rename()


@pytest.mark.parametrize("code", [" sh.000001", "sh.000001 ", "\tsh.000001\n"])
def test_blanks_around_a_code_are_no_part_of_it(markets, astock, tdx, clean, code):
    # TDX holds the index 000001 and, under the same six digits, the stock
    # 000001 (Ping An Bank) apart.
    index_bars = bar_records(
        [
            (d, 2960.0, 2975.0, 2955.0, 2962.0, 3e8, 3e11)
            for d in ("2024-01-02", "2024-01-03", "2024-01-04")
        ],
        index=True,
    )
    client = tdx.hold()
    client.script.set("get_index_bars", index_bars)
    client.script.set(
        "get_security_bars",
        bar_records(
            [(d, 9.3, 9.4, 9.2, 9.3, 1e6, 1e8) for d in ("2024-01-02", "2024-01-03")]
        ),
    )
    out = astock.get_k_data(
        code,
        "2024-01-02",
        "2024-01-31",
        download_provider=markets.DownloadProvider.MOOTDX,
    )
    assert {(r[0], r[1][2]) for r in client.requests} == {("get_index_bars", "000001")}
    assert out["close"].tolist() == [2962.0] * 3


# --- one code, one instrument on every road ----------------------------------------

KLINE = "https://push2his.eastmoney.com/api/qt/stock/kline/get"
WINDOW = ("2024-01-02", "2024-01-05")
# What reaches each source for the stock 600000 and the index 000300: TDX's
# request (its name, market number and code), baostock's code, EastMoney's
# quote id (akshare's stock and index histories alike).
STOCK = {
    "mootdx": [("get_security_bars", 1, "600000")],
    "baostock": ["sh.600000"],
    "akshare": ["1.600000"],
}
INDEX = {
    "mootdx": [("get_index_bars", 1, "000300")],
    "baostock": ["sh.000300"],
    "akshare": ["1.000300"],
}
REPLIES = {
    "600000": "eastmoney_kline_stock_600000.json",
    "000300": "eastmoney_kline_index_000300.json",
}


@pytest.fixture
def roads(markets, monkeypatch, tdx_wire, canned_http):
    """The three sources through their real packages: TDX's server (mootdx2's
    own client on the faked wire) holds no bars; baostock's (its result sets on
    a faked socket) and EastMoney's (akshare over canned HTTP) answer what a
    test gives them. `asked()` tells what reached each."""
    from fixtures.baostock_wire import BaostockWire

    tdx_wire.answers["get_security_bars"] = []
    tdx_wire.answers["get_index_bars"] = []
    monkeypatch.setattr(markets.time, "sleep", lambda seconds: None)
    monkeypatch.setattr(markets, "trigger_immediate_global_probe", lambda **kw: None)
    monkeypatch.setattr(markets, "_BS_LOGGED_IN", True)
    baostock = BaostockWire.install(monkeypatch, [])

    def asked():
        bars = {(n, m, c) for n, _, (_, m, c, *_) in tdx_wire.requests if "bars" in n}
        return {
            "mootdx": sorted(bars),
            "baostock": baostock.codes,
            "akshare": [call.request.params["secid"] for call in canned_http.calls],
        }

    return types.SimpleNamespace(baostock=baostock, http=canned_http, asked=asked)


@pytest.mark.parametrize("provider", ["MOOTDX", "BAOSTOCK", "AKSHARE", "AUTO"])
@pytest.mark.parametrize(
    "code, asked",
    [(code, STOCK) for code in listed("sh", "600000")]
    + [(code, INDEX) for code in listed("sh", "000300", bare=False)]
    + [
        (code, invalid("stock_code", code, why))
        for code, why in odd("sh", "600000", "sz")
    ],
)
def test_every_listed_form_is_one_instrument_on_every_road_and_no_other_code_is_asked(
    markets, roads, failure_cache, provider, code, asked
):
    astock = markets.AStock(getattr(markets.DownloadProvider, provider))
    if isinstance(asked, str):
        with refused(asked):
            astock.get_k_data(code, *WINDOW)
        assert roads.asked() == {"mootdx": [], "baostock": [], "akshare": []}
        assert failure_cache.read() is None
        return
    digits = asked["mootdx"][0][2]
    if provider == "BAOSTOCK":
        fields = 7 if asked is INDEX else 6
        roads.baostock.rows = [
            ["2024-01-02", "9.5", "9.6", "9.4", "9.5", "1000", "1"][:fields]
        ]
    if provider in ("AKSHARE", "AUTO"):
        reply = text(REPLIES[digits])
        roads.http.get(KLINE, body=reply, match=query(secid=asked["akshare"][0]))
    df = astock.get_k_data(code, *WINDOW)
    assert df.empty == (provider == "MOOTDX")
    reached = {p: what for p, what in roads.asked().items() if what}
    assert reached == {
        p: what for p, what in asked.items() if provider in (p.upper(), "AUTO")
    }
