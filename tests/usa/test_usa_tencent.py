"""The Tencent source: symbol resolution through the quote service, and the
K-line paging on the loopback simulator."""

import logging
from datetime import date, timedelta

import pytest
from fixtures.sim_usa import US_KLINE_PATH, weekday_bars


class TestResolve:
    @pytest.mark.parametrize(
        "code, symbol",
        [
            ("DJI", "us.DJI"),
            ("dji", "us.DJI"),
            ("^DJI", "us.DJI"),
            (".DJI", "us.DJI"),
            ("us.DJI", "us.DJI"),
            ("usDJI", "us.DJI"),
            ("GSPC", "us.INX"),
            ("^INX", "us.INX"),
            (" ixic ", "us.IXIC"),
            ("AAPL.OQ", "usAAPL.OQ"),
            ("usAAPL.OQ", "usAAPL.OQ"),
            ("ibm.n", "usIBM.N"),
        ],
    )
    def test_local_without_request(
        self, manager, tencent, market_simulator, code, symbol
    ):
        assert manager._resolve_tencent_symbol(code) == symbol
        assert market_simulator.requests == []

    def test_lookup_and_memo(self, manager, tencent, market_simulator):
        tencent.quote("AAPL", "AAPL.OQ")
        tencent.quote("MSFT", "usMSFT.OQ")
        assert manager._resolve_tencent_symbol("AAPL") == "usAAPL.OQ"
        assert manager._resolve_tencent_symbol("AAPL") == "usAAPL.OQ"
        assert manager._resolve_tencent_symbol("msft") == "usMSFT.OQ"
        assert [r.path for r in market_simulator.requests] == ["/q=usAAPL", "/q=usMSFT"]
        assert market_simulator.requests[0].headers["User-Agent"] == "Mozilla/5.0"
        assert manager._tencent_symbol_cache == {
            "AAPL": "usAAPL.OQ",
            "msft": "usMSFT.OQ",
        }

    @pytest.mark.parametrize(
        "code, answered_by, paths",
        [
            ("BRK.B", "BRKB", ["/q=usBRK.B", "/q=usBRK.B", "/q=usBRKB"]),
            ("BRK-B", "BRK.B", ["/q=usBRK-B", "/q=usBRK.B"]),
        ],
    )
    def test_candidates_in_order(
        self, manager, tencent, market_simulator, code, answered_by, paths
    ):
        tencent.quote(answered_by, "BRK.B.N ")
        assert manager._resolve_tencent_symbol(code) == "usBRK.B.N"
        assert [r.path for r in market_simulator.requests] == paths

    def test_unreachable_falls_back_and_is_memoised(
        self, manager, tencent, market_simulator
    ):
        market_simulator.http_error("/q=usAAPL", times=1)
        assert manager._resolve_tencent_symbol("USB") == "usUSB"
        assert manager._resolve_tencent_symbol("AAPL") == "usAAPL"
        assert manager._resolve_tencent_symbol("AAPL") == "usAAPL"
        assert len(market_simulator.requests_to("/q=usAAPL")) == 3
        assert manager._resolve_tencent_symbol("us.") == "us"

    @pytest.mark.parametrize(
        "code, looked_up",
        [
            ("usAAPL", "AAPL"),
            ("us.aapl", "AAPL"),
            ("US.AAPL", "AAPL"),
            ("Us.AAPL", "AAPL"),
            # a bare "us" is Tencent's lower-case prefix before an upper-case
            # ticker; tickers may begin with the letters US, in any letter case
            ("USB", "USB"),
            ("USO", "USO"),
            ("Usb", "USB"),
            ("USAAPL", "USAAPL"),
            ("usb", "USB"),
            ("uso", "USO"),
            ("usd", "USD"),
            ("usa", "USA"),
            ("usm", "USM"),
            ("usfr", "USFR"),
            (" usb ", "USB"),
            ("us1", "US1"),
        ],
    )
    def test_us_prefix(self, manager, tencent, market_simulator, code, looked_up):
        tencent.quote(looked_up, f"{looked_up}.N")
        assert manager._resolve_tencent_symbol(code) == f"us{looked_up}.N"
        assert [r.path for r in market_simulator.requests] == [f"/q=us{looked_up}"]

    def test_code_not_encodable_as_utf8(self, manager, tencent):
        # A lone surrogate is text like any other: no index, looked up, then the fallback.
        assert manager._resolve_tencent_symbol("x\ud800") == "usX\ud800"

    def test_blank_third_field(self, manager, tencent):
        tencent.quote("XYZ", "   ")
        assert manager._resolve_tencent_symbol("XYZ") == "us"


class TestDownload:
    def test_one_page(self, manager, tencent, logs):
        tencent.bars["us.INX"] = weekday_bars(date(2024, 1, 1), 30)
        df = manager._download_with_tencent("^GSPC", "2024-01-03", "2024-01-10")
        assert list(df.columns) == ["date", "open", "close", "high", "low", "volume"]
        assert df["date"].tolist() == [
            "2024-01-03",
            "2024-01-04",
            "2024-01-05",
            "2024-01-08",
            "2024-01-09",
            "2024-01-10",
        ]
        assert df["close"].iloc[0] == 102.5 and list(df.index) == list(range(6))
        assert tencent.kline_requests() == ["us.INX,day,,2024-01-10,1000,qfq"]
        assert logs(logging.INFO) == [
            "[tencent] Starting download for '^GSPC' (symbol: 'us.INX'), range: 2024-01-03 to 2024-01-10",
            "[tencent] Download completed successfully: 6 rows for '^GSPC'",
        ]

    def test_url_delimiters_in_a_code_stay_inside_the_requests(
        self, markets, manager, tencent, market_simulator
    ):
        tencent.bars["usA&B?C#D/E"] = weekday_bars(date(2024, 1, 1), 5)
        df, source = manager.download(
            "a&b?c#d/e", "2024-01-01", "2024-01-05", markets.DownloadProvider.TENCENT
        )
        assert source == "tencent" and len(df) == 5
        # The quote look-ups (none answers) ask for the whole code, escaped in the path.
        assert [r.path for r in market_simulator.requests][:3] == [
            "/q=usA%26B%3FC%23D%2FE"
        ] * 3
        assert tencent.kline_requests() == ["usA&B?C#D/E,day,,2024-01-05,1000,qfq"]

    def test_paging_backwards(self, manager, tencent):
        bars = weekday_bars(date(2015, 1, 1), 2500)
        tencent.bars["us.DJI"] = bars
        tencent.key["us.DJI"] = "day"
        df = manager._download_with_tencent("DJI", "2016-01-04", bars[-1][0])
        first_pages = tencent.kline_requests()
        assert len(first_pages) == 3
        day_before = date.fromisoformat(bars[1500][0]) - timedelta(days=1)
        assert first_pages[1] == f"us.DJI,day,,{day_before.isoformat()},1000,qfq"
        assert df["date"].iloc[0] == "2016-01-04" and df["date"].iloc[-1] == bars[-1][0]
        assert df["date"].is_unique and df["date"].is_monotonic_increasing

    def test_page_limit(self, manager, tencent):
        tencent.bars["us.IXIC"] = weekday_bars(date(1930, 1, 1), 21000)
        manager._download_with_tencent("IXIC", "1930-01-01", "2024-12-31")
        assert len(tencent.kline_requests()) == 20

    def test_no_data(self, manager, tencent, logs):
        tencent.quote("ZZZZ", "ZZZZ.N")
        with pytest.raises(RuntimeError) as info:
            manager._download_with_tencent("ZZZZ", "2024-01-01", "2024-01-31")
        assert (
            str(info.value)
            == "NO_DATA: tencent returned no data for 'usZZZZ.N' ('ZZZZ')"
        )
        assert logs(logging.WARNING) == [
            "[tencent] tencent returned no data for 'usZZZZ.N' ('ZZZZ')"
        ]

        tencent.bars["usZZZZ.N"] = weekday_bars(date(2023, 12, 1), 5)
        with pytest.raises(
            RuntimeError,
            match="^NO_DATA: tencent filtered data is empty for 'ZZZZ' with date range "
            "2024-01-01 to 2024-01-31$",
        ):
            manager._download_with_tencent("ZZZZ", "2024-01-01", "2024-01-31")

    def test_request_failure_backs_off(
        self, manager, tencent, market_simulator, markets, monkeypatch
    ):
        backoffs = []
        monkeypatch.setattr(
            markets, "record_provider_backoff", lambda *a, **k: backoffs.append((a, k))
        )
        market_simulator.http_error(US_KLINE_PATH, status=502)
        with pytest.raises(
            RuntimeError,
            match="^Tencent USA request failed for 'us.DJI': 502 Server Error",
        ) as info:
            manager._download_with_tencent("DJI", "2024-01-01", "2024-01-31")
        assert info.value.__cause__ is not None
        assert backoffs == [(("tencent",), {"backoff_seconds": 3.0})]

    @pytest.mark.parametrize(
        "args, error, message",
        [
            (
                ("", "2024-01-01", "2024-01-31"),
                ValueError,
                r"^Invalid stock_code: '' \(the code is empty\)$",
            ),
            (("DJI", "", "2024-01-31"), ValueError, "^Invalid start_date: $"),
            (
                ("DJI", "2024-02-01", "2024-01-01"),
                RuntimeError,
                (
                    r"^Invalid date format: start_date=2024-02-01, end_date=2024-01-01\. Error: start_date \(2024-02-01\) "
                    r"must be <= end_date \(2024-01-01\)$"
                ),
            ),
            (
                ("DJI", "2024/01/01", "2024-01-31"),
                RuntimeError,
                "^Invalid date format: start_date=2024/01/01",
            ),
            (
                ("DJI", None, "2024-01-31"),
                TypeError,
                "Argument 'start_date' has incorrect type",
            ),
        ],
    )
    def test_argument_errors_before_any_request(
        self, manager, tencent, market_simulator, args, error, message
    ):
        with pytest.raises(error, match=message):
            manager._download_with_tencent(*args)
        assert market_simulator.requests == []
