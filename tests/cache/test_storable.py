"""What may be written to a cache: a table, index history or payload whose
sessions had settled in their own market's time when its build began, and
that holds every index its source was asked for."""

import logging

import pandas as pd
import pytest
from fixtures.clock import MarketClock


def bars(*days):
    return pd.DataFrame({"日期": list(days), "收盘价": [1.0] * len(days)})


def started(zone, *fields):
    """The module's `datetime.now()` at that moment: the host's wall time."""
    return MarketClock(zone, *fields).moment.astimezone().replace(tzinfo=None)


SETTLE = [
    # market, the last bar's day, the day answered for, when the build began, final
    ("cn", "2026-12-15", None, ("Asia/Shanghai", 2026, 12, 15, 15, 59, 59), False),
    ("cn", "2026-12-15", None, ("Asia/Shanghai", 2026, 12, 15, 16, 0), True),
    ("hk", "2026-12-15", None, ("Asia/Hong_Kong", 2026, 12, 15, 16, 59, 59), False),
    ("hk", "2026-12-15", None, ("Asia/Hong_Kong", 2026, 12, 15, 17, 0), True),
    # 23:00 and 06:00 in China
    ("usa", "2026-12-14", None, ("America/New_York", 2026, 12, 14, 10, 0), False),
    ("usa", "2026-12-14", None, ("America/New_York", 2026, 12, 14, 17, 0), True),
    ("usa", "2026-07-14", None, ("America/New_York", 2026, 7, 14, 16, 59), False),
    # The table of 12-15 built at 10:00 from bars that end on 12-14.
    ("cn", "2026-12-14", "20261215", ("Asia/Shanghai", 2026, 12, 15, 10, 0), False),
    ("cn", "2026-12-14", "20261215", ("Asia/Shanghai", 2026, 12, 15, 16, 0), True),
    ("cn", "2026-12-14", "2030-01-02", ("Asia/Shanghai", 2026, 12, 15, 16, 0), False),
]


@pytest.mark.parametrize("market, last, day, began, final", SETTLE)
def test_sessions_must_have_settled_in_their_own_market_time(
    markets, host_zone, market, last, day, began, final
):
    history = {"x": bars("2026-07-01", last), "fetch_time": "never read"}
    table = pd.DataFrame({"名称": ["x"], "时间": [f"{last} 16:00:00"]})
    for data in (history, table):
        assert (
            markets._may_store_in_cache("k", data, market, started(*began), day=day)
            is final
        )


def test_the_indices_a_source_was_asked_for(markets, logs):
    three = ["上证指数", "深证成指", "创业板指"]
    fallback = {name: bars("2026-12-14") for name in three}

    def store(data, asked, within=None):
        return markets._may_store_in_cache(
            "k", data, "cn", None, asked=asked, within=within
        )

    # The A-share chain is asked for its TDX rows, which EastMoney covers in part.
    chain = markets.CnIndexHistoryFallbackProvider(indices=markets.CN_INDICES)
    assert store(fallback, chain) is False
    assert logs(logging.WARNING) == [
        "k: 缺少指数 科创50、沪深300、中证500、中证1000、上证50、科创综指，结果照常返回，不写入缓存"
    ]
    # EastMoney alone is asked for those three; the US chain for its Yahoo rows.
    assert store(fallback, markets.EastMoneyIndexHistoryProvider()) is True
    us = {name: bars("2026-12-14") for name in ["标普500", "纳斯达克", "道琼斯"]}
    assert store(us, markets.UsIndexHistoryFallbackProvider()) is True
    del us["道琼斯"]
    assert store(us, markets.UsIndexHistoryFallbackProvider()) is False
    # A table answers only for the rows it walks.
    table = pd.DataFrame({"名称": ["恒生指数", "恒生科技指数"]})
    assert store(table, chain, markets.HK_INDICES) is True
    assert store(table, markets.HK_INDICES) is True
    # A source that names no rows is judged by whether it gave anything.
    assert store({"mine": bars("2026-12-14")}, object()) is True
    assert store({"mine": pd.DataFrame(), "fetch_time": "t"}, object()) is False
    # A source that gave nothing logged its own failure.
    assert store({"fetch_time": "t"}, chain) is False
    assert len(logs(logging.WARNING)) == 2
