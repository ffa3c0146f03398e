"""A call that no source could serve (an empty code, a date pandas cannot
read) is refused by every market before any source is asked, so a caller's
typo never makes the sources cool off for everyone sharing the failure cache."""

import os

import pytest

MARKETS = ["AStock", "HK", "USA", "ETF"]


def with_recording_sources(markets, market_class, provider):
    """A market instance whose every source records its call and fails."""
    instance = getattr(markets, market_class)(provider)
    manager = instance.download_manager
    called = []

    def source(*args, **kwargs):
        called.append((args, kwargs))
        raise RuntimeError("source reached")

    if market_class == "HK":
        for member in list(manager.provider_map):
            if member is not markets.DownloadProvider.AUTO:
                manager.provider_map[member] = source
    else:
        for value in list(manager.download_functions):
            manager.download_functions[value] = source
    return instance, called


@pytest.mark.parametrize("market_class", MARKETS)
@pytest.mark.parametrize(
    "code, start, end, refused",
    [
        (
            "",
            "2024-01-02",
            "2024-01-31",
            r"^Invalid stock_code: '' \(the code is empty\)$",
        ),
        (
            "   ",
            "2024-01-02",
            "2024-01-31",
            r"^Invalid stock_code: '   ' \(the code is empty\)$",
        ),
        ("600000", "2024-13-45", "2024-01-31", r"^Invalid start_date: 2024-13-45$"),
        ("600000", "", "2024-01-31", r"^Invalid start_date: $"),
        # The market classes other than AStock read the end date through the core first.
        ("600000", "2024-01-02", "2024-02-30", r"^Invalid end[_ ]date: '?2024-02-30"),
    ],
    ids=[
        "empty code",
        "blank code",
        "impossible start",
        "empty start",
        "impossible end",
    ],
)
@pytest.mark.parametrize("named", [False, True], ids=["auto", "named"])
def test_unusable_arguments_are_refused_before_any_source(
    markets, market_class, code, start, end, refused, named
):
    provider = (
        markets.DownloadProvider.TENCENT
        if market_class in ("HK", "USA")
        else markets.DownloadProvider.AKSHARE
    )
    instance, called = with_recording_sources(
        markets, market_class, provider if named else markets.DownloadProvider.AUTO
    )
    if market_class != "ETF" and code.isspace():
        # These classes trim the code where they take it: blanks reach the
        # manager empty.
        refused = r"^Invalid stock_code: '' \(the code is empty\)$"
    with pytest.raises(ValueError, match=refused):
        instance.get_k_data(code, start, end)
    assert called == []
    assert not os.path.exists(instance.download_manager.cache_file)


@pytest.mark.parametrize("market_class", ["AStock", "ETF"])
@pytest.mark.parametrize(
    "code",
    ["6000001", "sh.6000001", "SH6000001", "6000001.SH", " bj.9200010 ", "0510300"],
)
@pytest.mark.parametrize("named", [False, True], ids=["auto", "named"])
def test_a_code_of_more_than_six_digits_is_refused_before_any_source(
    markets, market_class, code, named
):
    instance, called = with_recording_sources(
        markets,
        market_class,
        markets.DownloadProvider.MOOTDX if named else markets.DownloadProvider.AUTO,
    )
    with pytest.raises(ValueError, match=r"\(more than six digits") as refused:
        instance.get_k_data(code, "2024-01-02", "2024-01-31")
    assert code.strip() in str(refused.value)
    assert called == []
    assert not os.path.exists(instance.download_manager.cache_file)


@pytest.mark.parametrize("market_class", MARKETS)
def test_each_manager_refuses_an_impossible_end_with_the_parser_reason_as_cause(
    markets, market_class
):
    instance, called = with_recording_sources(
        markets, market_class, markets.DownloadProvider.AUTO
    )
    manager = instance.download_manager
    with pytest.raises(ValueError, match="^Invalid end_date: 2024-02-30$") as refused:
        manager.download("510300", "2024-01-02", "2024-02-30")
    assert "day is out of range for month" in str(refused.value.__cause__)
    assert called == [] and not os.path.exists(manager.cache_file)


WINDOW = ("510300", "20240102", "2024/01/31 15:00")
# The A-share and fund downloads give every source the code with its
# exchange; a Hong Kong download reads its code as a Hong Kong stock's.
SH_WINDOW = ("sh.510300",) + WINDOW[1:]
HK_WINDOW = ("00700",) + WINDOW[1:]


@pytest.mark.parametrize(
    "market_class, window, failed, received",
    [
        ("AStock", WINDOW, "^所有A股下载提供者均失败: ", [(SH_WINDOW, {})] * 3),
        ("HK", HK_WINDOW, "^所有港股下载提供者均失败: ", [(HK_WINDOW, {})] * 4),
        # The ETF manager hands the window only to its TDX source.
        (
            "ETF",
            WINDOW,
            "^All available ETF providers failed for 'sh.510300': ",
            [
                (SH_WINDOW[:1], {"start_date": WINDOW[1], "end_date": WINDOW[2]}),
                (SH_WINDOW[:1], {}),
                (SH_WINDOW[:1], {}),
            ],
        ),
    ],
)
def test_every_readable_date_form_reaches_the_sources(
    markets, market_class, window, failed, received
):
    instance, called = with_recording_sources(
        markets, market_class, markets.DownloadProvider.AUTO
    )
    with pytest.raises(RuntimeError, match=failed):
        instance.download_manager.download(*window)
    assert called == received


@pytest.mark.parametrize(
    "start, end, refused",
    [
        ("20240102", "2024-01-31", r"^Invalid start_date: 20240102$"),
        ("2024-01-02", "2024/01/31", r"^Invalid end_date: 2024/01/31$"),
        ("2024-01-02 15:00", "2024-01-31", r"^Invalid start_date: 2024-01-02 15:00$"),
        (
            "2024-01-31",
            "2024-01-02",
            r"^start_date \(2024-01-31\) must be <= end_date \(2024-01-02\)$",
        ),
    ],
    ids=["compact start", "slashed end", "timed start", "inverted"],
)
@pytest.mark.parametrize("named", [False, True], ids=["auto", "named"])
def test_us_window_that_no_source_reads_is_refused_before_any_source(
    markets, start, end, refused, named
):
    provider = (
        markets.DownloadProvider.TIINGO if named else markets.DownloadProvider.AUTO
    )
    instance, called = with_recording_sources(markets, "USA", provider)
    manager = instance.download_manager
    with pytest.raises(ValueError, match=refused):
        manager.download("AAPL", start, end, provider)
    assert called == [] and not os.path.exists(manager.cache_file)
