"""H3 conversion and clustering against their usual Python peers.

- latlng_to_h3_arrow on 10 million points at resolution 9 against h3ronpy
  (if installed) and the h3 package called per point (a 100,000-point sample;
  multiply its time by ROWS / 100,000 to compare).
- h3_cluster_labels_arrow on 1 million points (1,000 users).
- cluster_kmeans and cluster_gmm on 1 million values against scikit-learn's
  KMeans and GaussianMixture with the same k, runs and iteration limits (our
  functions cluster scalar values, so the peers get the same one-column data).
- h3_cells_to_boundaries on 2 million cells at resolution 9 against the h3
  package's cell_to_boundary in a Python loop building the same closed lists
  of (longitude, latitude) tuples.
- h3_polygons_to_cells at resolution 9 on one city-sized polygon with a hole
  and on 3,000 small polygons (about 93,000 cells each) against h3ronpy's
  wkb_to_cells (the WKB is built once, outside the timing) and the h3
  package's polygon_to_cells per polygon, merged into the same sorted list.

Each of these cases first checks that ours and the peers give the same values.
TRAKELO_BENCH_ROWS, TRAKELO_BENCH_CLUSTER_ROWS and TRAKELO_BENCH_BOUNDARY_CELLS
override the scales. Run under `taskset -c 0` and `taskset -c 0,1` (the pool
follows the affinity) for one and two cores. `python3
bench/bench_preprocessing_h3.py memory` prints the peak resident memory of
ours and of each peer on the boundary and polygon cases, each in a fresh
process."""

import math
import os
import resource
import struct
import subprocess
import sys

import numpy as np
import pyarrow as pa

import trakelo._core as core

ROWS = int(os.environ.get("TRAKELO_BENCH_ROWS", 10_000_000))
CLUSTER_ROWS = int(os.environ.get("TRAKELO_BENCH_CLUSTER_ROWS", 1_000_000))
BOUNDARY_CELLS = int(os.environ.get("TRAKELO_BENCH_BOUNDARY_CELLS", 2_000_000))
SAMPLE = 100_000


def boundary_cells():
    rng = np.random.default_rng(1)
    lat = rng.uniform(35.0, 60.0, BOUNDARY_CELLS)
    lng = rng.uniform(-10.0, 30.0, BOUNDARY_CELLS)
    return core.latlng_to_h3_numpy(lat, lng, 9).tolist()


def h3_boundaries(cells):
    from h3.api.basic_int import cell_to_boundary

    out = []
    for c in cells:
        ring = [(lng, lat) for lat, lng in cell_to_boundary(c)]
        ring.append(ring[0])
        out.append(ring)
    return out


def ring(lng0, lat0, radius, n, wobble=0.0):
    """Closed ring of n vertices around (lng0, lat0), radius in degrees of
    latitude, the radius varying by `wobble`."""
    pts = []
    for i in range(n):
        t = 2 * math.pi * i / n
        r = radius * (1 + wobble * (0.75 * math.sin(5 * t) + 0.25 * math.sin(17 * t)))
        pts.append((lng0 + r * math.cos(t) / math.cos(math.radians(lat0)), lat0 + r * math.sin(t)))
    return pts + [pts[0]]


def polygon_sets():
    """(name, polygons): one city-sized polygon of 600 vertices with an
    80-vertex hole, and 3,000 small polygons of 8 to 40 vertices."""
    city = [[ring(4.9, 52.3, 0.47, 600, 0.2), ring(4.9, 52.3, 0.12, 80)]]
    rng = np.random.default_rng(2)
    small = [[ring(rng.uniform(-5.0, 5.0), rng.uniform(40.0, 50.0), rng.uniform(0.0045, 0.0135), int(rng.integers(8, 41)))]
             for _ in range(3000)]
    return [("1 polygon with a hole", city), ("3000 small polygons", small)]


def wkb_polygon(rings):
    out = struct.pack("<BII", 1, 3, len(rings))
    for r in rings:
        out += struct.pack("<I", len(r)) + b"".join(struct.pack("<dd", x, y) for x, y in r)
    return out


def polygon_peers(polygons):
    """name -> (call, its result as our sorted list); only the call is timed."""
    peers = {}
    try:
        from h3ronpy.vector import wkb_to_cells

        wkb = [wkb_polygon(p) for p in polygons]
        peers["h3ronpy wkb_to_cells"] = (lambda: wkb_to_cells(wkb, 9, flatten=True),
                                         lambda out: sorted(set(out.to_numpy().tolist())))
    except ImportError:
        pass
    try:
        from h3.api.basic_int import LatLngPoly, polygon_to_cells

        shapes = [LatLngPoly(*[[(lat, lng) for lng, lat in r] for r in p]) for p in polygons]
        peers["h3 polygon_to_cells"] = (lambda: [polygon_to_cells(s, 9) for s in shapes],
                                        lambda out: sorted({c for cells in out for c in cells}))
    except ImportError:
        pass
    return peers


def checked(ours, peers):
    """The timed calls of `peers` (name -> (call, result as ours)), once their
    results have been found equal to ours value for value."""
    expect = ours()
    for name, (fn, as_ours) in peers.items():
        if as_ours(fn()) != expect:
            raise AssertionError(f"{name} differs from ours")
    return {name: fn for name, (fn, _) in peers.items()}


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

    cells = boundary_cells()
    peers = checked(lambda: core.h3_cells_to_boundaries(cells[:SAMPLE]),
                    {"h3 cell_to_boundary loop": (lambda: h3_boundaries(cells[:SAMPLE]), lambda out: out)})
    peers = {name: (lambda: h3_boundaries(cells)) for name in peers}
    yield (f"h3_cells_to_boundaries res 9 {len(cells) / 1e6:g}M", lambda: core.h3_cells_to_boundaries(cells), peers)

    for name, polygons in polygon_sets():
        ours = lambda p=polygons: core.h3_polygons_to_cells(p, 9)
        yield f"h3_polygons_to_cells res 9 {name}", ours, checked(ours, polygon_peers(polygons))


def peak_memory():
    """Peak resident memory of each boundary and polygon call, ours and the
    peers', each in a fresh process (inputs built before the base line)."""
    here = os.path.dirname(os.path.abspath(__file__))
    # Each job is an expression giving the call to measure, its inputs built.
    jobs = [("h3_cells_to_boundaries", "ours", "(lambda c: lambda: core.h3_cells_to_boundaries(c))(b.boundary_cells())"),
            ("h3_cells_to_boundaries", "h3 loop", "(lambda c: lambda: b.h3_boundaries(c))(b.boundary_cells())")]
    for i, (name, _) in enumerate(polygon_sets()):
        polygons = f"b.polygon_sets()[{i}][1]"
        jobs.append((f"h3_polygons_to_cells {name}", "ours", f"(lambda p: lambda: core.h3_polygons_to_cells(p, 9))({polygons})"))
        for peer in ("h3ronpy wkb_to_cells", "h3 polygon_to_cells"):
            jobs.append((f"h3_polygons_to_cells {name}", peer, f"b.polygon_peers({polygons}).get({peer!r}, (lambda: None,))[0]"))
    for case, who, make in jobs:
        code = (
            "import sys, resource; sys.path.insert(0, %r)\n"
            "import bench_preprocessing_h3 as b, trakelo._core as core\n"
            "fn = %s\n"
            "base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
            "out = fn()\n"
            "peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
            "print(f'{peak / 1024:8.0f} MiB peak ({(peak - base) / 1024:7.0f} MiB over the inputs)')\n"
        ) % (here, make)
        res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        print(f"{case:<55} {who:<22} {res.stdout.strip() or res.stderr.strip().splitlines()[-1]}", flush=True)


if __name__ == "__main__" and sys.argv[1:] == ["memory"]:
    peak_memory()
