"""The market class HK: the column mapping of source tables, the end-date
rule, the provider choice, the weekly period and what is logged."""

import logging

import pandas as pd
import pytest
from fixtures.date_forms import mixed_dates_table
from fixtures.pandas_version import DATES
from fixtures.sim_hk import HKSeries, install


@pytest.fixture
def hk(markets):
    return markets.HK()


@pytest.fixture
def manager_answers(hk, monkeypatch):
    """Replaces the instance manager's download; records its arguments."""
    calls = []

    def use(answer):
        def download(*args):
            calls.append(args)
            if isinstance(answer, BaseException):
                raise answer
            return answer, "fake"

        monkeypatch.setattr(hk.download_manager, "download", download)
        return calls

    return use


@pytest.fixture
def cleaned(markets, monkeypatch):
    seen = []
    real = markets.clean_ohlc_data
    monkeypatch.setattr(
        markets, "clean_ohlc_data", lambda df: seen.append(df.copy()) or real(df)
    )
    return seen


TENCENT_LIKE = pd.DataFrame(
    {
        "日期": ["2024-01-03", "2024-01-02", "2024-01-02"],
        "开盘": [1.0, 2.0, 3.0],
        "收盘": ["1.5", "2.5", "3.5"],
        "最高": [2, 3, 4],
        "最低": [0.5, 1.5, 2.5],
        "成交量": [10.0, 20.0, 30.0],
    },
    index=[5, 6, 7],
)


def test_source_columns_map_by_position(hk, cleaned):
    df = hk._standardize_downloaded_data(
        "700", TENCENT_LIKE, "2024-01-02", "2024-03-29"
    )
    assert df.index.name == "Date" and df.index.dtype == DATES
    assert list(df.columns) == ["open", "high", "low", "close", "volume"]
    assert df.dtypes.eq("float64").all()
    assert df["open"].tolist() == [1.0, 2.0, 3.0]  # source order, duplicates kept
    assert df["close"].tolist() == [1.5, 2.5, 3.5]


@pytest.mark.parametrize(
    "columns, volume",
    [
        ({"成交量": [7.0], "成交额": [9.0]}, [7.0]),
        ({"成交额": [9.0]}, [9.0]),
        ({"Volume": [5]}, [5.0]),
        ({}, [0.0]),
    ],
    ids=["volume over turnover", "turnover alone", "English", "none"],
)
def test_volume_aliases(hk, columns, volume):
    data = pd.DataFrame(
        {"time": ["2024-01-02"], "open": [1], "High": [2], "low": [0], "Close": [1]}
        | columns
    )
    assert (
        hk._standardize_downloaded_data("700", data, "2024-01-02", "2024-01-02")[
            "volume"
        ].tolist()
        == volume
    )


def test_chinese_date_column_wins(hk):
    data = pd.DataFrame(
        {
            "date": ["2020-01-01"],
            "日期": ["2024-01-02"],
            "开盘": [1],
            "最高": [1],
            "最低": [1],
            "收盘": [1],
        }
    )
    assert hk._standardize_downloaded_data(
        "700", data, "2020-01-01", "2024-01-02"
    ).index[0] == pd.Timestamp("2024-01-02")


@pytest.mark.parametrize(
    "data, error, message",
    [
        (
            pd.DataFrame(
                {"开盘": [1], "最高": [1], "最低": [1], "收盘": [1]},
                index=pd.to_datetime(["2024-01-02"]),
            ),
            KeyError,
            "^'Date'$",
        ),
        (
            pd.DataFrame(
                {"日期": ["2024-01-02"], "开盘": [1], "最高": [1], "收盘": [1]}
            ),
            KeyError,
            "^'low'$",
        ),
        (
            pd.DataFrame(
                {
                    "日期": ["2024-01-02"],
                    "开盘": [""],
                    "最高": [1],
                    "最低": [1],
                    "收盘": [1],
                }
            ),
            ValueError,
            "could not convert string to float: ''",
        ),
        (ValueError("bad"), ValueError, "^bad$"),
    ],
    ids=["dates only in the index", "no low", "empty text", "download error"],
)
def test_errors_other_than_runtime_errors_pass_unlogged(
    hk, manager_answers, logs, data, error, message
):
    manager_answers(data)
    with pytest.raises(error, match=message):
        hk.get_k_data("700", "2024-01-02", "2024-03-29")
    assert logs(logging.ERROR) == []


def test_daily_frame_is_cut_to_the_window(hk, manager_answers, cleaned, markets):
    # A source that answers days before the window (a whole history, a
    # piece of a paged download) gives none of them to the caller.
    calls = manager_answers(TENCENT_LIKE)
    df = hk.get_k_data("hk.00700", "2024-01-03", "2024-01-03", storage_symbol="ignored")
    assert calls == [
        ("hk.00700", "2024-01-03", "2024-01-03", markets.DownloadProvider.AUTO)
    ]
    assert len(cleaned) == 1 and cleaned[0].index.name == "Date"
    assert list(df.index) == [pd.Timestamp("2024-01-03")]
    assert df["close"].tolist() == [1.5]


def test_dates_of_mixed_forms_all_reach_the_frame(hk, manager_answers, cleaned):
    table, moments = mixed_dates_table("日期")
    manager_answers(table)
    hk.get_k_data("700", "2024-01-01", "2024-01-31")
    assert list(cleaned[0].index) == moments


def test_end_date_is_normalised_for_hong_kong(
    hk, manager_answers, markets, monkeypatch
):
    seen = []
    monkeypatch.setattr(
        markets,
        "normalize_market_end_date",
        lambda end, market: seen.append((end, market)) or "2024-03-28",
    )
    calls = manager_answers(TENCENT_LIKE)
    hk.get_k_data("700", "2024-01-02", "2099-01-01")
    assert seen == [("2099-01-01", "hk")] and calls[0][2] == "2024-03-28"


def test_normalised_end_date_must_be_text(
    hk, manager_answers, markets, monkeypatch, logs
):
    calls = manager_answers(TENCENT_LIKE)
    monkeypatch.setattr(
        markets, "normalize_market_end_date", lambda end, market: 20240328
    )
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        hk.get_k_data("700", "2024-01-02", "2024-03-29")
    assert calls == []
    # None is refused by the manager's own text check, unlogged.
    monkeypatch.setattr(markets, "normalize_market_end_date", lambda end, market: None)
    with pytest.raises(TypeError, match="Argument 'end_date' has incorrect type"):
        markets.HK().get_k_data("700", "2024-01-02", "2024-03-29")
    assert logs() == []


def test_empty_source_table(hk, manager_answers, cleaned):
    manager_answers(pd.DataFrame())
    df = hk.get_k_data("700", "2024-01-02", "2024-03-29")
    assert (
        df.empty and list(df.columns) == [] and df.index.name is None and cleaned == []
    )


def test_provider_choice(markets, monkeypatch):
    P = markets.DownloadProvider
    hk = markets.HK(P.TENCENT)
    calls = []
    monkeypatch.setattr(
        hk.download_manager,
        "download",
        lambda *a: calls.append(a[3]) or (TENCENT_LIKE, "x"),
    )
    hk.get_k_data("700", "2024-01-02", "2024-03-29")
    hk.get_k_data("700", "2024-01-02", "2024-03-29", download_provider=None)
    hk.get_k_data("700", "2024-01-02", "2024-03-29", markets.Period.DAILY, P.LONGPORT)
    assert calls == [P.TENCENT, P.TENCENT, P.LONGPORT]


def test_runtime_errors_are_logged_and_raised(hk, manager_answers, logs):
    error = RuntimeError("所有港股下载提供者均失败: tencent: No data returned")
    manager_answers(error)
    with pytest.raises(RuntimeError) as err:
        hk.get_k_data("700", "2024-01-02", "2024-03-29")
    assert err.value is error
    assert logs(logging.ERROR) == [
        "Failed to download HK data for '700': " + str(error)
    ]


def test_weekly_period(hk, manager_answers, markets, monkeypatch, logs):
    manager_answers(TENCENT_LIKE)
    given = []
    weekly = pd.DataFrame({"w": [1]})
    monkeypatch.setattr(
        markets, "generate_weekly_tavik", lambda daily: given.append(daily) or weekly
    )
    assert (
        hk.get_k_data("700", "2024-01-02", "2024-03-29", markets.Period.WEEKLY)
        is weekly
    )
    assert list(given[0].columns) == ["Date", "open", "high", "low", "close", "volume"]
    assert list(given[0].index) == [0, 1]  # cleaned daily frame, one row per date

    manager_answers(RuntimeError("boom"))
    with pytest.raises(RuntimeError, match="^boom$"):
        hk.get_k_data("700", "2024-01-02", "2024-03-29", markets.Period.WEEKLY)
    assert logs(logging.ERROR) == ["Failed to download HK data for '700': boom"] * 2


def test_unsupported_period(hk, manager_answers, logs):
    calls = manager_answers(TENCENT_LIKE)
    with pytest.raises(NotImplementedError, match="^Unsupported period monthly$"):
        hk.get_k_data("700", "2024-01-02", "2024-03-29", "monthly")
    assert calls == [] and logs(logging.ERROR) == [
        "Failed to download HK data for '700': Unsupported period monthly"
    ]


def test_named_futu_is_logged_as_a_runtime_error(markets, logs):
    with pytest.raises(NotImplementedError, match="Futu API"):
        markets.HK().get_k_data(
            "700",
            "2024-01-02",
            "2024-03-29",
            download_provider=markets.DownloadProvider.FUTU,
        )
    assert logs(logging.ERROR) == [
        "Failed to download HK data for '700': Futu API 目前在 HK Provider 中已禁用"
    ]


def test_tencent_road_end_to_end(markets, sim):
    series = install(sim, HKSeries(last=pd.Timestamp.today().date()))
    df = markets.HK(markets.DownloadProvider.TENCENT).get_k_data(
        "00700", "2024-01-02", "2024-03-29"
    )
    assert df.index[0] == pd.Timestamp("2024-01-02") and df.index[-1] == pd.Timestamp(
        "2024-03-29"
    )
    i = series.days.index(pd.Timestamp("2024-01-02").date())
    assert df.iloc[0].tolist() == [
        100.0 + i,
        102.0 + i,
        99.0 + i,
        101.0 + i,
        1000.0 + i,
    ]


def test_arguments_and_shape(markets, hk):
    with pytest.raises(
        TypeError,
        match="Argument 'stock_code' has incorrect type \\(expected str, got int\\)",
    ):
        hk.get_k_data(700, "2024-01-02", "2024-03-29")
    assert markets.HK.rename("x") == "x" and hk.rename(name=3) == 3
    assert markets.HK.__doc__ == "港股数据提供类" and issubclass(
        markets.HK, markets.OHLC
    )
    assert hk.download_provider == markets.DownloadProvider.AUTO
    assert hk.download_manager is not markets.HK().download_manager
    assert markets.HK.get_k_data.__doc__ == "纯粹的数据下载入口"
