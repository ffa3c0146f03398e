"""The ETF sources through the real akshare and efinance, with only their
HTTP answered: EastMoney's fund history, Sina's fallback forward-adjusted
with the fund's ex-rights events, and efinance's quote history."""

import json
import time
import types

import akshare.fund.fund_etf_sina
import efinance.utils
import pandas as pd
import pytest
from fixtures.canned_http import SinaDecoder, data, query, sina_reply, text
from fixtures.tdx_wire import xdxr_records

# Column writes on the packages' own frames must not look like chained
# assignment to pandas.
pytestmark = pytest.mark.filterwarnings("error::FutureWarning")

KLINE = "https://push2his.eastmoney.com/api/qt/stock/kline/get"


def test_akshare_eastmoney_history(markets, canned_http):
    canned_http.get(
        KLINE,
        body=text("eastmoney_kline_etf_510300.json"),
        match=query(secid="1.510300", klt="101", fqt="1"),
    )
    df = markets.ETF(markets.DownloadProvider.AKSHARE).get_k_data(
        "510300", "2024-01-02", "2024-01-04"
    )
    assert list(df.columns) == ["open", "high", "low", "close", "volume"]
    assert df.index.tolist() == list(
        pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"])
    )
    assert df["close"].tolist() == [3.452, 3.446, 3.412]
    # EastMoney counts lots of 100 shares.
    assert df["volume"].tolist() == [623817400.0, 573110900.0, 681644000.0]


SINA = "https://finance.sina.com.cn/realstock/company/sh510300/hisdata_klc2/klc_kl.js"

# One cash dividend of 0.069 a share (0.69 per 10 shares on the wire), paid
# before the session of 2024-01-03.
DIVIDEND = [
    (
        "2024-01-03",
        1,
        {"fenhong": 0.69, "peigu": 0.0, "peigujia": 0.0, "songzhuangu": 0.0},
    )
]


@pytest.fixture
def sina_fallback(canned_http, tdx_wire, monkeypatch):
    """EastMoney without the fund's history, Sina's unadjusted one, and the
    fund's ex-rights table asked of mootdx2's own client on the faked TDX
    wire; answers the wire."""
    canned_http.get(
        KLINE, body=text("eastmoney_kline_no_data.json"), match=query(secid="1.510300")
    )
    sina = data("sina_etf_daily_sh510300.json")
    canned_http.get(SINA, body=sina_reply("KLC_KL_SH510300", sina["payload"]))
    monkeypatch.setattr(
        akshare.fund.fund_etf_sina,
        "py_mini_racer",
        types.SimpleNamespace(MiniRacer=SinaDecoder(sina["payload"], sina["records"])),
    )
    return tdx_wire


def fallback_closes(markets):
    df = markets.ETF(markets.DownloadProvider.AKSHARE).get_k_data(
        "510300", "2024-01-02", "2024-01-04"
    )
    assert df.index.tolist() == list(
        pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"])
    )
    # Volume as traded, a dividend before it or not.
    assert df["volume"].tolist() == [623817400.0, 573110900.0, 681644000.0]
    return df["close"].tolist()


def test_akshare_sina_fallback_is_forward_adjusted_by_the_servers_table(
    markets, sina_fallback
):
    from mootdx2.tdx.exceptions import TdxConnectionError

    def reset(market, code):
        raise TdxConnectionError("connection reset by peer")

    # A request that raises, or gets no answer, fails the try: never the
    # unadjusted bars as forward-adjusted ones.
    for failure in (reset, None):
        sina_fallback.answers["get_xdxr_info"] = failure
        with pytest.raises(
            RuntimeError,
            match="^Failed akshare: mootdx ex-rights request for 510300 got no answer$",
        ):
            fallback_closes(markets)
    # The server answers again: bars before the dividend are scaled down by
    # it; later bars stay as traded.
    sina_fallback.answers["get_xdxr_info"] = xdxr_records("510300", DIVIDEND)
    factor = (3.452 - 0.069) / 3.452
    assert fallback_closes(markets) == pytest.approx([3.452 * factor, 3.446, 3.412])
    asked = [
        args for name, _, args in sina_fallback.requests if name == "get_xdxr_info"
    ]
    assert set(asked) == {(1, "510300")}


def test_akshare_sina_fallback_of_a_fund_without_events_is_as_traded(
    markets, sina_fallback
):
    # Nothing to adjust: no adjustment factors are asked of Sina.
    sina_fallback.answers["get_xdxr_info"] = []
    assert fallback_closes(markets) == [3.452, 3.446, 3.412]


# --- efinance -----------------------------------------------------------------------

SEARCH = "https://search-codetable.eastmoney.com/codetable/search/web"
HUATAI = "沪深300ETF华泰柏瑞"


@pytest.fixture
def saved_search(monkeypatch, tmp_path):
    """efinance's saved search (the quote ids it looked up, kept for three days
    in a file inside its own package) in a file of the test's own; a test may
    leave entries in it, as an earlier process would have."""
    path = tmp_path / "search-cache-v2.json"
    monkeypatch.setattr(efinance.utils, "SEARCH_RESULT_CACHE_PATH", str(path))
    monkeypatch.setattr(efinance.utils, "SEARCH_RESULT_DICT", {})

    def leave(keyword, code, market, name):
        hit = search_hit(code, market, name)
        entry = {
            "code": code,
            "name": name,
            "pinyin": hit["pinyin"],
            "market": market,
            "classify": "Fund",
            "security_typeName": "基金",
            "quote_id": f"{market}.{code}",
            "inner_code": hit["innerCode"],
            "last_time": time.time(),
        }
        path.write_text(json.dumps({keyword: entry}), encoding="utf-8")
        efinance.utils.SEARCH_RESULT_DICT.update(json.loads(path.read_text()))

    return leave


def search_hit(code, market, name):
    hit = dict(data("eastmoney_search_510300.json")["result"][0])
    hit.update(code=code, market=market, shortName=name, innerCode=f"60934{code}")
    return hit


def search_reply(*hits):
    reply = data("eastmoney_search_510300.json")
    reply["result"] = [search_hit(*hit) for hit in hits]
    return json.dumps(reply, ensure_ascii=False)


def kline_reply(code, market, name, scale=1.0):
    """efinance's K-line reply for one fund: the canned 510300 bars, their
    prices times `scale`, under the fund's own code, market and name."""
    reply = data("eastmoney_kline_efinance_510300.json")
    lines = []
    for line in reply["data"]["klines"]:
        day, *prices, rest = line.split(",", 5)
        lines.append(
            ",".join([day, *(f"{float(p) * scale:.3f}" for p in prices), rest])
        )
    reply["data"].update(code=code, market=market, name=name, klines=lines)
    return json.dumps(reply, ensure_ascii=False)


def kline_secids(canned_http):
    return [
        call.request.params["secid"]
        for call in canned_http.calls
        if call.request.url.startswith(KLINE)
    ]


@pytest.mark.parametrize(
    "ranked, saved",
    [
        # The exact hit, as efinance's search gives it for a fund's code.
        ([("510300", 1, HUATAI)], None),
        # The search ranks another fund first.
        ([("510310", 1, "沪深300ETF易方达"), ("510300", 1, HUATAI)], None),
        # An earlier process saved another fund's quote id under the code.
        ([("510300", 1, HUATAI)], ("159919", 0, "沪深300ETF嘉实")),
    ],
)
def test_efinance_answers_the_fund_asked(
    markets, canned_http, saved_search, ranked, saved
):
    if saved:
        saved_search("510300", *saved)
    # Whatever efinance's search would say is registered; what is asked shows.
    canned_http.assert_all_requests_are_fired = False
    canned_http.get(SEARCH, body=search_reply(*ranked), match=query(keyword="510300"))
    canned_http.get(
        KLINE,
        body=kline_reply("510300", 1, HUATAI),
        match=query(secid="1.510300", klt="101", fqt="1"),
    )
    for scale, (code, market, name) in enumerate([*ranked, saved or ranked[0]], 2):
        if code != "510300":
            canned_http.get(
                KLINE,
                body=kline_reply(code, market, name, scale),
                match=query(secid=f"{market}.{code}"),
            )

    etf = markets.ETF(markets.DownloadProvider.EFINANCE)
    df = etf.get_k_data("510300", "2024-01-02", "2024-01-04")

    assert kline_secids(canned_http) == ["1.510300"]
    assert df.index.tolist() == list(
        pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"])
    )
    assert list(df.columns) == ["open", "high", "low", "close", "volume"]
    assert df["open"].tolist() == [3.496, 3.447, 3.443]
    assert df["volume"].tolist() == [623817400.0, 573110900.0, 681644000.0]
    assert etf.stock_name == HUATAI


def test_a_fund_outside_the_fund_ranges_is_asked_by_its_exchange_without_a_search(
    markets, canned_http, saved_search
):
    # The digits give Shanghai; efinance's search, and what it saved, are not asked.
    saved_search("501050", "510050", 1, "上证50ETF华夏")
    canned_http.get(
        KLINE,
        body=kline_reply("501050", 1, "50AH优选LOF"),
        match=query(secid="1.501050"),
    )

    etf = markets.ETF(markets.DownloadProvider.EFINANCE)
    df = etf.get_k_data("501050", "2024-01-02", "2024-01-04")

    assert kline_secids(canned_http) == ["1.501050"] and len(canned_http.calls) == 1
    assert df["open"].tolist() == [3.496, 3.447, 3.443]
    assert etf.stock_name == "50AH优选LOF"


# --- volume as traded, whatever the adjustment factor -------------------------------

# Four sessions of 1,000,000 shares (10,000 lots) traded at 10.0, a turnover of
# 10,000,000 each; the fund split into 1/f shares a share before the third, so
# that forward adjustment scales the two sessions before it by f.
SESSIONS = ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"]
FACTORS = [0.5, 1 / 40, 1 / 100]


def eastmoney_reply(fixture, factor):
    """An EastMoney K-line reply of the four sessions, prices times `factor`
    before the split (1.0: as traded), volume in lots, turnover as traded."""
    reply = data(fixture)
    reply["data"]["klines"] = [
        f"{day},{p},{p},{p},{p},10000,10000000.00,0.00,0.00,0.000,0.10"
        for i, day in enumerate(SESSIONS)
        for p in [round(10.0 * (factor if i < 2 else 1.0), 4)]
    ]
    return json.dumps(reply, ensure_ascii=False)


@pytest.mark.parametrize("factor", FACTORS)
@pytest.mark.parametrize(
    "provider, fixture",
    [
        ("AKSHARE", "eastmoney_kline_etf_510300.json"),
        ("EFINANCE", "eastmoney_kline_efinance_510300.json"),
    ],
)
def test_eastmoney_volume_is_as_traded_whatever_the_factor(
    markets, canned_http, provider, fixture, factor
):
    canned_http.get(
        KLINE,
        body=eastmoney_reply(fixture, factor),
        match=query(secid="1.510300", fqt="1"),
    )
    # The bars as traded are asked only where a day's turnover reads as lots
    # at its adjusted close (every request registered here must be asked).
    if factor <= 1 / 30:
        canned_http.get(
            KLINE,
            body=eastmoney_reply(fixture, 1.0),
            match=query(secid="1.510300", fqt="0"),
        )
    df = markets.ETF(getattr(markets.DownloadProvider, provider)).get_k_data(
        "510300", SESSIONS[0], SESSIONS[-1]
    )
    assert df["close"].tolist() == pytest.approx([10.0 * factor] * 2 + [10.0] * 2)
    assert df["volume"].tolist() == [1_000_000.0] * 4


@pytest.mark.parametrize("factor", FACTORS)
def test_sina_volume_is_as_traded_whatever_the_factor(
    markets, canned_http, tdx_wire, monkeypatch, factor
):
    canned_http.get(
        KLINE, body=text("eastmoney_kline_no_data.json"), match=query(secid="1.510300")
    )
    records = [
        {"date": f"{day}T00:00:00.000Z", "open": 10.0, "high": 10.0, "low": 10.0}
        | {"close": 10.0, "volume": 1_000_000.0, "amount": 10_000_000.0}
        for day in SESSIONS
    ]
    canned_http.get(SINA, body=sina_reply("KLC_KL_SH510300", "PACKED"))
    monkeypatch.setattr(
        akshare.fund.fund_etf_sina,
        "py_mini_racer",
        types.SimpleNamespace(MiniRacer=SinaDecoder("PACKED", records)),
    )
    tdx_wire.answers["get_xdxr_info"] = xdxr_records(
        "510300", [(SESSIONS[2], 11, {"suogu": 1 / factor})]
    )
    df = markets.ETF(markets.DownloadProvider.AKSHARE).get_k_data(
        "510300", SESSIONS[0], SESSIONS[-1]
    )
    assert df["close"].tolist() == pytest.approx([10.0 * factor] * 2 + [10.0] * 2)
    assert df["volume"].tolist() == [1_000_000.0] * 4


def test_eastmoney_unadjusted_bars_without_a_lot_day_fail_the_try(markets, canned_http):
    # A day that reads as lots at its adjusted close can be judged only at its
    # traded close: unadjusted bars without it fail the try, naming the day,
    # rather than pass its volume on multiplied by 100.
    fixture = "eastmoney_kline_efinance_510300.json"
    canned_http.get(
        KLINE,
        body=eastmoney_reply(fixture, 1 / 40),
        match=query(secid="1.510300", fqt="1"),
    )
    traded = json.loads(eastmoney_reply(fixture, 1.0))
    del traded["data"]["klines"][:2]
    canned_http.get(
        KLINE,
        body=json.dumps(traded, ensure_ascii=False),
        match=query(secid="1.510300", fqt="0"),
    )
    with pytest.raises(
        RuntimeError,
        match="^Failed efinance: EastMoney's unadjusted bars of sh.510300 give no close "
        "of 2024-01-02: its volume cannot be told from lots$",
    ):
        markets.ETF(markets.DownloadProvider.EFINANCE).get_k_data(
            "510300", SESSIONS[0], SESSIONS[-1]
        )
