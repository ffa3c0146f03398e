"""The margin balance and its change from EastMoney's market-wide margin
report of the data centre."""

import logging

import pytest
from fixtures.sim_statistics import MARGIN_PATH, margin_balances

QUERY = {
    "reportName": "RPTA_RZRQ_LSHJ",
    "columns": "ALL",
    "sortColumns": "DIM_DATE",
    "sortTypes": "-1",
    "pageSize": "5",
    "pageNumber": "1",
    "source": "WEB",
    "client": "WEB",
}
NOTHING = {"margin_balance": None, "margin_change_pct": None}


def test_latest_balance_and_change(markets, em):
    provider = markets.EastMoneyMarginProvider()
    assert isinstance(provider, markets.MarginProvider)
    margin = provider.get_margin()

    (request,) = em.requests
    assert request.path == MARGIN_PATH and request.query == tuple(QUERY.items())
    # 两融余额: financing and securities lending together.
    latest, previous = (rz + rq for _, rz, rq in margin_balances(em.today, 2))
    assert margin == {
        "margin_balance": round(latest / 1e8, 2),
        "margin_change_pct": round((latest - previous) / previous * 100.0, 3),
    }
    assert list(margin) == ["margin_balance", "margin_change_pct"]
    assert em.backoffs == []


def report(*records):
    return {"result": {"data": list(records)}}


CASES = [
    # reply, result, warned
    # A published row (2026-08-13): 两融余额 26,757.18 亿, of which 融资余额
    # 26,497.41 亿; RZRQYE is read before RZYE.
    (
        report(
            {"RZYE": 2649741e6, "RQYE": 25977e6, "RZRQYE": 2675718e6},
            {"RZYE": 2640000e6, "RQYE": 26000e6, "RZRQYE": 2666000e6},
        ),
        {"margin_balance": 26757.18, "margin_change_pct": 0.365},
        False,
    ),
    (
        report({"TOTAL_RZRQ_YE": 1.23456e8}, {"TOTAL_RZRQ_YE": 1.2e8}),
        {"margin_balance": 1.23, "margin_change_pct": 2.88},
        False,
    ),
    (
        report({"TOTAL_RZRQ_YE": 1.5e9}, {"TOTAL_RZRQ_YE": 1.6e9}),
        {"margin_balance": 15.0, "margin_change_pct": -6.25},
        False,
    ),
    # RZRQ_YE comes before RZYE, whatever the record's own key order
    (
        report({"RZYE": 1.0e8, "RZRQ_YE": 2.5e8}, {"RZYE": 0.5e8, "RZRQ_YE": 2.0e8}),
        {"margin_balance": 2.5, "margin_change_pct": 25.0},
        False,
    ),
    (
        report({"TOTAL_BALANCE": 3e8, "RZYE": 1e8}, {"TOTAL_BALANCE": 2e8}),
        {"margin_balance": 3.0, "margin_change_pct": 50.0},
        False,
    ),
    (
        report({"RZYE": "1.5e8"}, {"RZYE": " 1.2e8 "}),
        {"margin_balance": 1.5, "margin_change_pct": 25.0},
        False,
    ),
    # ties on the exact double go to the even step: 2.675 is stored below 2.675
    (
        report({"RZYE": 2.675e8}, {"RZYE": 1e8}),
        {"margin_balance": 2.67, "margin_change_pct": 167.5},
        False,
    ),
    (
        report({"RZYE": 1.0e8}, {"RZYE": 0}),
        {"margin_balance": 1.0, "margin_change_pct": None},
        False,
    ),
    (report({"RZYE": 1.0e8}), NOTHING, False),
    (report(), NOTHING, False),
    ({"result": None}, NOTHING, False),
    ({}, NOTHING, False),
    (
        report({"DIM_DATE": "2024-01-05"}, {"DIM_DATE": "2024-01-04"}),
        NOTHING,
        False,
    ),
    (
        report({"RZYE": 1.0e8}, {"RZRQ_YE": 1.0e8}),
        NOTHING,
        True,
    ),  # the day before lacks the column
    (report({"RZYE": None}, {"RZYE": 1.0e8}), NOTHING, True),
    (report({"RZYE": 1.0e8}, {"RZYE": "-"}), NOTHING, True),
    ({"result": ["x"]}, NOTHING, True),
    (None, NOTHING, True),
]


@pytest.mark.parametrize("reply, result, warned", CASES)
def test_report_readings(markets, em, logs, reply, result, warned):
    em.reply_json(MARGIN_PATH, reply)
    assert markets.EastMoneyMarginProvider().get_margin() == result
    warnings = logs(logging.WARNING)
    assert len(warnings) == warned and all(
        w.startswith("EastMoneyMarginProvider: ") for w in warnings
    )
    assert em.backoffs == []


@pytest.mark.parametrize("fail", ["http_error", "malformed"])
def test_failed_request(markets, em, logs, fail):
    getattr(em, fail)(MARGIN_PATH)
    assert markets.EastMoneyMarginProvider().get_margin() == NOTHING
    assert len(logs(logging.WARNING)) == 1
    assert em.backoffs == [("eastmoney", 2.0)]


def test_warning_carries_the_error(markets, monkeypatch, logs):
    def refuse(url, params):
        raise ConnectionError("refused")

    monkeypatch.setattr(markets, "_em_get", refuse)
    assert markets.EastMoneyMarginProvider().get_margin() == NOTHING
    assert logs(logging.WARNING) == ["EastMoneyMarginProvider: refused"]
