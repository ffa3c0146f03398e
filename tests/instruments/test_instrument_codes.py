"""The one reader of Shanghai, Shenzhen and Beijing codes, index codes
between TDX, baostock and akshare spellings, and the rows of the index
tables."""

import pytest
from fixtures.codes import EMPTY, FORMS, invalid, listed, odd, refused


class Text(str):
    pass


READ = [
    *[(code, ("sh", "600000")) for code in listed("sh", "600000")],
    *[(code, ("sh", "510300")) for code in listed("sh", "510300")],
    *[(code, ("sz", "159919")) for code in listed("sz", "159919")],
    *[(code, ("bj", "920001")) for code in listed("bj", "920001")],
    # the index: its digits alone are Shenzhen's 平安银行
    *[(code, ("sh", "000001")) for code in listed("sh", "000001", bare=False)],
    ("000001", ("sz", "000001")),
    # fewer digits filled with leading zeros; blanks around the digits
    ("sh.300", ("sh", "000300")),
    ("1", ("sz", "000001")),
    ("sz. 2594 ", ("sz", "002594")),
    # without an exchange, the one the digits give (mootdx2's ranges, with
    # Beijing's 920 and the whole 3 range Shenzhen's)
    ("430047", ("bj", "430047")),
    ("900901", ("sh", "900901")),
    ("200002", ("sz", "200002")),
    ("310001", ("sz", "310001")),
    ("700001", ("sh", "700001")),
    # 0, 1, 2, 7 and 9 may be Shanghai's or Shenzhen's
    ("sz.000001", ("sz", "000001")),
    ("sz.980017", ("sz", "980017")),
    ("sh.110001", ("sh", "110001")),
]


@pytest.mark.parametrize("code, pair", READ)
def test_every_listed_form_reads_as_the_exchange_and_six_digits(markets, code, pair):
    assert markets._cn_security_code(code) == pair


# On an index road digits written alone name an index: Shanghai's 000 range,
# Shenzhen's 399, Beijing's 899; any other digits and every code naming its
# exchange read as everywhere else.
@pytest.mark.parametrize(
    "code, pair",
    [
        ("000001", ("sh", "000001")),
        (" 300 ", ("sh", "000300")),
        ("000688", ("sh", "000688")),
        ("399001", ("sz", "399001")),
        ("899050", ("bj", "899050")),
        ("600000", ("sh", "600000")),
        ("002594", ("sz", "002594")),
        ("sz.000001", ("sz", "000001")),
        ("000001.SZ", ("sz", "000001")),
    ],
)
def test_an_index_road_reads_digits_alone_as_an_index(markets, code, pair):
    assert markets._cn_security_code(code, index=True) == pair


@pytest.mark.parametrize(
    "code, why",
    [
        *odd("sh", "600000", "sz"),
        *odd("sh", "510300", "bj"),
        ("", EMPTY),
        (" \t", EMPTY),
    ],
)
def test_any_other_code_is_refused_naming_it_and_why(markets, code, why):
    with refused(invalid("stock_code", code, why)):
        markets._cn_security_code(code, "stock_code")


@pytest.mark.parametrize(
    "code, symbol",
    [
        ("sh.510300", "510300"),
        ("159919.SZ", "159919"),
        ("bj.430047", "430047"),
        # mootdx2 takes 000001 for Shenzhen's, 920001 for Shanghai's
        (
            "sh.000001",
            "'sh.000001' is not supported by mootdx2, which reads 000001 as sz.000001",
        ),
        (
            "920001",
            "'920001' is not supported by mootdx2, which reads 920001 as sh.920001",
        ),
        ("sh.-51030", invalid("symbol", "sh.-51030", FORMS)),
    ],
)
def test_mootdx_symbol_is_the_digits_mootdx2_reads_as_the_same_exchange(
    markets, code, symbol
):
    if symbol.isdigit():
        assert markets._mootdx_symbol(code, "symbol") == symbol
    else:
        with refused(symbol):
            markets._mootdx_symbol(code, "symbol")


@pytest.mark.parametrize(
    "code, tdx",
    [
        # in the table
        ("sh.000001", "000001"),
        ("sh.000300", "000300"),
        ("sz.399001", "399001"),
        ("SZ.399006", "399006"),
        ("Sh.000688", "000688"),
        # number trimmed and zero-padded
        ("sz. 399006 ", "399006"),
        ("sh.300", "000300"),
        # every form of the one reader of codes
        ("sh000300", "000300"),
        ("000300.SH", "000300"),
        (" sh.000300", "000300"),
        ("399006", "399006"),  # without an exchange, the one its digits give
        ("000300", None),  # which is Shenzhen's
        # the exchange must match the table's market
        ("sz.000001", None),
        ("sh.399001", None),
        ("bj.000001", None),
        # outside the table, inside the index ranges of each exchange
        ("sh.000010", "000010"),
        ("sz.399673", "399673"),
        ("bj.899050", "899050"),
        ("BJ.899050", "899050"),
        # stocks and funds
        ("sh.600000", None),
        ("sz.300750", None),
        ("bj.430047", None),
        ("sh.510300", None),
        # no code: no index, and no error
        ("", None),
        ("sh.", None),
        ("sh.399001.x", None),
        ("sh.00000１", None),
        ("sh.-00001", None),
    ],
)
def test_mootdx_cn_index_symbol(markets, code, tdx):
    assert markets.mootdx_cn_index_symbol(code) == tdx
    assert markets.mootdx_cn_index_symbol(code=code) == tdx


def test_a_number_of_more_than_six_characters_names_no_index(markets):
    # TDX packs a code into six bytes: 0000010 would be asked as 000001 (上证指数).
    for code in ("sh.0000010", "sh.000300.x"):
        assert markets.mootdx_cn_index_symbol(code) is None
        assert markets.akshare_cn_index_em_symbol(code) is None
    assert (
        markets.mootdx_cn_index_symbol("sh.+1") is None
    )  # "+00001": the sign stays in front


@pytest.mark.parametrize(
    "code, symbol",
    [
        ("sh.000688", "sh000688"),
        ("sz.399006", "sz399006"),
        ("SZ.399006", "sz399006"),
        ("sh.300", "sh000300"),
        ("bj.899050", "bj899050"),
        ("sz.000001", None),
        ("sh.600000", None),
        ("sh000688", "sh000688"),
        ("000688.SH", "sh000688"),
        ("", None),
    ],
)
def test_akshare_cn_index_em_symbol(markets, code, symbol):
    assert markets.akshare_cn_index_em_symbol(code) == symbol


def test_mapping_reads_the_table_at_every_call(markets, monkeypatch):
    # A Shenzhen code in the 000 range is a stock until the table says otherwise.
    assert markets.mootdx_cn_index_symbol("sz.000123") is None
    monkeypatch.setattr(
        markets, "CN_INDICES", markets.CN_INDICES + [("000123", 0, "测试指数", True)]
    )
    assert markets.mootdx_cn_index_symbol("sz.000123") == "000123"
    assert markets.akshare_cn_index_em_symbol("sz.000123") == "sz000123"
    # akshare's answer goes through the module's own index test.
    monkeypatch.setattr(markets, "mootdx_cn_index_symbol", lambda code: None)
    assert markets.akshare_cn_index_em_symbol("sh.000001") is None


def test_a_malformed_table_row_fails_the_mapping(markets, monkeypatch):
    monkeypatch.setattr(markets, "CN_INDICES", [["000001", 1, "上证指数", True]])
    with pytest.raises(
        TypeError,
        match=r"Argument 'row' has incorrect type \(expected tuple, got list\)",
    ):
        markets.mootdx_cn_index_symbol("sh.000001")


@pytest.mark.parametrize(
    "row, parts",
    [
        (("000300", 1, "沪深300"), ("000300", 1, "沪深300", True)),
        (("000300", 1, "沪深300", True), ("000300", 1, "沪深300", True)),
        # three items: six-character fund codes are not indices
        (("510300", 1, "沪深300ETF"), ("510300", 1, "沪深300ETF", False)),
        (("159915", 0, "创业板ETF"), ("159915", 0, "创业板ETF", False)),
        (("588000", 1, "科创50ETF"), ("588000", 1, "科创50ETF", False)),
        (("560010", 1, "ETF"), ("560010", 1, "ETF", False)),
        (("51030", 1, "五位"), ("51030", 1, "五位", True)),
        (("5103000", 1, "七位"), ("5103000", 1, "七位", True)),
        # four items: the flag decides alone
        (("510300", "1", "沪深300ETF", 1), ("510300", 1, "沪深300ETF", True)),
        (("000300", 1, "沪深300", 0), ("000300", 1, "沪深300", False)),
        (("000300", 1, "沪深300", True, "extra"), ("000300", 1, "沪深300", True)),
        # conversions: str() of the code and name, int() of the market
        ((300, 1.0, 5), ("300", 1, "5", True)),
        ((Text("510300"), True, Text("x")), ("510300", 1, "x", False)),
    ],
)
def test_instrument_parts(markets, row, parts):
    result = markets._instrument_parts(row)
    assert result == parts
    assert [type(v) for v in result] == [str, int, str, bool]


@pytest.mark.parametrize(
    "row, error, message",
    [
        (("000300", 1), IndexError, "tuple index out of range"),
        ((), IndexError, "tuple index out of range"),
        (("000300", "SH", "沪深300"), ValueError, "invalid literal for int"),
        (("000300", None, "沪深300", True), TypeError, "int\\(\\) argument must be"),
        (
            ["000300", 1, "沪深300"],
            TypeError,
            r"Argument 'row' has incorrect type \(expected tuple, got list\)",
        ),
        (
            None,
            TypeError,
            r"Argument 'row' has incorrect type \(expected tuple, got NoneType\)",
        ),
    ],
)
def test_instrument_parts_errors(markets, row, error, message):
    with pytest.raises(error, match=message):
        markets._instrument_parts(row)


@pytest.mark.parametrize(
    "function", ["mootdx_cn_index_symbol", "akshare_cn_index_em_symbol"]
)
@pytest.mark.parametrize(
    "value, got", [(None, "NoneType"), (Text("sh.000001"), "Text"), (1, "int")]
)
def test_mapping_takes_exact_text_only(markets, function, value, got):
    name = "code" if function == "mootdx_cn_index_symbol" else "baostock_code"
    with pytest.raises(TypeError) as info:
        getattr(markets, function)(value)
    assert (
        str(info.value)
        == f"Argument '{name}' has incorrect type (expected str, got {got})"
    )


def test_help_texts(markets):
    assert markets.mootdx_cn_index_symbol.__doc__.startswith(
        "若为 A 股主要指数（与 :data:`CN_INDICES` 一致）"
    )
    assert markets.akshare_cn_index_em_symbol.__doc__.endswith("（如 ``sh000688``）。")
    assert (
        markets._instrument_parts.__doc__
        == "解析 (symbol, market, name) 或 (symbol, market, name, is_index)"
    )
