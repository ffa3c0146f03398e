"""The ETF download dispatch over scripted sources: the automatic order, the
A-share refusal, empty answers, failures and no-data errors, cooling-off
sources, the blocked report and manual mode."""

import logging
from datetime import timedelta

import pandas as pd
import pytest
from fixtures.scripted import Scripted

TABLE = pd.DataFrame({"日期": ["2024-01-02"], "收盘": [1.0]})
EMPTY = pd.DataFrame()


@pytest.fixture
def sources(manager):
    """Replaces the manager's three source routines; each answers TABLE unless
    a test scripts it otherwise."""
    fakes = {p: Scripted(TABLE) for p in ("mootdx", "efinance", "akshare")}
    manager.download_functions.update(fakes)
    return fakes


WINDOW = {"start_date": "2024-01-01", "end_date": "2024-03-31"}


def called(sources):
    return [p for p in ("mootdx", "efinance", "akshare") if sources[p].calls]


def test_first_source_delivers(manager, sources, failure_cache, clock, logs):
    failure_cache.write(
        {"mootdx": {"failure_count": 2}, "akshare": {"failure_count": 1}}
    )
    # Every source is given the fund's code in one form; the TDX source, the
    # window, whose bars alone it answers.
    data, provider = manager.download("510300", "2024-01-01", "2024-03-31")
    assert data is TABLE and provider == "mootdx"
    assert sources["mootdx"].calls == [(("sh.510300",), WINDOW)]
    assert called(sources) == ["mootdx"]
    assert logs(logging.DEBUG) == [
        "[ETF] Attempting download with mootdx for 'sh.510300'",
        "[ETF] Successfully downloaded 'sh.510300' via mootdx",
    ]
    assert failure_cache.read() == {"akshare": {"failure_count": 1}}


@pytest.mark.parametrize("empty", [None, EMPTY])
def test_empty_answer_moves_on_without_a_record(
    manager, sources, failure_cache, clock, logs, empty
):
    sources["mootdx"].answers = [ConnectionError("reset")]
    sources["efinance"].answers = [empty]
    data, provider = manager.download("sh.510300", "2024-01-01", "2024-03-31")
    assert (data is TABLE, provider) == (True, "akshare")
    assert sources["efinance"].calls == [(("sh.510300",), {})]
    assert sources["akshare"].calls == [(("sh.510300",), {})]
    assert logs(logging.WARNING) == [
        "[ETF] mootdx failed for 'sh.510300': reset",
        "[ETF] efinance returned empty data for 'sh.510300'",
    ]
    # The failure of mootdx stays; the delivering source had nothing to clear.
    assert list(failure_cache.read()) == ["mootdx"]


def test_all_sources_fail(manager, sources, failure_cache, clock):
    sources["mootdx"].answers = [RuntimeError("timeout")]
    sources["efinance"].answers = [EMPTY]
    sources["akshare"].answers = [
        ValueError("该基金暂无数据")
    ]  # a no-data error: no record
    with pytest.raises(RuntimeError) as err:
        manager.download("510300", "2024-01-01", "2024-03-31")
    assert str(err.value) == (
        "All available ETF providers failed for 'sh.510300': mootdx: timeout; "
        "efinance: No data returned; akshare: 该基金暂无数据"
    )
    assert failure_cache.read() == {
        "mootdx": {"last_failure": "2024-06-03T08:00:00+00:00", "failure_count": 1}
    }


# Whether a source is named or not: a fund source would answer a stock's or
# an index's bars as a fund's.
@pytest.mark.parametrize("named", [False, True], ids=["auto", "named"])
@pytest.mark.parametrize(
    "code, refused",
    [
        ("  SH.600519 ", "stock"),
        ("sz.000001", "stock"),
        ("sh.000300", "index"),
        ("399006", "index"),
        ("sz.159915", None),
        ("sh.510300", None),
    ],
)
def test_a_share_stock_and_index_codes_are_refused(
    markets, manager, sources, failure_cache, code, refused, named
):
    provider = (
        markets.DownloadProvider.MOOTDX if named else markets.DownloadProvider.AUTO
    )
    if refused:
        with pytest.raises(ValueError) as err:
            manager.download(code, "2024-01-01", "2024-03-31", provider)
        assert str(err.value) == (
            f"[ETF] Code {code!r} is an A-share {refused} code, not an ETF/Fund. "
            "Please query via AStock."
        )
        assert called(sources) == [] and failure_cache.read() is None
    else:
        assert (
            manager.download(code, "2024-01-01", "2024-03-31", provider)[1] == "mootdx"
        )
        assert sources["mootdx"].calls[0][0] == (code,)


def test_a_fund_code_also_taken_for_a_stock_code_downloads(
    monkeypatch, manager, sources, failure_cache
):
    # A core whose stock-code test takes every six-digit code: a fund code is
    # then both, and only the fund test keeps it from being refused.
    from tavik import core

    monkeypatch.setattr(
        core, "is_a_stock_code", lambda code: len(code) == 6 and code.isdigit()
    )
    assert core.is_a_stock_code("510300") and core.is_etf_code("510300")
    assert manager.download("sh.510300", "2024-01-01", "2024-03-31")[1] == "mootdx"
    with pytest.raises(ValueError, match="is an A-share stock code"):
        manager.download("sh.600519", "2024-01-01", "2024-03-31")


def test_cooling_source_is_skipped(
    monkeypatch, markets, manager, sources, failure_cache, clock, ago, logs
):
    monkeypatch.setattr(
        markets.config, "get_failure_timeout", lambda p: timedelta(minutes=5)
    )
    failure_cache.write({"mootdx": {"last_failure": ago(60), "failure_count": 1}})
    assert manager.download("510300", "2024-01-01", "2024-03-31")[1] == "efinance"
    assert called(sources) == ["efinance"]
    assert not any("mootdx" in m for m in logs(logging.DEBUG))


def test_all_blocked(monkeypatch, markets, manager, sources, failure_cache, clock):
    monkeypatch.setattr(
        markets.config, "get_failure_timeout", lambda p: timedelta(seconds=300)
    )
    failure_cache.write(
        {
            "akshare": {"last_failure": "2024-06-03T07:59:00.500000+00:00"},
            "mootdx": {"last_failure": "2024-06-03T07:58:00"},
            "efinance": {"last_failure": "2024-06-03T15:57:00+08:00"},
        }
    )
    with pytest.raises(RuntimeError) as err:
        manager.download("510300", "2024-01-01", "2024-03-31")
    assert str(err.value) == (
        "All ETF providers are temporarily blocked: mootdx (blocked until 2024-06-03 08:03:00+00:00), "
        "efinance (blocked until 2024-06-03 16:02:00+00:00), "
        "akshare (blocked until 2024-06-03 08:04:00.500000+00:00)"
    )
    assert called(sources) == []


def test_manual_mode(markets, manager, sources, failure_cache, clock, ago, logs):
    P = markets.DownloadProvider
    failure_cache.write({"efinance": {"last_failure": ago(1), "failure_count": 1}})
    sources["efinance"].answers = [EMPTY]
    data, provider = manager.download("510300", "2024-01-01", "2024-03-31", P.EFINANCE)
    assert data is EMPTY and provider == "efinance"
    assert sources["efinance"].calls == [(("sh.510300",), {})]
    assert logs(logging.WARNING) == [
        "efinance was marked as failed, but allowing forced retry as it was manually specified"
    ]
    assert failure_cache.read() == {}

    manager.download("510300", "2024-01-01", "2024-03-31", provider=P.MOOTDX)
    assert sources["mootdx"].calls == [(("sh.510300",), WINDOW)]


@pytest.mark.parametrize(
    "member, error, message, recorded",
    [
        ("AKSHARE", ValueError("bad"), "Failed akshare: bad", True),
        ("AKSHARE", KeyError("x"), "Failed akshare: 'x'", True),  # only the text counts
        (
            "AKSHARE",
            LookupError("404 not found"),
            "Failed akshare: 404 not found",
            False,
        ),
        ("BAOSTOCK", None, "Failed baostock: 'baostock'", True),
    ],
)
def test_manual_failure(
    markets, manager, sources, failure_cache, clock, member, error, message, recorded
):
    if error is not None:
        sources["akshare"].answers = [error]
    with pytest.raises(RuntimeError) as err:
        manager.download(
            "510300",
            "2024-01-01",
            "2024-03-31",
            getattr(markets.DownloadProvider, member),
        )
    assert str(err.value) == message
    assert err.value.__cause__ is None and err.value.__context__ is not None
    p = member.lower()
    assert (p in (failure_cache.read() or {})) is recorded


@pytest.mark.parametrize("member", ["MOOTDX", "EFINANCE", "AKSHARE"])
def test_a_named_source_raises_an_unpriceable_event_as_it_is(
    markets, manager, sources, failure_cache, member
):
    # The TDX road and the akshare road's Sina fallback adjust by the TDX
    # ex-rights table; its unpriceable record is the download's own error.
    unpriceable = markets.UnpriceableEventError("cannot forward-adjust 510300: ...")
    sources[member.lower()].answers = [unpriceable]
    with pytest.raises(markets.UnpriceableEventError) as err:
        manager.download(
            "510300",
            "2024-01-01",
            "2024-03-31",
            getattr(markets.DownloadProvider, member),
        )
    assert err.value is unpriceable
    assert failure_cache.read() is None


def test_interrupts_pass_untouched(markets, manager, sources, failure_cache):
    sources["mootdx"].answers = [KeyboardInterrupt()]
    with pytest.raises(KeyboardInterrupt):
        manager.download("510300", "2024-01-01", "2024-03-31")
    with pytest.raises(KeyboardInterrupt):
        manager.download(
            "510300", "2024-01-01", "2024-03-31", markets.DownloadProvider.MOOTDX
        )
    assert failure_cache.read() is None


@pytest.mark.parametrize(
    "args, name",
    [
        ((None, "2024-01-01", "2024-03-31"), "stock_code"),
        (("510300", 20240101, "2024-03-31"), "start_date"),
        (("510300", "2024-01-01", None), "end_date"),
    ],
)
def test_argument_types(manager, sources, args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        manager.download(*args)
    assert called(sources) == []
