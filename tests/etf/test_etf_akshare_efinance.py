"""The efinance and akshare fund sources over scripted package calls: the
volume in lots, the EastMoney breaker, the Sina fallback with its forward
adjustment through the TDX ex-rights table."""

import logging
import types

import numpy as np
import pandas as pd
import pytest
from fixtures.scripted import Scripted
from fixtures.tdx import FakeTdxClient
from fixtures.tdx_wire import xdxr_records

EM = pd.DataFrame(
    {"日期": ["2024-01-02", "2024-01-03"], "收盘": [1.0, 1.1], "成交量": [12, "34"]}
)
SINA_DAYS = pd.DatetimeIndex(["2024-01-02", "2024-01-03"], name="date")
SINA = pd.DataFrame(
    {"open": [1.0, 1.1], "close": [1.0, 1.2], "volume": [100, 200]}, index=SINA_DAYS
)


# --- efinance ---------------------------------------------------------------


@pytest.fixture
def quote_history(monkeypatch):
    import efinance

    def install(*answers):
        fake = Scripted(*answers, like="ef.stock.get_quote_history")
        monkeypatch.setattr(efinance.stock, "get_quote_history", fake)
        return fake

    return install


def test_efinance_volume_in_lots(manager, quote_history, logs):
    table = pd.DataFrame(
        {
            "股票名称": ["沪深300ETF"] * 4,
            "成交量": [12, "34", "abc", None],
            "成交额": [1, 2, 3, 4],
        }
    )
    fake = quote_history(table)
    df = manager._download_with_efinance("510300")
    assert fake.calls == [(("1.510300",), {"quote_id_mode": True})]
    assert df["成交量"].tolist() == [1200.0, 3400.0, 0.0, 0.0]
    assert list(df.columns) == list(table.columns)
    assert df["成交额"].tolist() == [1, 2, 3, 4] and table["成交量"].tolist()[0] == 12
    assert logs(logging.INFO) == ["[efinance] Fetching data for 510300"]


@pytest.mark.parametrize(
    "answer", [None, pd.DataFrame(), pd.DataFrame({"volume": [5]})]
)
def test_efinance_hands_on_what_it_got(manager, quote_history, answer):
    quote_history(answer)
    assert manager._download_with_efinance("510300") is answer


BY_QUOTE_ID = {"quote_id_mode": True}


# EastMoney's quote id: the market number of the exchange (Shanghai 1,
# Shenzhen 0, which also files Beijing) and the six digits, whichever form the
# caller wrote; a code without an exchange takes the one its digits give.
@pytest.mark.parametrize(
    "code, quote_id",
    [
        ("510300", "1.510300"),
        ("159919", "0.159919"),
        (" SH.510300 ", "1.510300"),
        ("sz. 159919", "0.159919"),
        ("sh510300", "1.510300"),
        ("501050", "1.501050"),
        (" 5103", "0.005103"),
        ("bj.920001", "0.920001"),
    ],
)
def test_efinance_is_asked_for_the_instrument_itself(
    manager, quote_history, code, quote_id
):
    fake = quote_history(pd.DataFrame())
    manager._download_with_efinance(code)
    assert fake.calls == [((quote_id,), BY_QUOTE_ID)]


@pytest.mark.parametrize("code", ["sz.920001", "SH920001", "bj.510300", "shanghai"])
def test_efinance_refuses_a_code_that_is_none(manager, quote_history, code):
    fake = quote_history(pd.DataFrame())
    with pytest.raises(ValueError, match=f"^Invalid stock_code: {code!r} "):
        manager._download_with_efinance(code)
    assert fake.calls == []


def other_fund(*codes):
    return pd.DataFrame(
        {
            "股票名称": "沪深300ETF嘉实",
            "股票代码": list(codes),
            "日期": ["2024-01-02", "2024-01-03"][: len(codes)],
            "收盘": 1.0,
            "成交量": 5,
        }
    )


@pytest.mark.parametrize(
    "codes, named", [(["510310"], "510310"), (["510300", "159919"], "159919")]
)
def test_efinance_answer_naming_another_instrument_is_refused(
    manager, quote_history, codes, named
):
    quote_history(other_fund(*codes))
    with pytest.raises(RuntimeError) as err:
        manager._download_with_efinance("sh.510300")
    assert str(err.value) == f"efinance answered with the bars of {named} for sh.510300"


def test_refused_efinance_answer_moves_on_to_the_next_source(
    markets, quote_history, ak, logs
):
    quote_history(other_fund("510310"))
    etf = markets.ETF()
    etf.download_manager.download_functions["mootdx"] = Scripted(OSError("tdx down"))
    df = etf.get_k_data("510300", "2024-01-01", "2024-01-31")
    assert df["close"].tolist() == [1.0, 1.1] and etf.stock_name == ""
    assert (
        "[ETF] efinance failed for 'sh.510300': efinance answered with the bars of 510310 "
        "for sh.510300" in logs(logging.WARNING)
    )
    assert list(etf.download_manager._load_failure_cache()) == ["mootdx", "efinance"]


def test_manager_get_scale(manager):
    first = manager.get_scale("510300", client=object())
    assert first == {} and manager.get_scale("510300") is not first
    with pytest.raises(TypeError, match="Argument 'stock_code'"):
        manager.get_scale(None)


# --- akshare ----------------------------------------------------------------


@pytest.fixture
def ak(monkeypatch, markets, tdx):
    """`ak` of the module with scripted fund histories; the ex-rights table
    comes from a held TDX client and `reversion` is recorded."""
    fake = types.SimpleNamespace(
        fund_etf_hist_em=Scripted(EM, like="ak.fund_etf_hist_em"),
        fund_etf_hist_sina=Scripted(SINA, like="ak.fund_etf_hist_sina"),
    )
    monkeypatch.setattr(markets, "ak", fake)
    fake.client = tdx.hold(FakeTdxClient())
    # The fund asked's own table.
    fake.client.script.set(
        "get_xdxr_info",
        lambda market, code: xdxr_records(code, [("2024-01-03", 1, {"fenhong": 1.0})]),
    )
    fake.reversion = Scripted(
        lambda **kw: kw["stock_data"].assign(close=kw["stock_data"]["close"] - 0.1),
        like="reversion",
    )
    monkeypatch.setattr(markets, "reversion", fake.reversion)
    fake.clock = tdx.clock
    return fake


def test_eastmoney_rows(manager, ak, logs):
    df = manager._download_with_akshare(" 510300")
    assert ak.fund_etf_hist_em.calls == [
        ((), {"symbol": "510300", "period": "daily", "adjust": "qfq"})
    ]
    assert (
        df["成交量"].tolist() == [1200.0, 3400.0] and df["成交量"].dtype == np.float64
    )
    assert ak.fund_etf_hist_sina.calls == []
    assert logs(logging.INFO) == ["[akshare] Fetching ETF QFQ data from EM for 510300"]


def test_breaker(manager, ak, logs):
    ak.fund_etf_hist_em.answers = [OSError("em down")]
    for _ in range(2):
        manager._download_with_akshare("510300")
    assert manager._ak_em_consecutive_failures == 2
    assert manager._ak_em_last_failure_time == ak.clock.now
    assert (
        logs(logging.WARNING)[-1]
        == "[akshare] fund_etf_hist_em failed for 510300 (consecutive=2): em down"
    )

    ak.clock.advance(100)
    manager._download_with_akshare("510300")
    assert len(ak.fund_etf_hist_em.calls) == 2 and len(ak.fund_etf_hist_sina.calls) == 3
    assert (
        "[akshare] fund_etf_hist_em 处于连续失败短熔断期(冷却300s)，直接降级至新浪: 510300"
        in logs(logging.INFO)
    )

    ak.clock.advance(200)  # 300 s after the last failure: a trial
    manager._download_with_akshare("510300")
    assert (
        len(ak.fund_etf_hist_em.calls) == 3 and manager._ak_em_consecutive_failures == 3
    )
    stamped = ak.clock.now

    ak.clock.advance(299)
    manager._download_with_akshare("510300")
    assert len(ak.fund_etf_hist_em.calls) == 3

    ak.clock.advance(1)
    ak.fund_etf_hist_em.answers = [EM]
    manager._download_with_akshare("510300")
    assert (
        manager._ak_em_consecutive_failures == 0
        and manager._ak_em_last_failure_time == stamped
    )


def test_breakers_are_per_manager_and_empty_answers_do_not_count(
    markets, manager, ak, logs
):
    ak.fund_etf_hist_em.answers = [OSError("x"), OSError("x"), pd.DataFrame()]
    manager._download_with_akshare("510300")
    manager._download_with_akshare("510300")
    other = markets.ETFDownloadFunctionManager()
    for _ in range(3):
        other._download_with_akshare("510300")
    assert other._ak_em_consecutive_failures == 0 and len(logs(logging.WARNING)) == 2
    assert len(ak.fund_etf_hist_em.calls) == 5


@pytest.mark.parametrize(
    "code, sina, market",
    [
        ("510300", "sh510300", 1),
        ("563300", "sh563300", 1),
        ("588000", "sh588000", 1),
        ("159915", "sz159915", 0),
        ("161725", "sz161725", 0),
        ("180101", "sz180101", 0),
    ],
)
def test_sina_fallback_routes(manager, ak, logs, code, sina, market):
    ak.fund_etf_hist_em.answers = [None]
    df = manager._download_with_akshare(code)
    assert ak.fund_etf_hist_sina.calls == [((), {"symbol": sina})]
    assert ak.client.requests[-1] == ("get_xdxr_info", (market, code), {})
    assert (
        logs(logging.INFO)[-1]
        == f"[akshare] Fallback to Sina ETF data for {sina} with reversion"
    )
    # Adjusted through a "date" column and indexed by it again.
    call = ak.reversion.calls[0][1]
    assert (
        call["symbol"] == code
        and call["type_"] == "qfq"
        and "date" in call["stock_data"].columns
    )
    assert list(call["xdxr"].index) == [pd.Timestamp("2024-01-03")]
    assert df.index.equals(SINA_DAYS) and "date" not in df.columns
    assert df["close"].tolist() == pytest.approx([0.9, 1.1])


def test_a_code_outside_the_fund_ranges_is_not_asked_of_sina(manager, ak):
    ak.fund_etf_hist_em.answers = [OSError("x")]
    with pytest.raises(RuntimeError) as err:
        manager._download_with_akshare("500001")
    assert str(err.value) == (
        "[akshare] Does not support 500001 "
        "(Sina's fund history: not supported outside the fund ranges)"
    )
    assert (
        manager._ak_em_consecutive_failures == 1 and ak.fund_etf_hist_sina.calls == []
    )


# fund_etf_hist_em takes the market from the digits (Shenzhen for 0 to 3,
# Shanghai for any other): it would answer another exchange's fund, or none.
@pytest.mark.parametrize(
    "code, digits, market",
    [
        ("sh.159919", "159919", "Shenzhen"),
        (" 50001", "050001", "Shenzhen"),
        ("bj.430047", "430047", "Shanghai"),
    ],
)
def test_a_code_eastmoney_would_take_for_another_exchanges_is_refused_unasked(
    manager, ak, code, digits, market
):
    with pytest.raises(ValueError) as err:
        manager._download_with_akshare(code)
    assert str(err.value) == (
        f"[akshare] {code} is not supported: fund_etf_hist_em asks for {digits} in "
        f"{market}"
    )
    assert ak.fund_etf_hist_em.calls == [] and ak.fund_etf_hist_sina.calls == []


@pytest.mark.parametrize(
    "adjusted, index",
    [
        (lambda t: t.rename(columns={"date": "Date"}), SINA_DAYS.rename("Date")),
        (lambda t: t.drop(columns="date"), pd.RangeIndex(2)),
    ],
)
def test_adjusted_date_column(manager, ak, adjusted, index):
    ak.fund_etf_hist_em.answers = [None]
    ak.reversion.answers = [lambda **kw: adjusted(kw["stock_data"])]
    assert manager._download_with_akshare("510300").index.equals(index)


def test_sina_plain_index(manager, ak):
    ak.fund_etf_hist_em.answers = [None]
    plain = SINA.reset_index()
    ak.fund_etf_hist_sina.answers = [plain]
    marker = pd.DataFrame({"x": [1]})
    ak.reversion.answers = [marker]
    assert manager._download_with_akshare("510300") is marker
    assert ak.reversion.calls[0][1]["stock_data"] is plain


@pytest.mark.parametrize(
    "failure, message",
    [
        (ConnectionError("no server"), "no server"),
        (None, "mootdx ex-rights request for 510300 got no answer"),
    ],
)
def test_sina_bars_whose_adjustment_fails_are_no_answer(
    manager, ak, logs, failure, message
):
    ak.fund_etf_hist_em.answers = [None]
    ak.client.script.set("get_xdxr_info", failure)
    with pytest.raises(Exception, match=f"^{message}$"):
        manager._download_with_akshare("510300")
    assert logs(logging.WARNING) == [
        f"[akshare] reversion failed on Sina data for 510300: {message}"
    ]
    assert ak.reversion.calls == []


@pytest.mark.parametrize(
    "answer, error",
    [
        (
            pd.DataFrame(),
            "[akshare] fund_etf_hist_sina returned empty data for sz159915",
        ),
        (ConnectionError("sina down"), "sina down"),
    ],
)
def test_sina_failures(manager, ak, answer, error):
    ak.fund_etf_hist_em.answers = [None]
    ak.fund_etf_hist_sina.answers = [answer]
    with pytest.raises((RuntimeError, ConnectionError)) as err:
        manager._download_with_akshare("159915")
    assert str(err.value) == error and manager._ak_em_consecutive_failures == 0
