"""The market class USA and the shaping of a US source table into the OHLCV frame."""

import pandas as pd
import pytest
from fixtures.date_forms import mixed_dates_table


def table(dates, **extra):
    n = len(dates)
    data = {
        "date": dates,
        "open": ["1.5"] * n,
        "high": [2] * n,
        "low": [1] * n,
        "close": [1.75] * n,
        "volume": [100] * n,
    }
    data.update(extra)
    return pd.DataFrame(data)


def stamps(*texts):
    return [pd.Timestamp(t) for t in texts]


@pytest.fixture
def usa(markets):
    return markets.USA()


class TestStandardize:
    def test_shape_window_and_order(self, usa):
        days = stamps(
            "2024-01-03", "2024-01-01 12:00", "2024-01-02", "2024-01-02", "2024-01-05"
        )
        src = table(days, turnover=[9] * 5)
        out = usa._standardize_downloaded_data("AAPL", src, "2023-12-31", "2024-01-03")
        assert list(out.columns) == ["open", "high", "low", "close", "volume"]
        assert out.index.name == "Date" and isinstance(out.index, pd.DatetimeIndex)
        assert set(map(str, out.dtypes)) == {"float64"}
        # source order kept, repeated day kept, 2024-01-05 cut
        assert [d.strftime("%m-%d %H") for d in out.index] == [
            "01-03 00",
            "01-01 12",
            "01-02 00",
            "01-02 00",
        ]
        assert list(src.columns)[-1] == "turnover"  # the input is left alone

    def test_window_bounds(self, usa):
        src = table(
            stamps(
                "2024-01-30 23:59:59.5",
                "2024-01-31",
                "2024-01-31 23:59:59",
                "2024-01-31 23:59:59.5",
            )
        )
        out = usa._standardize_downloaded_data(
            "AAPL", src, "2024-01-31 15:30", "2024-01-31"
        )
        assert [str(d) for d in out.index] == [
            "2024-01-31 00:00:00",
            "2024-01-31 23:59:59",
        ]
        empty = usa._standardize_downloaded_data(
            "AAPL", src, "2024-02-01", "2024-01-31"
        )
        assert empty.empty and list(empty.columns) == [
            "open",
            "high",
            "low",
            "close",
            "volume",
        ]

    def test_missing_values_stay(self, usa):
        src = table(["2024-01-02", "2024-01-03"])
        src["volume"] = [None, 5]
        out = usa._standardize_downloaded_data("AAPL", src, "2024-01-01", "2024-01-31")
        assert out["volume"].isna().tolist() == [True, False]

    @pytest.mark.parametrize(
        "data, message",
        [
            (None, "Downloaded data is empty for 'AAPL'"),
            (pd.DataFrame(), "Downloaded data is empty for 'AAPL'"),
            (
                pd.DataFrame({"Date": [1], "Close": [2]}),
                (
                    "Missing required columns for 'AAPL': ['date', 'open', 'high', 'low', 'close', 'volume']. "
                    "Available columns: ['Date', 'Close']"
                ),
            ),
            (
                table(["2024-01-02"]).set_index("date"),
                (
                    "Missing required columns for 'AAPL': ['date']. Available columns: ['open', 'high', 'low', 'close', "
                    "'volume']"
                ),
            ),
        ],
    )
    def test_refusals(self, usa, data, message):
        with pytest.raises(RuntimeError) as info:
            usa._standardize_downloaded_data("AAPL", data, "2024-01-01", "2024-01-31")
        assert str(info.value) == message

    def test_unreadable_values_raise(self, usa):
        with pytest.raises(
            ValueError, match="could not convert string to float: 'n/a'"
        ):
            usa._standardize_downloaded_data(
                "AAPL", table(["2024-01-02"], close=["n/a"]), "2024-01-01", "2024-01-31"
            )


class FakeManager:
    def __init__(self, result):
        self.result = result
        self.calls = []

    def download(self, *args):
        self.calls.append(args)
        return self.result


class TestGetKData:
    @pytest.fixture(autouse=True)
    def fixed_end(self, markets, monkeypatch):
        self.normalized = []

        def normalize(end, market):
            self.normalized.append((end, market))
            return "2024-01-04" if end == "2099-01-01" else end

        monkeypatch.setattr(markets, "normalize_market_end_date", normalize)

    def test_daily(self, markets, usa):
        usa.download_manager = FakeManager(
            (table(["2024-01-04", "2024-01-02", "2024-01-03", "2024-01-09"]), "x")
        )
        df = usa.get_k_data(
            "us.AAPL", "2024-01-01", "2099-01-01", storage_symbol="ignored"
        )
        assert usa.download_manager.calls == [
            ("AAPL", "2024-01-01", "2024-01-04", markets.DownloadProvider.AUTO)
        ]
        assert self.normalized == [("2099-01-01", "usa")]
        assert df.index.name == "Date" and list(df.index.strftime("%d")) == [
            "02",
            "03",
            "04",
        ]
        assert df["open"].tolist() == [1.5, 1.5, 1.5]

    def test_dates_of_mixed_forms_all_reach_the_frame(self, usa):
        src, moments = mixed_dates_table("date")
        usa.download_manager = FakeManager((src, "tencent"))
        assert list(usa.get_k_data("AAPL", "2024-01-01", "2024-01-31").index) == moments

    @pytest.mark.parametrize("code", ["US.AAPL", "usAAPL"])
    def test_other_prefixes_pass_unchanged(self, usa, code):
        usa.download_manager = FakeManager((pd.DataFrame(), "tencent"))
        with pytest.raises(
            RuntimeError, match=f"^Downloaded data is empty for {code!r}$"
        ):
            usa.get_k_data(code, "2024-01-01", "2024-01-31")

    def test_provider_choice(self, markets):
        P = markets.DownloadProvider
        usa = markets.USA(P.TENCENT)
        usa.download_manager = FakeManager((table(["2024-01-02"]), "tencent"))
        usa.get_k_data("AAPL", "2024-01-01", "2024-01-31")
        usa.get_k_data("AAPL", "2024-01-01", "2024-01-31", download_provider=P.YFINANCE)
        assert [c[3] for c in usa.download_manager.calls] == [P.TENCENT, P.YFINANCE]

    def test_window_without_rows_is_empty(self, usa):
        usa.download_manager = FakeManager((table(["2023-05-02"]), "tiingo"))
        assert usa.get_k_data("AAPL", "2024-01-01", "2024-01-31").empty

    def test_index_conversion(self, markets, usa, monkeypatch):
        usa.download_manager = FakeManager((table(["2024-01-02"]), "tiingo"))
        monkeypatch.setattr(
            markets,
            "clean_ohlc_data",
            lambda df: df.set_index(df.index.strftime("%Y-%m-%d")),
        )
        df = usa.get_k_data("AAPL", "2024-01-01", "2024-01-31")
        assert isinstance(df.index, pd.DatetimeIndex) and df.index.name == "Date"
        monkeypatch.setattr(
            markets,
            "clean_ohlc_data",
            lambda df: df.set_index(pd.Index(["not a date"])),
        )
        df = usa.get_k_data("AAPL", "2024-01-01", "2024-01-31")
        assert list(df.index) == ["not a date"] and df.index.name == "Date"

    def test_weekly(self, markets, usa, monkeypatch):
        seen = []
        monkeypatch.setattr(
            markets,
            "generate_weekly_tavik",
            lambda daily: seen.append(daily) or "weekly",
        )
        usa.download_manager = FakeManager(
            (table(["2024-01-02", "2024-01-03"]), "tiingo")
        )
        assert (
            usa.get_k_data("us.AAPL", "2024-01-01", "2099-01-01", markets.Period.WEEKLY)
            == "weekly"
        )
        assert len(usa.download_manager.calls) == 1 and usa.download_manager.calls[0][
            :3
        ] == ("AAPL", "2024-01-01", "2024-01-04")
        assert next(iter(seen[0].columns)) == "Date"

    def test_refusals(self, markets, usa, tmp_path):
        usa.download_manager = FakeManager(None)
        with pytest.raises(TypeError, match="Argument 'end_date' has incorrect type"):
            usa.get_k_data("AAPL", "2024-01-01", None)
        with pytest.raises(TypeError, match="Argument 'stock_code' has incorrect type"):
            usa.get_k_data(1, "2024-01-01", "2024-01-31")
        with pytest.raises(NotImplementedError, match="^Unsupported period monthly$"):
            usa.get_k_data("AAPL", "2024-01-01", "2024-01-31", "monthly")
        assert self.normalized == [("2024-01-31", "usa")]
        assert usa.download_manager.calls == []
        usa.download_manager = FakeManager((table(["2024-01-02"]),))
        with pytest.raises(ValueError, match="not enough values to unpack"):
            usa.get_k_data("AAPL", "2024-01-01", "2024-01-31")

    def test_normalized_end_must_be_text(self, markets, usa, monkeypatch):
        monkeypatch.setattr(
            markets, "normalize_market_end_date", lambda end, market: 20240131
        )
        with pytest.raises(TypeError, match="str"):
            usa._normalize_end_date("2024-01-31")


def test_rename_and_construction(markets):
    usa = markets.USA()
    marker = object()
    assert markets.USA.rename(marker) is marker and usa.rename(marker) is marker
    assert usa.download_provider is markets.DownloadProvider.AUTO
    assert isinstance(usa.download_manager, markets.USADownloadFunctionManager)
    assert issubclass(markets.USA, markets.OHLC)
    assert markets.USA.get_k_data.__doc__ == "纯粹的数据下载入口"
