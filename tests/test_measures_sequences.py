"""Sequence measures: mobility networks, real entropy and predictability,
diversity, activity statistics, canonical motif keys, daily motifs and the
encoding of purpose strings."""

import math
import os
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest

from conftest import SANITIZED, run_all_cpus, run_single_cpu
from columns import f64, u32, u64


def lst(arr):
    return pa.array(arr).to_pylist()


# ---------------------------------------------------------------- mobility network

A, B, C = (1.0, 2.0), (3.0, 4.0), (5.0, 6.0)


def network(core, points, ends=None, indices=None, self_loops=False):
    lat = f64([p[0] if p else None for p in points])
    lon = f64([p[1] if p else None for p in points])
    ends = u64([len(points)] if ends is None else ends)
    if indices is None:
        out = core.individual_mobility_network_presorted(lat, lon, ends, self_loops)
    else:
        out = core.individual_mobility_network_indexed(lat, lon, u64(indices), ends, self_loops)
    cols = [lst(c) for c in out[:5]]
    assert isinstance(out[5], np.ndarray) and out[5].dtype == np.uint64
    return [((a, b), (c, d), w) for a, b, c, d, w in zip(*cols)], out[5].tolist()


@pytest.mark.parametrize("indexed", [False, True])
@pytest.mark.parametrize(
    "self_loops, expected",
    [
        (False, [(A, B, 2), (B, A, 1)]),
        (True, [(A, A, 1), (A, B, 2), (B, A, 1)]),
    ],
)
def test_network_worked_example(core, indexed, self_loops, expected):
    pts = [A, A, B, A, B]
    edges, users = network(core, pts, indices=list(range(5)) if indexed else None, self_loops=self_loops)
    assert edges == expected
    assert users == [0] * len(expected)


def test_network_skips_unusable_rows_and_keeps_group_numbers(core):
    pts = [A, None, (math.nan, 1.0), B, C, (0.0, 10.0), (-0.0, 10.0), A]
    # groups: [A, null, NaN, B], [], [C], [(0,10), (-0,10)], [A]
    edges, users = network(core, pts, ends=[4, 4, 5, 7, 8])
    assert edges == [(A, B, 1), ((0.0, 10.0), (-0.0, 10.0), 1)]
    assert users == [0, 3]


def test_network_indexed_visits_listed_rows_only(core):
    pts = [A, B, C]
    edges, users = network(core, pts, indices=[2, 0, 2], ends=[3])
    assert edges == [(C, A, 1), (A, C, 1)]


def test_network_presorted_ignores_rows_after_last_end(core):
    edges, _ = network(core, [A, B, C, A, B], ends=[3])
    assert edges == [(A, B, 1), (B, C, 1)]


@pytest.mark.parametrize("indexed", [False, True])
def test_network_empty(core, indexed):
    for pts, ends in [([], []), ([A, B], [])]:
        edges, users = network(core, pts, ends=ends, indices=list(range(len(pts))) if indexed else None)
        assert edges == [] and users == []


@pytest.mark.parametrize(
    "lat, lon, ends, message",
    [
        ([1.0, None, 2.0], [1.0, 2.0], [2], "latitudes and longitudes must have the same length"),
        ([1.0, 2.0], [1.0, 2.0], [2, 1], "range ends must be monotonically non-decreasing"),
        ([1.0, 2.0], [1.0, 2.0], [3], "range end must be within array bounds"),
    ],
)
def test_network_presorted_errors(core, lat, lon, ends, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        core.individual_mobility_network_presorted(f64(lat), f64(lon), u64(ends), False)


@pytest.mark.parametrize(
    "args, message",
    [
        ((pa.array([1], pa.int64()), f64([1.0]), u64([0]), u64([1])), "expected float64 Arrow array for latitudes"),
        ((f64([1.0]), pa.array([1.0], pa.float32()), u64([0]), u64([1])), "expected float64 Arrow array for longitudes"),
        ((f64([1.0]), f64([1.0]), u32([0]), u64([1])), "expected uint64 Arrow index array"),
        ((f64([1.0]), f64([1.0]), u64([0]), u64([None])), "Arrow index arrays must not contain nulls"),
        ((f64([1.0, 2.0]), f64([1.0]), u64([0]), u64([1])), "latitudes and longitudes must have the same length"),
        ((f64([1.0]), f64([1.0]), u64([0]), u64([2])), "range end must be within index array bounds"),
        ((f64([1.0]), f64([1.0]), u64([0, 1]), u64([2, 1])), "range ends must be monotonically non-decreasing"),
        ((f64([1.0]), f64([1.0]), u64([1]), u64([1])), "index must be within coordinate array bounds"),
    ],
)
def test_network_indexed_errors(core, args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        core.individual_mobility_network_indexed(*args, False)


def test_network_self_loops_must_be_bool(core):
    with pytest.raises(TypeError, match="self_loops"):
        core.individual_mobility_network_presorted(f64([1.0]), f64([1.0]), u64([1]), 1)


# ---------------------------------------------------------------- real entropy and predictability


@pytest.mark.parametrize(
    "seq, raw, norm",
    [
        ([5, 5, 5, 5], 8 / 7, 4 / 7),
        ([1, 2, 1, 2], 1.6, 0.8),
        ([1, 2], 1.0, 1.0),
        ([1, 1, 2], 0.75 * math.log2(3), 0.75),
        ([9], 0.0, 0.0),
        ([], 0.0, 0.0),
    ],
)
def test_real_entropy_worked_values(core, seq, raw, norm):
    assert core.real_entropy_users(u32(seq), u64([len(seq)]), False) == pytest.approx([raw], abs=1e-12)
    assert core.real_entropy_users(u32(seq), u64([len(seq)]), True) == pytest.approx([norm], abs=1e-12)


def test_real_entropy_groups_and_last_element(core):
    seq = [3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5]
    out = core.real_entropy_users(u32(seq + seq[:-1] + [42]), u64([len(seq), 2 * len(seq)]), False)
    assert out[0] == out[1]


def reference_entropy(x):
    """The match-value table, one NumPy row per position."""
    x = np.asarray(x)
    m = len(x)
    if m < 2:
        return 0.0
    best = np.ones(m, np.int64)
    prev = np.ones(m, np.int64)
    for i in range(1, m - 1):
        cur = np.ones(m, np.int64)
        cur[i + 1 :] = np.where(x[i : m - 1] == x[i - 1], prev[i : m - 1] + 1, 1)
        np.maximum(best, cur, out=best)
        prev = cur
    return m / best.sum() * math.log2(m)


def test_real_entropy_matches_reference_table(core):
    rng = np.random.default_rng(17)
    shapes = [(k, m) for k in (1, 2, 5, 1000) for m in (3, 30, 47, 48, 49, 120)] + [(3, 2500), (50, 2000)]
    seqs = [rng.integers(0, k, size=m).tolist() for k, m in shapes]
    seqs.append(([1, 2, 3] * 40)[:-1])
    ends = np.cumsum([len(s) for s in seqs]).tolist()
    got = core.real_entropy_users(u32(sum(seqs, [])), u64(ends), False)
    assert got == [pytest.approx(reference_entropy(s), rel=1e-15, abs=0) for s in seqs]


@pytest.mark.parametrize(
    "seq, expected",
    [
        ([], (0.0, 1.0, 0, 0)),
        ([4], (0.0, 1.0, 1, 1)),
        ([7, 7, 7, 7], (8 / 7, 1.0, 1, 4)),
        ([1, 2], (1.0, 0.5, 2, 2)),
    ],
)
def test_predictability_worked_values(core, seq, expected):
    ent, pred, distinct, length = core.trajectory_predictability_batch(u32(seq), u64([len(seq)]))
    assert ent == pytest.approx([expected[0]])
    assert pred == pytest.approx([expected[1]])
    assert (distinct, length) == ([expected[2]], [expected[3]])


def test_predictability_solves_fano(core):
    seq = [1, 2, 3, 1, 2, 3, 1, 2, 3, 4, 1, 2]
    ent, pred, distinct, _ = core.trajectory_predictability_batch(u32(seq), u64([len(seq)]))
    s, p, n = ent[0], pred[0], distinct[0]
    fano = -p * math.log2(p) - (1 - p) * math.log2(1 - p) + (1 - p) * math.log2(n - 1)
    assert 1 / n < p < 1 and fano == pytest.approx(s, abs=1e-7)


@pytest.mark.parametrize("fn", ["real_entropy_users", "trajectory_predictability_batch", "diversity_users"])
@pytest.mark.parametrize(
    "codes, ends, message",
    [
        (pa.array([1], pa.int32()), u64([1]), "expected uint32 Arrow array for location_ids"),
        (u32([1, None]), u64([2]), "Arrow array for location_ids must not contain nulls"),
        (u32([1]), pa.array([1], pa.int64()), "expected uint64 Arrow index array"),
        (u32([1]), u64([None]), "Arrow index arrays must not contain nulls"),
        (u32([1, 2, 3]), u64([2, 1]), "group ends must be monotonic and within input bounds"),
        (u32([1, 2, 3]), u64([4]), "group ends must be monotonic and within input bounds"),
        (u32([1, 2, 3]), u64([2]), "final group end must equal input length"),
        (u32([1, 2, 3]), u64([]), "final group end must equal input length"),
    ],
)
def test_code_sequence_errors(core, fn, codes, ends, message):
    extra = (False,) if fn == "real_entropy_users" else ()
    with pytest.raises(ValueError, match=f"^{message}$"):
        getattr(core, fn)(codes, ends, *extra)


def test_code_sequence_empty(core):
    assert core.real_entropy_users(u32([]), u64([]), True) == []
    assert core.trajectory_predictability_batch(u32([]), u64([])) == ([], [], [], [])
    assert core.diversity_users(u32([]), u64([])) == []


def test_real_entropy_normalized_must_be_bool(core):
    with pytest.raises(TypeError):
        core.real_entropy_users(u32([1]), u64([1]), 1)


# ---------------------------------------------------------------- diversity


@pytest.mark.parametrize(
    "seq, expected",
    [
        ([1, 1, 1, 1], 0.4),
        ([1, 2, 1, 2], 0.7),
        ([1, 2, 3], 1.0),
        ([4, 4], 2 / 3),
        ([4294967295, 0, 4294967295], 5 / 6),
        ([7], 0.0),
        ([], 0.0),
    ],
)
def test_diversity_worked_values(core, seq, expected):
    assert core.diversity_users(u32(seq), u64([len(seq)])) == pytest.approx([expected])


def test_diversity_matches_brute_force(core):
    rng = np.random.default_rng(5)
    seqs = [rng.integers(0, k, size=m).tolist() for k, m in [(2, 30), (3, 17), (5, 40), (1, 9)]]
    codes = sum(seqs, [])
    ends = np.cumsum([len(s) for s in seqs]).tolist()
    got = core.diversity_users(u32(codes), u64(ends))
    for s, g in zip(seqs, got):
        subs = {tuple(s[i:j]) for i in range(len(s)) for j in range(i + 1, len(s) + 1)}
        assert g == pytest.approx(len(subs) / (len(s) * (len(s) + 1) / 2))


# ---------------------------------------------------------------- activity statistics


def test_activity_counts(core):
    assert lst(core.activity_counts(u32([2, 0, 2]), 3)) == [1, 0, 2]
    assert lst(core.activity_counts(u32([]), 3)) == [0, 0, 0]
    assert lst(core.activity_counts(u32([]), 0)) == []
    for codes, a in [([0], 0), ([0, 3], 3)]:
        with pytest.raises(ValueError, match="^activity code is out of range$"):
            core.activity_counts(u32(codes), a)


@pytest.mark.parametrize(
    "codes, indices, ends, a, expected",
    [
        ([0, 0, 1], [0, 1, 2], [3], 2, [1, 1, 0, 0]),
        ([0, 0, 1], [0, 1, 2], [1, 3], 2, [0, 1, 0, 0]),
        ([99, 1, 0], [0, 1, 2], [1, 3], 2, [0, 0, 1, 0]),
        ([1, 0], [1, 0, 1], [3], 2, [0, 1, 1, 0]),
        ([], [], [], 0, []),
    ],
)
def test_activity_transition_counts(core, codes, indices, ends, a, expected):
    assert lst(core.activity_transition_counts(u32(codes), u64(indices), u64(ends), a)) == expected


@pytest.mark.parametrize(
    "codes, indices, ends, a, message",
    [
        (u32([0]), pa.array([0], pa.int64()), u64([1]), 1, "expected uint64 Arrow index array"),
        (u32([0]), u64([0]), u64([None]), 1, "Arrow index arrays must not contain nulls"),
        (pa.array([0], pa.int32()), u64([0]), u64([1]), 1, "expected uint32 Arrow array for codes"),
        (u32([0]), u64([0]), u64([2]), 1, "range end must be within index array bounds"),
        (u32([0]), u64([0, 0]), u64([2, 1]), 1, "range ends must be monotonically non-decreasing"),
        (u32([0]), u64([1]), u64([1]), 1, "index must be within coordinate array bounds"),
        (u32([0, 2]), u64([0, 1]), u64([2]), 2, "activity code is out of range"),
        (u32([2, 0]), u64([0, 1]), u64([2]), 2, "activity code is out of range"),
        (u32([0]), u64([0]), u64([1]), 2**32 + 1, "activity result size does not fit in memory"),
    ],
)
def test_activity_transition_errors(core, codes, indices, ends, a, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        core.activity_transition_counts(codes, indices, ends, a)


def test_activity_transition_allocation_failure(core):
    # Refused before allocating: also under the sanitizer allocator.
    with pytest.raises(MemoryError):
        core.activity_transition_counts(u32([0]), u64([0]), u64([1]), 2**29)


def percentages(core, records, a, bin_size, valid=None):
    codes = u32([r[0] for r in records])
    starts = pa.array([r[1] for r in records], pa.int64())
    ends = pa.array([r[2] for r in records], pa.int64())
    valid = pa.array([True] * len(records) if valid is None else valid)
    out = np.asarray(pa.array(core.daily_activity_percentages(codes, starts, ends, valid, a, bin_size)))
    return out.reshape(a, -1)


def test_daily_activity_percentages_worked_example(core):
    out = percentages(core, [(0, 510, 615), (1, 545, 580)], 2, 60)
    assert out.shape == (2, 24)
    np.testing.assert_array_equal(out[:, 8:11], [[100.0, 50.0, 100.0], [0.0, 50.0, 0.0]])
    rest = np.delete(out, [8, 9, 10], axis=1)
    assert np.isnan(rest).all()


@pytest.mark.parametrize(
    "records, counted",
    [
        ([(0, 1430, 10)], {23: 1, 0: 1}),
        ([(0, 610, 605)], {**{b: 1 for b in range(24)}, 10: 2}),
        ([(0, -30, -5)], {0: 1}),
        ([(0, 1500, 1600)], {23: 1}),
    ],
)
def test_daily_activity_percentages_bins(core, records, counted):
    # A second activity fills every bin once, so activity 0's share shows its count.
    out = percentages(core, records + [(1, 0, 1439)], 2, 60)
    expected = [100.0 * counted.get(b, 0) / (counted.get(b, 0) + 1) for b in range(24)]
    np.testing.assert_allclose(out[0], expected)


def test_daily_activity_percentages_invalid_rows(core):
    out = percentages(core, [(5, 0, 100), (0, 0, 100)], 1, 1440, valid=[False, False])
    assert out.shape == (1, 1) and np.isnan(out).all()
    out = percentages(core, [(5, 0, 100), (0, 0, 100)], 1, 1440, valid=[False, True])
    assert out.tolist() == [[100.0]]


@pytest.mark.parametrize(
    "args, message",
    [
        ((pa.array([0], pa.int64()), [0], [0], [True]), "expected uint32 Arrow array for codes"),
        ((u32([0]), pa.array([0], pa.int32()), [0], [True]), "expected int64 Arrow array for start_minutes"),
        ((u32([0]), [0], pa.array([None], pa.int64()), [True]), "Arrow array for end_minutes must not contain nulls"),
        ((u32([0]), [0], [0], pa.array([1], pa.uint8())), "expected bool Arrow array for valid_rows"),
        ((u32([0, 0]), [0], [0], [True]), "activity, time, and validity arrays must have equal length"),
        ((u32([0]), [0], [0], [True, True]), "activity, time, and validity arrays must have equal length"),
        ((u32([3]), [0], [0], [True]), "activity code is out of range"),
    ],
)
def test_daily_activity_percentages_errors(core, args, message):
    conv = [a if not isinstance(a, list) else pa.array(a, pa.int64() if i in (1, 2) else None) for i, a in enumerate(args)]
    with pytest.raises(ValueError, match=f"^{message}$"):
        core.daily_activity_percentages(*conv, 2, 60)


@pytest.mark.parametrize("bin_size", [0, 7, 2880])
def test_daily_activity_percentages_bin_size(core, bin_size):
    with pytest.raises(ValueError, match="^bin_size_minutes must be a positive divisor of 1440$"):
        percentages(core, [(0, 0, 10)], 1, bin_size)


def test_daily_activity_percentages_length_before_bin_size(core):
    with pytest.raises(ValueError, match="equal length"):
        core.daily_activity_percentages(u32([0]), pa.array([0, 1]), pa.array([0]), pa.array([True]), 1, 0)


# ---------------------------------------------------------------- canonical adjacency form


@pytest.mark.parametrize(
    "n, edges, key",
    [
        (0, [], 0),
        (1, [], 68719476736),
        (1, [(0, 0)], 68719476737),
        (2, [], 137438953472),
        (3, [], 206158430208),
        (2, [(0, 1), (1, 0)], 137438953478),
        (2, [(0, 1), (1, 0), (1, 0), (0, 1)], 137438953478),
        (2, [(0, 1)], 137438953476),
        (2, [(1, 0)], 137438953474),
        (3, [(0, 1), (1, 2), (2, 0)], 206158430348),
        (3, [(0, 2), (2, 1), (1, 0)], 206158430348),
        (3, [(0, 1), (1, 2)], 206158430344),
        (3, [(0, 2), (2, 1)], 206158430344),
        (3, [(1, 2)], 206158430216),
        (3, [(0, 1)], 206158430336),
        (6, [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5), (5, 0)], 429632004192),
        (6, [(5, 0), (4, 5), (3, 4), (2, 3), (1, 2), (0, 1)], 429632004192),
    ],
)
def test_canonical_adjacency_form(core, n, edges, key):
    assert core.canonical_adjacency_form(n, edges) == key
    assert core.canonical_adjacency_form(n_nodes=n, edges=tuple(edges)) == key


def test_canonical_adjacency_form_is_invariant_under_relabelling(core):
    import itertools

    rng = np.random.default_rng(3)
    for _ in range(20):
        edges = [tuple(int(x) for x in rng.integers(0, 5, size=2)) for _ in range(6)]
        perm = [0] + list(rng.permutation([1, 2, 3, 4]))
        relabelled = [(int(perm[u]), int(perm[v])) for u, v in edges]
        assert core.canonical_adjacency_form(5, edges) == core.canonical_adjacency_form(5, relabelled)
    assert len({core.canonical_adjacency_form(3, list(e)) for e in itertools.permutations([(0, 1), (1, 2)])}) == 1


@pytest.mark.parametrize(
    "n, edges, exc, message",
    [
        (7, [], ValueError, "^This optimized function supports at most 6 nodes$"),
        (7, "ab", TypeError, "^argument 'edges'"),
        (3, "01", TypeError, "^argument 'edges'"),
        (3, 5, TypeError, "^argument 'edges'"),
        (3, [[0, 1]], TypeError, "^argument 'edges'"),
        (3, [(0, 1, 2)], TypeError, "^argument 'edges': expected tuple of length 2, but got tuple of length 3$"),
        (3, [(0, 1.5)], TypeError, "^argument 'edges'"),
        (3, [(0, -1)], OverflowError, None),
        (3, [(0, 2**32)], OverflowError, None),
        (-1, [], OverflowError, None),
        (2**32, [], OverflowError, None),
        ("3", [], TypeError, "^argument 'n_nodes'"),
        (3, [(0, 3)], ValueError, "^edge endpoints must be below n_nodes$"),
        (2, [(2, 0)], ValueError, "^edge endpoints must be below n_nodes$"),
    ],
)
def test_canonical_adjacency_form_errors(core, n, edges, exc, message):
    with pytest.raises(exc, match=message):
        core.canonical_adjacency_form(n, edges)


# ---------------------------------------------------------------- purpose encoding


def encode(core, values):
    codes, home, distinct = core.encode_motif_purposes(values)
    arr = pa.array(codes)
    assert arr.type == pa.uint16() and arr.null_count == 0
    return arr.to_pylist(), home, distinct


@pytest.mark.parametrize("typ", [pa.utf8(), pa.large_utf8(), pa.string_view()])
@pytest.mark.parametrize(
    "values, expected",
    [
        (["WORK", "HOME", "WORK", "SHOP"], ([0, 1, 0, 2], 1, 3)),
        ([None, "HOME", None], ([0, 1, 0], 1, 2)),
        (["home", "Home"], ([0, 1], 65535, 2)),
        (["", "A", ""], ([0, 1, 0], 65535, 2)),
        (["", None], ([0, 1], 65535, 2)),
        (["b", None, "a", "b", None], ([0, 1, 2, 0, 1], 65535, 3)),
        ([None, None], ([0, 0], 65535, 1)),
        (["twelve bytes", "thirteen byte", "twelve bytes", "HOME"], ([0, 1, 0, 2], 2, 3)),
        ([], ([], 65535, 0)),
    ],
)
def test_encode_motif_purposes(core, typ, values, expected):
    assert encode(core, pa.chunked_array([pa.array(values, typ)], typ)) == expected
    # The same rows split into a chunk per row, plus empty chunks, give the same codes.
    chunks = [pa.array([v], typ) for v in values] + [pa.array([], typ)]
    assert encode(core, pa.chunked_array(chunks, typ)) == expected


@pytest.mark.parametrize("typ", [pa.utf8(), pa.large_utf8(), pa.string_view()])
def test_encode_motif_purposes_chunks(core, typ):
    two = pa.chunked_array([pa.array(["A", "B"], typ), pa.array(["B", "C"], typ)])
    assert encode(core, two) == ([0, 1, 1, 2], 65535, 3)
    assert encode(core, pa.chunked_array([pa.array(["x"], typ), pa.array([None, "y", "x"], typ)])) == (
        [0, 1, 2, 0],
        65535,
        3,
    )
    assert encode(core, pa.chunked_array([], typ)) == ([], 65535, 0)


def test_encode_motif_purposes_large_stream_matches_sequential(core):
    rng = np.random.default_rng(11)
    words = np.array([f"p{i}" for i in range(500)] + ["HOME"], dtype=object)
    values = words[rng.integers(0, len(words), size=60000)].tolist()
    for i in range(0, 60000, 977):
        values[i] = None
    chunks = [pa.array(values[i : i + 20000]) for i in range(0, 60000, 20000)]
    order = {}
    expected = [order.setdefault(v, len(order)) for v in values]
    codes, home, distinct = encode(core, pa.chunked_array(chunks))
    assert codes == expected and home == order["HOME"] and distinct == len(order)


def test_encode_motif_purposes_limit(core):
    values = [f"v{i}" for i in range(65534)]
    codes, home, distinct = encode(core, pa.chunked_array([pa.array(values)]))
    assert distinct == 65534 and codes[-1] == 65533
    for extra in (["one more"], [None]):
        with pytest.raises(ValueError, match="^motif purpose encoding supports at most 65,534 distinct values$"):
            core.encode_motif_purposes(pa.chunked_array([pa.array(values), pa.array(extra, pa.utf8())]))
    codes, _, distinct = encode(core, pa.chunked_array([pa.array(values[:-1] + [None])]))
    assert distinct == 65534 and max(codes) == 65533


@pytest.mark.parametrize(
    "values, message",
    [
        (pa.array(["HOME"]).dictionary_encode(), "^expected string Arrow chunks for purposes, got dictionary<"),
        (pa.array([b"HOME"], pa.binary()), "^expected string Arrow chunks for purposes, got binary$"),
        (pa.array([1], pa.int64()), "^expected string Arrow chunks for purposes, got int64$"),
    ],
)
def test_encode_motif_purposes_refuses_other_chunks(core, values, message):
    with pytest.raises(ValueError, match=message):
        core.encode_motif_purposes(pa.chunked_array([values]))


@pytest.mark.parametrize("values", [["HOME"], np.array([1, 2], np.uint16), "HOME", None])
def test_encode_motif_purposes_needs_a_stream(core, values):
    class ArrayOnly:
        def __arrow_c_array__(self, requested_schema=None):
            return pa.array(["HOME"]).__arrow_c_array__()

    for v in (values, ArrayOnly()):
        with pytest.raises(ValueError, match="^Expected an object with dunder __arrow_c_stream__$"):
            core.encode_motif_purposes(v)


# ---------------------------------------------------------------- daily motifs

DAY = 20000  # a UTC day number
HOUR = 3_600_000_000
HOME, WORK, SHOP = 0, 1, 2


def t(day, hour):
    return (day * 24 + hour) * HOUR if isinstance(hour, int) else int((day * 24 + hour) * HOUR)


def ts(values, tz=None):
    return pa.array(values, pa.timestamp("us", tz=tz))


def motifs(core, stays, ends=None, indices=None, home=HOME, durations=None):
    """stays: (location, purpose, start_us) rows; end times are start + 1 h."""
    locs = u32([s[0] for s in stays])
    purposes = pa.array([s[1] for s in stays], pa.uint16())
    starts = ts([s[2] for s in stays])
    ends_ts = ts([s[2] + HOUR for s in stays])
    dur = None if durations is None else f64(durations)
    ends = u64([len(stays)] if ends is None else ends)
    if indices is None:
        out = core.daily_motifs_presorted(locs, purposes, starts, ends_ts, dur, ends, home)
    else:
        out = core.daily_motifs_indexed(locs, purposes, starts, ends_ts, dur, u64(indices), ends, home)
    arrays = [pa.array(o) for o in out]
    assert [a.type for a in arrays] == [pa.uint64(), pa.int32(), pa.int64()]
    return list(zip(*[a.to_pylist() for a in arrays]))


K1 = 68719476736
K2_ROUND = 137438953478
K3_CYCLE = 206158430348
K3_PATH = 206158430344
K2_OUT = 137438953476


@pytest.mark.parametrize("indexed", [False, True])
@pytest.mark.parametrize(
    "stays, expected",
    [
        # all rows at home: one place, no edge
        ([(7, HOME, t(DAY, 1)), (7, HOME, t(DAY, 23))], [(0, DAY, K1)]),
        # home, then A, nothing later: closed at home
        ([(7, HOME, t(DAY, 1)), (8, WORK, t(DAY, 10))], [(0, DAY, K2_ROUND)]),
        # home -> A -> B -> home
        ([(7, HOME, t(DAY, 1)), (8, WORK, t(DAY, 9)), (9, SHOP, t(DAY, 18)), (7, HOME, t(DAY, 20))], [(0, DAY, K3_CYCLE)]),
        # home -> A -> A -> B collapses and closes to the same cycle
        ([(7, HOME, t(DAY, 1)), (8, WORK, t(DAY, 9)), (8, WORK, t(DAY, 12)), (9, SHOP, t(DAY, 18))], [(0, DAY, K3_CYCLE)]),
        # one location with two purposes is two places
        ([(7, HOME, t(DAY, 1)), (7, WORK, t(DAY, 10))], [(0, DAY, K2_ROUND)]),
        # seven places in one day
        ([(7, HOME, t(DAY, 1))] + [(10 + i, WORK, t(DAY, 8 + i)) for i in range(6)], [(0, DAY, -1)]),
        # no home-purpose row: no output
        ([(8, WORK, t(DAY, 10))], []),
        # a day that comes back after another day is a new run
        ([(7, HOME, t(DAY, 1)), (7, HOME, t(DAY + 1, 1)), (7, HOME, t(DAY, 5))], [(0, DAY, K1), (0, DAY + 1, K1), (0, DAY, K1)]),
    ],
)
def test_daily_motifs_keys(core, indexed, stays, expected):
    idx = list(range(len(stays))) if indexed else None
    assert motifs(core, stays, indices=idx) == expected


@pytest.mark.parametrize("hour, expected_first_day", [(2, K3_PATH), (3, K2_ROUND)])
def test_daily_motifs_closing_at_early_home_stay(core, hour, expected_first_day):
    stays = [(7, HOME, t(DAY, 1)), (8, WORK, t(DAY, 10)), (70, HOME, t(DAY + 1, hour))]
    out = motifs(core, stays, durations=[10.0, 1.0, 1.0])
    assert out[0] == (0, DAY, expected_first_day)
    # The second day: home, then the home-purpose stay at another location.
    assert out[1] == (0, DAY + 1, K2_OUT)


def test_daily_motifs_home_choice(core):
    # Night stays decide (greatest total duration); day stays count only without any night stay.
    night = [(7, HOME, t(DAY, 1)), (9, HOME, t(DAY, 12)), (9, HOME, t(DAY, 13)), (8, WORK, t(DAY, 14))]
    assert motifs(core, night, durations=[1.0, 5.0, 5.0, 0.0]) == [(0, DAY, K3_CYCLE)]
    # Fallback: the location with the most home-purpose day stays is home;
    # the day's first stay is home -> 9 collapses into one place.
    day_only = [(9, HOME, t(DAY, 12)), (9, HOME, t(DAY, 13)), (7, HOME, t(DAY, 14))]
    assert motifs(core, day_only) == [(0, DAY, K2_OUT)]
    # Equal night totals: the candidate seen last wins, whatever the threads.
    tie = [(7, HOME, t(DAY, 1)), (9, HOME, t(DAY, 23))]
    assert motifs(core, tie) == [(0, DAY, K2_ROUND)]


def test_daily_motifs_day_boundaries(core):
    stays = [(7, HOME, -1), (7, HOME, 0)]
    assert motifs(core, stays) == [(0, -1, K1), (0, 0, K1)]
    # -1 us is 23:59:59.999999 of day -1, a night stay; 12:00 of day 0 is not.
    stays = [(8, HOME, t(0, 12)), (9, HOME, -1), (8, HOME, t(0, 13))]
    assert motifs(core, stays) == [(0, 0, K2_OUT), (0, -1, K1), (0, 0, K2_OUT)]


def test_daily_motifs_extreme_times(core):
    lo, hi = -(2**63), 2**63 - 1 - HOUR
    out = motifs(core, [(7, HOME, lo), (8, WORK, lo + 1), (7, HOME, hi)])
    assert out == [(0, lo // 86_400_000_000, K2_ROUND), (0, hi // 86_400_000_000, K1)]


def test_daily_motifs_indexed_rows_twice_and_groups(core):
    stays = [(7, HOME, t(DAY, 1)), (8, WORK, t(DAY, 10)), (5, HOME, t(DAY, 2)), (6, SHOP, t(DAY, 9))]
    # group 0 lists row 1 twice (collapsed), group 1 is empty, group 2 has rows 2, 3, 3
    out = motifs(core, stays, indices=[0, 1, 1, 2, 3, 3], ends=[3, 3, 6])
    assert out == [(0, DAY, K2_ROUND), (2, DAY, K2_ROUND)]


def test_daily_motifs_timezone_is_ignored(core):
    stays = [(7, HOME, t(DAY, 1)), (8, WORK, t(DAY, 10))]
    locs, purposes = u32([7, 8]), pa.array([HOME, WORK], pa.uint16())
    out = core.daily_motifs_presorted(
        locs, purposes, ts([s[2] for s in stays], "UTC"), ts([s[2] for s in stays], "Asia/Tokyo"), None, u64([2]), HOME
    )
    assert [pa.array(o).to_pylist() for o in out] == [[0], [DAY], [K2_ROUND]]


def test_daily_motifs_empty(core):
    e = core.daily_motifs_presorted(u32([]), pa.array([], pa.uint16()), ts([]), ts([]), None, u64([]), 0)
    assert [len(pa.array(x)) for x in e] == [0, 0, 0]


def joined(core, stays, lookup, ends=None, indexed=False, home=HOME, unmatched=99):
    locs = u32([s[0] for s in stays])
    starts = ts([s[1] for s in stays])
    ends = u64([len(stays)] if ends is None else ends)
    lu, ll, lp = (u32([r[0] for r in lookup]), u32([r[1] for r in lookup]), pa.array([r[2] for r in lookup], pa.uint16()))
    if indexed:
        idx = u64(range(len(stays)))
        out = core.daily_motifs_indexed_joined(locs, starts, starts, None, lu, ll, lp, idx, ends, home, unmatched)
    else:
        out = core.daily_motifs_presorted_joined(locs, starts, starts, None, lu, ll, lp, ends, home, unmatched)
    return list(zip(*[pa.array(o).to_pylist() for o in out]))


@pytest.mark.parametrize("indexed", [False, True])
def test_daily_motifs_joined(core, indexed):
    stays = [(7, t(DAY, 1)), (8, t(DAY, 10)), (7, t(DAY, 1)), (8, t(DAY, 10))]
    lookup = [(0, 7, HOME), (0, 8, WORK), (1, 7, WORK), (1, 7, HOME), (1, 8, HOME)]
    # user 1: the later lookup row for (1, 7) wins; 8 is a home purpose too
    assert joined(core, stays, lookup, ends=[2, 4], indexed=indexed) == [(0, DAY, K2_ROUND), (1, DAY, K2_OUT)]
    # unmatched rows take unmatched_purpose_code; equal to the home code they are home stays
    assert joined(core, stays[:2], [(0, 7, HOME)], indexed=indexed) == [(0, DAY, K2_ROUND)]
    assert joined(core, stays[:2], [], indexed=indexed, unmatched=HOME) == [(0, DAY, K2_OUT)]


def motif_args(n=2, **over):
    args = dict(
        location_codes=u32([7] * n),
        purpose_codes=pa.array([0] * n, pa.uint16()),
        start_timestamps=ts([0] * n),
        end_timestamps=ts([0] * n),
        durations=None,
        indices=u64(range(n)),
        ends=u64([n]),
        home_purpose_code=0,
    )
    args.update(over)
    return args


@pytest.mark.parametrize(
    "over, message",
    [
        (dict(location_codes=pa.array([7, 7], pa.int64())), "expected uint32 Arrow array for location_codes"),
        (dict(purpose_codes=u32([0, 0])), "expected uint16 Arrow array for purpose_codes"),
        (dict(purpose_codes=pa.array([0, None], pa.uint16())), "Arrow array for purpose_codes must not contain nulls"),
        (dict(start_timestamps=pa.array([0, 0], pa.timestamp("ms"))), r"expected timestamp\[us\] Arrow array for start_timestamps"),
        (dict(end_timestamps=pa.array([0, 0], pa.int64())), r"expected timestamp\[us\] Arrow array for end_timestamps"),
        (dict(durations=pa.array([1, 2], pa.int64())), "expected float64 Arrow array for durations"),
        (dict(indices=u32([0, 1])), "expected uint64 Arrow array for indices"),
        (dict(ends=u64([None])), "Arrow array for ends must not contain nulls"),
        (dict(purpose_codes=pa.array([0], pa.uint16())), "All input column vectors must have the same length"),
        (dict(durations=f64([1.0])), "All input column vectors must have the same length"),
        (dict(ends=u64([3])), "range end must be within index array bounds"),
        (dict(ends=u64([2, 1])), "range ends must be monotonically non-decreasing"),
        (dict(indices=u64([0, 2])), "index must be within coordinate array bounds"),
    ],
)
def test_daily_motifs_indexed_errors(core, over, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        core.daily_motifs_indexed(**motif_args(**over))


@pytest.mark.parametrize(
    "ends, message",
    [([2, 1], "range ends must be monotonically non-decreasing"), ([3], "range end must be within input array bounds")],
)
def test_daily_motifs_presorted_errors(core, ends, message):
    args = motif_args(ends=u64(ends))
    del args["indices"]
    with pytest.raises(ValueError, match=f"^{message}$"):
        core.daily_motifs_presorted(**args)


def test_daily_motifs_argument_binding(core):
    args = motif_args()
    del args["durations"]
    with pytest.raises(TypeError):
        core.daily_motifs_indexed(**args)
    with pytest.raises(OverflowError):
        core.daily_motifs_indexed(**motif_args(home_purpose_code=65536))
    with pytest.raises(TypeError, match="^argument 'home_purpose_code'"):
        core.daily_motifs_indexed(**motif_args(home_purpose_code="0"))


@pytest.mark.parametrize(
    "lookup, message",
    [
        ((u64([0]), u32([7]), pa.array([0], pa.uint16())), "expected uint32 Arrow array for user_idx"),
        ((u32([0]), pa.array([7], pa.int32()), pa.array([0], pa.uint16())), "expected uint32 Arrow array for location_code"),
        ((u32([0]), u32([7]), pa.array([None], pa.uint16())), "Arrow array for purpose_code must not contain nulls"),
        ((u32([0, 1]), u32([7]), pa.array([0, 0], pa.uint16())), "lookup_location_code must have at least as many entries as lookup_user_idx"),
        ((u32([0, 1]), u32([7, 7]), pa.array([0], pa.uint16())), "lookup_purpose_code must have at least as many entries as lookup_user_idx"),
    ],
)
@pytest.mark.parametrize("indexed", [False, True])
def test_daily_motifs_joined_errors(core, lookup, message, indexed):
    locs, starts = u32([7]), ts([0])
    with pytest.raises(ValueError, match=f"^{message}$"):
        if indexed:
            core.daily_motifs_indexed_joined(locs, starts, starts, None, *lookup, u64([0]), u64([1]), 0, 1)
        else:
            core.daily_motifs_presorted_joined(locs, starts, starts, None, *lookup, u64([1]), 0, 1)


def test_daily_motifs_profile_line():
    code = (
        "import pyarrow as pa, trakelo._core as c\n"
        "ts = pa.array([0, 3600000000], pa.timestamp('us'))\n"
        "c.daily_motifs_presorted(pa.array([7, 8], pa.uint32()), pa.array([0, 1], pa.uint16()), ts, ts, None,"
        " pa.array([2, 2], pa.uint64()), 0)\n"
    )
    env = dict(os.environ, TRAKELO_PROFILE_MOTIFS="")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    lines = [ln for ln in out.stderr.splitlines() if ln.startswith("trakelo motif")]
    assert len(lines) == 1
    assert lines[0].startswith("trakelo motif vorn: users=2 outputs=1 process_and_output=")
    assert lines[0].endswith("s") and len(lines[0].rsplit("=", 1)[1].split(".")[1]) == 7
    env.pop("TRAKELO_PROFILE_MOTIFS")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert "trakelo motif" not in out.stderr


# ---------------------------------------------------------------- thread-count independence

THREADS_CODE = """
import numpy as np, pyarrow as pa, trakelo._core as c
rng = np.random.default_rng(7)
n = 40000
ends = np.unique(np.concatenate([rng.integers(0, n, 3000), [n]])).astype(np.uint64)
codes = pa.array(rng.integers(0, 6, n).astype(np.uint32))
lat = pa.array(rng.integers(0, 5, n) * 0.5)
lon = pa.array(rng.integers(0, 3, n) * 0.5)
idx = pa.array(rng.permutation(n).astype(np.uint64))
starts = pa.array((np.sort(rng.integers(0, 20 * 86400, n)) * 1_000_000).astype('datetime64[us]'))
purposes = pa.array(rng.integers(0, 3, n).astype(np.uint16))
strings = pa.chunked_array([pa.array([f"p{i}" for i in rng.integers(0, 300, 30000)]), pa.array(["HOME", None] * 5000)])
net = c.individual_mobility_network_indexed(lat, lon, idx, pa.array(ends), True)
mot = c.daily_motifs_indexed(pa.array(rng.integers(0, 9, n).astype(np.uint32)), purposes, starts, starts,
                             pa.array(rng.random(n)), idx, pa.array(ends), 0)
result = [
    [pa.array(x).to_pylist() for x in net[:5]] + [net[5].tolist()],
    c.real_entropy_users(codes, pa.array(ends), True),
    c.trajectory_predictability_batch(codes, pa.array(ends)),
    c.diversity_users(codes, pa.array(ends)),
    [pa.array(x).to_pylist() for x in mot],
    pa.array(c.encode_motif_purposes(strings)[0]).to_pylist(),
]
"""


@pytest.mark.skipif(SANITIZED, reason="subprocess interpreters do not preload the sanitizer runtime")
def test_thread_count_independence():
    assert run_single_cpu(THREADS_CODE) == run_all_cpus(THREADS_CODE)


def test_numpy_inputs(core):
    assert core.real_entropy_users(np.array([5, 5, 5, 5], np.uint32), np.array([4], np.uint64), False) == [8 / 7]
    assert lst(core.activity_counts(np.array([0, 1, 1], np.uint32), 2)) == [1, 2]


def test_daily_motifs_forms_agree(core):
    rng = np.random.default_rng(23)
    users, per_user = 300, 40
    n = users * per_user
    user = np.repeat(np.arange(users), per_user)
    loc = rng.integers(0, 6, n).astype(np.uint32)
    # one purpose per (user, location), so the joined forms can express it
    purpose_of = rng.integers(0, 3, (users, 6)).astype(np.uint16)
    pur = purpose_of[user, loc]
    start = (19000 * 24 + np.cumsum(rng.integers(1, 9, n))) * HOUR
    dur = rng.random(n)
    ends = np.arange(1, users + 1, dtype=np.uint64) * per_user
    perm = rng.permutation(n)
    inv = np.empty_like(perm)
    inv[perm] = np.arange(n)
    st = ts(start)
    direct = core.daily_motifs_presorted(u32(loc), pa.array(pur), st, st, f64(dur), u64(ends), 0)
    sh = ts(start[perm])
    indexed = core.daily_motifs_indexed(u32(loc[perm]), pa.array(pur[perm]), sh, sh, f64(dur[perm]), u64(inv), u64(ends), 0)
    lu, ll = np.meshgrid(np.arange(users), np.arange(6), indexing="ij")
    lookup = (u32(lu.ravel()), u32(ll.ravel()), pa.array(purpose_of.ravel()))
    joined_p = core.daily_motifs_presorted_joined(u32(loc), st, st, f64(dur), *lookup, u64(ends), 0, 9)
    joined_i = core.daily_motifs_indexed_joined(u32(loc[perm]), sh, sh, f64(dur[perm]), *lookup, u64(inv), u64(ends), 0, 9)
    results = [[pa.array(x).to_pylist() for x in r] for r in (direct, indexed, joined_p, joined_i)]
    assert len(results[0][0]) > users
    assert results[1] == results[0] and results[2] == results[0] and results[3] == results[0]


def test_sliced_inputs(core):
    pad = lambda v, typ=None: pa.array([v[0]] * 3 + list(v) + [v[0]] * 2, typ).slice(3, len(v))
    seq = [1, 2, 1, 2]
    assert core.real_entropy_users(pad(seq, pa.uint32()), pad([4], pa.uint64()), False) == [1.6]
    assert core.diversity_users(pad(seq, pa.uint32()), pad([4], pa.uint64())) == pytest.approx([0.7])
    lat = pa.array([9.0, None, 9.0, 1.0, None, 3.0, 1.0, 7.0]).slice(3, 4)
    lon = pa.array([9.0, 9.0, 9.0, 2.0, 5.0, 4.0, 2.0, 7.0]).slice(3, 4)
    out = core.individual_mobility_network_presorted(lat, lon, u64([4]), False)
    assert [lst(c) for c in out[:5]] == [[1.0, 3.0], [2.0, 4.0], [3.0, 1.0], [4.0, 2.0], [1, 1]]
    valid = pa.array([True] * 5 + [False, True]).slice(5, 2)
    out = core.daily_activity_percentages(
        pad([0, 1], pa.uint32()), pad([0, 0], pa.int64()), pad([10, 10], pa.int64()), valid, 2, 1440
    )
    assert lst(out) == [0.0, 100.0]
    strings = pa.chunked_array([pa.array(["x", "HOME", None, "y"]).slice(1, 3), pa.array(["z", "y"]).slice(1)])
    assert encode(core, strings) == ([0, 1, 2, 2], 0, 3)


def test_concurrent_calls_from_threads(core):
    import concurrent.futures

    rng = np.random.default_rng(29)
    codes = u32(rng.integers(0, 5, 50000))
    ends = u64(np.arange(1, 501) * 100)
    n = 20000
    start = ts((19000 * 24 + np.cumsum(rng.integers(1, 9, n))) * HOUR)
    margs = (u32(rng.integers(0, 5, n)), pa.array(rng.integers(0, 3, n).astype(np.uint16)), start, start, None,
             u64(np.arange(1, 201) * 100), 0)
    calls = [
        lambda: core.real_entropy_users(codes, ends, True),
        lambda: core.trajectory_predictability_batch(codes, ends),
        lambda: core.diversity_users(codes, ends),
        lambda: [lst(x) for x in core.daily_motifs_presorted(*margs)],
    ]
    expected = [f() for f in calls]
    with concurrent.futures.ThreadPoolExecutor(8) as ex:
        futures = [(i, ex.submit(calls[i])) for i in list(range(len(calls))) * 6]
        for i, fut in futures:
            assert fut.result() == expected[i]
