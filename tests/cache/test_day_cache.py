"""The per-day JSON cache of the overview API: files, legacy locations, payload
conversions, cache keys and the staleness rule after the close."""

import json
import logging
import os
import stat
from datetime import date, datetime
from zoneinfo import ZoneInfo

import numpy as np
import pandas as pd
import pytest
from fixtures.cache_marks import (
    NOT_FINITE,
    NUMBER,
    day_cache_bytes,
    json_with_number,
    marked,
)
from fixtures.damage import cuts_and_flips, put
from fixtures.foreign import refused
from fixtures.sim_sessions import chinese_holiday_week, closes, last_closes, plain


def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode, **({} if "b" in mode else {"encoding": "utf-8"})) as f:
        f.write(text)


# --- files ------------------------------------------------------------------


def test_round_trip_writes_literal_utf8_indented_by_two(markets, market_dir, records):
    assert not os.path.exists(market_dir)
    payload = {
        "上证指数": [{"日期": "2024-01-05", "收盘价": 2929.18, "涨跌幅%": -0.16}],
        "fetch_time": "2024-01-05 15:30:00",
        "n": None,
        "z_first_a_last": {"z": 1, "a": [1, 2]},
    }
    assert markets._save_market_cache("history_d10_g0", payload, "20240105") is None
    path = os.path.join(market_dir, "history_d10_g0_20240105.json")
    with open(path, "rb") as f:
        raw = f.read()
    # The payload, its mark last, ending with the checksum of the file and of
    # the key and day it is filed under.
    assert raw == day_cache_bytes("history_d10_g0", "20240105", payload)
    assert raw.decode("utf-8").startswith(
        json.dumps(payload, ensure_ascii=False, indent=2)[:-2]
    )
    assert "上证指数".encode() in raw and b"\\u" not in raw
    assert stat.S_IMODE(os.stat(market_dir).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert os.listdir(market_dir) == ["history_d10_g0_20240105.json"]

    loaded = markets._load_market_cache("history_d10_g0", "20240105")
    assert loaded == payload
    assert list(loaded) == list(payload) and list(loaded["z_first_a_last"]) == [
        "z",
        "a",
    ]
    assert records() == []


def test_day_text_is_today_when_missing_and_never_reformatted(
    markets, market_dir, clock
):
    clock.set(2024, 3, 9, 23, 59, 59)
    markets._save_market_cache("k", {"v": 1})
    markets._save_market_cache("k", {"v": 2}, "")
    markets._save_market_cache("k", {"v": 3}, date_str="2024-01-05")
    assert sorted(os.listdir(market_dir)) == ["k_2024-01-05.json", "k_20240309.json"]
    assert markets._load_market_cache("k") == {"v": 2}
    assert markets._load_market_cache(key="k", date_str="2024-01-05") == {"v": 3}


@pytest.mark.parametrize("value", [1, None, [{"v": 1}], "text"])
def test_a_value_other_than_a_payload_is_not_written(
    markets, market_dir, records, value
):
    # An entry keeps its checksum in its mark: only a JSON object has one.
    markets._save_market_cache("k", value, "d")
    ((level, msg, args),) = records()
    assert (level, msg, args[0]) == ("WARNING", "Save market cache %s fail: %s", "k")
    assert os.listdir(market_dir) == []


def test_missing_everywhere_is_none_without_log_and_makes_the_directory(
    markets, market_dir, records
):
    assert markets._load_market_cache("snapshot_cn", "20240105") is None
    assert os.path.isdir(market_dir)
    assert records() == []


def entry(kind, key="k", day="20240105", where=""):
    """The bytes of an entry of `key` and `day` as the module wrote it
    ("good", holding `where`), a copy of it with one bit flipped ("damaged"),
    the same bytes filed under another key or day ("other key"), or an
    earlier version's file without the checksum ("earlier")."""
    payload = {"from": where}
    if kind == "earlier":
        return json.dumps(payload).encode()
    data = day_cache_bytes(key, day, payload)
    if kind == "damaged":
        return data[:10] + bytes([data[10] ^ 4]) + data[11:]
    if kind == "other key":
        return day_cache_bytes("k2", day, payload)
    return data


@pytest.mark.parametrize(
    "files, expected, warnings",
    [
        # A damaged current file falls back to the first legacy copy.
        (
            {"market": "damaged", "market_cache": "good", ".": "good"},
            {"from": "market_cache"},
            ["Load market cache %s fail: %s"],
        ),
        ({".": "good"}, {"from": "."}, []),
        # Copies are read under the same check: one filed under another key,
        # or of an earlier version, is a miss.
        (
            {"market_cache": "other key", ".": "damaged"},
            None,
            ["Load legacy market cache %s fail: %s"] * 2,
        ),
        ({"market": "earlier", "market_cache": "earlier", ".": "earlier"}, None, []),
    ],
)
def test_legacy_locations(markets, data_dir, records, files, expected, warnings):
    for where, kind in files.items():
        path = os.path.join(data_dir, where, "k_20240105.json")
        write(path, entry(kind, where=where), "wb")
    assert markets._load_market_cache("k", "20240105") == expected
    assert [(msg, args[0]) for _, msg, args in records("WARNING")] == [
        (w, "k") for w in warnings
    ]
    # Legacy files are only read, never copied forward nor removed; a
    # damaged current file is removed.
    for where, kind in files.items():
        path = os.path.join(data_dir, where, "k_20240105.json")
        assert os.path.exists(path) == (where != "market" or kind != "damaged")
    if "market" not in files:
        assert os.listdir(os.path.join(data_dir, "market")) == []


@pytest.mark.parametrize("kind", ["fifo", "other user", "link"])
def test_a_planted_entry_is_a_miss_and_replaced_by_the_next_save(
    markets, market_dir, records, plant, kind
):
    os.makedirs(market_dir)
    path = os.path.join(market_dir, "k_20240105.json")
    plant(path, kind, content='{"data": "planted"}')
    assert markets._load_market_cache("k", "20240105") is None
    markets._save_market_cache("k", {"data": "ours"}, "20240105")
    assert markets._load_market_cache("k", "20240105") == {"data": "ours"}
    assert [msg % args for _, msg, args in records("WARNING")] == [refused(path, kind)]


@pytest.mark.parametrize(
    "key, date_str",
    [
        ("../escaped", "20240105"),  # would land in the data directory itself
        ("k", "../../escaped"),
        ("k", "2024/01/05"),
        ("k\0x", "20240105"),
    ],
)
def test_names_with_separators_are_refused(
    markets, data_dir, market_dir, records, key, date_str
):
    outside = os.path.normpath(
        os.path.join(market_dir, f"{key}_{date_str}.json".replace("\0", ""))
    )
    if "\0" not in key and os.path.isdir(os.path.dirname(outside)):
        write(outside, '{"outside": true}')
    before = {p: os.path.getmtime(p) for p in [outside] if os.path.exists(p)}

    markets._save_market_cache(key, {"x": 1}, date_str)
    ((level, msg, args),) = records()
    assert (level, msg, args[0]) == ("WARNING", "Save market cache %s fail: %s", key)
    assert isinstance(args[1], ValueError)
    assert {p: os.path.getmtime(p) for p in before} == before
    assert markets._load_market_cache(key, date_str) is None
    assert len(records()) == 1


def test_failed_save_keeps_the_earlier_file_intact(markets, market_dir, records):
    good = markets._df_dict_to_json(
        {"data": pd.DataFrame({"名称": ["上证指数"], "最新价": [2929.18]})}
    )
    markets._save_market_cache("snapshot_cn", good, "20240105")
    path = os.path.join(market_dir, "snapshot_cn_20240105.json")
    with open(path, "rb") as f:
        before = f.read()

    # A cell that JSON cannot represent.
    bad = markets._df_dict_to_json({"data": pd.DataFrame({"日期": [object()]})})
    assert markets._save_market_cache("snapshot_cn", bad, "20240105") is None

    ((level, msg, args),) = records()
    assert (level, msg, args[0]) == (
        "WARNING",
        "Save market cache %s fail: %s",
        "snapshot_cn",
    )
    assert isinstance(args[1], TypeError)
    with open(path, "rb") as f:
        assert f.read() == before
    assert os.listdir(market_dir) == [
        "snapshot_cn_20240105.json"
    ]  # no temporary file left
    assert markets._load_market_cache("snapshot_cn", "20240105") == good


def test_timestamps_are_written_as_iso_text(markets):
    from datetime import date, datetime

    stamps = [
        pd.Timestamp("2024-05-10"),
        pd.Timestamp("2024-05-10 15:00:00"),
        datetime(2024, 5, 10, 9, 30, 5),
        datetime(2024, 5, 10),
        date(2024, 5, 10),
        pd.NaT,
    ]
    markets._save_market_cache("k", {"v": stamps}, "d")
    assert markets._load_market_cache("k", "d")["v"] == [
        "2024-05-10",
        "2024-05-10 15:00:00",
        "2024-05-10 09:30:05",
        "2024-05-10",
        "2024-05-10",
        None,
    ]


def test_missing_numbers_come_back(markets, records):
    markets._save_market_cache("k", {"v": [1.5, float("nan")]}, "d")
    v = markets._load_market_cache("k", "d")["v"]
    assert v[0] == 1.5 and np.isnan(v[1]) and records() == []


@pytest.mark.parametrize("number", [float("inf"), -float("inf")])
def test_a_number_that_is_not_finite_is_never_written(
    markets, market_dir, records, number
):
    markets._save_market_cache("k", {"v": [{"close": 1.0}]}, "d")
    markets._save_market_cache("k", {"v": [{"close": number}]}, "d")
    assert [(m, a[0], str(a[1])) for _, m, a in records()] == [
        ("Save market cache %s fail: %s", "k", f"a number that is not finite: {number}")
    ]
    assert markets._load_market_cache("k", "d") == {"v": [{"close": 1.0}]}


@pytest.mark.parametrize(
    "text, value", list(NOT_FINITE.items()) + [("-Infinity", "-inf"), ("1e400", "inf")]
)
def test_a_stored_number_that_is_not_finite_makes_the_entry_unreadable(
    markets, data_dir, records, text, value
):
    payload = {"data": [{"名称": "上证指数", "最新价": NUMBER}]}
    stored = day_cache_bytes("k", "d", json_with_number(payload, text))
    write(os.path.join(data_dir, "market", "k_d.json"), stored, "wb")
    write(os.path.join(data_dir, "market_cache", "k_d.json"), stored, "wb")
    assert markets._load_market_cache("k", "d") is None
    reason = f"a number that is not finite: {value}"
    assert [(m, a[0], str(a[1])) for _, m, a in records()] == [
        ("Load market cache %s fail: %s", "k", reason),
        ("Load legacy market cache %s fail: %s", "k", reason),
    ]


def test_a_plain_file_named_market(markets, data_dir, records):
    write(os.path.join(data_dir, "market"), "not a directory")
    write(
        os.path.join(data_dir, "market_cache", "k_d.json"),
        day_cache_bytes("k", "d", {"x": 7}),
        "wb",
    )
    markets._save_market_cache("k", {"x": 1}, "d")
    assert [(m, a[0]) for _, m, a in records("WARNING")] == [
        ("Save market cache %s fail: %s", "k")
    ]
    assert markets._load_market_cache("k", "d") == {"x": 7}
    assert len(records()) == 1


def test_directory_errors_reach_the_caller(markets, monkeypatch, tmp_path, records):
    blocker = tmp_path / "a_file"
    blocker.write_text("x")
    monkeypatch.setattr(markets, "get_data_dir", lambda: str(blocker))
    with pytest.raises(NotADirectoryError, match="a_file/market"):
        markets._save_market_cache("k", {}, "d")
    with pytest.raises(NotADirectoryError, match="a_file/market"):
        markets._load_market_cache("k", "d")
    assert records() == []


# --- payloads -----------------------------------------------------------------


def test_frames_become_record_lists(markets):
    plain = pd.DataFrame(
        {
            "名称": ["上证指数", "深证成指"],
            "代码": ["000001", "399001"],
            "最新价": [2929.18, 9001.5],
        }
    )
    by_date = pd.DataFrame(
        {"level_0": [9, 9], "收盘价": [1.0, 2.0]},
        index=pd.Index(["2024-01-04", "2024-01-05"], name="日期"),
    )
    gaps = pd.DataFrame({"v": [1, 2, 3]}, index=[0, 2, 5])
    other = ["kept", 1]
    source = {
        "data": plain,
        "fetch_time": "2024-01-05 15:30:00",
        "dated": by_date,
        "gaps": gaps,
        "n": None,
        "list": other,
        "empty": pd.DataFrame(),
    }
    out = markets._df_dict_to_json(source)

    assert list(out) == list(source)
    assert out["data"] == [
        {"名称": "上证指数", "代码": "000001", "最新价": 2929.18},
        {"名称": "深证成指", "代码": "399001", "最新价": 9001.5},
    ]
    assert list(out["data"][0]) == ["名称", "代码", "最新价"]
    # level_0 goes first, then the index becomes the leading column.
    assert out["dated"] == [
        {"日期": "2024-01-04", "收盘价": 1.0},
        {"日期": "2024-01-05", "收盘价": 2.0},
    ]
    assert out["gaps"] == [
        {"index": 0, "v": 1},
        {"index": 2, "v": 2},
        {"index": 5, "v": 3},
    ]
    assert out["list"] is other and out["n"] is None and out["empty"] == []
    assert list(by_date.columns) == ["level_0", "收盘价"]  # the input is not changed

    back = markets._json_to_df_dict(json.loads(json.dumps(out, ensure_ascii=False)))
    assert list(back) == list(source)
    pd.testing.assert_frame_equal(back["data"], plain)
    assert list(back["dated"]["日期"]) == [
        "2024-01-04",
        "2024-01-05",
    ]  # dates stay texts
    assert back["empty"].empty and len(back["empty"].columns) == 0
    assert back["fetch_time"] == "2024-01-05 15:30:00" and back["n"] is None


def test_cache_keys_and_logical_day(markets, monkeypatch):
    class LongPortIndexHistoryProvider:
        pass

    assert (
        markets._indices_asof_cache_key(
            "indices_hk_asof", LongPortIndexHistoryProvider()
        )
        == "indices_hk_asof_LongPortIndexHistoryProvider"
    )
    for logical, expected in [
        ("20240105", "2024-01-05"),
        ("2024010", "2024-01-0"),
        ("2024010512", "2024-01-0512"),
        ("", "--"),
    ]:
        monkeypatch.setattr(markets, "get_logical_date", lambda market, v=logical: v)
        assert markets._logical_date_yyyy_mm_dd("cn") == expected
    monkeypatch.setattr(markets, "get_logical_date", lambda market: None)
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        markets._logical_date_yyyy_mm_dd("cn")


# --- staleness after the close ----------------------------------------------------

SH, HK, NY = "Asia/Shanghai", "Asia/Hong_Kong", "America/New_York"
STALENESS = [
    # market, zone of the times, fetched, now, the day answered (default: the
    # market's latest session), the settle time logged when stale
    ("cn", SH, (2024, 1, 5, 14, 30), (2024, 1, 5, 16, 0), None, "16:00"),
    ("CN", SH, (2024, 1, 5, 14, 30), (2024, 1, 5, 21, 0), None, "16:00"),
    ("cn", SH, (2024, 1, 5, 14, 30), (2024, 1, 5, 15, 59, 59, 999999), None, None),
    ("cn", SH, (2024, 1, 5, 16, 0), (2024, 1, 5, 18, 0), None, None),
    # Thursday's session settled since: stale on Friday morning and Saturday.
    ("cn", SH, (2024, 1, 4, 14, 30), (2024, 1, 5, 9, 0), None, "2024-01-04 16:00 CST"),
    ("cn", SH, (2024, 1, 5, 14, 30), (2024, 1, 6, 12, 0), None, "2024-01-05 16:00 CST"),
    # Fetched on Saturday: no session settles on the weekend.
    ("cn", SH, (2024, 1, 6, 12, 0), (2024, 1, 6, 17, 30), None, None),
    ("cn", SH, (2024, 1, 6, 12, 0), (2024, 1, 8, 9, 29), None, None),
    ("hk", HK, (2024, 1, 5, 16, 30), (2024, 1, 5, 17, 0), None, "17:00"),
    ("hk", HK, (2024, 1, 5, 16, 30), (2024, 1, 5, 16, 59, 59), None, None),
    ("hk", HK, (2024, 1, 6, 12, 0), (2024, 1, 7, 17, 30), None, None),
    ("usa", NY, (2026, 12, 14, 10, 0), (2026, 12, 14, 16, 59, 59), None, None),
    ("usa", NY, (2026, 12, 14, 10, 0), (2026, 12, 14, 17, 0), None, "17:00"),
    (
        "usa",
        NY,
        (2026, 12, 14, 16, 59, 59),
        (2026, 12, 15, 9, 0),
        None,
        "2026-12-14 17:00 EST",
    ),
    ("usa", NY, (2026, 12, 14, 17, 0), (2026, 12, 15, 16, 59), None, None),
    ("usa", NY, (2026, 7, 14, 10, 0), (2026, 7, 14, 17, 0), None, "17:00"),
    ("usa", NY, (2026, 12, 19, 10, 0), (2026, 12, 20, 17, 0), None, None),
    # The US part of an overview answers for the A-share day: built at 16:30
    # in China, before New York's session of that day.
    ("usa", NY, (2026, 12, 14, 3, 30), (2026, 12, 14, 17, 0), "20261214", "17:00"),
    (
        "usa",
        NY,
        (2026, 12, 14, 3, 30),
        (2026, 12, 15, 17, 0),
        "20261214",
        "2026-12-14 17:00 EST",
    ),
    # New York has had no session of that day yet (none begins before 09:30).
    ("usa", NY, (2026, 12, 14, 3, 30), (2026, 12, 15, 9, 0), "20261215", None),
    ("global", SH, (2024, 1, 5, 9, 0), (2024, 1, 5, 23, 0), None, None),
]


@pytest.mark.parametrize("market, zone, fetched, now, day, final", STALENESS)
def test_a_payload_is_stale_once_a_session_has_settled_since_its_fetch(
    markets, monkeypatch, host_zone, records, market, zone, fetched, now, day, final
):
    from fixtures.clock import MarketClock, install_market_clock

    install_market_clock(monkeypatch, markets, MarketClock(zone, *now))
    # The fetch time is written in China time, whatever the host's zone.
    fetch_time = (
        datetime(*fetched, tzinfo=ZoneInfo(zone))
        .astimezone(ZoneInfo(SH))
        .strftime("%Y-%m-%d %H:%M:%S")
    )
    cached = {"cn_indices": [], "fetch_time": fetch_time}
    stale = markets._should_refresh_stale_cache(cached, market, day=day)
    assert stale is (final is not None)
    assert records() == (
        []
        if final is None
        else [
            (
                "INFO",
                "检测到盘后定格时间 (%s)，当前缓存获取于 %s，强制刷新以获取最新数据",
                (final, fetch_time),
            )
        ]
    )


@pytest.mark.parametrize(
    "cached, warned",
    [
        ({}, False),
        ({"cn_indices": []}, False),
        ({"fetch_time": "2024-01-05"}, True),
        ({"fetch_time": "2024-01-05 14:30:00.5"}, True),
        ({"fetch_time": 1704436200}, True),
    ],
)
@pytest.mark.parametrize("market", ["cn", "usa"])
def test_staleness_of_unusable_payloads(
    markets, clock, logical_day, records, cached, warned, market
):
    clock.set(2024, 1, 5, 18, 0, 0)
    assert markets._should_refresh_stale_cache(cached, market) is False
    assert [m for _, m, _ in records("WARNING")] == (
        ["检查缓存陈旧度失败: %s"] if warned else []
    )
    assert records("INFO") == []


# --- argument checks ------------------------------------------------------------

ARGUMENTS = [
    ("_save_market_cache", (1, {}), {}, "key", "str"),
    ("_save_market_cache", ("k", {}, 20240105), {}, "date_str", "str"),
    ("_load_market_cache", ("k",), {"date_str": b"20240105"}, "date_str", "str"),
    ("_load_market_cache", (None,), {}, "key", "str"),
    ("_df_dict_to_json", (None,), {}, "df_dict", "dict"),
    ("_json_to_df_dict", ([],), {}, "data", "dict"),
    ("_indices_asof_cache_key", (None, object()), {}, "prefix", "str"),
    ("_logical_date_yyyy_mm_dd", (None,), {}, "market", "str"),
    ("_should_refresh_stale_cache", ([],), {}, "cached_data", "dict"),
    ("_should_refresh_stale_cache", ({"fetch_time": "x"}, None), {}, "market", "str"),
    ("_should_refresh_stale_cache", ({"fetch_time": "x"},), {"day": 1}, "day", "str"),
]


class DictSubclass(dict):
    pass


@pytest.mark.parametrize("name, args, kwargs, param, expected", ARGUMENTS)
def test_argument_types_are_refused_first(
    markets, market_dir, records, name, args, kwargs, param, expected
):
    with pytest.raises(
        TypeError,
        match=rf"^Argument '{param}' has incorrect type \(expected {expected}, got ",
    ):
        getattr(markets, name)(*args, **kwargs)
    assert records() == [] and not os.path.exists(market_dir)


def test_dict_subclasses_are_refused(markets):
    for fn in (
        markets._df_dict_to_json,
        markets._json_to_df_dict,
        markets._should_refresh_stale_cache,
    ):
        with pytest.raises(TypeError, match="expected dict, got DictSubclass"):
            fn(DictSubclass())


# --- entries of an earlier version, and hosts sharing one data directory ------


def earlier_version_save(markets, key, payload, day):
    """What the earlier version wrote: the payload as built, with no mark and
    the fetch time on the host's own clock."""
    payload = dict(payload)
    if "fetch_time" in payload:
        payload["fetch_time"] = markets.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
    markets._save_market_cache(key, markets._df_dict_to_json(payload), day)


def test_payloads_an_earlier_version_wrote_are_built_again(
    markets, moving_market, market_host
):
    from fixtures.sim_sessions import CN9, closes, last_closes

    sessions = moving_market
    thursday, friday = date(2026, 12, 17), date(2026, 12, 18)
    # Friday 10:00: the earlier version stored Thursday's closes under Friday.
    sessions.clock.set("Asia/Shanghai", 2026, 12, 18, 10, 0)
    overview = markets.get_market_overview()
    history = markets.get_index_history()
    assert last_closes(history) == {n: sessions.close(n, thursday) for n in CN9}
    earlier_version_save(markets, "overview_g0_h0_s0", overview, "20261218")
    earlier_version_save(markets, "history_d10_g0", history, "20261218")

    closed = {n: sessions.close(n, friday) for n in CN9}
    # After midnight, on Sunday, and on Monday before the open.
    for moment in [(2026, 12, 19, 0, 30), (2026, 12, 20, 12, 0), (2026, 12, 21, 9, 0)]:
        sessions.clock.set("Asia/Shanghai", *moment)
        assert closes(markets.get_market_overview()["cn_indices"]) == closed
        assert last_closes(markets.get_index_history()) == closed


def test_an_as_of_table_and_a_raw_history_an_earlier_version_wrote_are_built_again(
    markets, moving_market, market_host
):
    from fixtures.sim_sessions import CN9, closes
    from tavik.core import get_data_dir

    sessions = moving_market
    day, before = date(2026, 12, 15), date(2026, 12, 14)
    # 16:05 with the source still on the day before: the earlier version kept
    # its table of the day, and the raw history filed under the day.
    sessions.clock.set("Asia/Shanghai", 2026, 12, 15, 16, 5)
    sessions.lagging.add("cn")
    table = markets.get_cn_indices(as_of_date=day.isoformat())
    assert closes(table) == {n: sessions.close(n, before) for n in CN9}
    earlier_version_save(
        markets,
        "indices_cn_asof_CnIndexHistoryFallbackProvider",
        {"data": table},
        "20261215",
    )
    history = markets.market_registry.cn_history.get_history(256)
    first, last = markets._hist_dict_date_bounds(history)
    name = (
        "tavik_hist_cn_CnIndexHistoryFallbackProvider_d256_ld20261215"
        f"_{first}_{last}_d.parquet"
    )
    markets._hist_dict_to_long_df(history).to_parquet(
        os.path.join(get_data_dir(), "market", name), index=False
    )

    sessions.lagging.clear()
    sessions.clock.set("Asia/Shanghai", 2026, 12, 15, 16, 30)
    closed = {n: sessions.close(n, day) for n in CN9}
    assert closes(markets.get_cn_indices(as_of_date=day.isoformat())) == closed
    assert closes(markets.get_cn_indices()) == closed


def test_hosts_in_different_zones_sharing_one_data_directory_read_each_others_entries(
    markets, moving_market
):
    from fixtures.host_zone import host_in
    from fixtures.sim_sessions import (
        HK2,
        HOLIDAY_WEEK_MOMENTS,
        US3,
        chinese_holiday_week,
        closes,
        last_closes,
    )
    from tavik.core import get_data_dir

    sessions = moving_market
    # A US quote taken by a host in China at 21:00, before the New York open
    # (08:00 there), answered for a host in New York at 17:30 its time, once
    # that day's session has settled: the day's close, not the quote.
    with host_in("Asia/Shanghai"):
        sessions.clock.set("Asia/Shanghai", 2026, 12, 15, 21, 0)
        assert closes(markets.get_global_indices(use_snapshot=True)) == {
            n: sessions.close(n, date(2026, 12, 14)) for n in US3
        }
    # Filed under the session its quotes are of, New York's Monday.
    path = os.path.join(get_data_dir(), "market", "snapshot_global_20261214.json")
    with open(path, encoding="utf-8") as f:
        assert json.load(f)["fetch_time"] == "2026-12-15 21:00:00"
    with host_in("America/New_York"):
        sessions.clock.set("America/New_York", 2026, 12, 15, 17, 30)
        assert closes(markets.get_global_indices(use_snapshot=True)) == {
            n: sessions.close(n, date(2026, 12, 15)) for n in US3
        }

    # Through the holiday week, hosts in UTC and in China take turns.
    chinese_holiday_week(sessions.clock)
    for turn, (moment, hk_day) in enumerate(HOLIDAY_WEEK_MOMENTS):
        with host_in(["UTC", "Asia/Shanghai"][turn % 2]):
            sessions.clock.set("Asia/Hong_Kong", *moment)
            history = markets.get_index_history(5, include_global=True)
            assert last_closes({n: history[n] for n in HK2}) == {
                n: sessions.close(n, hk_day) for n in HK2
            }, moment
            overview = markets.get_market_overview(include_hk=True)
            assert closes(overview["hk_indices"]) == {
                n: sessions.close(n, hk_day) for n in HK2
            }


# --- a whole answer stored for the day stands through days without a session ------


CALLS = {
    # call, the source whose failure would take part of it away
    "overview": (lambda m: m.get_market_overview(), "tdx"),
    "overview with hk and us": (lambda m: m.get_market_overview(True, True), "tdx"),
    "history": (lambda m: m.get_index_history(), "tdx"),
    "history with hk and us": (
        lambda m: m.get_index_history(5, include_global=True),
        "tdx",
    ),
    "hk history": (lambda m: m.get_market_indices(10, "hk"), "longport"),
}
# Stored at the first moment; then China time moments past each market's
# settle time (16:00 China, 17:00 Hong Kong, 17:00 New York = 06:00 China).
WEEKEND = [
    (2026, 12, 19, 12, 0),
    (2026, 12, 19, 16, 30),
    (2026, 12, 19, 17, 30),
    (2026, 12, 20, 6, 30),
    (2026, 12, 20, 17, 30),
    (2026, 12, 21, 6, 30),
    (2026, 12, 21, 9, 29),
]
# The A-share holiday week (Hong Kong trades through it, so only the A-share
# answers stand unchanged).
GOLDEN_WEEK = [
    (2026, 10, 1, 12, 0),
    (2026, 10, 1, 16, 30),
    (2026, 10, 2, 17, 30),
    (2026, 10, 5, 16, 30),
    (2026, 10, 7, 17, 30),
    (2026, 10, 8, 9, 29),
]
STANDING = [(name, "weekend") for name in CALLS] + [
    ("overview", "golden week"),
    ("history", "golden week"),
]


@pytest.mark.parametrize("name, days", STANDING)
def test_an_answer_stored_for_the_day_stands_on_days_without_a_session(
    markets, moving_market, market_host, caplog, logs, name, days
):
    call, down = CALLS[name]
    sessions = moving_market
    moments = WEEKEND
    if days == "golden week":
        chinese_holiday_week(sessions.clock)
        moments = GOLDEN_WEEK
    first, *later = moments
    sessions.clock.set("Asia/Shanghai", *first)
    call(markets)
    asked = sessions.requests()
    stored = plain(call(markets))
    assert asked > 0 and sessions.requests() == asked
    caplog.clear()

    # Asked again with the sources healthy, and with one of them down.
    for moment in later:
        sessions.clock.set("Asia/Shanghai", *moment)
        for outage in (False, True):
            setattr(sessions, f"{down}_down", outage)
            assert plain(call(markets)) == stored, (moment, outage)
    assert sessions.requests() == asked
    assert logs(logging.WARNING) == [] and logs(logging.INFO) == []


INSIDE_A_SESSION = {
    # call, its cache key, the markets it answers for, its closes; the zone
    # of the moments: fetched while the session runs, a moment before it
    # settles, and the next day
    "cn history": (
        lambda m: m.get_index_history(),
        "history_d10_g0",
        ["cn"],
        last_closes,
        "Asia/Shanghai",
        [(2026, 12, 18, 14, 30), (2026, 12, 18, 15, 59), (2026, 12, 19, 12, 0)],
    ),
    "overview with hk": (
        lambda m: m.get_market_overview(include_hk=True),
        "overview_g0_h1_s0",
        ["cn", "hk"],
        lambda overview: closes(overview["hk_indices"]),
        "Asia/Hong_Kong",
        [(2026, 12, 18, 14, 0), (2026, 12, 18, 15, 59), (2026, 12, 19, 10, 0)],
    ),
    "us history": (
        lambda m: m.get_market_indices(10, "usa"),
        "history_musa_d10",
        ["usa"],
        last_closes,
        "America/New_York",
        [(2026, 12, 18, 10, 0), (2026, 12, 18, 16, 59), (2026, 12, 19, 9, 0)],
    ),
}


@pytest.mark.parametrize(
    "call, key, answered, figures, zone, moments",
    INSIDE_A_SESSION.values(),
    ids=list(INSIDE_A_SESSION),
)
def test_a_payload_fetched_inside_a_session_is_rebuilt_once_that_session_has_closed(
    markets, moving_market, market_host, call, key, answered, figures, zone, moments
):
    sessions = moving_market
    fetched, before, after = moments
    # What was asked while the session ran, stored as a central service's
    # answer could have been (the module itself returns it unstored).
    sessions.clock.set(zone, *fetched)
    payload = dict(call(markets))
    payload.setdefault("fetch_time", markets._cache_fetch_time())
    days = {market: markets.get_logical_date(market) for market in answered}
    markets._save_market_cache(
        key,
        markets._df_dict_to_json(markets._mark_cache_payload(payload, days)),
        date_str=markets.get_logical_date(answered[0]),
    )

    sessions.clock.set(zone, *before)
    asked = sessions.requests()
    kept = figures(call(markets))
    assert sessions.requests() == asked

    # Friday's session has closed since: its closes, then kept.
    sessions.clock.set(zone, *after)
    rebuilt = figures(call(markets))
    assert sessions.requests() > asked
    assert rebuilt == {n: sessions.close(n, date(2026, 12, 18)) for n in rebuilt}
    assert rebuilt != kept
    asked = sessions.requests()
    assert figures(call(markets)) == rebuilt and sessions.requests() == asked


# --- damaged and renamed entries ------------------------------------------------

AS_OF = {
    "data": [
        {
            "名称": name,
            "代码": code,
            "最新价": close,
            "涨跌幅": change,
            "日期": "2024-12-12",
        }
        for name, code, close, change in [
            ("上证指数", "000001", 3391.88, 0.83),
            ("深证成指", "399001", 10830.25, 1.01),
            ("创业板指", "399006", 2247.67, 1.34),
        ]
    ],
    "_tavik_cache": {"format": 2, "days": {"cn": "20241212"}},
}
AS_OF_KEY = "indices_cn_asof_TencentIndexHistoryProvider"


def test_a_damaged_entry_is_a_miss_never_other_content(markets, market_dir, records):
    markets._save_market_cache(AS_OF_KEY, AS_OF, "20241212")
    path = os.path.join(market_dir, f"{AS_OF_KEY}_20241212.json")
    with open(path, "rb") as f:
        data = f.read()
    assert markets._load_market_cache(AS_OF_KEY, "20241212") == AS_OF
    served, misses = [], 0
    for label, damaged in cuts_and_flips(data, seed="day cache"):
        put(path, damaged)
        got = markets._load_market_cache(AS_OF_KEY, "20241212")
        if got is None:
            misses += 1
        elif got != AS_OF:
            served.append(label)
    assert served == []
    assert misses > len(data)


def cut_at(data, where):
    """`data` cut at `where`: a byte offset, or the offset of a text in it
    (with a number of bytes past that text's start)."""
    if isinstance(where, int):
        return data[:where]
    text, past = where
    return data[: data.index(text) + past]


@pytest.mark.parametrize(
    "where",
    [
        0,
        1,
        (b'"data"', 20),  # inside the payload
        (b'"_tavik_cache"', 0),  # before the mark
        (b'"checksum"', 3),
        (b"tavik-keyed-sha256:", 7),  # inside the checksum's tag
        (b"tavik-keyed-sha256:", 19),  # after the tag, before its digits
        (b"tavik-keyed-sha256:", 19 + 63),  # before its last digit
        -1,  # the closing brace
    ],
    ids=str,
)
def test_a_cut_entry_is_named_damaged_and_removed(
    markets, market_dir, records, caplog, where
):
    markets._save_market_cache(AS_OF_KEY, AS_OF, "20241212")
    path = os.path.join(market_dir, f"{AS_OF_KEY}_20241212.json")
    with open(path, "rb") as f:
        data = f.read()
    put(path, cut_at(data, where))
    caplog.set_level(logging.DEBUG, logger="tavik.markets")
    assert markets._load_market_cache(AS_OF_KEY, "20241212") is None
    ((level, msg, args),) = records()
    assert (level, msg, args[0]) == (
        "WARNING",
        "Load market cache %s fail: %s",
        AS_OF_KEY,
    )
    assert os.listdir(market_dir) == []


@pytest.mark.parametrize(
    "entry",
    [
        {"data": AS_OF["data"]},  # written before entries had a mark
        AS_OF,  # format 2, no checksum
        AS_OF["data"],  # a value other than a payload
    ],
    ids=["no mark", "format 2", "a list"],
)
def test_an_entry_an_earlier_version_wrote_is_a_quiet_miss(
    markets, market_dir, records, caplog, entry
):
    os.makedirs(market_dir)
    path = os.path.join(market_dir, f"{AS_OF_KEY}_20241212.json")
    put(path, json.dumps(entry, ensure_ascii=False, indent=2).encode())
    caplog.set_level(logging.DEBUG, logger="tavik.markets")
    assert markets._load_market_cache(AS_OF_KEY, "20241212") is None
    assert records() == [("DEBUG", "%s: 缓存由旧版本写入，重新获取", (AS_OF_KEY,))]
    # This version's mark without its checksum was never written: damage.
    this_version = marked({"data": AS_OF["data"]}, cn="20241212")
    put(path, json.dumps(this_version, ensure_ascii=False, indent=2).encode())
    caplog.clear()
    assert markets._load_market_cache(AS_OF_KEY, "20241212") is None
    assert [line[:2] for line in records()] == [
        ("WARNING", "Load market cache %s fail: %s")
    ]


@pytest.mark.parametrize(
    "key, day",
    [
        # Another day's table, another market's, another provider's, and the
        # same provider's table of another window.
        (AS_OF_KEY, "20241213"),
        ("indices_hk_asof_TencentIndexHistoryProvider", "20241212"),
        ("indices_cn_asof_SinaIndexHistoryProvider", "20241212"),
    ],
)
def test_an_entry_renamed_in_under_another_key_is_a_miss(
    markets, market_dir, records, key, day
):
    markets._save_market_cache(AS_OF_KEY, AS_OF, "20241212")
    os.rename(
        os.path.join(market_dir, f"{AS_OF_KEY}_20241212.json"),
        os.path.join(market_dir, f"{key}_{day}.json"),
    )
    assert markets._load_market_cache(key, day) is None
    ((level, msg, args),) = records()
    assert (level, msg, args[0]) == ("WARNING", "Load market cache %s fail: %s", key)
    assert "stored under another name" in str(args[1])
    assert os.listdir(market_dir) == []


def test_an_entry_larger_than_any_written_is_a_miss_unread(
    markets, market_dir, records
):
    # 64 MiB and a byte: a sparse file, as a huge one stands at the path.
    markets._save_market_cache(AS_OF_KEY, AS_OF, "20241212")
    path = os.path.join(market_dir, f"{AS_OF_KEY}_20241212.json")
    os.truncate(path, (64 << 20) + 1)
    assert markets._load_market_cache(AS_OF_KEY, "20241212") is None
    ((level, msg, args),) = records()
    assert (level, msg) == ("WARNING", "Load market cache %s fail: %s")
    assert str(args[1]) == (
        f"the file holds {(64 << 20) + 1} bytes, more than the {64 << 20} a file "
        "of its kind may hold"
    )
    assert os.listdir(market_dir) == []
    # Nor is such an entry written.
    markets._save_market_cache("k", {"v": "x" * (64 << 20)}, "d")
    ((_, msg, args),) = records()[1:]
    assert msg == "Save market cache %s fail: %s"
    assert str(args[1]).endswith(
        f"bytes, more than the {64 << 20} a day-cache file may hold"
    )
    assert not os.path.exists(os.path.join(market_dir, "k_d.json"))
