"""A constituent list read back from its cache file:
`get_share_indices_list_by_akshare(ShareIndices.SZMS)` on a cache of 2,300
Shanghai codes (the SSE Composite's size), against the leanest plain pandas
code that gives the same list from the same file: `read_csv` of the code
column alone, as objects (the texts as written: pandas 3's text dtype costs
a fifth more) and with no NA parsing, each code prefixed with its exchange as
the lists are ("sz." below 400000, else "sh.").

The module does more for the same answer: it opens the file and its digest
file, checks the keyed digest of the file's bytes, and judges every code
(six ASCII digits, of an exchange that lists them and the index's members)
in one pass before it prefixes them. The cache is written once by the module
itself, from a faked akshare; both sides then read it from the page cache.
Before timing the two are checked to give the same list. The sides alternate;
the ratio is the median of the pair ratios.

    PYTHONPATH=build:standins .venv/bin/python bench/constituents_cache_bench.py
    ... bench/constituents_cache_bench.py --smoke   # 50 codes, the check, no timing
"""

import os
import sys
import tempfile
import types

sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests")
)
from fixtures.scratch import isolate

isolate(tempfile.mkdtemp(prefix="tavik-bench-"))

import pandas as pd
from timing import interleaved

from tavik import markets

COLUMN = "品种代码"
GOAL = 1.05


def shanghai_codes(n):
    """`n` codes of Shanghai's main board and, one in four, its STAR Market."""
    return [
        f"{688000 + i // 4:06d}" if i % 4 == 3 else f"{600000 + i:06d}"
        for i in range(n)
    ]


def cached_list(directory, n):
    """The SZMS list's cache file of `n` codes, as the module writes it after
    a download (akshare's table: code, name, inclusion day)."""
    codes = shanghai_codes(n)
    table = pd.DataFrame(
        {
            COLUMN: codes,
            "品种名称": [f"名称{i}" for i in range(n)],
            "纳入日期": ["2020-01-01"] * n,
        }
    )
    akshare = types.ModuleType("akshare")
    akshare.index_stock_cons = lambda symbol: table.copy()
    sys.modules["akshare"] = akshare
    markets._CONSTITUENT_CACHE_DIR = directory
    markets.get_share_indices_list_by_akshare(markets.ShareIndices.SZMS)
    # From here on, a download would fail: every read is a read of the cache.
    del akshare.index_stock_cons
    return os.path.join(directory, "szms_components_ak.csv")


def lean_read(path):
    codes = pd.read_csv(path, usecols=[COLUMN], dtype=object, na_filter=False)[COLUMN]
    return [("sz." if code < "400000" else "sh.") + code for code in codes.tolist()]


def main(argv):
    smoke = "--smoke" in argv
    n = 50 if smoke else 2300
    with tempfile.TemporaryDirectory(prefix="constituents-bench-") as directory:
        path = cached_list(directory, n)

        def ours():
            return markets.get_share_indices_list_by_akshare(markets.ShareIndices.SZMS)

        def plain():
            return lean_read(path)

        got = ours()
        assert got == plain() and len(got) == n, "the module and the lean read differ"
        if smoke:
            print(
                f"constituent cache read: {n} codes, same list (smoke run, not timed)"
            )
            return 0
        module, lean, ratio = interleaved(ours, plain, number=20, pairs=21)
        print(
            f"constituent cache read, {n} codes: tavik {module * 1e3:.2f} ms, "
            f"lean read_csv {lean * 1e3:.2f} ms, ratio {ratio:.2f} (goal: at most {GOAL})"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
