"""TencentUSIndexProvider against the loopback simulator's Tencent quote text."""

import logging
import math

import pytest
import requests
from fixtures.sim_snapshot import TX_DEFAULT_PATH, tencent_line
from fixtures.simulator import Reply


def reply(sim, *lines, path=TX_DEFAULT_PATH):
    sim.fail(path, body="".join(lines))


def test_default_request_and_rows(markets, sim, monkeypatch):
    sent = []
    real_get = requests.get
    monkeypatch.setattr(
        requests, "get", lambda url, **kw: sent.append((url, kw)) or real_get(url, **kw)
    )

    provider = markets.TencentUSIndexProvider()
    assert provider.indices is markets.US_INDICES_TX
    df = provider.get_indices()

    ((url, kwargs),) = sent
    assert url == sim.origin + TX_DEFAULT_PATH
    assert kwargs == {"headers": {"User-Agent": "Mozilla/5.0"}, "timeout": 10}
    (request,) = sim.requests
    assert (
        request.path == TX_DEFAULT_PATH
        and request.headers["User-Agent"] == "Mozilla/5.0"
    )

    assert list(df["代码"]) == ["us.INX", "us.IXIC", "us.DJI"]
    assert list(df["名称"]) == ["标普500", "纳斯达克", "道琼斯"]
    day = sim.bars(sim.market.instrument("100.SPX"))
    bar, prev = day[-1], day[-2].close
    first = df.iloc[0]
    assert first["最新价"] == round(float(f"{bar.close:.2f}"), 2)
    assert first["涨跌额"] == round(float(f"{bar.close:.2f}") - float(f"{prev:.2f}"), 2)
    # Field 37 of an index quote is volume times points, no turnover.
    assert set(df["成交额(亿)"]) == {0.0}
    assert first["时间"] == f"{bar.day.isoformat()} 16:00:00"


def test_a_us_index_row_has_no_turnover_through_the_overview(markets, sim, monkeypatch):
    # A published S&P 500 quote of 2026: field 37 is 45,807,283,993,518, which
    # read as turnover would show 458,072.84 亿.
    reply(
        sim,
        tencent_line(
            "usINX",
            "标普500",
            "6466.58",
            "6468.54",
            "6470.1",
            "6481.34",
            "6445.02",
            "45807283993518",
            "2026-08-14 16:57:01",
            volume="7083746000",
        ),
        tencent_line(
            "usAAPL",
            "苹果",
            "230.10",
            "229.50",
            "229.90",
            "231.00",
            "228.80",
            "12345678900",
            "2026-08-14 16:00:00",
            symbol="AAPL.OQ",
        ),
    )
    # The live snapshot serves the tables once the A-share session is over.
    monkeypatch.setattr(markets, "is_market_closed", lambda market="cn": True)
    overview = markets.get_market_overview(
        True,
        False,
        markets.EastMoneyIndexProvider(),
        markets.TencentUSIndexProvider(),
        use_snapshot=True,
    )
    us = overview["global_indices"]
    assert us["代码"].tolist() == ["us.INX", "usAAPL"]
    # A stock's field 37 stays what the quote says.
    assert us["成交额(亿)"].tolist() == [0.0, 123.46]


@pytest.mark.parametrize(
    "key, code, name",
    [
        ("usINX", "us.INX", "标普500"),
        ("INX", "us.INX", "标普500"),
        ("usIXIC", "us.IXIC", "纳斯达克"),
        ("usFOO", "usFOO", "Foo Index"),
    ],
)
def test_reply_keys_match_configured_codes(markets, sim, key, code, name):
    reply(
        sim,
        tencent_line(
            key,
            "Foo Index",
            "100",
            "99",
            "99.5",
            "101",
            "98",
            "",
            "2024-05-10 16:00:00",
        ),
    )
    row = markets.TencentUSIndexProvider().get_indices().iloc[0]
    assert (row["代码"], row["名称"]) == (code, name)


def test_field_rules(markets, sim, clock, logs):
    clock.current = clock.current.replace(hour=21, minute=5, second=7)
    reply(
        sim,
        tencent_line(
            "usINX",
            price="5000.126",
            prev="0",
            open_="2.675",
            high="5010.555",
            low="4980.125",
            amount="",
            time="2024-05-10 16:00:01",
        ),
        tencent_line(
            "usIXIC",
            price="16000",
            prev="15900",
            open_="1",
            high="2",
            low="3",
            amount="2.5e8",
            time="",
        ),
        tencent_line(
            "usDJI",
            price="1",
            prev="1",
            open_="1",
            high="1",
            low="1",
            amount="9e8",
            time="t",
            size=37,
        ),
        tencent_line(
            "usXYZ", price="1", prev="1", open_="1", high="1", low="1", size=34
        ),
        "\n  ",
    )
    df = markets.TencentUSIndexProvider().get_indices()
    assert list(df["代码"]) == ["us.INX", "us.IXIC", "us.DJI"]
    inx, ixic, dji = (df.iloc[i] for i in range(3))
    # A previous close of 0 leaves the change unknown, noted for the caches.
    assert inx["最新价"] == 5000.13
    assert math.isnan(inx["涨跌额"]) and math.isnan(inx["涨跌幅%"])
    # A quote without a time is timed by the host's clock.
    assert df.attrs == {"tavik_gaps": [inx["名称"]], "tavik_untimed": [ixic["名称"]]}
    assert (inx["今开"], inx["最高"], inx["最低"]) == (2.67, 5010.56, 4980.12)
    assert inx["成交额(亿)"] == 0.0 and inx["时间"] == "2024-05-10 16:00:01"
    # An index quote's field 37 is never its turnover.
    assert (ixic["涨跌额"], ixic["涨跌幅%"], ixic["成交额(亿)"]) == (100.0, 0.63, 0.0)
    assert ixic["时间"] == "2024-05-10 21:05:07"
    assert dji["成交额(亿)"] == 0.0 and dji["时间"] == "t"
    assert logs(logging.WARNING) == []


def test_a_bad_number_costs_its_line(markets, sim, logs):
    reply(
        sim,
        tencent_line("usINX", price="n/a", prev="1", open_="1", high="1", low="1"),
        tencent_line("usDJI", price="2", prev="1", open_="1", high="1", low=" "),
        tencent_line("usIXIC", price="2", prev="1", open_="1", high="1", low=" 1.5 "),
        tencent_line("usIXIC", price="3", prev="1", open_="1", high="1", low="1"),
    )
    df = markets.TencentUSIndexProvider().get_indices()
    # Both lines of a repeated key give rows.
    assert list(df["代码"]) == ["us.IXIC", "us.IXIC"] and list(df["最新价"]) == [
        2.0,
        3.0,
    ]
    assert df.iloc[0]["最低"] == 1.5
    assert logs(logging.WARNING) == [
        "TencentUSIndexProvider parse error for us.INX: could not convert string to float: 'n/a'",
        "TencentUSIndexProvider parse error for us.DJI: could not convert string to float: ' '",
    ]


def test_nothing_parsed_raises(markets, sim, backoffs):
    reply(
        sim,
        tencent_line("usINX", price="x"),
        tencent_line("usDJI", size=20),
        'v_pv_none_match="1";',
    )
    with pytest.raises(RuntimeError) as info:
        markets.TencentUSIndexProvider().get_indices()
    assert str(info.value) == "TencentUSIndexProvider: 指数查询全部失败"
    assert backoffs == []


@pytest.mark.parametrize("fault", ["status", "refused"])
def test_request_failure_backs_off_and_wraps(
    markets, sim, backoffs, monkeypatch, fault
):
    if fault == "status":
        sim.http_error(TX_DEFAULT_PATH, status=502)
        cause_type = requests.HTTPError
    else:
        # Closed port: nothing listens there.
        monkeypatch.setattr(markets, "_TX_QUOTE_ORIGIN", "http://127.0.0.1:9")
        cause_type = requests.ConnectionError
    with pytest.raises(RuntimeError) as info:
        markets.TencentUSIndexProvider().get_indices()
    assert str(info.value).startswith("TencentUSIndexProvider request failed: ")
    assert (
        str(info.value)
        == f"TencentUSIndexProvider request failed: {info.value.__cause__}"
    )
    assert isinstance(info.value.__cause__, cause_type)
    assert backoffs == [("tencent", 2.0)]


def test_a_pacing_context_that_swallows_the_failure_leaves_no_text(
    markets, sim, backoffs, monkeypatch
):
    class Swallowing:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return True

    monkeypatch.setattr(
        markets, "rate_limited_provider_call", lambda provider: Swallowing()
    )
    sim.http_error(TX_DEFAULT_PATH, status=502)
    with pytest.raises(UnboundLocalError, match="'text'"):
        markets.TencentUSIndexProvider().get_indices()
    assert backoffs == []


def test_indices_given_and_bad_rows(markets, sim):
    indices = [("us.DJI", "道指")]
    provider = markets.TencentUSIndexProvider(indices)
    assert provider.indices is indices
    assert markets.TencentUSIndexProvider([]).indices is markets.US_INDICES_TX
    reply(sim, tencent_line("usDJI", "Dow", "2", "1", "1", "1", "1"), path="/q=us.DJI")
    assert list(provider.get_indices()["名称"]) == ["道指"]

    provider.indices = [("us.DJI", "道指", "extra")]
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        provider.get_indices()
    assert len(sim.requests) == 1


def test_reply_without_charset_is_read_as_gbk(markets, sim):
    body = tencent_line("usFOO", "富时中国", "2", "1", "1", "1", "1").encode("gbk")
    sim.add_endpoint(TX_DEFAULT_PATH, lambda s, r: Reply(200, body, "text/plain"))
    assert list(markets.TencentUSIndexProvider().get_indices()["名称"]) == ["富时中国"]
