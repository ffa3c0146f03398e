"""CnIndexHistoryFallbackProvider: the TDX source first, EastMoney when it fails."""

import logging

import pandas as pd
import pytest
from fixtures.tdx import FakeTdxClient
from test_tdx_history import bars


class Source:
    """A history source answering (or raising) `answer`, recording the days asked."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def get_history(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


def chain(markets, first, second):
    provider = markets.CnIndexHistoryFallbackProvider()
    provider._mootdx, provider._em = Source(first), Source(second)
    return provider


def test_sources_are_built_once_from_the_rows_given(markets):
    rows = [("000001", 1, "上证指数", True)]
    provider = markets.CnIndexHistoryFallbackProvider(rows)
    assert type(provider._mootdx) is markets.MootdxIndexHistoryProvider
    assert provider._mootdx.indices is rows
    assert type(provider._em) is markets.EastMoneyIndexHistoryProvider
    assert provider._em.indices is markets.EastMoneyIndexHistoryProvider._DEFAULT
    assert (
        markets.CnIndexHistoryFallbackProvider()._mootdx.indices
        is markets.MOOTDX_CN_ETF
    )
    assert "_DEFAULT" not in vars(markets.CnIndexHistoryFallbackProvider)


@pytest.mark.parametrize("answer", [{"上证指数": pd.DataFrame()}, {}, None])
def test_a_tdx_answer_is_passed_on_unchanged(markets, logs, answer):
    provider = chain(markets, answer, {"never": 1})
    assert provider.get_history(4.7) is answer
    assert provider._mootdx.calls == [((4,), {})]
    assert provider._em.calls == [] and logs() == []


@pytest.mark.parametrize(
    "first, reason",
    [
        (
            RuntimeError("MootdxIndexHistoryProvider: 所有指数查询失败"),
            "MootdxIndexHistoryProvider: 所有指数查询失败",
        ),
        (["not", "a", "dict"], "Expected dict, got list"),
    ],
)
def test_tdx_failure_switches_to_eastmoney(markets, logs, caplog, first, reason):
    answer = {"上证指数": pd.DataFrame()}
    provider = chain(markets, first, answer)
    assert provider.get_history(3) is answer
    assert provider._em.calls == [((3,), {})]
    assert logs(logging.ERROR) == [
        f"A 股指数历史 mootdx 失败，将切换 EastMoney: {reason}"
    ]
    assert caplog.records[0].exc_info is not None


def test_both_failing_raise_caused_by_eastmoney(markets, logs, caplog):
    tdx_error, em_error = RuntimeError("tdx down"), ConnectionError("em down")
    with pytest.raises(RuntimeError) as info:
        chain(markets, tdx_error, em_error).get_history()
    assert str(info.value) == "A 股指数历史: mootdx 与 EastMoney 均失败"
    assert info.value.__cause__ is em_error
    assert em_error.__context__ is None
    assert logs() == [
        "A 股指数历史 mootdx 失败，将切换 EastMoney: tdx down",
        "A 股指数历史 EastMoney 也失败: em down",
    ]
    assert [r.levelno for r in caplog.records] == [logging.ERROR, logging.WARNING]
    assert caplog.records[1].exc_info is None


def test_interrupts_and_bad_days_are_not_caught(markets):
    provider = chain(markets, KeyboardInterrupt(), {})
    with pytest.raises(KeyboardInterrupt):
        provider.get_history()
    assert provider._em.calls == []
    with pytest.raises(
        TypeError,
        match=r"^Argument 'days' has incorrect type \(expected int, got list\)$",
    ):
        provider.get_history([])
    assert len(provider._mootdx.calls) == 1


def test_cn_indices_with_live_sources(markets, tdx, now, market, sleeps, em):
    tdx.hold(FakeTdxClient()).script.set("get_index_bars", bars([1.0, 2.0, 3.0]))
    result = markets.CnIndexHistoryFallbackProvider(markets.CN_INDICES).get_history(2)
    assert list(result) == [r[2] for r in markets.MOOTDX_A_MAIN]

    # The TDX client cannot be had: EastMoney answers for its own three indices.
    markets._mootdx_std_client = None
    tdx.queued.append(OSError("no server"))
    result = markets.CnIndexHistoryFallbackProvider(markets.CN_INDICES).get_history(2)
    assert list(result) == ["上证指数", "深证成指", "创业板指"]
