"""A Hong Kong code is read once into its five digits, and each source is
given its own form of it: every way of writing a code gives the same frame
through each source forced in turn, with the service asked for the one form it
reads. A code that cannot be a Hong Kong stock's is refused before any source
is asked, and the failure cache stays as it was."""

import re
from datetime import date

import pandas as pd
import pytest
from fixtures import sim_hk
from fixtures.longport import weekdays

FORMS = ["700", "0700", "00700", " 00700 ", "hk00700", "\u3000hk00700\xa0", "00700.HK"]


@pytest.fixture
def tencent(sim, series):
    return lambda: {
        r.get("param").split(",")[0] for r in sim.requests_to(sim_hk.HK_KLINE_PATH)
    }


@pytest.fixture
def longport(longport_service):
    longport_service.sessions["700.HK"] = weekdays(date(2023, 12, 1), date(2024, 1, 31))
    return lambda: {r[1] for r in longport_service.requests}


@pytest.fixture
def eastmoney(eastmoney_00700):
    return eastmoney_00700


@pytest.fixture
def sina(sina_00700, canned_http):
    return lambda: {c.request.url.split("/")[-2] for c in canned_http.calls}


@pytest.mark.parametrize(
    "provider, service, asked",
    [
        ("TENCENT", "tencent", "hk00700"),
        ("LONGPORT", "longport", "700.HK"),
        ("STOCK_HK_HIST", "eastmoney", "116.00700"),
        ("STOCK_HK_DAILY", "sina", "00700"),
    ],
)
def test_every_form_of_a_code_gives_each_source_the_same_frame(
    markets, request, provider, service, asked
):
    service_asked = request.getfixturevalue(service)
    hk = markets.HK(markets.DownloadProvider[provider])

    frames = [hk.get_k_data(code, "2024-01-02", "2024-01-04") for code in FORMS]

    assert frames[0].index.tolist() == list(
        pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"])
    )
    for frame in frames[1:]:
        pd.testing.assert_frame_equal(frame, frames[0])
    assert service_asked() == {asked}


@pytest.mark.parametrize(
    "code",
    [
        "ABCDE",
        "123456",
        "000700",
        "",
        "  ",
        "00000",
        "hk",
        "HK.7OO",
        "700.SH",
        "hk 700",
        # A blank inside a code is refused whatever blank it is.
        "hk\u3000700",
        "00700\ud800",
    ],
)
@pytest.mark.parametrize("provider", ["AUTO", "TENCENT", "LONGPORT"])
def test_a_code_that_cannot_be_a_hong_kong_stock_is_refused_before_any_source(
    markets, failure_cache, ago, code, provider
):
    hk = markets.HK(markets.DownloadProvider[provider])
    called = []
    for member in list(hk.download_manager.provider_map):
        hk.download_manager.provider_map[member] = lambda *a, m=member: called.append(m)
    # An expired record, which an availability test would remove.
    records = {"tencent": {"last_failure": ago(86400), "failure_count": 3}}
    failure_cache.write(records)

    with pytest.raises(
        ValueError, match=re.escape(f"Invalid stock_code: {code.strip()!r}")
    ):
        hk.get_k_data(code, "2024-01-02", "2024-01-04")
    assert called == []
    assert failure_cache.read() == records
