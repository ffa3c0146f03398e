"""The index tables, the market overview and the index histories, from the
replies of the sources to the returned tables, against the leanest plain
pandas code that asks the same sources through the same package calls and
builds the same tables (market_paths_bench.py --index).

The sources answer from the simulator's seeded walks at a pinned moment of
its session market (tests/fixtures/sim_sessions.py): TDX through mootdx2's
real quote client, whose connection and protocol answers alone are faked
(tests/fixtures/tdx_wire.py), EastMoney's and Tencent's K-lines over HTTP from
the loopback simulator. The pause before each TDX request (the rate
limiter's 10-50 ms and its 15 a second, mootdx2's own bucket and the
module's in its place) is taken out on both sides, and so is the core's
pacing.
Each call rebuilds (`refresh_cache=True`): during a session nothing built may
be stored, and after the close that is the first call of the day; what the
day cache then answers is shown beside it.

What the module stores, the lean code stores too, the same files with the
same bytes: after the close the day's tables, overview and histories, and at
both moments New York's settled raw history that the overview's US part asks
for. It writes them plainly: json.dumps, pyarrow on one thread, each with
the keyed digest of its bytes and its name that the module keeps in it (one
SHA-256 pass), each through a temporary file that is synced and renamed in,
then the directory synced, as the module does: a caller of either must not
lose the day's answer.

Before timing, each pair is checked to give the same answer: the same keys,
each frame exactly equal (values, dtypes, index, attrs), `fetch_time`
included, and the same files written byte for byte. The two sides alternate, median of 11 pairs; the
requests are those one call sends upstream (TDX protocol requests and HTTP
requests), the module's and the lean code's apart: a TDX index read of the
module also asks each index's oldest bar alone and checks its page at the
other end, where the lean code asks the page once.
"""

import json
import os
import pathlib
import tempfile
import timeit
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import fixtures.sim_history  # noqa: F401  (Tencent's US K-lines)
import mootdx2.config
import numpy as np
import pandas as pd
import requests
from fixtures.clock import MarketClock, install_market_clock
from fixtures.pandas_version import DATES
from fixtures.sim_sessions import SessionMarket
from fixtures.simulator import EM_KLINE_PATH, INDICES, MarketSimulator, Reply
from fixtures.tdx_wire import CONFIG, WireReply, bars_body, fake_wire
from mootdx2.consts import KLINE_DAILY
from mootdx2.resilience.rate_limiter import TokenBucketLimiter
from store_files import write_day_cache, write_raw_history
from timing import interleaved

from tavik import markets

# A Tuesday: at 10:30 China time the A-share session runs (New York's Monday
# has settled); at 17:30 it has closed and settled (New York not yet open).
MOMENTS = {"session": (2026, 12, 15, 10, 30), "closed": (2026, 12, 15, 17, 30)}
BY_CODE = {i.code: i for i in INDICES}
CHINA = ZoneInfo("Asia/Shanghai")


# --- the sources -----------------------------------------------------------------------


class Sources:
    """The TDX wire and the simulator at the clock's moment. Replies are
    made (and encoded) once per moment and request, so that neither side pays
    for the making of the answers it gets."""

    def __init__(self):
        conf = pathlib.Path(mootdx2.config.CONF)
        conf.parent.mkdir(parents=True, exist_ok=True)
        conf.write_text(json.dumps(CONFIG, ensure_ascii=False), encoding="utf-8")
        # The pause before each request: mootdx2's own, and the module's
        # bucket that every client it makes passes in its place.
        TokenBucketLimiter.acquire = lambda self, tokens=1.0, timeout=5.0: True
        markets._MonotonicRateLimiter.acquire = lambda self, tokens=1.0, timeout=5.0: (
            True
        )
        self.wire = fake_wire(setattr)
        self.wire.answers["get_index_bars"] = self.index_bars
        self.clock = MarketClock("Asia/Shanghai", *MOMENTS["session"])
        install_market_clock(SimpleNamespace(setattr=setattr), markets, self.clock)
        self.sim = MarketSimulator().start()
        self.sessions = SessionMarket(self.clock, self.sim.market)
        self.sim.market = self.sessions
        for path, handler in list(self.sim.routes.items()):
            self.sim.routes[path] = self.memoized(handler)
        markets._EM_KLINE_URL = self.sim.url(EM_KLINE_PATH)
        markets._TX_KLINE_ORIGIN = self.sim.origin
        self._bodies = {}
        self._replies = {}
        self.store = LeanStore(tempfile.mkdtemp(prefix="tavik-lean-"))

    def at(self, moment):
        self.clock.set("Asia/Shanghai", *MOMENTS[moment])

    def index_bars(self, category, market, code, start, count):
        key = (code, self.clock.moment, start, count)
        if key not in self._bodies:
            rows = [
                (
                    b.day.isoformat(),
                    b.open,
                    b.high,
                    b.low,
                    b.close,
                    b.volume,
                    b.amount,
                )
                for b in self.sessions.bars(BY_CODE[code])
            ]
            end = max(0, len(rows) - start)
            self._bodies[key] = bars_body(rows[max(0, end - count) : end], index=True)
        body = self._bodies[key]
        return WireReply(lambda command: body)

    def memoized(self, handler):
        def answer(sim, request):
            key = (request.path, request.query, self.clock.moment)
            if key not in self._replies:
                reply = handler(sim, request)
                self._replies[key] = (
                    reply if isinstance(reply, Reply) else Reply.json(reply)
                )
            return self._replies[key]

        return answer

    def requests(self):
        return len(self.wire.requests) + len(self.sim.requests)

    def day(self, market):
        """The market's logical day as YYYYMMDD: New York's last settled
        session; the A-share day itself."""
        if market == "usa":
            return "20261214"
        return self.clock.local("cn").strftime("%Y%m%d")


# --- the lean code's files -------------------------------------------------------------


class LeanStore:
    """Files written the plain way: each replaces its name whole and durably."""

    def __init__(self, directory):
        self.dir = directory

    def put(self, name, write):
        path = os.path.join(self.dir, name)
        tmp = path + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with open(fd, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
        fd = os.open(self.dir, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)

    def day_cache(self, key, day, payload, days):
        """A day-cache entry: <key>_<day>.json."""
        self.put(
            f"{key}_{day}.json", lambda f: write_day_cache(key, day, payload, days, f)
        )

    def history(self, tag, provider, day, frames):
        """A raw index history: the frames stacked under their names."""
        parts = []
        for name, frame in frames.items():
            part = frame.copy()
            part.insert(0, "_tavik_index_name", name)
            parts.append(part)
        long = pd.concat(parts, ignore_index=True)
        key = f"tavik_hist_{tag}_{provider}_d256_ld{day}"
        self.put(f"{key}_d.parquet", lambda f: write_raw_history(long, key, f))


def records(frame):
    return frame.to_dict(orient="records")


# --- the lean code ---------------------------------------------------------------------


def changes(close, previous):
    """(close - previous) / previous x 100 to 2 decimals; 0 without a base."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(
            previous == 0, 0.0, np.round((close - previous) / previous * 100, 2)
        )


def settled(clock):
    """(the A-share market has closed, its today at midnight)."""
    return clock.is_market_closed("cn"), pd.Timestamp(clock.local("cn").date())


def tdx_bars(client, code, offset, closed, today):
    """mootdx2's daily index bars, less today's while the session runs."""
    bars = client.index_bars(symbol=code, frequency=KLINE_DAILY, start=0, offset=offset)
    if not closed and bars.index[-1].normalize() == today:
        bars = bars.iloc[:-1]
    return bars


def tdx_frame(bars, days):
    w = bars.iloc[-(days + 1) :]
    close = w["close"].to_numpy()
    return pd.DataFrame(
        {
            "日期": np.array(
                [t[:10] for t in w["datetime"].to_numpy()[1:]], dtype=object
            ),
            "开盘": np.round(w["open"].to_numpy()[1:], 2),
            "最高": np.round(w["high"].to_numpy()[1:], 2),
            "最低": np.round(w["low"].to_numpy()[1:], 2),
            "收盘价": np.round(close[1:], 2),
            "涨跌幅%": changes(close[1:], close[:-1]),
            "成交额": np.round(w["amount"].to_numpy()[1:], 0),
        }
    )


def em_lines(secid, want):
    """The last `want` K-line texts of one EastMoney instrument."""
    params = {
        "secid": secid,
        "fields1": "f1,f2,f3,f4,f5,f6",
        "fields2": "f51,f52,f53,f54,f55,f56,f57,f58,f59,f60,f61",
        "klt": "101",
        "fqt": "1",
        "beg": "0",
        "end": "20500101",
        "lmt": str(max(want + 120, 256)),
        "ut": "a7c2e05b91d3f68e4b0a7d2c5e19f36b",
    }
    reply = requests.get(
        markets._EM_KLINE_URL, params=params, headers=markets._EM_HEADERS, timeout=15
    )
    reply.raise_for_status()
    return reply.json()["data"]["klines"][-want:]


def em_frame(lines, days, closed, today):
    if not closed and lines and lines[-1][:10] == today.strftime("%Y-%m-%d"):
        lines = lines[:-1]
    fields = list(zip(*(line.split(",") for line in lines[-days:])))

    def numbers(i, decimals):
        return np.round(np.array(fields[i], dtype="float64"), decimals)

    return pd.DataFrame(
        {
            "日期": np.array(fields[0], dtype=object),
            "开盘": numbers(1, 2),
            "最高": numbers(3, 2),
            "最低": numbers(4, 2),
            "收盘价": numbers(2, 2),
            "涨跌幅%": numbers(8, 2),
            "成交额": numbers(6, 0),
        }
    )


def tencent_bars(code, want):
    url = f"{markets._TX_KLINE_ORIGIN}/appstock/app/usfqkline/get?param={code},day,,,{want},qfq"
    reply = requests.get(url, headers={"User-Agent": "Mozilla/5.0"}, timeout=15)
    reply.raise_for_status()
    return reply.json()["data"][code]["day"]


def tencent_frame(bars, days):
    """A US index's bars: turnover none, the change from the reply's first bar on."""
    day, o, c, h, lo = (np.array(x) for x in list(zip(*bars))[:5])
    close = c.astype("float64")
    change = np.concatenate(([0.0], changes(close[1:], close[:-1])))
    keep = slice(len(close) - min(days, len(close)), None)
    return pd.DataFrame(
        {
            "日期": day[keep].astype(DATES),
            "开盘": o[keep].astype("float64"),
            "最高": h[keep].astype("float64"),
            "最低": lo[keep].astype("float64"),
            "收盘价": np.round(close[keep], 2),
            "涨跌幅%": change[keep],
            "成交额": np.zeros(len(close[keep])),
        }
    )


def cn_history(sources, source, days):
    closed, today = settled(sources.clock)
    if source == "tdx":
        client = markets._get_mootdx_client()
        offset = max(days + 5, 120)
        return {
            name: tdx_frame(tdx_bars(client, code, offset, closed, today), days)
            for code, _, name, _ in markets.MOOTDX_A_MAIN
        }
    return {
        name: em_frame(em_lines(secid, days + 1), days, closed, today)
        for secid, name in markets.EastMoneyIndexHistoryProvider._DEFAULT
    }


def us_history(days):
    return {
        name: tencent_frame(tencent_bars(code, days + 10), days) for code, name in US
    }


def table_row(name, code, day, close, previous, change, ohlc, amount, at):
    """One row of an index table from the last two rows of a history."""
    close, previous = round(close, 2), round(previous, 2)
    return {
        "名称": name,
        "代码": code,
        "最新价": close,
        "涨跌额": round(close - previous, 2),
        "涨跌幅%": change,
        "今开": round(ohlc[0], 2),
        "最高": round(ohlc[1], 2),
        "最低": round(ohlc[2], 2),
        "成交额(亿)": round(round(amount) / 1e8, 2),
        "时间": day + at,
    }


def table(rows):
    return pd.DataFrame(rows)


CN_PROVIDER = {
    "tdx": "CnIndexHistoryFallbackProvider",
    "em": "EastMoneyIndexHistoryProvider",
}


def em_window_row(name, code, frame):
    """A table row from the last two bars of an index's window frame."""
    column = {c: frame[c].to_numpy() for c in frame.columns}
    return table_row(
        name,
        code,
        column["日期"][-1],
        column["收盘价"][-1],
        column["收盘价"][-2],
        round(column["涨跌幅%"][-1], 2),
        (column["开盘"][-1], column["最高"][-1], column["最低"][-1]),
        column["成交额"][-1],
        " 15:00:00",
    )


def cn_table(sources, source, window=False):
    """The A-share table as of its logical day, which no bar passes: the last
    two bars of each index of 256 days. After the close the 256 days are
    stored, and the table. With `window` the EastMoney rows are read from the
    256-day frames, as the module's as-of route takes them; else from the
    last two K-line texts."""
    closed, today = settled(sources.clock)
    rows, frames = [], {}
    if source == "tdx":
        client = markets._get_mootdx_client()
        names = {code: name for code, _, name, _ in markets.MOOTDX_A_MAIN}
        for code, _, name, _ in markets.MOOTDX_CN_ETF:
            bars = tdx_bars(client, code, 261, closed, today)
            if closed:
                frames[names[code]] = tdx_frame(bars, 256)
            cur, prev = bars.iloc[-1], bars.iloc[-2]
            day = cur["datetime"][:10]
            change = round(
                float((cur["close"] - prev["close"]) / prev["close"] * 100), 2
            )
            ohlc = (cur["open"], cur["high"], cur["low"])
            rows.append(
                table_row(
                    name,
                    code,
                    day,
                    cur["close"],
                    prev["close"],
                    change,
                    ohlc,
                    cur["amount"],
                    " 15:00:00",
                )
            )
        frames = {name: frames[name] for name in names.values() if name in frames}
    else:
        codes = {name: code for code, _, name, _ in markets.MOOTDX_CN_ETF}
        today_text = today.strftime("%Y-%m-%d")
        for secid, name in markets.EastMoneyIndexHistoryProvider._DEFAULT:
            lines = em_lines(secid, 257)
            if closed or window:
                frames[name] = em_frame(lines, 256, closed, today)
            if window:
                rows.append(em_window_row(name, codes[name], frames[name]))
                continue
            if not closed and lines[-1][:10] == today_text:
                lines = lines[:-1]
            cur, prev = lines[-1].split(","), lines[-2].split(",")
            ohlc = (float(cur[1]), float(cur[3]), float(cur[4]))
            rows.append(
                table_row(
                    name,
                    codes[name],
                    cur[0],
                    float(cur[2]),
                    float(prev[2]),
                    round(round(float(cur[8]), 2), 2),
                    ohlc,
                    float(cur[6]),
                    " 15:00:00",
                )
            )
    answer = table(rows)
    if closed:
        day = sources.day("cn")
        sources.store.history("cn", CN_PROVIDER[source], day, frames)
        sources.store.day_cache(
            f"indices_cn_asof_{CN_PROVIDER[source]}",
            day,
            {"data": records(answer)},
            {"cn": day},
        )
    return answer


def us_table(sources):
    """The US table as of the A-share logical day: each index's last bar.
    New York's last session has settled at both moments: its 256 days are
    stored."""
    rows, frames = [], {}
    for (code, name), (yf_code, _) in zip(US, markets.US_INDICES_YF):
        bars = tencent_bars(code, 266)
        frames[name] = tencent_frame(bars, 256)
        cur, prev = bars[-1], bars[-2]
        close, previous = float(cur[2]), float(prev[2])
        change = round((close - previous) / previous * 100, 2)
        ohlc = (float(cur[1]), float(cur[3]), float(cur[4]))
        rows.append(
            table_row(
                name, yf_code, cur[0], close, previous, change, ohlc, 0.0, " 16:00:00"
            )
        )
    sources.store.history(
        "global", "TencentUSIndexHistoryProvider", sources.day("usa"), frames
    )
    return table(rows)


def fetch_time(sources):
    """The moment of the call on the A-share market's clock."""
    return sources.clock.moment.astimezone(CHINA).strftime("%Y-%m-%d %H:%M:%S")


US = markets.US_INDICES_TX


# --- the paths ---------------------------------------------------------------------


def paths(sources):
    """name -> (the module's call with its refresh_cache, the lean code's).
    The providers alone come first; their calls keep nothing."""
    out = {}
    for source, provider, lean in [
        (
            "tdx",
            markets.MootdxIndexHistoryProvider(),
            lambda d: cn_history(sources, "tdx", d),
        ),
        (
            "em",
            markets.EastMoneyIndexHistoryProvider(),
            lambda d: cn_history(sources, "em", d),
        ),
        ("tencent", markets.TencentUSIndexHistoryProvider(), us_history),
    ]:
        for days in (10, 256):
            out[f"get_history({days}) {source}"] = (
                lambda refresh, p=provider, d=days: p.get_history(d),
                lambda lean=lean, d=days: lean(d),
            )
    for source, named in {"tdx": None, "em": "efinance"}.items():
        out[f"cn_indices {source}"] = (
            lambda refresh, named=named: markets.get_cn_indices(
                named, refresh_cache=refresh
            ),
            lambda source=source: cn_table(sources, source),
        )
        if source == "em":
            # The same call against lean code that reads the rows from the
            # 256-day window the as-of route asks of its history provider.
            out["cn_indices em window"] = (
                out["cn_indices em"][0],
                lambda: cn_table(sources, "em", window=True),
            )
        for world in (False, True):
            tag = f"{source}{'+tencent' if world else ''}"

            def overview(refresh, named=named, world=world):
                return markets.get_market_overview(
                    world,
                    cn_index_provider=named,
                    global_index_provider="tencent" if world else None,
                    refresh_cache=refresh,
                )

            def lean_overview(source=source, world=world, window=False):
                answer = {
                    "fetch_time": fetch_time(sources),
                    "cn_indices": cn_table(sources, source, window),
                }
                if world:
                    answer["global_indices"] = us_table(sources)
                elif settled(sources.clock)[0]:
                    day = sources.day("cn")
                    named = "_cn-EFINANCE" if source == "em" else ""
                    payload = {k: answer[k] for k in answer}
                    payload["cn_indices"] = records(answer["cn_indices"])
                    sources.store.day_cache(
                        f"overview_g0_h0_s0{named}", day, payload, {"cn": day}
                    )
                return answer

            out[f"overview {tag}"] = (overview, lean_overview)
            if source == "em" and not world:
                out[f"overview {tag} window"] = (
                    overview,
                    lambda lean=lean_overview: lean(window=True),
                )
            for days in (10, 256):

                def history(refresh, named=named, world=world, days=days):
                    return markets.get_index_history(
                        days,
                        cn_provider=named,
                        global_provider="tencent" if world else None,
                        include_global=world,
                        refresh_cache=refresh,
                    )

                def lean_history(source=source, world=world, days=days):
                    answer = cn_history(sources, source, days)
                    if world:
                        answer.update(us_history(days))
                    answer["fetch_time"] = fetch_time(sources)
                    if not world and settled(sources.clock)[0]:
                        day = sources.day("cn")
                        named = f"_cn-{CN_PROVIDER[source]}" if source == "em" else ""
                        payload = {
                            k: records(v) if isinstance(v, pd.DataFrame) else v
                            for k, v in answer.items()
                        }
                        sources.store.day_cache(
                            f"history_d{days}_g0{named}", day, payload, {"cn": day}
                        )
                    return answer

                out[f"history({days}) {tag}"] = (history, lean_history)
    return out


def assert_same(ours, lean):
    if isinstance(lean, pd.DataFrame):
        pd.testing.assert_frame_equal(ours, lean, check_exact=True)
        assert ours.attrs == lean.attrs, (ours.attrs, lean.attrs)
        return
    assert list(ours) == list(lean), (list(ours), list(lean))
    for key, value in lean.items():
        if isinstance(value, pd.DataFrame):
            assert_same(ours[key], value)
        else:
            assert ours[key] == value, (key, ours[key], value)


def written(directory):
    """name -> (modification time, size) of the files in `directory`."""
    try:
        entries = list(os.scandir(directory))
    except FileNotFoundError:
        return {}
    return {e.name: (e.stat().st_mtime_ns, e.stat().st_size) for e in entries}


def files_of(directory, call):
    """The files `call` writes in `directory`: name -> bytes."""
    before = written(directory)
    answer = call()
    after = written(directory)
    names = [n for n in after if before.get(n) != after[n]]
    return answer, {n: pathlib.Path(directory, n).read_bytes() for n in sorted(names)}


def assert_same_call(sources, ours, lean):
    """The same answer and the same files written, byte for byte."""
    mine, my_files = files_of(markets._get_market_cache_dir(), ours)
    theirs, their_files = files_of(sources.store.dir, lean)
    assert_same(mine, theirs)
    assert list(my_files) == list(their_files), (list(my_files), list(their_files))
    for name, data in my_files.items():
        assert data == their_files[name], name
    return list(my_files)


def asked(sources, call):
    before = sources.requests()
    call()
    return sources.requests() - before


def report(names):
    sources = Sources()
    print(
        f"{'path':<26} {'moment':<8} {'tavik ms':>9} {'lean ms':>9} {'ratio':>6} "
        f"{'requests':>8} {'lean':>5} {'again ms':>9} {'requests':>8}"
    )
    try:
        table_of = paths(sources)
        for moment in MOMENTS:
            sources.at(moment)
            for name, (call, lean) in table_of.items():
                if names and not any(n in name for n in names):
                    continue

                def ours(call=call):
                    return call(True)

                # The first call makes the client and warms both sides.
                t_first = timeit.timeit(ours, number=1)
                assert_same_call(sources, ours, lean)
                n_ours, n_lean = asked(sources, ours), asked(sources, lean)
                # About 0.1 s of calls per sample.
                number = max(1, int(0.1 / t_first))
                t_ours, t_lean, ratio = interleaved(ours, lean, number)
                again = "        —        —"
                if not name.startswith("get_history"):
                    # What the next call without refresh_cache asks and costs.
                    before = sources.requests()
                    t_again = min(
                        timeit.repeat(lambda call=call: call(False), number=1, repeat=5)
                    )
                    n_again = (sources.requests() - before) // 5
                    again = f"{t_again * 1e3:9.2f} {n_again:8d}"
                print(
                    f"{name:<26} {moment:<8} {t_ours * 1e3:9.2f} {t_lean * 1e3:9.2f} "
                    f"{ratio:6.2f} {n_ours:8d} {n_lean:5d} {again}",
                    flush=True,
                )
    finally:
        sources.sim.stop()
