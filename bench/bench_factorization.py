"""factorize_arrow against pyarrow.compute.dictionary_encode (nulls encoded),
pandas.factorize and polars (categorical cast, physical codes), on columns
with 5% nulls (and high-cardinality columns without nulls). Rows: TRAKELO_BENCH_ROWS (default 10,000,000). Run it on one
and on two cores (`python3 bench/run.py factorization --cores 0 0,1`, `-k "int64 1M"`
for some cases only): peers share the process and the CPUs.

`python bench/bench_factorization.py memory` prints the peak memory of each
of our calls (in a fresh process per case) against the budget of twice the
column's size plus the outputs."""

import os
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

ROWS = int(os.environ.get("TRAKELO_BENCH_ROWS", 10_000_000))


def make_columns(n=ROWS):
    rng = np.random.default_rng(42)
    nulls = rng.random(n) < 0.05
    ids = rng.integers(-(2**62), 2**62, 1000)
    words = np.array([f"user-{i:06d}-{'x' * (i % 9)}" for i in range(1000)], dtype=object)
    many = np.array([f"id{i:09d}" for i in rng.permutation(1_000_000)], dtype=object)
    ids_1m = rng.integers(-(2**62), 2**62, 1_000_000)
    all_distinct = np.array([f"id{i:09d}" for i in rng.permutation(n)], dtype=object)
    return {
        "int64 1k distinct": pa.array(ids[rng.integers(0, 1000, n)], mask=nulls),
        "int64 all distinct wide": pa.array(rng.permutation(n).astype(np.int64) * 1_000_000_007 - 2**61, mask=nulls),
        "float64 1k distinct": pa.array(rng.normal(size=1000)[rng.integers(0, 1000, n)], mask=nulls),
        "utf8 1k distinct": pa.array(words[rng.integers(0, 1000, n)], pa.string(), mask=nulls),
        "utf8 1M distinct": pa.array(many[rng.integers(0, 1_000_000, n)], pa.string(), mask=nulls),
        # High cardinality: 1M values repeated, and every row distinct.
        "int64 1M distinct": pa.array(ids_1m[rng.integers(0, 1_000_000, n)], mask=nulls),
        "float64 1M distinct": pa.array(rng.normal(size=1_000_000)[rng.integers(0, 1_000_000, n)], mask=nulls),
        "float64 all distinct": pa.array(rng.normal(size=n), mask=nulls),
        "utf8 all distinct": pa.array(all_distinct, pa.string(), mask=nulls),
        "utf8 1M distinct, no nulls": pa.array(many[rng.integers(0, 1_000_000, n)], pa.string()),
        "utf8 all distinct, no nulls": pa.array(all_distinct, pa.string()),
        # Numeric columns without nulls; a permutation of 0..n-1 spans a small
        # range, so it takes the direct-address table rather than hashing.
        "int64 1M distinct, no nulls": pa.array(ids_1m[rng.integers(0, 1_000_000, n)]),
        "int64 all distinct dense": pa.array(rng.permutation(n).astype(np.int64), mask=nulls),
        "int64 all distinct dense, no nulls": pa.array(rng.permutation(n).astype(np.int64)),
        "float64 1M distinct, no nulls": pa.array(rng.normal(size=1_000_000)[rng.integers(0, 1_000_000, n)]),
        "float64 all distinct, no nulls": pa.array(rng.normal(size=n)),
    }


def arrow_sorted_codes(arr):
    enc = pc.dictionary_encode(arr, null_encoding="encode")
    order = pc.array_sort_indices(enc.dictionary, null_placement="at_end")
    rank = np.empty(len(order), dtype=np.int32)
    rank[order.to_numpy()] = np.arange(len(order), dtype=np.int32)
    return pc.take(pa.array(rank), enc.indices)


def cases():
    import pandas as pd

    import trakelo._core as core

    try:
        import polars as pl
    except ImportError:
        pl = None
    for name, arr in make_columns().items():
        series = arr.to_pandas()
        for sort in (False, True):
            peers = {"pandas": (lambda s=series, so=sort: pd.factorize(s, sort=so))}
            if sort:
                peers["pyarrow"] = lambda a=arr: arrow_sorted_codes(a)
            else:
                peers["pyarrow"] = lambda a=arr: pc.dictionary_encode(a, null_encoding="encode")
            if pl is not None and pa.types.is_string(arr.type) and not sort:
                ps = pl.from_arrow(arr)
                peers["polars"] = lambda s=ps: s.cast(pl.Categorical).to_physical()
            yield (f"{name}, sort={sort}", (lambda a=arr, so=sort: core.factorize_arrow(a, so)), peers)


MEMORY_CODE = """
import sys
sys.path.insert(0, {here!r})
import bench_factorization as b
import pyarrow as pa, trakelo._core as core
arr = b.make_columns()[{name!r}]
def rss(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
core.factorize_arrow(pa.array(list(range(200_000))))  # start the pool
before = rss("VmRSS:")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
codes, first = core.factorize_arrow(arr, {sort})
peak = rss("VmHWM:") - before
column = sum(buf.size for buf in arr.buffers() if buf is not None)
outputs = 4 * len(arr) + 8 * len(pa.array(first))
print(f"{{peak / 1e6:9.1f}} MB peak extra; budget {{(2 * column + outputs) / 1e6:9.1f}} MB "
      f"(column {{column / 1e6:.1f}} MB, outputs {{outputs / 1e6:.1f}} MB)")
"""


def memory(wanted=""):
    here = os.path.dirname(os.path.abspath(__file__))
    for name in make_columns(1000):
        if wanted not in name:
            continue
        for sort in (False, True):
            code = MEMORY_CODE.format(here=here, name=name, sort=sort)
            out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ.copy())
            line = out.stdout.strip() or out.stderr.strip().splitlines()[-1]
            print(f"{name + ', sort=' + str(sort):<40} {line}", flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["memory"]:
        memory(" ".join(sys.argv[2:]))
