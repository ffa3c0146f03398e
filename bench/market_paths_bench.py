"""The K-line download paths of the four market classes, from the answer of
the outside package to the returned frame, against the leanest plain pandas
code that gives the identical frame from the same answer, measured in the
same run at 250, 5,000 and 50,000 rows.

Each outside call is faked with an answer prepared once in the package's own
shape (akshare's and efinance's frames, baostock's result set, the bars of
the TDX protocol's daily-bar records, Tencent's K-line reply), so that both sides
measure only their own work on it. Each pair is first checked to give the same
frame (values, dtypes, index and names). Timings alternate the two sides; the
ratio is the median of the pair ratios. Peak memory is tracemalloc's peak of
one call, the answer itself not counted.

The index tables, the overview and the index histories (`--index`) are
measured the same way from the replies of the sources: mootdx2's real quote
client on the faked TDX wire of the tests, and EastMoney's and Tencent's
K-line services on the loopback market simulator (index_paths.py).

    PYTHONPATH=build:standins .venv/bin/python bench/market_paths_bench.py [path ...]
    ... market_paths_bench.py --split [path ...]   # shaping and market class apart
    ... market_paths_bench.py --index [path ...]   # index tables, overview, histories
    ... market_paths_bench.py --smoke [...]        # the smallest size, checked, not timed
"""

import os
import sys
import tempfile

# The simulator, the faked TDX wire and the scratch directory live with the
# tests.
sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests")
)
from fixtures.pandas_version import DATES
from fixtures.scratch import isolate

# Before the core and mootdx2 are imported: no pause between two requests to
# one source, and the failure caches, the day cache and the home directory
# (where mootdx2 keeps its settings) in a directory of their own.
isolate(tempfile.mkdtemp(prefix="tavik-bench-"))
os.environ["TAVIK_PACE_SECONDS"] = "0"

import efinance
import numpy as np
import pandas as pd
import requests
from baostock.data.resultset import ResultData
from tavik.core import DownloadProvider, clean_ohlc_data
from timing import arguments, calls_per_sample, interleaved, peak_memory, sizes

from tavik import markets

AKSHARE, BAOSTOCK, MOOTDX = (
    DownloadProvider.AKSHARE,
    DownloadProvider.BAOSTOCK,
    DownloadProvider.MOOTDX,
)
TENCENT, EFINANCE = DownloadProvider.TENCENT, DownloadProvider.EFINANCE

SIZES = (250, 5_000, 50_000)
PRICES = ["open", "high", "low", "close"]
OHLCV = PRICES + ["volume"]


# --- answers of the outside packages -----------------------------------------------


def market_days(n):
    """`n` weekdays ending on the last trading day of 2024."""
    return pd.bdate_range(end="2024-12-31", periods=n)


def bars(n, seed=3):
    """Prices with two decimals, share volumes, turnover, on `n` days."""
    rng = np.random.default_rng(seed)
    close = np.round(10 + rng.random(n) * 5, 2)
    shares = np.round(rng.random(n) * 1e7 + 1e4, -2)
    return {
        "open": np.round(close - 0.1, 2),
        "high": np.round(close + 0.2, 2),
        "low": np.round(close - 0.2, 2),
        "close": close,
        "shares": shares,
        "amount": np.round(shares * close * 1.01, 2),
    }


# --- the lean pandas steps the baselines are built from -----------------------------


def window(start, end):
    """Midnight of the start day through 23:59:59 of the end day."""
    return (
        pd.Timestamp(start).normalize(),
        pd.Timestamp(end).normalize()
        + pd.Timedelta(1, unit="D")
        - pd.Timedelta(1, unit="s"),
    )


def lot_repaired(volume, amount, close, low=30.0, high=np.inf):
    """Volumes still counted in lots of 100 shares (turnover / (volume x close)
    in [low, high]) turned into shares, on float64 arrays."""
    ok = (volume > 0) & (amount > 0) & (close > 0)
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = amount / (volume * close)
    fix = ok & (ratio >= low) & (ratio <= high)
    return np.where(fix, volume * 100.0, volume) if fix.any() else volume


def floats(column):
    return column.to_numpy(dtype="float64")


def iso_days(texts):
    """ISO date texts in the module's date unit (DATES): numpy's own reader, the fastest that
    reads them right (three times pandas' ISO reader, eight times its
    element-wise parse)."""
    return np.asarray(texts, dtype=object).astype(DATES)


def in_window(frame, start, end):
    """The rows of an ascending date index from the start day through the
    end day, found by binary search."""
    first, last = window(start, end)
    index = frame.index
    return frame.iloc[
        index.searchsorted(first) : index.searchsorted(last, side="right")
    ]


def dated_frame(columns, days):
    """The frame of `columns` on the days that parse, ascending."""
    frame = pd.DataFrame(columns, index=pd.DatetimeIndex(days, name="Date"))
    if frame.index.hasnans:
        frame = frame[frame.index.notna()]
    if not frame.index.is_monotonic_increasing:
        frame = frame.sort_index()
    return frame


def text_bars(n):
    """`n` daily bars as texts: (day, open, close, high, low, volume)."""
    b, days = bars(n), market_days(n)
    return [
        list(row)
        for row in zip(
            days.strftime("%Y-%m-%d"),
            (f"{x:.3f}" for x in b["open"]),
            (f"{x:.3f}" for x in b["close"]),
            (f"{x:.3f}" for x in b["high"]),
            (f"{x:.3f}" for x in b["low"]),
            (f"{x:.0f}" for x in b["shares"]),
        )
    ]


class Path:
    """One download path: `ours` and `plain` give the whole frame; the shaping
    halves give the frame the market class finishes (the download manager and
    the standardisation on the module's side, the lean steps up to the same
    point on the other), so that the two halves can be timed apart."""

    def __init__(self, market, call, plain_shaped, finish):
        code, start, end, provider = call
        manager = market.download_manager

        def download():
            if isinstance(market, markets.ETF):
                return manager.download(
                    code, start_date=start, end_date=end, provider=provider
                )
            return manager.download(code, start, end, provider)

        self.ours = lambda: market.get_k_data(
            code, start, end, download_provider=provider
        )
        self.ours_shaping = lambda: market._standardize_downloaded_data(
            code, download()[0], start, end
        )
        self.plain = lambda: finish(plain_shaped())
        self.plain_shaping = plain_shaped


def astock_finish(frame):
    """What AStock.get_k_data does to the standardised frame, the lean way."""
    return clean_ohlc_data(frame.dropna())


# --- A-share over akshare -----------------------------------------------------------


def akshare_answer(n):
    """stock_zh_a_hist's frame: days as datetime.date, volume in lots."""
    b, days = bars(n), market_days(n)
    lots = (b["shares"] // 100).astype("int64")
    return pd.DataFrame(
        {
            "日期": days.date,
            "股票代码": "000001",
            "开盘": b["open"],
            "收盘": b["close"],
            "最高": b["high"],
            "最低": b["low"],
            "成交量": lots,
            "成交额": b["amount"],
            "振幅": 2.1,
            "涨跌幅": 0.5,
            "涨跌额": 0.05,
            "换手率": 0.3,
        }
    )


class FakeAkshare:
    def __init__(self, answer):
        self.answer = answer

    def stock_zh_a_hist(
        self, symbol="000001", period="daily", start_date="", end_date="", adjust=""
    ):
        return self.answer


def plain_astock_akshare_shaped(answer, start, end):
    volume = pd.to_numeric(answer["成交量"], errors="coerce").fillna(0.0).to_numpy()
    close = floats(answer["收盘"])
    columns = {
        "open": floats(answer["开盘"]),
        "high": floats(answer["最高"]),
        "low": floats(answer["最低"]),
        "close": close,
        "volume": lot_repaired(volume * 100.0, floats(answer["成交额"]), close),
    }
    days = pd.to_datetime(answer["日期"], errors="coerce").astype(DATES)
    return in_window(dated_frame(columns, days), start, end)


def astock_akshare(n):
    answer = akshare_answer(n)
    start, end = str(answer["日期"].iloc[0]), str(answer["日期"].iloc[-1])
    markets.ak = FakeAkshare(answer)
    return Path(
        markets.AStock(),
        ("sz.000001", start, end, AKSHARE),
        lambda: plain_astock_akshare_shaped(answer, start, end),
        astock_finish,
    )


# --- A-share over baostock ----------------------------------------------------------


class FakeBaostock:
    """query_history_k_data_plus answering baostock's own result set, its
    rows the service's texts."""

    def __init__(self, rows):
        self.rows = rows

    def query_history_k_data_plus(
        self,
        code,
        fields,
        start_date=None,
        end_date=None,
        frequency="d",
        adjustflag="3",
    ):
        return baostock_answer(self.rows, fields)


def baostock_answer(rows, fields):
    answer = ResultData()
    answer.error_code = "0"
    answer.fields = fields.split(",")
    answer.data = rows
    return answer


def baostock_rows(n):
    return [
        [day, f"{o}0000000", f"{h}0000000", f"{lo}0000000", f"{c}0000000", v]
        for day, o, c, h, lo, v in text_bars(n)
    ]


def plain_astock_baostock_shaped(rows, start, end):
    answer = baostock_answer(rows, "date,open,high,low,close,volume")
    got = []
    while answer.error_code == "0" and answer.next():
        got.append(answer.get_row_data())
    table = pd.DataFrame(got, columns=answer.fields)
    columns = {c: table[c].astype("float64").to_numpy() for c in OHLCV}
    days = iso_days(table["date"])
    return in_window(dated_frame(columns, days), start, end)


def astock_baostock(n):
    rows = baostock_rows(n)
    start, end = rows[0][0], rows[-1][0]
    markets.bs = FakeBaostock(rows)
    markets._BS_LOGGED_IN = True
    return Path(
        markets.AStock(),
        ("sz.000001", start, end, BAOSTOCK),
        lambda: plain_astock_baostock_shaped(rows, start, end),
        astock_finish,
    )


# --- A-share over TDX ---------------------------------------------------------------


def tdx_answer(n):
    """The daily-bar records of the TDX protocol, as mootdx2's quote client
    gets them: the datetime text, `vol` in shares with one day in ten counted
    in lots."""
    b, days = bars(n), market_days(n)
    vol = np.where(np.arange(n) % 10 == 0, b["shares"] / 100, b["shares"])
    return pd.DataFrame(
        {
            "open": b["open"],
            "close": b["close"],
            "high": b["high"],
            "low": b["low"],
            "vol": vol,
            "amount": b["amount"],
            "year": days.year,
            "month": days.month,
            "day": days.day,
            "hour": 15,
            "minute": 0,
            "datetime": days.strftime("%Y-%m-%d 15:00"),
        }
    ).to_dict("records")


class FakeQuoteClient:
    """The shared quote client: its transport answers a daily-bar request as a
    server does, with the `count` records that end `start` back from the
    newest, and the ex-rights request with an empty list (a stock that never
    paid out)."""

    def __init__(self, records):
        self.client = self
        self.records = records

    def get_security_bars(self, category, market, code, start, count):
        end = max(0, len(self.records) - start)
        return self.records[max(0, end - count) : end]

    def get_xdxr_info(self, market, code):
        return []


def tdx_shaped(data, days):
    """The TDX bar shaping: the days at midnight, the share volume with its
    lots repaired, the four prices."""
    columns = {c: data[c].to_numpy() for c in PRICES}
    columns["volume"] = lot_repaired(
        floats(data["vol"]), floats(data["amount"]), floats(data["close"]), 40.0, 250.0
    )
    return columns, days.astype("datetime64[D]").astype(DATES)


def paged_records(client, start):
    """The records back to the day `start`, asked a page of at most 800 (the
    most a server sends) at a time, end to end, as they come: oldest first."""
    pages, first = [], 0
    while True:
        page = client.get_security_bars(9, 1, "600000", first, 800)
        pages.append(page)
        if len(page) < 800 or page[0]["datetime"][:10] <= start:
            return [record for page in reversed(pages) for record in page]
        first += 800


def plain_astock_tdx_shaped(client, start, end):
    answer = pd.DataFrame(paged_records(client, start))
    # mootdx2's client drops bars dated outside 1990 to 2100 (before 1990
    # there was no exchange to trade on).
    answer = answer[answer["year"].between(1990, 2100)]
    columns, days = tdx_shaped(answer, iso_days(answer["datetime"]))
    return in_window(dated_frame(columns, days), start, end)


def astock_tdx(n):
    answer = tdx_answer(n)
    start, end = answer[0]["datetime"][:10], answer[-1]["datetime"][:10]
    client = FakeQuoteClient(answer)
    markets._get_mootdx_client = lambda: client
    return Path(
        markets.AStock(),
        ("sh.600000", start, end, MOOTDX),
        lambda: plain_astock_tdx_shaped(client, start, end),
        astock_finish,
    )


# --- Hong Kong and US over Tencent ----------------------------------------------------


class Reply:
    def __init__(self, json=None, text=""):
        self._json, self.text = json, text

    def raise_for_status(self):
        pass

    def json(self):
        return self._json


class FakeTencent:
    """requests.get of Tencent's quote and K-line services: one K-line page
    holding every bar of the window, the symbol's quote line."""

    def __init__(self, symbol, rows):
        self.symbol, self.rows = symbol, rows

    def get(self, url, headers=None, timeout=None):
        if "/q=" in url:
            code = self.symbol[2:]
            return Reply(text=f'v_us{code}="200~Apple Inc.~{code}~180.00~";')
        return Reply(json={"code": 0, "data": {self.symbol: {"qfqday": self.rows}}})


def tencent_columns(rows, start, end):
    """The bars of the window as float columns, their day texts parsed."""
    kept = [r for r in rows if start <= r[0] <= end]
    day, o, c, h, lo, v = zip(*kept)
    columns = {
        "open": np.array(o, dtype="float64"),
        "high": np.array(h, dtype="float64"),
        "low": np.array(lo, dtype="float64"),
        "close": np.array(c, dtype="float64"),
        "volume": np.array(v, dtype="float64"),
    }
    return columns, iso_days(day)


def plain_hk_tencent_shaped(rows, start, end):
    columns, days = tencent_columns(rows, start, end)
    return dated_frame(columns, days)


def plain_usa_tencent_shaped(rows, start, end):
    columns, days = tencent_columns(rows, start, end)
    frame = dated_frame(columns, days)
    first, last = window(start, end)
    return frame[(frame.index >= first) & (frame.index <= last)]


def usa_finish(frame):
    frame = clean_ohlc_data(frame)
    frame.index.name = "Date"
    return frame


def tencent_path(market, symbol, code, shaped, finish):
    def make(n):
        rows = text_bars(n)
        start, end = rows[0][0], rows[-1][0]
        requests.get = FakeTencent(symbol, rows).get
        return Path(
            market(),
            (code, start, end, TENCENT),
            lambda: shaped(rows, start, end),
            finish,
        )

    return make


# --- ETF over efinance ----------------------------------------------------------------


def efinance_answer(n):
    """efinance's get_quote_history: days as texts, numbers read, volume in lots."""
    b, days = bars(n), market_days(n)
    return pd.DataFrame(
        {
            "股票名称": "沪深300ETF",
            "股票代码": "510300",
            "日期": days.strftime("%Y-%m-%d"),
            "开盘": b["open"],
            "收盘": b["close"],
            "最高": b["high"],
            "最低": b["low"],
            "成交量": (b["shares"] // 100).astype("int64"),
            "成交额": b["amount"],
            "振幅": 2.1,
            "涨跌幅": 0.5,
            "涨跌额": 0.05,
            "换手率": 0.3,
        }
    )


def plain_etf_efinance_shaped(answer, start, end):
    volume = pd.to_numeric(answer["成交量"], errors="coerce").fillna(0.0).to_numpy()
    close = floats(answer["收盘"])
    columns = {
        "open": answer["开盘"].to_numpy(),
        "high": answer["最高"].to_numpy(),
        "low": answer["最低"].to_numpy(),
        "close": answer["收盘"].to_numpy(),
        "volume": lot_repaired(volume * 100.0, floats(answer["成交额"]), close),
    }
    days = iso_days(answer["日期"])
    # The fund standardisation ends with the core's cleaning.
    return clean_ohlc_data(in_window(dated_frame(columns, days), start, end))


def etf_efinance(n):
    answer = efinance_answer(n)
    start, end = answer["日期"].iloc[0], answer["日期"].iloc[-1]
    efinance.stock.get_quote_history = lambda stock_codes, **kwargs: answer
    return Path(
        markets.ETF(),
        ("510300", start, end, EFINANCE),
        lambda: plain_etf_efinance_shaped(answer, start, end),
        lambda frame: frame,
    )


# --- measurement ---------------------------------------------------------------------


PATHS = {
    "astock-akshare": astock_akshare,
    "astock-baostock": astock_baostock,
    "astock-tdx": astock_tdx,
    "hk-tencent": tencent_path(
        markets.HK, "hk00700", "00700", plain_hk_tencent_shaped, clean_ohlc_data
    ),
    "usa-tencent": tencent_path(
        markets.USA, "usAAPL.OQ", "AAPL", plain_usa_tencent_shaped, usa_finish
    ),
    "etf-efinance": etf_efinance,
}


def report(names):
    print(
        f"{'path':<16} {'rows':>6} {'tavik ms':>9} {'lean ms':>9} {'ratio':>6} "
        f"{'us/row':>7} {'peak MB':>8} {'lean MB':>8} {'ratio':>6}"
    )
    for name in names:
        for rows in sizes(SIZES):
            path = PATHS[name](rows)
            pd.testing.assert_frame_equal(path.ours(), path.plain(), check_exact=True)
            t_ours, t_plain, ratio = interleaved(
                path.ours, path.plain, calls_per_sample(rows)
            )
            m_ours, m_plain = peak_memory(path.ours), peak_memory(path.plain)
            print(
                f"{name:<16} {rows:>6} {t_ours * 1e3:9.2f} {t_plain * 1e3:9.2f} {ratio:6.2f} "
                f"{t_ours / rows * 1e6:7.2f} {m_ours / 1e6:8.2f} {m_plain / 1e6:8.2f} "
                f"{m_ours / m_plain:6.2f}",
                flush=True,
            )


def split(names):
    """The shaping (download and standardisation) and the market class's own
    steps after it, each side timed apart."""
    print(
        f"{'path':<16} {'rows':>6} {'shaping ms':>10} {'lean ms':>9} {'ratio':>6} "
        f"{'market class ms':>15} {'lean ms':>9}"
    )
    for name in names:
        for rows in sizes(SIZES):
            path = PATHS[name](rows)
            # The A-share standardisation leaves the cells as the source gave
            # them (baostock's texts); the market class converts them.
            pd.testing.assert_frame_equal(
                path.ours_shaping().astype("float64"),
                path.plain_shaping().astype("float64"),
                check_exact=True,
            )
            number = calls_per_sample(rows)
            s_ours, s_plain, ratio = interleaved(
                path.ours_shaping, path.plain_shaping, number
            )
            t_ours, t_plain, _ = interleaved(path.ours, path.plain, number)
            print(
                f"{name:<16} {rows:>6} {s_ours * 1e3:10.2f} {s_plain * 1e3:9.2f} {ratio:6.2f} "
                f"{(t_ours - s_ours) * 1e3:15.2f} {(t_plain - s_plain) * 1e3:9.2f}",
                flush=True,
            )


def main(argv):
    argv = arguments(argv)
    if argv[:1] == ["--index"]:
        import index_paths

        index_paths.report(argv[1:])
    elif argv[:1] == ["--split"]:
        split(argv[1:] or list(PATHS))
    else:
        report(argv or list(PATHS))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
