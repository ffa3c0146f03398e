"""download_and_save_indices_to_yaml writes one index's codes grouped by
exchange, every string single-quoted."""

import json
import logging
import os
import pathlib

import pytest
import yaml
from fixtures.constituent_fakes import ResultSet
from fixtures.foreign import refused
from fixtures.script import run_script


@pytest.fixture
def listing(markets, monkeypatch):
    """get_share_indices_list answering a scripted list, recording its calls."""
    calls = []

    def set_list(codes):
        monkeypatch.setattr(
            markets,
            "get_share_indices_list",
            lambda indices: calls.append(indices) or list(codes),
        )
        return calls

    return set_list


def test_shanghai_and_shenzhen(markets, listing, tmp_path, root_logs):
    codes = ["sz.000001", "sh.600519", "sz.300750", "sh.600000", "bj.830799"]
    calls = listing(codes)

    assert (
        markets.download_and_save_indices_to_yaml(
            markets.ShareIndices.CSI300, str(tmp_path)
        )
        is None
    )

    path = tmp_path / "csi300.yaml"
    assert path.read_text(encoding="utf-8") == (
        "'sh':\n- '600519'\n- '600000'\n'sz':\n- '000001'\n- '300750'\n"
    )
    assert yaml.safe_load(path.read_text(encoding="utf-8")) == {
        "sh": ["600519", "600000"],
        "sz": ["000001", "300750"],
    }
    assert os.stat(path).st_mode & 0o777 == 0o600
    assert calls == [markets.ShareIndices.CSI300]
    assert root_logs() == [
        "下载 沪深300 成分股列表，共 5 只股票",
        f"股票列表: {codes}",
        f"已保存 沪深300 成分股到 {tmp_path}/csi300.yaml",
    ]
    # The quoting representer stays on the function's own dumper.
    assert yaml.safe_dump("600519") == "'600519'\n"
    assert yaml.safe_dump("abc") == "abc\n...\n"


def test_stock_connect_and_dotted_codes(markets, listing, tmp_path):
    listing(["hk.00700", "hk.09988", "sh.x.600036"])
    markets.download_and_save_indices_to_yaml(
        indices=markets.ShareIndices.HKG, output_dir=str(tmp_path)
    )
    assert (tmp_path / "hkg.yaml").read_text(encoding="utf-8") == (
        "'hk':\n- '00700'\n- '09988'\n'sh':\n- '600036'\n"
    )


def test_no_known_prefix_writes_an_empty_mapping(markets, listing, tmp_path, root_logs):
    listing(["SH.600000", "600519"])
    markets.download_and_save_indices_to_yaml(markets.ShareIndices.SZ50, str(tmp_path))
    assert (tmp_path / "sz50.yaml").read_text(encoding="utf-8") == "{}\n"
    assert os.stat(tmp_path / "sz50.yaml").st_mode & 0o777 == 0o600
    assert root_logs()[-1].startswith("已保存 上证50 成分股到 ")


def test_second_call_replaces_the_file(markets, listing, tmp_path):
    listing(["sh.600000", "sh.600519"])
    markets.download_and_save_indices_to_yaml(
        markets.ShareIndices.STAR50, str(tmp_path)
    )
    listing(["sh.688981"])
    markets.download_and_save_indices_to_yaml(
        markets.ShareIndices.STAR50, str(tmp_path)
    )
    assert (tmp_path / "star50.yaml").read_text(
        encoding="utf-8"
    ) == "'sh':\n- '688981'\n"


def test_output_dir_must_be_text(markets, listing, tmp_path):
    calls = listing(["sh.600000"])
    with pytest.raises(TypeError, match="output_dir"):
        markets.download_and_save_indices_to_yaml(
            markets.ShareIndices.SZ50, pathlib.Path(tmp_path)
        )
    assert calls == []


def test_failures_reach_the_caller(markets, listing, tmp_path, root_logs):
    listing(["sh.600000"])
    missing = str(tmp_path / "missing")
    with pytest.raises(FileNotFoundError, match="missing/"):
        markets.download_and_save_indices_to_yaml(markets.ShareIndices.SZ50, missing)
    assert len(root_logs()) == 2 and not os.path.exists(missing)


def test_unsupported_member_from_the_dispatch(markets, tmp_path, root_logs):
    with pytest.raises(ValueError, match="^不支持的指数类型: SZ50$"):
        markets.download_and_save_indices_to_yaml("SZ50", str(tmp_path))
    assert root_logs() == [] and os.listdir(tmp_path) == []


@pytest.mark.parametrize("kind", ["other user", "fifo", "link"])
def test_what_another_user_left_at_the_path_is_left_as_it_is(
    markets, listing, tmp_path, plant, caplog, root_logs, kind
):
    # In a shared folder another user's file could not be replaced anyway:
    # the call ends without writing, and says so.
    listing(["sh.600000"])
    path = tmp_path / "csi300.yaml"
    plant(path, kind, content="'sh':\n- '600519'\n")
    before = os.lstat(path)
    assert (
        markets.download_and_save_indices_to_yaml(
            markets.ShareIndices.CSI300, str(tmp_path)
        )
        is None
    )
    after = os.lstat(path)
    assert (after.st_ino, after.st_mode, after.st_uid) == (
        before.st_ino,
        before.st_mode,
        before.st_uid,
    )
    assert root_logs(logging.ERROR) == [f"未写入 {path}: 该处不是本用户的普通文件"]
    assert refused(path, kind) in [r.getMessage() for r in caplog.records]


def test_a_good_export_survives_a_failed_one(
    markets, tmp_cache, fake_bs, tmp_path, root_logs
):
    rows = [
        ["2024-06-03", "sh.600000", "浦发银行"],
        ["2024-06-03", "sz.000001", "平安银行"],
    ]
    fake_bs.results["query_hs300_stocks"] = ResultSet(rows)
    markets.download_and_save_indices_to_yaml(
        markets.ShareIndices.CSI300, str(tmp_path)
    )
    path = tmp_path / "csi300.yaml"
    good = path.read_text(encoding="utf-8")
    assert good == "'sh':\n- '600000'\n'sz':\n- '000001'\n"

    # The cached list is removed to pick up a rebalance; baostock refuses the
    # query before any row, then cuts the next one short.
    os.remove(tmp_cache.baostock("csi300"))
    before = len(root_logs())
    fake_bs.results["query_hs300_stocks"] = ResultSet(rows, error_code="10004011")
    markets.download_and_save_indices_to_yaml(
        markets.ShareIndices.CSI300, str(tmp_path)
    )
    assert path.read_text(encoding="utf-8") == good
    assert root_logs()[before:] == [
        "下载 沪深300 成分股列表，共 0 只股票",
        "股票列表: []",
        f"未能获取 沪深300 成分股列表，未写入 {path}",
    ]
    assert root_logs(logging.ERROR) == [f"未能获取 沪深300 成分股列表，未写入 {path}"]

    fake_bs.results["query_hs300_stocks"] = ResultSet(rows, fail_after=1)
    with pytest.raises(ConnectionError):
        markets.download_and_save_indices_to_yaml(
            markets.ShareIndices.CSI300, str(tmp_path)
        )
    assert path.read_text(encoding="utf-8") == good
    assert not any(m.startswith("已保存") for m in root_logs()[before:])

    # Healthy again: the whole list is downloaded and exported.
    fake_bs.results["query_hs300_stocks"] = ResultSet(rows[:1])
    markets.download_and_save_indices_to_yaml(
        markets.ShareIndices.CSI300, str(tmp_path)
    )
    assert path.read_text(encoding="utf-8") == "'sh':\n- '600000'\n"
    assert root_logs()[-1] == f"已保存 沪深300 成分股到 {path}"


def test_records_reach_the_root_logger_without_configuring_it(tmp_cache, tmp_path):
    # An application that has configured no logging: the records of the list
    # download and of the export reach the root logger, which gets no handler
    # from them (pytest's own handlers would hide that, hence a process of its
    # own).
    code = """
        import json, logging, sys, types
        import pandas as pd
        root = logging.getLogger()
        root.setLevel(logging.DEBUG)
        seen = []
        root.addFilter(lambda record: seen.append(record.getMessage()) or True)

        import tavik.markets as m
        m._CONSTITUENT_CACHE_DIR = sys.argv[2]
        ak = types.ModuleType("akshare")
        # No known code column: the second one is taken, with a warning.
        ak.index_stock_cons = lambda symbol: pd.DataFrame(
            {"序号": [1, 2], "证券": ["688981", "688041"]}
        )
        sys.modules["akshare"] = ak
        assert root.handlers == []
        m.download_and_save_indices_to_yaml(m.ShareIndices.STAR50, sys.argv[1])
        print(json.dumps([repr(root.handlers), seen]))
        """
    proc = run_script(code, str(tmp_path), tmp_cache.directory)
    assert proc.returncode == 0, proc.stderr
    handlers, seen = json.loads(proc.stdout.strip().splitlines()[-1])
    assert handlers == "[]"
    starts = [
        "未找到预期的列名，使用第一列: 证券",
        "共处理 2 个股票代码",
        "前10个股票代码：",
        "下载 ",
        "股票列表: ",
        "已保存 ",
    ]
    assert len(seen) == len(starts), seen
    assert all(m.startswith(s) for m, s in zip(seen, starts, strict=True)), seen
