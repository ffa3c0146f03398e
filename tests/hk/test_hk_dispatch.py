"""The Hong Kong download dispatch, named and automatic, against a real
failure-cache file and scripted sources put into the manager's provider map."""

import logging

import pandas as pd
import pytest

ALL_FAILED = "所有港股下载提供者均失败: "
ROWS = pd.DataFrame({"开盘": [1.0]})
EMPTY = pd.DataFrame()
COOLING, EXPIRED = (
    60,
    3600,
)  # seconds since the last failure (base time-outs are 15 and 30 minutes)


@pytest.fixture
def script(markets, manager, failure_cache, clock, ago):
    """Writes the failure cache ({value: seconds ago}) and replaces sources
    ({value: table or exception}); returns the list of values called."""
    called = []

    def run(cache=None, answers=None):
        if cache:
            failure_cache.write(
                {
                    p: {"last_failure": ago(age), "failure_count": 1}
                    for p, age in cache.items()
                }
            )
        for value, answer in (answers or {}).items():

            def source(code, start, end, value=value, answer=answer):
                called.append((value, code, start, end))
                if isinstance(answer, BaseException):
                    raise answer
                return answer, value

            manager.provider_map[markets.DownloadProvider(value)] = source
        return called

    return run


def values(called):
    return [c[0] for c in called]


@pytest.mark.parametrize("provider", [(), ("AUTO",)], ids=["default", "AUTO"])
def test_automatic_mode_takes_the_first_source_with_rows(
    markets, manager, script, failure_cache, logs, provider
):
    called = script(
        {"longport": EXPIRED, "stock_hk_hist": EXPIRED},
        {"tencent": EMPTY, "longport": ROWS, "stock_hk_hist": ROWS},
    )
    args = [getattr(markets.DownloadProvider, p) for p in provider]
    table, tag = manager.download("hk.00700", "2024-01-02", "2024-03-29", *args)
    assert table is ROWS and tag == "longport"
    # Every source is given the code read once into its five digits.
    assert called == [
        ("tencent", "00700", "2024-01-02", "2024-03-29"),
        ("longport", "00700", "2024-01-02", "2024-03-29"),
    ]
    assert (
        failure_cache.read() == {}
    )  # longport's record gone, stock_hk_hist's expired and removed
    assert logs(logging.WARNING) == ["[HK] tencent returned empty data for '00700'"]
    assert logs(logging.DEBUG) == [
        "[HK] Attempting download with tencent for '00700'",
        "[HK] Attempting download with longport for '00700'",
        "[HK] Successfully downloaded '00700' via longport",
    ]


def test_all_sources_failing(manager, script, failure_cache, logs):
    script(
        {"longport": COOLING},
        {
            "tencent": RuntimeError("Tencent HK request failed for hk00700: boom"),
            "longport": ROWS,
            "stock_hk_hist": ValueError("symbol not found"),
            "stock_hk_daily": EMPTY,
        },
    )
    with pytest.raises(RuntimeError) as err:
        manager.download("700", "2024-01-02", "2024-03-29")
    assert str(err.value) == ALL_FAILED + (
        "tencent: Tencent HK request failed for hk00700: boom; "
        "stock_hk_hist: symbol not found; "
        "stock_hk_daily: No data returned"
    )
    cache = failure_cache.read()
    assert sorted(cache) == [
        "longport",
        "tencent",
    ]  # "not found" is a no-data answer: no record
    assert cache["tencent"]["failure_count"] == 1
    assert "[HK] stock_hk_hist failed for '00700': symbol not found" in logs(
        logging.WARNING
    )


def test_a_none_table_is_a_failed_attempt_without_record(
    manager, script, failure_cache, logs
):
    script(answers={"tencent": None, "longport": ROWS})
    assert manager.download("700", "2024-01-02", "2024-03-29")[1] == "longport"
    assert failure_cache.read() is None
    assert logs(logging.WARNING) == [
        "[HK] tencent failed for '00700': 'NoneType' object has no attribute 'empty'"
    ]


def test_every_priority_source_cooling_off(manager, script, failure_cache, clock):
    called = script(
        {
            "tencent": COOLING,
            "longport": COOLING,
            "stock_hk_hist": COOLING,
            "stock_hk_daily": 10,
        },
        {"tencent": ROWS},
    )
    with pytest.raises(RuntimeError) as err:
        manager.download("700", "2024-01-02", "2024-03-29")
    assert str(err.value) == (
        "All HK providers are temporarily blocked: "
        "tencent (blocked until 2024-06-03 08:14:00+00:00), "
        "longport (blocked until 2024-06-03 08:29:00+00:00), "
        "stock_hk_hist (blocked until 2024-06-03 08:29:00+00:00), "
        "stock_hk_daily (blocked until 2024-06-03 08:29:50+00:00)"
    )
    assert called == []


def test_blocked_report_labels_a_written_offset_utc(manager, failure_cache, clock):
    # The report labels the stamp UTC as written (the files are written in UTC):
    # 15:59+08:00 reads as 15:59 UTC, so the report says 16:14.
    failure_cache.write(
        {p: {"last_failure": "2024-06-03T15:59:00+08:00"} for p in ("tencent",)}
        | {
            p: {"last_failure": "2024-06-03T07:59:00"}
            for p in ("longport", "stock_hk_hist", "stock_hk_daily")
        }
    )
    with pytest.raises(
        RuntimeError,
        match=r"^All HK providers are temporarily blocked: "
        r"tencent \(blocked until 2024-06-03 16:14:00\+00:00\), longport",
    ):
        manager.download("700", "2024-01-02", "2024-03-29")


def test_named_source_outside_the_priority_order(
    markets, manager, script, failure_cache
):
    called = script({"akshare": EXPIRED}, {"akshare": ROWS})
    assert manager.download(
        "700", "2024-01-02", "2024-03-29", markets.DownloadProvider.AKSHARE
    ) == (ROWS, "akshare")
    assert values(called) == ["akshare"]
    assert failure_cache.read() == {}


@pytest.mark.parametrize("answer", [ROWS, EMPTY], ids=["rows", "empty"])
def test_named_source_cooling_off_is_still_called(
    markets, manager, script, failure_cache, logs, answer
):
    called = script({"tencent": COOLING, "longport": COOLING}, {"tencent": answer})
    table, tag = manager.download(
        "700", "2024-01-02", "2024-03-29", provider=markets.DownloadProvider.TENCENT
    )
    assert table is answer and tag == "tencent"
    assert values(called) == ["tencent"]
    assert logs(logging.WARNING) == ["Forced retry for HK tencent"]
    assert list(failure_cache.read()) == ["longport"]


@pytest.mark.parametrize(
    "error, recorded",
    [
        (ValueError("bad code"), True),
        (RuntimeError("LongPort returned no data for 700.HK"), False),
    ],
    ids=["failure", "no data"],
)
def test_named_source_error_is_raised_unchanged(
    markets, manager, script, failure_cache, error, recorded
):
    script(answers={"longport": error})
    with pytest.raises(type(error)) as err:
        manager.download(
            "700", "2024-01-02", "2024-03-29", markets.DownloadProvider.LONGPORT
        )
    assert err.value is error
    assert (
        failure_cache.read() is not None and "longport" in failure_cache.read()
    ) is recorded


def test_futu_is_refused_and_recorded(markets, manager, failure_cache, clock):
    with pytest.raises(
        NotImplementedError, match="^Futu API 目前在 HK Provider 中已禁用$"
    ):
        manager.download(
            "700", "2024-01-02", "2024-03-29", markets.DownloadProvider.FUTU
        )
    assert failure_cache.read()["futu"]["failure_count"] == 1


def test_members_without_a_source_and_plain_strings(
    markets, manager, failure_cache, clock
):
    with pytest.raises(KeyError, match="DownloadProvider.MOOTDX"):
        manager.download(
            "700", "2024-01-02", "2024-03-29", markets.DownloadProvider.MOOTDX
        )
    assert list(failure_cache.read()) == ["mootdx"]
    with pytest.raises(AttributeError, match="'str' object has no attribute 'value'"):
        manager.download("700", "2024-01-02", "2024-03-29", "tencent")
    assert list(failure_cache.read()) == ["mootdx"]


def test_a_result_that_is_not_a_pair_is_a_failure(
    markets, manager, failure_cache, clock
):
    manager.provider_map[markets.DownloadProvider.TENCENT] = lambda *args: ROWS.copy()
    with pytest.raises(ValueError, match="not enough values to unpack"):
        manager.download(
            "700", "2024-01-02", "2024-03-29", markets.DownloadProvider.TENCENT
        )
    assert list(failure_cache.read()) == ["tencent"]


@pytest.mark.parametrize("method", ["download", "_download_auto"])
def test_codes_and_dates_must_be_text(manager, script, failure_cache, method):
    called = script(answers={"tencent": ROWS})
    with pytest.raises(
        TypeError,
        match="Argument 'stock_code' has incorrect type \\(expected str, got int\\)",
    ):
        getattr(manager, method)(700, "2024-01-02", "2024-03-29")
    with pytest.raises(TypeError, match="Argument 'end_date' has incorrect type"):
        getattr(manager, method)("700", "2024-01-02", None)
    assert called == [] and failure_cache.read() is None


def test_manager_shape(markets, manager):
    P = markets.DownloadProvider
    assert list(manager.provider_map) == [
        P.AUTO,
        P.TENCENT,
        P.AKSHARE,
        P.STOCK_HK_HIST,
        P.STOCK_HK_DAILY,
        P.FUTU,
        P.LONGPORT,
    ]
    assert manager.provider_map[P.TENCENT] == manager._download_tencent
    assert manager.priority_order == [
        P.TENCENT,
        P.LONGPORT,
        P.STOCK_HK_HIST,
        P.STOCK_HK_DAILY,
    ]
    assert markets.HKDownloadFunctionManager.__doc__ == "港股下载函数管理器"
