import os
import pty
import shlex
import signal
import subprocess
import sys
import textwrap
import time

import pandas as pd
import pytest
from fixtures.script import at_a_module, run_script

# The report as the tavik-markets command runs it (pyproject.toml's entry point).
REPORT = "import sys; from tavik._markets_command import main; sys.exit(main())"


@pytest.fixture
def cli(markets, monkeypatch):
    """Runs main with an argv and answers the printer's call (args, kwargs)."""
    state = {"logging": 0}
    printed = []
    monkeypatch.setattr(
        markets,
        "print_market_cli_get_any_ohlc",
        lambda *a, **k: printed.append((a, k)) or 1,
    )
    monkeypatch.setattr(markets, "get_default_start_date", lambda: "2024-01-01")
    monkeypatch.setattr(
        markets,
        "ensure_tavik_logging",
        lambda: state.__setitem__("logging", state["logging"] + 1),
    )

    def run(*argv):
        monkeypatch.setattr("sys.argv", ["tavik-markets", *argv])
        assert markets.main() == 0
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
        # a year before 1000 keeps its four digits
        (["0999-06-14"], "0999-05-30", "0999-06-14", (True, False, False), 10),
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
        # a start date is checked with or without an end date
        (
            ["-s", "2026-02-30"],
            "日期格式须为 YYYY-MM-DD: day is out of range for month",
        ),
        (["--cn", "-s", "2026-02-30"], "day is out of range for month"),
        (["-s", "2026/02/03", "2026-02-27"], "time data '2026/02/03'"),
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


SH_JUNE = (
    "Date,open,high,low,close,volume\n"
    "2024-06-12,3000,3010,2990,3005,4.1e11\n"
    "2024-06-13,3005,3030,3000,3028.5,4.3e11\n"
    "2024-06-14,3028,3040,3020,3013.6,3.9e11\n"
)


@pytest.fixture
def command(markets, monkeypatch, capsys):
    """Runs main over an argv; answers its return value and the report."""

    def run(*argv):
        monkeypatch.setattr("sys.argv", ["tavik-markets", *argv])
        status = markets.main()
        return status, capsys.readouterr().out

    return run


def summary_of(out, name):
    (row,) = [line.split() for line in out.split("\n") if line.startswith(f"  {name} ")]
    return row


def test_main_prints_a_report_from_the_local_store(store, command):
    """The whole road: command line, printer, data functions and get_index_ohlc
    over daily bars kept in tavik.core's local store."""
    store("sh.000001", SH_JUNE)
    status, out = command("2024-06-14")
    assert "  大盘指数（get_any_ohlc）  2024-05-30 ~ 2024-06-14" in out
    assert summary_of(out, "上证指数") == [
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
        line.split() for line in out.split("\n")
    ]
    assert status == 0


@pytest.mark.parametrize(
    "argv",
    [
        ["2024-06-14"],  # the control: a window of 15 days
        ["-s", "2024-06-14", "2024-06-14"],
        ["-s", "2024-06-14", "-e", "2024-06-14"],
        ["-s", "2024-06-14"],  # today only, the end left to get_index_ohlc
    ],
)
def test_one_day_window_shows_the_change_from_the_session_before(store, command, argv):
    store(
        "sh.000001",
        "Date,open,high,low,close,volume\n"
        "2024-06-13,3005,3030,3000,3028.5,4.3e11\n"
        "2024-06-14,3028,3040,3020,3013.6,3.9e11\n",
    )
    status, out = command("--no-history", *argv)
    assert summary_of(out, "上证指数")[2:5] == ["2024-06-14", "3013.60", "-0.49%"]
    assert status == 0


def test_one_day_window_without_an_earlier_session_shows_no_change(store, command):
    store("sh.000001", SH_JUNE)
    _, out = command("--no-history", "-s", "2024-06-12", "2024-06-12")
    assert summary_of(out, "上证指数")[2:6] == [
        "2024-06-12",
        "3005.00",
        "-",
        "4100.00亿",
    ]


@pytest.mark.parametrize(
    "argv, sh_bars, status",
    [
        (["--cn", "--hk", "--usa", "2024-06-14"], RuntimeError("source down"), 1),
        (["2030-06-14"], SH_JUNE, 1),  # a DATE after the stored days
        (["2023-06-14"], SH_JUNE, 1),  # a DATE before the data starts
        (["--no-history", "2024-06-14"], SH_JUNE, 0),  # one index reported
    ],
)
def test_main_exit_status_tells_whether_any_index_reported(
    markets, monkeypatch, store, command, argv, sh_bars, status
):
    if isinstance(sh_bars, Exception):

        def down(*args, **kwargs):
            raise sh_bars

        monkeypatch.setattr(markets, "get_index_ohlc", down)
    else:
        store("sh.000001", sh_bars)
    assert command(*argv)[0] == status


def test_report_into_a_closed_pipe_ends_quietly(store, tmp_path):
    """`tavik-markets ... | head -1`: the reader leaves while the report is
    still writing (it is longer than a pipe holds)."""
    days = pd.bdate_range("2012-01-02", periods=3000)
    store(
        "sh.000001",
        "Date,open,high,low,close,volume\n"
        + "".join(f"{day:%Y-%m-%d},10,12,9,11,1e9\n" for day in days),
    )
    with open(tmp_path / "stderr", "w+") as stderr:
        report = subprocess.Popen(
            [sys.executable, "-c", REPORT, "-s", "2012-01-02", "2024-06-14"],
            stdout=subprocess.PIPE,
            stderr=stderr,
        )
        head = subprocess.Popen(
            ["head", "-1"], stdin=report.stdout, stdout=subprocess.PIPE
        )
        report.stdout.close()  # head holds the only reading end
        first, _ = head.communicate(timeout=120)
        status = report.wait(timeout=120)
        stderr.seek(0)
        errors = stderr.read()
    assert first == b"\n"  # the report opens with an empty line
    assert "Traceback" not in errors and "BrokenPipe" not in errors, errors
    assert status == 141  # as for a command that SIGPIPE ended: 128 + 13


# The command with its figures stalled: the first run of a test fetches for a
# minute, later ones find no figures at once.
STALLED = """
    import atexit, os, sys, time
    import tavik.markets as markets

    fetching = sys.argv.pop(1)

    def stalled(*args, **kwargs):
        if os.path.exists(fetching):
            raise RuntimeError("source down")
        open(fetching, "w").close()
        time.sleep(60)

    atexit.register(lambda: print("exit handlers ran"))
    markets.get_index_ohlc = stalled
    from tavik._markets_command import main
    sys.exit(main())
    """


def wait_for(path):
    deadline = time.monotonic() + 60
    while not path.exists() and time.monotonic() < deadline:
        time.sleep(0.05)


def test_ctrl_c_mid_report_dies_of_sigint_keeping_what_was_printed(tmp_path):
    """Ctrl-C while the summary's figures are being fetched: the title printed
    before it reaches the file, one line on stderr tells what happened, and
    the process ends as Python ends it for an uncaught KeyboardInterrupt."""
    fetching = tmp_path / "fetching"
    with open(tmp_path / "report", "w+") as out, open(tmp_path / "err", "w+") as err:
        report = subprocess.Popen(
            [
                sys.executable,
                "-c",
                textwrap.dedent(STALLED),
                str(fetching),
                "2024-06-14",
            ],
            stdout=out,
            stderr=err,
        )
        wait_for(fetching)
        report.send_signal(signal.SIGINT)
        status = report.wait(timeout=60)
        out.seek(0)
        err.seek(0)
        printed, told = out.read(), err.read()
    assert status == -signal.SIGINT
    assert "  大盘指数（get_any_ohlc）  2024-05-30 ~ 2024-06-14" in printed
    assert printed.endswith("exit handlers ran\n")
    assert told == "-c: interrupted\n"


def test_ctrl_c_while_the_command_loads_the_module_dies_of_sigint_quietly():
    """The module's import takes a second or more (the outside packages load):
    a Ctrl-C then ends the command as one during the report does."""
    done = run_script(
        at_a_module(
            f"""
        import atexit, os, signal
        atexit.register(lambda: print("exit handlers ran"))
        at_module("efinance.stock.getter", lambda: os.kill(os.getpid(), signal.SIGINT))
        {REPORT}
        """
        ),
        "2024-06-14",
    )
    assert (done.returncode, done.stdout, done.stderr) == (
        -signal.SIGINT,
        "exit handlers ran\n",
        "-c: interrupted\n",
    )


def test_one_ctrl_c_stops_a_shell_loop_over_the_command(tmp_path):
    """A shell goes on with its loop after a command that exited, whatever
    its status; one that SIGINT killed stops it, as Ctrl-C in a terminal
    reaches the shell and the command alike."""
    fetching = tmp_path / "fetching"
    command = tmp_path / "tavik-markets"
    # Started as pip's launchers start a command whose interpreter's path may
    # hold a space, which a "#!" line cannot: sh runs the line that execs the
    # interpreter on the file, where Python reads that line as a string.
    command.write_text(
        f"#!/bin/sh\n'''exec' {shlex.quote(sys.executable)} \"$0\" \"$@\"\n' '''\n"
        + textwrap.dedent(STALLED)
    )
    command.chmod(0o755)
    loop = subprocess.Popen(
        [
            "bash",
            "-c",
            'for d in 2024-06-12 2024-06-13 2024-06-14; do "$0" "$1" "$d";'
            + ' echo "status $?"; done; echo "loop finished"',
            str(command),
            str(fetching),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    wait_for(fetching)
    os.killpg(loop.pid, signal.SIGINT)  # the terminal's whole foreground group
    out, err = loop.communicate(timeout=60)
    assert loop.returncode == -signal.SIGINT
    assert "status" not in out and "loop finished" not in out
    assert err == "tavik-markets: interrupted\n"


def test_main_lets_ctrl_c_reach_its_python_caller(markets, monkeypatch, capsys):
    def interrupted(*args, **kwargs):
        print("title")
        raise KeyboardInterrupt

    monkeypatch.setattr(markets, "print_market_cli_get_any_ohlc", interrupted)
    monkeypatch.setattr("sys.argv", ["tavik-markets", "2024-06-14"])
    with pytest.raises(KeyboardInterrupt):
        markets.main()
    assert capsys.readouterr() == ("title\n", "tavik-markets: interrupted\n")


def in_shell(redirect, *argv, env=None):
    """The report as a shell runs `tavik-markets ARGV REDIRECT`; answers its
    status (not that of a reader after it) with what the shell's stdout and
    stderr got."""
    done = subprocess.run(
        [
            "bash",
            "-c",
            f'"$@" {redirect}; exit ${{PIPESTATUS[0]}}',
            "report",
            sys.executable,
            "-c",
            REPORT,
            *argv,
        ],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
        env=None if env is None else {**os.environ, **env},
    )
    return done.returncode, done.stdout, done.stderr


NOT_WRITTEN = "-c: the report could not be written"
FULL = f"{NOT_WRITTEN} to standard output: [Errno 28] No space left on device\n"


@pytest.mark.parametrize("unbuffered", ["", "1"])
@pytest.mark.parametrize(
    "redirect, argv, status, told",
    [
        (">/dev/full", ["2024-06-14"], 74, FULL),
        (">/dev/full", ["--no-history", "2024-06-14"], 74, FULL),
        (">&-", ["2024-06-14"], 74, f"{NOT_WRITTEN}: standard output is closed\n"),
        ("2>&-", ["2024-06-14"], 74, ""),  # nothing can tell it, the status does
        # the reader of both streams takes one line and leaves
        ("2>&1 | head -1", ["--cn", "--hk", "--usa", "2024-06-14"], 141, ""),
    ],
)
def test_report_that_cannot_be_written_has_its_own_status(
    markets, store, redirect, argv, status, told, unbuffered
):
    # Every A-share index has its bars, so that the one line is all the run
    # has to say, whether the report fails at its first write (stdout
    # unbuffered) or only once the whole report is buffered.
    for code, _ in markets.CLI_MARKET_INDICES["cn"]:
        store(code, SH_JUNE)
    got, out, err = in_shell(redirect, *argv, env={"PYTHONUNBUFFERED": unbuffered})
    assert (got, err) == (status, told)
    if redirect == "2>&-":
        assert "◆ 上证指数  历史 OHLC [sh.000001]" in out  # still written in full


class StdoutFailingAtFlush:
    """A stdout whose first flush fails with `error`."""

    def __init__(self, error):
        self.error = error
        self.written = []

    def write(self, text):
        self.written.append(text)
        return len(text)

    def flush(self):
        error, self.error = self.error, None
        if error:
            raise error


# A code decoded from undecodable bytes (of the command line, of a file name)
# carries a lone surrogate into the error's text.
SURROGATE_ERROR = OSError(5, "cannot write sh.000001\udc80")


@pytest.mark.parametrize("fails_in", ["printer", "flush"])
def test_a_write_error_with_a_lone_surrogate_is_told_escaped(
    markets, monkeypatch, capsys, fails_in
):
    def printer(*args, **kwargs):
        if fails_in == "printer":
            raise SURROGATE_ERROR
        return 1

    monkeypatch.setattr(markets, "print_market_cli_get_any_ohlc", printer)
    monkeypatch.setattr(markets, "ensure_tavik_logging", lambda: None)
    monkeypatch.setattr("sys.argv", ["tavik-markets", "2024-06-14"])
    if fails_in == "flush":
        monkeypatch.setattr("sys.stdout", StdoutFailingAtFlush(SURROGATE_ERROR))
    assert markets.main() == 74
    assert capsys.readouterr().err == (
        "tavik-markets: the report could not be written to standard output: "
        "[Errno 5] cannot write sh.000001\\udc80\n"
    )


@pytest.mark.parametrize(
    "env",
    [
        {"PYTHONIOENCODING": "ascii"},
        {"PYTHONIOENCODING": "latin-1"},
        {"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONIOENCODING": ""},
    ],
)
def test_report_on_a_stdout_without_chinese_writes_question_marks(store, env):
    store("sh.000001", SH_JUNE)
    status, out, err = in_shell("", "--no-history", "2024-06-14", env=env)
    assert status == 0
    assert err.startswith("-c: warning: standard output (")
    assert (
        "cannot encode every character of the report; those are written as '?'" in err
    )
    assert "  ???? sh.000001 2024-06-14 3013.60 -0.49%" in out


def test_report_into_a_pipe_has_no_escape_codes(store):
    store("sh.000001", SH_JUNE)
    done = run_script(REPORT, "2024-06-14")
    assert done.returncode == 0, done.stderr
    assert "◆ 上证指数  历史 OHLC [sh.000001]" in done.stdout
    assert "\x1b" not in done.stdout


def on_a_terminal(argv, env):
    """Runs the report with a pseudo-terminal as its stdout; answers what the
    terminal got."""
    main, child = pty.openpty()
    process = subprocess.Popen(
        [sys.executable, "-c", REPORT, *argv],
        stdout=child,
        stderr=subprocess.DEVNULL,
        env=env,
    )
    os.close(child)
    shown = b""
    while True:
        try:
            chunk = os.read(main, 65536)
        except OSError:  # EIO: the report has ended and closed the terminal
            break
        if not chunk:
            break
        shown += chunk
    os.close(main)
    assert process.wait(timeout=120) == 0
    return shown.decode()


@pytest.mark.parametrize("no_color, coloured", [(None, True), ("", True), ("1", False)])
def test_report_on_a_terminal_is_coloured_unless_no_color(store, no_color, coloured):
    store("sh.000001", SH_JUNE)
    env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    if no_color is not None:
        env["NO_COLOR"] = no_color
    shown = on_a_terminal(["--no-history", "2024-06-14"], env)
    assert "◆ 最新一日摘要" in shown
    assert ("\x1b[1m\x1b[96m◆ 最新一日摘要" in shown) == coloured
    assert ("\x1b" in shown) == coloured


def test_console_script_exits_with_mains_status(markets, monkeypatch):
    import os
    import tomllib
    from importlib.metadata import EntryPoint

    pyproject = os.path.join(
        os.path.dirname(__file__), os.pardir, os.pardir, "pyproject.toml"
    )
    with open(pyproject, "rb") as f:
        target = tomllib.load(f)["project"]["scripts"]["tavik-markets"]
    command = EntryPoint("tavik-markets", target, "console_scripts").load()
    monkeypatch.setattr(markets, "main", lambda: 74)
    assert command() == 74
