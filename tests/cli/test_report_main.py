import pytest


@pytest.fixture
def cli(markets, monkeypatch):
    """Runs main with an argv and answers the printer's call (args, kwargs)."""
    state = {"logging": 0}
    printed = []
    monkeypatch.setattr(
        markets, "print_market_cli_get_any_ohlc", lambda *a, **k: printed.append((a, k))
    )
    monkeypatch.setattr(markets, "get_default_start_date", lambda: "2024-01-01")
    monkeypatch.setattr(
        markets,
        "ensure_tavik_logging",
        lambda: state.__setitem__("logging", state["logging"] + 1),
    )

    def run(*argv):
        monkeypatch.setattr("sys.argv", ["tavik-markets", *argv])
        assert markets.main() is None
        (call,) = printed
        printed.clear()
        return call

    run.state = state
    return run


@pytest.mark.parametrize(
    "argv, start, end, switches, limit",
    [
        ([], "2024-01-01", None, (True, False, False), 10),
        (["--hk"], "2024-01-01", None, (False, True, False), 10),
        (["--global"], "2024-01-01", None, (False, False, True), 10),
        (["--cn", "--hk", "--usa"], "2024-01-01", None, (True, True, True), 10),
        (["2024-06-14"], "2024-05-30", "2024-06-14", (True, False, False), 10),
        (["2024-03-10"], "2024-02-24", "2024-03-10", (True, False, False), 10),
        (
            ["2024-06-14", "-e", "2024-06-30"],
            "2024-05-30",
            "2024-06-14",
            (True, False, False),
            10,
        ),
        (
            ["2024-06-14", "--end-date", "junk"],
            "2024-05-30",
            "2024-06-14",
            (True, False, False),
            10,
        ),
        (
            ["2024-06-14", "-s", "2024-01-02"],
            "2024-01-02",
            "2024-06-14",
            (True, False, False),
            None,
        ),
        (
            ["--start-date", "2024-06-14", "--end-date", "2024-06-14"],
            "2024-06-14",
            "2024-06-14",
            (True, False, False),
            None,
        ),
        (["-s", "not-a-date"], "not-a-date", None, (True, False, False), None),
        (["-s", "", "--usa"], "2024-01-01", None, (False, False, True), 10),
    ],
)
def test_main_window_and_markets(cli, argv, start, end, switches, limit):
    args, kwargs = cli(*argv)
    assert args == (start, end, *switches)
    assert kwargs == {"no_history": False, "history_limit": limit}
    assert cli.state["logging"] == 1


def test_main_no_history(cli):
    assert cli("--no-history", "-s", "2024-01-02")[1] == {
        "no_history": True,
        "history_limit": None,
    }


@pytest.mark.parametrize(
    "argv, message",
    [
        (["-s", "2024-07-01", "2024-06-14"], "--start-date 不能晚于 --end-date"),
        (["--end-date", "2023-12-31"], "--start-date 不能晚于 --end-date"),
        (["2024/06/14"], "日期格式须为 YYYY-MM-DD: time data '2024/06/14'"),
        (["--end-date", ""], "日期格式须为 YYYY-MM-DD: time data ''"),
        (["--bogus"], "unrecognized arguments: --bogus"),
        (
            ["0001-01-05"],
            "日期过早，无法向前推 15 天: 0001-01-05",
        ),  # no day 15 days before it
    ],
)
def test_main_rejects_bad_command_lines(cli, capsys, argv, message):
    with pytest.raises(SystemExit) as exited:
        cli(*argv)
    assert exited.value.code == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert (
        captured.err.startswith("usage: tavik-markets")
        and message in captured.err.splitlines()[-1]
    )


def test_main_help_lists_every_option(cli, capsys):
    with pytest.raises(SystemExit) as exited:
        cli("--help")
    assert exited.value.code == 0 and cli.state["logging"] == 1
    out = capsys.readouterr().out
    for text in [
        "大盘指数行情（基于 tavik.get_any_ohlc，提供实时快照与历史 K 线展示）",
        "[DATE]",
        "--start-date DATE, -s DATE",
        "--end-date DATE, -e DATE",
        "[弃用] 请使用 --usa",
        "仅显示最新日摘要，不打印历史明细",
        "查询日期 YYYY-MM-DD，默认为今天",
    ]:
        assert text in out


def test_main_prints_a_report_from_the_local_store(markets, monkeypatch, capsys):
    """The whole road: command line, printer, data functions and get_index_ohlc
    over daily bars kept in tavik.core's local store."""
    import os

    from tavik import core

    store = os.path.join(core.get_data_dir(), "ohlc")
    os.makedirs(store)
    with open(os.path.join(store, "sh.000001.csv"), "w") as f:
        f.write(
            "Date,open,high,low,close,volume\n"
            "2024-06-12,3000,3010,2990,3005,4.1e11\n"
            "2024-06-13,3005,3030,3000,3028.5,4.3e11\n"
            "2024-06-14,3028,3040,3020,3013.6,3.9e11\n"
        )
    monkeypatch.setattr("sys.argv", ["tavik-markets", "2024-06-14"])
    markets.main()
    out = capsys.readouterr().out
    assert "  大盘指数（get_any_ohlc）  2024-05-30 ~ 2024-06-14" in out
    lines = out.split("\n")
    (summary,) = [line.split() for line in lines if line.startswith("  上证指数 ")]
    assert summary == [
        "上证指数",
        "sh.000001",
        "2024-06-14",
        "3013.60",
        "-0.49%",
        "3900.00亿",
    ]  # 备注 is blank here
    assert "◆ 上证指数  历史 OHLC [sh.000001]" in out
    assert "深证成指" in out and "无数据" in out  # no stored bars for the others
    assert ["2024-06-13", "3005.00", "3030.00", "3000.00", "3028.50", "4300.00亿"] in [
        l.split() for l in lines
    ]


def test_console_script_runs_main(markets):
    import os
    import tomllib
    from importlib.metadata import EntryPoint

    pyproject = os.path.join(
        os.path.dirname(__file__), os.pardir, os.pardir, "pyproject.toml"
    )
    with open(pyproject, "rb") as f:
        target = tomllib.load(f)["project"]["scripts"]["tavik-markets"]
    assert EntryPoint("tavik-markets", target, "console_scripts").load() is markets.main
