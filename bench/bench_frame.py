"""Time ordering and batch distances against NumPy and pyarrow."""

import os

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import trakelo._core as core

N = int(os.environ.get("TRAKELO_BENCH_ROWS", 10_000_000))
USERS = 100_000


def numpy_haversine_m(lat1, lon1, lat2, lon2):
    r = np.pi / 180
    a = np.sin((lat2 - lat1) * r * 0.5) ** 2 + np.cos(lat1 * r) * np.cos(lat2 * r) * np.sin((lon2 - lon1) * r * 0.5) ** 2
    return 2 * np.arcsin(np.sqrt(a)) * 6371008.8


def memory_floor(lat1, lon1, lat2, lon2, scratch):
    """Reads the four columns and writes two (one thread, no trigonometry):
    about the bytes the batch moves, for the bandwidth limit."""
    np.add(lat1, lon1, out=scratch[0])
    np.add(lat2, lon2, out=scratch[1])


def cases():
    rng = np.random.default_rng(0)
    uids_np = rng.integers(0, USERS, N).astype(np.uint32)
    ts_np = rng.integers(1_600_000_000_000, 1_700_000_000_000, N)
    uids = pa.array(uids_np)
    ts = pa.array(ts_np, pa.timestamp("ms"))
    table = pa.table({"u": uids, "t": ts})
    yield (
        f"time_ordered_user_indices {N:,} rows, {USERS:,} users",
        lambda: core.time_ordered_user_indices(uids, ts, USERS),
        {
            "numpy.lexsort": lambda: np.lexsort((ts_np, uids_np)),
            "pyarrow.sort_indices": lambda: pc.sort_indices(table, sort_keys=[("u", "ascending"), ("t", "ascending")]),
        },
    )
    lat1, lon1, lat2, lon2 = (rng.uniform(-60, 60, N) for _ in range(4))
    scratch = (np.empty(N), np.empty(N))
    yield (
        f"haversine_m_batch {N:,} pairs",
        lambda: core.haversine_m_batch(lat1, lon1, lat2, lon2),
        {
            "numpy formula": lambda: numpy_haversine_m(lat1, lon1, lat2, lon2),
            "memory floor": lambda: memory_floor(lat1, lon1, lat2, lon2, scratch),
        },
    )
