"""The LongPort source over a quote context that answers as LongPort does, at
most 1,000 candlesticks a query, those closest to its end date: every session
of a window of any length, asked in pieces that neither drop nor repeat a
session, one request for a window of 1,000 sessions or fewer, and an error
naming the piece that failed."""

from datetime import date, timedelta

import pandas as pd
import pytest
from fixtures.longport import candle, weekdays

# Hong Kong sessions: the weekdays but Christmas and New Year's Day.
SESSIONS = [
    d
    for d in weekdays(date(2010, 1, 4), date(2024, 12, 31))
    if (d.month, d.day) not in ((12, 25), (1, 1))
]
END = SESSIONS[-1]


# 1,000 sessions from a Monday that follows a Friday session.
MONDAY = next(
    i
    for i in range(len(SESSIONS) - 1000, 0, -1)
    if SESSIONS[i].weekday() == 0 and SESSIONS[i - 1].weekday() == 4
)

# id: (the symbol's sessions, window, by-date requests, by-offset requests)
WINDOWS = {
    "900 sessions": (SESSIONS, (SESSIONS[-900], END), 1, 0),
    "1,000 sessions": (SESSIONS, (SESSIONS[-1000], END), 1, 0),
    "1,000 sessions from a Saturday": (
        SESSIONS,
        (SESSIONS[MONDAY] - timedelta(days=2), SESSIONS[MONDAY + 999]),
        1,
        0,
    ),
    "1,001 sessions": (SESSIONS, (SESSIONS[-1001], END), 2, 0),
    "2,087 sessions": (SESSIONS, (SESSIONS[-2087], END), 3, 0),
    "2,500 sessions": (SESSIONS, (SESSIONS[-2500], END), 3, 0),
    # Listed inside the window: the third piece is empty, and LongPort holds
    # nothing before the first session.
    "listed 2,000 sessions ago": (SESSIONS[-2000:], (SESSIONS[-2500], END), 3, 1),
    # Suspended from before the window's start: the second piece is empty,
    # and LongPort's sessions before it lie before the window.
    "suspended at the start": (
        SESSIONS[:-1200] + SESSIONS[-1000:],
        (SESSIONS[-1100], END),
        2,
        1,
    ),
}


@pytest.mark.parametrize(
    "held, window, by_date, by_offset", WINDOWS.values(), ids=WINDOWS
)
def test_every_session_of_the_window_in_pieces_of_at_most_1000(
    markets, longport_service, held, window, by_date, by_offset
):
    longport_service.sessions["700.HK"] = held
    start, end = window
    expected = [d for d in held if start <= d <= end]

    df = markets.HK(markets.DownloadProvider.LONGPORT).get_k_data(
        "00700", start.isoformat(), end.isoformat()
    )

    assert df.index.tolist() == list(pd.to_datetime(expected))
    assert df["close"].tolist() == [float(candle(d).close) for d in expected]
    assert len(longport_service.asked()) == by_date
    assert len(longport_service.asked("by_offset")) == by_offset


START = SESSIONS[-2087]
# The second piece: up to the day before the oldest of the first 1,000.
SECOND = (START, SESSIONS[-1000] - timedelta(days=1))
PIECE = f"700.HK from {SECOND[0]} to {SECOND[1]}"


@pytest.mark.parametrize(
    "fault, message",
    [
        (
            [],
            f"LongPort returned no candlesticks for {PIECE}, though it holds sessions then",
        ),
        (
            TimeoutError("request timed out"),
            f"LongPort request failed for {PIECE}: request timed out",
        ),
    ],
    ids=["lost", "failed"],
)
def test_a_piece_that_fails_fails_the_window_naming_it(
    markets, longport_service, failure_cache, fault, message
):
    longport_service.sessions["700.HK"] = SESSIONS
    longport_service.faults[SECOND] = fault

    with pytest.raises(RuntimeError) as failed:
        markets.HK(markets.DownloadProvider.LONGPORT).get_k_data(
            "00700", START.isoformat(), END.isoformat()
        )
    assert str(failed.value) == message
    assert list(failure_cache.read()) == ["longport"]


# A window of 1,500 sessions: its second piece is asked up to the day before
# the oldest of the first 1,000.
START_1500 = SESSIONS[-1500]
PIECE_1500 = f"700.HK from {START_1500} to {SESSIONS[-1000] - timedelta(days=1)}"


@pytest.mark.parametrize(
    "answered, message",
    [
        (
            SESSIONS[-2500:-1500],
            (
                f"LongPort answered no candlestick of {PIECE_1500}: "
                f"the 1000 it sent lie from {SESSIONS[-2500]} to {SESSIONS[-1501]}"
            ),
        ),
        (
            SESSIONS[-2200:-1200],
            (
                f"LongPort returned candlesticks for {PIECE_1500} only up to "
                f"{SESSIONS[-1201]}, though it holds the session of {SESSIONS[-1001]}"
            ),
        ),
        # Days before the start and of the first piece again, dropped: the
        # rest is the window's.
        (SESSIONS[-1700:-700], None),
    ],
    ids=["all older than the start", "short of the newer piece", "past both ends"],
)
def test_a_piece_is_held_to_the_dates_it_was_asked_for(
    markets, longport_service, answered, message
):
    longport_service.sessions["700.HK"] = SESSIONS
    second = (START_1500, SESSIONS[-1000] - timedelta(days=1))
    longport_service.faults[second] = [candle(d) for d in answered]

    def download():
        return markets.HK(markets.DownloadProvider.LONGPORT).get_k_data(
            "00700", START_1500.isoformat(), END.isoformat()
        )

    if message is None:
        assert download().index.tolist() == list(pd.to_datetime(SESSIONS[-1500:]))
        return
    with pytest.raises(RuntimeError) as failed:
        download()
    assert str(failed.value) == message
