"""The two akshare US sources, with akshare's functions faked on the
module's `ak`: stock_us_hist through the spot-list symbol map, and
stock_us_daily cut to the window locally."""

import logging

import pandas as pd
import pytest
from fixtures.outside import bind
from fixtures.pandas_version import DATES


@pytest.fixture
def ak(markets, monkeypatch):
    class FakeAk:
        def __init__(self):
            self.calls = []
            self.reply = None

        def _answer(self, name, kwargs):
            bind("ak." + name, **kwargs)
            self.calls.append((name, kwargs))
            if isinstance(self.reply, Exception):
                raise self.reply
            return self.reply() if callable(self.reply) else self.reply

        def stock_us_hist(self, **kwargs):
            return self._answer("stock_us_hist", kwargs)

        def stock_us_daily(self, **kwargs):
            return self._answer("stock_us_daily", kwargs)

    fake = FakeAk()
    monkeypatch.setattr(markets, "ak", fake)
    return fake


def hist_frame(days=("2024-01-02", "2024-01-03")):
    n = len(days)
    return pd.DataFrame(
        {
            "日期": list(days),
            "开盘": [1.0] * n,
            "收盘": [2.0] * n,
            "最高": [3.0] * n,
            "最低": [0.5] * n,
            "成交量": [100] * n,
            "成交额": [9.0] * n,
        }
    )


class TestSymbolMap:
    def test_map_built_once(self, manager, tmp_path, logs):
        (tmp_path / "stock_us_spot_em.csv").write_text(
            "序号,代码,名称\n1,105.AAPL,a\n2,106.X.Y.BRK,b\n3,TSLA,c\n4,,d\n5,107.AAPL,e\n6,12345,f\n",
            encoding="utf-8",
        )
        assert manager._get_us_symbol_map() == {
            "AAPL": "107.AAPL",
            "BRK": "106.X.Y.BRK",
            "TSLA": "TSLA",
            "12345": "12345",
        }
        (tmp_path / "stock_us_spot_em.csv").unlink()
        assert manager._get_us_symbol_map()["AAPL"] == "107.AAPL"
        assert logs(logging.INFO) == [
            f"Loaded 4 US symbol mappings from {tmp_path / 'stock_us_spot_em.csv'}"
        ]

    @pytest.mark.parametrize(
        "content, level, start",
        [
            (None, logging.WARNING, "Mapping file "),
            ("名称\nx\n", logging.ERROR, "Column '代码' not found in "),
            (
                '代码\n"unterminated\n',
                logging.ERROR,
                "Failed to load symbol mapping from ",
            ),
        ],
    )
    def test_unusable_list_gives_empty_map_kept(
        self, manager, tmp_path, logs, content, level, start
    ):
        path = tmp_path / "stock_us_spot_em.csv"
        if content is not None:
            path.write_text(content, encoding="utf-8")
        assert manager._get_us_symbol_map() == {}
        path.write_text("代码\n105.AAPL\n", encoding="utf-8")
        assert manager._get_us_symbol_map() == {}
        assert [m for m in logs(level)] and logs(level)[0].startswith(start)


class TestStockUsHist:
    def test_mapped_code(self, manager, tmp_path, ak, logs):
        (tmp_path / "stock_us_spot_em.csv").write_text(
            "代码\n105.AAPL\n", encoding="utf-8"
        )
        ak.reply = hist_frame()
        df = manager._download_with_stock_us_hist("AAPL", "2024-01-01", "20240131")
        assert ak.calls == [
            (
                "stock_us_hist",
                {
                    "symbol": "105.AAPL",
                    "period": "daily",
                    "start_date": "20240101",
                    "end_date": "20240131",
                    "adjust": "qfq",
                },
            )
        ]
        assert list(df.columns) == ["date", "open", "high", "low", "close", "volume"]
        assert df["close"].tolist() == [2.0, 2.0] and str(df["date"].dtype) == DATES
        assert logs(logging.WARNING) == []

    def test_unmapped_code_guesses_105(self, manager, ak, logs):
        ak.reply = hist_frame().rename(columns={"日期": "date"})
        manager._download_with_stock_us_hist("aapl", "2024-01-01", "2024-01-31")
        assert ak.calls[0][1]["symbol"] == "105.aapl"
        assert (
            "[stock_us_hist] Symbol 'aapl' not found in spot map, trying common prefix 105."
            in logs(logging.WARNING)
        )

    @pytest.mark.parametrize(
        "reply, inner",
        [
            (None, "stock_us_hist returned no data for '105.X'"),
            (pd.DataFrame(), "stock_us_hist returned no data for '105.X'"),
            (
                hist_frame().drop(columns=["成交量"]),
                "stock_us_hist data missing columns: ['volume']",
            ),
            (KeyError("data"), "'data'"),
        ],
    )
    def test_failures_wrapped(self, manager, ak, markets, reply, inner):
        ak.reply = reply
        with pytest.raises(RuntimeError) as info:
            manager._download_with_stock_us_hist("X", "2024-01-01", "2024-01-31")
        assert str(info.value) == "stock_us_hist download failed for '105.X': " + inner
        assert info.value.__cause__ is not None
        assert markets.is_no_data_error(info.value) is ("no data" in inner)


def daily_frame(days, column="date"):
    frame = pd.DataFrame(
        {"open": 1.0, "high": 2.0, "low": 0.5, "close": 1.5, "volume": 10.0},
        index=range(len(days)),
    )
    if column is None:
        frame.index = pd.DatetimeIndex(pd.to_datetime(list(days)))
    else:
        frame.insert(0, column, list(days))
    return frame


class TestStockUsDaily:
    def test_date_column_window(self, manager, ak, logs):
        # A new table that nobody else holds, as akshare hands it over: the
        # module's column assignment must not count as a chained assignment.
        ak.reply = lambda: daily_frame(
            ["2023-12-29", "2024-01-01", "2024-01-31", "2024-02-01"], column="日期"
        )
        df = manager._download_with_stock_us_daily("AAPL", "20240101", "20240131")
        assert ak.calls == [("stock_us_daily", {"symbol": "AAPL", "adjust": "qfq"})]
        assert list(df.index) == [1, 2] and next(iter(df.columns)) == "日期"
        assert str(df["日期"].iloc[0]) == "2024-01-01 00:00:00"
        debug = logs(logging.DEBUG)
        assert "[stock_us_daily] Converted start_date format: 2024-01-01" in debug
        assert not any(
            m.startswith("[stock_us_daily] Date range validated") for m in debug
        )
        assert (
            logs(logging.INFO)[-1]
            == "[stock_us_daily] Download completed successfully: 2 rows for 'AAPL'"
        )

    def test_date_preferred_over_Date_and_index_path(self, manager, ak):
        frame = daily_frame(["2024-01-02"])
        frame.insert(1, "Date", ["1999-01-01"])
        ak.reply = frame
        assert (
            len(
                manager._download_with_stock_us_daily(
                    "AAPL", "2024-01-01", "2024-01-31"
                )
            )
            == 1
        )
        ak.reply = daily_frame(["2024-01-02"], column=None)
        assert manager._download_with_stock_us_daily(
            "AAPL", "2024-02-01", "2024-02-28"
        ).empty

    def test_long_window_warns(self, manager, ak, logs):
        ak.reply = daily_frame(["2024-01-02"])
        manager._download_with_stock_us_daily(
            "AAPL", "2014-01-05", "2024-01-03"
        )  # 3650 days
        manager._download_with_stock_us_daily("AAPL", "2014-01-04", "2024-01-03")
        assert logs(logging.WARNING) == [
            "[stock_us_daily] Date range is very large (3651 days, ~10.0 years). This may cause API issues."
        ]
        assert (
            "[stock_us_daily] Date range validated: 2014-01-05 to 2024-01-03 (3650 days)"
            in logs(logging.DEBUG)
        )

    @pytest.mark.parametrize(
        "reply, message",
        [
            (
                None,
                "stock_us_daily returned None for 'AAPL'. This may indicate no data available or API issue.",
            ),
            (
                [1],
                "stock_us_daily returned unexpected type <class 'list'> for 'AAPL', expected DataFrame. Value: [1]",
            ),
            (
                pd.DataFrame(),
                "stock_us_daily returned empty DataFrame for 'AAPL'. This may indicate no data available.",
            ),
            (
                daily_frame(["2024-01-02"], column="DATE"),
                (
                    "stock_us_daily returned data for 'AAPL' without date column or DatetimeIndex. Available columns: ['DATE', "
                    f"'open', 'high', 'low', 'close', 'volume'], Index type: {pd.RangeIndex}"
                ),
            ),
            (
                daily_frame(["2023-01-02"]),
                (
                    "Error filtering stock_us_daily data for 'AAPL' by date range 2024-01-01 to 2024-01-31: RuntimeError: "
                    "stock_us_daily filtered data is empty for 'AAPL' with date range 2024-01-01 to 2024-01-31. Original data "
                    "has 1 rows, date range: 2023-01-02 00:00:00 to 2023-01-02 00:00:00"
                ),
            ),
            (
                KeyError("x"),
                "stock_us_daily KeyError for 'AAPL': 'x'. This may indicate unexpected API response format.",
            ),
            (
                TypeError("t"),
                (
                    "stock_us_daily TypeError for 'AAPL': t. This may indicate an API issue or invalid "
                    "parameters."
                ),
            ),
            (
                OSError("down"),
                "stock_us_daily API call failed for 'AAPL': OSError: down",
            ),
        ],
    )
    def test_failures(self, manager, ak, reply, message):
        ak.reply = reply
        with pytest.raises(RuntimeError) as info:
            manager._download_with_stock_us_daily("AAPL", "2024-01-01", "2024-01-31")
        assert str(info.value) == message

    def test_date_errors(self, manager, ak, logs):
        with pytest.raises(RuntimeError) as info:
            manager._download_with_stock_us_daily("AAPL", "2024-02-01", "2024-01-01")
        assert str(info.value) == (
            "Invalid date format for 'AAPL': start_date=2024-02-01, end_date=2024-01-01. Error: "
            "start_date (2024-02-01) must be <= end_date (2024-01-01)"
        )
        order = (
            "[stock_us_daily] start_date (2024-02-01) must be <= end_date (2024-01-01)"
        )
        assert logs(logging.ERROR).count(order) == 2
        with pytest.raises(
            RuntimeError,
            match="^Invalid date format for 'AAPL': start_date=2024/01/01, "
            "end_date=2024-01-31. Error: time data '2024/01/01'",
        ):
            manager._download_with_stock_us_daily("AAPL", "2024/01/01", "2024-01-31")
        with pytest.raises(
            ValueError, match=r"^Invalid stock_code: '' \(the code is empty\)$"
        ):
            manager._download_with_stock_us_daily("", "2024-01-01", "2024-01-31")
        assert ak.calls == []


class TestNamedDownload:
    """A caller who names one of the akshare sources may write the days as
    akshare itself does."""

    @pytest.mark.parametrize(
        "member, reply, asked",
        [
            (
                "STOCK_US_DAILY",
                lambda: daily_frame(
                    ["2024-01-01", "2024-01-02", "2024-01-31", "2024-02-01"]
                ),
                {"symbol": "AAPL", "adjust": "qfq"},
            ),
            (
                "STOCK_US_HIST",
                hist_frame,
                {
                    "symbol": "105.AAPL",
                    "period": "daily",
                    "start_date": "20240102",
                    "end_date": "20240131",
                    "adjust": "qfq",
                },
            ),
        ],
    )
    def test_eight_digit_days_reach_the_named_source(
        self, markets, manager, ak, cache, member, reply, asked
    ):
        provider = getattr(markets.DownloadProvider, member)
        ak.reply = reply
        data, p = manager.download("AAPL", "20240102", "20240131", provider)
        assert p == provider.value and len(data) == 2
        assert ak.calls == [(provider.value, asked)]
        assert cache.read() is None
        # Days that the source cannot read either are still refused before
        # akshare is asked, and cost the source nothing.
        for start, end, refused in [
            ("20241301", "20241231", r"^Invalid start_date: 20241301$"),
            ("2024/01/02", "20240131", r"^Invalid start_date: 2024/01/02$"),
            (
                "20240131",
                "20240102",
                r"^start_date \(20240131\) must be <= end_date \(20240102\)$",
            ),
        ]:
            with pytest.raises(ValueError, match=refused):
                manager.download("AAPL", start, end, provider)
        assert len(ak.calls) == 1 and cache.read() is None
