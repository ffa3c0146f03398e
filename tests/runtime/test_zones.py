"""Wall-clock times of a named zone, whatever zone the host runs in."""

from datetime import UTC, datetime, timedelta, timezone

import _tavik_rt_probe as probe
import pytest

# A Hong Kong daily candle's stamp: midnight of 2022-04-20 in Hong Kong,
# 2022-04-19 16:00 UTC.
EPOCH = 1650384000


def host_naive(epoch):
    """What `datetime.fromtimestamp` (and an SDK built like it) gives: the
    host's local wall-clock time, without a zone."""
    return datetime.fromtimestamp(epoch)


@pytest.mark.parametrize(
    "when",
    [
        EPOCH,
        float(EPOCH),
        datetime(2022, 4, 19, 16, 0, tzinfo=UTC),
        datetime(2022, 4, 19, 9, 0, tzinfo=timezone(timedelta(hours=-7))),
        "naive",
    ],
    ids=["epoch", "float-epoch", "aware-utc", "aware-west", "naive-host-time"],
)
def test_the_same_moment_reads_the_same_in_every_host_zone(host_zone, when):
    if when == "naive":
        when = host_naive(EPOCH)
    hk = probe.in_zone(when, "Asia/Hong_Kong")
    assert hk.strftime("%Y-%m-%d %H:%M:%S") == "2022-04-20 00:00:00"
    assert hk.date().isoformat() == "2022-04-20"
    assert hk.utcoffset() == timedelta(hours=8)
    assert probe.in_zone(when, "Asia/Shanghai").timestamp() == EPOCH


def test_a_naive_time_is_the_hosts_local_time_across_daylight_saving(host_zone):
    # 2024-03-10 and 2024-11-03 are Los Angeles' switch days.
    for epoch in (1710064800, 1710072000, 1730624400, 1730628000):
        assert probe.in_zone(host_naive(epoch), "UTC").timestamp() == epoch


@pytest.mark.parametrize("when", ["2024-05-10", None])
def test_what_is_no_time_is_refused(when):
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        probe.in_zone(when, "Asia/Shanghai")


def test_an_unknown_zone_is_refused():
    with pytest.raises(KeyError, match="No time zone found with key Asia/Atlantis"):
        probe.in_zone(EPOCH, "Asia/Atlantis")


def test_now_is_read_on_the_module_clock_in_the_zone_asked(monkeypatch, host_zone):
    moment = datetime.fromtimestamp(EPOCH, UTC)

    class Clock(datetime):
        @classmethod
        def now(cls, tz=None):
            return moment.astimezone(tz)

    monkeypatch.setattr(probe, "datetime", Clock, raising=False)
    assert probe.now_in("Asia/Hong_Kong").isoformat() == "2022-04-20T00:00:00+08:00"
    assert probe.now_in("America/New_York").isoformat() == "2022-04-19T12:00:00-04:00"
