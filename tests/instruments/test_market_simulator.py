"""The loopback market simulator that stands in for the outside quote services."""

import threading
import time
from datetime import date, datetime
from zoneinfo import ZoneInfo

import pytest
import requests
from fixtures.simulator import (
    EM_KLINE_PATH,
    INDICES,
    MarketSimulator,
    Reply,
    SyntheticMarket,
)


def test_bars_are_deterministic_and_do_not_depend_on_today():
    shanghai = INDICES[0]
    early = SyntheticMarket().bars(shanghai, date(2024, 5, 12))  # a Sunday
    late = SyntheticMarket().bars(shanghai, date(2024, 6, 28))
    assert early[-1].day == date(2024, 5, 10)
    assert late[: len(early)] == early
    assert all(b.day.weekday() < 5 for b in late)
    assert all(
        b.low <= min(b.open, b.close) <= max(b.open, b.close) <= b.high for b in late
    )
    # Different instruments walk differently.
    assert (
        SyntheticMarket().bars(INDICES[1], date(2024, 6, 28))[-1].close
        != late[-1].close
    )


def test_serves_every_index_of_the_modules_tables(markets):
    served = {i.name for i in INDICES}
    assert {row[2] for row in markets.CN_INDICES} <= served
    assert {member.value for member in markets.MarketIndex} <= served


def kline(sim, **params):
    reply = requests.get(sim.url(EM_KLINE_PATH), params=params, timeout=5)
    reply.raise_for_status()
    return reply.json()


def test_kline_endpoint(market_simulator):
    sim = market_simulator
    sim.today = date(2024, 5, 10)
    reply = kline(
        sim,
        secid="1.000001",
        fields2="f51,f53",
        klt="101",
        beg="20240506",
        end="20240509",
        lmt="3",
    )
    data = reply["data"]
    assert (data["code"], data["market"], data["name"]) == ("000001", 1, "上证指数")
    bars = sim.market.bars(INDICES[0], sim.today)
    by_day = {b.day.isoformat(): b for b in bars}
    assert data["klines"] == [
        f"{d},{by_day[d].close:.2f}" for d in ("2024-05-07", "2024-05-08", "2024-05-09")
    ]
    assert data["preKPrice"] == by_day["2024-05-06"].close
    # Stock codes are made up on the fly; unknown keys and other periods have no data.
    assert kline(sim, secid="0.300750", lmt="1")["data"]["name"] == "合成300750"
    assert kline(sim, secid="105.AAPL")["data"] is None
    assert kline(sim, secid="1.000001", klt="102")["data"] is None


@pytest.mark.parametrize(
    "new_york, us_last, cn_last",
    [
        # Before the US open the US day has no bar yet; Shanghai's has.
        (datetime(2024, 5, 10, 9, 29), "2024-05-09", "2024-05-10"),
        (datetime(2024, 5, 10, 9, 30), "2024-05-10", "2024-05-10"),
        # Monday before the open: Friday's is the last US bar.
        (datetime(2024, 5, 13, 4, 30), "2024-05-10", "2024-05-10"),
    ],
)
def test_us_bars_follow_the_us_clock(market_simulator, new_york, us_last, cn_last):
    sim = market_simulator
    sim.today = date(2024, 5, 10)
    sim.moment = new_york.replace(tzinfo=ZoneInfo("America/New_York"))
    for secid, last in [("100.SPX", us_last), ("1.000001", cn_last)]:
        assert kline(sim, secid=secid, lmt="1")["data"]["klines"][0][:10] == last


def test_records_requests_with_their_key_order(market_simulator):
    requests.get(market_simulator.url("/any/path?b=2&a=1&b=3&empty="), timeout=5)
    (request,) = market_simulator.requests
    assert request.path == "/any/path"
    assert request.keys == ["b", "a", "b", "empty"]
    assert request.query == (("b", "2"), ("a", "1"), ("b", "3"), ("empty", ""))
    assert market_simulator.requests_to(EM_KLINE_PATH) == []


def test_faults_are_served_in_order_then_normal_replies(market_simulator):
    sim = market_simulator
    sim.http_error(EM_KLINE_PATH, 502)
    sim.json_null(EM_KLINE_PATH)
    sim.malformed(EM_KLINE_PATH, times=2)
    url = sim.url(EM_KLINE_PATH) + "?secid=1.000001&lmt=1"
    statuses = [requests.get(url, timeout=5) for _ in range(5)]
    assert [r.status_code for r in statuses] == [502, 200, 200, 200, 200]
    assert statuses[1].text == "null"
    for r in statuses[2:4]:
        with pytest.raises(requests.JSONDecodeError, match="Unterminated string"):
            r.json()
    assert len(statuses[4].json()["data"]["klines"]) == 1


def test_a_delay_is_cut_short_by_reset(market_simulator):
    sim = market_simulator
    sim.delay(EM_KLINE_PATH, 30.0)
    answer = {}

    def ask():
        answer["status"] = requests.get(sim.url(EM_KLINE_PATH), timeout=10).status_code

    asker = threading.Thread(target=ask)
    asker.start()
    while not sim.requests:
        time.sleep(0.01)
    sim.reset()
    asker.join(60)
    # Answered: a delay left to run would have outlasted the client's 10 s.
    assert answer == {"status": 200}


def test_endpoints_can_be_added(market_simulator):
    sim = market_simulator
    assert requests.get(sim.url("/api/qt/ulist.np/get"), timeout=5).status_code == 404
    sim.add_endpoint(
        "/api/qt/ulist.np/get",
        lambda s, request: {"data": {"diff": [request.get("secids")]}},
    )
    sim.add_endpoint(
        "/teapot", lambda s, request: Reply(418, b"short and stout", "text/plain")
    )
    assert requests.get(
        sim.url("/api/qt/ulist.np/get?secids=1.000001"), timeout=5
    ).json() == {"data": {"diff": ["1.000001"]}}
    assert requests.get(sim.url("/teapot"), timeout=5).status_code == 418
    sim.reset()
    assert requests.get(sim.url("/teapot"), timeout=5).status_code == 404


def test_a_simulator_of_its_own():
    with MarketSimulator(today=date(2024, 1, 5)) as sim:
        klines = kline(sim, secid="0.399006", lmt="2")["data"]["klines"]
    assert [line[:10] for line in klines] == ["2024-01-04", "2024-01-05"]
