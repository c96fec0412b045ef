"""Co-presence networks: event graphs from 10 million stays, overlaps and
clustering of a 1-million-edge power-law graph against igraph and networkx
(networkx on a sample, scaled up), and the RECAST classification on 30 daily
windows of 100,000 users with 8 and 64 replicas.

`python bench/bench_social.py memory` prints the classification's peak
resident memory, each replica count in a fresh process. Scale overrides:
TRAKELO_BENCH_STAYS, TRAKELO_BENCH_EDGES, TRAKELO_BENCH_RECAST_USERS;
TRAKELO_BENCH_SKIP_NETWORKX leaves networkx out."""

import os
import resource
import subprocess
import sys
import time

import numpy as np
import pyarrow as pa

import trakelo._core as core

STAYS = int(os.environ.get("TRAKELO_BENCH_STAYS", 10_000_000))
EDGES = int(os.environ.get("TRAKELO_BENCH_EDGES", 1_000_000))
RECAST_USERS = int(os.environ.get("TRAKELO_BENCH_RECAST_USERS", 100_000))
D = 86_400_000
H = 3_600_000


def stays(n, users, locations, days, seed=0):
    rng = np.random.default_rng(seed)
    starts = rng.integers(0, days * D, n)
    return (
        pa.array(rng.integers(0, users, n).astype(np.uint32)),
        pa.array(rng.integers(0, locations, n).astype(np.uint32)),
        pa.array(starts),
        pa.array(starts + rng.integers(10 * 60_000, 3 * H, n)),
    )


def recast_stays(users, days=30, per_day=2, seed=1):
    # Each user makes `per_day` stays a day at one of users / 2 places.
    rng = np.random.default_rng(seed)
    n = users * days * per_day
    day = np.repeat(np.arange(days), users * per_day)
    starts = day * D + rng.integers(6 * H, 20 * H, n)
    return (
        pa.array(np.tile(np.arange(users, dtype=np.uint32), days * per_day)),
        pa.array(rng.integers(0, users // 2, n).astype(np.uint32)),
        pa.array(starts.astype(np.int64)),
        pa.array((starts + rng.integers(30 * 60_000, 3 * H, n)).astype(np.int64)),
    )


def power_law_graph(m, seed=2):
    # Chung-Lu style: endpoints drawn with Zipf-like weights, repeats removed.
    rng = np.random.default_rng(seed)
    n = m // 5
    w = 1.0 / np.arange(1, n + 1) ** 0.75
    p = w / w.sum()
    a = rng.choice(n, int(m * 1.3), p=p)
    b = rng.choice(n, int(m * 1.3), p=p)
    keep = a != b
    key = np.unique(np.minimum(a, b)[keep].astype(np.uint64) << 32 | np.maximum(a, b)[keep].astype(np.uint64))
    key = rng.permutation(key)[:m]
    return n, (key >> 32).astype(np.uint32), (key & 0xFFFFFFFF).astype(np.uint32)


def cases():
    cols = stays(STAYS, STAYS // 20, STAYS // 50, 30)
    sort_keys = np.asarray(cols[2]) // D * (1 << 32) + np.asarray(cols[1])
    yield (
        f"recast_event_graphs {STAYS / 1e6:g}M stays",
        lambda: core.recast_event_graphs(*cols, 10 * 60_000),
        {"numpy argsort of (day, location)": lambda: np.argsort(sort_keys)},
    )

    n, f, t = power_law_graph(EDGES)
    peers_ov, peers_cl = {}, {}
    try:
        import igraph

        g = igraph.Graph(n=n, edges=np.column_stack([f, t]).tolist())
        pairs = list(zip(f.tolist(), t.tolist()))
        peers_ov["igraph similarity_jaccard_pairs"] = lambda: g.similarity_jaccard(pairs=pairs)
        peers_cl["igraph transitivity_local_undirected"] = lambda: g.transitivity_local_undirected(mode="zero")
    except ImportError:
        pass
    try:
        if os.environ.get("TRAKELO_BENCH_SKIP_NETWORKX"):
            raise ImportError
        import networkx as nx

        G = nx.Graph()
        G.add_nodes_from(range(n))
        G.add_edges_from(zip(f.tolist(), t.tolist()))
        sample_edges = list(zip(f[:20_000].tolist(), t[:20_000].tolist()))
        sample_nodes = list(range(0, n, max(1, n // 5_000)))
        scale_e, scale_n = len(f) / len(sample_edges), n / len(sample_nodes)

        def nx_scaled(run, scale):
            def fn():
                t0 = time.perf_counter()
                run()
                # Sleep the extrapolated rest so the runner's clock sees the full time.
                time.sleep((time.perf_counter() - t0) * (scale - 1))
            return fn

        peers_ov["networkx jaccard (sampled, scaled)"] = nx_scaled(
            lambda: list(nx.jaccard_coefficient(G, sample_edges)), scale_e)
        peers_cl["networkx clustering (sampled, scaled)"] = nx_scaled(lambda: nx.clustering(G, sample_nodes), scale_n)
    except ImportError:
        pass
    scale = f"{len(f) / 1e6:g}M edges"
    yield (f"recast_topological_overlaps {scale}", lambda: core.recast_topological_overlaps(n, f, t), peers_ov)
    yield (f"recast_local_clustering_coefficients {scale}",
           lambda: core.recast_local_clustering_coefficients(n, f, t), peers_cl)

    rc = recast_stays(RECAST_USERS)
    for replicas in (8, 64):
        yield (f"recast_classify 30 windows {RECAST_USERS} users, {replicas} replicas",
               lambda r=replicas: core.recast_classify(RECAST_USERS, *rc, 30 * 60_000, 0.05, r, 7), {})


def peak_memory():
    for replicas in (8, 64):
        code = (
            "import sys, time, resource; sys.path.insert(0, %r)\n"
            "import bench_social as b, trakelo._core as c\n"
            "rc = b.recast_stays(b.RECAST_USERS)\n"
            "base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
            "t0 = time.perf_counter()\n"
            "out = c.recast_classify(b.RECAST_USERS, *rc, 30 * 60_000, 0.05, %d, 7)\n"
            "dt = time.perf_counter() - t0\n"
            "peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
            "print(f'recast_classify {%d} replicas: {dt:.1f} s, {len(out[0])} edges, '\n"
            "      f'peak RSS {peak / 1024:.0f} MiB (inputs {base / 1024:.0f} MiB)')\n"
        ) % (os.path.dirname(os.path.abspath(__file__)), replicas, replicas)
        subprocess.run([sys.executable, "-c", code], check=True)


if __name__ == "__main__" and sys.argv[1:] == ["memory"]:
    peak_memory()
