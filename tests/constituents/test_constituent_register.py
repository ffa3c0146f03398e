"""The constituent cache files every list keeps in /tmp (a folder of each
test's own here): codes written and read as text, a cache that cannot give a
whole list downloaded again and rewritten, and a source answer with a missing
or malformed code refused rather than listed or stored."""

import logging
import os

import numpy as np
import pandas as pd
import pytest
import yaml
from fixtures.constituent_fakes import ResultSet, cons_table, hk_table, store_cache
from fixtures.damage import cuts_and_flips, put


class BaostockRows(dict):
    """baostock's answers to every query: the rows of `codes`, a fresh result
    set at each query."""

    def __init__(self, codes):
        super().__init__()
        self.codes = codes

    def __getitem__(self, query):
        return ResultSet([["2024-06-03", code, "名称"] for code in self.codes])


# Per list: its member, its cache file, how its source is made to answer the
# codes given, and the codes listed for ["600000", "688981"] (or the Stock
# Connect codes ["00700", "09988"]).
LISTS = {
    "baostock": (
        "SZ50",
        lambda cache: cache.baostock("sz50"),
        lambda ak, bs, codes: setattr(bs, "results", BaostockRows(codes)),
        ["sh.600000", "sh.688981"],
    ),
    "akshare": (
        "STAR50",
        lambda cache: cache.akshare("star50"),
        lambda ak, bs, codes: ak.tables.update({"000688": cons_table(codes)}),
        ["600000", "688981"],
    ),
    "Stock Connect": (
        "HKG",
        lambda cache: cache.akshare("hkg"),
        lambda ak, bs, codes: setattr(ak, "hk_tables", [hk_table(codes)]),
        ["00700", "09988"],
    ),
}
LISTED = {
    "baostock": ["sh.600000", "sh.688981"],
    "akshare": ["sh.600000", "sh.688981"],
    "Stock Connect": ["hk.00700", "hk.09988"],
}


def downloads(fake_ak, fake_bs):
    return len(fake_ak.calls) + len([c for c in fake_bs.calls if c[0] != "login"])


# A whole cache file of each list, as its source's table is written.
WHOLE = {
    "baostock": "code\nsh.600519\nsh.601318\n",
    "akshare": "品种代码,品种名称,纳入日期\n688001,华兴源创,2020-01-01\n688002,睿创微纳,2020-01-01\n",
    "Stock Connect": "序号,代码,名称\n1,00700,腾讯控股\n2,09988,阿里巴巴\n",
}

# What a cache file may hold that gives no whole list, each stored with a
# digest file that states it: nothing, bytes that are no UTF-8 text, its
# header line alone, rows without its code column, a code cell left empty, a
# code of another form or exchange than the index's.
DAMAGED = {
    "baostock": {
        "empty": b"",
        "garbage": b"\xff\xfe\x00\x81 not text \x80",
        "header only": b"code\n",
        "no code column": b"symbol\nsh.600519\n",
        "a missing code": b'code\nsh.600519\n""\nsh.601318\n',
        "a Shenzhen code": b"code\nsh.600519\nsz.000001\n",
        "a code spelt otherwise": b"code\nsh.600519\nSH601318\n",
    },
    "akshare": {
        "empty": b"",
        "garbage": b"\xff\xfe\x00\x81 not text \x80",
        "header only": "品种代码,品种名称,纳入日期\n".encode(),
        "no code column": "证券简称,纳入日期\n中芯国际,2020-01-01\n".encode(),
        "a missing code": "品种代码,品种名称\n688001,华兴源创\n,中芯国际\n".encode(),
        "a Shenzhen code": "品种代码,品种名称\n688001,华兴源创\n000001,平安银行\n".encode(),
        "five digits": "品种代码,品种名称\n688001,华兴源创\n68800,睿创微纳\n".encode(),
    },
    "Stock Connect": {
        "empty": b"",
        "garbage": b"\xff\xfe\x00\x81 not text \x80",
        "header only": "序号,代码,名称\n".encode(),
        "no code column": "名称\n腾讯控股\n".encode(),
        "a missing code": "序号,代码,名称\n1,00700,腾讯控股\n2,,阿里巴巴\n".encode(),
        "an A-share code": "序号,代码,名称\n1,00700,腾讯控股\n2,600519,茅台\n".encode(),
    },
}

# A whole file stored with a digest file that does not state it: a bit of
# the file flipped since, a count of codes other than the file's, or the
# digest of another index's list.
MISSTATED = {
    "a bit flipped": lambda whole: {
        "content": whole[:-3] + "X" + whole[-2:],
        "digested": whole,
    },
    "more codes stated": lambda whole: {"content": whole, "rows": 3},
    "another index's file": lambda whole: {"content": whole, "member": "CSI500"},
}


@pytest.mark.parametrize(
    "source, damage",
    [(source, damage) for source, cases in DAMAGED.items() for damage in cases]
    + [(source, damage) for source in DAMAGED for damage in MISSTATED],
)
def test_a_cache_that_cannot_give_a_list_is_downloaded_again_and_rewritten(
    markets, tmp_cache, fake_ak, fake_bs, caplog, source, damage
):
    member, path_of, answer, codes = LISTS[source]
    path = path_of(tmp_cache)
    stored = {"content": DAMAGED[source].get(damage), "member": member}
    if damage in MISSTATED:
        stored.update(MISSTATED[damage](WHOLE[source]))
    source_name = "baostock" if source == "baostock" else "akshare"
    store_cache(path, source=source_name, **stored)
    answer(fake_ak, fake_bs, codes)
    indices = markets.ShareIndices[member]
    caplog.set_level(logging.WARNING)

    assert markets.get_share_indices_list(indices) == LISTED[source]
    (warning,) = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert warning.name == "root"
    assert warning.getMessage().startswith(f"成分股缓存文件 {path} 不可用 (")
    assert warning.getMessage().endswith(")，重新下载")
    # Rewritten: the next call reads the list back from the file.
    assert markets.get_share_indices_list(indices) == LISTED[source]
    assert downloads(fake_ak, fake_bs) == 1


def test_codes_are_written_and_read_back_as_text(markets, tmp_cache, fake_ak, tmp_path):
    # akshare's codes of a Shenzhen index: zeros in front, which a number loses.
    fake_ak.tables["399673"] = cons_table(["000001", "300750"])
    indices = markets.ShareIndices.SZEXT50
    listed = ["sz.000001", "sz.300750"]
    assert markets.get_share_indices_list(indices) == listed
    with open(tmp_cache.akshare("szext50"), encoding="utf-8") as f:
        assert f.read().splitlines()[1:] == [
            "000001,名称0,2020-01-01",
            "300750,名称1,2020-01-01",
        ]
    assert markets.get_share_indices_list(indices) == listed
    markets.download_and_save_indices_to_yaml(indices, str(tmp_path))
    assert yaml.safe_load((tmp_path / "szext50.yaml").read_text(encoding="utf-8")) == {
        "sz": ["000001", "300750"]
    }
    assert fake_ak.calls == [("index_stock_cons", "399673")]


# A code the source left out or gave in a form no code has (what a number
# column becomes once one of its cells is missing).
MISSING = {
    "None": None,
    "NaN": np.nan,
    "pandas' NA": pd.NA,
    "an empty text": "",
    "a float": 688001.0,
    "a blank": "  ",
}


@pytest.mark.parametrize(
    "source, missing",
    [
        (source, missing)
        for source in LISTS
        for missing, code in MISSING.items()
        # baostock's rows are texts
        if source != "baostock" or isinstance(code, str)
    ],
)
def test_an_answer_with_a_missing_code_is_refused_and_never_stored(
    markets, tmp_cache, fake_ak, fake_bs, tmp_path, source, missing
):
    member, path_of, answer, codes = LISTS[source]
    answer(fake_ak, fake_bs, [codes[0], MISSING[missing], codes[1]])
    indices = markets.ShareIndices[member]
    # The code as the answer's column holds it (pandas 3 holds a None or NA
    # among texts as NaN).
    package = "baostock" if source == "baostock" else "akshare"
    message = f"^{package}成分股列表不完整，第 2 个代码缺失或无效: "
    with pytest.raises(ValueError, match=message):
        markets.get_share_indices_list(indices)
    # The YAML export passes the refusal on and writes nothing.
    with pytest.raises(ValueError, match=message):
        markets.download_and_save_indices_to_yaml(indices, str(tmp_path))
    assert list(tmp_path.glob("*.yaml")) == []
    assert not os.path.exists(path_of(tmp_cache))

    # Once the source answers whole, the list is stored and exported as real codes.
    answer(fake_ak, fake_bs, codes)
    markets.download_and_save_indices_to_yaml(indices, str(tmp_path))
    assert markets.get_share_indices_list(indices) == LISTED[source]
    exported = yaml.safe_load(
        (tmp_path / f"{member.lower()}.yaml").read_text(encoding="utf-8")
    )
    assert (
        exported
        == {
            "baostock": {"sh": ["600000", "688981"]},
            "akshare": {"sh": ["600000", "688981"]},
            "Stock Connect": {"hk": ["00700", "09988"]},
        }[source]
    )
    assert downloads(fake_ak, fake_bs) == 3


# Per list kind: a member, and two versions of its list.
SWEPT = {
    "baostock": ("CSI300", ["sh.600000", "sz.000001", "sh.688981"], ["sz.300750"]),
    "akshare": ("STAR50", ["688001", "688002", "688003"], ["688981"]),
    "Stock Connect": ("HKG", ["00700", "09988", "00005"], ["00001"]),
}


def answer_with(source, member, fake_ak, fake_bs, codes):
    """The source of `member`'s list answers `codes`; with None, it fails."""
    if source == "baostock":
        fake_bs.login_code = "0" if codes is not None else "10001001"
        fake_bs.results = BaostockRows(codes)
    elif source == "akshare":
        fake_ak.tables = {} if codes is None else {symbol_of(member): cons_table(codes)}
    else:
        fake_ak.hk_tables = [
            ConnectionError("down") if codes is None else hk_table(codes)
        ]


def listed_of(source, codes):
    """The list answered for a source's `codes`."""
    from tavik import markets

    return codes if source == "baostock" else markets._add_stock_prefix(codes)


def symbol_of(member):
    from tavik import markets

    return markets.INDICES_CONFIG[markets.ShareIndices[member]][1]


@pytest.mark.parametrize("source", list(SWEPT))
def test_a_damaged_cache_or_digest_file_is_a_miss_never_another_list(
    markets, tmp_cache, fake_ak, fake_bs, source
):
    member, stored, _ = SWEPT[source]
    indices = markets.ShareIndices[member]
    answer_with(source, member, fake_ak, fake_bs, stored)
    listed = markets.get_share_indices_list(indices)
    path = (tmp_cache.baostock if source == "baostock" else tmp_cache.akshare)(
        member.lower()
    )
    files = {}
    for name in (path, path + ".digest"):
        with open(name, "rb") as f:
            files[name] = f.read()
    # Each damage met once: the source fails, so that a miss leaves the
    # files as they are.
    answer_with(source, member, fake_ak, fake_bs, None)
    served, misses = [], 0
    for damaged_name, data in files.items():
        for label, damaged in cuts_and_flips(data, seed=damaged_name, flips=400):
            for name, content in files.items():
                put(name, damaged if name == damaged_name else content)
            try:
                got = markets.get_share_indices_list(indices)
            except (ConnectionError, KeyError):
                misses += 1
                continue
            if got != listed:
                served.append((os.path.basename(damaged_name), label, got))
    assert served == []
    assert misses > sum(map(len, files.values()))


@pytest.mark.parametrize(
    "source, member, renamed_as",
    [
        ("baostock", "CSI300", "CSI500"),
        ("akshare", "STAR50", "STAR"),
        ("Stock Connect", "HKG", "STAR50"),
    ],
)
def test_a_cache_renamed_in_under_another_list_is_a_miss(
    markets, tmp_cache, fake_ak, fake_bs, caplog, source, member, renamed_as
):
    _, stored, _ = SWEPT[source]
    answer_with(source, member, fake_ak, fake_bs, stored)
    markets.get_share_indices_list(markets.ShareIndices[member])
    in_cache = tmp_cache.baostock if source == "baostock" else tmp_cache.akshare
    for suffix in ("", ".digest"):
        os.rename(
            in_cache(member.lower()) + suffix, in_cache(renamed_as.lower()) + suffix
        )
    renamed_source = "baostock" if renamed_as.startswith("CSI") else "akshare"
    answer_with(renamed_source, renamed_as, fake_ak, fake_bs, SWEPT[renamed_source][2])
    caplog.set_level(logging.WARNING)
    got = markets.get_share_indices_list(markets.ShareIndices[renamed_as])
    assert got == listed_of(renamed_source, SWEPT[renamed_source][2])
    [warning] = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warning == (
        f"成分股缓存文件 {in_cache(renamed_as.lower())} 不可用 (与摘要不符)，重新下载"
    )


def test_a_cache_larger_than_any_written_is_a_miss_unread(
    markets, tmp_cache, fake_ak, fake_bs, caplog
):
    answer_with("akshare", "STAR50", fake_ak, fake_bs, ["688001"])
    markets.get_share_indices_list(markets.ShareIndices.STAR50)
    path = tmp_cache.akshare("star50")
    os.truncate(path, (4 << 20) + 1)  # sparse: as a huge file stands there
    caplog.set_level(logging.WARNING)
    assert markets.get_share_indices_list(markets.ShareIndices.STAR50) == ["sh.688001"]
    [warning] = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warning == (
        f"成分股缓存文件 {path} 不可用 (ValueError: the file holds {(4 << 20) + 1} "
        f"bytes, more than the {4 << 20} a file of its kind may hold)，重新下载"
    )
    assert os.path.getsize(path) < 1000 and len(fake_ak.calls) == 2


@pytest.mark.parametrize(
    "source, member, answer, refused",
    [
        # Five digits, which the prefixing would take for a Hong Kong code.
        ("akshare", "STAR50", ["688002", "68801"], "'68801'"),
        ("akshare", "STAR50", ["688001", "000001"], "'000001'"),  # Shenzhen's
        ("akshare", "SZEXT", ["300750", "600000"], "'600000'"),  # Shanghai's
        ("akshare", "SZSMALL", ["000001", "830799"], "'830799'"),  # no sh.830799
        ("baostock", "SZ50", ["sh.600000", "sz.000001"], "'sz.000001'"),
        ("baostock", "CSI300", ["sh.600000", "sz.600000"], "'sz.600000'"),
        ("baostock", "CSI300", ["sh.600000", "SH600519"], "'SH600519'"),
    ],
)
def test_an_answer_with_a_code_of_another_form_or_exchange_is_refused_and_never_stored(
    markets, tmp_cache, fake_ak, fake_bs, tmp_path, source, member, answer, refused
):
    answer_with(source, member, fake_ak, fake_bs, answer)
    indices = markets.ShareIndices[member]
    message = f"^{source}成分股列表不完整，第 2 个代码缺失或无效: {refused}$"
    with pytest.raises(ValueError, match=message):
        markets.get_share_indices_list(indices)
    with pytest.raises(ValueError, match=message):
        markets.download_and_save_indices_to_yaml(indices, str(tmp_path))
    assert os.listdir(tmp_cache.directory) == [] and os.listdir(tmp_path) == [
        "constituent-cache"
    ]


# A cache folder this user may not write: one with no write permission (root
# writes there all the same), and a path through a regular file, which no user
# can make a file under.
UNWRITABLE = {
    "a read-only folder": pytest.param(
        "read-only",
        marks=pytest.mark.skipif(
            os.geteuid() == 0, reason="root writes in a read-only folder"
        ),
    ),
    "a path through a file": "through a file",
}


@pytest.mark.parametrize("folder", list(UNWRITABLE.values()), ids=list(UNWRITABLE))
@pytest.mark.parametrize("source", list(LISTS))
def test_a_cache_that_cannot_be_written_costs_only_the_cache(
    markets, tmp_cache, fake_ak, fake_bs, caplog, monkeypatch, tmp_path, source, folder
):
    member, path_of, answer, codes = LISTS[source]
    if folder == "read-only":
        os.chmod(tmp_cache.directory, 0o555)
    else:
        (tmp_path / "a-file").write_text("")
        monkeypatch.setattr(
            markets, "_CONSTITUENT_CACHE_DIR", str(tmp_path / "a-file" / "cache")
        )
    answer(fake_ak, fake_bs, codes)
    indices = markets.ShareIndices[member]
    caplog.set_level(logging.WARNING)
    path = path_of(type(tmp_cache)(markets._CONSTITUENT_CACHE_DIR))
    for calls in (1, 2):
        caplog.clear()
        assert markets.get_share_indices_list(indices) == LISTED[source]
        assert downloads(fake_ak, fake_bs) == calls
        [warning] = [r for r in caplog.records if r.levelno >= logging.WARNING]
        assert warning.name == "root"
        assert warning.getMessage().startswith(f"成分股缓存文件 {path} 未能写入 (")
        assert warning.getMessage().endswith(")，本次列表不缓存")
    os.chmod(tmp_cache.directory, 0o755)
    assert os.listdir(tmp_cache.directory) == []


# Codes a cache file may hold, each judged in one pass over the column as the
# code reader reads it: in the spelling that reading gives back, of an
# exchange that lists its digits and the index's members.
CACHED_CODES = {
    "baostock": (
        "CSI300",
        [
            *("sh.600000", "sz.000001", "sz.300750", "bj.430047", "bj.920001"),
            *("sh.300750", "sz.600000", "sh.830799", "sh.920001", "bj.000001"),
            *("SH.600000", "sh600000", "600000.SH", " sh.600000", "sh.600000 "),
            *("sh.60000", "sh.6000000", "sh.６00000", "sh.60000a", "sh.", "sh.000300"),
        ],
    ),
    "akshare": (
        "SZSMALL",
        [
            *("600000", "000001", "300750", "688001", "399001", "830799", "920001"),
            *("430047", "60000", "6000000", "６00000", " 600000", "60000a"),
        ],
    ),
}


def reads_as_listed(markets, source, code):
    """Whether the code reader reads `code` (prefixed, for akshare's six
    digits) back as written; the indices here list all three exchanges."""
    import re

    if source == "akshare":
        if not re.fullmatch("[0-9]{6}", code):
            return False
        code = markets._add_stock_prefix([code])[0]
    try:
        exchange, digits = markets._cn_security_code(code)
    except ValueError:
        return False
    return code == f"{exchange}.{digits}"


@pytest.mark.parametrize(
    "source, code",
    [(source, code) for source, (_, codes) in CACHED_CODES.items() for code in codes],
)
def test_a_cached_code_is_judged_as_the_code_reader_reads_it(
    markets, tmp_cache, fake_ak, fake_bs, source, code
):
    member, _ = CACHED_CODES[source]
    indices = markets.ShareIndices[member]
    if source == "baostock":
        path, content = tmp_cache.baostock(member.lower()), f"code\nsh.601318\n{code}\n"
        fake_bs.results = BaostockRows(["sh.600519"])
    else:
        path = tmp_cache.akshare(member.lower())
        content = f"品种代码,品种名称\n601318,中国平安\n{code},名称\n"
        fake_ak.tables[symbol_of(member)] = cons_table(["600519"])
    store_cache(path, content, member, source)
    served = markets.get_share_indices_list(indices)
    if reads_as_listed(markets, source, code):
        assert served == listed_of(
            source, ["sh.601318" if source == "baostock" else "601318", code]
        )
        assert downloads(fake_ak, fake_bs) == 0
    else:
        assert served == listed_of(
            source, ["sh.600519" if source == "baostock" else "600519"]
        )
