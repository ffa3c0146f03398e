"""The Tencent source over the loopback simulator: the instrument symbol, the
backward paging over 1000-bar pages, the window cut and request failures."""

from datetime import date

import pytest
from fixtures.sim_hk import HK_KLINE_PATH, HKSeries, install

COLUMNS = ["日期", "开盘", "收盘", "最高", "最低", "成交量"]


def params(sim):
    return [r.get("param") for r in sim.requests_to(HK_KLINE_PATH)]


def reply(symbol, bars, key="qfqday"):
    return {"code": 0, "data": {symbol: {key: bars}}}


@pytest.mark.parametrize(
    "code, symbol",
    [
        ("700", "hk00700"),
        ("0700", "hk00700"),
        ("hk700", "hk00700"),
        (" HK.00700 ", "hk00700"),
        ("hk00700", "hk00700"),
        ("123456", "hk123456"),
        ("HSI", "hkHSI"),
        ("hk.hsi", "hkhsi"),
        ("hk", "hk"),
    ],
)
def test_symbol(manager, sim, code, symbol):
    sim.reply_json(HK_KLINE_PATH, {"code": 0, "data": {}})
    assert manager._download_tencent(code, "2024-01-02", "2024-03-29")[1] == "tencent"
    assert params(sim) == [f"{symbol},day,,2024-03-29,1000,qfq"]
    assert sim.requests_to(HK_KLINE_PATH)[0].headers["User-Agent"] == "Mozilla/5.0"


def test_one_short_page_cut_to_the_window(manager, sim):
    series = install(sim, HKSeries(first=date(2024, 1, 1), last=date(2024, 3, 29)))
    table, tag = manager._download_tencent("700", "2024-01-03", "2024-03-28")
    assert tag == "tencent" and len(params(sim)) == 1
    assert list(table.columns) == COLUMNS
    assert (
        table["日期"].iloc[0] == "2024-01-03" and table["日期"].iloc[-1] == "2024-03-28"
    )
    assert list(table.index) == list(range(len(table)))
    first = series.days.index(date(2024, 1, 3))
    assert table.iloc[0, 1:].tolist() == [
        100.0 + first,
        101.0 + first,
        102.0 + first,
        99.0 + first,
        1000.0 + first,
    ]
    assert table.dtypes.iloc[1:].eq("float64").all()


def test_pages_backwards_until_the_start(manager, sim):
    series = install(sim)
    table, _ = manager._download_tencent("hk.00700", "2020-03-02", "2024-06-28")
    first_of_last_page = series.days[len(series.days) - 1000]
    assert params(sim)[:2] == [
        "hk00700,day,,2024-06-28,1000,qfq",
        f"hk00700,day,,{date.fromordinal(first_of_last_page.toordinal() - 1)},1000,qfq",
    ]
    assert len(params(sim)) == 2  # the second page reaches back past the start
    assert table["日期"].tolist() == [
        d.isoformat() for d in series.days if d >= date(2020, 3, 2)
    ]


def test_stops_after_twenty_pages(manager, sim):
    install(sim, HKSeries(first=date(1940, 1, 1), last=date(2024, 6, 28)))
    table, _ = manager._download_tencent("700", "1900-01-01", "2024-06-28")
    assert len(params(sim)) == 20
    assert len(table) == 20000 and table["日期"].iloc[-1] == "2024-06-28"
    assert table["日期"].is_monotonic_increasing


def test_stops_when_a_page_brings_nothing_new(manager, sim):
    series = HKSeries(first=date(2020, 1, 1))
    bars = [series.bar(i) for i in range(1000)]
    sim.reply_json(HK_KLINE_PATH, reply("hk00700", bars), times=3)
    table, _ = manager._download_tencent("700", "2000-01-03", "2024-06-28")
    assert len(params(sim)) == 2 and len(table) == 1000


def test_an_unparseable_earliest_date_ends_paging_quietly(manager, sim):
    bars = [[f"D{i:04d}", 1, 2, 3, 0.5, 10] for i in range(1000)]
    sim.reply_json(HK_KLINE_PATH, reply("hk00700", bars), times=2)
    table, _ = manager._download_tencent("700", "D0000", "D9999")
    assert len(params(sim)) == 1 and len(table) == 1000


@pytest.mark.parametrize(
    "first_page, expected_dates",
    [
        pytest.param(
            reply("hk00700", [])
            | {
                "data": {
                    "hk00700": {"qfqday": [], "day": [["2024-01-03", 1, 2, 3, 0.5, 7]]}
                }
            },
            ["2024-01-03"],
            id="day when qfqday is empty",
        ),
        pytest.param({"code": 0, "data": {}}, None, id="symbol missing"),
        pytest.param(
            reply(
                "hk00700",
                [
                    ["2024-01-03", 1, 2, 3, 0.5, 7],
                    ["2024-01-03", 9, 9, 9, 9, 9],
                    ["2024-01-04", "1.5", "2", "3", "0.5", "8", "extra"],
                ],
            ),
            ["2024-01-03", "2024-01-04"],
            id="repeated date and a seventh item",
        ),
        pytest.param(
            reply(
                "hk00700",
                [["2024-01-01", 1, 2, 3, 0.5, 7], ["2024-03-30", 1, 2, 3, 0.5, 7]],
            ),
            None,
            id="nothing inside the window",
        ),
    ],
)
def test_reply_shapes(manager, sim, first_page, expected_dates):
    sim.reply_json(HK_KLINE_PATH, first_page)
    table, tag = manager._download_tencent("700", "2024-01-02", "2024-03-29")
    assert tag == "tencent" and len(params(sim)) == 1
    if expected_dates is None:
        assert table.empty and list(table.columns) == []
    else:
        assert table["日期"].tolist() == expected_dates
        assert table["开盘"].tolist()[0] == 1.0


def test_start_after_end_gives_an_empty_table(manager, sim):
    install(sim)
    table, tag = manager._download_tencent("700", "2024-03-29", "2024-01-02")
    assert table.empty and tag == "tencent"


def test_full_page_later_than_the_current_end_stops(manager, sim):
    bars = [[f"2024-05-{1 + i % 28:02d}x{i}", 1, 2, 3, 0.5, 7] for i in range(1000)]
    bars[0][0] = "2024-05-01"
    sim.reply_json(HK_KLINE_PATH, reply("hk00700", bars))
    manager._download_tencent("700", "2024-01-02", "2024-03-29")
    assert (
        len(params(sim)) == 1
    )  # the day before 2024-05-01 is not earlier than 2024-03-29


def test_failed_third_request(manager, sim, backoffs):
    install(sim, HKSeries(first=date(2010, 1, 1), last=date(2024, 6, 28)))
    sim.delay(HK_KLINE_PATH, 0, times=2)  # two normal answers first
    sim.http_error(HK_KLINE_PATH, 503)
    with pytest.raises(RuntimeError) as err:
        manager._download_tencent("700", "2011-01-03", "2024-06-28")
    assert str(err.value).startswith(
        "Tencent HK request failed for hk00700: 503 Server Error"
    )
    assert err.value.__cause__ is not None
    assert len(params(sim)) == 3
    assert backoffs == [(("tencent",), {"backoff_seconds": 3.0})]


def test_malformed_reply_is_a_failed_request(manager, sim, backoffs):
    sim.malformed(HK_KLINE_PATH)
    with pytest.raises(RuntimeError, match="^Tencent HK request failed for hk00700: "):
        manager._download_tencent("700", "2024-01-02", "2024-03-29")
    assert len(backoffs) == 1


@pytest.mark.parametrize(
    "body, error, message",
    [
        ([], AttributeError, "'list' object has no attribute 'get'"),
        (
            {"data": {"hk00700": {"qfqday": [["2024-01-03", 1, 2]]}}},
            IndexError,
            "list index out of range",
        ),
        (
            {"data": {"hk00700": {"qfqday": [["2024-01-03", "x", 2, 3, 4, 5]]}}},
            ValueError,
            "could not convert string to float: 'x'",
        ),
    ],
    ids=["top level a list", "short bar", "price not a number"],
)
def test_reply_errors_reach_the_manager_without_backoff(
    manager, sim, backoffs, body, error, message
):
    sim.reply_json(HK_KLINE_PATH, body)
    with pytest.raises(error, match=message):
        manager._download_tencent("700", "2024-01-02", "2024-03-29")
    assert backoffs == []


def test_url_delimiters_in_a_code_stay_inside_the_parameter(manager, sim):
    sim.reply_json(HK_KLINE_PATH, {"code": 0, "data": {}})
    manager._download_tencent("HSI&x=1#f", "2024-01-02", "2024-03-29")
    request = sim.requests_to(HK_KLINE_PATH)[0]
    assert request.query == (("param", "hkHSI&x=1#f,day,,2024-03-29,1000,qfq"),)


def test_arguments_must_be_text(manager, sim):
    with pytest.raises(
        TypeError,
        match="Argument 'start_date' has incorrect type \\(expected str, got NoneType\\)",
    ):
        manager._download_tencent("700", None, "2024-03-29")
    assert params(sim) == []
