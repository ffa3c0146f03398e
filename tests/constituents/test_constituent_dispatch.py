"""get_share_indices_list hands a member to its source; the baostock source
downloads SSE 50 / CSI 300 / CSI 500 lists once and reads them from /tmp (a
folder of each test's own here) after."""

import os
import stat

import pytest
from fixtures.constituent_fakes import ResultSet

ROWS = [
    ["2024-06-03", "sh.600000", "浦发银行"],
    ["2024-06-03", "sz.000001", "平安银行"],
    ["2024-06-03", "sh.688981", "中芯国际"],
]
# The SSE 50 lists Shanghai's codes only.
SHANGHAI_ROWS = [row for row in ROWS if row[1].startswith("sh.")]


@pytest.mark.parametrize(
    "member, query, rows",
    [
        ("SZ50", "query_sz50_stocks", SHANGHAI_ROWS),
        ("CSI300", "query_hs300_stocks", ROWS),
        ("CSI500", "query_zz500_stocks", ROWS),
    ],
)
def test_baostock_download_then_cache(markets, tmp_cache, fake_bs, member, query, rows):
    fake_bs.results[query] = ResultSet(rows)
    path = tmp_cache.baostock(member.lower())

    first = markets.get_share_indices_list(markets.ShareIndices[member])

    codes = [row[1] for row in rows]
    assert first == codes
    assert [c[0] for c in fake_bs.calls] == ["login", query]
    assert fake_bs.calls[0][1:] == ((), {})
    with open(path, encoding="utf-8") as f:
        assert f.read().splitlines() == ["code", *codes]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600

    fake_bs.calls.clear()
    assert markets.get_share_indices_list(markets.ShareIndices[member]) == first
    assert fake_bs.calls == []


def test_dispatch_hands_akshare_members_on(markets, monkeypatch):
    seen = []
    answer = ["sh.688001"]
    monkeypatch.setattr(
        markets,
        "get_share_indices_list_by_akshare",
        lambda indices: seen.append(indices) or answer,
    )
    assert markets.get_share_indices_list(indices=markets.ShareIndices.STAR50) is answer
    assert seen == [markets.ShareIndices.STAR50]


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda m: m.get_share_indices_list("SZ50"), "不支持的指数类型: SZ50"),
        (lambda m: m.get_share_indices_list("上证50"), "不支持的指数类型: 上证50"),
        (
            lambda m: m.get_share_indices_list_by_baostock(m.ShareIndices.STAR50),
            "不支持的baostock指数类型: ShareIndices.STAR50",
        ),
    ],
)
def test_unsupported_members(markets, fake_bs, call, text):
    with pytest.raises(ValueError) as info:
        call(markets)
    assert str(info.value) == text
    assert fake_bs.calls == []


def test_unknown_source(markets, monkeypatch):
    config = dict(markets.INDICES_CONFIG)
    config[markets.ShareIndices.SZ50] = ("tushare", None)
    monkeypatch.setattr(markets, "INDICES_CONFIG", config)
    with pytest.raises(ValueError, match="^不支持的指数提供商: tushare$"):
        markets.get_share_indices_list(markets.ShareIndices.SZ50)


def test_login_refused(markets, tmp_cache, fake_bs):
    fake_bs.login_code, fake_bs.login_msg = "10001001", "用户未登录"
    with pytest.raises(ConnectionError) as info:
        markets.get_share_indices_list(markets.ShareIndices.CSI300)
    assert (
        str(info.value) == "baostock登录失败，错误代码: 10001001, 错误信息: 用户未登录"
    )
    assert not os.path.exists(tmp_cache.baostock("csi300"))


@pytest.mark.parametrize(
    "result, expected, next_calls",
    [
        (ResultSet([]), [], 1),
        (ResultSet(ROWS, error_code="10004011"), [], 0),
        # the error code is tested before next(): the rows read so far are
        # part of a list, and no list is made of them
        (
            ResultSet(ROWS, fail_after=2),
            "^baostock成分股查询中断，错误代码: 10002007, 错误信息: 网络接收错误。, 已读 2 条$",
            2,
        ),
    ],
    ids=["no-rows", "error-before-rows", "error-midway"],
)
def test_query_results(markets, tmp_cache, fake_bs, result, expected, next_calls):
    fake_bs.results["query_sz50_stocks"] = result
    if isinstance(expected, str):
        with pytest.raises(ConnectionError, match=expected):
            markets.get_share_indices_list_by_baostock(markets.ShareIndices.SZ50)
    else:
        assert (
            markets.get_share_indices_list_by_baostock(markets.ShareIndices.SZ50)
            == expected
        )
    assert result.next_calls == next_calls
    assert not os.path.exists(tmp_cache.baostock("sz50"))


def test_a_list_cut_short_is_downloaded_whole_by_the_next_call(
    markets, tmp_cache, fake_bs
):
    fake_bs.results["query_hs300_stocks"] = ResultSet(ROWS, fail_after=2)
    with pytest.raises(ConnectionError):
        markets.get_share_indices_list(markets.ShareIndices.CSI300)

    fake_bs.results["query_hs300_stocks"] = ResultSet(ROWS)
    whole = ["sh.600000", "sz.000001", "sh.688981"]
    assert markets.get_share_indices_list(markets.ShareIndices.CSI300) == whole
    assert markets.get_share_indices_list(markets.ShareIndices.CSI300) == whole
    assert [c[0] for c in fake_bs.calls] == ["login", "query_hs300_stocks"] * 2


def test_empty_result_downloads_again(markets, tmp_cache, fake_bs):
    fake_bs.results["query_zz500_stocks"] = ResultSet([])
    markets.get_share_indices_list(markets.ShareIndices.CSI500)
    fake_bs.results["query_zz500_stocks"] = ResultSet(ROWS[:1])
    assert markets.get_share_indices_list(markets.ShareIndices.CSI500) == ["sh.600000"]
    assert [c[0] for c in fake_bs.calls] == ["login", "query_zz500_stocks"] * 2


def test_a_file_of_an_earlier_version_is_downloaded_again_once(
    markets, tmp_cache, fake_bs, root_logs
):
    # Written without its digest file, by hand or by an earlier version.
    path = tmp_cache.baostock("sz50")
    with open(path, "w", encoding="utf-8") as f:
        f.write("code\nsh.600519\n")
    fake_bs.results["query_sz50_stocks"] = ResultSet(SHANGHAI_ROWS)
    for _ in range(2):
        assert markets.get_share_indices_list(markets.ShareIndices.SZ50) == [
            "sh.600000",
            "sh.688981",
        ]
    assert [c[0] for c in fake_bs.calls] == ["login", "query_sz50_stocks"]
    assert (
        f"成分股缓存文件 {path} 没有摘要文件 {path}.digest (由旧版本写入)，重新下载"
        in root_logs()
    )


@pytest.mark.parametrize("kind", ["fifo", "other user"])
def test_a_planted_cache_file_is_neither_served_nor_replaced(
    markets, tmp_cache, fake_bs, plant, kind
):
    path = tmp_cache.baostock("sz50")
    plant(path, kind, content="code\nsh.600519\n")
    before = os.lstat(path)
    fake_bs.results["query_sz50_stocks"] = ResultSet(SHANGHAI_ROWS)
    assert markets.get_share_indices_list(markets.ShareIndices.SZ50) == [
        "sh.600000",
        "sh.688981",
    ]
    assert [c[0] for c in fake_bs.calls] == ["login", "query_sz50_stocks"]
    after = os.lstat(path)
    assert (after.st_ino, after.st_mode, after.st_uid) == (
        before.st_ino,
        before.st_mode,
        before.st_uid,
    )
