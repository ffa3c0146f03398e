"""The module's stored files as this version writes them, for benchmarks that
put them in place themselves."""

import json

import pyarrow as pa
import pyarrow.parquet as pq

MARK = "_tavik_cache"


def write_raw_history(long, f):
    """Marks the long history table `long` as the raw index history store
    does (format, checksummed pages, columns, among its attrs) and writes it
    to the binary file `f` as the store does: the attrs kept in the Parquet
    metadata, a checksum on every page."""
    long.attrs[MARK] = {
        "format": 2,
        "page_checksums": True,
        "columns": list(long.columns),
    }
    table = pa.Table.from_pandas(long, preserve_index=False, nthreads=1)
    meta = dict(table.schema.metadata)
    meta["PANDAS_ATTRS"] = json.dumps(long.attrs)
    pq.write_table(
        table.replace_schema_metadata(meta),
        f,
        compression="snappy",
        write_page_checksum=True,
    )
