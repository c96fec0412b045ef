"""Trajectory simplification (Douglas-Peucker, indexed layout) against one
vectorized NumPy pass computing every adjacent haversine distance of the same
rows, the least work any per-user trajectory reduction must do.

Scale: 10 million rows over 10,000 users by default; TRAKELO_BENCH_ROWS and
TRAKELO_BENCH_USERS override it."""

import os

import numpy as np
import pyarrow as pa

import trakelo._core as core

ROWS = int(os.environ.get("TRAKELO_BENCH_ROWS", 10_000_000))
USERS = int(os.environ.get("TRAKELO_BENCH_USERS", 10_000))


def data():
    rng = np.random.default_rng(0)
    lat = 45.0 + np.cumsum(rng.normal(0.0, 0.0005, ROWS))
    lon = 7.0 + np.cumsum(rng.normal(0.0, 0.0005, ROWS))
    ts = np.arange(ROWS, dtype=np.int64) * 30_000
    ends = np.append(np.sort(rng.integers(0, ROWS, USERS - 1)), ROWS).astype(np.uint64)
    return lat, lon, ts, ends


def numpy_adjacent_haversine(lat, lon):
    la, lo = np.radians(lat), np.radians(lon)
    s1 = np.sin((la[1:] - la[:-1]) * 0.5)
    s2 = np.sin((lo[1:] - lo[:-1]) * 0.5)
    a = s1 * s1 + np.cos(la[:-1]) * np.cos(la[1:]) * s2 * s2
    return 2.0 * 6371.0088 * np.arcsin(np.sqrt(np.minimum(a, 1.0)))


def cases():
    lat, lon, ts, ends = data()
    a_lat, a_lon, a_ts = pa.array(lat), pa.array(lon), pa.array(ts)
    a_idx, a_ends = pa.array(np.arange(ROWS, dtype=np.uint64)), pa.array(ends)
    peers = {"numpy adjacent haversine": lambda: numpy_adjacent_haversine(lat, lon)}
    for method in ["douglas_peucker", "top_down_time_ratio", "chan_chin"]:
        cfg = core.SimplifyConfig(method, epsilon_km=0.05)
        yield (f"simplify_trajectory_indexed {method} {ROWS // 1_000_000}M/{USERS}",
               lambda cfg=cfg: core.simplify_trajectory_indexed(a_lat, a_lon, a_ts, a_idx, a_ends, cfg), peers)
    yield (f"compress_trajectory_representatives_indexed {ROWS // 1_000_000}M/{USERS}",
           lambda: core.compress_trajectory_representatives_indexed(a_lat, a_lon, a_idx, a_ends, 0.2), peers)
