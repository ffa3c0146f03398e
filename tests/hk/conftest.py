"""Fixtures of the Hong Kong download tests: a settable clock for the failure
cache, the manager's failure-cache file in the test's own TAVIK_CENTER, the
module pointed at the loopback simulator, the back-offs it records, and the
canned EastMoney and Sina replies of 00700 under the real akshare."""

from urllib.parse import parse_qs, urlsplit

import akshare.stock.stock_hk_sina
import pytest
from fixtures import sim_hk
from fixtures.canned_http import SinaDecoder, data, query, sina_reply, text
from fixtures.download_manager import FailureCache, ago, clock  # noqa: F401


@pytest.fixture
def failure_cache():
    return FailureCache("hk_download_failure_cache.json")


@pytest.fixture
def manager(markets):
    return markets.HKDownloadFunctionManager()


@pytest.fixture
def backoffs(monkeypatch, markets):
    recorded = []
    monkeypatch.setattr(
        markets, "record_provider_backoff", lambda *a, **k: recorded.append((a, k))
    )
    return recorded


@pytest.fixture
def sim(markets, market_simulator, monkeypatch, backoffs):
    monkeypatch.setattr(markets, "_TX_FQKLINE_ORIGIN", market_simulator.origin)
    return market_simulator


@pytest.fixture
def series(sim):
    return sim_hk.install(sim)


@pytest.fixture
def eastmoney_00700(canned_http):
    """EastMoney's forward-adjusted day K-lines of 00700, 2024-01-02 to
    2024-01-04, for akshare's stock_hk_hist; answers the secids asked."""
    url = "https://33.push2his.eastmoney.com/api/qt/stock/kline/get"
    canned_http.get(
        url,
        body=text("eastmoney_kline_hk_00700.json"),
        match=query(secid="116.00700", klt="101", fqt="1"),
    )
    return lambda: {
        parse_qs(urlsplit(c.request.url).query)["secid"][0]
        for c in canned_http.calls
        if c.request.url.startswith(url)
    }


@pytest.fixture
def sina_00700(canned_http, monkeypatch):
    """Sina's whole daily history of 00700 and its forward-adjustment factors,
    for akshare's stock_hk_daily; answers the decoder, which records its calls."""
    sina = data("sina_hk_daily_00700.json")
    canned_http.get(
        "https://finance.sina.com.cn/stock/hkstock/00700/klc2_kl.js",
        body=sina_reply("KLC_KL_00700", sina["payload"]),
    )
    # Newest factor first; each holds back to the day of the one after it.
    canned_http.get(
        "https://finance.sina.com.cn/stock/hkstock/00700/qfq.js",
        body='var hkqfq00700={"total":2,"data":[{"d":"2024-05-17","f":"1.0"},'
        '{"d":"2022-05-13","f":"0.9967"}]}\n/* */',
    )
    decoder = SinaDecoder(sina["payload"], sina["records"])
    monkeypatch.setattr(akshare.stock.stock_hk_sina, "MiniRacer", decoder)
    return decoder
