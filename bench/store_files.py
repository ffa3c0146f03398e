"""The module's stored files as this version writes them, for benchmarks that
put them in place themselves (the tests' own writer of them)."""

import os
import sys

sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests")
)
from fixtures.cache_marks import raw_history_bytes

MARK = "_tavik_cache"


def write_raw_history(long, f):
    """Writes the long history table `long` to the binary file `f` as the raw
    index history store does: marked with this version's format, a checksum
    on every page and one of the whole file."""
    f.write(raw_history_bytes(long))
