"""H3 conversion and clustering against their usual Python peers.

- latlng_to_h3_arrow on 10 million points at resolution 9 against h3ronpy
  (if installed) and the h3 package called per point (a 100,000-point sample;
  multiply its time by ROWS / 100,000 to compare).
- h3_cluster_labels_arrow on 1 million points (1,000 users).
- cluster_kmeans and cluster_gmm on 1 million values against scikit-learn's
  KMeans and GaussianMixture with the same k, runs and iteration limits (our
  functions cluster scalar values, so the peers get the same one-column data).

TRAKELO_BENCH_ROWS and TRAKELO_BENCH_CLUSTER_ROWS override the scales. Run
under `taskset -c 0,1` and unpinned to compare two cores with all of them."""

import os

import numpy as np
import pyarrow as pa

import trakelo._core as core

ROWS = int(os.environ.get("TRAKELO_BENCH_ROWS", 10_000_000))
CLUSTER_ROWS = int(os.environ.get("TRAKELO_BENCH_CLUSTER_ROWS", 1_000_000))
SAMPLE = 100_000


def cases():
    rng = np.random.default_rng(0)
    lat = rng.uniform(35.0, 60.0, ROWS)
    lng = rng.uniform(-10.0, 30.0, ROWS)
    a_lat, a_lng = pa.array(lat), pa.array(lng)
    peers = {}
    try:
        from h3ronpy.vector import coordinates_to_cells

        peers["h3ronpy coordinates_to_cells"] = lambda: coordinates_to_cells(lat, lng, 9)
    except ImportError:
        pass
    try:
        import h3

        s_lat, s_lng = lat[:SAMPLE].tolist(), lng[:SAMPLE].tolist()
        peers[f"h3 per point, {SAMPLE // 1000}k sample (x{ROWS // SAMPLE})"] = lambda: [
            h3.latlng_to_cell(a, b, 9) for a, b in zip(s_lat, s_lng)]
    except ImportError:
        pass
    yield f"latlng_to_h3_arrow res 9 {ROWS / 1e6:g}M", lambda: core.latlng_to_h3_arrow(a_lat, a_lng, 9), peers

    n = CLUSTER_ROWS
    users = 1000
    c_lat = 45.0 + rng.normal(0.0, 0.02, n)
    c_lng = 9.0 + rng.normal(0.0, 0.02, n)
    ends = np.linspace(0, n, users + 1)[1:].astype(np.uint64)
    args = (pa.array(c_lat), pa.array(c_lng), pa.array(ends))
    yield f"h3_cluster_labels_arrow res 9 {n / 1e6:g}M/{users}", lambda: core.h3_cluster_labels_arrow(*args, 9, 5), {}

    values = np.concatenate([rng.normal(c, 1.0, n // 3) for c in (0.0, 8.0, 20.0)])
    as_list = values.tolist()
    x = values.astype(np.float32).reshape(-1, 1)
    km_peers, gm_peers = {}, {}
    try:
        from sklearn.cluster import KMeans
        from sklearn.mixture import GaussianMixture

        km_peers["sklearn KMeans"] = lambda: KMeans(3, n_init=10, max_iter=300, tol=1e-4, random_state=0).fit_predict(x)
        gm_peers["sklearn GaussianMixture"] = lambda: GaussianMixture(3, max_iter=100, tol=1e-4,
                                                                      random_state=0).fit(x).predict(x)
    except ImportError:
        pass
    yield f"cluster_kmeans k=3 {len(values) / 1e6:g}M", lambda: core.cluster_kmeans(as_list, 3), km_peers
    yield f"cluster_gmm k=3 {len(values) / 1e6:g}M", lambda: core.cluster_gmm(as_list, 3), gm_peers
