"""Index tables rebuilt from daily bars as of one day."""

import math
from datetime import date
from typing import ClassVar

import numpy as np
import pandas as pd
import pytest
from fixtures.chains import chain_of
from fixtures.date_forms import MIXED_DAYS, mixed_dates

COLUMNS = [
    "名称",
    "代码",
    "最新价",
    "涨跌额",
    "涨跌幅%",
    "今开",
    "最高",
    "最低",
    "成交额(亿)",
    "时间",
]

BUILDERS = {
    "_cn_indices_as_of_date": (
        "cn",
        "上证指数",
        "000001",
        " 15:00:00",
        "_cn_indices_as_of_date: 在 {} 前无可用 A 股指数 K 线",
    ),
    "_hk_indices_as_of_date": (
        "hk",
        "恒生指数",
        "HSI.HK",
        " 16:00:00",
        "_hk_indices_as_of_date: 在 {} 前无可用港股指数 K 线",
    ),
    "_global_indices_as_of_date": (
        "global",
        "标普500",
        "^GSPC",
        " 16:00:00",
        "_global_indices_as_of_date: 在 {} 前无可用美股指数 K 线",
    ),
}


@pytest.fixture
def store(monkeypatch, markets):
    """The raw history store: `store.history` is answered, calls are recorded."""

    class Store:
        history: ClassVar[dict] = {}

        def __init__(self):
            self.calls = []

        def load(self, hist_provider, days_fetch, *, cache_tag, refresh_cache=False):
            self.calls.append((hist_provider, days_fetch, cache_tag, refresh_cache))
            return self.history

    s = Store()
    monkeypatch.setattr(markets, "_load_or_fetch_raw_index_history", s.load)
    return s


def bars(*rows, **extra_columns):
    """A history frame from (日期, 收盘价) pairs, each bar whole (its open,
    high and low the close, a turnover of 1e8), plus optional columns; a
    column given as None is left out."""
    closes = [c for _, c in rows]
    frame = pd.DataFrame({"日期": [pd.Timestamp(d) for d, _ in rows], "收盘价": closes})
    whole = {"开盘": closes, "最高": closes, "最低": closes, "成交额": 1e8}
    for name, values in (whole | extra_columns).items():
        if values is not None:
            frame[name] = values
    return frame


def test_a_share_table_takes_the_last_bar_on_or_before_the_day(markets, store, now):
    full = bars(
        ("2024-01-03", 100.0),
        ("2024-01-04", 2.0),
        ("2024-01-05", 2.675),
        ("2024-01-08", 9.0),
        开盘=[1.0, 1.0, 2.005, 9.0],
        最高=[1.0, 1.0, 3.125, 9.0],
        最低=[1.0, 1.0, 1.5, 9.0],
        成交额=[1e8, 1e8, 123456789.0, 1e8],
        **{"涨跌幅%": [0.1, 0.2, 33.755, 0.4]},
    )
    store.history = {
        "创业板指": bars(
            ("2024-01-04", 10.0), ("2024-01-05", 11.0), 开盘=None, 最高=None, 最低=None
        ),
        "上证指数": full,
        "不相干": bars(("2024-01-05", 1.0)),
    }
    provider = object()
    table = markets._cn_indices_as_of_date("2024-01-05", provider)

    assert list(table.columns) == COLUMNS
    assert isinstance(table.index, pd.RangeIndex)
    # Rows follow the module's index list, not the history's order.
    assert list(table["名称"]) == ["上证指数", "创业板指"]
    first = table.iloc[0].to_dict()
    assert first == {
        "名称": "上证指数",
        "代码": "000001",
        "最新价": 2.67,
        "涨跌额": 0.67,
        "涨跌幅%": 33.76,
        "今开": 2.0,
        "最高": 3.12,
        "最低": 1.5,
        "成交额(亿)": 1.23,
        "时间": "2024-01-05 15:00:00",
    }
    second = table.iloc[1]
    assert (second["代码"], second["最新价"], second["涨跌额"], second["涨跌幅%"]) == (
        "399006",
        11.0,
        1.0,
        10.0,
    )
    # Without open/high/low columns the bar has none: NaN, never the close,
    # and the row is noted as lacking figures.
    assert math.isnan(second["今开"]) and math.isnan(second["最高"])
    assert math.isnan(second["最低"]) and second["成交额(亿)"] == 1.0
    assert table.attrs["tavik_gaps"] == ["创业板指"]
    for column in COLUMNS[2:9]:
        assert all(isinstance(v, float) for v in table[column])
    # The store is asked once; the caller's frames are left as they were.
    assert store.calls == [(provider, 256, "cn", False)]
    assert full["日期"].iloc[0] == pd.Timestamp("2024-01-03") and len(full) == 4


def test_dates_of_mixed_forms_are_each_read(markets, store, now):
    # 2024-01-02, 2024-01-03 15:00:00, 2024/01/04 and a datetime of 2024-01-05 15:00.
    values, _ = mixed_dates(MIXED_DAYS)
    store.history = {
        "上证指数": pd.DataFrame({"日期": values, "收盘价": [1.0, 2.0, 3.0, 4.0]})
    }
    row = markets._cn_indices_as_of_date("2024-01-04", None).iloc[0]
    assert (row["最新价"], row["涨跌额"], row["涨跌幅%"], row["时间"]) == (
        3.0,
        1.0,
        50.0,
        "2024-01-04 15:00:00",
    )


@pytest.mark.parametrize(
    "days",
    [
        ["2024-01-08", "2024-01-04", None, "2024-01-05 15:00:00", "2024-01-03"],
        ["2024/01/08", "2024/01/04", None, "2024/01/05 15:00:00", "2024/01/03"],
        pd.to_datetime(
            ["2024-01-08", "2024-01-04", None, "2024-01-05 15:00", "2024-01-03"],
            format="mixed",
        ),
    ],
    ids=["ISO texts", "slashed texts", "timestamps"],
)
def test_the_bars_of_the_day_and_the_day_before_are_found_by_date_in_any_order(
    markets, store, now, days
):
    # Bars out of order and one without a day: the day's bar is that of the
    # latest day on or before it (01-05 15:00 lies after 01-05 itself), and
    # the previous close that of the latest day before that, wherever each
    # stands in the source's order.
    store.history = {
        "上证指数": pd.DataFrame({"日期": days, "收盘价": [9.0, 4.0, 7.0, 5.0, 3.0]})
    }
    table = markets._cn_indices_as_of_date("2024-01-05", None)
    row = table.iloc[0]
    assert (row["最新价"], row["涨跌额"], row["时间"]) == (
        4.0,
        1.0,
        "2024-01-04 15:00:00",
    )
    assert table.attrs["tavik_last_bars"] == {"上证指数": "2024-01-08"}


def test_a_session_twice_is_read_once_and_measured_against_the_session_before(
    markets, store, now
):
    # The same day twice (the later bar stands) after the session before.
    store.history = {
        "上证指数": pd.DataFrame(
            {
                "日期": ["2024-01-04", "2024-01-05", "2024-01-05"],
                "收盘价": [10.0, 11.5, 12.0],
            }
        )
    }
    row = markets._cn_indices_as_of_date("2024-01-05", None).iloc[0]
    assert (row["最新价"], row["涨跌额"], row["涨跌幅%"]) == (12.0, 2.0, 20.0)


@pytest.mark.parametrize(
    "as_of, noted", [("2024-01-05", ["创业板指"]), ("2024-01-03", None)]
)
def test_an_index_lacking_a_session_another_has_up_to_the_day_is_noted(
    markets, store, now, as_of, noted
):
    # 创业板指 lacks 01-04: a day after 01-03, the previous session of 01-05.
    store.history = {
        "上证指数": bars(*[(f"2024-01-0{d}", float(d)) for d in (2, 3, 4, 5)]),
        "创业板指": bars(*[(f"2024-01-0{d}", float(d)) for d in (2, 3, 5)]),
    }
    table = markets._cn_indices_as_of_date(as_of, None)
    assert table.attrs.get("tavik_gaps") == noted


# 上证指数's bars lack 01-04 (closing at 3280.16): 01-05's move of +20.0 is
# measured against 01-03's close of 3270.0, +0.61 %, while a source's own
# percent of 01-05 is against 01-04's close, +0.30 %.
@pytest.mark.parametrize(
    "own_percent, moved, noted",
    [
        # of another session: a move over two sessions, unknown
        (0.30, [math.nan, math.nan], ["上证指数"]),
        # of the same move, within its own rounding: the source's
        (0.62, [20.0, 0.62], None),
        (np.nan, [20.0, 0.61], None),
    ],
    ids=["of-the-session-lacking", "of-the-same-session", "none"],
)
def test_a_change_the_sources_own_percent_shows_is_over_two_sessions_is_unknown(
    markets, store, now, own_percent, moved, noted
):
    # The day every index lacks, which no comparison between indices shows.
    store.history = {
        name: bars(
            ("2024-01-03", 3270.0), ("2024-01-05", 3290.0), **{"涨跌幅%": [0.1, own]}
        )
        for name, own in (("上证指数", own_percent), ("深证成指", 0.61))
    }
    table = markets._cn_indices_as_of_date("2024-01-05", None)
    np.testing.assert_equal(
        table[["涨跌额", "涨跌幅%"]].values.tolist(), [moved, [20.0, 0.61]]
    )
    assert table.attrs.get("tavik_gaps") == noted


EASTMONEY_INDICES = ["上证指数", "深证成指", "创业板指"]


@pytest.mark.parametrize(
    "lacking",
    [["上证指数"], EASTMONEY_INDICES],
    ids=["one-index", "every-index"],
)
def test_eastmoney_bars_lacking_the_session_before_give_an_unknown_change(
    markets, moving_market, market_host, lacking
):
    sessions = moving_market
    # 16:30 on Tuesday 12-15; TDX gives nothing, and EastMoney's K-lines lack
    # Monday's session of the indices `lacking`: another index's bars show
    # it, or EastMoney's own percent (measured against Monday's close) does.
    sessions.clock.set("Asia/Shanghai", 2026, 12, 15, 16, 30)
    sessions.tdx_down = True
    day, monday = date(2026, 12, 15), date(2026, 12, 14)
    for name in lacking:
        sessions.gaps[name] = {monday}

    table = markets.get_cn_indices(as_of_date="2026-12-15")

    assert table.attrs == {"tavik_gaps": lacking}
    rows = table.set_index("名称")
    for name in EASTMONEY_INDICES:
        close, previous = sessions.close(name, day), sessions.close(name, monday)
        moved = [
            round(close - previous, 2),
            round((close - previous) / previous * 100, 2),
        ]
        np.testing.assert_equal(
            rows.loc[name, ["涨跌额", "涨跌幅%"]].tolist(),
            [math.nan, math.nan] if name in lacking else moved,
        )
        assert rows.loc[name, "最新价"] == round(close, 2)


@pytest.mark.parametrize("builder", list(BUILDERS))
def test_each_market_walks_its_own_rows(markets, store, now, builder):
    tag, name, code, clock, _ = BUILDERS[builder]
    store.history = {
        name: bars(("2024-01-05", 5.0)),
        "上证指数" if tag != "cn" else "恒生指数": bars(("2024-01-05", 7.0)),
    }
    table = getattr(markets, builder)("2024-01-05", None, refresh_cache=1)
    assert table[["名称", "代码", "时间"]].values.tolist() == [
        [name, code, "2024-01-05" + clock]
    ]
    assert store.calls[0][2:] == (tag, True)


@pytest.mark.parametrize(
    "as_of, days_fetch",
    [
        ("2024-06-28", 256),  # today
        ("2023-12-15", 256),  # 196 days back
        ("2023-12-14", 257),  # 197 days back
        ("2013-09-10", 4000),  # 3940 days back
        ("2001-01-01", 4000),
        ("2025-03-01", 256),  # a future day
    ],
)
def test_bar_count_asked_of_the_store(markets, store, now, as_of, days_fetch):
    store.history = {"恒生指数": bars(("2000-01-03", 1.0))}
    markets._hk_indices_as_of_date(as_of, None)
    assert store.calls[0][1] == days_fetch and type(store.calls[0][1]) is int


@pytest.mark.parametrize(
    "frame, expected",
    [
        # one bar: no previous close, the change unknown, whatever the
        # source's own percent says
        (bars(("2024-01-05", 50.0), **{"涨跌幅%": [1.234]}), (50.0, np.nan, np.nan)),
        (bars(("2024-01-05", 50.0)), (50.0, np.nan, np.nan)),
        (bars(("2024-01-05", 0.0)), (0.0, np.nan, np.nan)),
        # a missing percent is recomputed from the previous close
        (
            bars(
                ("2024-01-04", 40.0), ("2024-01-05", 50.0), **{"涨跌幅%": [1.0, np.nan]}
            ),
            (50.0, 10.0, 25.0),
        ),
        # a missing previous close leaves change and percent missing
        (bars(("2024-01-04", np.nan), ("2024-01-05", 50.0)), (50.0, np.nan, np.nan)),
        # previous close 0: nothing to measure against
        (bars(("2024-01-04", 0.0), ("2024-01-05", 3.0)), (3.0, np.nan, np.nan)),
        # a missing close
        (bars(("2024-01-04", 2.0), ("2024-01-05", np.nan)), (np.nan, np.nan, np.nan)),
        # the previous close is the row before, however long the gap
        (bars(("2023-03-01", 10.0), ("2024-01-05", 11.0)), (11.0, 1.0, 10.0)),
        # later bars, and a bar of the day after midnight, are ignored
        (
            bars(
                ("2024-01-04", 10.0), ("2024-01-05 09:30", 99.0), ("2024-01-06", 11.0)
            ),
            (10.0, np.nan, np.nan),
        ),
        # dates as text
        (
            bars(("2024-01-04", "8"), ("2024-01-05", "10")).assign(
                日期=["2024-01-04", "2024-01-05"]
            ),
            (10.0, 2.0, 25.0),
        ),
    ],
)
def test_price_change_and_percent(markets, store, now, frame, expected):
    store.history = {"标普500": frame}
    table = markets._global_indices_as_of_date("2024-01-05", None)
    row = table.iloc[0]
    np.testing.assert_equal((row["最新价"], row["涨跌额"], row["涨跌幅%"]), expected)
    assert row["时间"].endswith(" 16:00:00")
    # An unknown change is noted: the table is a gap, never stored as final.
    unknown = any(math.isnan(v) for v in expected)
    assert table.attrs.get("tavik_gaps") == (["标普500"] if unknown else None)


@pytest.mark.parametrize(
    "amount, expected",
    [
        # A turnover the bar does not give is missing, never 0.0.
        (None, "nan"),
        ("", "nan"),
        (np.nan, "nan"),
        (pd.NA, "nan"),
        (0, 0.0),
        (250000000, 2.5),
    ],
)
def test_turnover_in_hundred_millions(markets, store, now, amount, expected):
    store.history = {
        "恒生指数": bars(
            ("2024-01-04", 1.0),
            ("2024-01-05", 1.0),
            成交额=pd.Series([1e8, amount], dtype=object),
        )
    }
    table = markets._hk_indices_as_of_date("2024-01-05", None)
    value = table.iloc[0]["成交额(亿)"]
    assert math.isnan(value) if expected == "nan" else value == expected
    assert table.attrs.get("tavik_gaps") == (
        ["恒生指数"] if expected == "nan" else None
    )


def test_a_bar_without_a_turnover_column_has_none(markets, store, now):
    store.history = {"恒生指数": bars(("2024-01-05", 1.0), 成交额=None)}
    table = markets._hk_indices_as_of_date("2024-01-05", None)
    assert math.isnan(table.iloc[0]["成交额(亿)"])
    assert table.attrs["tavik_gaps"] == ["恒生指数"]


@pytest.mark.parametrize(
    "low, shown",
    [
        (None, math.nan),  # no 最低 column
        (pd.NA, math.nan),
        (np.nan, math.nan),
        ("", math.nan),
        (5.0, 5.0),
    ],
    ids=["no-column", "none", "nan", "empty-text", "whole"],
)
def test_an_open_high_or_low_the_bar_lacks_is_nan_and_noted(
    markets, store, now, low, shown
):
    if low is not None:
        low = pd.concat(
            [pd.Series([5.0], dtype=object), pd.Series([low], dtype=object)]
        )
        low = low.reset_index(drop=True)
    store.history = {
        "恒生指数": bars(
            ("2024-01-04", 7.0),
            ("2024-01-05", 7.0),
            开盘=[6.0] * 2,
            最高=[8.0] * 2,
            最低=low,
        ),
    }
    table = markets._hk_indices_as_of_date("2024-01-05", None)
    np.testing.assert_equal(
        table[["今开", "最高", "最低"]].values.tolist(), [[6.0, 8.0, shown]]
    )
    whole = not math.isnan(shown)
    assert table.attrs.get("tavik_gaps") == (None if whole else ["恒生指数"])


# Cells that hold no number, as sources write them.
NO_NUMBERS = [None, np.nan, pd.NA, pd.NaT, "", " ", "-"]
# Where such a cell lies (the column, the bar of the day or of the session
# before), and the figures of the row it leaves missing.
NO_NUMBER_PLACES = {
    "close": ("收盘价", -1, ["最新价", "涨跌额", "涨跌幅%"]),
    "previous-close": ("收盘价", 0, ["涨跌额", "涨跌幅%"]),
    "turnover": ("成交额", -1, ["成交额(亿)"]),
    "open": ("开盘", -1, ["今开"]),
}
FIGURES = ["最新价", "涨跌额", "涨跌幅%", "今开", "最高", "最低", "成交额(亿)"]


@pytest.mark.parametrize("dtype", [object, "string[pyarrow]"])
@pytest.mark.parametrize("place", NO_NUMBER_PLACES)
@pytest.mark.parametrize("cell", NO_NUMBERS, ids=repr)
def test_a_cell_without_a_number_is_that_figure_missing_and_noted(
    markets, store, now, cell, place, dtype
):
    column, at, missing = NO_NUMBER_PLACES[place]
    frame = bars(("2024-01-04", 7.0), ("2024-01-05", 8.0))
    cells = frame[column].astype(object)
    cells.iloc[at] = cell
    if dtype is not object:
        cells = cells.map(lambda v: v if isinstance(v, str) or pd.isna(v) else str(v))
    frame[column] = cells.astype(dtype)
    store.history = {
        "恒生指数": frame,
        "恒生科技指数": bars(("2024-01-04", 1.0), ("2024-01-05", 2.0)),
    }

    table = markets._hk_indices_as_of_date("2024-01-05", None).set_index("名称")
    row = table.loc["恒生指数"]
    assert [f for f in FIGURES if math.isnan(row[f])] == missing
    whole = {
        "最新价": 8.0,
        "涨跌额": 1.0,
        "涨跌幅%": 14.29,
        "今开": 8.0,
        "成交额(亿)": 1.0,
    }
    assert {f: row[f] for f in whole if f not in missing} == {
        f: v for f, v in whole.items() if f not in missing
    }
    assert table.loc["恒生科技指数", FIGURES].tolist() == [
        2.0,
        1.0,
        100.0,
        2.0,
        2.0,
        2.0,
        1.0,
    ]
    assert table.attrs["tavik_gaps"] == ["恒生指数"]
    # Neither the table nor the history it was built from is stored.
    assert not markets._may_store_in_cache("k", table.reset_index(), "hk", None)
    assert not markets._may_store_in_cache("k", store.history, "hk", None)


def test_day_without_leading_zeros(markets, store, now):
    store.history = {"恒生指数": bars(("2024-01-05", 1.0))}
    table = markets._hk_indices_as_of_date("2024-1-5", None)
    assert table["时间"].tolist() == ["2024-01-05 16:00:00"]
    with pytest.raises(RuntimeError) as err:
        markets._hk_indices_as_of_date("2024-1-4", None)
    assert str(err.value) == "_hk_indices_as_of_date: 在 2024-1-4 前无可用港股指数 K 线"


@pytest.mark.parametrize("builder", list(BUILDERS))
@pytest.mark.parametrize(
    "history",
    [
        lambda name: {},
        lambda name: {"别的指数": bars(("2024-01-05", 1.0))},
        lambda name: {name: bars()},
        lambda name: {name: None},
        lambda name: {name: bars(("2024-01-08", 1.0))},
    ],
    ids=["empty", "other-names", "empty-frame", "none-frame", "only-later-bars"],
)
def test_no_usable_bar_is_an_error(markets, store, now, builder, history):
    store.history = history(BUILDERS[builder][1])
    with pytest.raises(RuntimeError) as err:
        getattr(markets, builder)("2024-01-05", None)
    assert str(err.value) == BUILDERS[builder][4].format("2024-01-05")


@pytest.mark.parametrize("as_of", ["2024/01/05", "", "20240105"])
def test_a_day_in_another_form_is_refused_before_any_fetch(markets, store, now, as_of):
    with pytest.raises(ValueError) as err:
        markets._cn_indices_as_of_date(as_of, None)
    assert str(err.value) == "as_of_date 须为 YYYY-MM-DD: " + repr(as_of)
    assert isinstance(err.value.__cause__, ValueError)
    assert store.calls == []


def test_argument_types(markets, store, now):
    class Text(str):
        pass

    for bad in (None, Text("2024-01-05"), 20240105):
        with pytest.raises(TypeError, match="as_of_date"):
            markets._cn_indices_as_of_date(bad, None)
    with pytest.raises(
        TypeError, match="takes 2 positional arguments but 3 were given"
    ):
        markets._cn_indices_as_of_date("2024-01-05", None, True)
    assert store.calls == []


@pytest.mark.parametrize(
    "frame, error, message",
    [
        (pd.DataFrame({"收盘价": [1.0]}), KeyError, "^'日期'$"),
        (pd.DataFrame({"日期": ["2024-01-05"]}), KeyError, "^'收盘价'$"),
        (
            pd.DataFrame({"日期": ["no date"], "收盘价": [1.0]}),
            ValueError,
            "unable to parse: no date",
        ),
        (
            pd.DataFrame({"日期": ["2024-01-05"], "收盘价": ["abc"]}),
            ValueError,
            "could not convert string to float: 'abc'",
        ),
    ],
)
def test_a_bad_bar_fails_the_whole_call(markets, store, now, frame, error, message):
    store.history = {"恒生指数": bars(("2024-01-05", 1.0)), "恒生科技指数": frame}
    with pytest.raises(error, match=message):
        markets._hk_indices_as_of_date("2024-01-05", None)


def test_store_errors_reach_the_caller(markets, monkeypatch, now):
    def failing(*args, **kwargs):
        raise RuntimeError("no history")

    monkeypatch.setattr(markets, "_load_or_fetch_raw_index_history", failing)
    with pytest.raises(RuntimeError, match="no history"):
        markets._cn_indices_as_of_date("2024-01-05", None)


def test_through_the_raw_history_store(markets, calendar, now, fakes):
    """With the real store the provider is asked once per window and day;
    the next call is answered from the stored file."""
    provider = fakes.History(
        {
            "上证指数": bars(
                ("2024-06-26", 3000.0), ("2024-06-27", 3030.0), 成交额=[3e11, 4e11]
            )
        }
    )
    first = markets._cn_indices_as_of_date("2024-06-27", provider)
    second = markets._cn_indices_as_of_date("2024-06-27", provider)
    assert provider.calls == [256]
    assert first.equals(second)
    assert first.iloc[0][["最新价", "涨跌额", "涨跌幅%", "成交额(亿)"]].tolist() == [
        3030.0,
        30.0,
        1.0,
        4000.0,
    ]
    markets._cn_indices_as_of_date("2024-06-27", provider, refresh_cache=True)
    assert provider.calls == [256, 256]


@pytest.mark.parametrize(
    "inside_except", [False, True], ids=["outside-except", "inside-except"]
)
def test_a_malformed_day_chains_its_parse_error_as_a_def_does(
    markets, store, now, inside_except
):
    import datetime

    def as_a_def(as_of):
        try:
            datetime.datetime.strptime(as_of, "%Y-%m-%d")
        except ValueError as e:
            raise ValueError("as_of_date 须为 YYYY-MM-DD: " + repr(as_of)) from e

    got = chain_of(
        lambda: markets._cn_indices_as_of_date("2024/01/05", object()), inside_except
    )
    assert got == chain_of(lambda: as_a_def("2024/01/05"), inside_except)
    assert got[3] is True
