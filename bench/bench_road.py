"""Road network on a generated road-like network (a perturbed grid with
missing streets, random one-way streets and random weights): preparation,
100,000 random distance queries and 10,000 routes against pandana (its own
contraction hierarchy; skipped when it is not installed) and
scipy.sparse.csgraph.dijkstra (single-source; run from a few sources and
scaled to the query count in the case name), and snapping 1,000,000 points
against scikit-learn's BallTree(metric="haversine").

Nodes: TRAKELO_BENCH_ROAD_SIDE squared (default 1000, one million nodes; the
preparation alone takes a while, so this runs only as a benchmark). Run it on
two cores and on all of them: `taskset -c 0,1 python3 bench/run.py road`,
`python3 bench/run.py road`. `python3 bench/bench_road.py` times each case
once, which is enough for the preparation.

The distance matrix case (100 origins x 1,000 destinations on a
TRAKELO_BENCH_ROAD_MATRIX_SIDE squared grid, default 400, 160,000 nodes)
runs against scipy's dijkstra from each origin and pandana on the same
pairs. `python3 bench/bench_road.py matrix` runs it alone on one core and
on two, each in a fresh process, best of three, with the ratios, the peak
memory each call adds, and checks: the found flags against scipy's
reachability, and the shared answer against one call per origin (pairwise
searches) bit for bit."""

import os
import subprocess
import sys
import time

import numpy as np
import pyarrow as pa

SIDE = int(os.environ.get("TRAKELO_BENCH_ROAD_SIDE", 1000))
DIJKSTRA_SOURCES = 4
MATRIX_SIDE = int(os.environ.get("TRAKELO_BENCH_ROAD_MATRIX_SIDE", 400))
MATRIX_ORIGINS, MATRIX_DESTINATIONS = 100, 1000


def road_grid(side, seed=42):
    rng = np.random.default_rng(seed)
    n = side * side
    ids = np.arange(n).reshape(side, side)
    a = np.concatenate([ids[:, :-1].ravel(), ids[:-1, :].ravel()])
    b = np.concatenate([ids[:, 1:].ravel(), ids[1:, :].ravel()])
    keep = rng.random(len(a)) > 0.05
    a, b = a[keep], b[keep]
    oneway = rng.random(len(a)) < 0.2
    forward = rng.random(len(a)) < 0.5
    src = np.concatenate([a[~oneway | forward], b[~oneway | ~forward]]).astype(np.int64)
    dst = np.concatenate([b[~oneway | forward], a[~oneway | ~forward]]).astype(np.int64)
    length = rng.uniform(50.0, 150.0, len(src))
    weight = np.maximum(1, (length * rng.uniform(0.5, 2.0, len(src)) * 10).astype(np.int64))
    lat = 45.0 + (ids // side).ravel() * 0.001 + rng.uniform(-3e-4, 3e-4, n)
    lng = 7.0 + (ids % side).ravel() * 0.0014 + rng.uniform(-3e-4, 3e-4, n)
    return src, dst, weight, length, lat, lng


def matrix_data():
    """The matrix case's network, handle, scipy graph and pairs (every origin with every destination)."""
    import scipy.sparse as sp

    import trakelo._core as core

    src, dst, weight, length, lat, lng = road_grid(MATRIX_SIDE)
    n = MATRIX_SIDE * MATRIX_SIDE
    handle = core.RoadNetworkHandle(*(pa.array(c) for c in (src, dst, weight, length, lat, lng)))
    graph = sp.csr_matrix((weight.astype(float), (src, dst)), shape=(n, n))
    rng = np.random.default_rng(11)
    origins = rng.choice(n, MATRIX_ORIGINS, replace=False)
    destinations = rng.choice(n, MATRIX_DESTINATIONS, replace=False)
    q_from = np.repeat(origins, MATRIX_DESTINATIONS)
    q_to = np.tile(destinations, MATRIX_ORIGINS)
    return dict(src=src, dst=dst, weight=weight, lng=lng, lat=lat, n=n, handle=handle, graph=graph,
                origins=origins, destinations=destinations, q_from=q_from, q_to=q_to)


def matrix_case():
    from scipy.sparse.csgraph import dijkstra

    m = matrix_data()
    a_from, a_to = pa.array(m["q_from"]), pa.array(m["q_to"])
    peers = {"scipy dijkstra per origin": lambda: dijkstra(m["graph"], directed=True, indices=m["origins"])}
    try:
        import pandas as pd
        import pandana

        nodes = pd.DataFrame({"x": m["lng"], "y": m["lat"]}, index=np.arange(m["n"]))
        edges = pd.DataFrame({"from": m["src"], "to": m["dst"], "w": m["weight"].astype(float)})
        net = pandana.Network(nodes["x"], nodes["y"], edges["from"], edges["to"], edges[["w"]], twoway=False)
        peers["pandana"] = lambda: net.shortest_path_lengths(m["q_from"], m["q_to"])
    except ImportError:
        pass
    name = f"distance matrix {MATRIX_ORIGINS} x {MATRIX_DESTINATIONS}, {m['n']:,} nodes"
    return name, lambda: m["handle"].batch_distances(a_from, a_to), peers


MATRIX_CODE = """
import os, sys, time
os.sched_setaffinity(0, {cpus})
sys.path.insert(0, {here!r})
import numpy as np, pyarrow as pa
import bench_road as b
from scipy.sparse.csgraph import dijkstra


def rss(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024


def timed(fn):
    # The first call gives the peak memory it adds, the best of three more the time.
    before = rss("VmRSS:")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    fn()
    peak = rss("VmHWM:") - before
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return out, best, peak / 1e6


m = b.matrix_data()
h, origins, destinations = m["handle"], m["origins"], m["destinations"]
(d, found), ours, ours_mb = timed(lambda: h.batch_distances(pa.array(m["q_from"]), pa.array(m["q_to"])))
dist, peer, peer_mb = timed(lambda: dijkstra(m["graph"], directed=True, indices=origins))
reach = np.isfinite(dist[:, destinations]).ravel()
assert np.array_equal(np.asarray(found), reach), "found flags differ from scipy"
d = d.to_numpy(zero_copy_only=False)
for k in range(0, len(origins), 10):
    one, _ = h.batch_distances(pa.array(np.full(len(destinations), origins[k])), pa.array(destinations))
    rows = slice(k * len(destinations), (k + 1) * len(destinations))
    assert one.to_numpy(zero_copy_only=False).tobytes() == d[rows].tobytes(), "shared and pairwise differ"
print(f"{{len(os.sched_getaffinity(0))}} core(s): ours {{ours * 1e3:8.1f}} ms (+{{ours_mb:6.1f}} MB peak) | "
      f"scipy dijkstra per origin {{peer * 1e3:8.1f}} ms (+{{peer_mb:6.1f}} MB peak) | x{{peer / ours:.2f}}; "
      f"{{int(reach.sum())}} of {{reach.size}} pairs reachable; results checked", flush=True)
"""


def matrix():
    here = os.path.dirname(os.path.abspath(__file__))
    print(f"distance matrix {MATRIX_ORIGINS} x {MATRIX_DESTINATIONS}, {MATRIX_SIDE * MATRIX_SIDE:,} nodes", flush=True)
    for cpus in ({0}, {0, 1}):
        subprocess.run([sys.executable, "-c", MATRIX_CODE.format(cpus=cpus, here=here)], check=True)


def cases():
    import trakelo._core as core

    yield matrix_case()

    src, dst, weight, length, lat, lng = road_grid(SIDE)
    n = SIDE * SIDE
    columns = [pa.array(c) for c in (src, dst, weight, length, lat, lng)]

    def prepare():
        return core.RoadNetworkHandle(*columns)

    handle = prepare()
    rng = np.random.default_rng(7)
    q_from, q_to = rng.integers(0, n, 100_000), rng.integers(0, n, 100_000)
    r_from, r_to = q_from[:10_000], q_to[:10_000]
    a_from, a_to, ar_from, ar_to = (pa.array(x) for x in (q_from, q_to, r_from, r_to))

    peers_prep, peers_dist, peers_route = {}, {}, {}
    try:
        import pandas as pd
        import pandana

        nodes = pd.DataFrame({"x": lng, "y": lat}, index=np.arange(n))
        edges = pd.DataFrame({"from": src, "to": dst, "w": weight.astype(float)})

        def pandana_prepare():
            return pandana.Network(nodes["x"], nodes["y"], edges["from"], edges["to"], edges[["w"]], twoway=False)

        net = pandana_prepare()
        peers_prep["pandana"] = pandana_prepare
        peers_dist["pandana"] = lambda: net.shortest_path_lengths(q_from, q_to)
        peers_route["pandana"] = lambda: net.shortest_paths(r_from, r_to)
    except ImportError:
        pass
    try:
        import scipy.sparse as sp
        from scipy.sparse.csgraph import dijkstra

        graph = sp.csr_matrix((weight.astype(float), (src, dst)), shape=(n, n))
        sources = q_from[:DIJKSTRA_SOURCES]
        label = f"scipy dijkstra x{DIJKSTRA_SOURCES} sources"
        peers_dist[label] = lambda: dijkstra(graph, directed=True, indices=sources)
    except ImportError:
        pass

    yield f"prepare {n:,} nodes", prepare, peers_prep
    yield (
        f"100k distances (scipy: {DIJKSTRA_SOURCES} single-source runs; per query x{100_000 // DIJKSTRA_SOURCES})",
        lambda: handle.batch_distances(a_from, a_to),
        peers_dist,
    )
    yield "10k routes, all waypoints", lambda: handle.batch_routes(ar_from, ar_to, 0), peers_route

    p_lat = rng.uniform(lat.min(), lat.max(), 1_000_000)
    p_lng = rng.uniform(lng.min(), lng.max(), 1_000_000)
    a_lat, a_lng = pa.array(p_lat), pa.array(p_lng)
    peers_snap = {}
    try:
        from sklearn.neighbors import BallTree

        def balltree():
            tree = BallTree(np.radians(np.column_stack([lat, lng])), metric="haversine")
            return tree.query(np.radians(np.column_stack([p_lat, p_lng])), k=1)

        peers_snap["sklearn BallTree"] = balltree
    except ImportError:
        pass
    yield "snap 1M points to nodes", lambda: handle.batch_nearest_nodes(a_lat, a_lng, 500.0), peers_snap


if __name__ == "__main__" and sys.argv[1:] == ["matrix"]:
    matrix()
elif __name__ == "__main__":
    for name, ours, peers in cases():
        t0 = time.perf_counter()
        ours()
        t_ours = time.perf_counter() - t0
        line = f"{name:<70} ours {t_ours * 1e3:10.1f} ms"
        for peer, fn in peers.items():
            t0 = time.perf_counter()
            fn()
            t = time.perf_counter() - t0
            line += f" | {peer} {t * 1e3:10.1f} ms (x{t / t_ours:6.2f})"
        print(line, flush=True)
