import logging

import numpy as np
import pandas as pd
import pytest
from fixtures.report_bars import bars

CN = [
    "sh.000001",
    "sz.399001",
    "sz.399006",
    "sh.000688",
    "sh.000680",
    "sh.000300",
    "sh.000905",
]
HK = ["hk.HSI", "hk.HSTECH"]
USA = ["us.GSPC", "us.IXIC", "us.DJI"]
SIX = ["名称", "代码", "日期", "收盘", "涨跌幅", "成交额"]


@pytest.mark.parametrize(
    "switches, codes",
    [
        ((True, False, False), CN),
        ((False, True, False), HK),
        ((False, False, True), USA),
        ((1, "y", [0]), CN + HK + USA),
        ((False, False, False), []),
    ],
)
def test_resolve_indices_in_market_order(markets, switches, codes):
    indices = markets._cli_resolve_indices(*switches)
    assert [code for code, _ in indices] == codes
    indices.append(("x", "y"))  # a fresh list: the table stays as it was
    assert len(markets.CLI_MARKET_INDICES["cn"]) == 7


def test_overview_default_fetches_cn_with_the_report_call(markets, ohlc):
    table = markets.get_market_indices_overview(
        start_date="2024-05-01", end_date="2024-05-31"
    )
    assert ohlc.calls[0] == (
        "sh.000001",
        "2024-05-01",
        "2024-05-31",
        {"raw_input": "sh.000001", "skip_central_http": False},
    )
    assert ohlc.codes == CN
    assert list(table.columns) == SIX
    assert list(table.index) == list(range(7))
    assert table.iloc[0].tolist() == [
        "上证指数",
        "sh.000001",
        "2024-05-07",
        "101.00",
        "+1.00%",
        "10.00亿",
    ]


def test_overview_all_markets_and_skip_flag(markets, ohlc):
    table = markets.get_market_indices_overview(True, True, True, skip_central_http=1)
    assert list(table["代码"]) == CN + HK + USA
    assert all(call[3]["skip_central_http"] is True for call in ohlc.calls)


def test_overview_nothing_selected_is_an_empty_table(markets, ohlc, logs):
    table = markets.get_market_indices_overview(False)
    assert table.empty and list(table.columns) == []
    assert ohlc.calls == [] and logs() == []


def close_of_change(markets, ohlc, frame):
    ohlc.answers["sh.000001"] = frame
    row = markets.get_market_indices_overview().iloc[0]
    return row["收盘"], row["涨跌幅"]


@pytest.mark.parametrize(
    "closes, expected",
    [
        ([102.0, 100.0], ("100.00", "-1.96%")),
        ([100.0, 102.0], ("102.00", "+2.00%")),
        ([100000.0, 99999.999], ("100000.00", "-0.00%")),
        ([0.0, 3.0], ("3.00", "+0.00%")),
        (["n/a", 3.0], ("3.00", "+0.00%")),
        (["10", "11"], ("11.00", "+10.00%")),
    ],
)
def test_overview_close_and_change(markets, ohlc, closes, expected):
    assert close_of_change(markets, ohlc, bars(closes)) == expected


def one_day_window(markets, ohlc, earlier):
    """The summary row of a window holding only Tuesday 2024-05-07, the
    sessions before it answered by `earlier`."""
    day = bars([5.0], start="2024-05-07")

    def answer(start, end):
        if start == "2024-05-07":
            return day
        if isinstance(earlier, Exception):
            raise earlier
        return earlier

    ohlc.answers["sh.000001"] = answer
    table = markets.get_market_indices_overview(
        start_date="2024-05-07", end_date="2024-05-07"
    )
    return table.iloc[0]


def test_overview_one_day_window_compares_with_the_session_before(markets, ohlc, logs):
    # Friday, Monday, and Tuesday itself from a source that overshoots the end
    earlier = bars([3.0, 4.0, 5.0], start="2024-05-03")
    row = one_day_window(markets, ohlc, earlier)
    assert (row["日期"], row["收盘"], row["涨跌幅"]) == (
        "2024-05-07",
        "5.00",
        "+25.00%",
    )
    assert ohlc.calls[1] == (
        "sh.000001",
        "2024-04-06",
        "2024-05-06",
        {"raw_input": "sh.000001", "skip_central_http": False},
    )
    assert logs() == []


@pytest.mark.parametrize(
    "earlier, warned",
    [
        (bars([]), False),
        (None, False),
        (bars([5.0], start="2024-05-07"), False),  # only the day itself
        (RuntimeError("source down"), True),
        (bars([4.0]).drop(columns="close"), True),
    ],
)
def test_overview_one_day_window_without_the_session_before_shows_a_dash(
    markets, ohlc, logs, earlier, warned
):
    row = one_day_window(markets, ohlc, earlier)
    assert row[["收盘", "涨跌幅", "成交额"]].tolist() == ["5.00", "-", "10.00亿"]
    assert "备注" not in row  # still a good row
    warnings = logs(logging.WARNING)
    assert bool(warnings) == warned
    assert all(
        w.startswith("get_market_indices_overview: 前一交易日收盘取不到 code=sh.000001")
        for w in warnings
    )


def test_overview_sorts_by_date_first(markets, ohlc):
    frame = bars([10.0, 11.0, 12.0], volume=[1e4, 2e4, 3e4]).iloc[::-1]
    ohlc.answers["sh.000001"] = frame
    row = markets.get_market_indices_overview().iloc[0]
    assert (row["日期"], row["收盘"], row["涨跌幅"], row["成交额"]) == (
        "2024-05-08",
        "12.00",
        "+9.09%",
        "3.00万",
    )


def test_overview_last_of_duplicate_close_columns_and_text_labels(markets, ohlc):
    frame = pd.DataFrame(
        [[1.0, 2.0], [1.0, 4.0]],
        columns=["close", "close"],
        index=["2024-05-06 00:00:00", "2024-05-07 00:00:00"],
    )
    ohlc.answers["sh.000001"] = frame
    row = markets.get_market_indices_overview().iloc[0]
    assert (row["日期"], row["收盘"], row["涨跌幅"], row["成交额"]) == (
        "2024-05-07",
        "4.00",
        "+100.00%",
        "-",
    )


def test_overview_failed_rows_keep_the_others(markets, ohlc, caplog, logs):
    ohlc.answers.update(
        {
            "sz.399001": RuntimeError("x" * 200),
            "sz.399006": None,
            "sh.000688": bars([]),
            "sh.000680": bars([1.0, np.nan]),
            "sh.000300": bars([1.0, 2.0]).drop(columns="close"),
            "sh.000905": ValueError("y" * 72),
        }
    )
    table = markets.get_market_indices_overview()
    assert list(table.columns) == SIX + ["备注"]
    assert table["备注"].tolist() == [
        "",
        "x" * 72 + "…",
        "无数据",
        "无数据",
        "close is NaN or non-numeric",
        "'close'",
        "y" * 72,
    ]
    assert table.iloc[1, 2:6].tolist() == ["—"] * 4
    assert table.iloc[1, :2].tolist() == ["深证成指", "sz.399001"]

    errors = logs(logging.ERROR)
    assert (
        errors[0]
        == "get_market_indices_overview: get_index_ohlc 失败 code=sz.399001 name=深证成指: "
        + "x" * 200
    )
    assert (
        errors[1] == "get_market_indices_overview: 无数据 code=sz.399006 name=创业板指"
    )
    assert errors[3] == (
        "get_market_indices_overview: 摘要行失败 code=sh.000680 name=科创综指"
        "（get_index_ohlc 已成功）: close is NaN or non-numeric"
    )
    with_traceback = [r.getMessage()[:40] for r in caplog.records if r.exc_info]
    assert (
        len(with_traceback) == 4
    )  # the three failures and the bad close; never the empty answers


def test_overview_drops_only_blank_notes(markets, ohlc):
    ohlc.answers["sz.399001"] = RuntimeError("   ")
    table = markets.get_market_indices_overview()
    assert "备注" not in table.columns
    assert table.iloc[1].tolist()[2:] == ["—"] * 4


def test_overview_interrupts_pass_through(markets, ohlc):
    ohlc.answers["sz.399001"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        markets.get_market_indices_overview()


def test_details_keep_only_good_tables_in_list_order(markets, ohlc, logs):
    descending = bars([3.0, 2.0, 1.0]).iloc[::-1]
    ohlc.answers.update(
        {
            "sz.399001": RuntimeError("down"),
            "sz.399006": None,
            "sh.000688": bars([]),
            "sh.000001": descending,
        }
    )
    details = markets.get_market_indices_details(start_date="2024-05-01")
    assert list(details) == [
        ("sh.000001", "上证指数"),
        ("sh.000680", "科创综指"),
        ("sh.000300", "沪深300"),
        ("sh.000905", "中证500"),
    ]
    assert details[("sh.000001", "上证指数")] is descending
    assert ohlc.calls[0][1:] == (
        "2024-05-01",
        None,
        {"raw_input": "sh.000001", "skip_central_http": False},
    )
    assert logs() == []


def test_details_all_markets_and_none(markets, ohlc):
    details = markets.get_market_indices_details(True, True, True)
    assert [code for code, _ in details] == CN + HK + USA
    assert ("hk.HSI", "恒生指数") in details and "hk.HSI" not in details
    assert markets.get_market_indices_details(False, False, False) == {}
    with pytest.raises(TypeError, match="but 6 were given"):
        markets.get_market_indices_details(True, True, True, None, None, False)


def test_details_interrupts_pass_through(markets, ohlc):
    ohlc.answers["sh.000001"] = SystemExit(3)
    with pytest.raises(SystemExit):
        markets.get_market_indices_details()
