"""Co-presence networks: event graphs, aggregation, null graphs, overlaps,
clustering and the RECAST classification."""

import math
import os
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest

import trakelo._core as core
from conftest import run_all_cpus, run_single_cpu
from reference_random import GOLDEN, M64, Xoshiro
from columns import i64, u32, u64

D = 86_400_000
H = 3_600_000
M = 60_000


def lists(arrays):
    return [np.asarray(a).tolist() for a in arrays]


def events(users, locations, starts, ends, min_contact):
    return lists(core.recast_event_graphs(u32(users), u32(locations), i64(starts), i64(ends), min_contact))


def random_stays(seed, n=400, users=40, locations=6, days=4):
    rng = np.random.default_rng(seed)
    starts = rng.integers(-D, days * D, n)
    ends = starts + rng.integers(0, 6 * H, n)
    return (
        rng.integers(0, users, n).astype(np.uint32),
        rng.integers(0, locations, n).astype(np.uint32),
        starts.astype(np.int64),
        ends.astype(np.int64),
    )


# ---- event graphs ---------------------------------------------------------------


def brute_force_events(users, locations, starts, ends, mc):
    """Clip rows to days, then pair every two pieces of different users at one
    (day, location) that overlap for at least mc."""
    if len(users) == 0:
        return [], [0], [], []
    day0 = min(s // D for s in starts)
    last = max((e - 1) // D for e in ends)
    pieces = {}
    for u, l, s, e in zip(users, locations, starts, ends):
        if e <= s:
            continue
        for d in range(s // D, (e - 1) // D + 1):
            lo, hi = max(s, d * D), min(e, d * D + D)
            if hi - lo >= mc:
                pieces.setdefault((d, l), []).append((lo, hi, u))
    windows = [set() for _ in range(max(last - day0 + 1, 0))]
    for (d, _), ps in pieces.items():
        for i, (s1, e1, a) in enumerate(ps):
            for s2, e2, b in ps[i + 1 :]:
                if a != b and min(e1, e2) - max(s1, s2) >= mc:
                    windows[d - day0].add((min(a, b), max(a, b)))
    starts_out = [(day0 + k) * D for k in range(len(windows))]
    offsets, f, t = [0], [], []
    for w in windows:
        for a, b in sorted(w):
            f.append(a)
            t.append(b)
        offsets.append(len(f))
    return starts_out, offsets, f, t


@pytest.mark.parametrize(
    "rows, mc, expected",
    [
        # Users 7 and 3 together: the edge is (3, 7).
        ([(7, 1, 0, H), (3, 1, 0, H)], M, [[0], [0, 1], [3], [7]]),
        # Overlap of exactly min_contact pairs; one millisecond less does not.
        ([(1, 1, 0, 10 * M), (2, 1, 5 * M, 20 * M)], 5 * M, [[0], [0, 1], [1], [2]]),
        ([(1, 1, 0, 10 * M - 1), (2, 1, 5 * M, 20 * M)], 5 * M, [[0], [0, 0], [], []]),
        # 23:30 to 00:30: two 30-minute pieces, dropped at 40 minutes, kept at 20.
        ([(1, 1, D - 30 * M, D + 30 * M), (2, 1, D - 30 * M, D + 30 * M)], 40 * M, [[0, D], [0, 0, 0], [], []]),
        ([(1, 1, D - 30 * M, D + 30 * M), (2, 1, D - 30 * M, D + 30 * M)], 20 * M, [[0, D], [0, 1, 2], [1, 1], [2, 2]]),
        # One user twice at the same place and time: no pair.
        ([(4, 1, 0, H), (4, 1, 0, H)], M, [[0], [0, 0], [], []]),
        # The same pair at two locations on one day: one edge.
        ([(1, 1, 0, H), (2, 1, 0, H), (1, 2, 2 * H, 3 * H), (2, 2, 2 * H, 3 * H)], M, [[0], [0, 1], [1], [2]]),
        # Days without contact still get windows.
        ([(1, 1, 0, H), (2, 1, 0, H), (1, 1, 3 * D, 3 * D + H)], M, [[0, D, 2 * D, 3 * D], [0, 1, 1, 1, 1], [1], [2]]),
        # Negative times fall on floor days: -1 ms lies on day -1.
        ([(1, 1, -1, 0), (2, 1, -1, 0)], 1, [[-D], [0, 1], [1], [2]]),
        ([(1, 1, -2 * H, -H), (2, 1, -2 * H, -H)], M, [[-D], [0, 1], [1], [2]]),
        # A single row spanning three days: three empty windows.
        ([(1, 1, H, 2 * D + H)], M, [[0, D, 2 * D], [0, 0, 0, 0], [], []]),
        # Only start = end on a day boundary: no window.
        ([(1, 1, D, D)], M, [[], [0], [], []]),
        ([], M, [[], [0], [], []]),
    ],
)
def test_event_graphs_examples(rows, mc, expected):
    cols = list(zip(*rows)) if rows else [[], [], [], []]
    assert events(*cols, mc) == expected


@pytest.mark.parametrize("seed, mc", [(1, M), (2, 30 * M), (3, 2 * H), (4, 1)])
def test_event_graphs_match_pairwise_reference(seed, mc):
    users, locations, starts, ends = random_stays(seed)
    got = events(users, locations, starts, ends, mc)
    want = brute_force_events(users.tolist(), locations.tolist(), starts.tolist(), ends.tolist(), mc)
    assert got == [list(x) for x in want]
    assert sum(len(x) for x in got) > 0


ARGS_EVENTS = dict(users=u32([1]), locations=u32([1]), starts_ms=i64([0]), ends_ms=i64([1]), min_contact_ms=1)


@pytest.mark.parametrize(
    "change, error, text",
    [
        (dict(users=pa.array([1], pa.int64())), ValueError, "expected uint32 Arrow array for users"),
        (dict(locations=pa.array([1], pa.uint64())), ValueError, "expected uint32 Arrow array for locations"),
        (dict(starts_ms=i64([None])), ValueError, "Arrow array for starts_ms must not contain nulls"),
        (dict(ends_ms=u32([1])), ValueError, "expected int64 Arrow array for ends_ms"),
        (dict(users=u32([1, 2])), ValueError, "users, locations, starts_ms and ends_ms must have the same length"),
        (dict(min_contact_ms=0), ValueError, "min_contact_ms must be positive"),
        (dict(min_contact_ms=0, ends_ms=i64([-1])), ValueError, "min_contact_ms must be positive"),
        (dict(ends_ms=i64([-1])), ValueError, "ends_ms must be >= starts_ms"),
        (dict(min_contact_ms=1.5), TypeError, "min_contact_ms"),
        (dict(min_contact_ms=1 << 63), OverflowError, ""),
    ],
)
def test_event_graphs_errors(change, error, text):
    with pytest.raises(error, match=text or None):
        core.recast_event_graphs(**{**ARGS_EVENTS, **change})


def test_event_graphs_far_apart_times_refused_or_served():
    # A span of ~2^37 days cannot be held: MemoryError, never an abort.
    with pytest.raises(MemoryError):
        core.recast_event_graphs(u32([1, 2]), u32([1, 1]), i64([-(1 << 62), 1 << 62]), i64([-(1 << 62), 1 << 62]), 1)


# ---- aggregation ------------------------------------------------------------------


@pytest.mark.parametrize(
    "offsets, f, t, expected",
    [
        ([0], [], [], [[], [], []]),
        ([0, 1, 2, 3, 3], [1, 1, 1], [2, 2, 2], [[1], [2], [0.75]]),
        ([0, 1, 1, 1], [1], [2], [[1], [2], [1 / 3]]),
        ([0, 1, 2], [5, 2], [2, 5], [[2], [5], [1.0]]),
        ([0, 2], [2, 2], [5, 5], [[2], [5], [2.0]]),
        ([0, 2], [3, 1], [3, 0], [[0, 3], [1, 3], [1.0, 1.0]]),
    ],
)
def test_aggregate_examples(offsets, f, t, expected):
    assert lists(core.recast_aggregate_event_graphs(u64(offsets), u32(f), u32(t))) == expected


@pytest.mark.parametrize(
    "offsets, f, t, text",
    [
        ([0, 2, 1, 3], [1, 1, 1], [2, 2, 2], "edge_offsets must start at 0, end at edge count, and be non-decreasing"),
        ([1, 3], [1, 1, 1], [2, 2, 2], "edge_offsets must start at 0, end at edge count, and be non-decreasing"),
        ([0, 2], [1, 1, 1], [2, 2, 2], "edge_offsets must start at 0, end at edge count, and be non-decreasing"),
        ([], [1, 1, 1], [2, 2, 2], "edge_offsets must start at 0, end at edge count, and be non-decreasing"),
        ([], [1, 1, 1], [2, 2], "edge_from and edge_to must have the same length"),
    ],
)
def test_aggregate_errors(offsets, f, t, text):
    with pytest.raises(ValueError, match=text):
        core.recast_aggregate_event_graphs(u64(offsets), u32(f), u32(t))
    with pytest.raises(ValueError, match="expected uint64 Arrow array for edge_offsets"):
        core.recast_aggregate_event_graphs(u32(offsets), u32(f), u32(t))


# ---- null graphs: a plain-Python port of the generator and sampler -----------------


def py_sample(n, degrees, seed):
    """Expected-degree graph by geometric skipping over all n nodes."""
    total = sum(degrees) & M64
    if n == 1 or total == 0:
        return []
    g = Xoshiro(seed)
    order = sorted(range(n), key=lambda i: (-degrees[i], i))
    w = [float(degrees[i]) for i in order]
    inv = 1.0 / float(total)
    out = []
    for u in range(n - 1):
        base = inv * w[u]
        v = u + 1
        p = min(base * w[v], 1.0)
        if p <= 0:
            continue
        while True:
            if p != 1.0:
                r = g.unit53()
                try:
                    q = math.log(r) / math.log(1 - p)
                except (ValueError, ZeroDivisionError):
                    q = math.inf
                if math.isinf(q) or math.isnan(q):
                    break
                v += math.floor(q)
            if v >= n:
                break
            p2 = min(base * w[v], 1.0)
            if g.unit53() < p2 / p:
                a, b = order[u], order[v]
                out.append((min(a, b), max(a, b)))
            v += 1
            if v >= n:
                break
            p = p2
            if p <= 0:
                break
    return sorted(out)


def py_rnd(n, edges, seed):
    pairs = {(min(a, b), max(a, b)) for a, b in edges if a != b}
    deg = [0] * n
    for a, b in pairs:
        deg[a] += 1
        deg[b] += 1
    return py_sample(n, deg, seed)


def random_edges(seed, n, m):
    rng = np.random.default_rng(seed)
    return list(zip(rng.integers(0, n, m).tolist(), rng.integers(0, n, m).tolist()))


def rnd(n, edges, seed):
    f, t = zip(*edges) if edges else ([], [])
    return list(zip(*lists(core.recast_rnd(n, u32(f), u32(t), seed))))


@pytest.mark.parametrize(
    "n, edges, seed",
    [
        (2, [(0, 1)], 0),
        (2, [(0, 1)], 12345),
        (5, [(0, 1), (0, 2), (0, 3), (0, 4), (1, 2), (1, 3), (1, 4)], 3),
        (6, [(a, b) for a in range(6) for b in range(a + 1, 6)], 7),
        (40, random_edges(1, 30, 80), 11),  # degree-0 nodes after the others
        (300, random_edges(2, 300, 900), 5),
        (1000, random_edges(3, 50, 600), 99),
        (4, [(1, 2), (2, 1), (3, 3)], 1),
    ],
)
def test_rnd_matches_python_sampler(n, edges, seed):
    assert rnd(n, edges, seed) == py_rnd(n, edges, seed)


def test_rnd_edge_cases():
    assert rnd(5, [], 1) == []
    assert rnd(1, [(0, 0)], 1) == []
    # (0, 1) has p = 1.0 when degrees are (4, 4, 2, 2, 2): always drawn.
    edges = [(0, 1), (0, 2), (0, 3), (0, 4), (1, 2), (1, 3), (1, 4)]
    assert all((0, 1) in rnd(5, edges, s) for s in range(20))
    # Two nodes: the skip draw alone decides.
    outcomes = {tuple(rnd(2, [(0, 1)], s)) for s in range(40)}
    assert outcomes == {(), ((0, 1),)}


@pytest.mark.parametrize(
    "degrees, seed",
    [([4, 4, 2, 2, 2], 0), ([0, 3, 0, 5, 1, 1, 0, 2], 9), ([7] * 8, 2), (list(range(30)), 4), ([1 << 40, 1, 1], 3)],
)
def test_expected_degree_graph_matches_python_sampler(degrees, seed):
    f, t = core.recast_expected_degree_graph(np.array(degrees, np.uint64), seed)
    assert f.dtype == np.uint32 and t.dtype == np.uint32
    assert list(zip(f.tolist(), t.tolist())) == py_sample(len(degrees), degrees, seed)


def test_expected_degree_graph_empty_and_errors():
    for d in ([0, 0, 0], [5], []):
        f, t = core.recast_expected_degree_graph(np.array(d, np.uint64), 1)
        assert len(f) == 0 and len(t) == 0
    with pytest.raises(TypeError, match="degrees"):
        core.recast_expected_degree_graph(np.array([1, 2], np.int64), 1)
    with pytest.raises(TypeError, match="degrees"):
        core.recast_expected_degree_graph([1, 2], 1)
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        core.recast_expected_degree_graph(np.arange(8, dtype=np.uint64)[::2], 1)
    with pytest.raises(OverflowError):
        core.recast_expected_degree_graph(np.array([1, 2], np.uint64), -1)


def test_t_rnd_window_is_rnd_with_derived_seed():
    users, locations, starts, ends = random_stays(5, n=600, users=60, locations=4, days=5)
    ws, off, f, t = core.recast_event_graphs(u32(users), u32(locations), i64(starts), i64(ends), 10 * M)
    off_l, f_l, t_l = lists([off, f, t])
    for replica, seed in [(0, 0), (1, 77), (3, (1 << 64) - 1)]:
        out = core.recast_t_rnd(60, ws, off, f, t, replica, seed)
        ws2, off2, f2, t2 = lists(out)
        assert ws2 == np.asarray(ws).tolist() and len(off2) == len(off_l)
        for w in range(len(ws2)):
            derived = seed ^ ((w * 0xD1B54A32D192ED03) & M64) ^ ((replica * GOLDEN) & M64)
            window = list(zip(f_l[off_l[w] : off_l[w + 1]], t_l[off_l[w] : off_l[w + 1]]))
            got = list(zip(f2[off2[w] : off2[w + 1]], t2[off2[w] : off2[w + 1]]))
            assert got == (rnd(60, window, derived) if window else [])


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: core.recast_rnd(3, u32([0, 1]), u32([1]), 0), "edge_from and edge_to must have the same length"),
        (lambda: core.recast_rnd(3, u32([0, 3]), u32([1, 1]), 0), "edge endpoints must be smaller than node_count"),
        (lambda: core.recast_rnd(3, u32([0]), pa.array([1], pa.int32()), 0), "expected uint32 Arrow array for edge_to"),
        (
            lambda: core.recast_t_rnd(3, i64([0]), u64([0]), u32([0]), u32([1]), 0, 0),
            "edge_offsets must start at 0, end at edge count, and have one entry per window plus one",
        ),
        (
            lambda: core.recast_t_rnd(3, i64([0]), u64([0, 1]), u32([0]), u32([3]), 0, 0),
            "edge endpoints must be smaller than node_count",
        ),
        (
            lambda: core.recast_t_rnd(3, i64([0]), u64([0, 1]), u32([0, 1]), u32([1]), 0, 0),
            "edge_from and edge_to must have the same length",
        ),
        (
            lambda: core.recast_t_rnd(3, u64([0]), u64([0, 1]), u32([0]), u32([1]), 0, 0),
            "expected int64 Arrow array for window_starts_ms",
        ),
    ],
)
def test_null_graph_errors(call, text):
    with pytest.raises(ValueError, match=text):
        call()


# ---- overlaps and clustering ---------------------------------------------------------


def random_simple_graph(seed, n, m, hubs=()):
    rng = np.random.default_rng(seed)
    edges = set()
    while len(edges) < m:
        a, b = rng.integers(0, n, 2)
        if a != b:
            edges.add((min(a, b), max(a, b)))
    for h, k in hubs:  # nodes of degree >= 64 take the bitset rows
        for b in rng.choice(n, k, replace=False):
            if b != h:
                edges.add((min(h, b), max(h, b)))
    edges = sorted(edges)
    rng.shuffle(edges)
    f = np.array([e[0] for e in edges], np.uint32)
    t = np.array([e[1] for e in edges], np.uint32)
    swap = rng.random(len(f)) < 0.5
    f[swap], t[swap] = t[swap], f[swap]
    return f, t


@pytest.mark.parametrize(
    "seed, n, m, hubs",
    [(1, 30, 60, ()), (2, 200, 600, [(3, 90), (7, 120), (150, 70)]), (3, 500, 300, [(0, 200), (1, 150)]), (4, 6000, 4000, [(10, 400)])],
)
def test_overlaps_and_clustering_match_networkx(seed, n, m, hubs):
    nx = pytest.importorskip("networkx")
    f, t = random_simple_graph(seed, n, m, hubs)
    g = nx.Graph()
    g.add_nodes_from(range(n))
    g.add_edges_from(zip(f.tolist(), t.tolist()))
    ov = core.recast_topological_overlaps(n, f, t)
    assert ov.dtype == np.float32 and len(ov) == len(f)
    jac = [j for _, _, j in nx.jaccard_coefficient(g, list(zip(f.tolist(), t.tolist())))]
    want = []
    for a, b in zip(f.tolist(), t.tolist()):
        na, nb = set(g[a]), set(g[b])
        want.append(np.float32(len(na & nb)) / np.float32(len(na | nb)))
    np.testing.assert_array_equal(ov, np.array(want, np.float32))
    np.testing.assert_allclose(ov, jac, rtol=1e-6)
    cl = core.recast_local_clustering_coefficients(n, f, t)
    nxc = nx.clustering(g)
    np.testing.assert_allclose(cl, [nxc[i] for i in range(n)], rtol=1e-14, atol=0)
    cl2, ov2 = core.contact_graph_metrics(n, f, t)
    assert cl2.dtype == np.float64 and ov2.dtype == np.float64
    np.testing.assert_array_equal(cl2, cl)
    np.testing.assert_array_equal(ov2, ov.astype(np.float64))


def test_overlap_and_clustering_examples():
    tri_f, tri_t = np.array([0, 1, 0], np.uint32), np.array([1, 2, 2], np.uint32)
    assert core.recast_topological_overlaps(3, tri_f, tri_t).tolist() == [np.float32(1 / 3)] * 3
    assert core.recast_local_clustering_coefficients(3, tri_f, tri_t).tolist() == [1.0] * 3
    path = np.array([0, 1], np.uint32), np.array([1, 2], np.uint32)
    assert core.recast_topological_overlaps(3, *path).tolist() == [0.0, 0.0]
    assert core.recast_local_clustering_coefficients(3, *path).tolist() == [0.0] * 3
    empty = np.array([], np.uint32)
    assert len(core.recast_topological_overlaps(4, empty, empty)) == 0
    assert core.recast_local_clustering_coefficients(4, empty, empty).tolist() == [0.0] * 4
    star = np.zeros(70, np.uint32), np.arange(1, 71, dtype=np.uint32)
    assert core.recast_topological_overlaps(71, *star).tolist() == [0.0] * 70
    assert core.recast_local_clustering_coefficients(71, *star)[0] == 0.0
    # (1, 2) listed twice: both entries see degree 3 at each end.
    dup = np.array([0, 1, 0, 1], np.uint32), np.array([1, 2, 2, 2], np.uint32)
    ov = core.recast_topological_overlaps(3, *dup)
    assert ov[1] == ov[3] == np.float32(1) / np.float32(5)
    # A large node_count with few edges is served from the nodes present.
    big = np.array([5, 6, 5], np.uint32), np.array([6, 4_000_000_000, 4_000_000_000], np.uint32)
    assert core.recast_topological_overlaps(1 << 32, *big).tolist() == [np.float32(1 / 3)] * 3


@pytest.mark.parametrize("fn", ["recast_topological_overlaps", "recast_local_clustering_coefficients", "contact_graph_metrics"])
def test_graph_metric_errors(fn):
    call = getattr(core, fn)
    a = np.array([0, 1], np.uint32)
    with pytest.raises(ValueError, match="edge endpoints must be smaller than node_count"):
        call(2, a, np.array([1, 2], np.uint32))
    with pytest.raises(ValueError, match="edge_from and edge_to must have the same length"):
        call(5, a, np.array([1, 2, 3], np.uint32))
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        call(10, np.arange(4, dtype=np.uint32)[::2], a)
    with pytest.raises(TypeError, match="edge_to"):
        call(5, a, np.array([1, 2], np.int64))
    with pytest.raises(TypeError, match="edge_from"):
        call(5, np.zeros((1, 2), np.uint32), a)
    with pytest.raises(OverflowError):
        call(-1, a, a)
    if fn != "recast_topological_overlaps":  # one coefficient per node: too many to hold
        with pytest.raises(MemoryError):
            call((1 << 64) - 1, a, a)


# ---- RECAST --------------------------------------------------------------------------


def stays_args(seed, n=500, users=50, locations=5, days=6):
    users_a, locations_a, starts, ends = random_stays(seed, n, users, locations, days)
    return users, u32(users_a), u32(locations_a), i64(starts), i64(ends)


def classify(node_count, cols, mc, p, r, seed):
    out = core.recast_classify(node_count, *cols, mc, p, r, seed)
    return lists(out[:5]) + list(out[5:])


def rank(n, p):
    q = math.ceil((1 - p) * n)
    return min(n - 1, max(q - 1, 0))


@pytest.mark.parametrize("seed, p, replicas", [(1, 0.05, 4), (2, 0.5, 3), (3, 0.9, 2), (4, 0.0, 2), (5, 1.0, 5)])
def test_classify_thresholds_from_public_null_path(seed, p, replicas):
    """Thresholds equal the rank-k(N) value of the null statistics rebuilt from
    recast_t_rnd, recast_aggregate_event_graphs and recast_topological_overlaps,
    each replica's null edges counted once."""
    n, *cols = stays_args(seed)
    res = classify(n, cols, 20 * M, p, replicas, seed)
    ws, off, f, t = core.recast_event_graphs(*cols, 20 * M)
    null_w, null_o = [], []
    for r in range(replicas):
        _, off2, f2, t2 = core.recast_t_rnd(n, ws, off, f, t, r, seed)
        af, at, aw = lists(core.recast_aggregate_event_graphs(off2, f2, t2))
        null_w += np.array(aw, np.float32).tolist()
        null_o += core.recast_topological_overlaps(n, np.array(af, np.uint32), np.array(at, np.uint32)).tolist()
    assert res[5] == sorted(null_w)[rank(len(null_w), p)]
    assert res[6] == sorted(null_o)[rank(len(null_o), p)]
    ef, et, ew, eo, ec = res[:5]
    agg = lists(core.recast_aggregate_event_graphs(off, f, t))
    assert ef == agg[0] and et == agg[1]
    assert ew == np.array(agg[2], np.float32).tolist()
    assert eo == core.recast_topological_overlaps(n, np.array(ef, np.uint32), np.array(et, np.uint32)).tolist()
    assert ec == [(o <= res[6]) + 2 * (w <= res[5]) for w, o in zip(ew, eo)]
    assert res[7] == len(np.asarray(ws))


def test_classify_tail_trimmed_keeps_threshold():
    """Dense days give more null overlaps than the tail holds: the trimmed tail
    still gives the exact rank value."""
    rng = np.random.default_rng(9)
    users = np.arange(600, dtype=np.uint32).repeat(3)
    locations = rng.integers(0, 3, len(users)).astype(np.uint32)
    days = np.tile(np.arange(3), 600)
    starts = (days * D + rng.integers(0, H, len(users))).astype(np.int64)
    ends = starts + 10 * H
    cols = [u32(users), u32(locations), i64(starts), i64(ends)]
    p, replicas, seed = 0.01, 2, 4
    res = classify(600, cols, H, p, replicas, seed)
    ws, off, f, t = core.recast_event_graphs(*cols, H)
    null_o = []
    for r in range(replicas):
        _, off2, f2, t2 = core.recast_t_rnd(600, ws, off, f, t, r, seed)
        af, at, _ = core.recast_aggregate_event_graphs(off2, f2, t2)
        null_o.append(core.recast_topological_overlaps(600, np.asarray(af), np.asarray(at)))
    null_o = np.sort(np.concatenate(null_o))
    assert len(null_o) > 2 * 65_536
    assert res[6] == float(null_o[rank(len(null_o), p)])


def test_validate_agrees_with_classify():
    nx = pytest.importorskip("networkx")
    n, *cols = stays_args(6, n=300, users=30, days=4)
    p, replicas, seed = 0.1, 3, 21
    c = classify(n, cols, 20 * M, p, replicas, seed)
    v = core.recast_validate(n, *cols, 20 * M, p, replicas, seed)
    assert isinstance(v, list) and len(v) == 22
    got = lists(v[:5]) + v[5:8]
    assert got == c
    assert lists(v[8:10]) == c[2:4]
    nw, no = lists(v[10:12])
    assert nw == sorted(nw) and no == sorted(no) and len(nw) == len(no) > 0
    assert nw[rank(len(nw), p)] == c[5] and no[rank(len(no), p)] == c[6]
    assert lists(v[18:22]) == events(*[np.asarray(x) for x in cols], 20 * M)
    # Observed clustering curve: mean clustering of the accumulated graph.
    ws, off, f, t = lists(v[18:22])
    g = nx.Graph()
    g.add_nodes_from(range(n))
    curve = []
    for k in range(len(ws)):
        g.add_edges_from(zip(f[off[k] : off[k + 1]], t[off[k] : off[k + 1]]))
        curve.append(sum(nx.clustering(g).values()) / n)
    np.testing.assert_allclose(np.asarray(v[12]), curve, rtol=1e-12, atol=1e-15)
    for i in range(12, 18):
        assert len(v[i]) == len(ws)
    assert np.all(np.asarray(v[14]) >= 0) and np.all(np.asarray(v[17]) >= 0)


def test_validate_single_replica_and_empty_cases():
    n, *cols = stays_args(7, n=200, users=20, days=3)
    v = core.recast_validate(n, *cols, 20 * M, 0.2, 1, 3)
    assert np.all(np.asarray(v[14]) == 0.0) and np.all(np.asarray(v[17]) == 0.0)
    empty = [u32([]), u32([]), i64([]), i64([])]
    v = core.recast_validate(5, *empty, M, 0.1, 2, 0)
    assert [len(x) for x in v[:5]] == [0] * 5 and v[5:8] == [1.0, 1.0, 0]
    assert [len(x) for x in v[8:19]] == [0] * 11 and np.asarray(v[19]).tolist() == [0]
    assert classify(5, empty, M, 0.1, 2, 0) == [[], [], [], [], [], 1.0, 1.0, 0]
    # Windows but no pair: W windows, no edges, all-zero curves.
    lonely = [u32([1, 2]), u32([1, 2]), i64([0, D]), i64([H, D + H])]
    assert classify(5, lonely, M, 0.1, 2, 0) == [[], [], [], [], [], 1.0, 1.0, 2]
    v = core.recast_validate(0, u32([1]), u32([1]), i64([0]), i64([2 * D]), M, 0.1, 2, 0)
    assert v[7] == 2 and all(np.asarray(v[i]).tolist() == [0.0, 0.0] for i in range(12, 18))


RECAST_ARGS = dict(
    node_count=10, users=u32([1, 2]), locations=u32([1, 1]), starts_ms=i64([0, 0]), ends_ms=i64([H, H]),
    min_contact_ms=M, p_rnd=0.1, replicas=2, seed=0,
)


@pytest.mark.parametrize("fn", ["recast_classify", "recast_validate"])
@pytest.mark.parametrize(
    "change, error, text",
    [
        (dict(users=u32([1])), ValueError, "users, locations, starts_ms and ends_ms must have the same length"),
        (dict(min_contact_ms=0, p_rnd=2.0), ValueError, "min_contact_ms must be positive"),
        (dict(p_rnd=-0.1, replicas=0), ValueError, "p_rnd must be between 0 and 1"),
        (dict(p_rnd=float("nan")), ValueError, "p_rnd must be between 0 and 1"),
        (dict(replicas=0, ends_ms=i64([-1, H])), ValueError, "replicas must be at least 1"),
        (dict(ends_ms=i64([-1, H])), ValueError, "ends_ms must be >= starts_ms"),
        (dict(users=pa.array([1, 2], pa.int64())), ValueError, "expected uint32 Arrow array for users"),
        (dict(starts_ms=i64([0, None])), ValueError, "Arrow array for starts_ms must not contain nulls"),
        (dict(node_count=(1 << 32) + 1), ValueError, "node_count must be at most 4294967296"),
        (dict(node_count=2), ValueError, "paired user codes must be smaller than node_count"),
        (dict(node_count=-1), OverflowError, ""),
        (dict(p_rnd="x"), TypeError, "p_rnd"),
    ],
)
def test_recast_errors(fn, change, error, text):
    with pytest.raises(error, match=text or None):
        getattr(core, fn)(**{**RECAST_ARGS, **change})


def test_recast_unpaired_large_code_is_harmless():
    base = classify(10, [RECAST_ARGS[k] for k in ("users", "locations", "starts_ms", "ends_ms")], M, 0.1, 2, 0)
    cols = [u32([1, 2, 900]), u32([1, 1, 5]), i64([0, 0, 0]), i64([H, H, H])]
    assert classify(10, cols, M, 0.1, 2, 0) == base


def test_recast_profile_lines():
    code = (
        "import pyarrow as pa, trakelo._core as c\n"
        "u=pa.array([1,2,3],pa.uint32()); l=pa.array([1,1,1],pa.uint32()); s=pa.array([0,0,0]); e=pa.array([3600000]*3)\n"
        "c.recast_classify(5,u,l,s,e,60000,0.1,2,0)\n"
        "c.recast_classify(5,pa.array([],pa.uint32()),pa.array([],pa.uint32()),pa.array([],pa.int64()),pa.array([],pa.int64()),60000,0.1,2,0)\n"
    )
    def stages(env):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
        assert out.returncode == 0, out.stderr
        return [line.split()[1] for line in out.stderr.splitlines() if line.startswith("recast ")], out.stderr
    env = {k: v for k, v in os.environ.items() if k != "TRAKELO_RECAST_PROFILE"}
    assert stages(env)[0] == []
    names, err = stages({**env, "TRAKELO_RECAST_PROFILE": ""})
    main = [s for s in names if not s.startswith("null_")]
    assert main == ["events", "observed_aggregate", "sampling_metadata", "observed_overlap", "thresholds_and_classes",
                    "events", "observed_aggregate"]
    assert sorted(s for s in names if s.startswith("null_")) == sorted(
        ["null_sample_aggregate", "null_order", "null_overlap", "null_tail"] * 2)
    first = err.splitlines()[0]
    assert first.startswith("recast events seconds=") and first.endswith(" edges=3")
    assert len(first.split()[2].split("=")[1].split(".")[1]) == 6


def test_seeded_results_independent_of_cpus():
    code = """
import numpy as np, pyarrow as pa, trakelo._core as c
rng = np.random.default_rng(3)
n = 3000
s = rng.integers(0, 8 * 86400000, n)
cols = [pa.array(rng.integers(0, 400, n).astype(np.uint32)), pa.array(rng.integers(0, 12, n).astype(np.uint32)),
        pa.array(s), pa.array(s + rng.integers(0, 5 * 3600000, n))]
def flat(x):
    return [np.asarray(a).tolist() if hasattr(a, '__arrow_c_array__') or hasattr(a, 'dtype') else a for a in x]
res = flat(c.recast_classify(400, *cols, 600000, 0.05, 6, 17))
res += flat(c.recast_validate(400, *cols, 600000, 0.05, 3, 17))
ev = c.recast_event_graphs(*cols, 600000)
res += flat(ev) + flat(c.recast_t_rnd(400, *ev, 2, 9))
f, t = c.recast_expected_degree_graph(np.asarray(rng.integers(0, 40, 2000), np.uint64), 5)
res += flat(c.contact_graph_metrics(2000, f, t))
result = res
"""
    assert run_single_cpu(code) == run_all_cpus(code)


def test_clustering_of_repeated_edges_follows_the_list_rule():
    """Repeated edges and self loops: for each entry j of i's list, the parts of
    i's and j's lists above j are intersected (a repeated id counts as often as
    it is in both)."""
    from collections import Counter

    rng = np.random.default_rng(12)
    n = 40
    f = rng.integers(0, n, 200).astype(np.uint32)
    t = rng.integers(0, n, 200).astype(np.uint32)
    f[:5] = t[:5]  # self loops
    adj = [[] for _ in range(n)]
    for a, b in zip(f.tolist(), t.tolist()):
        adj[a].append(b)
        adj[b].append(a)
    adj = [sorted(x) for x in adj]
    want = []
    for i in range(n):
        k = len(adj[i])
        if k < 2:
            want.append(0.0)
            continue
        tri = 0
        for j in adj[i]:
            a = Counter(x for x in adj[i] if x > j)
            b = Counter(x for x in adj[j] if x > j)
            tri += sum(min(c, b[x]) for x, c in a.items())
        want.append((tri + tri) / (k * (k - 1)))
    assert core.recast_local_clustering_coefficients(n, f, t).tolist() == want
