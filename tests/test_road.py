"""Road network: the prepared handle, batched distances, routes and edge
flows, nearest-node snapping and waypoint subsampling."""

import math

import numpy as np
import pyarrow as pa
import pytest

from conftest import run_all_cpus, run_single_cpu
from columns import f64, i64


def handle(core, edges, node_lat=None, node_lng=None):
    """edges: (from, to, weight, length_m) rows; nodes default to lat = id, lng = -id."""
    n = 1 + max((max(e[0], e[1]) for e in edges), default=-1)
    lat = [float(i) for i in range(n)] if node_lat is None else node_lat
    lng = [-float(i) for i in range(n)] if node_lng is None else node_lng
    return core.RoadNetworkHandle(
        i64([e[0] for e in edges]),
        i64([e[1] for e in edges]),
        i64([e[2] for e in edges]),
        f64([float(e[3]) for e in edges]),
        f64(lat),
        f64(lng),
    )


def distances(h, pairs):
    d, found = h.batch_distances(i64([p[0] for p in pairs]), i64([p[1] for p in pairs]))
    return d.to_pylist(), found.to_pylist()


def routes(h, pairs, max_waypoints=0):
    lat, lng, w, found, starts, ends = h.batch_routes(
        i64([p[0] for p in pairs]), i64([p[1] for p in pairs]), max_waypoints
    )
    lat, lng, w = lat.to_pylist(), lng.to_pylist(), w.to_pylist()
    out = []
    for f, s, e in zip(found.to_pylist(), starts.to_pylist(), ends.to_pylist()):
        out.append((f, list(zip(lat[s:e], lng[s:e], w[s:e]))))
    return out


def same_floats(a, b):
    """Equal values, NaN equal to NaN, and the sign of zero compared."""
    assert len(a) == len(b)
    for x, y in zip(a, b):
        if math.isnan(x) or math.isnan(y):
            assert math.isnan(x) and math.isnan(y)
        else:
            assert x == y and math.copysign(1, x) == math.copysign(1, y)


# ---- preparation --------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, length, weight",
    [
        ([(3, 7, 5, 100.0), (3, 7, 5, 80.0)], 100.0, 5),  # equal weights: the earlier row
        ([(3, 7, 9, 100.0), (3, 7, 4, 80.0)], 80.0, 4),  # the smaller weight
        ([(3, 7, 0, 10.0), (3, 7, 1, 20.0)], 10.0, 1),  # zero counts as 1
        ([(3, 7, 2, float("nan"))], float("nan"), 2),  # lengths are stored as given
        ([(3, 7, 2, -4.0), (3, 3, 1, 1.0)], -4.0, 2),  # self loops are dropped
    ],
)
def test_one_edge_per_ordered_pair(core, rows, length, weight):
    h = handle(core, rows)
    d, found = distances(h, [(3, 7)])
    same_floats(d, [length])
    assert found == [True]
    assert routes(h, [(3, 7)]) == [(True, [(3.0, -3.0, 0), (7.0, -7.0, weight)])]


def test_both_directions_are_separate_edges(core):
    h = handle(core, [(3, 7, 2, 10.0), (7, 3, 5, 30.0)])
    assert distances(h, [(3, 7), (7, 3)]) == ([10.0, 30.0], [True, True])


@pytest.mark.parametrize("rows", [[], [(2, 2, 1, 1.0), (5, 5, 3, 2.0)]])
def test_no_kept_edge_gives_an_empty_hierarchy(core, rows):
    h = handle(core, rows, node_lat=[1.0, 2.0], node_lng=[3.0, 4.0])
    d, found = distances(h, [(0, 0), (0, 1), (2, 2)])
    assert found == [False, False, False] and d == [0.0, 0.0, 0.0]
    assert routes(h, [(0, 0)]) == [(False, [])]
    # Snapping still sees every node.
    nodes, _ = h.batch_nearest_nodes(f64([2.0]), f64([4.0]), 1.0)
    assert nodes.to_pylist() == [1]


def test_node_columns_need_not_cover_the_edges(core):
    h = handle(core, [(0, 9, 1, 5.0)], node_lat=[0.0, 1.0, 2.0, 3.0], node_lng=[0.0, 1.0, 2.0, 3.0])
    assert distances(h, [(0, 9), (9, 9)]) == ([5.0, -0.0], [True, True])
    assert routes(h, [(0, 9)]) == [(True, [(0.0, 0.0, 0)])]


def test_ids_outside_the_hierarchy_are_not_found(core):
    # Node 1 has no edge but lies below the node count: only (1, 1) is a route.
    # Ids at or above the node count, and huge ones, have no route at all.
    h = handle(core, [(0, 2, 1, 5.0)], node_lat=[0.0] * 6, node_lng=[0.0] * 6)
    pairs = [(1, 1), (1, 2), (0, 1), (3, 3), (5, 0), (0, 2**62), (2**63 - 1, 2**63 - 1)]
    d, found = distances(h, pairs)
    assert found == [True, False, False, False, False, False, False]
    assert [r[0] for r in routes(h, pairs)] == found
    fr, to, fl, unrouted = h.route_edge_flows(i64([p[0] for p in pairs]), i64([p[1] for p in pairs]), f64([1.0] * 7))
    assert fr.to_pylist() == [] and unrouted == 6.0


def test_huge_node_ids_do_not_size_the_hierarchy(core):
    big = 2**62
    h = handle(core, [(big, big + 5, 3, 7.0), (big + 5, 1, 4, 1.5)], node_lat=[0.0, 1.0], node_lng=[0.0, 1.0])
    assert distances(h, [(big, 1), (1, big)]) == ([8.5, 0.0], [True, False])


def test_weights_that_could_overflow_are_refused(core):
    w = 2**62
    with pytest.raises(ValueError, match="must sum to less than 2\\^63"):
        handle(core, [(0, 1, w, 1.0), (1, 2, w, 1.0)])
    # The same weights once, or on one deduplicated pair, are fine.
    h = handle(core, [(0, 1, w, 1.0), (0, 1, w, 2.0), (1, 2, w - 1, 1.0)])
    assert routes(h, [(0, 2)])[0][1][-1][2] == 2 * w - 1


def _columns(**change):
    cols = dict(
        edge_from=i64([0, 1]),
        edge_to=i64([1, 2]),
        edge_weight_ds=i64([1, 1]),
        edge_length_m=f64([1.0, 1.0]),
        node_lat=f64([0.0, 1.0, 2.0]),
        node_lng=f64([0.0, 1.0, 2.0]),
    )
    cols.update(change)
    return cols


@pytest.mark.parametrize(
    "change, error, message",
    [
        (dict(edge_from=f64([0.0, 1.0])), ValueError, "expected int64 Arrow array for edge_from"),
        (dict(edge_weight_ds=pa.array([1, 1], pa.int32())), ValueError, "expected int64 Arrow array for edge_weight_ds"),
        (dict(node_lat=i64([0, 1, 2])), ValueError, "expected float64 Arrow array for node_lat"),
        (dict(edge_to=i64([1, None])), ValueError, "Arrow array for edge_to must not contain nulls"),
        (dict(edge_to=i64([1])), ValueError, "edge_from and edge_to must have the same length"),
        (dict(edge_weight_ds=i64([1]), edge_to=i64([1, -2])), ValueError, "edge arrays must have the same length"),
        (dict(edge_length_m=f64([1.0])), ValueError, "edge arrays must have the same length"),
        (dict(node_lng=f64([0.0, 1.0])), ValueError, "node_lat and node_lng must have the same length"),
        (dict(edge_from=i64([-1, 1]), edge_to=i64([-2, 2])), ValueError, "edge_from must be non-negative"),
        (dict(edge_to=i64([1, -2])), ValueError, "edge_to must be non-negative"),
        (dict(edge_weight_ds=i64([1, -1])), ValueError, "edge_weight_ds must be non-negative"),
        (dict(node_lat=object()), ValueError, None),
    ],
)
def test_constructor_errors(core, change, error, message):
    with pytest.raises(error) as e:
        core.RoadNetworkHandle(**_columns(**change))
    if message:
        assert str(e.value) == message


def test_constructor_binding(core):
    cols = list(_columns().values())
    with pytest.raises(TypeError):
        core.RoadNetworkHandle(*cols[:5])
    with pytest.raises(TypeError):
        core.RoadNetworkHandle(*cols, node_lat=cols[4])
    h = core.RoadNetworkHandle(*cols[:3], node_lng=cols[5], node_lat=cols[4], edge_length_m=cols[3])
    assert distances(h, [(0, 2)]) == ([2.0], [True])
    assert core.RoadNetworkHandle.__doc__ == (
        "A road (or rail) network prepared once (contraction hierarchy) and reused\n"
        "for Arrow-native snapping and routing queries."
    )


# ---- distances and routes -------------------------------------------------------


def test_worked_distances_and_routes(core):
    h = handle(core, [(0, 1, 5, 100.0), (1, 2, 7, 50.0)], node_lat=[10.0, 11.0, 12.0], node_lng=[20.0, 21.0, 22.0])
    d, found = distances(h, [(0, 2), (1, 1), (-1, 2), (2, 0)])
    same_floats(d, [150.0, -0.0, 0.0, 0.0])
    assert found == [True, True, False, False]
    assert routes(h, [(0, 2), (1, 1), (-1, 2), (2, 0)]) == [
        (True, [(10.0, 20.0, 0), (11.0, 21.0, 5), (12.0, 22.0, 12)]),
        (True, [(11.0, 21.0, 0)]),
        (False, []),
        (False, []),
    ]
    short = handle(core, [(0, 1, 5, 100.0), (1, 2, 7, 50.0)], node_lat=[10.0, 11.0], node_lng=[20.0, 21.0])
    assert routes(short, [(0, 2), (2, 2)]) == [(True, [(10.0, 20.0, 0), (11.0, 21.0, 5)]), (True, [])]


def test_routes_are_subsampled(core):
    chain = [(i, i + 1, 1, 1.0) for i in range(5)]
    h = handle(core, chain)
    full = routes(h, [(0, 5)])[0][1]
    assert len(full) == 6
    for m in (0, 1, 6, 7):
        assert routes(h, [(0, 5)], m)[0][1] == full
    assert routes(h, [(0, 5)], 2)[0][1] == [full[0], full[5]]
    assert routes(h, [(0, 5)], 4)[0][1] == [full[0], full[2], full[3], full[5]]


def test_empty_queries(core):
    h = handle(core, [(0, 1, 1, 1.0)])
    assert [len(a) for a in h.batch_distances(i64([]), i64([]))] == [0, 0]
    assert [len(a) for a in h.batch_routes(i64([]), i64([]), 3)] == [0] * 6
    fr, to, fl, unrouted = h.route_edge_flows(i64([]), i64([]), f64([]))
    assert (len(fr), len(to), len(fl)) == (0, 0, 0)
    assert unrouted == 0.0 and math.copysign(1, unrouted) == -1


def random_graph(seed, n, m):
    rng = np.random.default_rng(seed)
    src = rng.integers(0, n, m)
    dst = rng.integers(0, n, m)
    keep = src != dst
    src, dst = src[keep], dst[keep]
    # Random large weights: distinct path sums, so every shortest path is unique.
    w = rng.integers(1, 10**9, len(src))
    length = rng.uniform(1.0, 500.0, len(src))
    return src, dst, w, length


def dedup(src, dst, w, length):
    best = {}
    for u, v, ww, ln in zip(src.tolist(), dst.tolist(), w.tolist(), length.tolist()):
        if (u, v) not in best or ww < best[(u, v)][0]:
            best[(u, v)] = (ww, ln)
    return best


@pytest.mark.parametrize("seed, n, m", [(1, 60, 200), (2, 400, 1600), (3, 1500, 4000)])
def test_distances_and_routes_match_dijkstra(core, seed, n, m):
    sp = pytest.importorskip("scipy.sparse")
    csgraph = pytest.importorskip("scipy.sparse.csgraph")
    src, dst, w, length = random_graph(seed, n, m)
    best = dedup(src, dst, w, length)
    keys = list(best)
    mat = sp.csr_matrix(
        ([best[k][0] for k in keys], ([k[0] for k in keys], [k[1] for k in keys])), shape=(n, n), dtype=np.float64
    )
    h = core.RoadNetworkHandle(
        i64(src), i64(dst), i64(w), f64(length), f64(np.arange(n, dtype=float)), f64(-np.arange(n, dtype=float))
    )
    rng = np.random.default_rng(seed + 100)
    sources = rng.integers(0, n, 12)
    dist, pred = csgraph.dijkstra(mat, directed=True, indices=sources, return_predecessors=True)
    targets = rng.integers(0, n, 40)
    pairs = [(int(s), int(t)) for s in sources for t in targets] + [(int(s), int(s)) for s in sources]
    d, found = distances(h, pairs)
    got_routes = routes(h, pairs)
    row = {int(s): k for k, s in enumerate(sources)}
    for (s, t), dd, ff, (rf, wp) in zip(pairs, d, found, got_routes):
        reach = np.isfinite(dist[row[s], t])
        assert ff == rf == bool(reach)
        if not reach:
            assert dd == 0.0 and wp == []
            continue
        path = [t]
        while path[-1] != s:
            path.append(int(pred[row[s], path[-1]]))
        path.reverse()
        expected = -0.0
        for a, b in zip(path, path[1:]):
            expected += best[(a, b)][1]
        same_floats([dd], [expected])
        assert [int(p[0]) for p in wp] == path
        assert [int(-p[1]) for p in wp] == path
        assert wp[-1][2] == dist[row[s], t]


def tied_grid(seed, side, max_weight):
    """A grid with one-way streets and small weights: many routes of equal
    weight (and different lengths), and pairs without a route."""
    rng = np.random.default_rng(seed)
    ids = np.arange(side * side).reshape(side, side)
    a = np.concatenate([ids[:, :-1].ravel(), ids[:-1, :].ravel()])
    b = np.concatenate([ids[:, 1:].ravel(), ids[1:, :].ravel()])
    oneway = rng.random(len(a)) < 0.3
    src = np.concatenate([a, b[~oneway]])
    dst = np.concatenate([b, a[~oneway]])
    w = rng.integers(1, max_weight + 1, len(src))
    length = rng.uniform(0.0, 100.0, len(src))
    return rng, src, dst, w, length


@pytest.mark.parametrize("seed, side, max_weight", [(1, 30, 1), (2, 24, 2), (3, 20, 1000)])
def test_distance_matrix_matches_pairwise_queries(core, seed, side, max_weight):
    # Every origin with every destination shares one search per node; one
    # call per origin searches pair by pair. Equal-weight routes must be
    # chosen alike, so the lengths agree to the last bit.
    rng, src, dst, w, length = tied_grid(seed, side, max_weight)
    n = side * side
    # Ids n .. n + 9 lie below the node count without an edge.
    src, dst = np.append(src, n + 10), np.append(dst, n + 11)
    w, length = np.append(w, 1), np.append(length, 1.0)
    h = core.RoadNetworkHandle(i64(src), i64(dst), i64(w), f64(length), f64(np.zeros(n)), f64(np.zeros(n)))
    origins = np.concatenate([rng.integers(0, n, 22), [-1, n + 1, n + 12]])
    destinations = np.concatenate([rng.integers(0, n, 55), origins[:3], [n + 1, n + 12, -5, 2**62]])
    fr, to = np.repeat(origins, len(destinations)), np.tile(destinations, len(origins))
    order = rng.permutation(len(fr))
    fr, to = np.concatenate([fr[order], fr[:40]]), np.concatenate([to[order], to[:40]])
    d, found = h.batch_distances(i64(fr), i64(to))
    d, found = d.to_pylist(), found.to_pylist()
    assert 0 < sum(found) < len(found)
    for o in origins:
        rows = np.flatnonzero(fr == o)
        one_d, one_found = h.batch_distances(i64(fr[rows]), i64(to[rows]))
        same_floats([d[r] for r in rows], one_d.to_pylist())
        assert [found[r] for r in rows] == one_found.to_pylist()


# ---- edge flows ---------------------------------------------------------------------


def test_worked_edge_flows(core):
    h = handle(core, [(0, 1, 1, 1.0), (1, 2, 1, 1.0), (0, 2, 5, 1.0), (5, 6, 1, 1.0)])
    fr, to, fl, unrouted = h.route_edge_flows(
        i64([0, 1, 4, -1, 2, 6]), i64([2, 2, 4, 3, 0, 5]), f64([10.0, 3.0, 7.0, 2.5, 1.5, 100.0])
    )
    assert list(zip(fr.to_pylist(), to.to_pylist(), fl.to_pylist())) == [(1, 2, 13.0), (0, 1, 10.0)]
    assert unrouted == 104.0


def test_edge_flow_order_with_ties_and_nan(core):
    h = handle(core, [(0, 1, 1, 1.0), (1, 2, 1, 1.0), (3, 4, 1, 1.0), (4, 5, 1, 1.0), (6, 7, 1, 1.0)])
    fr, to, fl, unrouted = h.route_edge_flows(
        i64([3, 0, 6, 5]), i64([5, 2, 7, 5]), f64([2.0, 2.0, float("nan"), 9.0])
    )
    assert list(zip(fr.to_pylist(), to.to_pylist())) == [(0, 1), (1, 2), (3, 4), (4, 5), (6, 7)]
    assert fl.to_pylist()[:4] == [2.0] * 4 and math.isnan(fl.to_pylist()[4])
    assert unrouted == 0.0 and math.copysign(1, unrouted) == 1


def test_edge_flows_match_networkx(core):
    nx = pytest.importorskip("networkx")
    n = 300
    src, dst, w, length = random_graph(7, n, 1500)
    best = dedup(src, dst, w, length)
    g = nx.DiGraph()
    g.add_nodes_from(range(n))
    for (u, v), (ww, _) in best.items():
        g.add_edge(u, v, weight=ww)
    h = core.RoadNetworkHandle(i64(src), i64(dst), i64(w), f64(length), f64(np.zeros(n)), f64(np.zeros(n)))
    rng = np.random.default_rng(8)
    q = 3000
    fr = rng.integers(-2, n, q)
    to = rng.integers(0, n + 3, q)
    flows = rng.integers(1, 50, q).astype(float)  # whole numbers: any order of addition is exact
    expected, unrouted = {}, 0.0
    for s, t, f in zip(fr.tolist(), to.tolist(), flows.tolist()):
        if s < 0 or t >= n:
            unrouted += f
            continue
        try:
            path = nx.dijkstra_path(g, s, t, weight="weight")
        except nx.NetworkXNoPath:
            unrouted += f
            continue
        for a, b in zip(path, path[1:]):
            expected[(a, b)] = expected.get((a, b), 0.0) + f
    ef, et, fl, un = h.route_edge_flows(i64(fr), i64(to), f64(flows))
    got = list(zip(ef.to_pylist(), et.to_pylist(), fl.to_pylist()))
    assert {(a, b): f for a, b, f in got} == expected
    assert got == sorted(got, key=lambda r: (-r[2], r[0], r[1]))
    assert un == unrouted


# ---- snapping ------------------------------------------------------------------------


def brute_nearest(qlat, qlng, rlat, rlng):
    r = 0.017453292519943295
    la1, lo1 = np.radians(qlat)[:, None], np.radians(qlng)[:, None]
    la2, lo2 = np.radians(rlat)[None, :], np.radians(rlng)[None, :]
    a = np.sin((la2 - la1) / 2) ** 2 + np.cos(la1) * np.cos(la2) * np.sin((lo2 - lo1) / 2) ** 2
    d = 2 * 6371008.8 * np.arcsin(np.sqrt(np.minimum(a, 1.0)))
    del r
    return d.argmin(axis=1), d.min(axis=1)


@pytest.mark.parametrize("seed, n_ref, n_q", [(1, 1, 50), (2, 500, 2000), (3, 5000, 3000)])
def test_snapping_matches_brute_force(core, seed, n_ref, n_q):
    rng = np.random.default_rng(seed)
    rlat, rlng = rng.uniform(-89, 89, n_ref), rng.uniform(-180, 180, n_ref)
    qlat, qlng = rng.uniform(-90, 90, n_q), rng.uniform(-180, 180, n_q)
    rows, dist = core.nearest_nodes_arrow(f64(qlat), f64(qlng), f64(rlat), f64(rlng), math.inf)
    want_rows, want_dist = brute_nearest(qlat, qlng, rlat, rlng)
    np.testing.assert_array_equal(rows.to_numpy(), want_rows)
    np.testing.assert_allclose(dist.to_numpy(), want_dist, rtol=1e-9, atol=1e-6)
    # Distances are the project's great-circle routine, in metres.
    k = want_rows[0]
    assert dist.to_pylist()[0] == core.haversine_km(qlat[0], qlng[0], rlat[k], rlng[k]) * 1000


def test_snapping_cases(core):
    ref_lat = [0.0, 10.0, 10.0, float("nan"), 95.0, 0.0]
    ref_lng = [0.0, 10.0, 10.0, 1.0, 0.0, float("inf")]
    q_lat = [10.0, float("nan"), 0.5, 94.0, 0.0]
    q_lng = [10.0, 0.0, 0.0, 0.0, math.inf]
    rows, dist = core.nearest_nodes_arrow(f64(q_lat), f64(q_lng), f64(ref_lat), f64(ref_lng), 1e12)
    assert rows.to_pylist() == [1, -1, 0, 4, -1]  # duplicates: the smaller row; lat > 90 takes part
    d = dist.to_pylist()
    assert d[0] == 0.0 and d[1] == math.inf and d[4] == math.inf
    # The maximum distance drops the match but keeps its distance.
    for limit, want in [(d[2], [1, -1, 0, -1, -1]), (d[2] - 1e-6, [1, -1, -1, -1, -1]), (math.nan, [-1] * 5),
                        (-1.0, [-1] * 5), (500, [1, -1, -1, -1, -1])]:
        r2, d2 = core.nearest_nodes_arrow(f64(q_lat), f64(q_lng), f64(ref_lat), f64(ref_lng), limit)
        assert r2.to_pylist() == want
        assert d2.to_pylist()[:4] == d[:4]


def test_snapping_equal_chord_distances_take_the_smaller_row(core):
    rows, _ = core.nearest_nodes_arrow(f64([0.0]), f64([0.0]), f64([0.0, 0.0]), f64([1.0, -1.0]), math.inf)
    assert rows.to_pylist() == [0]
    rows, _ = core.nearest_nodes_arrow(f64([0.0]), f64([0.0]), f64([0.0, 0.0]), f64([-1.0, 1.0]), math.inf)
    assert rows.to_pylist() == [0]


@pytest.mark.parametrize("ref", [[], [float("nan")]])
def test_snapping_without_reference_points(core, ref):
    rows, dist = core.nearest_nodes_arrow(f64([1.0, 2.0]), f64([1.0, 2.0]), f64(ref), f64(ref), math.inf)
    assert rows.to_pylist() == [-1, -1] and dist.to_pylist() == [math.inf, math.inf]
    rows, dist = core.nearest_nodes_arrow(f64([]), f64([]), f64([1.0]), f64([1.0]), 5.0)
    assert rows.type == pa.int64() and len(rows) == 0 and len(dist) == 0


def test_handle_snapping_uses_every_node(core):
    h = handle(core, [(0, 1, 1, 1.0)], node_lat=[0.0, 1.0, 2.0, 3.0], node_lng=[0.0, 1.0, 2.0, 3.0])
    rows, dist = h.batch_nearest_nodes(f64([2.9, 0.2]), f64([2.9, 0.1]), 50_000.0)
    assert rows.to_pylist() == [3, 0]
    assert dist.to_pylist()[0] == core.haversine_km(2.9, 2.9, 3.0, 3.0) * 1000


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((f64([1.0]), f64([1.0]), None), TypeError, None),
        ((f64([1.0]), f64([1.0]), "x"), TypeError, None),
        ((i64([1]), f64([1.0]), 1.0), ValueError, "expected float64 Arrow array for latitudes"),
        ((f64([1.0]), f64([None]), 1.0), ValueError, "Arrow array for longitudes must not contain nulls"),
        ((f64([1.0, 2.0]), f64([1.0]), 1.0), ValueError, "latitudes and longitudes must have the same length"),
    ],
)
def test_batch_nearest_nodes_errors(core, args, error, message):
    h = handle(core, [(0, 1, 1, 1.0)])
    with pytest.raises(error) as e:
        h.batch_nearest_nodes(*args)
    if message:
        assert str(e.value) == message


@pytest.mark.parametrize(
    "args, message",
    [
        ((f64([1.0]), f64([1.0]), f64([1.0]), i64([1]), 1.0), "expected float64 Arrow array for reference_lng"),
        ((f64([1.0, 2.0]), f64([1.0]), f64([1.0]), f64([1.0, 2.0]), 1.0), "query coordinates must have the same length"),
        ((f64([1.0]), f64([1.0]), f64([1.0]), f64([1.0, 2.0]), 1.0), "reference coordinates must have the same length"),
        ((f64([None]), f64([1.0]), f64([1.0]), f64([1.0]), 1.0), "Arrow array for query_lat must not contain nulls"),
    ],
)
def test_nearest_nodes_arrow_errors(core, args, message):
    with pytest.raises(ValueError) as e:
        core.nearest_nodes_arrow(*args)
    assert str(e.value) == message


def test_columns_with_a_validity_bitmap_but_no_nulls(core):
    lat = pa.array([1.0, None], pa.float64()).slice(0, 1)
    rows, _ = core.nearest_nodes_arrow(lat, f64([1.0]), f64([1.0]), f64([1.0]), 1.0)
    assert rows.to_pylist() == [0]


# ---- query errors -----------------------------------------------------------------


@pytest.mark.parametrize(
    "method, args, error, message",
    [
        ("batch_distances", (f64([1.0]), i64([1])), ValueError, "expected int64 Arrow array for from_nodes"),
        ("batch_distances", (i64([1]), i64([None])), ValueError, "Arrow array for to_nodes must not contain nulls"),
        ("batch_distances", (i64([1]), i64([1, 2])), ValueError, "from_nodes and to_nodes must have the same length"),
        ("batch_routes", (f64([1.0]), i64([1]), -1), OverflowError, None),
        ("batch_routes", (i64([1]), i64([1]), 2.0), TypeError, None),
        ("batch_routes", (i64([1]), f64([1.0]), 2), ValueError, "expected int64 Arrow array for to_nodes"),
        ("batch_routes", (i64([1]), i64([]), 2), ValueError, "from_nodes and to_nodes must have the same length"),
        ("route_edge_flows", (i64([1]), i64([1]), i64([1])), ValueError, "expected float64 Arrow array for flows"),
        ("route_edge_flows", (i64([1]), i64([]), f64([])), ValueError, "from_nodes and to_nodes must have the same length"),
        ("route_edge_flows", (i64([1]), i64([1]), f64([])), ValueError, "node and flow arrays must have the same length"),
        ("batch_distances", (i64([1]),), TypeError, None),
    ],
)
def test_query_errors(core, method, args, error, message):
    h = handle(core, [(0, 1, 1, 1.0)])
    with pytest.raises(error) as e:
        getattr(h, method)(*args)
    if message:
        assert str(e.value) == message


def test_method_signatures(core):
    import inspect

    h = core.RoadNetworkHandle
    assert str(inspect.signature(h.batch_distances)) == "(self, /, from_nodes, to_nodes)"
    assert str(inspect.signature(h.batch_routes)) == "(self, /, from_nodes, to_nodes, max_waypoints)"
    assert str(inspect.signature(h.route_edge_flows)) == "(self, /, from_nodes, to_nodes, flows)"
    assert str(inspect.signature(h.batch_nearest_nodes)) == "(self, /, latitudes, longitudes, max_distance_m)"
    g = handle(core, [(0, 1, 2, 3.0)])
    assert g.batch_distances(to_nodes=i64([1]), from_nodes=i64([0]))[0].to_pylist() == [3.0]


# ---- waypoint subsampling -----------------------------------------------------------


@pytest.mark.parametrize(
    "n, max_points, positions",
    [
        (0, 3, []),
        (4, 3, [0, 2, 3]),
        (5, 3, [0, 2, 4]),
        (6, 4, [0, 2, 3, 5]),
        (6, 2, [0, 5]),
        (6, 6, list(range(6))),
        (6, 9, list(range(6))),
        (6, 1, list(range(6))),
        (6, 0, list(range(6))),
        (1, 2, [0]),
    ],
)
def test_subsample_waypoints(core, n, max_points, positions):
    lat = [float(i) for i in range(n)]
    lng = [-float(i) for i in range(n)]
    times = [10 * i for i in range(n)]
    a, b, c = core.subsample_waypoints(f64(lat), f64(lng), i64(times), max_points)
    assert (a.type, b.type, c.type) == (pa.float64(), pa.float64(), pa.int64())
    assert a.to_pylist() == [lat[p] for p in positions]
    assert b.to_pylist() == [lng[p] for p in positions]
    assert c.to_pylist() == [times[p] for p in positions]


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((f64([1.0]), f64([1.0]), f64([1.0]), 2), ValueError, "expected int64 Arrow array for times"),
        ((f64([1.0]), f64([1.0]), pa.array([1], pa.timestamp("ms")), 2), ValueError, "expected int64 Arrow array for times"),
        ((f64([1.0]), f64([1.0]), i64([1]), -1), OverflowError, None),
        ((f64([1.0]), f64([1.0]), i64([1]), 2.0), TypeError, None),
        ((f64([1.0, 2.0]), f64([1.0]), i64([1]), 2), ValueError, "lats and lngs must have the same length"),
        ((f64([1.0] * 3), f64([1.0] * 3), i64([1, 2]), 2), ValueError, "coordinates and times must have the same length"),
        ((f64([1.0]), i64([1]), f64([1.0]), -1), OverflowError, None),  # max_points before the column types
    ],
)
def test_subsample_waypoints_errors(core, args, error, message):
    with pytest.raises(error) as e:
        core.subsample_waypoints(*args)
    if message:
        assert str(e.value) == message


# ---- threads ---------------------------------------------------------------------------

THREAD_CODE = """
import numpy as np, pyarrow as pa, trakelo._core as c
rng = np.random.default_rng(5)
side, q = 40, 3000
n = side * side
ids = np.arange(n).reshape(side, side)
a = np.concatenate([ids[:, :-1].ravel(), ids[:-1, :].ravel()])
b = np.concatenate([ids[:, 1:].ravel(), ids[1:, :].ravel()])
oneway = rng.random(len(a)) < 0.2
src = np.concatenate([a, b[~oneway]])
dst = np.concatenate([b, a[~oneway]])
w = rng.integers(1, 4, len(src))  # small weights: many equal-weight routes
ln = rng.uniform(0.0, 100.0, len(src))
lat, lng = rng.uniform(-60, 60, n), rng.uniform(-170, 170, n)
h = c.RoadNetworkHandle(pa.array(src), pa.array(dst), pa.array(w), pa.array(ln), pa.array(lat), pa.array(lng))
fr, to = pa.array(rng.integers(-1, n, q)), pa.array(rng.integers(0, n, q))
flows = pa.array(rng.uniform(0.0, 1.0, q))
d, f = h.batch_distances(fr, to)
r = h.batch_routes(fr, to, 5)
e = h.route_edge_flows(fr, to, flows)
s = h.batch_nearest_nodes(pa.array(rng.uniform(-60, 60, q)), pa.array(rng.uniform(-170, 170, q)), 1e6)
result = [d.to_pylist(), f.to_pylist()] + [a.to_pylist() for a in r] + [a.to_pylist() for a in e[:3]] + [e[3]]
result += [a.to_pylist() for a in s]
"""


def test_one_cpu_and_all_cpus_agree():
    assert run_single_cpu(THREAD_CODE) == run_all_cpus(THREAD_CODE)


MATRIX_CODE = """
import numpy as np, pyarrow as pa, trakelo._core as c
rng = np.random.default_rng(9)
side = 40
n = side * side
ids = np.arange(n).reshape(side, side)
a = np.concatenate([ids[:, :-1].ravel(), ids[:-1, :].ravel()])
b = np.concatenate([ids[:, 1:].ravel(), ids[1:, :].ravel()])
oneway = rng.random(len(a)) < 0.3
src, dst = np.concatenate([a, b[~oneway]]), np.concatenate([b, a[~oneway]])
w, ln = rng.integers(1, 3, len(src)), rng.uniform(0.0, 100.0, len(src))
h = c.RoadNetworkHandle(pa.array(src), pa.array(dst), pa.array(w), pa.array(ln), pa.array(np.zeros(n)), pa.array(np.zeros(n)))
o, t = rng.integers(0, n, 40), rng.integers(0, n, 300)
d, f = h.batch_distances(pa.array(np.repeat(o, len(t))), pa.array(np.tile(t, len(o))))
result = [d.to_pylist(), f.to_pylist()]
"""


def test_distance_matrix_one_cpu_and_all_cpus_agree():
    assert run_single_cpu(MATRIX_CODE) == run_all_cpus(MATRIX_CODE)


def test_concurrent_queries_on_one_handle(core):
    from concurrent.futures import ThreadPoolExecutor

    src, dst, w, length = random_graph(11, 500, 2500)
    h = core.RoadNetworkHandle(i64(src), i64(dst), i64(w), f64(length), f64(np.zeros(500)), f64(np.zeros(500)))
    rng = np.random.default_rng(12)
    fr, to = i64(rng.integers(0, 500, 2000)), i64(rng.integers(0, 500, 2000))
    want = h.batch_distances(fr, to)[0].to_pylist()
    with ThreadPoolExecutor(4) as ex:
        results = list(ex.map(lambda _: h.batch_distances(fr, to)[0].to_pylist(), range(8)))
    assert all(r == want for r in results)
