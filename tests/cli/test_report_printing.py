import io
import re
from datetime import datetime

import numpy as np
import pandas as pd
import pytest
from fixtures.clock import install_local_clock
from fixtures.report_bars import bars

RULE = "─"


class Rendered:
    """Stands in for a table: to_string answers the given text."""

    def __init__(self, text, fail_first=False):
        self.text = text
        self.fail_first = fail_first
        self.calls = []

    def to_string(self, **kwargs):
        self.calls.append((kwargs, pd.get_option("display.unicode.east_asian_width")))
        if self.fail_first and len(self.calls) == 1:
            raise ValueError("no east-asian widths here")
        return self.text


@pytest.mark.parametrize(
    "text, min_width, rule_width",
    [
        ("short", 72, 72),
        ("x" * 100 + "\nsecond", 72, 100),
        ("abc", 0, 3),
        ("", 0, 0),
        ("abc", 2.9, 3),
    ],
)
def test_table_rules_follow_the_first_line(
    markets, capsys, text, min_width, rule_width
):
    markets._cli_print_df_table(Rendered(text), min_width=min_width)
    lines = capsys.readouterr().out.split("\n")
    rule = "  " + RULE * rule_width
    assert lines[0] == rule and lines[-2] == rule and lines[-1] == ""
    assert lines[1:-2] == ["  " + line for line in text.split("\n")]


def test_table_renders_under_east_asian_widths_and_keeps_empty_lines(markets, capsys):
    table = Rendered("a  \n\nb")
    markets._cli_print_df_table(table)
    assert table.calls == [({"index": False, "col_space": 2}, True)]
    assert pd.get_option("display.unicode.east_asian_width") is False
    assert capsys.readouterr().out.split("\n")[1:4] == ["  a  ", "  ", "  b"]


def test_table_falls_back_to_a_plain_rendering(markets, capsys):
    table = Rendered("plain", fail_first=True)
    markets._cli_print_df_table(table)
    assert [widths for _, widths in table.calls] == [True, False]
    assert "  plain" in capsys.readouterr().out.split("\n")


def test_table_errors(markets, capsys):
    with pytest.raises(TypeError, match="min_width"):
        markets._cli_print_df_table(Rendered("x"), min_width="72")
    with pytest.raises(AttributeError, match="has no attribute 'to_string'"):
        markets._cli_print_df_table(object())
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        markets._cli_print_df_table(Rendered("x"), 72)
    with pytest.raises(
        OverflowError, match="cannot fit 'int' into an index-sized integer"
    ):
        markets._cli_print_df_table(Rendered("x"), min_width=10**30)
    assert capsys.readouterr().out == ""


def test_table_of_a_dataframe(markets, capsys):
    markets._cli_print_df_table(
        pd.DataFrame({"名称": ["上证指数"], "收盘": ["3000.00"]})
    )
    out = capsys.readouterr().out.split("\n")
    assert out[1].split() == ["名称", "收盘"] and out[2].split() == [
        "上证指数",
        "3000.00",
    ]


@pytest.fixture
def clock(monkeypatch, markets):
    install_local_clock(monkeypatch, markets, datetime(2024, 6, 14, 15, 30, 45))


class Terminal(io.StringIO):
    """A stdout that says it is a terminal (or not)."""

    def __init__(self, tty=True):
        super().__init__()
        self.tty = tty

    def isatty(self):
        return self.tty


@pytest.fixture
def report(markets, monkeypatch, clock):
    """Prints a report on a terminal without NO_COLOR and answers its lines;
    `run.returned` is what the printer answered."""
    monkeypatch.delenv("NO_COLOR", raising=False)

    def run(*args, **kwargs):
        terminal = Terminal()
        monkeypatch.setattr("sys.stdout", terminal)
        run.returned = markets.print_market_cli_get_any_ohlc(*args, **kwargs)
        return terminal.getvalue().split("\n")

    return run


def title(markets, start, end):
    return [
        "",
        markets._B + "═" * 72,
        f"  大盘指数（get_any_ohlc）  {start} ~ {end}  生成于 2024-06-14 15:30",
        "═" * 72 + markets._E,
    ]


def footer(markets):
    return [
        "",
        markets._D + "─" * 72,
        "  数据来源: tavik.get_any_ohlc  (与 Python API indices_to_check 一致)"
        + markets._E,
        "",
        "",
    ]


def test_report_layout(markets, ohlc, report):
    ohlc.answers["hk.HSTECH"] = None
    lines = report("2024-05-01", "2024-05-31", False, True, False)
    assert report.returned == 1  # one of the two indices had figures
    heading = f"{markets._B}{markets._C}◆ "
    assert lines[:4] == title(markets, "2024-05-01", "2024-05-31")
    assert lines[4:6] == ["", heading + "最新一日摘要（区间内最后交易日）" + markets._E]
    assert lines[6] == "  " + "─" * 72 and lines[7].split() == [
        "名称",
        "代码",
        "日期",
        "收盘",
        "涨跌幅",
        "成交额",
        "备注",
    ]
    assert (
        lines[8].split()[:2] == ["恒生指数", "hk.HSI"]
        and lines[9].split()[-1] == "无数据"
    )
    assert lines[11:13] == ["", heading + "恒生指数  历史 OHLC [hk.HSI]" + markets._E]
    assert [line.split() for line in lines[14:17]] == [
        ["日期", "开盘", "最高", "最低", "收盘", "成交额"],
        ["2024-05-06", "100.00", "100.00", "100.00", "100.00", "10.00亿"],
        ["2024-05-07", "101.00", "101.00", "101.00", "101.00", "10.00亿"],
    ]
    assert lines[17] == "  " + "─" * 72
    assert lines[18:] == footer(markets)
    # both data functions got the dates as given
    assert [call[1:3] for call in ohlc.calls] == [("2024-05-01", "2024-05-31")] * 4


@pytest.mark.parametrize(
    "start, end, start_text, end_text",
    [
        (None, None, "2023-02-01", "自动(按标的市场)"),
        ("", "", "2023-02-01", ""),
        ("2024-03-01", "2024-03-29", "2024-03-01", "2024-03-29"),
    ],
)
def test_report_title_window(
    markets, ohlc, report, monkeypatch, start, end, start_text, end_text
):
    asked = []
    monkeypatch.setattr(
        markets, "get_default_start_date", lambda: asked.append(1) or "2023-02-01"
    )
    lines = report(start, end, False, False, False)
    assert lines == title(markets, start_text, end_text) + footer(markets)
    assert asked == ([] if start else [1])


def test_report_without_history_skips_the_details(markets, ohlc, report, monkeypatch):
    def no_details(*args):
        raise AssertionError("details fetched")

    monkeypatch.setattr(markets, "get_market_indices_details", no_details)
    lines = report("2024-05-01", None, no_history=True)
    assert "历史 OHLC" not in "\n".join(lines)
    assert lines[-5:] == footer(markets)
    assert len(ohlc.calls) == 7


def history_days(lines):
    return [line.split()[0] for line in lines if line.startswith("  20")]


@pytest.mark.parametrize(
    "limit, shown",
    [
        (5, list(range(25, 30))),
        (10, list(range(20, 30))),
        (None, list(range(30))),
        (0, list(range(30))),
        (-27, [27, 28, 29]),
    ],
)
def test_report_history_limit(markets, report, monkeypatch, limit, shown):
    table = bars([float(i) for i in range(30)], start="2024-01-01")
    monkeypatch.setattr(
        markets, "get_market_indices_overview", lambda *a: pd.DataFrame()
    )
    monkeypatch.setattr(
        markets,
        "get_market_indices_details",
        lambda *a: {("sh.000001", "上证指数"): table},
    )
    lines = report("2024-01-01", None, history_limit=limit)
    assert history_days(lines) == [table.index[i].strftime("%Y-%m-%d") for i in shown]


def test_report_history_cells(markets, report, monkeypatch):
    table = pd.DataFrame(
        {
            "open": [3.456, "12.5"],
            "high": [5, np.nan],
            "low": [2.675, 1.0],
            "close": [1.0, 2.0],
        },
        index=[pd.Timestamp("2024-05-06"), "2024-05-07 00:00:00"],
    )
    monkeypatch.setattr(
        markets, "get_market_indices_overview", lambda *a: pd.DataFrame()
    )
    monkeypatch.setattr(
        markets, "get_market_indices_details", lambda *a: {("us.DJI", "道琼斯"): table}
    )
    rows = [line.split() for line in report(None, None)[7:10]]
    assert rows == [
        ["日期", "开盘", "最高", "最低", "收盘", "成交额"],
        ["2024-05-06", "3.46", "5.00", "2.67", "1.00", "-"],
        ["2024-05-07", "12.50", "nan", "1.00", "2.00", "-"],
    ]


def test_history_without_price_columns_shows_dashes_and_goes_on(markets, ohlc, report):
    ohlc.answers["sh.000001"] = bars([3005.0, 3013.6], start="2024-06-13")[
        ["close", "volume"]
    ]
    ohlc.answers["sz.399001"] = bars([9300.0, 9350.0], start="2024-06-13")
    lines = report("2024-06-01", "2024-06-14", no_history=False)
    rows = [line.split() for line in lines]
    at = lines.index(
        f"{markets._B}{markets._C}◆ 上证指数  历史 OHLC [sh.000001]{markets._E}"
    )
    assert rows[at + 3 : at + 5] == [
        ["2024-06-13", "-", "-", "-", "3005.00", "10.00亿"],
        ["2024-06-14", "-", "-", "-", "3013.60", "10.00亿"],
    ]
    assert ["2024-06-14", "9350.00", "9350.00", "9350.00", "9350.00", "10.00亿"] in rows
    assert lines[-5:] == footer(markets)


@pytest.mark.parametrize("tty, no_color", [(False, None), (True, "1"), (False, "")])
def test_report_is_plain_text_off_a_terminal_or_with_no_color(
    markets, ohlc, report, monkeypatch, tty, no_color
):
    coloured = report("2024-05-01", "2024-05-31", False, True, False)
    assert any("\x1b[" in line for line in coloured)
    if no_color is not None:
        monkeypatch.setenv("NO_COLOR", no_color)
    plain = Terminal(tty)
    monkeypatch.setattr("sys.stdout", plain)
    markets.print_market_cli_get_any_ohlc(
        "2024-05-01", "2024-05-31", False, True, False
    )
    assert plain.getvalue().split("\n") == [
        re.sub("\x1b\\[[0-9]+m", "", line) for line in coloured
    ]


@pytest.mark.parametrize(
    "details, error, message",
    [
        (
            {("sh.000001", "上证指数"): bars(["abc"])},
            ValueError,
            "could not convert string to float: 'abc'",
        ),
        ({("sh.000001",): bars([1.0])}, ValueError, "not enough values to unpack"),
        (None, AttributeError, "'NoneType' object has no attribute 'items'"),
    ],
)
def test_report_stops_on_a_bad_history_table(
    markets, report, capsys, monkeypatch, details, error, message
):
    monkeypatch.setattr(
        markets, "get_market_indices_overview", lambda *a: pd.DataFrame()
    )
    monkeypatch.setattr(markets, "get_market_indices_details", lambda *a: details)
    with pytest.raises(error, match=message):
        markets.print_market_cli_get_any_ohlc("2024-01-01", None)
    out = capsys.readouterr().out
    assert "大盘指数" in out and "数据来源" not in out


def test_report_switch_truth_is_taken_first(markets, report, capsys):
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError, match="^no truth$"):
        markets.print_market_cli_get_any_ohlc(None, None, NoTruth())
    assert capsys.readouterr().out == ""


def test_table_interrupt_is_not_rendered_again(markets):
    class Interrupting(Rendered):
        def to_string(self, **kwargs):
            self.calls.append(kwargs)
            raise KeyboardInterrupt

    table = Interrupting("")
    with pytest.raises(KeyboardInterrupt):
        markets._cli_print_df_table(table)
    assert len(table.calls) == 1
