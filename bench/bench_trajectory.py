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
- trajectory_distance (all four methods) on one pair of
  TRAKELO_BENCH_LONG_POINTS-point traces of one route (default 2,000), one
  call per run, against scipy's directed_hausdorff (both directions),
  dtaidistance's C DTW and tslearn's Fréchet and LCSS, all on chord
  distances of the same points (3-D coordinates in kilometres; the peers'
  values print beside ours: Hausdorff, Fréchet and LCSS agree to rounding,
  dtaidistance's DTW is the root of a sum of squares).

Run under `taskset -c 0,1` and on all cores to compare.
`python3 bench/bench_trajectory.py pair` times the one-pair cases pinned to 1
and to 2 cores, each in its own process, ours and the peer alternately (best
of TRAKELO_BENCH_REPEAT runs each), and prints the ratios and the peak memory
of our call."""

import json
import os
import subprocess
import sys
import time

import numpy as np
import pyarrow as pa

import trakelo._core as core
from bench_preprocessing import numpy_adjacent_haversine

PAIRS = int(os.environ.get("TRAKELO_BENCH_PAIRS", 1000))
ROWS = int(os.environ.get("TRAKELO_BENCH_ROWS", 1_000_000))
USERS = int(os.environ.get("TRAKELO_BENCH_USERS", 10_000))
SIGNATURES = int(os.environ.get("TRAKELO_BENCH_SIGNATURES", 50_000))
LONG_POINTS = int(os.environ.get("TRAKELO_BENCH_LONG_POINTS", 2000))
LCSS_EPSILON_KM = 0.05
EARTH_RADIUS_KM = 6371.0088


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


def route_pair(n=LONG_POINTS):
    """Two noisy GPS traces of one route (about 10 m steps, 5 m noise),
    sampled at different places along it."""
    rng = np.random.default_rng(3)
    heading = np.cumsum(rng.normal(0, 0.05, 4 * n))
    route = (45 + np.cumsum(np.cos(heading)) * 9e-5, 9 + np.cumsum(np.sin(heading)) * 1.3e-4)

    def trace():
        at = np.sort(rng.uniform(0, 4 * n - 1, n))
        lat = np.interp(at, np.arange(4 * n), route[0]) + rng.normal(0, 4.5e-5, n)
        lon = np.interp(at, np.arange(4 * n), route[1]) + rng.normal(0, 6.4e-5, n)
        return lat, lon

    return trace(), trace()


def chord_points(lat, lon):
    """3-D points in kilometres whose Euclidean distances are the chords."""
    la, lo = np.radians(lat), np.radians(lon)
    return np.ascontiguousarray(
        np.column_stack([np.cos(la) * np.cos(lo), np.cos(la) * np.sin(lo), np.sin(la)]) * EARTH_RADIUS_KM)


def walk_pair(n=LONG_POINTS):
    """Two independent random walks from one place (few cells prunable)."""
    rng = np.random.default_rng(4)
    return tuple((45 + np.cumsum(rng.normal(0, 0.001, n)), 9 + np.cumsum(rng.normal(0, 0.001, n))) for _ in range(2))


def pair_cases():
    """(name, ours, peer name, peer) for the one-pair comparisons
    (TRAKELO_BENCH_PAIR=walks for independent walks instead of one route)."""
    a, b = walk_pair() if os.environ.get("TRAKELO_BENCH_PAIR") == "walks" else route_pair()
    args = (pa.array(a[0]), pa.array(a[1]), pa.array(b[0]), pa.array(b[1]))
    x, y = chord_points(*a), chord_points(*b)

    def scipy_hausdorff():
        from scipy.spatial.distance import directed_hausdorff

        return max(directed_hausdorff(x, y)[0], directed_hausdorff(y, x)[0])

    def dtaidistance_dtw():
        from dtaidistance import dtw_ndim

        return dtw_ndim.distance_fast(x, y)

    def tslearn_frechet():
        from tslearn.metrics import frechet

        return frechet(x, y)

    def tslearn_lcss():
        from tslearn.metrics import lcss

        return lcss(x, y, eps=LCSS_EPSILON_KM)

    peers = {"hausdorff": ("scipy directed_hausdorff", scipy_hausdorff),
             "dtw": ("dtaidistance dtw_ndim C", dtaidistance_dtw),
             "frechet": ("tslearn frechet", tslearn_frechet),
             "lcss": ("tslearn lcss", tslearn_lcss)}
    for method, (peer_name, peer) in peers.items():
        cfg = core.DistanceConfig(method, LCSS_EPSILON_KM)
        yield (f"trajectory_distance {method} 1 pair x {LONG_POINTS} pts",
               lambda cfg=cfg: core.trajectory_distance(*args, cfg), peer_name, peer)


def best_of_pair(ours, peer, repeat):
    """Best times of two callables run alternately (a shared machine's load
    then falls on both alike), and their last values."""
    best = [float("inf"), float("inf")]
    values = [None, None]
    for _ in range(repeat):
        for k, fn in enumerate((ours, peer)):
            t0 = time.perf_counter()
            values[k] = fn()
            best[k] = min(best[k], time.perf_counter() - t0)
    return best[0], best[1], values[0], values[1]


PAIR_CHILD = """
import json, resource, sys
sys.path.insert(0, {here!r})
import bench_trajectory as b
name, ours, peer_name, peer = list(b.pair_cases())[{index}]
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
ours()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
peer()  # warm up (tslearn compiles on its first call)
t_ours, t_peer, v_ours, v_peer = b.best_of_pair(ours, peer, {repeat})
print(json.dumps(dict(name=name, peer=peer_name, ours=t_ours, peer_s=t_peer, value=v_ours, peer_value=float(v_peer),
                      peak_extra_kb=peak - base, peak_kb=peak)))
"""


def pair_main(repeat=int(os.environ.get("TRAKELO_BENCH_REPEAT", 30))):
    here = os.path.dirname(os.path.abspath(__file__))
    count = len(list(pair_cases()))
    # One core, then two (TRAKELO_BENCH_CPUS="6 6,7" picks others on a busy machine).
    for cpus in os.environ.get("TRAKELO_BENCH_CPUS", "0 0,1").split():
        print(f"== pinned to CPU {cpus}")
        for index in range(count):
            out = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c",
                                  PAIR_CHILD.format(here=here, index=index, repeat=repeat)],
                                 capture_output=True, text=True, check=True)
            r = json.loads(out.stdout.strip().splitlines()[-1])
            print(f"{r['name']:<44} ours {r['ours'] * 1e3:8.2f} ms | {r['peer']} {r['peer_s'] * 1e3:8.2f} ms "
                  f"(x{r['peer_s'] / r['ours']:5.2f}) | value {r['value']:.9g} (peer {r['peer_value']:.9g}) | "
                  f"peak +{r['peak_extra_kb'] / 1024:.1f} MiB (RSS {r['peak_kb'] / 1024:.0f} MiB)", flush=True)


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
    for name, ours, peer_name, peer in pair_cases():
        yield name, ours, {peer_name: peer}
    yield from distance_cases()
    yield from layout_cases()
    yield from cluster_cases()


if __name__ == "__main__" and sys.argv[1:] == ["pair"]:
    pair_main()
