"""Shared services of the tavik package.

A small working core: data directory and owner-only files, JSON helpers with
atomic saves, per-provider failure time-outs, request pacing and back-off, a
weekday market calendar for the A-share, Hong Kong and US markets, OHLC
cleaning and weekly bars, symbol checks, and OHLC answers from a local store
of CSV files (<data dir>/ohlc/<symbol>.csv). It never reaches a network.
"""

import contextlib
import errno
import functools
import glob
import json
import logging
import os
import re
import tempfile
import threading
import time
from datetime import date, datetime, time as dtime, timedelta, timezone
from enum import Enum
from zoneinfo import ZoneInfo

import pandas as pd

from tavik.exceptions import TavikParamError

log = logging.getLogger("tavik.core")

# ---------------------------------------------------------------------------
# Enumerations and the market base class


class DownloadProvider(Enum):
    AUTO = "auto"
    AKSHARE = "akshare"
    BAOSTOCK = "baostock"
    EFINANCE = "efinance"
    FUTU = "futu"
    LONGPORT = "longport"
    MOOTDX = "mootdx"
    STOCK_HK_DAILY = "stock_hk_daily"
    STOCK_HK_HIST = "stock_hk_hist"
    STOCK_US_DAILY = "stock_us_daily"
    STOCK_US_HIST = "stock_us_hist"
    TENCENT = "tencent"
    TIINGO = "tiingo"
    YFINANCE = "yfinance"


class Period(Enum):
    DAILY = "d"
    WEEKLY = "w"


class OHLC:
    """Base of the market classes (A-share, Hong Kong, US, ETF)."""


# ---------------------------------------------------------------------------
# Data directory, file permissions, JSON files

_DIR_MODE = 0o700
_FILE_MODE = 0o600


def _make_private_dirs(path):
    """Makes `path` and every missing folder on its way owner-only, whatever
    the umask: os.makedirs gives its mode to the last folder alone."""
    missing = []
    while path and not os.path.isdir(path):
        missing.append(path)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    for folder in reversed(missing):
        with contextlib.suppress(FileExistsError):
            os.mkdir(folder, _DIR_MODE)


def get_data_dir():
    """The package data directory, created (owner-only) when missing.

    TAVIK_DATA_DIR wins; otherwise $XDG_DATA_HOME/tavik or ~/.local/share/tavik.
    Read at every call so that a process can be pointed elsewhere at run time.
    """
    path = os.environ.get("TAVIK_DATA_DIR", "").strip()
    if not path:
        base = os.environ.get("XDG_DATA_HOME", "").strip() or os.path.join(os.path.expanduser("~"), ".local", "share")
        path = os.path.join(base, "tavik")
    _make_private_dirs(path)
    os.makedirs(path, mode=_DIR_MODE, exist_ok=True)  # what stands in the way fails here
    return path


def ensure_parent_dir(path):
    parent = os.path.dirname(os.fspath(path))
    if parent:
        _make_private_dirs(parent)
        os.makedirs(parent, mode=_DIR_MODE, exist_ok=True)  # what stands in the way fails here
    return parent


def restrict_file_permissions(path):
    """Make a written file readable and writable by its owner only; True on success.

    `path` may be the descriptor of the file open for writing, as os.chmod takes it."""
    try:
        os.chmod(path, _FILE_MODE)
        return True
    except (OSError, TypeError, ValueError):
        return False


def load_json_robust(path):
    """The JSON value stored at `path`, or in `path` when it is a file open for
    reading as text (read from where it stands, and left open); {} when the
    file is missing, empty, unreadable or damaged."""
    try:
        if hasattr(path, "read"):
            text = path.read()
        else:
            with open(path, "r", encoding="utf-8") as f:
                text = f.read()
    except (OSError, UnicodeDecodeError, TypeError, ValueError):
        return {}
    if not text.strip():
        return {}
    try:
        return json.loads(text)
    except ValueError:
        log.warning("Ignoring damaged JSON file %s", getattr(path, "name", path))
        return {}


def _is_path(value):
    return isinstance(value, (str, os.PathLike))


def save_json_atomic(first, second):
    """Write a JSON value to a file so that readers see the old or the new text, never a mix.

    Both orders are taken, (obj, path) and (path, obj); the path is the argument
    that is a str or os.PathLike (the first one when both are text).
    """
    if _is_path(first):
        path, obj = first, second
    elif _is_path(second):
        obj, path = first, second
    else:
        raise TypeError("save_json_atomic needs a file path (str or os.PathLike) as one argument")
    path = os.fspath(path)
    directory = ensure_parent_dir(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".%s." % os.path.basename(path), suffix=".tmp", dir=directory)
    try:
        # The mode goes on the file before it takes its name: set by the name
        # afterwards, it would follow a link renamed in at the path meanwhile.
        restrict_file_permissions(fd)
        with open(fd, "w", encoding="utf-8") as f:
            json.dump(obj, f, ensure_ascii=False, indent=2)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    _sync_directory(directory)
    return path


def _sync_directory(directory):
    """Make a rename into `directory` durable (EINVAL: the file system cannot)."""
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    except OSError as e:
        if e.errno != errno.EINVAL:
            raise
    finally:
        os.close(fd)


def tavik_to_json(obj, indent=None):
    """JSON text of `obj`; frames become record lists, dates ISO text."""

    def default(value):
        if isinstance(value, pd.DataFrame):
            return json.loads(value.to_json(orient="records", date_format="iso", force_ascii=False))
        if isinstance(value, (datetime, date, pd.Timestamp)):
            return value.isoformat()
        if isinstance(value, Enum):
            return value.value
        return str(value)

    return json.dumps(obj, ensure_ascii=False, indent=indent, default=default)


# ---------------------------------------------------------------------------
# Failure time-outs, pacing and back-off

_FAILURE_TIMEOUTS = {
    "mootdx": timedelta(minutes=5),
    "baostock": timedelta(minutes=30),
    "akshare": timedelta(minutes=30),
    "efinance": timedelta(minutes=30),
    "tencent": timedelta(minutes=15),
    "tiingo": timedelta(hours=1),
    "yfinance": timedelta(minutes=30),
    "longport": timedelta(minutes=30),
    "futu": timedelta(hours=1),
}
_DEFAULT_FAILURE_TIMEOUT = timedelta(minutes=30)


def _source_name(source):
    return source.value if isinstance(source, Enum) else str(source)


def get_failure_timeout(provider):
    """How long a provider cools off after a failure."""
    return _FAILURE_TIMEOUTS.get(_source_name(provider), _DEFAULT_FAILURE_TIMEOUT)


def _env_float(name, default):
    try:
        return float(os.environ.get(name, default))
    except ValueError:
        return default


class _Pacer:
    """Spaces calls to each source and honours back-offs recorded after failures.

    A caller reserves the next free slot of its source under the lock, then
    sleeps outside it, so concurrent threads queue up instead of bunching.
    """

    def __init__(self, min_interval=None, max_backoff=60.0, clock=time.monotonic, sleep=time.sleep):
        self.min_interval = _env_float("TAVIK_PACE_SECONDS", 0.05) if min_interval is None else min_interval
        self.max_backoff = max_backoff
        self._clock = clock
        self._sleep = sleep
        self._lock = threading.Lock()
        self._next_slot = {}
        self._backoff_until = {}

    def reset(self):
        with self._lock:
            self._next_slot.clear()
            self._backoff_until.clear()

    def record_backoff(self, source, seconds):
        seconds = min(max(float(seconds), 0.0), self.max_backoff)
        name = _source_name(source)
        with self._lock:
            until = self._clock() + seconds
            self._backoff_until[name] = max(self._backoff_until.get(name, 0.0), until)

    def _reserve(self, name):
        with self._lock:
            now = self._clock()
            start = max(now, self._next_slot.get(name, 0.0), self._backoff_until.get(name, 0.0))
            self._next_slot[name] = start + max(self.min_interval, 0.0)
            return start - now

    def limit(self, source):
        """Context of one call to `source`: its slot is reserved, and waited
        for, on entry."""
        return _PacedCall(self, source)


class _PacedCall:
    __slots__ = ("_pacer", "_source")

    def __init__(self, pacer, source):
        self._pacer, self._source = pacer, source

    def __enter__(self):
        wait = self._pacer._reserve(_source_name(self._source))
        if wait > 0:
            self._pacer._sleep(wait)

    def __exit__(self, *exc_info):
        # Every error of the paced call reaches the caller.
        return False


global_pacer = _Pacer()


def rate_limited_provider_call(source):
    """Context manager around one outbound request to `source`."""
    return global_pacer.limit(source)


def record_provider_backoff(source, backoff_seconds=3.0):
    """Hold back the next request to `source` for `backoff_seconds`."""
    global_pacer.record_backoff(source, backoff_seconds)


# ---------------------------------------------------------------------------
# Market calendar: weekdays only, sessions in market-local time

_MARKETS = {
    "cn": ("Asia/Shanghai", 8, dtime(9, 30), dtime(15, 0)),
    "hk": ("Asia/Hong_Kong", 8, dtime(9, 30), dtime(16, 0)),
    "usa": ("America/New_York", -5, dtime(9, 30), dtime(16, 0)),
}
_MARKET_ALIASES = {"us": "usa", "a": "cn", "sh": "cn", "sz": "cn", "bj": "cn"}


def _now(tz):
    """Current time in `tz`; tests replace this to move the clock."""
    return datetime.now(tz)


@functools.lru_cache(maxsize=None)
def _zone(name, offset_hours):
    try:
        return ZoneInfo(name)
    except Exception:  # no tz database on this machine: the standard-time offset
        return timezone(timedelta(hours=offset_hours))


def _market(market):
    key = str(market).strip().lower()
    key = _MARKET_ALIASES.get(key, key)
    # Markets without a calendar of their own follow the A-share one.
    zone, offset, open_t, close_t = _MARKETS.get(key, _MARKETS["cn"])
    return _zone(zone, offset), open_t, close_t


def _previous_weekday(day):
    day -= timedelta(days=1)
    while day.weekday() >= 5:
        day -= timedelta(days=1)
    return day


def is_market_closed(market="cn"):
    """True outside the regular session of a weekday (lunch breaks count as open)."""
    tz, open_t, close_t = _market(market)
    now = _now(tz)
    if now.weekday() >= 5:
        return True
    return not (open_t <= now.time() < close_t)


def _logical_day(market):
    tz, open_t, _ = _market(market)
    now = _now(tz)
    today = now.date()
    if today.weekday() < 5 and now.time() >= open_t:
        return today
    return _previous_weekday(today)


def get_logical_date(market="cn"):
    """The market's last trading day whose session has started, as "YYYYMMDD"."""
    return _logical_day(market).strftime("%Y%m%d")


_ISO_DAY = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}")


def _parse_date(value):
    if isinstance(value, datetime):
        return value.date()
    if isinstance(value, date):
        return value
    if isinstance(value, str):
        text = value.strip()
        # The usual form without strptime, which consults the locale at each call.
        if _ISO_DAY.fullmatch(text):
            with contextlib.suppress(ValueError):
                return date.fromisoformat(text)
        for fmt in ("%Y-%m-%d", "%Y%m%d", "%Y/%m/%d"):
            try:
                return datetime.strptime(text, fmt).date()
            except ValueError:
                pass
    raise ValueError("not a date: %r" % (value,))


def normalize_market_end_date(end_date, market="cn"):
    """End date as "YYYY-MM-DD", never past the market's logical day; empty means that day."""
    logical = _logical_day(market)
    if end_date is None or (isinstance(end_date, str) and not end_date.strip()):
        return logical.strftime("%Y-%m-%d")
    try:
        day = _parse_date(end_date)
    except ValueError:
        raise TavikParamError("Invalid end date: %r (expected YYYY-MM-DD)" % (end_date,)) from None
    return min(day, logical).strftime("%Y-%m-%d")


def default_ohlc_end_date(market="cn"):
    return normalize_market_end_date(None, market)


def get_default_start_date():
    """TAVIK_START_DATE when it holds a date, else 2024-01-01."""
    value = os.environ.get("TAVIK_START_DATE", "").strip()
    if value:
        try:
            return _parse_date(value).strftime("%Y-%m-%d")
        except ValueError:
            log.warning("Ignoring TAVIK_START_DATE=%r: not a date", value)
    return "2024-01-01"


def is_cache_settled(end_date, market="cn"):
    """True when no bar up to `end_date` can still change."""
    day = _parse_date(end_date)
    logical = _logical_day(market)
    return day < logical or (day == logical and is_market_closed(market))


def get_date_string_v2(value=None):
    return (_parse_date(value) if value is not None else date.today()).strftime("%Y-%m-%d")


# ---------------------------------------------------------------------------
# OHLC frames

OHLCV_COLUMNS = ["open", "high", "low", "close", "volume"]
_PRICE_COLUMNS = ["open", "high", "low", "close"]


def _empty_ohlc():
    return pd.DataFrame(columns=OHLCV_COLUMNS, index=pd.DatetimeIndex([], name="Date"), dtype="float64")


def clean_ohlc_data(frame):
    """A new frame: Date index ascending, one row per date, float prices, no row without a price."""
    if frame is None:
        return _empty_ohlc()
    df = frame.copy()
    if "Date" in df.columns:
        df = df.set_index("Date")
    # Only text labels are parsed: integer labels would silently turn into 1970 timestamps.
    if len(df) and (df.index.dtype == object or str(df.index.dtype) == "str"):
        with contextlib.suppress(ValueError, TypeError):
            df.index = pd.to_datetime(df.index)
    df.index.name = "Date"
    for col in OHLCV_COLUMNS:
        if col in df.columns:
            df[col] = pd.to_numeric(df[col], errors="coerce").astype("float64")
    df = df.sort_index(kind="stable")
    df = df[~df.index.duplicated(keep="last")]
    prices = [c for c in _PRICE_COLUMNS if c in df.columns]
    if prices:
        df = df.dropna(subset=prices)
    return df


def generate_weekly_tavik(daily):
    """Weekly bars from a daily frame with a "Date" column.

    A week runs Monday to Friday and is dated by its last trading day: first
    open, highest high, lowest low, last close, summed volume.
    """
    if daily is None or len(daily) == 0:
        return pd.DataFrame(columns=["Date"] + OHLCV_COLUMNS)
    df = daily.copy()
    if "Date" not in df.columns:
        df = df.reset_index().rename(columns={df.index.name or "index": "Date"})
    df["Date"] = pd.to_datetime(df["Date"])
    df = df.sort_values("Date", kind="stable")
    week = df["Date"].dt.to_period("W-FRI")
    rules = {"Date": "last", "open": "first", "high": "max", "low": "min", "close": "last", "volume": "sum"}
    rules = {k: v for k, v in rules.items() if k in df.columns}
    return df.groupby(week, sort=True).agg(rules).reset_index(drop=True)


def ma_string(periods):
    """Column labels of moving averages, e.g. [5, 10] -> "MA5,MA10"."""
    if isinstance(periods, int):
        periods = [periods]
    return ",".join("MA%d" % int(p) for p in periods)


# ---------------------------------------------------------------------------
# Symbols and parameter checks

_SYMBOL_RE = re.compile(r"^[A-Za-z0-9^][A-Za-z0-9._^\-]{0,31}$")
_US_INDEX_SYMBOLS = {"GSPC", "IXIC", "DJI", "INX", "NDX", "SPX", "RUT", "VIX"}


def validate_ohlc_symbol(symbol):
    """The symbol text without surrounding blanks; an index enumeration member passes as is."""
    if isinstance(symbol, Enum):
        return symbol
    if not isinstance(symbol, str):
        raise TavikParamError("Symbol must be text, got %s" % type(symbol).__name__)
    text = symbol.strip()
    if not _SYMBOL_RE.match(text):
        raise TavikParamError("Invalid symbol: %r" % (symbol,))
    return text


def validate_ohlc_period(period):
    if period is None:
        return Period.DAILY
    if isinstance(period, Period):
        return period
    if isinstance(period, str):
        key = period.strip().lower()
        for member in Period:
            if key in (member.value, member.name.lower()):
                return member
    raise TavikParamError("Unsupported period: %r (daily 'd' or weekly 'w')" % (period,))


def validate_ohlc_date(value, name="date"):
    """The date as "YYYY-MM-DD" text (from text, date or datetime)."""
    try:
        return _parse_date(value).strftime("%Y-%m-%d")
    except ValueError:
        raise TavikParamError("Invalid %s: %r (expected YYYY-MM-DD)" % (name, value)) from None


def validate_ohlc_download_provider(provider):
    if provider is None or provider == "":
        return DownloadProvider.AUTO
    if isinstance(provider, DownloadProvider):
        return provider
    try:
        return DownloadProvider(str(provider).strip().lower())
    except ValueError:
        raise TavikParamError("Unknown download provider: %r" % (provider,)) from None


def _split_code(code):
    """("sh", "600519") for the usual spellings of a Chinese code, else (None, text)."""
    text = str(code).strip().strip("'\"")
    # "sh600519", "hk00700", "sh.600519", "us.AAPL"; a bare ticker such as USB stays a ticker.
    m = re.match(r"^(sh|sz|bj|hk|us)(\.?)(.+)$", text, re.IGNORECASE)
    if m and (m.group(3).isdigit() or (m.group(2) and m.group(1).lower() in ("hk", "us"))):
        return m.group(1).lower(), m.group(3)
    m = re.match(r"^(.+)\.(sh|sz|bj|hk|us)$", text, re.IGNORECASE)
    if m:
        return m.group(2).lower(), m.group(1)
    return None, text


def _cn_exchange(digits):
    if digits[0] in "569":
        return "sh"
    if digits[0] in "48":
        return "bj"
    return "sz"


def normalize_stock_code(code):
    """Canonical "<market>.<code>" form: "600519", "SH600519" and "600519.SH" all give "sh.600519"."""
    market, body = _split_code(code)
    if market is None:
        if re.fullmatch(r"\d{6}", body):
            return "%s.%s" % (_cn_exchange(body), body)
        return body
    if market == "us":
        return "us." + body.upper()
    if market == "hk":
        return "hk." + (body.zfill(5) if body.isdigit() else body.upper())
    return "%s.%s" % (market, body)


def strip_user_stock_code(code):
    """The code without quotes, blanks or market prefix: "SH.600519 " -> "600519"."""
    return _split_code(code)[1]


def is_index_symbol(code):
    """True for index codes: sh.000xxx, sz.399xxx, bj.899xxx, hk.<letters>, us.<index>, ^SYMBOL."""
    if not isinstance(code, str):
        return False
    text = code.strip()
    if text.startswith("^"):
        return True
    market, body = _split_code(text)
    if market == "sh":
        return body.startswith("000")
    if market == "sz":
        return body.startswith("399")
    if market == "bj":
        return body.startswith("899")
    if market == "hk":
        return not body.isdigit()
    if market == "us":
        return body.upper().lstrip("^") in _US_INDEX_SYMBOLS or body.startswith("^")
    return False


# Stock code ranges per exchange; an "sh." code in the 000 range is an index, not Ping An.
_A_STOCK_PREFIXES = {
    "sh": ("600", "601", "603", "605", "688", "689"),
    "sz": ("000", "001", "002", "003", "300", "301"),
    "bj": ("43", "83", "87", "92"),
}
_ETF_PREFIXES = {"sh": ("50", "51", "52", "56", "58"), "sz": ("15", "16", "18")}


def _cn_code(code):
    """(exchange or None, six digits) of a Chinese code, or None for other markets."""
    market, body = _split_code(code)
    if market in ("hk", "us") or not re.fullmatch(r"\d{6}", body):
        return None
    return market, body


def _in_ranges(code, table):
    parsed = _cn_code(code)
    if parsed is None:
        return False
    market, digits = parsed
    exchanges = [market] if market else list(table)
    return any(digits.startswith(table.get(m, ())) for m in exchanges)


def is_a_stock_code(code):
    """True for A-share stock codes (Shanghai, Shenzhen, Beijing), bare or with an exchange prefix."""
    return _in_ranges(code, _A_STOCK_PREFIXES)


def is_etf_code(code):
    """True for exchange-traded and listed fund codes (5x in Shanghai, 15/16/18 in Shenzhen)."""
    return _in_ranges(code, _ETF_PREFIXES)


def infer_ohlc_market(symbol):
    market, body = _split_code(symbol)
    if market in ("hk", "us"):
        return "hk" if market == "hk" else "usa"
    if market or re.fullmatch(r"\d{6}", body):
        return "cn"
    return "usa"


def infer_ohlc_download_scope(symbol):
    if is_index_symbol(symbol):
        return "index"
    if is_etf_code(symbol):
        return "etf"
    return "stock"


# ---------------------------------------------------------------------------
# Local OHLC store: <data dir>/ohlc/<symbol>.csv with Date, open, high, low, close, volume


def csv_storage_symbol(symbol):
    """File-name stem of a symbol in the local store."""
    return re.sub(r"[^A-Za-z0-9._^\-]", "_", str(symbol).strip()) or "_"


def data_file_path(symbol, period=Period.DAILY):
    """Path of the stored daily bars of `symbol` (weekly bars are derived from them)."""
    return os.path.join(get_data_dir(), "ohlc", csv_storage_symbol(symbol) + ".csv")


def is_usable_cache_csv(path):
    """True when `path` is a CSV file with a date column and at least one row."""
    try:
        head = pd.read_csv(path, nrows=1)
    except Exception:
        return False
    return len(head) > 0 and any(c in head.columns for c in ("Date", "date"))


def is_cache_fresh(path, max_age_seconds=24 * 3600):
    try:
        return time.time() - os.path.getmtime(path) <= max_age_seconds
    except OSError:
        return False


def _read_store(path):
    try:
        df = pd.read_csv(path)
    except Exception as exc:
        log.warning("Cannot read OHLC file %s: %s", path, exc)
        return _empty_ohlc()
    df.columns = [str(c).strip() for c in df.columns]
    date_col = next((c for c in df.columns if c.lower() == "date"), None)
    if date_col is None:
        log.warning("OHLC file %s has no Date column", path)
        return _empty_ohlc()
    df = df.rename(columns={c: c.lower() for c in df.columns if c.lower() in OHLCV_COLUMNS})
    df = df.rename(columns={date_col: "Date"})
    df["Date"] = pd.to_datetime(df["Date"], errors="coerce")
    df = df.dropna(subset=["Date"])
    return clean_ohlc_data(df[["Date"] + [c for c in OHLCV_COLUMNS if c in df.columns]])


def _local_ohlc(keys, start_date, end_date, period):
    period = validate_ohlc_period(period)
    path = next((p for p in (data_file_path(k) for k in keys) if os.path.isfile(p)), None)
    if path is None:
        return _empty_ohlc()
    df = _read_store(path)
    start = _parse_date(start_date or get_default_start_date())
    df = df[df.index >= pd.Timestamp(start)]
    if end_date:
        df = df[df.index <= pd.Timestamp(_parse_date(end_date))]
    if period == Period.WEEKLY and len(df):
        df = generate_weekly_tavik(df.reset_index()).set_index("Date")
    return df


def get_index_ohlc(code, start_date=None, end_date=None, period=Period.DAILY, download_provider=None,
                   raw_input=None, skip_central_http=False, prefer_local=None):
    """Daily (or weekly) bars of an index from the local store; empty frame when none are kept.

    The provider and central-service switches are accepted for the callers'
    sake; this core has only the local store to answer from.
    """
    given = raw_input if raw_input is not None and str(raw_input).strip() else code
    symbol = validate_ohlc_symbol(given)
    if isinstance(symbol, Enum):
        symbol = symbol.name
    return _local_ohlc([symbol], start_date, end_date, period)


def get_stock_ohlc(symbol, start_date=None, end_date=None, period=Period.DAILY, **kwargs):
    """Daily (or weekly) bars of a stock or fund from the local store; empty frame when none are kept."""
    text = validate_ohlc_symbol(symbol)
    if isinstance(text, Enum):
        text = text.name
    return _local_ohlc([normalize_stock_code(text), text], start_date, end_date, period)


def get_any_ohlc(symbol, start_date=None, end_date=None, period=Period.DAILY, **kwargs):
    code = validate_ohlc_symbol(symbol)
    if isinstance(code, str) and is_index_symbol(code):
        return get_index_ohlc(code, start_date=start_date, end_date=end_date, period=period, **kwargs)
    return get_stock_ohlc(code, start_date=start_date, end_date=end_date, period=period, **kwargs)


_get_any_ohlc_impl = get_any_ohlc


_CACHE_SEARCH_DIRS = ("market", "indices", "market_cache", "")
_RANGE_TAIL_RE = re.compile(r"^_(\d{4}-\d{2}-\d{2})_(\d{4}-\d{2}-\d{2})_([A-Za-z]+)\.(parquet|csv)$")


def _cached_ranges(key, period):
    """(path, first day, last day) of the stored files named <key>_<first>_<last>_<period>.<ext>."""
    pv = period.value if isinstance(period, Enum) else str(period)
    root = get_data_dir()
    for sub in _CACHE_SEARCH_DIRS:
        directory = os.path.join(root, sub) if sub else root
        for path in glob.glob(os.path.join(glob.escape(directory), glob.escape(key) + "_*")):
            m = _RANGE_TAIL_RE.match(os.path.basename(path)[len(key):])
            if m and m.group(3) == pv and os.path.isfile(path):
                yield path, _parse_date(m.group(1)), _parse_date(m.group(2))


def find_cached_file_containing_range(key, start, end, period=Period.DAILY):
    """Newest stored file of `key` whose day range covers [start, end], or None."""
    s, e = _parse_date(start), _parse_date(end)
    hits = [p for p, first, last in _cached_ranges(key, period) if first <= s and e <= last]
    return max(hits, key=os.path.getmtime) if hits else None


def find_best_extensible_cache(key, start, end, period=Period.DAILY):
    """Stored file of `key` that starts by `start` and reaches furthest towards `end`, or None."""
    s = _parse_date(start)
    hits = [(last, p) for p, first, last in _cached_ranges(key, period) if first <= s]
    return max(hits)[1] if hits else None


# ---------------------------------------------------------------------------
# Tiingo daily prices and the LongPort context


class _TiingoTokens:
    """Rotates over the comma-separated tokens of TIINGO_API_KEYS (read at each use)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._turn = 0

    def tokens(self):
        return [t.strip() for t in os.environ.get("TIINGO_API_KEYS", "").split(",") if t.strip()]

    def next_token(self):
        tokens = self.tokens()
        if not tokens:
            return None
        with self._lock:
            self._turn += 1
            return tokens[(self._turn - 1) % len(tokens)]


tiingo_token_manager = _TiingoTokens()


def fetch_daily_prices_json(symbol, start_date, end_date):
    """Daily price records of a US ticker in Tiingo's shape.

    Needs a Tiingo token (TIINGO_API_KEYS). This core has no Tiingo transport:
    the records come from the local store (us.<TICKER>.csv or <TICKER>.csv),
    adjusted values equal to the raw ones.
    """
    if tiingo_token_manager.next_token() is None:
        raise RuntimeError("TIINGO_API_KEYS is not set: no Tiingo token to fetch daily prices of %s" % symbol)
    ticker = str(symbol).strip()
    if ticker.lower().startswith("us."):
        ticker = ticker[3:]
    df = _local_ohlc(["us." + ticker.upper(), ticker.upper(), ticker], start_date, end_date, Period.DAILY)
    records = []
    for day, row in df.iterrows():
        rec = {"date": day.strftime("%Y-%m-%dT00:00:00.000Z")}
        for col in OHLCV_COLUMNS:
            rec[col] = float(row[col]) if col in row else None
        for col in OHLCV_COLUMNS:
            rec["adj" + col.capitalize()] = rec[col]
        records.append(rec)
    return records


LONGPORT_AVAILABLE = False


class _LongPortClient:
    """Holder of the LongPort quote context; the SDK is not set up in this build."""

    @property
    def context(self):
        raise RuntimeError("LongPort quote context is not available: the LongPort SDK is not set up (LONGPORT_AVAILABLE is False)")


longport_client = _LongPortClient()


# ---------------------------------------------------------------------------
# Process set-up


def init_env():
    """Nothing to load: every setting is read from the environment when used."""
    return None


def init_log(name="tavik"):
    return logging.getLogger(name)


def ensure_tavik_logging():
    """Give the "tavik" loggers a stderr handler once, unless the application configured logging."""
    logger = logging.getLogger("tavik")
    if logger.handlers or logging.getLogger().handlers:
        return logger
    handler = logging.StreamHandler()
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
    logger.addHandler(handler)
    level = logging.getLevelName(os.environ.get("TAVIK_LOG_LEVEL", "WARNING").strip().upper())
    logger.setLevel(level if isinstance(level, int) else logging.WARNING)
    return logger
