"""Scalar k-means and Gaussian mixture (against scikit-learn on separated
data), the standardized multi-start k-means (against a plain-Python run of
the same draws), and call-record trips, stays and travel times."""

import math

import numpy as np
import pyarrow as pa
import pytest

from conftest import run_all_cpus, run_single_cpu
from reference_random import M64, Xoshiro
from columns import u64

NAN = float("nan")
INF = float("inf")


def same_partition(a, b):
    pairs = set(zip(a, b))
    return len(pairs) == len(set(a)) == len(set(b))


def separated(seed=1, k=3, n=400):
    rng = np.random.default_rng(seed)
    centres = np.arange(k) * 25.0
    v = np.concatenate([rng.normal(c, 1.0, n) for c in centres])
    return v[rng.permutation(len(v))]


@pytest.mark.parametrize("k", [2, 3, 5])
def test_kmeans_and_gmm_agree_with_sklearn(core, k):
    sk = pytest.importorskip("sklearn.cluster")
    mix = pytest.importorskip("sklearn.mixture")
    v = separated(k, k)
    x = v.astype(np.float32).reshape(-1, 1)
    ref_km = sk.KMeans(n_clusters=k, n_init=10, random_state=0).fit_predict(x)
    ref_gm = mix.GaussianMixture(n_components=k, random_state=0).fit(x).predict(x)
    km = core.cluster_kmeans(list(v), n_clusters=k)
    gm = core.cluster_gmm(list(v), n_clusters=k)
    assert same_partition(km, ref_km.tolist()) and same_partition(gm, ref_gm.tolist())
    assert set(km) == set(range(k)) and len(km) == len(v)
    assert core.cluster_kmeans(list(v), k) == km  # same seed, same labels


def test_scalar_edges(core):
    assert sorted(core.cluster_kmeans([1.0, 5.0, 9.0])) == [0, 1, 2]
    assert sorted(core.cluster_gmm([1.0, 2.0, 50.0, 51.0], 2, seed=7)) == [0, 0, 1, 1]
    assert core.cluster_kmeans((1, 2, 100), 1) == [0, 0, 0]


@pytest.mark.parametrize("fn", ["cluster_kmeans", "cluster_gmm"])
@pytest.mark.parametrize(
    "args, exc, text",
    [
        (([],), ValueError, "need at least 3 samples, got 0"),
        (([1.0], 2), ValueError, "need at least 2 samples, got 1"),
        (([1.0, 2.0], 0), ValueError, "{p}: {zero}"),
        (([1.0, 2.0], 1, 10, 0.0), ValueError, "{p}: {tol}"),
        (([1.0, 2.0], 1, 10, -1.0), ValueError, "{p}: {tol}"),
        (([1.0, 2.0], 1, 10, 1e-50), ValueError, "{p}: {tol}"),
        (([1.0, 2.0], 1, 10, NAN), ValueError, "{p}: {tol}"),  # would never converge
        (([1.0, 2.0], 1, 0), ValueError, "{p}: {iter}"),
        (([], 3, 0), ValueError, "need at least 3 samples, got 0"),
        (([1.0, NAN], 1), ValueError, "values must be finite"),
        (([1.0, INF, 2.0], 2), ValueError, "values must be finite"),
        (("abc",), TypeError, "argument 'values'"),
        (([1.0, "x"],), TypeError, "argument 'values'"),
        (([1.0], -1), OverflowError, ""),
    ],
)
def test_scalar_errors(core, fn, args, exc, text):
    words = {
        "cluster_kmeans": dict(p="Invalid hyperparameter", zero="n_clusters cannot be 0",
                               tol="tolerance must be greater than 0", iter="max_n_iterations cannot be 0"),
        "cluster_gmm": dict(p="Invalid value encountered", zero="`n_clusters` cannot be 0!",
                            tol="`tolerance` must be greater than 0!", iter="`max_n_iterations` cannot be 0!"),
    }[fn]
    with pytest.raises(exc) as e:
        getattr(core, fn)(*args)
    assert text.format(**words) in str(e.value)


# ---- standardized k-means: the same draws in plain Python ----------------------


def reference_standardized(first, second, k, max_iter, tol, seed, n_init):
    n = len(first)
    cols = []
    for col in (first, second):
        mean = sum(col) / n
        sd = math.sqrt(sum((x - mean) ** 2 for x in col) / n)
        cols.append([0.0 if sd == 0.0 else (x - mean) / sd for x in col])
    z = list(zip(*cols))
    sq = lambda a, b: (a[0] - b[0]) ** 2 + (a[1] - b[1]) ** 2
    tol2 = tol * tol
    best = None
    for r in range(max(n_init, 1)):
        g = Xoshiro((seed + r) & M64)
        centres = [z[g.index(n)]]
        d = [INF] * n
        for j in range(1, k):
            total = 0.0
            for i in range(n):
                v = sq(z[i], centres[j - 1])
                if v < d[i]:
                    d[i] = v
                total += d[i]
            if total == 0.0:
                pick = g.index(n)
            else:
                target = g.unit53() * total
                run, pick = 0.0, n - 1
                for i in range(n):
                    run += d[i]
                    if run >= target:
                        pick = i
                        break
            centres.append(z[pick])
        labels = [0] * n
        for _ in range(max_iter):
            counts = [0] * k
            sums = [[0.0, 0.0] for _ in range(k)]
            for i in range(n):
                b, lab = INF, 0
                for j in range(k):
                    v = sq(z[i], centres[j])
                    if v < b:
                        b, lab = v, j
                labels[i] = lab
                counts[lab] += 1
                sums[lab][0] += z[i][0]
                sums[lab][1] += z[i][1]
            shift = 0.0
            for j in range(k):
                if counts[j]:
                    new = (sums[j][0] / counts[j], sums[j][1] / counts[j])
                    m = sq(centres[j], new)
                    if m > shift:
                        shift = m
                    centres[j] = new
            if shift <= tol2:
                break
        inertia = 0.0
        for i in range(n):
            inertia += sq(z[i], centres[labels[i]])
        if best is None or inertia < best[0]:
            best = (inertia, labels)
    return best[1]


@pytest.mark.parametrize(
    "seed, k, max_iter, tol, n_init",
    [(0, 3, 300, 1e-4, 1), (7, 4, 300, 1e-4, 5), (2**64 - 2, 2, 300, 1e-4, 4), (3, 5, 2, -0.5, 3),
     (11, 3, 7, NAN, 2), (5, 3, 0, 1e-4, 1)],
)
def test_standardized_kmeans_bit_for_bit(core, seed, k, max_iter, tol, n_init):
    rng = np.random.default_rng(seed % 1000)
    first = np.concatenate([rng.normal(0, 1, 30), rng.normal(4, 1, 30)]).tolist()
    second = rng.normal(0, 3, 60).tolist()
    got = core.cluster_standardized_kmeans_arrow(pa.array(first), pa.array(second), k, max_iter, tol, seed, n_init)
    assert str(got.type) == "int32"
    assert got.to_pylist() == reference_standardized(first, second, k, max_iter, tol, seed, n_init)


def test_standardized_edges(core):
    f = lambda a, b, **kw: core.cluster_standardized_kmeans_arrow(pa.array(a, pa.float64()),
                                                                   pa.array(b, pa.float64()), **kw).to_pylist()
    assert f([1.0], [2.0], n_clusters=1) == [0]
    assert f([1.0, 1.0], [2.0, 2.0], n_clusters=2) == [0, 0]
    assert f([1.0, 2.0, 9.0], [3.0, 4.0, 5.0], max_iter=0) == [0, 0, 0]
    # Constant column: only the other separates.
    assert len(set(f([1.0, 1.1, 9.0, 9.1], [5.0] * 4, n_clusters=2)[:2])) == 1
    assert f([1.0, 2, 3, 4], [1.0, 2, 3, 4], n_init=0) == f([1.0, 2, 3, 4], [1.0, 2, 3, 4], n_init=1)


@pytest.mark.parametrize(
    "first, second, kw, exc, text",
    [
        ([], [], {}, ValueError, "need at least 3 samples, got 0"),
        ([NAN], [1.0], {}, ValueError, "need at least 3 samples, got 1"),
        ([NAN, 1.0, 2.0], [1.0, 1.0, 1.0], {}, ValueError, "features must be finite"),
        ([1.0, 2.0], [1.0], {}, ValueError, "first and second must have the same length"),
        ([1.0, 2.0], [1.0, 2.0], {"n_clusters": 0}, ValueError, "n_clusters must be at least 1"),
        ([1, 2], [1.0, 2.0], {}, ValueError, "expected float64 Arrow array for first"),
        ([1.0], [1.0], {"seed": -1}, OverflowError, ""),
    ],
)
def test_standardized_errors(core, first, second, kw, exc, text):
    with pytest.raises(exc) as e:
        core.cluster_standardized_kmeans_arrow(pa.array(first, pa.int64() if first and isinstance(first[0], int) else pa.float64()),
                                               pa.array(second, pa.float64()), **kw)
    assert text in str(e.value)


# ---- call records -----------------------------------------------------------------


def test_cdr_worked_examples(core):
    assert core.cdr_trip_indices([True, True, True], u64([3])) == ([0, 1], [1, 2])
    assert core.cdr_trip_indices([False, True, True, False], u64([2, 4])) == ([2], [3])
    assert core.cdr_trip_indices([True], u64([1])) == ([], [])
    assert core.cdr_trip_indices([], u64([])) == ([], [])
    assert core.cdr_trip_indices([np.bool_(True), False], u64([2])) == ([0], [1])
    assert core.cdr_visitation_stays([5, 5, 7], [0, 10, 30], u64([3])) == ([0, 2], [2, 3], [20.0, 0.0], [True, False])
    assert core.cdr_visitation_stays([5, 5], [0.0, 1.0], u64([1, 2])) == ([0, 1], [1, 2], [0.0, 0.0], [False, False])
    assert core.cdr_visitation_stays([1, 2, 1], [0, 2, 4], u64([3]))[0] == [0, 1, 2]
    assert core.cdr_visitation_stays([], [], u64([])) == ([], [], [], [])


def test_cdr_travel_minutes(core):
    from math import radians, sin, cos, asin, sqrt

    def hav(a, b, c, d):
        h = sin(radians(c - a) / 2) ** 2 + cos(radians(a)) * cos(radians(c)) * sin(radians(d - b) / 2) ** 2
        return 2 * 6371.0088 * asin(sqrt(h))

    got = core.cdr_approx_travel_minutes([0.0, 45.0, 1.0], [0.0, 9.0, 1.0], [1.0, 45.5, 1.0], [1.0, 9.5, 1.0], 30, 1.2)
    assert got[2] == 0.0
    for g, (a, b, c, d) in zip(got[:2], [(0, 0, 1, 1), (45, 9, 45.5, 9.5)]):
        assert g == pytest.approx(1.2 * hav(a, b, c, d) / 30 * 60, rel=1e-12)
    assert core.cdr_approx_travel_minutes([0.0], [0.0], [1.0], [1.0], 30, 0) == [0.0]
    double = core.cdr_approx_travel_minutes([0.0], [0.0], [1.0], [1.0], 30, 2.4)
    assert double[0] == pytest.approx(2 * got[0])
    assert math.isnan(core.cdr_approx_travel_minutes([NAN], [0.0], [1.0], [1.0], 30, 1)[0])


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda c: c.cdr_trip_indices([True] * 3, u64([2])), ValueError, "final group end must equal input length"),
        (lambda c: c.cdr_trip_indices([True] * 3, u64([3, 2])), ValueError,
         "group ends must be monotonic and within input bounds"),
        (lambda c: c.cdr_trip_indices([1, 0], u64([2])), TypeError, "argument 'has_departure_timestamp'"),
        (lambda c: c.cdr_trip_indices("ab", u64([2])), TypeError, "argument 'has_departure_timestamp'"),
        (lambda c: c.cdr_visitation_stays([1, 2], [0.0], u64([2])), ValueError,
         "venue_codes and timestamps_s must have the same length"),
        (lambda c: c.cdr_visitation_stays([1, 2], [0.0], u64([1])), ValueError, "final group end must equal input length"),
        (lambda c: c.cdr_visitation_stays([1.5], [0.0], u64([1])), TypeError, "argument 'venue_codes'"),
        (lambda c: c.cdr_visitation_stays([2**63], [0.0], u64([1])), OverflowError, ""),
        (lambda c: c.cdr_approx_travel_minutes([0.0], [0.0, 1.0], [0.0], [0.0], 0, 1), ValueError,
         "origin and destination coordinate arrays must have the same length"),
        (lambda c: c.cdr_approx_travel_minutes([0.0], [0.0], [0.0], [0.0], 0, 1), ValueError,
         "avg_speed_kmh must be a positive finite value"),
        (lambda c: c.cdr_approx_travel_minutes([0.0], [0.0], [0.0], [0.0], INF, 1), ValueError,
         "avg_speed_kmh must be a positive finite value"),
        (lambda c: c.cdr_approx_travel_minutes([0.0], [0.0], [0.0], [0.0], 5, -0.1), ValueError,
         "circuity must be a non-negative finite value"),
        (lambda c: c.cdr_approx_travel_minutes([0.0], [0.0], [0.0], [0.0], 5, NAN), ValueError,
         "circuity must be a non-negative finite value"),
        (lambda c: c.cdr_approx_travel_minutes([0.0], [0.0], [0.0], [0.0], "5", 1), TypeError,
         "argument 'avg_speed_kmh'"),
    ],
)
def test_cdr_errors(core, call, exc, text):
    with pytest.raises(exc) as e:
        call(core)
    assert text in str(e.value)


THREAD_SCRIPT = """
import numpy as np, hashlib
import trakelo._core as core
rng = np.random.default_rng(2)
v = np.concatenate([rng.normal(c, 1.0, 30000) for c in (0, 10, 30)]).tolist()
n = 50000
m = core.cdr_approx_travel_minutes(*(rng.uniform(-60, 60, n).tolist() for _ in range(4)), 25.0, 1.3)
result = [core.cluster_kmeans(v)[::97], core.cluster_gmm(v)[::97], hashlib.sha256(np.array(m).tobytes()).hexdigest()]
"""


def test_one_cpu_equals_all_cpus():
    assert run_single_cpu(THREAD_SCRIPT) == run_all_cpus(THREAD_SCRIPT)
