"""Trajectory geometry against its peers.

- trajectory_distance (dtw, frechet, hausdorff) on pairs of 1,000-point
  trajectories, one pair per call, against traj-dist-rs (spherical cost for
  dtw and hausdorff; its discrete Fréchet is planar) and dtaidistance (planar
  cost, C library). TRAKELO_BENCH_PAIRS pairs (default 1,000).
- Interpolation, positions at 1,000 query times and smoothing (indexed layout)
  on TRAKELO_BENCH_ROWS rows of TRAKELO_BENCH_USERS users (1 million / 10,000),
  against one NumPy adjacent-haversine pass over the same rows.
- cluster_trajectory_shape_signatures on 50,000 signatures of depth 10 against
  scikit-learn's DBSCAN with a k-d tree on the same float32 rows.

Run under `taskset -c 0,1` and on all cores to compare."""

import os

import numpy as np
import pyarrow as pa

import trakelo._core as core
from bench_preprocessing import numpy_adjacent_haversine

PAIRS = int(os.environ.get("TRAKELO_BENCH_PAIRS", 1000))
ROWS = int(os.environ.get("TRAKELO_BENCH_ROWS", 1_000_000))
USERS = int(os.environ.get("TRAKELO_BENCH_USERS", 10_000))
SIGNATURES = int(os.environ.get("TRAKELO_BENCH_SIGNATURES", 50_000))


def pairs():
    rng = np.random.default_rng(0)
    out = []
    for _ in range(PAIRS):
        a = (45 + np.cumsum(rng.normal(0, 0.001, 1000)), 9 + np.cumsum(rng.normal(0, 0.001, 1000)))
        b = (45 + np.cumsum(rng.normal(0, 0.001, 1000)), 9 + np.cumsum(rng.normal(0, 0.001, 1000)))
        out.append((a, b))
    return out


def distance_cases():
    data = pairs()
    ours_args = [(pa.array(a[0]), pa.array(a[1]), pa.array(b[0]), pa.array(b[1])) for a, b in data]
    lonlat = [(np.column_stack([a[1], a[0]]), np.column_stack([b[1], b[0]])) for a, b in data]
    peers_by_method = {}
    try:
        import traj_dist_rs as tdr

        peers_by_method["dtw"] = {"traj-dist-rs spherical": lambda: [tdr.dtw(x, y, "spherical") for x, y in lonlat]}
        peers_by_method["hausdorff"] = {
            "traj-dist-rs spherical": lambda: [tdr.hausdorff(x, y, "spherical") for x, y in lonlat]}
        peers_by_method["frechet"] = {
            "traj-dist-rs planar": lambda: [tdr.discret_frechet(x, y, "euclidean") for x, y in lonlat]}
    except ImportError:
        pass
    try:
        from dtaidistance import dtw_ndim

        series = [(np.ascontiguousarray(x), np.ascontiguousarray(y)) for x, y in lonlat]
        peers_by_method.setdefault("dtw", {})["dtaidistance planar"] = lambda: [
            dtw_ndim.distance_fast(x, y) for x, y in series]
    except ImportError:
        pass
    for method in ("dtw", "frechet", "hausdorff"):
        cfg = core.DistanceConfig(method)
        yield (f"trajectory_distance {method} {PAIRS} pairs x 1000 pts",
               lambda cfg=cfg: [core.trajectory_distance(*a, cfg) for a in ours_args], peers_by_method.get(method, {}))


def layout_cases():
    rng = np.random.default_rng(1)
    uid = rng.integers(0, USERS, ROWS)
    lat = 45 + np.cumsum(rng.normal(0, 0.0005, ROWS))
    lon = 9 + np.cumsum(rng.normal(0, 0.0005, ROWS))
    ts = np.cumsum(rng.integers(30_000, 2_400_000, ROWS)).astype(np.int64)
    order = np.argsort(uid, kind="stable").astype(np.uint64)
    ends = np.cumsum(np.bincount(uid, minlength=USERS)).astype(np.uint64)
    args = (pa.array(lat), pa.array(lon), pa.array(ts), pa.array(order), pa.array(ends))
    peers = {"numpy adjacent haversine": lambda: numpy_adjacent_haversine(lat, lon)}
    scale = f"{ROWS / 1e6:g}M/{USERS}"
    for method in ("linear", "cubic_spline", "kinematic", "random_walk"):
        cfg = core.InterpolationConfig(method, 1800.0)
        yield (f"interpolate_trajectory_indexed {method} {scale}",
               lambda cfg=cfg: core.interpolate_trajectory_indexed(*args, cfg), peers)
    queries = np.linspace(ts.min() / 1000, ts.max() / 1000, 1000)
    yield (f"interpolate_at_indexed linear 1000 queries {scale}",
           lambda: core.interpolate_at_indexed(*args, queries, "linear"), peers)
    yield (f"smooth_trajectory_indexed {scale}", lambda: core.smooth_trajectory_indexed(*args, core.SmoothConfig()),
           peers)


def cluster_cases():
    rng = np.random.default_rng(2)
    shapes = []
    for k in range(SIGNATURES):
        n = 20
        turn = rng.integers(0, 8)  # a few families of shapes
        ang = np.cumsum(rng.normal(turn * 0.2, 0.05, n))
        shapes.append((45 + np.cumsum(np.cos(ang)) * 0.001, 9 + np.cumsum(np.sin(ang)) * 0.001))
    flat = core.trajectory_shape_signatures(shapes, 10)
    f32 = flat.reshape(SIGNATURES, 55).astype(np.float32)
    peers = {}
    try:
        from sklearn.cluster import DBSCAN

        peers["sklearn DBSCAN kd_tree"] = lambda: DBSCAN(eps=0.02, min_samples=5, algorithm="kd_tree",
                                                         leaf_size=16).fit(f32).labels_
    except ImportError:
        pass
    yield (f"cluster_trajectory_shape_signatures {SIGNATURES} x 55",
           lambda: core.cluster_trajectory_shape_signatures(flat, 55, 0.02, 5), peers)


def cases():
    yield from distance_cases()
    yield from layout_cases()
    yield from cluster_cases()
