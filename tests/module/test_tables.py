"""The module's tables, enumerations, provider interfaces and the no-data
classifier."""

import inspect

import pytest


def test_cn_index_tables(markets):
    main = markets.MOOTDX_A_MAIN
    assert markets.MOOTDX_CN_ETF is main
    assert [row[0] for row in main] == [
        "000001",
        "399001",
        "399006",
        "000688",
        "000300",
        "000905",
        "000852",
        "000016",
        "000680",
    ]
    assert all(type(row) is tuple and len(row) == 4 and row[3] is True for row in main)
    assert [row[1] for row in main if row[0].startswith("399")] == [0, 0]
    assert all(row[1] == 1 for row in main if not row[0].startswith("399"))
    cn = markets.CN_INDICES
    assert len(cn) == 11 and cn[:9] == main and cn[9:] == markets.CN_INDICES_EXTRA
    assert cn[9] == cn[4] == ("000300", 1, "沪深300", True)
    assert next(i for i, row in enumerate(cn) if row[0] == "000300") == 4


def test_cn_indices_is_a_separate_list(markets):
    main = markets.MOOTDX_A_MAIN
    main.append(("999999", 1, "x", True))
    try:
        assert markets.MOOTDX_CN_ETF[-1][0] == "999999"
        assert len(markets.CN_INDICES) == 11
    finally:
        main.pop()


def test_market_index(markets):
    MarketIndex = markets.MarketIndex
    assert [m.name for m in MarketIndex] == [
        "SH",
        "SZ",
        "CYB",
        "KC50",
        "KCZZ",
        "HS300",
        "ZZ500",
        "HSI",
        "HSTECH",
        "SP500",
        "NASDAQ",
        "DJI",
    ]
    assert MarketIndex.HSTECH.value == "恒生科技指数"
    assert (
        MarketIndex("道琼斯") is MarketIndex.DJI and MarketIndex["SH"] is MarketIndex.SH
    )
    assert MarketIndex.__doc__.startswith("大盘/核心指数枚举。")
    assert MarketIndex.__module__ == "tavik.markets"
    codes = markets._MARKET_INDEX_CODE
    assert len(codes) == 12 and list(codes) == list(MarketIndex) and "SH" not in codes
    assert (
        codes[MarketIndex.NASDAQ] == "us.QQQ" and codes[MarketIndex.KCZZ] == "sh.000680"
    )
    # The report table repeats the first nine codes in the enumeration's order.
    report_rows = markets.CLI_MARKET_INDICES["cn"] + markets.CLI_MARKET_INDICES["hk"]
    assert report_rows == [(codes[m], m.value) for m in list(MarketIndex)[:9]]


def test_global_tables_and_request_settings(markets):
    names = ["标普500", "纳斯达克", "道琼斯"]
    for table in (markets.US_INDICES_YF, markets.US_INDICES_TX, markets.US_ETF_PROXIES):
        assert [name for _, name in table] == names
    assert [m.value for m in list(markets.MarketIndex)[-3:]] == names
    assert [code for code, _ in markets.GLOBAL_INDICES] == [
        "HSI.HK",
        "HSTECH.HK",
        "^GSPC",
        "^IXIC",
        "^DJI",
    ]
    assert list(markets._EM_HEADERS) == ["User-Agent", "Referer"]
    referer = markets._EM_HEADERS["Referer"]
    assert referer.startswith("https://") and "/" not in referer[len("https://") :]
    assert type(markets._EM_TIMEOUT) is int and markets._EM_TIMEOUT == 15
    assert markets._EM_KLINE_URL.startswith("https://")
    assert markets._EM_KLINE_URL.endswith("/api/qt/stock/kline/get")


def test_report_constants(markets):
    colours = [
        markets._B,
        markets._R,
        markets._G,
        markets._Y,
        markets._C,
        markets._D,
        markets._E,
    ]
    assert [c[1:] for c in colours] == [
        "[1m",
        "[91m",
        "[92m",
        "[93m",
        "[96m",
        "[2m",
        "[0m",
    ]
    assert all(c[0] == "\x1b" for c in colours)
    table = markets.CLI_MARKET_INDICES
    assert list(table) == ["cn", "hk", "usa"]
    assert [len(rows) for rows in table.values()] == [7, 2, 3]
    assert table["usa"] == [
        ("us.GSPC", "标普500"),
        ("us.IXIC", "纳斯达克"),
        ("us.DJI", "道琼斯"),
    ]


def test_constituent_tables(markets):
    S = markets.ShareIndices
    assert (
        next(m.name for m in S) == "SZ50"
        and [m.name for m in S][-1] == "HKG"
        and len(S) == 14
    )
    assert S("港股通") is S.HKG and S.CSI300.value == "沪深300"
    config = markets.INDICES_CONFIG
    assert list(config) == list(S)[:11] + [S.SZ300, S.SZCOMPREHENSIVE, S.HKG]
    assert config[S.HKG] == ("akshare", None) and config[S.CSI500] == ("baostock", None)
    assert config[S.SZMS] == ("akshare", "000046") and config[S.STAR50] == (
        "akshare",
        "000688",
    )
    assert "SZ50" not in config
    queries = markets.BAOSTOCK_QUERY_METHODS
    assert set(queries) == {
        m for m, (source, _) in config.items() if source == "baostock"
    }
    assert queries[S.SZ50] == "query_sz50_stocks" and S.STAR50 not in queries
    mark = markets.StockMarkType
    assert [m.name for m in mark] == ["A_STOCK", "US_STOCK"]
    assert mark("US") is mark.US_STOCK and mark.A_STOCK.value == "CHINA"
    assert markets.MA_Type.EMA is not None


INTERFACES = [
    ("MarketIndexProvider", "get_indices", "大盘指数数据提供者", "(self) -> 'Any'"),
    ("SectorProvider", "get_sectors", "行业板块数据提供者", "(self) -> 'Any'"),
    ("LimitCountProvider", "get_limit_counts", "涨跌停统计提供者", "(self) -> 'dict'"),
    ("MarginProvider", "get_margin", "两融余额数据提供者", "(self) -> 'dict'"),
    (
        "IndexHistoryProvider",
        "get_history",
        "指数历史行情提供者",
        "(self, days: 'int' = 10) -> 'dict[str, Any]'",
    ),
    (
        "MarketBreadthProvider",
        "get_breadth",
        "市场宽度数据提供者（仅 A 股）",
        "(self, days: 'int' = 5) -> 'Any'",
    ),
]


@pytest.mark.parametrize("name, operation, first_line, signature", INTERFACES)
def test_provider_interfaces(markets, name, operation, first_line, signature):
    import abc

    iface = getattr(markets, name)
    assert iface.__bases__ == (abc.ABC,) and type(iface) is abc.ABCMeta
    assert iface.__doc__.splitlines()[0] == first_line
    assert iface.__abstractmethods__ == frozenset({operation})
    op = getattr(iface, operation)
    assert op.__doc__ is None and str(inspect.signature(op)) == signature
    with pytest.raises(TypeError, match=f"Can't instantiate abstract class {name}"):
        iface()
    missing = type("Missing", (iface,), {})
    with pytest.raises(TypeError, match="Can't instantiate abstract class Missing"):
        missing()
    concrete = type("Concrete", (iface,), {operation: lambda self, *a: "answer"})()
    assert isinstance(concrete, iface)
    # The interface's own operation does nothing and answers None.
    assert op(concrete) is None


def test_days_is_an_integer_parameter(markets):
    provider = type(
        "P",
        (markets.IndexHistoryProvider,),
        {"get_history": lambda self, days=10: days},
    )()
    op = markets.IndexHistoryProvider.get_history
    assert op(provider, 3.9) is None and op(provider, days=True) is None
    with pytest.raises(
        TypeError,
        match=r"^Argument 'days' has incorrect type \(expected int, got str\)$",
    ):
        op(provider, "3")
    with pytest.raises(
        TypeError,
        match=r"^Argument 'days' has incorrect type \(expected int, got NoneType\)$",
    ):
        markets.MarketBreadthProvider.get_breadth(provider, None)


class KeyErrorish(Exception):
    pass


@pytest.mark.parametrize(
    "err, expected",
    [
        (None, True),
        (ValueError("EMPTY DATAFRAME"), True),
        (ValueError("NO DATA for 600000"), True),
        (RuntimeError("NO_DATA: AAPL has no rows"), True),
        (RuntimeError("request for 20240404 failed"), True),
        (KeyError("close"), False),
        (RuntimeError("KeyError: 'close'"), True),
        (RuntimeError("该股票已退市"), True),
        (RuntimeError("暂无数据"), True),
        (RuntimeError("代码不存在"), True),
        (
            ConnectionError(
                "('Connection aborted.', RemoteDisconnected('Remote end closed connection without response'))"
            ),
            True,
        ),
        (TimeoutError("read timed out"), False),
        (RuntimeError("Max retries exceeded with url"), False),
        (RuntimeError(""), False),
        ("not supported", True),
        ("Symbol possibly delisted", True),
        (IndexError("list index out of range"), False),
        (42, False),
    ],
)
def test_no_data_classification(markets, err, expected):
    assert markets.is_no_data_error(err) is expected


def test_no_data_classification_surface(markets):
    f = markets.is_no_data_error
    assert f.__annotations__ == {"err": "Union[str, Exception, None]", "return": "bool"}
    assert f.__doc__.startswith(
        "检查异常是否属于正常的'标的不存在/无数据/上游拒连空标的/字段解析空'而非数据源宕机或系统整体故障。"
    )
    assert f(err="empty") is True

    class Unprintable(Exception):
        def __str__(self):
            raise OSError("no text")

    with pytest.raises(OSError, match="no text"):
        f(Unprintable())
