"""What the module makes of each reply shape the live services send, through
the providers and the K-line sources, against the loopback simulator.

The shapes, as published replies and the pinned packages in .venv read them:
- EastMoney's quote lists (push2 ulist.np and clist) for a closed market:
  "-" in f2/f3/f4 and the other numbers, no f124; records carry fields nobody
  asked for (f1 the decimals, f13 the market, f152 ...).
- Tencent's quote text (qt.gtimg.cn, as mootdx2's etf_cache splits it at "~"):
  lines of varying length, empty fields, the currency in field 35, Hong Kong
  times written with slashes; `v_pv_none_match="1";` for a code it does not
  know.
- Tencent's K-line bars (akshare's Tencent readers name their columns by
  position): [date, open, close, high, low, volume] and, on days with
  dividend notes, an object as the seventh item followed by more fields;
  Hong Kong bars under "day" as well as "qfqday"; the unknown-code reply
  {"code":0,"data":{"hk99999":{"day":[],"qt":{}}}} and the bad-parameter
  reply {"code":1,"msg":"bad params"}.
"""

import logging
import re
from datetime import datetime

import pandas as pd
import pytest
from fixtures.clock import install_local_clock
from fixtures.sim_hk import HK_KLINE_PATH
from fixtures.sim_snapshot import EM_ULIST_PATH, tencent_line
from fixtures.sim_statistics import SECTOR_PATH
from fixtures.sim_usa import US_KLINE_PATH
from fixtures.simulator import Reply

NOW = "2024-05-10 10:30:00"  # the module's local clock
UNKNOWN_HK = {"code": 0, "data": {"hk99999": {"day": [], "qt": {}}}}
UNKNOWN_US = {"code": 0, "data": {"us.INX": {"day": [], "qt": {}}}}
BAD_PARAMS = {"code": 1, "msg": "bad params"}
DIVIDEND = {
    "nd": "2023",
    "fh_sh": "3.4",
    "djr": "2024-05-16",
    "cqr": "2024-05-17",
    "FHcontent": "派3.4港元",
}


def closed(code, market, name):
    """A quote list record of a closed market."""
    return {
        "f1": 2,
        "f2": "-",
        "f3": "-",
        "f4": "-",
        "f6": "-",
        "f12": code,
        "f13": market,
        "f14": name,
        "f15": "-",
        "f16": "-",
        "f17": "-",
        "f152": 2,
    }


def quote_list(*records):
    return {
        "rc": 0,
        "rt": 11,
        "lt": 1,
        "full": 1,
        "dlmkts": "",
        "data": {"total": len(records), "diff": list(records)},
    }


def kline(symbol, key, bars):
    return {
        "code": 0,
        "msg": "",
        "data": {symbol: {key: bars, "qt": {}, "version": "12"}},
    }


def bar(day, close, *more):
    return [day, "100.0", close, "102.0", "99.0", "1000.0", *more]


class Raises:
    def __init__(self, error, pattern):
        self.error, self.pattern = error, pattern


def rows(*columns):
    return lambda table: table[list(columns)].values.tolist()


def rows_and_gaps(*columns):
    """The rows' cells, a missing number (NaN) as None, and the rows noted
    as lacking a figure."""
    return lambda table: (
        [[None if pd.isna(v) else v for v in row] for row in rows(*columns)(table)],
        table.attrs.get("tavik_gaps"),
    )


def hk_tencent(m):
    return m.HKDownloadFunctionManager()._download_tencent(
        "00700", "2024-01-01", "2024-01-31"
    )


def us_tencent(m):
    return m.USADownloadFunctionManager()._download_with_tencent(
        "^GSPC", "2024-01-01", "2024-01-31"
    )


def us_history(m):
    return m.TencentUSIndexHistoryProvider([("us.INX", "标普500")]).get_history(5)[
        "标普500"
    ]


def source_table(result):
    table, tag = result
    return tag, table.values.tolist()


# id: (path, reply body: a JSON value or quote text, call, view of the result
#      or Raises, expected)
SHAPES = {
    # A closed market's numbers ("-") are missing, never 0.0, and noted; its
    # time is the time of the call.
    "eastmoney-quotes-closed-market": (
        EM_ULIST_PATH,
        quote_list(closed("000001", 1, "上证指数"), closed("399001", 0, "深证成指")),
        lambda m: m.EastMoneyIndexProvider(
            [("000001", 1, "上证指数"), ("399001", 0, "深证成指")]
        ).get_indices(),
        rows_and_gaps(
            "代码", "最新价", "涨跌额", "涨跌幅%", "最高", "成交额(亿)", "时间"
        ),
        (
            [
                ["000001", None, None, None, None, None, NOW],
                ["399001", None, None, None, None, None, NOW],
            ],
            ["上证指数", "深证成指"],
        ),
    ),
    "eastmoney-quotes-unasked-fields": (
        EM_ULIST_PATH,
        quote_list(
            dict(
                closed("000001", 1, "上证指数"),
                f2=3046.81,
                f3=0.49,
                f4=14.72,
                f6=2.7e11,
                f104=1200,
                f105=900,
                f106=200,
                f124=1715324400,
                f297=20240510,
            )
        ),
        lambda m: m.EastMoneyIndexProvider([("000001", 1, "上证指数")]).get_indices(),
        rows("名称", "最新价", "涨跌幅%", "成交额(亿)", "时间"),
        [["上证指数", 3046.81, 0.49, 2700.0, "2024-05-10 15:00:00"]],
    ),
    "eastmoney-boards-closed-market": (
        SECTOR_PATH,
        quote_list(
            dict(
                closed("BK0475", 90, "银行"),
                f104=0,
                f105=0,
                f128="-",
                f136="-",
                f140="-",
                f141="-",
            )
        ),
        lambda m: m.EastMoneySectorProvider().get_sectors(),
        lambda table: table.to_dict("records"),
        [
            {
                "板块名称": "银行",
                "涨跌幅%": 0.0,
                "上涨家数": 0,
                "下跌家数": 0,
                "领涨股票": "",
                "领涨股票涨幅%": 0.0,
            }
        ],
    ),
    # A full line, a short one (field 37 missing), one without a high and low
    # (no row, a warning) and the unknown-code line (too short: skipped).
    "tencent-quotes-varying-length": (
        "/q=us.INX,us.IXIC,us.DJI",
        tencent_line(
            "usINX",
            "标普500",
            "5222.68",
            "5214.08",
            "5200",
            "5239.66",
            "5209.68",
            "190543465600",
            "2024-05-10 16:57:01",
            size=72,
            volume="36483912",
        )
        + tencent_line(
            "usIXIC",
            "纳斯达克",
            "16340.87",
            "16346.26",
            "16300",
            "16385.11",
            "16282.28",
            "",
            "2024-05-10 16:57:01",
            size=36,
        )
        + tencent_line(
            "usDJI",
            "道琼斯",
            "39512.84",
            "39387.76",
            "39400",
            "",
            "",
            "",
            "2024-05-10 16:57:01",
            size=60,
        )
        + 'v_pv_none_match="1";\n',
        lambda m: m.TencentUSIndexProvider().get_indices(),
        rows("代码", "最新价", "涨跌幅%", "最高", "成交额(亿)", "时间"),
        [
            ["us.INX", 5222.68, 0.16, 5239.66, 0.0, "2024-05-10 16:57:01"],
            ["us.IXIC", 16340.87, -0.03, 16385.11, 0.0, "2024-05-10 16:57:01"],
        ],
    ),
    # Tencent writes Hong Kong times with slashes: the table's form is restored.
    "tencent-quote-hong-kong-time": (
        "/q=hkHSI",
        tencent_line(
            "hkHSI",
            "恒生指数",
            "18963.68",
            "18608.94",
            "18700",
            "19001.2",
            "18650.3",
            "",
            "2026/08/18 10:22:29",
            size=74,
            symbol="HSI",
            currency="HKD",
        ),
        lambda m: m.TencentUSIndexProvider([("hkHSI", "恒生指数")]).get_indices(),
        rows("代码", "名称", "最新价", "时间"),
        [["hkHSI", "恒生指数", 18963.68, "2026-08-18 10:22:29"]],
    ),
    "tencent-hk-bars-with-notes": (
        HK_KLINE_PATH,
        kline(
            "hk00700",
            "qfqday",
            [
                bar("2024-01-02", "101.0"),
                bar("2024-01-03", "103.5", DIVIDEND, "0.52", "10.5"),
            ],
        ),
        hk_tencent,
        source_table,
        (
            "tencent",
            [
                ["2024-01-02", 100.0, 101.0, 102.0, 99.0, 1000.0],
                ["2024-01-03", 100.0, 103.5, 102.0, 99.0, 1000.0],
            ],
        ),
    ),
    "tencent-hk-bars-under-day": (
        HK_KLINE_PATH,
        kline("hk00700", "day", [bar("2024-01-02", "101.0", {}, "0.52", "10.5")]),
        hk_tencent,
        source_table,
        ("tencent", [["2024-01-02", 100.0, 101.0, 102.0, 99.0, 1000.0]]),
    ),
    # No bars is no data: the manager moves on to its next source.
    "tencent-hk-unknown-code": (
        HK_KLINE_PATH,
        UNKNOWN_HK,
        hk_tencent,
        source_table,
        ("tencent", []),
    ),
    "tencent-hk-bad-params": (
        HK_KLINE_PATH,
        BAD_PARAMS,
        hk_tencent,
        source_table,
        ("tencent", []),
    ),
    "tencent-us-bars-with-notes": (
        US_KLINE_PATH,
        kline("us.INX", "qfqday", [bar("2024-01-02", "4742.83", DIVIDEND, "0", "9.5")]),
        us_tencent,
        lambda table: table.values.tolist(),
        [["2024-01-02", 100.0, 4742.83, 102.0, 99.0, 1000.0]],
    ),
    "tencent-us-unknown-code": (
        US_KLINE_PATH,
        UNKNOWN_US,
        us_tencent,
        Raises(
            RuntimeError,
            r"^NO_DATA: tencent returned no data for 'us\.INX' \('\^GSPC'\)$",
        ),
        None,
    ),
    "tencent-us-bad-params": (
        US_KLINE_PATH,
        BAD_PARAMS,
        us_tencent,
        Raises(
            RuntimeError,
            r"^NO_DATA: tencent returned no data for 'us\.INX' \('\^GSPC'\)$",
        ),
        None,
    ),
    "tencent-us-index-history-with-notes": (
        US_KLINE_PATH,
        kline(
            "us.INX",
            "qfqday",
            [
                bar("2024-01-02", "4742.83", {}, "0", "9.5"),
                bar("2024-01-03", "4704.81", DIVIDEND, "0", "9.5"),
            ],
        ),
        us_history,
        rows_and_gaps("收盘价", "涨跌幅%", "成交额"),
        # The oldest bar has no close before it: its change is unknown.
        ([[4742.83, None, 0.0], [4704.81, -0.8, 0.0]], ["2024-01-02"]),
    ),
    "tencent-us-index-history-unknown-code": (
        US_KLINE_PATH,
        UNKNOWN_US,
        us_history,
        Raises(RuntimeError, "^TencentUSIndexHistoryProvider: 指数查询失败$"),
        None,
    ),
    "tencent-us-index-history-bad-params": (
        US_KLINE_PATH,
        BAD_PARAMS,
        us_history,
        Raises(RuntimeError, "^TencentUSIndexHistoryProvider: 指数查询失败$"),
        None,
    ),
    # A quote look-up of a code Tencent does not know keeps the code as written.
    "tencent-us-symbol-unknown-code": (
        "/q=usFOO",
        'v_pv_none_match="1";\n',
        lambda m: m.USADownloadFunctionManager()._resolve_tencent_symbol("FOO"),
        lambda symbol: symbol,
        "usFOO",
    ),
}


@pytest.fixture
def live(markets, market_simulator, monkeypatch):
    """Every origin and address the module reaches, on the simulator; the
    module's local clock stands at NOW."""
    for name in (
        "_EM_PUSH2_ORIGIN",
        "_TX_QUOTE_ORIGIN",
        "_TX_KLINE_ORIGIN",
        "_TX_FQKLINE_ORIGIN",
    ):
        monkeypatch.setattr(markets, name, market_simulator.origin)
    monkeypatch.setattr(markets, "_EM_SECTOR_URL", market_simulator.url(SECTOR_PATH))
    install_local_clock(
        monkeypatch, markets, datetime.strptime(NOW, "%Y-%m-%d %H:%M:%S")
    )
    return market_simulator


@pytest.mark.parametrize("shape", list(SHAPES))
def test_reply_shape(markets, live, logs, shape):
    path, body, call, view, expected = SHAPES[shape]
    if isinstance(body, str):
        reply = Reply(200, body.encode("gbk"), "text/html; charset=GBK")
    else:
        reply = Reply.json(body)
    live.add_endpoint(path, lambda sim, request: reply)

    if isinstance(view, Raises):
        with pytest.raises(view.error, match=view.pattern):
            call(markets)
    else:
        assert view(call(markets)) == expected
    # A line without its high and low is the only reading that warns.
    warned = [m for m in logs(logging.WARNING) if not m.startswith("[tencent] ")]
    assert [re.sub(r": .*", "", m) for m in warned] == (
        ["TencentUSIndexProvider parse error for us.DJI"]
        if shape == "tencent-quotes-varying-length"
        else []
    )
