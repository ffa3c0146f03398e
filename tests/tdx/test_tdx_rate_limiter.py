"""The pacing of TDX requests through mootdx2's real quote client on the faked
wire (tests/fixtures/tdx_wire.py): the token bucket every request of the
module's clients passes runs on the monotonic clock, so a step of the host's
wall clock (NTP stepping it, a virtual machine resumed) neither holds
requests back nor lets them through faster, while the bucket still paces them
as mootdx2's own does."""

import random
import time

import pytest
from fixtures.clock import SteppedHost
from fixtures.tdx import TdxFakes
from fixtures.tdx_wire import PagedServer

WINDOW = ("2020-01-02", "2026-12-11")
DOWNLOADS = 12
# mootdx2's bucket: 25 requests at once, then 15 a second.
BURST, RATE = 25, 15.0


def run(markets, monkeypatch, wire, code, step=None):
    """Steady seconds each of DOWNLOADS downloads of WINDOW took in a fresh
    process, and the requests sent; `step` = (request number, seconds): the
    wall clock steps while that request is being answered."""
    host = SteppedHost(monkeypatch)
    for name, value in TdxFakes.EMPTY_STATE.items():
        monkeypatch.setattr(markets, name, value)
    wire.requests.clear()
    server = PagedServer(wire)

    def bars(*args):
        if step and len(wire.requests) == step[0]:
            host.step(step[1])
        return server.bars(*args)

    wire.answers["get_security_bars"] = wire.answers["get_index_bars"] = bars
    manager = (
        markets.ETFDownloadFunctionManager
        if code == "510300"
        else markets.AStockDownloadFunctionManager
    )
    durations = []
    for _ in range(DOWNLOADS):
        started = host.steady
        table, provider = manager().download(
            code, *WINDOW, markets.DownloadProvider.MOOTDX
        )
        assert provider == "mootdx" and len(table) > 1600
        durations.append(host.steady - started)
    return durations, list(wire.requests)


@pytest.mark.parametrize(
    "code, seconds",
    [
        ("sh.600000", -30.0),
        ("510300", -30.0),
        ("sh.000300", -30.0),
        ("sh.600000", 30.0),
    ],
    ids=["stock, back", "fund, back", "index, back", "stock, forward"],
)
def test_a_step_of_the_wall_clock_changes_no_downloads_duration(
    markets, monkeypatch, tdx_wire, code, seconds
):
    # Each request's jitter at its least, so that the bucket runs dry within
    # the run and its pacing shows.
    monkeypatch.setattr(random, "uniform", lambda low, high: low)
    steady, requests = run(markets, monkeypatch, tdx_wire, code)
    # The step comes in the middle of the fourth download, with more
    # requests after it than the bucket holds.
    per_download = len(requests) // DOWNLOADS
    assert len(requests) - 3 * per_download > BURST
    stepped, stepped_requests = run(
        markets, monkeypatch, tdx_wire, code, step=(3 * per_download + 1, seconds)
    )
    assert stepped_requests == requests
    assert stepped == steady
    # Still paced: past the burst, no faster than the rate.
    assert sum(steady) >= (len(requests) - BURST) / RATE


def test_a_dry_bucket_waits_for_its_token_on_the_steady_clock(markets, monkeypatch):
    from mootdx2.exceptions import RateLimitExceededError

    host = SteppedHost(monkeypatch)
    naps = []

    def sleep(seconds):
        # NTP steps the wall clock back an hour while the request waits.
        naps.append(seconds)
        host.sleep(seconds)
        host.step(-3600.0 if len(naps) == 1 else 0.0)

    monkeypatch.setattr(time, "sleep", sleep)
    bucket = markets._MonotonicRateLimiter(
        rate_limit=2.0, burst_limit=1.0, jitter_range=(0.0, 0.0)
    )
    assert bucket.acquire() is True
    # The next token comes in half a second, past a time-out of 0.4: the
    # request is refused at once, as mootdx2's bucket refuses it (its client
    # then sends the request all the same).
    with pytest.raises(RateLimitExceededError, match=r"限制: 2\.0 req/s"):
        bucket.acquire(timeout=0.4)
    assert naps == []
    started = host.steady
    assert bucket.acquire() is True
    assert host.steady - started == pytest.approx(0.5)
    assert max(naps) <= 0.05
