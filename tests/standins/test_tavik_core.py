"""Tests of the core services that tavik.markets imports from tavik.core."""

import json
import os
import stat
from datetime import UTC, datetime, timedelta

import numpy as np
import pandas as pd
import pytest
from tavik.exceptions import TavikParamError

import tavik
from tavik import core


@pytest.fixture
def data_dir(tmp_path, monkeypatch):
    path = tmp_path / "data"
    monkeypatch.setenv("TAVIK_DATA_DIR", str(path))
    monkeypatch.delenv("TAVIK_START_DATE", raising=False)
    return path


def write_store(data_dir, symbol, rows):
    store = data_dir / "ohlc"
    store.mkdir(parents=True, exist_ok=True)
    frame = pd.DataFrame(
        rows, columns=["Date", "open", "high", "low", "close", "volume"]
    )
    frame.to_csv(store / f"{symbol}.csv", index=False)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


# --- package shape ---------------------------------------------------------

# Names that tavik.markets binds from tavik.core when it loads; one missing name fails the load.
LOAD_NAMES = [
    "get_any_ohlc",
    "is_usable_cache_csv",
    "find_best_extensible_cache",
    "tiingo_token_manager",
    "is_cache_fresh",
    "data_file_path",
    "ma_string",
    "ensure_parent_dir",
    "init_env",
    "init_log",
    "default_ohlc_end_date",
    "strip_user_stock_code",
    "validate_ohlc_download_provider",
    "infer_ohlc_download_scope",
    "infer_ohlc_market",
    "csv_storage_symbol",
    "is_cache_settled",
    "tavik_to_json",
    "get_date_string_v2",
    "_get_any_ohlc_impl",
    "DownloadProvider",
    "Period",
    "OHLC",
    "global_pacer",
    "rate_limited_provider_call",
    "record_provider_backoff",
    "clean_ohlc_data",
    "generate_weekly_tavik",
    "normalize_market_end_date",
    "is_market_closed",
    "get_logical_date",
    "get_default_start_date",
    "fetch_daily_prices_json",
    "find_cached_file_containing_range",
    "get_data_dir",
    "_DIR_MODE",
    "restrict_file_permissions",
    "load_json_robust",
    "save_json_atomic",
    "normalize_stock_code",
    "ensure_tavik_logging",
    "LONGPORT_AVAILABLE",
    "longport_client",
    "get_failure_timeout",
    "get_index_ohlc",
    "validate_ohlc_symbol",
    "validate_ohlc_period",
    "validate_ohlc_date",
    "is_index_symbol",
    "get_stock_ohlc",
    "is_a_stock_code",
    "is_etf_code",
]


def test_core_offers_every_name_the_module_imports_and_tavik_stays_a_namespace_package():
    assert [n for n in LOAD_NAMES if not hasattr(core, n)] == []
    # An __init__.py would turn tavik into a regular package and hide tavik.markets.
    assert getattr(tavik, "__file__", None) is None


def test_enumerations():
    assert [m.name for m in core.DownloadProvider] == [
        "AUTO",
        "AKSHARE",
        "BAOSTOCK",
        "EFINANCE",
        "FUTU",
        "LONGPORT",
        "MOOTDX",
        "STOCK_HK_DAILY",
        "STOCK_HK_HIST",
        "STOCK_US_DAILY",
        "STOCK_US_HIST",
        "TENCENT",
        "TIINGO",
        "YFINANCE",
    ]
    assert all(m.value == m.name.lower() for m in core.DownloadProvider)
    assert core.DownloadProvider("mootdx") is core.DownloadProvider.MOOTDX
    with pytest.raises(ValueError, match="'MOOTDX' is not a valid DownloadProvider"):
        core.DownloadProvider("MOOTDX")
    assert (core.Period.DAILY.value, core.Period.WEEKLY.value) == ("d", "w")

    class Market(core.OHLC):
        pass

    assert isinstance(Market(), core.OHLC)


# --- data directory and files -----------------------------------------------


def test_data_dir_follows_environment_at_each_call(tmp_path, monkeypatch):
    monkeypatch.setenv("TAVIK_DATA_DIR", str(tmp_path / "a"))
    assert core.get_data_dir() == str(tmp_path / "a")
    assert mode(tmp_path / "a") == core._DIR_MODE == 0o700
    monkeypatch.delenv("TAVIK_DATA_DIR")
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg"))
    assert core.get_data_dir() == str(tmp_path / "xdg" / "tavik")
    assert (tmp_path / "xdg" / "tavik").is_dir()


@pytest.mark.parametrize("order", ["obj_path", "path_obj", "pathlike"])
def test_save_json_atomic_takes_both_orders_and_leaves_owner_only_file(tmp_path, order):
    path = tmp_path / "cache" / "astock_download_failure_cache.json"
    obj = {
        "mootdx": {"last_failure": "2024-06-12T01:00:00+00:00", "failure_count": 2},
        "名称": "上证",
    }
    if order == "obj_path":
        core.save_json_atomic(obj, str(path))
    elif order == "path_obj":
        core.save_json_atomic(str(path), obj)
    else:
        core.save_json_atomic(obj, path)
    assert json.loads(path.read_text(encoding="utf-8")) == obj
    assert "上证" in path.read_text(encoding="utf-8")  # UTF-8, not \u escapes
    assert mode(path) == 0o600
    assert os.listdir(path.parent) == [path.name]
    assert core.load_json_robust(str(path)) == obj


def test_save_json_atomic_failure_keeps_old_file_and_no_temp(tmp_path):
    path = tmp_path / "c.json"
    core.save_json_atomic(str(path), {"a": 1})
    with pytest.raises(TypeError, match="not JSON serializable"):
        core.save_json_atomic(str(path), {"a": object()})
    assert json.loads(path.read_text()) == {"a": 1}
    assert os.listdir(tmp_path) == ["c.json"]
    with pytest.raises(TypeError, match="needs a file path"):
        core.save_json_atomic({"a": 1}, 42)


@pytest.mark.parametrize(
    "content, expected",
    [
        (None, {}),  # missing file
        ("", {}),
        ("{not json", {}),
        (b"\xff\xfe\x00garbage", {}),  # not UTF-8
        ("[1, 2]", [1, 2]),
        ('{"mootdx": {"failure_count": 1}}', {"mootdx": {"failure_count": 1}}),
    ],
)
def test_load_json_robust(tmp_path, content, expected):
    path = tmp_path / "f.json"
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        path.write_text(content, encoding="utf-8")
    assert core.load_json_robust(str(path)) == expected


@pytest.mark.parametrize(
    "content, expected",
    [("", {}), ("{not json", {}), ('{"mootdx": {"failure_count": 1}}', None)],
)
def test_load_json_robust_reads_a_file_handed_over_open(
    tmp_path, caplog, content, expected
):
    path = tmp_path / "f.json"
    path.write_text(content, encoding="utf-8")
    with open(path, encoding="utf-8") as f:
        got = core.load_json_robust(f)
        assert not f.closed
    assert got == (json.loads(content) if expected is None else expected)
    damaged = [r.getMessage() for r in caplog.records if "damaged" in r.getMessage()]
    assert damaged == (
        [f"Ignoring damaged JSON file {path}"] if "not" in content else []
    )


def test_load_json_robust_unreadable_file(tmp_path):
    # A directory where a file is expected cannot be read either.
    assert core.load_json_robust(str(tmp_path)) == {}


def test_restrict_file_permissions(tmp_path):
    path = tmp_path / "x.csv"
    path.write_text("code\n")
    path.chmod(0o644)
    core.restrict_file_permissions(str(path))
    assert mode(path) == 0o600
    core.restrict_file_permissions(str(tmp_path / "missing"))  # quiet


# --- failure time-outs and pacing -------------------------------------------


def test_failure_timeout_is_a_timedelta_per_provider():
    for p in core.DownloadProvider:
        span = core.get_failure_timeout(p.value)
        assert isinstance(span, timedelta) and span.total_seconds() > 0
    assert core.get_failure_timeout(
        core.DownloadProvider.MOOTDX
    ) == core.get_failure_timeout("mootdx")
    assert core.get_failure_timeout("no-such-source") == core._DEFAULT_FAILURE_TIMEOUT


class FakeClock:
    def __init__(self):
        self.now = 1000.0
        self.sleeps = []

    def __call__(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(round(seconds, 6))
        self.now += seconds


@pytest.fixture
def pacer():
    clock = FakeClock()
    return core._Pacer(min_interval=0.5, clock=clock, sleep=clock.sleep), clock


def test_pacer_spaces_each_source_and_honours_backoff(pacer):
    p, clock = pacer
    with p.limit("tencent"):
        pass
    with p.limit(core.DownloadProvider.TENCENT):  # the member counts as its value
        pass
    with p.limit("eastmoney"):
        pass
    assert clock.sleeps == [0.5]

    p.record_backoff("eastmoney", 2.0)
    p.record_backoff("eastmoney", 1.0)  # a shorter back-off does not cut a longer one
    with p.limit("eastmoney"):
        pass
    assert clock.sleeps == [0.5, 2.0]

    p.min_interval = 0
    p.reset()
    for _ in range(3):
        with p.limit("mootdx"):
            pass
    assert clock.sleeps == [0.5, 2.0]


@pytest.mark.parametrize(
    "error", [ValueError("boom"), KeyError("x"), KeyboardInterrupt()]
)
def test_pacing_contexts_pass_every_exception_through(monkeypatch, error):
    monkeypatch.setattr(core.global_pacer, "min_interval", 0)
    for ctx in (
        core.global_pacer.limit("mootdx"),
        core.rate_limited_provider_call("eastmoney"),
    ):
        with pytest.raises(type(error)) as info, ctx:
            raise error
        assert info.value is error


def test_record_provider_backoff_call_shapes(monkeypatch):
    seen = []
    monkeypatch.setattr(
        core.global_pacer, "record_backoff", lambda s, sec: seen.append((s, sec))
    )
    core.record_provider_backoff("eastmoney", 2.0)
    core.record_provider_backoff("tencent", backoff_seconds=3.0)
    core.record_provider_backoff("yfinance")
    assert seen == [("eastmoney", 2.0), ("tencent", 3.0), ("yfinance", 3.0)]


# --- calendar ---------------------------------------------------------------


def at(utc_text):
    instant = datetime.fromisoformat(utc_text).replace(tzinfo=UTC)
    return lambda tz: instant.astimezone(tz)


# Instants in UTC; Shanghai and Hong Kong are UTC+8, New York UTC-4 in June.
@pytest.mark.parametrize(
    "market, utc, logical, closed",
    [
        ("cn", "2024-06-12T02:00", "20240612", False),  # Wed 10:00 in session
        ("cn", "2024-06-12T01:00", "20240611", True),  # Wed 09:00 before the open
        ("cn", "2024-06-12T07:30", "20240612", True),  # Wed 15:30 after the close
        ("cn", "2024-06-10T00:00", "20240607", True),  # Mon 08:00 -> Friday
        ("cn", "2024-06-15T03:00", "20240614", True),  # Saturday
        ("hk", "2024-06-16T03:00", "20240614", True),  # Sunday
        # Wed 15:30, Hong Kong closes at 16:00
        ("hk", "2024-06-12T07:30", "20240612", False),
        # Tue 22:00 in New York, already Wed in Asia
        ("usa", "2024-06-12T02:00", "20240611", True),
        ("usa", "2024-06-12T14:00", "20240612", False),  # Wed 10:00 in New York
        # Mon 08:00 in New York -> Friday
        ("usa", "2024-06-10T12:00", "20240607", True),
        # unlisted market: the A-share calendar
        ("jp", "2024-06-12T02:00", "20240612", False),
    ],
)
def test_logical_date_and_closed(monkeypatch, market, utc, logical, closed):
    monkeypatch.setattr(core, "_now", at(utc))
    assert core.get_logical_date(market) == logical
    assert core.is_market_closed(market) is closed


@pytest.mark.parametrize(
    "end, expected",
    [
        (None, "2024-06-11"),
        ("", "2024-06-11"),
        ("2024-06-12", "2024-06-11"),  # China's date, but New York has not opened yet
        ("2030-01-01", "2024-06-11"),
        ("20240301", "2024-03-01"),
        (datetime(2024, 3, 1, 15, 0), "2024-03-01"),
    ],
)
def test_normalize_market_end_date(monkeypatch, end, expected):
    monkeypatch.setattr(core, "_now", at("2024-06-12T02:00"))
    assert core.normalize_market_end_date(end, "usa") == expected


def test_normalize_market_end_date_rejects_garbage():
    with pytest.raises(TavikParamError, match="^Invalid end date: '2024-13-01'"):
        core.normalize_market_end_date("2024-13-01", "cn")


def test_default_start_date(monkeypatch):
    monkeypatch.delenv("TAVIK_START_DATE", raising=False)
    assert core.get_default_start_date() == "2024-01-01"
    monkeypatch.setenv("TAVIK_START_DATE", "2023-05-06")
    assert core.get_default_start_date() == "2023-05-06"
    monkeypatch.setenv("TAVIK_START_DATE", "soon")
    assert core.get_default_start_date() == "2024-01-01"


# --- OHLC frames --------------------------------------------------------------


def test_clean_ohlc_data_sorts_dedups_and_drops_rows_without_prices():
    raw = pd.DataFrame(
        {
            "open": ["3", 1.0, 2.0, 9.0, 4.0],
            "high": [3.5, 1.5, 2.5, 9.5, np.nan],
            "low": [2.5, 0.5, 1.5, 8.5, 3.5],
            "close": [3.2, 1.2, 2.2, 9.2, 3.9],
            "volume": [30, 10, 20, 90, 40],
        },
        index=pd.Index(
            ["2024-01-04", "2024-01-02", "2024-01-03", "2024-01-03", "2024-01-05"],
            name="Date",
        ),
    )
    before = raw.copy()
    out = core.clean_ohlc_data(raw)
    pd.testing.assert_frame_equal(raw, before)  # input untouched
    assert list(out.index) == list(
        pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"])
    )
    assert out.index.name == "Date"
    assert out.loc["2024-01-03", "close"] == 9.2  # the later duplicate wins
    assert all(out[c].dtype == "float64" for c in core.OHLCV_COLUMNS)
    assert out.loc["2024-01-04", "open"] == 3.0


def test_clean_ohlc_data_edge_inputs():
    assert core.clean_ohlc_data(None).empty
    empty = core.clean_ohlc_data(pd.DataFrame(columns=core.OHLCV_COLUMNS))
    assert empty.empty and list(empty.columns) == core.OHLCV_COLUMNS
    with_col = core.clean_ohlc_data(
        pd.DataFrame(
            {
                "Date": ["2024-01-03", "2024-01-02"],
                "open": [1, 2],
                "high": [1, 2],
                "low": [1, 2],
                "close": [1, 2],
                "volume": [1, 2],
            }
        )
    )
    assert list(with_col.index.strftime("%Y-%m-%d")) == ["2024-01-02", "2024-01-03"]


def test_generate_weekly_bars():
    daily = pd.DataFrame(
        {
            "Date": pd.to_datetime(
                ["2024-01-09", "2024-01-04", "2024-01-05", "2024-01-08", "2024-01-10"]
            ),
            "open": [21.0, 10.0, 11.0, 20.0, 22.0],
            "high": [29.0, 15.0, 16.0, 25.0, 26.0],
            "low": [19.0, 9.0, 8.0, 18.0, 21.0],
            "close": [22.0, 11.0, 12.0, 21.0, 23.0],
            "volume": [200.0, 100.0, 150.0, 300.0, 400.0],
        }
    )
    weekly = core.generate_weekly_tavik(daily)
    expected = pd.DataFrame(
        {
            "Date": pd.to_datetime(["2024-01-05", "2024-01-10"]),
            "open": [10.0, 20.0],
            "high": [16.0, 29.0],
            "low": [8.0, 18.0],
            "close": [12.0, 23.0],
            "volume": [250.0, 900.0],
        }
    )
    pd.testing.assert_frame_equal(weekly, expected)
    assert core.generate_weekly_tavik(daily.iloc[:0]).empty


# --- symbols and checks -------------------------------------------------------


@pytest.mark.parametrize(
    "code, normalized, index, stock, etf",
    [
        ("600519", "sh.600519", False, True, False),
        ("SH600519", "sh.600519", False, True, False),
        ("600519.SH", "sh.600519", False, True, False),
        ("000001", "sz.000001", False, True, False),
        ("sz.000001", "sz.000001", False, True, False),
        ("sh.000001", "sh.000001", True, False, False),
        ("sz.399006", "sz.399006", True, False, False),
        (" SH.510300 ", "sh.510300", False, False, True),
        ("159915", "sz.159915", False, False, True),
        ("hk00700", "hk.00700", False, False, False),
        ("hk.HSI", "hk.HSI", True, False, False),
        ("us.GSPC", "us.GSPC", True, False, False),
        ("^GSPC", "^GSPC", True, False, False),
        ("us.SPY", "us.SPY", False, False, False),
        ("USB", "USB", False, False, False),  # a ticker, not a "us" prefix
    ],
)
def test_code_classification(code, normalized, index, stock, etf):
    assert core.normalize_stock_code(code) == normalized
    assert core.is_index_symbol(code) is index
    assert core.is_a_stock_code(code) is stock
    assert core.is_etf_code(code) is etf


def test_validators_accept_and_normalise():
    assert core.validate_ohlc_symbol(" sh.000001 ") == "sh.000001"
    # An enumeration member (such as an index member) passes as is.
    member = core.Period.DAILY
    assert core.validate_ohlc_symbol(member) is member
    assert core.validate_ohlc_period(core.Period.WEEKLY) is core.Period.WEEKLY
    assert core.validate_ohlc_period("d") is core.Period.DAILY
    assert core.validate_ohlc_period("Weekly") is core.Period.WEEKLY
    assert (
        core.validate_ohlc_date("2024-05-01", name="起始日期 (start_date)")
        == "2024-05-01"
    )
    assert (
        core.validate_ohlc_date(datetime(2024, 5, 1, 9, 30), name="x") == "2024-05-01"
    )
    assert core.validate_ohlc_date("20240501") == "2024-05-01"
    # The module compares validated start and end as text.
    assert core.validate_ohlc_date("2024-05-01") > core.validate_ohlc_date("2024-04-30")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: core.validate_ohlc_symbol(""), "^Invalid symbol: ''$"),
        (lambda: core.validate_ohlc_symbol("   "), "^Invalid symbol: '   '$"),
        (
            lambda: core.validate_ohlc_symbol(None),
            "^Symbol must be text, got NoneType$",
        ),
        (lambda: core.validate_ohlc_symbol(600519), "^Symbol must be text, got int$"),
        (
            lambda: core.validate_ohlc_symbol("sh 600519"),
            "^Invalid symbol: 'sh 600519'$",
        ),
        (
            lambda: core.validate_ohlc_symbol("../etc/passwd"),
            "^Invalid symbol: '../etc/passwd'$",
        ),
        (lambda: core.validate_ohlc_period("m"), "^Unsupported period: 'm'"),
        (lambda: core.validate_ohlc_period(5), "^Unsupported period: 5"),
        (
            lambda: core.validate_ohlc_date("2024-02-30", name="结束日期 (end_date)"),
            r"^Invalid 结束日期 \(end_date\): '2024-02-30'",
        ),
        (lambda: core.validate_ohlc_date(None, name="x"), "^Invalid x: None"),
    ],
)
def test_validators_reject_with_param_error(call, message):
    with pytest.raises(TavikParamError, match=message):
        call()


def test_param_error_names_the_argument():
    with pytest.raises(ValueError, match="结束日期"):
        core.validate_ohlc_date("soon", name="结束日期 (end_date)")


# --- local OHLC store ---------------------------------------------------------

ROWS = [
    ["2024-01-03", 11.0, 12.0, 10.5, 11.5, 300.0],
    ["2024-01-02", 10.0, 11.0, 9.5, 10.5, 200.0],
    ["2024-01-05", 13.0, 14.0, 12.5, 13.5, 500.0],
    ["2024-01-04", 12.0, 13.0, 11.5, 12.5, 400.0],
    ["2024-01-08", 14.0, 15.0, 13.5, 14.5, 600.0],
    ["2023-12-29", 9.0, 10.0, 8.5, 9.5, 100.0],
]


def test_get_index_ohlc_reads_the_local_store(data_dir):
    write_store(data_dir, "sh.000001", ROWS)
    df = core.get_index_ohlc(
        "sh.000001",
        start_date="2024-01-03",
        end_date="2024-01-05",
        period=core.Period.DAILY,
        download_provider=core.DownloadProvider.AUTO,
        raw_input=None,
        skip_central_http=True,
        prefer_local=None,
    )
    assert list(df.index.strftime("%Y-%m-%d")) == [
        "2024-01-03",
        "2024-01-04",
        "2024-01-05",
    ]
    assert df.index.name == "Date"
    assert list(df.columns) == core.OHLCV_COLUMNS
    assert df["close"].tolist() == [11.5, 12.5, 13.5]

    # No start: the default start date cuts 2023; no end: up to the last bar.
    full = core.get_index_ohlc("sh.000001")
    assert full.index.min() == pd.Timestamp(
        "2024-01-02"
    ) and full.index.max() == pd.Timestamp("2024-01-08")

    weekly = core.get_index_ohlc(
        "sh.000001", start_date="2024-01-01", period=core.Period.WEEKLY
    )
    assert list(weekly.index.strftime("%Y-%m-%d")) == ["2024-01-05", "2024-01-08"]
    assert weekly.loc["2024-01-05", "volume"] == 1400.0


def test_get_index_ohlc_code_choice_and_missing_data(data_dir):
    write_store(data_dir, "sz.399001", ROWS)
    # raw_input, when given, names the index, as the module's report passes it.
    df = core.get_index_ohlc(
        "sh.000001", "2024-01-01", "2024-01-31", raw_input=" sz.399001 "
    )
    assert len(df) == 5
    missing = core.get_index_ohlc("hk.HSI", start_date="2024-01-01")
    assert missing.empty and list(missing.columns) == core.OHLCV_COLUMNS
    with pytest.raises(TavikParamError, match="^Unsupported period: 'm'"):
        core.get_index_ohlc("sh.000001", period="m")


def test_get_stock_ohlc_finds_normalised_code_and_takes_extra_keywords(data_dir):
    write_store(data_dir, "sh.600519", ROWS)
    df = core.get_stock_ohlc(
        "600519",
        start_date="2024-01-04",
        end_date=None,
        period=core.Period.DAILY,
        download_provider="auto",
        raw_input=None,
    )
    assert df["open"].tolist() == [12.0, 13.0, 14.0]


def test_find_cached_file_containing_range(data_dir):
    key = "tavik_hist_cn_MootdxIndexHistoryProvider_d100_ld20240612"
    market = data_dir / "market"
    market.mkdir(parents=True)
    narrow = market / f"{key}_2024-03-01_2024-06-12_d.parquet"
    wide = data_dir / f"{key}_2024-01-01_2024-06-12_d.csv"
    other_period = market / f"{key}_2023-01-01_2024-12-31_w.parquet"
    for p in (narrow, wide, other_period):
        p.write_text("x")
    os.utime(wide, (1_000_000, 1_000_000))  # older than narrow

    assert core.find_cached_file_containing_range(
        key, "2024-03-05", "2024-06-12", core.Period.DAILY
    ) == str(narrow)
    assert core.find_cached_file_containing_range(
        key, "2024-02-01", "2024-06-01", core.Period.DAILY
    ) == str(wide)
    assert (
        core.find_cached_file_containing_range(
            key, "2023-06-01", "2024-06-01", core.Period.DAILY
        )
        is None
    )
    assert (
        core.find_cached_file_containing_range(
            "other_key", "2024-03-05", "2024-06-12", "d"
        )
        is None
    )


# --- Tiingo and LongPort ------------------------------------------------------


def test_fetch_daily_prices_json(data_dir, monkeypatch):
    monkeypatch.delenv("TIINGO_API_KEYS", raising=False)
    with pytest.raises(RuntimeError, match="TIINGO_API_KEYS"):
        core.fetch_daily_prices_json("SPY", "2024-01-01", "2024-01-31")

    monkeypatch.setenv("TIINGO_API_KEYS", "tok1, tok2")
    write_store(data_dir, "us.SPY", ROWS)
    records = core.fetch_daily_prices_json("SPY", "2024-01-04", "2024-01-05")
    assert [r["date"][:10] for r in records] == ["2024-01-04", "2024-01-05"]
    assert set(records[0]) == {
        "date",
        "open",
        "high",
        "low",
        "close",
        "volume",
        "adjOpen",
        "adjHigh",
        "adjLow",
        "adjClose",
        "adjVolume",
    }
    assert records[1]["adjClose"] == records[1]["close"] == 13.5
    assert pd.DataFrame(records)["date"].pipe(pd.to_datetime).dt.tz is not None
    assert core.fetch_daily_prices_json("QQQ", "2024-01-01", "2024-01-31") == []


def test_longport_is_unavailable_with_a_clear_error():
    assert not core.LONGPORT_AVAILABLE
    with pytest.raises(RuntimeError, match="LongPort"):
        _ = core.longport_client.context.history_candlesticks_by_date


def test_logging_setup_is_idempotent():
    first = core.ensure_tavik_logging()
    count = len(first.handlers)
    assert core.ensure_tavik_logging() is first and len(first.handlers) == count
