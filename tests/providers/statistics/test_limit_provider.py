"""Today's limit-up and limit-down counts from EastMoney's push2ex pools:
/getTopicZTPool and /getTopicDTPool, both asked with the topic "wz.ztzt"."""

import logging
import types

import pytest
from fixtures.sim_statistics import DT_POOL_PATH, ZT_POOL_PATH, pool_count

POOL_KEYS = ["ut", "dpt", "Pageindex", "pagesize", "sort", "date", "_"]


def test_both_pools_of_today(markets, em, now, monkeypatch):
    now(2024, 1, 4, 16, 30)
    monkeypatch.setattr(
        markets, "time", types.SimpleNamespace(time=lambda: 1704357000.1239)
    )
    provider = markets.EastMoneyLimitProvider()
    assert isinstance(provider, markets.LimitCountProvider)

    counts = provider.get_limit_counts()
    assert counts == {
        "limit_up": pool_count(ZT_POOL_PATH, "20240104"),
        "limit_down": pool_count(DT_POOL_PATH, "20240104"),
    }
    assert counts["limit_up"] and counts["limit_down"]
    assert list(counts) == ["limit_up", "limit_down"]
    up, down = em.requests
    assert [r.path for r in (up, down)] == [ZT_POOL_PATH, DT_POOL_PATH]
    assert up.keys == POOL_KEYS and down.keys == POOL_KEYS
    assert up.params == {
        "ut": "0c1f5b2e96a4d8170e3b6c59a2f4d081",
        "dpt": "wz.ztzt",
        "Pageindex": "0",
        "pagesize": "1",
        "sort": "fbt:asc",
        "date": "20240104",
        "_": "1704357000123",
    }
    assert down.params == up.params
    assert em.backoffs == []


def test_weekend_date_is_sent_as_it_is(markets, em, now, logs):
    now(2024, 1, 6, 11, 0)  # a Saturday: the pools have no data
    assert markets.EastMoneyLimitProvider().get_limit_counts() == {
        "limit_up": 0,
        "limit_down": 0,
    }
    assert [r.get("date") for r in em.requests] == ["20240106", "20240106"]
    assert logs() == []


def fault(kind, path):
    def apply(sim):
        if kind == "http":
            sim.http_error(path)
        elif kind == "malformed":
            sim.malformed(path)
        elif kind == "null":
            sim.json_null(path)
        elif kind == "ok":
            sim.reply_json(path, {"data": {"tc": 3}})
        else:
            sim.reply_json(path, kind)

    return apply


FAULTS = [
    # limit-up reply, limit-down reply, counts, warned keys, back-offs
    ("http", "ok", {"limit_up": 0, "limit_down": 3}, ["limit_up"], 1),
    ("ok", "malformed", {"limit_up": 3, "limit_down": 0}, ["limit_down"], 1),
    ("http", "http", {"limit_up": 0, "limit_down": 0}, ["limit_up", "limit_down"], 2),
    ("null", "ok", {"limit_up": 0, "limit_down": 3}, ["limit_up"], 0),
    ({"data": [57]}, "ok", {"limit_up": 0, "limit_down": 3}, ["limit_up"], 0),
    ({"data": None}, {"data": {}}, {"limit_up": 0, "limit_down": 0}, [], 0),
    (
        {"data": {"pool": []}},
        {"data": {"tc": None}},
        {"limit_up": 0, "limit_down": 0},
        [],
        0,
    ),
    ({"data": {"tc": 57}}, "ok", {"limit_up": 57, "limit_down": 3}, [], 0),
]


@pytest.mark.parametrize("up, down, counts, warned, backoff_count", FAULTS)
def test_a_failed_pool_counts_zero(
    markets, em, now, logs, up, down, counts, warned, backoff_count
):
    fault(up, ZT_POOL_PATH)(em)
    fault(down, DT_POOL_PATH)(em)
    assert markets.EastMoneyLimitProvider().get_limit_counts() == counts
    warnings = logs(logging.WARNING)
    assert [w.split(":")[0] for w in warnings] == [
        f"EastMoneyLimitProvider {key}" for key in warned
    ]
    assert len(em.requests) == 2
    assert em.backoffs == [("eastmoney", 2.0)] * backoff_count


def test_warning_carries_the_error(markets, monkeypatch, logs):
    def refuse(url, params):
        raise ConnectionError("refused")

    monkeypatch.setattr(markets, "_em_get", refuse)
    markets.EastMoneyLimitProvider().get_limit_counts()
    assert logs(logging.WARNING) == [
        "EastMoneyLimitProvider limit_up: refused",
        "EastMoneyLimitProvider limit_down: refused",
    ]
