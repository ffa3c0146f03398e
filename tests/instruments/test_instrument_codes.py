"""Index codes between TDX, baostock and akshare spellings, and the rows of
the index tables."""

import pytest


class Text(str):
    pass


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
        ("sh.", "000000"),  # an empty number pads to 000000, inside the sh 000 range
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
        # not an exchange-prefixed code
        ("sh000300", None),
        ("000300", None),
        ("", None),
        (" sh.000300", None),  # the prefix is not trimmed
        ("sh.399001.x", None),  # a second point stays in the number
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
        ("sh000688", None),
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
