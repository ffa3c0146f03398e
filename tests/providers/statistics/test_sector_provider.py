"""The industry board ranking from EastMoney's push2 quote list."""

from typing import ClassVar

import pytest
import requests
from fixtures.sim_statistics import BOARDS, SECTOR_PATH

COLUMNS = ["板块名称", "涨跌幅%", "上涨家数", "下跌家数", "领涨股票", "领涨股票涨幅%"]
QUERY = {
    "pn": "1",
    "pz": "500",
    "po": "1",
    "np": "1",
    "ut": "3e8a61f0c2b5d4e7a9c03f1e6b82d5a4",
    "fltt": "2",
    "invt": "2",
    "fid": "f3",
    "fs": "m:90+t:2+f:!50",
    "fields": "f2,f3,f4,f12,f14,f104,f105,f128,f140,f141",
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


def test_ranking_from_the_board_list(markets, em):
    provider = markets.EastMoneySectorProvider()
    assert isinstance(provider, markets.SectorProvider) and vars(provider) == {}
    table = provider.get_sectors()

    (request,) = em.requests
    assert request.path == SECTOR_PATH
    assert request.query == tuple(QUERY.items())
    assert request.headers["Referer"] == markets._EM_HEADERS["Referer"]
    assert em.backoffs == []

    assert list(table.columns) == COLUMNS
    assert list(table.index) == list(range(len(BOARDS)))
    assert table["板块名称"].tolist() == [
        "软件开发",
        "房地产开发",
        "银行",
        "医疗服务",
        "有色金属",
    ]
    assert table["涨跌幅%"].tolist() == [3.18, 1.05, 0.42, 0.0, -1.27]
    assert table["上涨家数"].tolist() == [241, 70, 30, 25, 22]
    assert table["下跌家数"].tolist() == [17, 31, 11, 25, 104]
    assert table["领涨股票"].tolist() == [
        "合成软件",
        "合成地产",
        "招商银行",
        "合成医疗",
        "",
    ]
    assert table["领涨股票涨幅%"].tolist() == [20.01, 9.98, 1.85, 2.3, 0.0]
    assert table["上涨家数"].dtype == "int64" and table["涨跌幅%"].dtype == "float64"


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
    ({"f141": "-"}, "领涨股票涨幅%", 0.0),
    ({"f141": 10.01}, "领涨股票涨幅%", 10.01),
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
