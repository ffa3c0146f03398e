"""The industry board ranking from EastMoney's push2 quote list, read page by
page (the list answers at most 100 records a page) in board-code order, every
board once, or no ranking at all."""

from typing import ClassVar

import pytest
import requests
from fixtures.sim_statistics import (
    ALL_BOARDS,
    BOARD_COUNT,
    SECTOR_PATH,
    THROTTLED,
    live_sector_list,
    ranked_boards,
    throttled_sector_list,
)

COLUMNS = ["板块名称", "涨跌幅%", "上涨家数", "下跌家数", "领涨股票", "领涨股票涨幅%"]
QUERY = {
    "pn": "1",
    "pz": "100",
    "po": "1",
    "np": "1",
    "ut": "3e8a61f0c2b5d4e7a9c03f1e6b82d5a4",
    "fltt": "2",
    "invt": "2",
    "fid": "f12",
    "fs": "m:90+t:2+f:!50",
    "fields": "f2,f3,f4,f12,f14,f104,f105,f128,f136,f140,f141",
}

EMPTY = "EastMoneySectorProvider: 行业板块数据为空"


@pytest.fixture
def reply(markets, monkeypatch):
    """Answers `_em_get` with the records put in `reply.records`."""

    class Reply:
        records: ClassVar[list] = []

    monkeypatch.setattr(
        markets, "_em_get", lambda url, params: {"data": {"diff": Reply.records}}
    )
    return Reply


def test_ranking_over_every_page_of_the_board_list(markets, em):
    provider = markets.EastMoneySectorProvider()
    assert isinstance(provider, markets.SectorProvider) and vars(provider) == {}
    table = provider.get_sectors()

    # 496 boards, 100 a page: five pages, then the count is complete.
    assert [r.get("pn") for r in em.requests] == ["1", "2", "3", "4", "5"]
    for page, request in enumerate(em.requests, 1):
        assert request.path == SECTOR_PATH
        assert request.query == tuple(dict(QUERY, pn=str(page)).items())
    assert em.requests[0].headers["Referer"] == markets._EM_HEADERS["Referer"]
    assert em.backoffs == []

    assert list(table.columns) == COLUMNS
    assert list(table.index) == list(range(BOARD_COUNT))
    boards = ranked_boards()
    assert table["板块名称"].tolist() == [b["f14"] for b in boards]
    assert table["涨跌幅%"].is_monotonic_decreasing
    assert table.iloc[[0, -1]].to_dict("records") == [
        {
            "板块名称": "软件开发",
            "涨跌幅%": 3.18,
            "上涨家数": 241,
            "下跌家数": 17,
            "领涨股票": "合成软件",
            "领涨股票涨幅%": 20.01,
        },
        # The weakest board comes on the last page.
        {
            "板块名称": "有色金属",
            "涨跌幅%": -1.27,
            "上涨家数": 22,
            "下跌家数": 104,
            "领涨股票": "",
            "领涨股票涨幅%": 0.0,
        },
    ]
    # The leader's change is f136 (11.77 on a published record), not its
    # market number f141 (0: Shenzhen).
    (leader,) = table[table["领涨股票"] == "晓程科技"].to_dict("records")
    assert leader["领涨股票涨幅%"] == 11.77
    assert table["上涨家数"].dtype == "int64" and table["涨跌幅%"].dtype == "float64"


def test_the_weakest_boards_reach_the_laggards(markets, em):
    leaders, laggards = markets.get_sector_ranking(
        markets.EastMoneySectorProvider(), top_n=3
    )
    weakest = ranked_boards(descending=False)[:3]
    assert laggards["板块名称"].tolist() == [b["f14"] for b in weakest]
    assert laggards.at[0, "板块名称"] == "有色金属"
    assert leaders.at[0, "板块名称"] == "软件开发"


def page(records, total):
    return {"data": {"total": total, "diff": records}}


def board(code, name, change=0.0):
    return {"f12": code, "f14": name, "f3": change}


INCOMPLETE = "^EastMoneySectorProvider: 行业板块"


@pytest.mark.parametrize(
    # the replies in turn; the pages asked (pn); the ranked names, or the error
    "pages, asked, outcome",
    [
        # No total: the one page is the list.
        ([{"data": {"diff": [{"f14": "a"}]}}], "1", ["a"]),
        (
            [page([{"f14": "a"}], 2), page([{"f14": "b", "f3": 1.0}], 2)],
            "12",
            ["b", "a"],
        ),
        # A page that comes back empty before the total is asked once more.
        (
            [page([{"f14": "a"}], 2), THROTTLED, page([{"f14": "b"}], 2)],
            "122",
            ["a", "b"],
        ),
        (
            [page([{"f14": "a"}], 2), {"data": {"total": 2, "diff": []}}]
            + [page([{"f14": "b"}], 2)],
            "122",
            ["a", "b"],
        ),
        # A board the list shifted onto the next page counts once.
        (
            [
                page([board("BK1", "a"), board("BK2", "b")], 3),
                page([board("BK2", "b", 5.0), board("BK3", "c", 1.0)], 3),
            ],
            "12",
            ["c", "a", "b"],
        ),
        # Still empty: no ranking.
        (
            [page([{"f14": "a"}], 3), THROTTLED, {"data": None}],
            "122",
            INCOMPLETE + "第 2 页为空，已读 1/3 个板块$",
        ),
        # The repeated board leaves the list one short.
        (
            [page([board("BK1", "a"), board("BK2", "b")], 3)]
            + [page([board("BK2", "b")], 3), THROTTLED, THROTTLED],
            "1233",
            INCOMPLETE + "第 3 页为空，已读 2/3 个板块$",
        ),
        # A list that never ends is read to the page bound, and not ranked.
        (
            [page([{"f14": "a"}], 10**6)] * 25,
            [str(n) for n in range(1, 21)],
            INCOMPLETE + "列表不完整，已读 20/1000000 个板块$",
        ),
    ],
)
def test_pages_are_read_until_the_total(markets, monkeypatch, pages, asked, outcome):
    calls = []

    def answer(url, params):
        calls.append(params["pn"])
        return pages[len(calls) - 1]

    monkeypatch.setattr(markets, "_em_get", answer)
    if isinstance(outcome, str):
        with pytest.raises(RuntimeError, match=outcome):
            markets.EastMoneySectorProvider().get_sectors()
    else:
        table = markets.EastMoneySectorProvider().get_sectors()
        assert table["板块名称"].tolist() == outcome
    assert calls == list(asked)


def test_a_re_sort_between_pages_loses_no_board(markets, em):
    em.add_endpoint(SECTOR_PATH, live_sector_list())
    table = markets.EastMoneySectorProvider().get_sectors()
    assert [r.get("pn") for r in em.requests] == ["1", "2", "3", "4", "5"]
    assert sorted(table["板块名称"]) == sorted(b["f14"] for b in ALL_BOARDS)
    assert table["涨跌幅%"].is_monotonic_decreasing


def test_throttled_page_fails_the_ranking_until_the_list_answers(markets, em):
    # Page 3 of 5 is throttled twice: the 200 boards before it are no ranking.
    em.add_endpoint(SECTOR_PATH, throttled_sector_list(page=3, times=2))
    with pytest.raises(RuntimeError, match="第 3 页为空，已读 200/496 个板块$"):
        markets.get_sector_ranking(markets.EastMoneySectorProvider(), top_n=3)
    assert [r.get("pn") for r in em.requests] == ["1", "2", "3", "3"]
    assert em.backoffs == []

    # Throttled once, the page asked again answers, and so does the next call.
    em.add_endpoint(SECTOR_PATH, throttled_sector_list(page=3, times=1))
    for _ in range(2):
        leaders, laggards = markets.get_sector_ranking(
            markets.EastMoneySectorProvider(), top_n=3
        )
        assert laggards.at[0, "板块名称"] == "有色金属"
        assert leaders.at[0, "板块名称"] == "软件开发"


def test_a_failing_later_page_fails_the_ranking(markets, em):
    em.reply_json(SECTOR_PATH, page([{"f14": "a"}], 300))
    em.http_error(SECTOR_PATH)
    with pytest.raises(requests.HTTPError, match="^503 Server Error.*pn=2&"):
        markets.EastMoneySectorProvider().get_sectors()
    assert [r.get("pn") for r in em.requests] == ["1", "2"]
    assert em.backoffs == [("eastmoney", 2.0)]


RECORD_CASES = [
    # record, column, value in the table
    ({"f14": "银行"}, "板块名称", "银行"),
    ({}, "板块名称", ""),
    ({"f14": None}, "板块名称", None),
    ({"f128": "-"}, "领涨股票", ""),
    ({}, "领涨股票", ""),
    ({"f128": "招商银行"}, "领涨股票", "招商银行"),
    ({"f128": None}, "领涨股票", None),
    ({}, "上涨家数", 0),
    ({"f104": None}, "上涨家数", 0),
    ({"f104": 0}, "上涨家数", 0),
    ({"f104": ""}, "上涨家数", 0),
    ({"f104": 12.0}, "上涨家数", 12),
    ({"f104": 12.9}, "上涨家数", 12),
    ({"f104": "7"}, "上涨家数", 7),
    ({"f105": 3.5}, "下跌家数", 3),
    ({"f105": None}, "下跌家数", 0),
    ({"f3": "-"}, "涨跌幅%", 0.0),
    ({"f3": "abc"}, "涨跌幅%", 0.0),
    ({"f3": None}, "涨跌幅%", 0.0),
    ({"f3": " 2.5 "}, "涨跌幅%", 2.5),
    ({"f136": "-"}, "领涨股票涨幅%", 0.0),
    ({"f136": 10.01}, "领涨股票涨幅%", 10.01),
    ({"f140": "300139", "f141": 1}, "领涨股票涨幅%", 0.0),
]


@pytest.mark.parametrize("record, column, expected", RECORD_CASES)
def test_record_fields(markets, reply, record, column, expected):
    reply.records = [record]
    table = markets.EastMoneySectorProvider().get_sectors()
    assert list(table.columns) == COLUMNS
    value = table.at[0, column]
    assert value == expected if expected is not None else value is None
    assert type(value) is not bool


def test_equal_changes_keep_the_reply_order(markets, reply):
    reply.records = [
        {"f14": "a", "f3": 0.0},
        {"f14": "b", "f3": "-"},
        {"f14": "c", "f3": 1.0},
        {"f14": "d"},
        {"f14": "e", "f3": -0.5},
        {"f14": "f", "f3": 1.0},
    ]
    table = markets.EastMoneySectorProvider().get_sectors()
    assert table["板块名称"].tolist() == ["c", "f", "a", "b", "d", "e"]
    assert list(table.index) == list(range(6))


@pytest.mark.parametrize(
    "body",
    [
        {},
        {"data": None},
        {"data": {}},
        {"data": {"diff": []}},
        {"data": {"diff": None}},
    ],
)
def test_no_boards(markets, em, body):
    em.reply_json(SECTOR_PATH, body)
    with pytest.raises(RuntimeError) as raised:
        markets.EastMoneySectorProvider().get_sectors()
    assert str(raised.value) == EMPTY
    assert em.backoffs == []


def test_request_errors_reach_the_caller(markets, em, logs):
    em.http_error(SECTOR_PATH, status=502)
    with pytest.raises(requests.HTTPError, match="^502 Server Error"):
        markets.EastMoneySectorProvider().get_sectors()
    assert em.backoffs == [("eastmoney", 2.0)]
    assert logs() == []


@pytest.mark.parametrize(
    "body, error, message",
    [
        (None, AttributeError, "'NoneType' object has no attribute 'get'"),  # JSON null
        # data that is no object
        ({"data": [1, 2]}, AttributeError, "'list' object has no attribute 'get'"),
        # a record that is no object
        (
            {"data": {"diff": ["银行"]}},
            AttributeError,
            "'str' object has no attribute 'get'",
        ),
        # a count that is no number
        (
            {"data": {"diff": [{"f14": "银行", "f104": "-"}]}},
            ValueError,
            "invalid literal for int",
        ),
    ],
)
def test_unreadable_replies_fail_without_back_off(markets, em, body, error, message):
    em.reply_json(SECTOR_PATH, body)
    with pytest.raises(error, match=message):
        markets.EastMoneySectorProvider().get_sectors()
    assert em.backoffs == []
