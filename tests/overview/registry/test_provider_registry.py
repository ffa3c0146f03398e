"""The provider registry: default slots, switching a data source's slots in
one call, and resolving a caller's provider argument."""

import logging
import typing

import pytest
from tavik.core import DownloadProvider

SLOTS = [
    "cn_index",
    "global_index",
    "sector",
    "limit",
    "margin",
    "cn_history",
    "hk_history",
    "us_history",
    "global_history",
    "hk_index",
    "breadth",
]

DEFAULTS = {
    "cn_index": "MootdxIndexProvider",
    "global_index": "TencentUSIndexProvider",
    "sector": "EastMoneySectorProvider",
    "limit": "EastMoneyLimitProvider",
    "margin": "EastMoneyMarginProvider",
    "cn_history": "CnIndexHistoryFallbackProvider",
    "hk_history": "LongPortIndexHistoryProvider",
    "us_history": "UsIndexHistoryFallbackProvider",
    "global_history": "UsIndexHistoryFallbackProvider",
    "hk_index": "LongPortIndexProvider",
    "breadth": "EastMoneyBreadthProvider",
}


def kinds(registry):
    return {slot: type(getattr(registry, slot)).__name__ for slot in SLOTS}


def test_a_new_registry_fills_its_slots_in_order(markets):
    registry = markets.MarketRegistry()
    assert list(vars(registry)) == SLOTS
    assert kinds(registry) == DEFAULTS
    assert registry.global_history is registry.us_history
    assert registry.cn_index.indices is markets.MOOTDX_CN_ETF
    assert registry.global_index.indices is markets.US_INDICES_TX
    # The A-share chain's TDX member walks all eleven rows; its EastMoney
    # member keeps its own three indices.
    assert registry.cn_history._mootdx.indices is markets.CN_INDICES
    assert len(registry.cn_history._em.indices) == 3
    assert markets.MarketRegistry.__bases__ == (object,)


def test_the_module_registry_is_built_at_import(markets):
    assert type(markets.market_registry) is markets.MarketRegistry
    assert markets.market_registry.global_history is markets.market_registry.us_history


SWITCHES = [
    # argument, slots replaced -> class, LONGPORT_AVAILABLE
    (
        "MOOTDX",
        {"cn_index": "MootdxIndexProvider", "cn_history": "MootdxIndexHistoryProvider"},
        False,
    ),
    (
        DownloadProvider.MOOTDX,
        {"cn_index": "MootdxIndexProvider", "cn_history": "MootdxIndexHistoryProvider"},
        False,
    ),
    (
        "tencent",
        {
            "global_index": "TencentUSIndexProvider",
            "us_history": "TencentUSIndexHistoryProvider",
            "global_history": "TencentUSIndexHistoryProvider",
        },
        False,
    ),
    (
        "YFinance",
        {
            "global_index": "YFinanceIndexProvider",
            "us_history": "YFinanceIndexHistoryProvider",
            "global_history": "YFinanceIndexHistoryProvider",
        },
        False,
    ),
    (
        "tiingo",
        {
            "us_history": "TiingoIndexHistoryProvider",
            "global_history": "TiingoIndexHistoryProvider",
        },
        False,
    ),
    (
        "longport",
        {
            "hk_index": "LongPortIndexProvider",
            "hk_history": "LongPortIndexHistoryProvider",
        },
        True,
    ),
    (
        "efinance",
        {
            "cn_index": "EastMoneyIndexProvider",
            "sector": "EastMoneySectorProvider",
            "limit": "EastMoneyLimitProvider",
            "margin": "EastMoneyMarginProvider",
            "cn_history": "EastMoneyIndexHistoryProvider",
            "breadth": "EastMoneyBreadthProvider",
        },
        False,
    ),
]


@pytest.mark.parametrize(
    "provider, replaced, longport", SWITCHES, ids=lambda v: str(v)[:12]
)
def test_set_default_provider_replaces_the_sources_slots(
    markets, monkeypatch, logs, provider, replaced, longport
):
    monkeypatch.setattr(markets, "LONGPORT_AVAILABLE", longport)
    registry = markets.MarketRegistry()
    before = {slot: getattr(registry, slot) for slot in SLOTS}

    assert registry.set_default_provider(provider) is None
    first = {slot: getattr(registry, slot) for slot in SLOTS}
    registry.set_default_provider(provider)

    assert kinds(registry) == {**DEFAULTS, **replaced}
    for slot in SLOTS:
        if slot in replaced:
            assert first[slot] is not before[slot]
            # Each call builds new objects (the shared US slot excepted).
            if slot != "global_history":
                assert getattr(registry, slot) is not first[slot]
        else:
            assert getattr(registry, slot) is before[slot]
    assert registry.global_history is (
        registry.us_history if "us_history" in replaced else before["us_history"]
    )
    assert logs() == []


def test_switching_us_sources_uses_the_sources_index_lists(markets):
    registry = markets.MarketRegistry()
    registry.set_default_provider("tencent")
    assert registry.global_index.indices is markets.US_INDICES_TX
    assert registry.us_history.indices is markets.US_INDICES_TX
    registry.set_default_provider("yfinance")
    assert registry.global_index.indices is markets.US_INDICES_YF
    assert registry.us_history.indices is markets.US_INDICES_YF
    assert registry.us_history.etf_proxies is markets.US_ETF_PROXIES


@pytest.mark.parametrize(
    "provider, message",
    [
        (" mootdx", "Unknown provider string:  mootdx"),
        ("nosuch", "Unknown provider string: nosuch"),
        (
            "akshare",
            "MarketRegistry 不支持直接通过 DownloadProvider.AKSHARE 设置所有组件",
        ),
        (
            DownloadProvider.AUTO,
            "MarketRegistry 不支持直接通过 DownloadProvider.AUTO 设置所有组件",
        ),
        (42, "MarketRegistry 不支持直接通过 42 设置所有组件"),
        ("LONGPORT", "LongPort SDK 不可用，无法设置为默认提供者。"),
    ],
)
def test_unsupported_choices_log_and_change_nothing(
    markets, monkeypatch, logs, provider, message
):
    monkeypatch.setattr(markets, "LONGPORT_AVAILABLE", False)
    registry = markets.MarketRegistry()
    before = dict(vars(registry))
    assert registry.set_default_provider(provider) is None
    assert vars(registry) == before
    assert all(vars(registry)[k] is before[k] for k in before)
    assert logs(logging.WARNING) == [message]


def test_set_default_provider_takes_exactly_one_argument(markets):
    registry = markets.MarketRegistry()
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        registry.set_default_provider()
    with pytest.raises(
        TypeError, match="takes 2 positional arguments but 3 were given"
    ):
        registry.set_default_provider("mootdx", "extra")
    assert markets.MarketRegistry.set_default_provider.__annotations__ == {
        "provider": "Union[DownloadProvider, str]"
    }


# --- _resolve_provider --------------------------------------------------------

NOT_SUPPORTED = "{} 不支持 DownloadProvider.{}, fallback to default"

RESOLUTIONS = [
    # provider, expected interface, class built (or "default"), warning
    ("mootdx", "MarketIndexProvider", "MootdxIndexProvider", None),
    (DownloadProvider.EFINANCE, "MarketIndexProvider", "EastMoneyIndexProvider", None),
    ("yfinance", "MarketIndexProvider", "YFinanceIndexProvider", None),
    ("tencent", "MarketIndexProvider", "TencentUSIndexProvider", None),
    (
        "tiingo",
        "MarketIndexProvider",
        "default",
        NOT_SUPPORTED.format("MarketIndexProvider", "TIINGO"),
    ),
    (
        "longport",
        "MarketIndexProvider",
        "default",
        NOT_SUPPORTED.format("MarketIndexProvider", "LONGPORT"),
    ),
    ("MooTDX", "IndexHistoryProvider", "MootdxIndexHistoryProvider", None),
    ("efinance", "IndexHistoryProvider", "EastMoneyIndexHistoryProvider", None),
    ("yfinance", "IndexHistoryProvider", "YFinanceIndexHistoryProvider", None),
    ("TIINGO", "IndexHistoryProvider", "TiingoIndexHistoryProvider", None),
    ("tencent", "IndexHistoryProvider", "TencentUSIndexHistoryProvider", None),
    (
        "auto",
        "IndexHistoryProvider",
        "default",
        NOT_SUPPORTED.format("IndexHistoryProvider", "AUTO"),
    ),
    ("efinance", "SectorProvider", "EastMoneySectorProvider", None),
    ("efinance", "LimitCountProvider", "EastMoneyLimitProvider", None),
    ("efinance", "MarginProvider", "EastMoneyMarginProvider", None),
    ("efinance", "MarketBreadthProvider", "EastMoneyBreadthProvider", None),
    (
        "mootdx",
        "SectorProvider",
        "default",
        NOT_SUPPORTED.format("SectorProvider", "MOOTDX"),
    ),
    (
        "NoSuch",
        "MarketIndexProvider",
        "default",
        "Unknown provider string: NoSuch, fallback to default",
    ),
    (
        " mootdx",
        "IndexHistoryProvider",
        "default",
        "Unknown provider string:  mootdx, fallback to default",
    ),
    (3.5, "MarketIndexProvider", "default", None),
]


@pytest.mark.parametrize(
    "provider, interface, built, warning", RESOLUTIONS, ids=lambda v: str(v)[:20]
)
def test_resolve_provider(markets, logs, provider, interface, built, warning):
    default = object()
    registry_before = dict(vars(markets.market_registry))
    result = markets._resolve_provider(provider, getattr(markets, interface), default)
    if built == "default":
        assert result is default
    else:
        assert type(result).__name__ == built
        # Built with its own class defaults, never taken from the registry.
        assert all(result is not slot for slot in registry_before.values())
    assert logs(logging.WARNING) == ([warning] if warning else [])
    assert dict(vars(markets.market_registry)) == registry_before


def test_resolve_provider_objects_none_and_mismatched_interfaces(markets, logs, fakes):
    default = object()
    mine = fakes.Snapshot()
    assert markets._resolve_provider(None, markets.MarketIndexProvider, None) is None
    assert markets._resolve_provider(mine, markets.MarketIndexProvider, default) is mine
    assert (
        markets._resolve_provider(fakes.Sector(), markets.MarketIndexProvider, default)
        is default
    )
    assert (
        markets._resolve_provider(
            provider=mine,
            expected_type=markets.IndexHistoryProvider,
            default_provider=default,
        )
        is default
    )
    assert logs() == []


def test_resolve_mootdx_history_uses_the_tdx_main_indices(markets):
    history = markets._resolve_provider(
        "mOoTdX", markets.IndexHistoryProvider, markets.market_registry.cn_history
    )
    assert type(history).__name__ == "MootdxIndexHistoryProvider"
    assert history.indices is markets.MOOTDX_CN_ETF


@pytest.mark.parametrize("available", [True, False])
def test_resolve_longport_history_depends_on_the_sdk(
    markets, monkeypatch, logs, available
):
    monkeypatch.setattr(markets, "LONGPORT_AVAILABLE", available)
    default = object()
    result = markets._resolve_provider(
        DownloadProvider.LONGPORT, markets.IndexHistoryProvider, default
    )
    if available:
        assert type(result).__name__ == "LongPortIndexHistoryProvider" and logs() == []
    else:
        assert result is default
        assert logs(logging.WARNING) == [
            NOT_SUPPORTED.format("IndexHistoryProvider", "LONGPORT")
        ]


def test_resolve_provider_errors(markets, logs):
    # Not a class: the instance test fails.
    with pytest.raises(TypeError, match=r"isinstance\(\) arg 2 must be a type"):
        markets._resolve_provider("mootdx", "MarketIndexProvider", None)
    # A member for a type outside the six interfaces.
    default = object()
    assert markets._resolve_provider("mootdx", dict, default) is default
    assert logs(logging.WARNING) == [NOT_SUPPORTED.format("dict", "MOOTDX")]


def test_resolve_provider_signature(markets):
    assert markets._resolve_provider.__annotations__ == {
        "provider": "Optional[Union[T, DownloadProvider, str]]",
        "expected_type": "Type[T]",
        "default_provider": "T",
        "return": "T",
    }
    assert isinstance(markets.T, typing.TypeVar) and markets.T.__name__ == "T"
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        markets._resolve_provider(None, markets.MarketIndexProvider)
