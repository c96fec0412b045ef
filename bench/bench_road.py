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
once, which is enough for the preparation."""

import os
import time

import numpy as np
import pyarrow as pa

SIDE = int(os.environ.get("TRAKELO_BENCH_ROAD_SIDE", 1000))
DIJKSTRA_SOURCES = 4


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


def cases():
    import trakelo._core as core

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


if __name__ == "__main__":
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
