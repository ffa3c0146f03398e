"""The akshare source: A-share index lists and the Stock Connect list, cached
in /tmp (a folder of each test's own here) as akshare's whole table, and the
exchange prefixing of bare codes."""

import os

import pandas as pd
import pytest
from fixtures.constituent_fakes import cons_table, hk_table, store_cache
from fixtures.foreign import KINDS, refused

# Column writes on akshare's fresh tables must not look like chained assignment to pandas.
pytestmark = pytest.mark.filterwarnings("error::FutureWarning")

STAR50 = ["688981", "688041", "688111"]


def test_star50_download_then_cache(markets, tmp_cache, fake_ak, root_logs):
    fake_ak.tables["000688"] = cons_table(STAR50)
    path = tmp_cache.akshare("star50")

    first = markets.get_share_indices_list_by_akshare(markets.ShareIndices.STAR50)

    assert first == ["sh.688981", "sh.688041", "sh.688111"]
    assert fake_ak.calls == [("index_stock_cons", "000688")]
    written = pd.read_csv(path)
    assert list(written.columns) == ["品种代码", "品种名称", "纳入日期"]
    assert os.stat(path).st_mode & 0o777 == 0o600

    # Read back from the file the codes are numbers; they come back padded.
    fake_ak.calls.clear()
    assert markets.get_share_indices_list(markets.ShareIndices.STAR50) == first
    assert fake_ak.calls == []
    assert root_logs()[-2:] == [
        "共处理 3 个股票代码，生成 3 个带前缀的股票代码",
        "前10个股票代码：['sh.688981', 'sh.688041', 'sh.688111']",
    ]


@pytest.mark.parametrize(
    "member, codes, listed",
    [
        ("STAR50", STAR50, ["sh.688981", "sh.688041", "sh.688111"]),
        ("HKG", ["00700", "09988"], ["hk.00700", "hk.09988"]),
    ],
)
def test_an_empty_answer_is_not_cached(
    markets, tmp_cache, fake_ak, member, codes, listed
):
    def answer(codes):
        if member == "HKG":
            fake_ak.hk_tables = [hk_table(codes)]
        else:
            fake_ak.tables["000688"] = cons_table(codes)

    # A hiccup of the service: the right columns and no rows.
    answer([])
    indices = markets.ShareIndices[member]
    assert markets.get_share_indices_list(indices) == []
    assert not os.path.exists(tmp_cache.akshare(member.lower()))

    answer(codes)
    assert markets.get_share_indices_list(indices) == listed
    assert markets.get_share_indices_list(indices) == listed
    assert len(fake_ak.calls) == 2


def test_cached_shenzhen_codes_keep_leading_zeros(markets, tmp_cache, fake_ak):
    store_cache(
        tmp_cache.akshare("szext"),
        "品种代码,品种名称\n000001,平安银行\n300750,宁德时代\n",
        "SZEXT",
        "akshare",
    )
    assert markets.get_share_indices_list(markets.ShareIndices.SZEXT) == [
        "sz.000001",
        "sz.300750",
    ]
    assert fake_ak.calls == []


@pytest.mark.parametrize(
    "member, symbol", [("SZ300", "399012"), ("SZCOMPREHENSIVE", "399102")]
)
def test_members_expecting_the_short_code_column_read_their_cache(
    markets, tmp_cache, fake_ak, member, symbol
):
    # akshare names the column 品种代码; the download falls back to it, and
    # the cache read falls back the same way instead of downloading again.
    fake_ak.tables[symbol] = cons_table(["300750", "300059"])
    indices = markets.ShareIndices[member]
    for _ in range(2):
        assert markets.get_share_indices_list_by_akshare(indices) == [
            "sz.300750",
            "sz.300059",
        ]
    assert fake_ak.calls == [("index_stock_cons", symbol)]


@pytest.mark.parametrize(
    "member, content, expected",
    [
        # The expected column comes before any fallback name.
        ("SZ300", "品种代码,代码\n1,300750\n", ["sz.300750"]),
        # A file holding only a fallback name is read through it.
        ("STAR50", "序号,股票代码\n1,688981\n", ["sh.688981"]),
        ("SZCOMPREHENSIVE", "symbol\n000001\n", ["sz.000001"]),
        # No known name: the list is downloaded again.
        ("STAR50", "序号,证券代码\n1,688111\n", ["sh.688041"]),
    ],
    ids=["expected-first", "fallback", "last-fallback", "none"],
)
def test_cache_files_are_read_by_the_downloads_column_choice(
    markets, tmp_cache, fake_ak, member, content, expected
):
    fake_ak.tables = {"000688": cons_table(["688041"]), "399102": cons_table([])}
    store_cache(tmp_cache.akshare(member.lower()), content, member, "akshare")
    indices = markets.ShareIndices[member]
    assert markets.get_share_indices_list_by_akshare(indices) == expected
    assert len(fake_ak.calls) == (1 if "证券代码" in content else 0)


@pytest.mark.parametrize(
    "table, codes, label",
    [
        (
            pd.DataFrame({"序号": [1, 2], "证券代码": ["300750", "000001"]}),
            ["300750", "000001"],
            "证券代码",
        ),
        (pd.DataFrame({"证券代码": ["300750"]}), ["300750"], "证券代码"),
    ],
    ids=["second-of-two", "only-column"],
)
def test_unknown_code_column(
    markets, tmp_cache, fake_ak, root_logs, table, codes, label
):
    fake_ak.tables["399673"] = table
    got = markets._fetch_akshare_data(
        fake_ak,
        markets.ShareIndices.SZEXT50,
        "399673",
        tmp_cache.akshare("szext50"),
        "品种代码",
    )
    assert got == codes
    assert f"未找到预期的列名，使用第一列: {label}" in root_logs()


def test_unknown_column_label_that_is_not_text(markets, tmp_cache, fake_ak):
    fake_ak.tables["399673"] = pd.DataFrame({0: [1], 1: ["600000"]})
    with pytest.raises(TypeError, match="column_name"):
        markets._fetch_akshare_data(
            fake_ak,
            markets.ShareIndices.SZEXT50,
            "399673",
            tmp_cache.akshare("szext50"),
            "品种代码",
        )
    assert not os.path.exists(tmp_cache.akshare("szext50"))


def test_baostock_member_has_no_akshare_symbol(markets, tmp_cache, fake_ak):
    with pytest.raises(TypeError, match="symbol"):
        markets.get_share_indices_list_by_akshare(markets.ShareIndices.SZ50)
    assert fake_ak.calls == []


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda m, ak: m._fetch_akshare_data(
                ak, m.ShareIndices.STAR, "000680", None, "品种代码"
            ),
            r"Argument 'filename' has incorrect type \(expected str, got NoneType\)",
        ),
        (
            lambda m, ak: m._get_hkg_codes(filename=b"/tmp/x.csv"),
            r"Argument 'filename' has incorrect type \(expected str, got bytes\)",
        ),
        (
            lambda m, ak: m._add_stock_prefix(("600519",)),
            r"Argument 'codes' has incorrect type \(expected list, got tuple\)",
        ),
    ],
)
def test_text_and_list_parameters(markets, fake_ak, root_logs, call, message):
    with pytest.raises(TypeError, match=message):
        call(markets, fake_ak)
    assert fake_ak.calls == [] and root_logs() == []


def test_stock_connect_download_then_cache(markets, tmp_cache, fake_ak):
    fake_ak.hk_tables = [hk_table(["700", "09988", "00005"])]
    path = tmp_cache.akshare("hkg")

    first = markets.get_share_indices_list(markets.ShareIndices.HKG)

    assert first == ["hk.00700", "hk.09988", "hk.00005"]
    with open(path, encoding="utf-8") as f:
        assert f.read().splitlines()[1] == "1,00700,港股0"
    fake_ak.calls.clear()
    assert markets.get_share_indices_list(markets.ShareIndices.HKG) == first
    assert fake_ak.calls == []


@pytest.mark.parametrize(
    "content, expected, downloads",
    [
        ("序号,代码,名称\n1,00700,腾讯控股\n2,09988,阿里巴巴\n", ["00700", "09988"], 0),
        ("1,700,腾讯控股\n2,9988,阿里巴巴\n", ["00001"], 1),  # no header line
        ("", ["00001"], 1),  # pandas cannot read it
        ("code\n700\n", ["00001"], 1),  # one column, no 代码
    ],
    ids=["as written", "headerless", "empty", "one-column"],
)
def test_stock_connect_cache_files(
    markets, tmp_cache, fake_ak, content, expected, downloads
):
    path = tmp_cache.akshare("hkg")
    store_cache(path, content, "HKG", "akshare")
    fake_ak.hk_tables = [hk_table(["1"])]

    assert markets._get_hkg_codes(path) == expected
    assert len(fake_ak.calls) == downloads
    with open(path, encoding="utf-8") as f:
        assert (f.read() == content) == (downloads == 0)


def test_stock_connect_failed_download_inside_cache_check_is_retried_once(
    markets, tmp_cache, fake_ak
):
    path = tmp_cache.akshare("hkg")
    with open(path, "w", encoding="utf-8") as f:
        f.write("code\n700\n")
    fake_ak.hk_tables = [ConnectionError("reset"), hk_table(["00700"])]
    assert markets._get_hkg_codes(path) == ["00700"]

    fake_ak.hk_tables = [ConnectionError("down")]
    os.remove(path)
    with pytest.raises(ConnectionError, match="^down$"):
        markets._get_hkg_codes(path)


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize(
    "member, answer",
    [("STAR50", ["sh.688001"]), ("HKG", ["hk.00700"])],
)
def test_a_planted_cache_file_is_neither_served_nor_replaced(
    markets, tmp_cache, fake_ak, plant, caplog, member, answer, kind
):
    path = tmp_cache.akshare(member.lower())
    plant(path, kind, content="品种代码,代码\n000001,000001\n")
    before = os.lstat(path)
    fake_ak.tables["000688"] = cons_table(["688001"])
    fake_ak.hk_tables = [hk_table(["00700"])]

    # The list is downloaded and answered, never the planted one, and nothing
    # is written over what stands there.
    for _ in range(2):
        assert markets.get_share_indices_list(markets.ShareIndices[member]) == answer
    assert len(fake_ak.calls) == 2
    after = os.lstat(path)
    assert (after.st_ino, after.st_mode, after.st_uid) == (
        before.st_ino,
        before.st_mode,
        before.st_uid,
    )
    assert os.listdir(tmp_cache.directory) == [os.path.basename(path)]
    assert [r.getMessage() for r in caplog.records if r.levelname == "WARNING"] == [
        refused(path, kind)
    ]


def test_add_stock_prefix(markets, root_logs):
    codes = ["600519", "000001", "1", "00700", "abc", "399006", "400000"]
    assert markets._add_stock_prefix(codes) == [
        "sh.600519",
        "sz.000001",
        "sz.000001",
        "hk.00700",
        "sz.000abc",
        "sz.399006",
        "sh.400000",
    ]
    assert root_logs()[0] == "共处理 7 个股票代码，生成 7 个带前缀的股票代码"

    assert markets._add_stock_prefix(codes=[]) == []
    assert root_logs()[2:] == [
        "共处理 0 个股票代码，生成 0 个带前缀的股票代码",
        "前10个股票代码：[]",
    ]

    many = [str(600000 + i) for i in range(12)]
    markets._add_stock_prefix(many)
    assert root_logs()[-1] == "前10个股票代码：" + str(["sh." + c for c in many[:10]])
