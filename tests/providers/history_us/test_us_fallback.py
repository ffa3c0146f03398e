"""UsIndexHistoryFallbackProvider: Tiingo, then Tencent, then Yahoo Finance.
The member classes are replaced by small fakes under their module names."""

import logging
from types import SimpleNamespace

import pytest

FINAL = "美股指数历史: Tiingo, Tencent 与 yfinance 均失败，请检查网络或配置 TAVIK_CENTRAL_URL 数据中心后重试"
WARN_TIINGO = "美股指数历史 Tiingo 失败，回退至 Tencent: %s"
WARN_TX = "美股指数历史 Tencent 失败，回退至 yfinance: %s"
WARN_YF = "美股指数历史 yfinance 也失败: %s"
CLASSES = {
    "tiingo": "TiingoIndexHistoryProvider",
    "tx": "TencentUSIndexHistoryProvider",
    "yf": "YFinanceIndexHistoryProvider",
}


@pytest.fixture
def sources(monkeypatch, markets):
    """Fake member providers: `outcome[key]` is what get_history returns, or
    the exception it raises; constructions and calls are recorded in order."""
    state = SimpleNamespace(
        outcome={},
        made=[],
        calls=[],
        real={name: getattr(markets, name, None) for name in CLASSES.values()},
    )

    def source(key):
        class Source:
            def __init__(self, *args, **kwargs):
                state.made.append((key, args, kwargs))

            def get_history(self, *args, **kwargs):
                state.calls.append((key, args, kwargs))
                outcome = state.outcome[key]
                if isinstance(outcome, BaseException):
                    raise outcome
                return outcome

        return Source

    for key, name in CLASSES.items():
        monkeypatch.setattr(markets, name, source(key), raising=False)
    return state


RUSSELL = [("^RUT", "罗素2000")]
RUSSELL_PROXY = [("IWM", "罗素2000")]


@pytest.mark.parametrize(
    "indices, proxies", [(None, None), ([], []), (RUSSELL, RUSSELL_PROXY)]
)
def test_members_are_built_once_with_no_io(markets, sources, indices, proxies):
    own = bool(indices)
    chain = markets.UsIndexHistoryFallbackProvider(indices, etf_proxies=proxies)

    assert isinstance(chain, markets.IndexHistoryProvider)
    assert [m[0] for m in sources.made] == ["tiingo", "tx", "yf"]
    assert sources.made[0][1:] == sources.made[1][1:] == ((), {})
    yf_args, yf_kwargs = sources.made[2][1:]
    assert yf_args == () and list(yf_kwargs) == ["indices", "etf_proxies"]
    assert yf_kwargs["indices"] is (indices if own else markets.US_INDICES_YF)
    assert yf_kwargs["etf_proxies"] is (proxies if own else markets.US_ETF_PROXIES)
    assert [type(getattr(chain, a)).__name__ for a in ("_tiingo", "_tx", "_yf")] == [
        "Source"
    ] * 3
    assert not hasattr(chain, "indices") and not hasattr(chain, "etf_proxies")
    assert sources.calls == []


NO_DATA = {
    "tiingo": RuntimeError("TiingoIndexHistoryProvider: 指数查询失败"),
    "tx": ConnectionError("Read timed out"),
    "yf": RuntimeError("yfinance 未安装"),
}


@pytest.mark.parametrize(
    "failing, winner", [((), "tiingo"), (("tiingo",), "tx"), (("tiingo", "tx"), "yf")]
)
def test_first_source_that_answers_wins(markets, sources, logs, failing, winner):
    # Whatever the winner returns is passed on, even an empty or partial dict.
    answers = {
        "tiingo": {"标普500": "tiingo frame"},
        "tx": {},
        "yf": {"道琼斯": "yf frame"},
    }
    sources.outcome = {
        key: NO_DATA[key] if key in failing else answers[key] for key in CLASSES
    }
    chain = markets.UsIndexHistoryFallbackProvider()

    for _ in range(2):  # nothing is remembered: every call starts with Tiingo
        assert chain.get_history(days=3.9) is answers[winner]
    tried = [*failing, winner]
    assert sources.calls == [(key, (3,), {}) for key in tried] * 2
    warnings = [WARN_TIINGO % NO_DATA["tiingo"], WARN_TX % NO_DATA["tx"]][
        : len(failing)
    ]
    assert logs(logging.WARNING) == warnings * 2


def test_all_sources_failing(markets, sources, logs):
    sources.outcome = dict(NO_DATA)
    with pytest.raises(RuntimeError) as info:
        markets.UsIndexHistoryFallbackProvider().get_history()

    assert str(info.value) == FINAL
    assert info.value.__cause__ is NO_DATA["yf"]
    assert logs(logging.WARNING) == [
        WARN_TIINGO % NO_DATA["tiingo"],
        WARN_TX % NO_DATA["tx"],
        "美股指数历史 yfinance 也失败: yfinance 未安装",
    ]
    assert sources.calls == [(key, (10,), {}) for key in CLASSES]


def test_only_exceptions_fall_back(markets, sources):
    sources.outcome = {"tiingo": KeyboardInterrupt(), "tx": {}, "yf": {}}
    with pytest.raises(KeyboardInterrupt):
        markets.UsIndexHistoryFallbackProvider().get_history()
    assert [c[0] for c in sources.calls] == ["tiingo"]


def test_days_must_be_a_number(markets, sources):
    with pytest.raises(
        TypeError,
        match=r"^Argument 'days' has incorrect type \(expected int, got NoneType\)$",
    ):
        markets.UsIndexHistoryFallbackProvider().get_history(None)
    assert sources.calls == []


def test_real_tiingo_source_falls_back_to_tencent(markets, sources, monkeypatch, logs):
    # Only the Tencent and Yahoo Finance members are fakes here.
    monkeypatch.setattr(
        markets,
        "TiingoIndexHistoryProvider",
        sources.real["TiingoIndexHistoryProvider"],
    )
    monkeypatch.setattr(markets, "fetch_daily_prices_json", lambda *args: None)
    sources.outcome = {"tx": {"标普500": "tx frame"}}

    assert markets.UsIndexHistoryFallbackProvider().get_history(5) == {
        "标普500": "tx frame"
    }
    assert logs(logging.WARNING) == [
        WARN_TIINGO % "TiingoIndexHistoryProvider: 指数查询失败"
    ]
    assert sources.calls == [("tx", (5,), {})]
