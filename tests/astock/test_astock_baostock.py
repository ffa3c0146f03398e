"""The baostock source: the once-per-process login with its exit hook, the
query per stock or index, and the table read row by row through the result
set's real paging. baostock's network calls are replaced on the bound package."""

import json
import logging
import socket
import types

import pandas as pd
import pytest
from baostock.data.resultset import ResultData
from fixtures.outside import bind
from fixtures.script import run_script


def login_result(code="0", msg="success"):
    result = ResultData()
    result.error_code, result.error_msg = code, msg
    return result


def result_set(rows, fields):
    """A result set as the service fills it: rows of text cells."""
    result = ResultData()
    result.error_code = "0"
    result.fields = fields.split(",")
    result.data = rows
    return result


STOCK_ROWS = [
    ["2024-01-02", "9.51", "9.60", "9.40", "9.55", "31232100"],
    ["2024-01-03", "9.55", "9.70", "9.50", "9.66", ""],
]


class FakeBaostock:
    def __init__(self, monkeypatch, markets):
        self.calls = []
        self.logins = []
        self.answer = None
        self.answers = []
        self.logout_error = None
        monkeypatch.setattr(markets.bs, "login", self.login)
        monkeypatch.setattr(markets.bs, "logout", self.logout)
        monkeypatch.setattr(markets.bs, "query_history_k_data_plus", self.query)

    def login(self, *args, **kwargs):
        bind("bs.login", *args, **kwargs)
        self.calls.append(("login", args, kwargs))
        answer = self.logins.pop(0) if self.logins else login_result()
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def logout(self, *args, **kwargs):
        bind("bs.logout", *args, **kwargs)
        self.calls.append(("logout", args, kwargs))
        if self.logout_error:
            raise self.logout_error

    def query(self, *args, **kwargs):
        bind("bs.query_history_k_data_plus", *args, **kwargs)
        self.calls.append(("query", args, list(kwargs.items())))
        answer = self.answers.pop(0) if self.answers else self.answer
        if answer is not None:
            return answer
        return result_set(
            STOCK_ROWS
            if len(args[1].split(",")) == 6
            else [r + ["1.0e9"] for r in STOCK_ROWS],
            args[1],
        )

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def bs(markets, monkeypatch):
    monkeypatch.setattr(markets, "_BS_LOGGED_IN", False)
    hooks = []
    monkeypatch.setattr(markets, "atexit", types.SimpleNamespace(register=hooks.append))
    fake = FakeBaostock(monkeypatch, markets)
    fake.hooks = hooks
    return fake


def test_first_call_logs_in_once_and_registers_the_exit_hook(
    markets, manager, bs, records
):
    table = manager._download_with_baostock("sh.600000", "2024-01-02", "2024-01-31")
    assert bs.calls == [
        ("login", (), {}),
        (
            "query",
            ("sh.600000", "date,open,high,low,close,volume"),
            [
                ("start_date", "2024-01-02"),
                ("end_date", "2024-01-31"),
                ("frequency", "d"),
                ("adjustflag", "2"),
            ],
        ),
    ]
    root = records("root")
    assert [r.getMessage() for r in root] == [
        "baostock login respond error_code: 0",
        "baostock login respond error_msg: success",
    ]
    assert [r.levelno for r in root] == [logging.INFO] * 2
    assert [r.args for r in root] == [("0",), ("success",)]
    assert markets._BS_LOGGED_IN is True
    [hook] = bs.hooks
    assert hook.__name__ == "_tavik_bs_logout"
    # The service's table, untouched: text cells, empty text included.
    assert list(table.columns) == ["date", "open", "high", "low", "close", "volume"]
    assert table.values.tolist() == STOCK_ROWS

    manager._download_with_baostock("sh.600000", "2024-01-02", "2024-01-31")
    assert bs.names() == ["login", "query", "query"]
    assert len(bs.hooks) == 1 and len(records("root")) == 2


@pytest.mark.parametrize(
    "code, fields, flag",
    [
        ("sh.000300", "date,open,high,low,close,volume,amount", "3"),
        ("sz.399006", "date,open,high,low,close,volume,amount", "3"),
        ("sz.000001", "date,open,high,low,close,volume", "2"),
        ("sh.600000", "date,open,high,low,close,volume", "2"),
    ],
)
def test_query_per_index_or_stock(markets, manager, bs, code, fields, flag):
    table = manager._download_with_baostock(code, "2023-12-01", "20240131")
    [query] = [c for c in bs.calls if c[0] == "query"]
    assert query[1] == (code, fields)
    assert query[2] == [
        ("start_date", "2023-12-01"),
        ("end_date", "20240131"),
        ("frequency", "d"),
        ("adjustflag", flag),
    ]
    assert list(table.columns) == fields.split(",")


@pytest.mark.parametrize("code", ["sh.000688", "sh.000680"])
def test_unsupported_indices_are_not_queried(markets, manager, bs, logs, code):
    assert manager._download_with_baostock(code, "2024-01-02", "2024-01-31") is None
    # The first call of the process has logged in all the same.
    assert bs.names() == ["login"]
    assert logs(logging.INFO) == ["baostock skip unsupported index " + code]


def test_the_code_goes_through_rename(markets, manager, bs, monkeypatch):
    monkeypatch.setattr(
        markets.AStock, "rename", staticmethod(lambda code: "sh.000300")
    )
    manager._download_with_baostock("sh.600000", "2024-01-02", "2024-01-31")
    assert bs.calls[-1][1] == ("sh.000300", "date,open,high,low,close,volume,amount")


def test_an_empty_answer_raises_a_no_data_error(markets, manager, bs):
    bs.answer = result_set([], "date,open,high,low,close,volume")
    with pytest.raises(
        RuntimeError, match=r"^baostock returned empty data for sh\.600000$"
    ) as info:
        manager._download_with_baostock("sh.600000", "2024-01-02", "2024-01-31")
    assert markets.is_no_data_error(info.value) is True


def test_a_dropped_session_is_a_failure_and_the_next_call_logs_in_again(
    markets, manager, bs, failure_cache, records
):
    lost = login_result("10002007", "网络接收错误。")  # a result set without rows
    manager._download_with_baostock("sh.600000", "2024-01-02", "2024-01-31")
    assert bs.names() == ["login", "query"]

    # The connection dropped: one new login, one more query, then a failure.
    bs.answers = [lost, lost]
    with pytest.raises(
        RuntimeError,
        match="^baostock query for sh.600000 failed with error_code 10002007: 网络接收错误。$",
    ) as info:
        manager.download(
            "sh.600000", "2024-01-02", "2024-01-31", markets.DownloadProvider.BAOSTOCK
        )
    assert markets.is_no_data_error(info.value) is False
    assert failure_cache.read()["baostock"]["failure_count"] == 1
    assert bs.names()[2:] == ["query", "login", "query"]
    assert records(level=logging.WARNING)[-1].getMessage() == (
        "baostock query for sh.600000 answered error_code 10002007 (网络接收错误。): "
        "logging in again"
    )

    # The service is back: the old session is gone, the new login serves.
    bs.answers = [lost]
    table, provider = manager.download(
        "sh.600000", "2024-01-02", "2024-01-31", markets.DownloadProvider.BAOSTOCK
    )
    assert provider == "baostock" and table.values.tolist() == STOCK_ROWS
    assert bs.names()[5:] == ["query", "login", "query"]
    assert failure_cache.read() == {}
    # Still one login of record for the process, and one exit hook.
    assert markets._BS_LOGGED_IN is True and len(bs.hooks) == 1


@pytest.mark.parametrize(
    "code, msg, no_data, logs_in_again",
    [
        ("10001001", "用户未登陆", False, True),
        ("10002004", "网络接收时连接断开", False, True),
        ("10005001", "系统级别错误", False, False),
        ("10004011", "无效的证券代码", True, False),
        ("10004009", "起始日期大于终止日期，请修改。", True, False),
    ],
)
def test_an_error_before_any_row_fails_with_the_services_code(
    markets, manager, bs, code, msg, no_data, logs_in_again
):
    bs.answers = [login_result(code, msg)] * 2
    markets._BS_LOGGED_IN = True
    with pytest.raises(RuntimeError) as info:
        manager._download_with_baostock("sh.600000", "2024-01-02", "2024-01-31")
    text = str(info.value)
    if no_data:
        assert (
            text
            == f"baostock has no data for sh.600000 as asked (error_code {code}: {msg})"
        )
    else:
        assert (
            text == f"baostock query for sh.600000 failed with error_code {code}: {msg}"
        )
    assert markets.is_no_data_error(info.value) is no_data
    assert bs.names() == (["query", "login", "query"] if logs_in_again else ["query"])


@pytest.mark.parametrize("code, msg", [("10001001", "用户未登录"), (0, "numeric code")])
def test_refused_login_is_tried_again_next_call(
    markets, manager, bs, records, code, msg
):
    bs.logins = [login_result(code, msg)]
    with pytest.raises(RuntimeError, match="^baostock login failed: " + msg + "$"):
        manager._download_with_baostock("sh.600000", "2024-01-02", "2024-01-31")
    assert markets._BS_LOGGED_IN is False and bs.hooks == []
    assert bs.names() == ["login"]
    assert len(records("root")) == 2

    manager._download_with_baostock("sh.600000", "2024-01-02", "2024-01-31")
    assert bs.names() == ["login", "login", "query"]
    assert markets._BS_LOGGED_IN is True and len(bs.hooks) == 1


def test_login_errors_propagate(markets, manager, bs):
    err = ConnectionResetError("peer")
    bs.logins = [err, types.SimpleNamespace(error_code="0")]
    with pytest.raises(ConnectionResetError) as info:
        manager._download_with_baostock("sh.600000", "2024-01-02", "2024-01-31")
    assert info.value is err
    with pytest.raises(AttributeError, match="error_msg"):
        manager._download_with_baostock("sh.600000", "2024-01-02", "2024-01-31")
    assert markets._BS_LOGGED_IN is False and bs.hooks == []


@pytest.mark.parametrize(
    "args, name",
    [
        ((None, "2024-01-02", "2024-01-31"), "code"),
        (("sh.600000", None, "2024-01-31"), "start_date"),
        (("sh.600000", "2024-01-02", 1), "end_date"),
    ],
)
def test_arguments_must_be_text(markets, manager, bs, args, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type"):
        manager._download_with_baostock(*args)
    assert bs.calls == []


def test_exit_hook(markets, manager, bs, records):
    manager._download_with_baostock("sh.600000", "2024-01-02", "2024-01-31")
    [hook] = bs.hooks
    assert hook() is None
    assert bs.names()[-1] == "logout" and markets._BS_LOGGED_IN is False

    markets._BS_LOGGED_IN = True
    bs.logout_error = OSError("socket closed")
    assert hook() is None
    assert markets._BS_LOGGED_IN is False
    [record] = records("root", logging.ERROR)
    assert (
        record.getMessage() == "baostock logout failed"
        and record.exc_info[1] is bs.logout_error
    )

    markets._BS_LOGGED_IN = True
    bs.logout_error = SystemExit(3)
    with pytest.raises(SystemExit):
        hook()
    assert markets._BS_LOGGED_IN is False


def test_the_hook_logs_out_once_at_interpreter_exit():
    code = """
        import json, baostock, tavik.markets as m
        if not hasattr(m, "mootdx_cn_index_symbol"):
            m.mootdx_cn_index_symbol = lambda code: None
        from baostock.data.resultset import ResultData
        ok = ResultData(); ok.error_code = "0"; ok.error_msg = "success"
        def query(*args, **kwargs):
            rows = ResultData(); rows.error_code = "0"; rows.fields = ["date", "close"]; rows.data = [["2024-01-02", "1"]]
            return rows
        baostock.login = lambda: ok
        baostock.query_history_k_data_plus = query
        baostock.logout = lambda: print("logout", m._BS_LOGGED_IN, flush=True)
        manager = m.AStockDownloadFunctionManager()
        for _ in range(2):
            manager._download_with_baostock("sh.600000", "2024-01-02", "2024-01-31")
        print(json.dumps(m._BS_LOGGED_IN), flush=True)
        """
    proc = run_script(code)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.strip().splitlines()
    assert [line for line in lines if line.startswith(("true", "logout"))] == [
        "true",
        "logout True",
    ]


def test_login_and_logout_records_leave_the_root_logger_unconfigured():
    # An application that has configured no logging: the records reach the
    # root logger, which gets no handler from them (pytest's own handlers
    # would hide that, hence a process of its own).
    code = """
        import atexit, json, logging
        root = logging.getLogger()
        root.setLevel(logging.INFO)
        seen = []
        root.addFilter(lambda record: seen.append(record.getMessage()) or True)
        # Registered first, so run last: after the logout hook.
        atexit.register(lambda: print(json.dumps([repr(root.handlers), seen])))

        import baostock, tavik.markets as m
        from baostock.data.resultset import ResultData
        ok = ResultData(); ok.error_code = "0"; ok.error_msg = "success"
        def query(code, fields, **kwargs):
            rows = ResultData(); rows.error_code = "0"; rows.fields = fields.split(",")
            rows.data = [["2024-01-02", "9.5", "9.6", "9.4", "9.55", "1000"]]
            return rows
        def logout():
            raise OSError("socket closed")
        baostock.login = lambda: ok
        baostock.query_history_k_data_plus = query
        baostock.logout = logout
        assert root.handlers == []
        m.AStock(m.DownloadProvider.BAOSTOCK).get_k_data("sh.600000", "2024-01-02", "2024-01-31")
        """
    proc = run_script(code)
    assert proc.returncode == 0, proc.stderr
    handlers, seen = json.loads(proc.stdout.strip().splitlines()[-1])
    assert handlers == "[]"
    assert [m for m in seen if m.startswith("baostock")] == [
        "baostock login respond error_code: 0",
        "baostock login respond error_msg: success",
        "baostock logout failed",
    ]


def test_baostock_source_surface(markets):
    routine = markets.AStockDownloadFunctionManager._download_with_baostock
    assert routine.__annotations__ == {
        "code": "str",
        "start_date": "str",
        "end_date": "str",
        "return": "pd.DataFrame",
    }
    assert (
        routine.__qualname__ == "AStockDownloadFunctionManager._download_with_baostock"
    )


def test_an_answer_of_three_pages_arrives_whole(markets, manager, monkeypatch):
    from fixtures.baostock_wire import BaostockWire

    days = pd.bdate_range("2008-01-02", periods=4005).strftime("%Y-%m-%d")
    rows = [
        [day, "9.50", "9.70", "9.40", f"{9 + i / 10000:.4f}", str(1000 + i)]
        for i, day in enumerate(days)
    ]
    wire = BaostockWire.install(monkeypatch, rows)
    monkeypatch.setattr(markets, "_BS_LOGGED_IN", True)

    table = manager._download_with_baostock("sh.600000", "2008-01-02", "2023-12-29")

    assert wire.pages == [1, 2, 3]
    assert list(table.columns) == ["date", "open", "high", "low", "close", "volume"]
    assert table.values.tolist() == rows


def test_an_answer_broken_off_between_pages_is_refused(markets, manager, monkeypatch):
    from fixtures.baostock_wire import BaostockWire

    rows = [["2008-01-02", "9.50", "9.70", "9.40", "9.60", "1000"]] * 2500
    BaostockWire.install(monkeypatch, rows, errors={2: ("10002007", "网络接收错误。")})
    monkeypatch.setattr(markets, "_BS_LOGGED_IN", True)
    with pytest.raises(
        RuntimeError,
        match="^baostock answer for sh.600000 broke off after 2000 rows: 网络接收错误。$",
    ):
        manager._download_with_baostock("sh.600000", "2008-01-02", "2023-12-29")


# A program that keeps the module's log records and shows them at its exit,
# after the logout hook: the baostock source's download, then the CSI 300
# list from baostock, against the service at the address given.
PRINTS_AROUND_BAOSTOCK = """
    import atexit, json, logging, sys
    import baostock.common.contants as service
    service.BAOSTOCK_SERVER_IP, service.BAOSTOCK_SERVER_PORT = "127.0.0.1", int(sys.argv[1])
    import tavik.markets as m

    kept = []
    handler = logging.Handler()
    handler.emit = lambda record: kept.append(record.getMessage())
    logging.getLogger("tavik.markets").addHandler(handler)
    logging.getLogger("tavik.markets").setLevel(logging.DEBUG)
    atexit.register(lambda: print(json.dumps([r for r in kept if r.startswith("baostock: ")])))
    m._CONSTITUENT_CACHE_DIR = sys.argv[2]
    try:
        bars = m.AStock(m.DownloadProvider.BAOSTOCK).get_k_data("sh.600000", "2024-01-02", "2024-01-31")
        members = m.get_share_indices_list(m.ShareIndices.CSI300)
        print(json.dumps([len(bars), members]))
    except RuntimeError as e:
        print(json.dumps(str(e)))
    """


def test_baostocks_prints_go_to_the_log_not_to_stdout(tmp_path):
    """baostock printed "login success!" (three lines for a failed login) at
    every login and "logout success!" at exit on the program's stdout."""
    from fixtures.baostock_wire import BaostockServer

    rows = [["2024-01-02", "9.51", "9.60", "9.40", "9.55", "31232100"]]
    hs300 = [
        ["2024-06-03", "sh.600000", "浦发银行"],
        ["2024-06-03", "sz.000001", "平安银行"],
    ]
    with BaostockServer(rows, hs300) as service:
        done = run_script(
            PRINTS_AROUND_BAOSTOCK, str(service.address[1]), str(tmp_path)
        )
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    assert done.stdout.splitlines() == [
        json.dumps([1, ["sh.600000", "sz.000001"]]),
        json.dumps(
            [
                "baostock: login success!",
                "baostock: login success!",
                "baostock: logout success!",
            ]
        ),
    ]
    assert service.methods == [
        "login",
        "query_history_k_data_plus",
        "login",
        "query_hs300_stocks",
        "logout",
    ]


def test_a_failed_baostock_login_prints_nothing(tmp_path):
    with socket.create_server(("127.0.0.1", 0)) as closed:
        port = closed.getsockname()[1]  # no one listens once it is closed
    done = run_script(PRINTS_AROUND_BAOSTOCK, str(port), str(tmp_path))
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    failure, logged = [json.loads(line) for line in done.stdout.splitlines()]
    assert failure.startswith("baostock login failed: ")
    # Its three lines: the connection, the error, the failed exchange.
    assert len(logged) == 3
    assert logged[0] == "baostock: 服务器连接失败，请稍后再试。"
    assert logged[2] == "baostock: 接收数据异常，请稍后再试。"


# A program that downloads from the service at the address given, forks (after
# its first download with "after", before any with "before"), lets the child
# download and leave through sys.exit, and downloads once more once the child
# is gone.
FORKS_AROUND_BAOSTOCK = """
    import json, os, sys
    import baostock.common.contants as service
    service.BAOSTOCK_SERVER_IP, service.BAOSTOCK_SERVER_PORT = "127.0.0.1", int(sys.argv[1])
    import tavik.markets as m

    manager = m.AStockDownloadFunctionManager()
    def bars():
        table = manager._download_with_baostock("sh.600000", "2024-01-02", "2024-01-31")
        return table.values.tolist()

    if sys.argv[2] == "after":
        bars()
    pid = os.fork()
    if pid == 0:
        print(json.dumps(["child", bars()]), flush=True)
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    print(json.dumps(["parent", bars(), os.waitstatus_to_exitcode(status)]), flush=True)
    """


@pytest.mark.parametrize(
    "fork, connections",
    [
        # The parent's connection carries only the parent's requests: the
        # child logs in on its own, and logs out there, at its own exit.
        (
            "after",
            [
                [
                    "login",
                    "query_history_k_data_plus",
                    "query_history_k_data_plus",
                    "logout",
                ],
                ["login", "query_history_k_data_plus", "logout"],
            ],
        ),
        # Nothing inherited: each process logs in and out on its own.
        (
            "before",
            [
                ["login", "query_history_k_data_plus", "logout"],
                ["login", "query_history_k_data_plus", "logout"],
            ],
        ),
    ],
)
def test_a_forked_child_logs_in_on_a_connection_of_its_own(fork, connections):
    from fixtures.baostock_wire import BaostockServer

    rows = [["2024-01-02", "9.51", "9.60", "9.40", "9.55", "31232100"]]
    with BaostockServer(rows) as service:
        # numpy's math library runs threads of its own from the import on;
        # Python warns of them at every fork.
        done = run_script(
            FORKS_AROUND_BAOSTOCK,
            str(service.address[1]),
            fork,
            flags=("-W", "ignore:This process:DeprecationWarning"),
        )
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    assert [json.loads(line) for line in done.stdout.splitlines()] == [
        ["child", rows],
        ["parent", rows, 0],
    ]
    assert service.connections == connections
