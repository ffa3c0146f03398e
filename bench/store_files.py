"""The module's stored files as this version writes them, for benchmarks that
put them in place themselves (the tests' own writer of them)."""

import os
import sys

sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests")
)
from fixtures.cache_marks import day_cache_bytes, marked, raw_history_bytes


def write_raw_history(long, key, f):
    """Writes the long history table `long` to the binary file `f` as the raw
    index history store does under `key` (its file's name without
    "_d.parquet"): marked with this version's format, a checksum on every page
    and the keyed digest of the whole file and its key."""
    f.write(raw_history_bytes(long, key))


def write_day_cache(key, day, payload, days, f):
    """Writes `payload` to the binary file `f` as the day cache does under
    `key` and `day` (its file's name <key>_<day>.json): marked with this
    version's format and the markets' days `days`, its mark ending with the
    keyed digest of the file, the key and the day."""
    f.write(day_cache_bytes(key, day, marked(payload, **days)))
