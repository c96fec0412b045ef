"""Speed/loop filter, stay detection and segmentation (indexed layout) against
one vectorized NumPy pass computing every adjacent haversine distance of the
same rows, the least work any of these per-user passes must do.

Rows are interleaved across users as they arrive in a real feed, so the index
column visits them out of order. Scale: 10 million rows over 10,000 users by
default; TRAKELO_BENCH_ROWS and TRAKELO_BENCH_USERS override it."""

import os

import numpy as np
import pyarrow as pa

import trakelo._core as core

ROWS = int(os.environ.get("TRAKELO_BENCH_ROWS", 10_000_000))
USERS = int(os.environ.get("TRAKELO_BENCH_USERS", 10_000))


def data():
    rng = np.random.default_rng(0)
    uid = rng.integers(0, USERS, ROWS)
    # Dwell near a place for a while, then move on.
    place = np.cumsum(rng.random(ROWS) < 0.02)
    lat = 45.0 + (place % 97) * 0.003 + rng.normal(0.0, 0.0004, ROWS)
    lon = 7.0 + (place % 89) * 0.003 + rng.normal(0.0, 0.0004, ROWS)
    ts = np.arange(ROWS, dtype=np.int64) * 30  # ms; every user's rows rise in time
    order = np.argsort(uid, kind="stable").astype(np.uint64)
    ends = np.cumsum(np.bincount(uid, minlength=USERS)).astype(np.uint64)
    return lat, lon, ts, order, ends


def numpy_adjacent_haversine(lat, lon):
    la, lo = np.radians(lat), np.radians(lon)
    s1 = np.sin((la[1:] - la[:-1]) * 0.5)
    s2 = np.sin((lo[1:] - lo[:-1]) * 0.5)
    a = s1 * s1 + np.cos(la[:-1]) * np.cos(la[1:]) * s2 * s2
    return 2.0 * 6371.0088 * np.arcsin(np.sqrt(np.minimum(a, 1.0)))


def cases():
    lat, lon, ts, order, ends = data()
    args = (pa.array(lat), pa.array(lon), pa.array(ts), pa.array(order), pa.array(ends))
    peers = {"numpy adjacent haversine": lambda: numpy_adjacent_haversine(lat, lon)}
    scale = f"{ROWS / 1e6:g}M/{USERS}"
    for name, cfg in [("speed", core.FilterConfig(max_speed_kmh=200.0)),
                      ("speed+loops", core.FilterConfig(max_speed_kmh=200.0, include_loops=True))]:
        yield (f"filter_trajectory_indexed {name} {scale}",
               lambda cfg=cfg: core.filter_trajectory_indexed(*args, cfg), peers)
    yield (f"detect_stay_locations_batch_indexed {scale}",
           lambda: core.detect_stay_locations_batch_indexed(*args, 0.2, 20.0, 60.0, float("inf"), False), peers)
    for method in ["speed", "stop"]:
        seg = core.SegmentConfig(method, speed_max_kmh=50.0)
        yield (f"segment_trajectory_indexed {method} {scale}",
               lambda seg=seg: core.segment_trajectory_indexed(*args, seg), peers)
