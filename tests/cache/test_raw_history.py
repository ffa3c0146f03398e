"""The raw index history store (Parquet files of what a history provider
returned, one per tag, provider class, window and the market's logical day)
and the long history table it stores."""

import logging
import os
import signal
import stat
import sys
from typing import ClassVar

import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pytest
from fixtures import file_race
from fixtures.cache_marks import DIGEST_TAG, FORMAT, keyed_digest, raw_history_bytes
from fixtures.date_forms import MIXED_DAYS, mixed_dates
from fixtures.file_race import removed_by_another_process_at
from fixtures.foreign import refused
from fixtures.script import run_script, time_out_of

KEY = "tavik_hist_cn_CnIndexHistoryFallbackProvider_d300_ld20240105"
NAME = KEY + "_d.parquet"


def bars(days, close=3000.0):
    return pd.DataFrame(
        {
            "日期": days,
            "开盘": [close] * len(days),
            "收盘价": [close + i for i in range(len(days))],
            "涨跌幅%": [0.1] * len(days),
        }
    )


def history():
    return {
        "上证指数": bars(["2024-01-03", "2024-01-04", "2024-01-05"]),
        "深证成指": bars(
            ["2023-12-28", "2024-01-03", "2024-01-04", "2024-01-05"], close=9000.0
        ),
    }


class CnIndexHistoryFallbackProvider:
    def __init__(self, result):
        self.result = result
        self.calls = []

    def get_history(self, days=10):
        self.calls.append(days)
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


def untouchable():
    """A provider of the store's class that must not be asked."""
    return CnIndexHistoryFallbackProvider(AssertionError("the provider was asked"))


@pytest.fixture
def store(markets, clock, logical_day, caplog):
    caplog.set_level(logging.INFO, logger="tavik.markets")
    # Saturday evening: Friday's sessions (the logical day's) have settled in
    # every market, whatever the host's zone.
    clock.set(2024, 1, 6, 20, 0, 0)

    def fetch(provider, days=300, **kwargs):
        kwargs.setdefault("cache_tag", "cn")
        return markets._load_or_fetch_raw_index_history(provider, days, **kwargs)

    fetch.logs = lambda: [
        (r.levelname, r.msg, r.args)
        for r in caplog.records
        if r.name == "tavik.markets"
    ]
    return fetch


def write_table(path, table, key=KEY, **earlier):
    """A stored table of `key`, as this version writes it, or as an earlier
    one did (the `mark` and `checksum` of raw_history_bytes)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if path.endswith(".parquet"):
        write_bytes(path, raw_history_bytes(table, key, **earlier))
    else:
        table.to_csv(path, index=False, encoding="utf-8")


def write_bytes(path, data=b"this is no parquet file"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


# --- fetch, store, read ----------------------------------------------------------


@pytest.mark.parametrize("tag", ["cn", "hk", "global"])
def test_fetch_once_then_read_from_the_store(
    markets, store, market_dir, logical_day, tag
):
    hist = history()
    provider = CnIndexHistoryFallbackProvider(hist)
    assert store(provider, 300.0, cache_tag=tag) is hist
    assert provider.calls == [300] and type(provider.calls[0]) is int

    # Every tag is keyed by its own market's logical day.
    name = f"tavik_hist_{tag}_CnIndexHistoryFallbackProvider_d300_ld20240105_d.parquet"
    assert os.listdir(market_dir) == [name]
    assert stat.S_IMODE(os.stat(os.path.join(market_dir, name)).st_mode) == 0o600

    again = store(provider, 300, cache_tag=tag)
    assert provider.calls == [300]
    assert list(again) == ["上证指数", "深证成指"]
    for display_name, frame in again.items():
        expected = hist[display_name].assign(
            日期=pd.to_datetime(hist[display_name]["日期"])
        )
        pd.testing.assert_frame_equal(frame, expected)
        # The store's format mark stays the store's.
        assert frame.attrs == hist[display_name].attrs == {}
    market = {"cn": "cn", "hk": "hk", "global": "usa"}[tag]
    assert logical_day == [market, market]
    assert store.logs() == []


def test_refresh_asks_again_and_replaces_the_file(store, market_dir):
    store(CnIndexHistoryFallbackProvider(history()))
    newer = {"上证指数": bars(["2024-01-03", "2024-01-04", "2024-01-05"], close=1.0)}
    provider = CnIndexHistoryFallbackProvider(newer)
    assert store(provider, refresh_cache=True) is newer
    assert provider.calls == [300]
    assert os.listdir(market_dir) == [NAME]

    read = store(untouchable())
    assert list(read) == ["上证指数"] and list(read["上证指数"]["收盘价"]) == [
        1.0,
        2.0,
        3.0,
    ]


def test_a_corrupt_own_file_is_removed_and_fetched_again(store, market_dir):
    corrupt = os.path.join(market_dir, NAME)
    write_bytes(corrupt)
    # The fetch fails: the damaged file is gone all the same.
    with pytest.raises(RuntimeError, match="history source down"):
        store(CnIndexHistoryFallbackProvider(RuntimeError("history source down")))
    assert os.listdir(market_dir) == []
    write_bytes(corrupt)
    provider = CnIndexHistoryFallbackProvider(history())
    assert store(provider) is provider.result
    assert provider.calls == [300]
    assert os.listdir(market_dir) == [NAME]
    assert [(level, msg, args[0]) for level, msg, args in store.logs()] == [
        (
            "WARNING",
            "hist_raw read failed for %s: %s. Removing corrupted cache for auto-healing.",
            corrupt,
        )
    ] * 2


def damaged_versions(data):
    """The stored bytes cut short at every thirteenth length, with each
    512-byte sector zeroed in turn, with every byte of the footer (the schema
    with the column names and types, the row counts, the pandas metadata and
    the mark, which no page checksum covers) inverted in turn, and with one
    bit flipped at every eleventh byte before it."""
    for end in range(0, len(data), 13):
        yield f"cut at {end}", data[:end]
    for at in range(0, len(data), 512):
        end = min(at + 512, len(data))
        yield f"sector at {at}", data[:at] + bytes(end - at) + data[end:]
    footer = len(data) - 8 - int.from_bytes(data[-8:-4], "little")
    for at in range(footer, len(data)):
        yield (
            f"byte inverted at {at}",
            data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1 :],
        )
    for at in range(0, footer, 11):
        yield f"bit flipped at {at}", data[:at] + bytes([data[at] ^ 1]) + data[at + 1 :]


def test_a_damaged_sector_or_byte_is_a_miss_never_other_content(store, market_dir):
    store(CnIndexHistoryFallbackProvider(history()))
    path = os.path.join(market_dir, NAME)
    with open(path, "rb") as f:
        data = f.read()
    good = store(untouchable())
    served = []
    for label, damaged in damaged_versions(data):
        with open(path, "wb") as f:
            f.write(damaged)
        # The stored content, or a miss that asks the provider: never other
        # content, never an error.
        try:
            got = store(CnIndexHistoryFallbackProvider(LookupError("a miss")))
        except LookupError:
            continue
        if list(got) != list(good) or not all(got[n].equals(good[n]) for n in good):
            served.append(label)
    assert served == []


@pytest.mark.parametrize(
    "tag, written_day",
    [("hk", "20240105"), ("cn", "20240104")],
    ids=["Hong Kong's history", "the day before's"],
)
def test_a_file_renamed_in_under_another_key_is_a_miss(
    markets, store, market_dir, monkeypatch, tag, written_day
):
    # Hong Kong's history, or the A-share history of the day before, renamed
    # in as today's A-share history: whole files, of another key.
    monkeypatch.setattr(markets, "get_logical_date", lambda market="cn": written_day)
    hk = {"恒生指数": bars(["2024-01-03", "2024-01-04", "2024-01-05"], close=16000.0)}
    store(
        CnIndexHistoryFallbackProvider(hk if tag == "hk" else history()), cache_tag=tag
    )
    (name,) = os.listdir(market_dir)
    os.rename(os.path.join(market_dir, name), os.path.join(market_dir, NAME))
    monkeypatch.setattr(markets, "get_logical_date", lambda market="cn": "20240105")

    provider = CnIndexHistoryFallbackProvider(history())
    assert store(provider) is provider.result
    assert provider.calls == [300]
    [(_, msg, args)] = [entry for entry in store.logs() if entry[0] == "WARNING"]
    assert msg.startswith("hist_raw read failed for %s: %s.")
    assert "stored under another key" in str(args[1])
    assert list(store(untouchable())) == ["上证指数", "深证成指"]


def test_a_file_larger_than_any_written_is_a_miss_unread(store, market_dir):
    store(CnIndexHistoryFallbackProvider(history()))
    path = os.path.join(market_dir, NAME)
    os.truncate(path, (64 << 20) + 1)  # sparse: as a huge file stands there
    provider = CnIndexHistoryFallbackProvider(history())
    assert store(provider) is provider.result
    [(level, msg, args)] = store.logs()
    assert (level, msg[:20]) == ("WARNING", "hist_raw read failed")
    assert str(args[1]) == (
        f"the file holds {(64 << 20) + 1} bytes, more than the {64 << 20} a file "
        "of its kind may hold"
    )
    assert os.path.getsize(path) < 1 << 20  # replaced by the fetch


# Ten processes that import the module, then ten rounds of their work.
@time_out_of(2)
def test_healing_readers_remove_only_the_damaged_file_while_others_write(
    markets, monkeypatch, tmp_path
):
    # Each round: a damaged file in place, which 8 processes judge damaged
    # (their own fetch fails); one heals, 2 others each write a good version,
    # where a freed inode number would pass to it, and then the 7 heal.
    store = file_race.RawHistory(markets, None, monkeypatch.setattr)
    rounds = file_race.heal_rounds(store, tmp_path, rounds=10)
    for seen in rounds:
        assert seen["outcome"] in ("a", "b"), rounds
        assert seen["removed"] == [seen["damaged"]] and seen["moved"] == 1, rounds


@pytest.mark.parametrize(
    ("read", "exit_status"),
    [
        ("file_race.RawHistory(markets, None, setattr).read()", 0),
        # pyarrow reading through a Python file: the abort shows that the
        # preloaded library brings the release that late.
        (
            "len(pq.read_table(open(file_race.RawHistory(markets, None, setattr).path, 'rb')))",
            -signal.SIGABRT,
        ),
    ],
    ids=["the store", "pyarrow through a Python file"],
)
def test_a_process_that_read_the_store_exits_however_late_pyarrow_releases_the_read(
    markets, monkeypatch, read, exit_status
):
    # pyarrow's threads release what a read held after its result is handed
    # over; the preloaded library holds each release of a Python object on
    # such a thread until the interpreter exits, as a loaded machine can.
    file_race.RawHistory(markets, None, monkeypatch.setattr).write("a")
    # Preloaded by its name from the build's folder: the loader splits
    # LD_PRELOAD at spaces, which the checkout's path may hold.
    build = os.path.dirname(os.path.dirname(markets.__file__))
    preload = "late_python_releases.so"
    # Whether pyarrow's thread still holds the Python file when the result is
    # handed over is up to the scheduler: the control that must abort is given
    # a few tries to meet that moment; the store's read must exit cleanly on
    # every one.
    for _ in range(1 if exit_status == 0 else 5):
        proc = run_script(
            f"""
            import sys
            sys.path.insert(0, sys.argv[1])
            import pyarrow.parquet as pq
            from fixtures import file_race
            from tavik import markets
            print({read})
            """,
            os.path.dirname(os.path.dirname(__file__)),
            env={
                "LD_PRELOAD": " ".join(
                    filter(None, [os.environ.get("LD_PRELOAD"), preload])
                ),
                "LD_LIBRARY_PATH": os.pathsep.join(
                    filter(None, [build, os.environ.get("LD_LIBRARY_PATH")])
                ),
            },
        )
        if proc.returncode == exit_status:
            break
    assert proc.returncode == exit_status, proc.stderr
    if exit_status == 0:
        assert proc.stdout == "a\n"


@pytest.mark.parametrize(
    "where",
    [
        "indices/" + NAME,
        "market_cache/" + NAME,
        NAME,
        "market/older/" + NAME,
        "market/" + KEY + "_2023-12-28_2024-01-05_d.parquet",
        "market/" + KEY + "_d.csv",
    ],
)
def test_only_the_file_of_the_key_s_own_name_is_read(markets, store, data_dir, where):
    # Good marked tables elsewhere or under other names: never looked at.
    elsewhere = os.path.join(data_dir, where)
    write_table(
        elsewhere, markets._hist_dict_to_long_df({"other": bars(["2024-01-05"])})
    )
    provider = CnIndexHistoryFallbackProvider(history())
    assert store(provider) is provider.result
    assert provider.calls == [300] and store.logs() == []
    assert list(store(untouchable())) == ["上证指数", "深证成指"]


@pytest.mark.parametrize("kind", ["fifo", "other user", "link"])
def test_a_planted_file_is_a_miss_and_never_removed(
    markets, store, market_dir, plant, kind
):
    os.makedirs(market_dir)
    path = os.path.join(market_dir, NAME)
    plant(path, kind)
    before = os.lstat(path)
    with pytest.raises(RuntimeError, match="down"):
        store(CnIndexHistoryFallbackProvider(RuntimeError("down")))
    after = os.lstat(path)
    assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)
    assert [msg % args for _, msg, args in store.logs()] == [refused(path, kind)]


def test_a_data_directory_named_with_glob_characters_reads_back_what_it_wrote(
    markets, store, monkeypatch, tmp_path
):
    monkeypatch.setenv("TAVIK_DATA_DIR", str(tmp_path / "data [2024]"))
    provider = CnIndexHistoryFallbackProvider(history())
    store(provider)
    assert list(store(provider)) == ["上证指数", "深证成指"]
    assert provider.calls == [300]
    assert os.listdir(tmp_path / "data [2024]" / "market") == [NAME]


def test_the_ranged_lookup_is_asked_when_the_store_has_nothing(
    markets, store, monkeypatch, market_dir
):
    from tavik import core

    asked = []
    target = os.path.join(market_dir, "from_the_ranged_lookup.parquet")

    def find_cached_file_containing_range(*args):
        asked.append(args)
        return target

    monkeypatch.setattr(
        markets, "find_cached_file_containing_range", find_cached_file_containing_range
    )
    write_table(target, markets._hist_dict_to_long_df(history()))
    assert list(store(untouchable())) == ["上证指数", "深证成指"]
    # The window reaches days_fetch + 90 days back from today.
    assert asked == [(KEY, "2022-12-12", "2024-01-06", core.Period.DAILY)]

    # Its unreadable file is reported and left in place, even in the store's directory.
    write_bytes(target)
    provider = CnIndexHistoryFallbackProvider(history())
    assert store(provider) is provider.result
    assert os.path.isfile(target) and provider.calls == [300]


def test_a_file_removed_while_being_found_is_fetched(
    markets, store, market_dir, monkeypatch
):
    stored = os.path.join(market_dir, NAME)
    write_table(stored, markets._hist_dict_to_long_df(history()))
    removed_by_another_process_at(monkeypatch, "lexists", stored)
    provider = CnIndexHistoryFallbackProvider(history())
    assert store(provider) is provider.result
    assert provider.calls == [300] and store.logs() == []
    assert os.listdir(market_dir) == [NAME]


def test_a_failed_removal_is_logged(markets, store, market_dir, monkeypatch):
    corrupt = os.path.join(market_dir, NAME)
    write_bytes(corrupt)

    def rename(source, target):
        raise PermissionError(13, "Permission denied", source)

    monkeypatch.setattr(os, "rename", rename)
    provider = CnIndexHistoryFallbackProvider(history())
    assert store(provider) is provider.result
    levels = [(level, msg, args[0]) for level, msg, args in store.logs()]
    assert levels == [
        (
            "WARNING",
            "hist_raw read failed for %s: %s. Removing corrupted cache for auto-healing.",
            corrupt,
        ),
        ("ERROR", "Failed to remove corrupted cache file %s: %s", corrupt),
    ]
    assert isinstance(store.logs()[1][2][1], PermissionError)


@pytest.mark.parametrize(
    "table",
    [
        pd.DataFrame({"_tavik_index_name": pd.Series([], dtype=str)}),
        pd.DataFrame({"日期": ["2024-01-05"], "收盘价": [1.0]}),
    ],
)
def test_a_stored_file_without_usable_rows_answers_empty(store, market_dir, table):
    write_table(os.path.join(market_dir, NAME), table)
    assert store(untouchable()) == {}


@pytest.mark.parametrize(
    "earlier",
    [{"mark": False}, {"mark": {"format": FORMAT}}, {"checksum": False}],
    ids=["no mark", "no page checksums", "no whole-file checksum"],
)
def test_a_file_of_an_earlier_version_is_fetched_again_once(
    markets, store, market_dir, earlier
):
    # Written without this version's mark (or without checksums on its
    # pages or of the whole file), holding the bars up to the day before the
    # one it is filed under: never trusted.
    path = os.path.join(market_dir, NAME)
    lagging = {n: f[f["日期"] < "2024-01-05"] for n, f in history().items()}
    write_table(path, markets._hist_dict_to_long_df(lagging), **earlier)

    provider = CnIndexHistoryFallbackProvider(history())
    assert store(provider) is provider.result
    read = store(provider)
    assert provider.calls == [300]
    assert [f["日期"].max() for f in read.values()] == [pd.Timestamp("2024-01-05")] * 2


@pytest.mark.parametrize("result", [None, {}])
def test_nothing_from_the_provider_writes_nothing(store, market_dir, result):
    out = store(CnIndexHistoryFallbackProvider(result))
    assert out == {} and out is not result
    assert not os.path.exists(market_dir)


def test_unusable_frames_are_returned_unstored(store, market_dir):
    result = {"上证指数": None, "深证成指": pd.DataFrame()}
    assert store(CnIndexHistoryFallbackProvider(result)) is result
    assert not os.path.exists(market_dir)


@pytest.mark.parametrize("dates", ["text", "timestamps"])
def test_the_stored_file_is_a_checksummed_parquet_file_any_reader_reads(
    markets, store, market_dir, dates
):
    # 600 bars of two indices: more rows than pyarrow converts on one thread.
    days = pd.bdate_range(end="2024-01-05", periods=600)
    if dates == "text":
        days = days.strftime("%Y-%m-%d")
    hist = {
        name: bars(list(days), close)
        for name, close in [("上证指数", 3000.0), ("深证成指", 9000.0)]
    }
    store(CnIndexHistoryFallbackProvider(hist))
    (name,) = os.listdir(market_dir)

    table = markets._hist_dict_to_long_df(hist)
    path = os.path.join(market_dir, name)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    # The digest of the whole file and of its key, taken with its own digits
    # as zeros.
    at = data.rindex(DIGEST_TAG) + len(DIGEST_TAG)
    digest = bytes(data[at : at + 64]).decode()
    assert digest == keyed_digest(
        ["raw index history", name[: -len("_d.parquet")]], data, at
    )
    # A Parquet file like any other, whoever reads it, its pages checksummed.
    pq.read_table(path, page_checksum_verification=True)
    read = pd.read_parquet(path)
    assert read.attrs.pop("_tavik_cache")["format"] == FORMAT
    pd.testing.assert_frame_equal(read, table)


def test_a_failed_write_still_answers_the_fetch(store, market_dir):
    result = {
        "上证指数": pd.DataFrame(
            {"日期": ["2024-01-05", "2024-01-04"], "备注": [1, "text"]}
        )
    }
    assert store(CnIndexHistoryFallbackProvider(result)) is result
    ((level, msg, args),) = store.logs()
    assert (level, msg) == ("WARNING", "hist_raw Parquet save %s: %s")
    assert args[0] == os.path.join(market_dir, NAME)


def test_a_write_leaves_no_name_of_its_temporary_file_interned(
    markets, store, market_dir, monkeypatch
):
    # Every write goes through a temporary file of a name of its own. A name
    # that reached pathlib (to_parquet makes a Path of a path it is given)
    # would stay interned for the life of the process: about 140 bytes a
    # write, never freed (bench/write_bench.py measures what writes keep).
    names = []
    real_replace = os.replace

    def replace(source, target):
        names.append(os.fspath(source))
        real_replace(source, target)

    monkeypatch.setattr(os, "replace", replace)
    for _ in range(3):
        store(CnIndexHistoryFallbackProvider(history()), refresh_cache=True)
    assert len(set(names)) == 3

    def interned(text):
        fresh = "".join(list(text))  # a str object of its own
        return sys.intern(fresh) is not fresh

    parts = [part for name in names for part in (name, os.path.basename(name))]
    assert [part for part in parts if interned(part)] == []


@pytest.mark.parametrize(
    "result, error",
    [
        (RuntimeError("history source down"), RuntimeError),
        (["not", "a", "dict"], TypeError),
        ({"上证指数": pd.DataFrame({"日期": ["not a date"]})}, ValueError),
    ],
)
def test_provider_failures_reach_the_caller(store, market_dir, result, error):
    with pytest.raises(error) as info:
        store(CnIndexHistoryFallbackProvider(result))
    if isinstance(result, Exception):
        assert info.value is result
    if error is TypeError:
        assert "Argument 'hist'" in str(info.value)
    assert store.logs() == []
    assert not os.path.exists(market_dir)


def test_store_arguments(markets, store):
    provider = CnIndexHistoryFallbackProvider({})
    fn = markets._load_or_fetch_raw_index_history
    with pytest.raises(
        TypeError,
        match=r"^Argument 'days_fetch' has incorrect type \(expected int, got str\)",
    ):
        fn(provider, "300", cache_tag="cn")
    with pytest.raises(
        TypeError,
        match=r"^Argument 'cache_tag' has incorrect type \(expected str, got NoneType\)",
    ):
        fn(provider, 300, cache_tag=None)
    with pytest.raises(
        TypeError, match=r"missing 1 required keyword-only argument: 'cache_tag'$"
    ):
        fn(provider, 300)
    with pytest.raises(
        TypeError, match="takes 2 positional arguments but 3 were given"
    ):
        fn(provider, 300, "cn")
    with pytest.raises(TypeError, match="Argument 'symbol'"):
        markets._find_hist_raw_csv_by_symbol(None)
    assert provider.calls == []
    assert (
        fn(hist_provider=provider, days_fetch=True, cache_tag="cn", refresh_cache=1)
        == {}
    )
    assert provider.calls == [1]


def test_date_bounds(markets, clock):
    hist = {
        "a": bars(["2024-01-03", "2023-12-29"]),
        "none": None,
        "empty": pd.DataFrame(),
        "no dates": pd.DataFrame({"收盘价": [1.0]}, index=[0]),
        "b": bars(["2024-01-08"]),
    }
    assert markets._hist_dict_date_bounds(hist) == ("2023-12-29", "2024-01-08")
    clock.set(2024, 2, 29, 8, 0, 0)
    assert markets._hist_dict_date_bounds({"no dates": hist["no dates"]}) == (
        "2024-02-29",
        "2024-02-29",
    )
    with pytest.raises(TypeError, match="Argument 'hist'"):
        markets._hist_dict_date_bounds([])


# --- long history table -------------------------------------------------------------


def test_long_table_round_trip(markets):
    hist = {
        "上证指数": bars(["2024-01-04", "2024-01-05"]),
        "skipped": None,
        "深证成指": pd.DataFrame(
            {"日期": ["2024-01-05"], "收盘价": [9000.0], "成交额": [1.5e11]}, index=[7]
        ),
        "empty": pd.DataFrame(),
        1: bars(["2024-01-05"]),
    }
    long = markets._hist_dict_to_long_df(hist)
    assert list(long.columns) == [
        "_tavik_index_name",
        "日期",
        "开盘",
        "收盘价",
        "涨跌幅%",
        "成交额",
    ]
    assert list(long["_tavik_index_name"]) == ["上证指数", "上证指数", "深证成指", 1]
    assert list(long.index) == [0, 1, 2, 3]
    assert "_tavik_index_name" not in hist["上证指数"].columns  # inputs are copied

    back = markets._long_df_to_hist_dict(long)
    assert list(back) == ["上证指数", "深证成指", "1"]
    sh = back["上证指数"]
    assert list(sh.columns) == ["日期", "开盘", "收盘价", "涨跌幅%", "成交额"]
    assert list(sh["日期"]) == list(pd.to_datetime(["2024-01-04", "2024-01-05"]))
    assert sh["成交额"].isna().all()
    sz = back["深证成指"]
    assert (
        list(sz.index) == [0]
        and np.isnan(sz.loc[0, "开盘"])
        and sz.loc[0, "成交额"] == 1.5e11
    )


def test_dates_of_mixed_forms_are_each_read(markets):
    values, moments = mixed_dates(MIXED_DAYS)
    hist = {"上证指数": bars(values)}
    assert markets._hist_dict_date_bounds(hist) == ("2024-01-02", "2024-01-05")
    back = markets._long_df_to_hist_dict(markets._hist_dict_to_long_df(hist))
    assert list(back["上证指数"]["日期"]) == moments


@pytest.mark.parametrize(
    "table, expected",
    [
        (pd.DataFrame(), {}),
        (
            pd.DataFrame(
                {
                    "_tavik_index_name": pd.Series([], dtype=object),
                    "日期": pd.Series([], dtype=object),
                }
            ),
            {},
        ),
        (pd.DataFrame({"日期": ["2024-01-05"]}), {}),
    ],
)
def test_long_table_without_tagged_rows(markets, table, expected):
    assert markets._long_df_to_hist_dict(table) == expected


def test_long_table_edges(markets):
    for nothing in ({}, {"a": None, "b": pd.DataFrame()}):
        long = markets._hist_dict_to_long_df(nothing)
        assert long.empty and len(long.columns) == 0
    no_dates = markets._long_df_to_hist_dict(
        pd.DataFrame({"_tavik_index_name": ["x"], "day": ["2024-01-05"]})
    )
    assert no_dates["x"]["day"].tolist() == ["2024-01-05"]
    with pytest.raises(ValueError, match="cannot insert _tavik_index_name"):
        markets._hist_dict_to_long_df({"a": pd.DataFrame({"_tavik_index_name": [1]})})
    with pytest.raises(AttributeError, match="'list' object has no attribute 'empty'"):
        markets._hist_dict_to_long_df({"a": [1, 2]})

    class Sub(dict):
        pass

    for bad in (None, Sub()):
        with pytest.raises(TypeError, match="Argument 'hist' has incorrect type"):
            markets._hist_dict_to_long_df(bad)


class TaggedLookalike:
    """Not a DataFrame, but passes the emptiness and column tests; its groups
    are whatever the test gives."""

    empty = False
    columns: ClassVar[list] = ["_tavik_index_name"]

    def __init__(self, groups):
        self.groups = groups

    def groupby(self, *args, **kwargs):
        return iter(self.groups)


@pytest.mark.parametrize(
    "groups, error, text",
    [
        ([1], TypeError, "cannot unpack non-iterable int object"),
        ([("x",)], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        ([("x", None, None)], ValueError, r"too many values to unpack \(expected 2\)"),
    ],
)
def test_long_table_split_refuses_groups_that_are_no_pairs(
    markets, groups, error, text
):
    with pytest.raises(error, match=text):
        markets._long_df_to_hist_dict(TaggedLookalike(groups))
