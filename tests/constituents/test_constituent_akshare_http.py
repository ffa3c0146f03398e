"""The akshare constituent source through the real akshare, with only its
HTTP answered: Sina's paged constituent pages of an A-share index (HTML in
gb2312) and EastMoney's Stock Connect list.

EastMoney's list carries two fields beyond those asked for: akshare names 34
columns for the 32 fields of its query."""

import json

import pandas as pd
import pytest
from fixtures.canned_http import HTTP, query, text
from fixtures.script import run_script

# Column writes on the packages' own frames must not look like chained
# assignment to pandas.
pytestmark = pytest.mark.filterwarnings("error::FutureWarning")

SINA = "https://vip.stock.finance.sina.com.cn/corp"


def test_a_share_index_pages(markets, canned_http, tmp_cache):
    first = text("sina_index_cons_399011_page1.html").encode("gb2312")
    # The first page tells the number of pages; then every page is read.
    canned_http.get(
        f"{SINA}/go.php/vII_NewestComponent/indexid/399011.phtml", body=first
    )
    canned_http.get(
        f"{SINA}/view/vII_NewestComponent.php",
        body=first,
        match=query(page="1", indexid="399011"),
    )
    canned_http.get(
        f"{SINA}/view/vII_NewestComponent.php",
        body=text("sina_index_cons_399011_page2.html").encode("gb2312"),
        match=query(page="2", indexid="399011"),
    )

    codes = markets.get_share_indices_list(markets.ShareIndices.SZ1000)

    assert codes == ["sz.000001", "sz.000002", "sz.000063", "sz.300750", "sz.301269"]
    cached = pd.read_csv(tmp_cache.akshare("sz1000"), dtype=str)
    assert cached["品种名称"].tolist() == [
        "平安银行",
        "万 科Ａ",
        "中兴通讯",
        "宁德时代",
        "华大九天",
    ]


def test_stock_connect_list(markets, canned_http, tmp_cache):
    canned_http.get(
        "https://33.push2.eastmoney.com/api/qt/clist/get",
        body=text("eastmoney_hk_connect_components.json"),
        match=query(fs="b:DLMK0146,b:DLMK0144", pn="1"),
    )

    codes = markets.get_share_indices_list(markets.ShareIndices.HKG)

    # akshare orders the list by the day's change, highest first.
    assert codes == ["hk.09988", "hk.00005", "hk.00700"]
    cached = pd.read_csv(tmp_cache.akshare("hkg"), dtype=str)
    assert cached["名称"].tolist() == ["阿里巴巴-W", "汇丰控股", "腾讯控股"]


def test_stock_connect_list_leaves_no_bar_thread_or_start_method(tmp_path):
    """akshare draws a tqdm bar for the list's pages: on stderr, with tqdm's
    monitor thread left running and multiprocessing's start method fixed by
    tqdm's lock, so that the program's own set_start_method failed."""
    done = run_script(
        """
        import json, multiprocessing, re, sys, threading
        import responses
        import tavik.markets as markets

        markets._CONSTITUENT_CACHE_DIR = sys.argv[1]
        with responses.RequestsMock() as mock:
            mock.get(re.compile(r"https://33\\.push2\\.eastmoney\\.com/api/qt/clist/get.*"),
                     body=open(sys.argv[2], encoding="utf-8").read())
            codes = markets.get_share_indices_list(markets.ShareIndices.HKG)
        threads = [t.name for t in threading.enumerate()]
        multiprocessing.set_start_method("spawn")
        print(json.dumps([codes, threads, multiprocessing.get_start_method()]))
        """,
        str(tmp_path),
        str(HTTP / "eastmoney_hk_connect_components.json"),
    )
    assert (done.returncode, done.stderr) == (0, "")
    assert json.loads(done.stdout) == [
        ["hk.09988", "hk.00005", "hk.00700"],
        ["MainThread"],
        "spawn",
    ]
