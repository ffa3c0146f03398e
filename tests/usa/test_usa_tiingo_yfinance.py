"""The Tiingo source (records from tavik.core's fetch, faked) and the Yahoo
Finance source (a fake yfinance bound as the module's `yf`)."""

import logging

import pandas as pd
import pytest
from fixtures.outside import arguments, bind
from fixtures.yahoo import AAPL_DAYS, history_frame


def record(day, price, adjusted=None):
    rec = {
        "date": f"{day}T00:00:00.000Z",
        "open": price,
        "high": price + 1,
        "low": price - 1,
        "close": price,
        "volume": 1000,
    }
    if adjusted is not None:
        rec.update(
            adjOpen=adjusted,
            adjHigh=adjusted + 1,
            adjLow=adjusted - 1,
            adjClose=adjusted,
            adjVolume=2000,
        )
    return rec


@pytest.fixture
def fetch(markets, monkeypatch):
    calls, answer = [], {"records": []}

    def fake(symbol, start, end):
        calls.append((symbol, start, end))
        if isinstance(answer["records"], Exception):
            raise answer["records"]
        return answer["records"]

    monkeypatch.setattr(markets, "fetch_daily_prices_json", fake)
    return calls, answer


class TestTiingo:
    def test_adjusted_sorted_and_windowed(self, manager, fetch, logs):
        calls, answer = fetch
        answer["records"] = [
            record(d, p, p / 2)
            for d, p in [
                ("2024-01-05", 5),
                ("2024-01-04", 4),
                ("2024-01-03", 3),
                ("2024-01-02", 2),
                ("2024-01-01", 1),
            ]
        ]
        df = manager._download_with_tiingo(" aapl", "2024-01-03", "2024-01-05")
        assert calls == [(" aapl", "2024-01-03", "2024-01-05")]
        assert list(df.columns) == ["date", "open", "high", "low", "close", "volume"]
        assert list(df.index) == [2, 3, 4]  # labels of the sorted table, not renumbered
        assert (
            df["date"].dt.tz is None
            and str(df["date"].iloc[0]) == "2024-01-03 00:00:00"
        )
        assert (
            df["open"].tolist() == [1.5, 2.0, 2.5]
            and df["volume"].tolist() == [2000] * 3
        )
        assert (
            logs(logging.INFO)[0]
            == "[tiingo] Starting download for ' aapl', date range: 2024-01-03 to 2024-01-05"
        )
        assert (
            logs(logging.INFO)[-1]
            == "[tiingo] Download completed successfully: 3 rows for ' aapl'"
        )

    def test_raw_when_adjusted_close_missing(self, manager, fetch):
        answer = fetch[1]
        answer["records"] = [dict(record("2024-01-02", 7), adjOpen=1)]
        assert manager._download_with_tiingo("AAPL", "2024-01-02", "2024-01-02")[
            "open"
        ].tolist() == [7]

    @pytest.mark.parametrize(
        "records, message",
        [
            (
                [],
                "tiingo data missing columns: ['date', 'open', 'high', 'low', 'close', 'volume']. Available: []",
            ),
            (
                [record("2023-12-01", 1)],
                (
                    "tiingo filtered data is empty for 'AAPL' with date range 2024-01-01 to "
                    "2024-01-31"
                ),
            ),
        ],
    )
    def test_failures(self, manager, fetch, markets, records, message):
        fetch[1]["records"] = records
        with pytest.raises(RuntimeError) as info:
            manager._download_with_tiingo("AAPL", "2024-01-01", "2024-01-31")
        assert str(info.value) == message
        assert markets.is_no_data_error(info.value) is ("empty" in message)

    def test_fetch_error_passes(self, manager, fetch):
        boom = ConnectionError("tiingo down")
        fetch[1]["records"] = boom
        with pytest.raises(ConnectionError) as info:
            manager._download_with_tiingo("AAPL", "2024-01-01", "2024-01-31")
        assert info.value is boom

    @pytest.mark.parametrize(
        "args, error, message",
        [
            (
                ("", "2024-01-01", "2024-01-31"),
                ValueError,
                r"^Invalid stock_code: '' \(the code is empty\)$",
            ),
            (("A", "2024-01-01", ""), ValueError, "^Invalid end_date: $"),
            (
                ("A", "2024-03-01", "2024-01-01"),
                RuntimeError,
                r"^Invalid date format: start_date=2024-03-01, end_date=2024-01-01\. Error: start_date \(2024-03-01\)",
            ),
            (
                ("A", "2024/01/05", "2024-01-31"),
                RuntimeError,
                "^Invalid date format: start_date=2024/01/05, .*does not match format",
            ),
        ],
    )
    def test_argument_errors_before_fetch(self, manager, fetch, args, error, message):
        with pytest.raises(error, match=message):
            manager._download_with_tiingo(*args)
        assert fetch[0] == []


class FakeTicker:
    def __init__(self, yf, symbol):
        self.yf, self.symbol = yf, symbol

    def history(self, **kwargs):
        bind("Ticker.history", **kwargs)
        self.yf.calls.append((self.symbol, kwargs))
        if isinstance(self.yf.reply, Exception):
            raise self.yf.reply
        return self.yf.reply


class FakeYF:
    def __init__(self):
        self.calls = []
        self.reply = None

    def Ticker(self, *args, **kwargs):
        return FakeTicker(self, arguments("yf.Ticker", *args, **kwargs)["ticker"])


def yahoo_frame(days, tz="America/New_York", drop=()):
    index = pd.DatetimeIndex(pd.to_datetime(days)).tz_localize(tz)
    index.name = "Date"
    frame = pd.DataFrame(
        {
            "Open": 1.0,
            "High": 2.0,
            "Low": 0.5,
            "Close": 1.5,
            "Volume": 100,
            "Dividends": 0.0,
        },
        index=index,
    )
    return frame.drop(columns=list(drop))


@pytest.fixture
def yf(markets, monkeypatch):
    fake = FakeYF()
    monkeypatch.setattr(markets, "yf", fake)
    return fake


class TestYFinance:
    def test_main_path(self, manager, yf, logs):
        yf.reply = yahoo_frame(["2024-02-27", "2024-02-28", "2024-02-29"])
        df = manager._download_with_yfinance("BRK.B", "2024-02-28", "2024-02-28")
        assert yf.calls == [
            ("BRK-B", {"start": "2024-02-28", "end": "2024-02-29", "auto_adjust": True})
        ]
        assert list(df.columns) == ["date", "open", "high", "low", "close", "volume"]
        assert (
            list(df.index) == [1] and str(df["date"].iloc[0]) == "2024-02-28 00:00:00"
        )
        assert (
            "[yfinance] Received DataFrame with 3 rows, columns: ['Open', 'High', 'Low', 'Close', 'Volume', "
            "'Dividends']"
        ) in logs(logging.INFO)

    def test_day_read_in_its_own_zone(self, manager, yf):
        yf.reply = yahoo_frame(["2024-12-31 23:30"], tz="Asia/Tokyo")
        df = manager._download_with_yfinance("a.b.c", "2024-12-31", "2024-12-31")
        assert yf.calls[0][0] == "a-b-c" and yf.calls[0][1]["end"] == "2025-01-01"
        assert str(df["date"].iloc[0]) == "2024-12-31 00:00:00"

    @pytest.mark.parametrize(
        "reply, inner",
        [
            (
                None,
                (
                    "RuntimeError: NO_DATA: yfinance returned no data for 'AAPL' (original: 'AAPL', range: 2024-01-01 to "
                    "2024-01-31)"
                ),
            ),
            (
                pd.DataFrame(),
                "RuntimeError: NO_DATA: yfinance returned no data for 'AAPL'",
            ),
            (
                yahoo_frame(["2023-06-01"]),
                "RuntimeError: NO_DATA: yfinance filtered data is empty for 'AAPL'",
            ),
            (
                yahoo_frame(["2024-01-02"], drop=["Volume"]),
                "RuntimeError: yfinance missing columns: ['volume']",
            ),
            (ConnectionError("yahoo down"), "ConnectionError: yahoo down"),
        ],
    )
    def test_failures_are_wrapped(self, manager, yf, markets, caplog, reply, inner):
        yf.reply = reply
        with pytest.raises(RuntimeError) as info:
            manager._download_with_yfinance("AAPL", "2024-01-01", "2024-01-31")
        assert str(info.value).startswith(
            "yfinance download failed for 'AAPL': " + inner
        )
        assert info.value.__cause__ is not None
        assert markets.is_no_data_error(info.value) is ("NO_DATA" in inner)
        error = [
            r
            for r in caplog.records
            if r.name == "tavik.markets" and r.levelno == logging.ERROR
        ][-1]
        assert (
            error.getMessage() == "[yfinance] " + str(info.value)
            and error.exc_info is not None
        )

    def test_argument_errors(self, manager, yf, logs):
        with pytest.raises(
            ValueError, match=r"^Invalid stock_code: '' \(the code is empty\)$"
        ):
            manager._download_with_yfinance("", "2024-01-01", "2024-01-31")
        assert logs(logging.ERROR) == [
            "[yfinance] Invalid stock_code: '' (type: <class 'str'>)"
        ]
        with pytest.raises(
            RuntimeError,
            match=r"^Invalid date format for 'AAPL': start_date=2024-02-01, "
            r"end_date=2024-01-01\. Error: start_date \(2024-02-01\) must be",
        ):
            manager._download_with_yfinance("AAPL", "2024-02-01", "2024-01-01")
        with pytest.raises(
            RuntimeError, match="^Invalid date format for 'AAPL': start_date=20240101"
        ):
            manager._download_with_yfinance("AAPL", "20240101", "2024-01-31")
        assert len(logs(logging.ERROR)) == 4 and yf.calls == []

    def test_module_choice(self, manager, markets, monkeypatch):
        import sys

        import yfinance

        fresh = FakeYF()
        fresh.reply = yahoo_frame(["2024-01-02"])
        monkeypatch.setattr(markets, "yf", None)
        monkeypatch.setattr(yfinance, "Ticker", fresh.Ticker)
        assert (
            len(manager._download_with_yfinance("AAPL", "2024-01-02", "2024-01-02"))
            == 1
        )

        # A None entry in sys.modules makes the import raise ImportError.
        monkeypatch.setitem(sys.modules, "yfinance", None)
        with pytest.raises(
            RuntimeError,
            match="^yfinance is not installed. Please install it with: pip install "
            "yfinance$",
        ):
            manager._download_with_yfinance("AAPL", "2024-01-02", "2024-01-02")


def test_yfinance_source_with_the_frame_yfinance_returns(manager, yahoo):
    yahoo.replies["BRK-B"] = history_frame(
        [
            ("2024-02-27", 408.1, 410.2, 405.0, 409.9, 3_100_200),
            ("2024-02-28", 410.0, 412.5, 408.3, 411.7, 2_950_000),
            ("2024-02-29", 411.0, 413.0, 409.1, 409.4, 4_020_000),
        ]
    )
    df = manager._download_with_yfinance("BRK.B", "2024-02-28", "2024-02-29")
    assert yahoo.calls == [
        ("BRK-B", {"start": "2024-02-28", "end": "2024-03-01", "auto_adjust": True})
    ]
    assert list(df.columns) == ["date", "open", "high", "low", "close", "volume"]
    assert df["date"].dt.strftime("%Y-%m-%d").tolist() == ["2024-02-28", "2024-02-29"]
    assert df["date"].dt.tz is None
    assert df[["open", "close", "volume"]].values.tolist() == [
        [410.0, 411.7, 2_950_000],
        [411.0, 409.4, 4_020_000],
    ]


def test_usa_market_through_yfinance(markets, yahoo):
    yahoo.replies["AAPL"] = history_frame(AAPL_DAYS)
    df = markets.USA(markets.DownloadProvider.YFINANCE).get_k_data(
        "AAPL", "2024-02-28", "2024-02-29"
    )
    assert df.index.name == "Date" and df.index.strftime("%Y-%m-%d").tolist() == [
        "2024-02-28",
        "2024-02-29",
    ]
    assert df["close"].tolist() == [181.4, 180.8] and df["volume"].tolist() == [
        48_953_900,
        136_682_600,
    ]


def test_blanks_around_a_code_never_reach_tiingo_or_yfinance(markets, fetch, yahoo):
    calls, answer = fetch
    answer["records"] = [record("2024-02-28", 181.4), record("2024-02-29", 180.8)]
    yahoo.replies["AAPL"] = history_frame(AAPL_DAYS)
    P = markets.DownloadProvider
    for provider in (P.TIINGO, P.YFINANCE):
        df = markets.USA(provider).get_k_data(" AAPL\t", "2024-02-28", "2024-02-29")
        assert df["close"].tolist() == [181.4, 180.8]
    assert [c[0] for c in calls] == ["AAPL"]
    assert [c[0] for c in yahoo.calls] == ["AAPL"]


# Four sessions of an invented stock; Yahoo's adjusted closes move when a
# dividend goes ex after them.
SESSIONS = [
    ("2024-02-26", 150.2, 152.0, 149.5, 151.3, 1_200_000),
    ("2024-02-27", 151.0, 153.4, 150.1, 152.9, 1_350_000),
    ("2024-02-28", 152.5, 155.1, 152.0, 154.7, 1_100_000),
    ("2024-02-29", 154.0, 154.9, 151.8, 152.2, 1_600_000),
]


def test_a_window_asked_again_gives_yahoos_new_adjustment_not_yfinances_memo(
    markets, yahoo_chart
):
    import yfinance

    yahoo_chart.bars = {"TVKA": SESSIONS, "TVKB": SESSIONS}
    usa = markets.USA(markets.DownloadProvider.YFINANCE)
    # The caller's own yfinance use of a past window, which yfinance memoises.
    window = {"start": "2024-02-26", "end": "2024-03-01"}
    yfinance.Ticker("TVKB").history(**window)

    first = usa.get_k_data("TVKA", "2024-02-26", "2024-02-29")
    yahoo_chart.adjustment["TVKA"] = 0.9052
    second = usa.get_k_data("TVKA", "2024-02-26", "2024-02-29")

    closes = [row[4] for row in SESSIONS]
    assert first["close"].tolist() == pytest.approx(closes, rel=1e-12)
    assert second["close"].tolist() == pytest.approx(
        [c * 0.9052 for c in closes], rel=1e-12
    )
    # The caller's memo is still there: the caller's repeat asks Yahoo nothing.
    yfinance.Ticker("TVKB").history(**window)
    assert [symbol for symbol, _ in yahoo_chart.charts] == ["TVKB", "TVKA", "TVKA"]
