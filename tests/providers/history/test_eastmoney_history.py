"""EastMoneyIndexHistoryProvider: index history from EastMoney's day K-lines
(served by the loopback market simulator)."""

import logging
from datetime import date

import pytest
from fixtures.simulator import EM_KLINE_PATH

COLUMNS = ["日期", "开盘", "最高", "最低", "收盘价", "涨跌幅%", "成交额"]


def service_bars(sim, secid, n):
    return sim.market.bars(sim.market.instrument(secid), sim.today)[-n:]


@pytest.mark.parametrize(
    "closed, service_today, last_day",
    [
        (True, date(2024, 3, 8), "2024-03-08"),  # closed: today's bar is the newest row
        (
            False,
            date(2024, 3, 8),
            "2024-03-07",
        ),  # still trading: today's bar is left out
        (False, date(2024, 3, 7), "2024-03-07"),  # no bar of today yet: nothing removed
    ],
)
def test_ten_rows_of_the_services_own_figures(
    markets, em, market, closed, service_today, last_day
):
    market.closed = closed
    em.today = service_today
    result = markets.EastMoneyIndexHistoryProvider().get_history(10)

    assert list(result) == ["上证指数", "深证成指", "创业板指"]
    frame = result["上证指数"]
    assert list(frame.columns) == COLUMNS and list(frame.index) == list(range(10))
    assert frame["日期"].iloc[-1] == last_day
    # Every row, the oldest included, carries the service's own change figure.
    expected = [
        b for b in service_bars(em, "1.000001", 11) if b.day.isoformat() <= last_day
    ][-10:]
    assert frame["日期"].tolist() == [b.day.isoformat() for b in expected]
    assert frame["涨跌幅%"].tolist() == [
        round(float(f"{b.change_pct:.2f}"), 2) for b in expected
    ]
    assert frame["成交额"].tolist() == [round(b.amount, 0) for b in expected]
    assert frame["涨跌幅%"].iloc[0] != 0.0

    requests = em.requests_to(EM_KLINE_PATH)
    assert [r.get("secid") for r in requests] == ["1.000001", "0.399001", "0.399006"]
    assert requests[0].get("lmt") == "256"
    assert market.asked == ["cn"] * 3


@pytest.mark.parametrize(
    "closed, keys", [(True, ["上证指数", "深证成指", "创业板指"]), (False, None)]
)
def test_days_zero_asks_one_line(markets, em, market, closed, keys):
    market.closed = closed
    provider = markets.EastMoneyIndexHistoryProvider()
    if keys is None:
        # The one line is today's bar while trading: every index is left out.
        with pytest.raises(
            RuntimeError, match="^EastMoneyIndexHistoryProvider: 所有指数查询失败$"
        ):
            provider.get_history(0)
        return
    result = provider.get_history(0)
    assert list(result) == keys
    assert all(list(f.columns) == COLUMNS and f.empty for f in result.values())


def test_failed_indices_are_left_out_with_one_warning_each(markets, em, market, logs):
    em.http_error(EM_KLINE_PATH, status=502)
    em.malformed(EM_KLINE_PATH)
    result = markets.EastMoneyIndexHistoryProvider().get_history(5)

    assert list(result) == ["创业板指"]
    warned = logs(logging.WARNING)
    assert len(warned) == 2
    assert warned[0].startswith("EastMoneyIndexHistory 上证指数: 502 Server Error")
    assert warned[1].startswith("EastMoneyIndexHistory 深证成指: ")


def test_all_failing_raises_and_empty_replies_are_silent(markets, em, market, logs):
    em.http_error(EM_KLINE_PATH, times=2)
    em.reply_json(EM_KLINE_PATH, {"rc": 0, "data": None})
    with pytest.raises(
        RuntimeError, match="^EastMoneyIndexHistoryProvider: 所有指数查询失败$"
    ):
        markets.EastMoneyIndexHistoryProvider().get_history(5)
    assert len(logs(logging.WARNING)) == 2


def test_market_hours_error_drops_the_index(markets, em, monkeypatch, logs):
    answers = iter([RuntimeError("calendar unavailable"), True, True])

    def is_market_closed(name):
        answer = next(answers)
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr(markets, "is_market_closed", is_market_closed)
    result = markets.EastMoneyIndexHistoryProvider().get_history(3)
    assert list(result) == ["深证成指", "创业板指"]
    assert logs(logging.WARNING) == [
        "EastMoneyIndexHistory 上证指数: calendar unavailable"
    ]


def test_fewer_bars_than_asked_and_repeated_names(markets, em, market, monkeypatch):
    lines = {
        "1.000001": [
            "2024-03-06,1,2,3,0.5,9,1000.5,1,0.125,0,0",
            "2024-03-07,1,2,3,0.5,9,1001.5,1,2.675,0,0",
        ],
        "0.399001": ["2024-03-07,5,6,7,4,9,10,1,1.5,0,0"],
    }
    monkeypatch.setattr(markets, "_em_klines", lambda secid, want: list(lines[secid]))
    rows = [
        ("1.000001", "上证指数"),
        ("0.399001", "深证成指"),
        ("0.399001", "上证指数"),
    ]
    result = markets.EastMoneyIndexHistoryProvider(rows).get_history(10)

    assert list(result) == ["上证指数", "深证成指"]
    assert result["上证指数"]["收盘价"].tolist() == [6.0]
    result = markets.EastMoneyIndexHistoryProvider(rows[:1]).get_history(10)
    frame = result["上证指数"]
    assert frame["涨跌幅%"].tolist() == [0.12, 2.67]
    assert frame["成交额"].tolist() == [1000.0, 1002.0]


@pytest.mark.parametrize(
    "days, newest_last",
    [(10, True), (10, False), (1, True), (1, False)],
)
def test_todays_bar_is_left_out_wherever_the_reply_puts_it(
    markets, em, market, monkeypatch, days, newest_last
):
    market.closed = False
    order = ["2024-03-06", "2024-03-07", "2024-03-08"]
    if not newest_last:
        order = ["2024-03-06", "2024-03-08", "2024-03-07", "2024-03-08"]
    lines = [f"{day},1,2,3,0.5,9,10,1,1.5,0,0" for day in order]
    monkeypatch.setattr(markets, "_em_klines", lambda secid, want: lines)
    frame = markets.EastMoneyIndexHistoryProvider(
        [("1.000001", "上证指数")]
    ).get_history(days)["上证指数"]
    kept = ["2024-03-06", "2024-03-07"][-days:]
    assert frame["日期"].tolist() == kept
    assert list(frame.index) == list(range(len(kept)))


def test_rows_and_defaults(markets, em, market):
    provider = markets.EastMoneyIndexHistoryProvider([])
    assert provider.indices is markets.EastMoneyIndexHistoryProvider._DEFAULT
    assert provider.indices == [
        ("1.000001", "上证指数"),
        ("0.399001", "深证成指"),
        ("0.399006", "创业板指"),
    ]
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        markets.EastMoneyIndexHistoryProvider(
            [("1.000001", "上证指数"), ("1", "2", "3")]
        ).get_history(3)
    with pytest.raises(TypeError, match="^cannot unpack non-iterable int object$"):
        markets.EastMoneyIndexHistoryProvider([5]).get_history(3)
    with pytest.raises(
        TypeError,
        match=r"^Argument 'days' has incorrect type \(expected int, got NoneType\)$",
    ):
        provider.get_history(None)
