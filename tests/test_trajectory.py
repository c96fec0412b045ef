"""Trajectory geometry: distances, gap interpolation, positions at query
times, Kalman smoothing, shape signatures and shape clustering."""

import math

import numpy as np
import pyarrow as pa
import pytest

import trakelo._core as core
from conftest import run_all_cpus, run_single_cpu
from reference_random import Xoshiro
from columns import f64, i64, u64

I64_MIN = np.iinfo(np.int64).min


def hav(lat1, lon1, lat2, lon2):
    r = math.pi / 180
    a = math.sin((lat2 - lat1) * r / 2) ** 2 + math.cos(lat1 * r) * math.cos(lat2 * r) * math.sin((lon2 - lon1) * r / 2) ** 2
    return 2 * math.asin(math.sqrt(a)) * 6371008.8 / 1000


def walk(rng, n, scale=0.01):
    return 45 + np.cumsum(rng.normal(0, scale, n)), 9 + np.cumsum(rng.normal(0, scale, n))


# ---------------------------------------------------------------- distances


def ref_dtw(a, b):
    n, m = len(a[0]), len(b[0])
    d = [[math.inf] * (m + 1) for _ in range(n + 1)]
    d[0][0] = 0.0
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            c = hav(a[0][i - 1], a[1][i - 1], b[0][j - 1], b[1][j - 1])
            d[i][j] = c + min(d[i - 1][j], d[i][j - 1], d[i - 1][j - 1])
    return d[n][m]


def ref_frechet(a, b):
    n, m = len(a[0]), len(b[0])
    c = [[0.0] * m for _ in range(n)]
    for i in range(n):
        for j in range(m):
            d = hav(a[0][i], a[1][i], b[0][j], b[1][j])
            if i == 0 and j == 0:
                c[i][j] = d
            elif i == 0:
                c[i][j] = max(c[i][j - 1], d)
            elif j == 0:
                c[i][j] = max(c[i - 1][j], d)
            else:
                c[i][j] = max(min(c[i - 1][j], c[i - 1][j - 1], c[i][j - 1]), d)
    return c[n - 1][m - 1]


def ref_lcss(a, b, eps):
    n, m = len(a[0]), len(b[0])
    l = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            if hav(a[0][i - 1], a[1][i - 1], b[0][j - 1], b[1][j - 1]) <= eps:
                l[i][j] = l[i - 1][j - 1] + 1
            else:
                l[i][j] = max(l[i - 1][j], l[i][j - 1])
    return l[n][m] / min(n, m)


def ref_hausdorff(a, b):
    def directed(p, q):
        return max(min(hav(p[0][i], p[1][i], q[0][j], q[1][j]) for j in range(len(q[0]))) for i in range(len(p[0])))
    return max(directed(a, b), directed(b, a))


def distance(a, b, method, eps=0.1):
    return core.trajectory_distance(f64(a[0]), f64(a[1]), f64(b[0]), f64(b[1]), core.DistanceConfig(method, eps))


@pytest.mark.parametrize("n,m", [(1, 1), (1, 7), (9, 3), (40, 55), (60, 20)])
def test_distances_match_plain_references(n, m):
    rng = np.random.default_rng(n * 100 + m)
    a, b = walk(rng, n), walk(rng, m)
    assert distance(a, b, "dtw") == pytest.approx(ref_dtw(a, b), rel=1e-9)
    assert distance(a, b, "frechet") == pytest.approx(ref_frechet(a, b), rel=1e-9)
    assert distance(a, b, "hausdorff") == pytest.approx(ref_hausdorff(a, b), rel=1e-9)
    for eps in (0.5, 2.0, 5.0):
        assert distance(a, b, "lcss", eps) == ref_lcss(a, b, eps)


def test_distance_long_hausdorff_matches_reference():
    rng = np.random.default_rng(5)
    a, b = walk(rng, 300), walk(rng, 400)
    assert distance(a, b, "hausdorff") == pytest.approx(ref_hausdorff(a, b), rel=1e-9)


def test_distance_worked_cases():
    a = ([0.0, 1.0, 2.0], [0.0, 0.0, 0.0])
    repeated = ([0.0, 1.0, 1.0, 2.0], [0.0, 0.0, 0.0, 0.0])
    for method in ("dtw", "frechet", "hausdorff"):
        assert distance(a, a, method) == 0.0
        assert distance(a, repeated, method) == 0.0
        assert distance(([1.0], [2.0]), ([3.0], [4.0]), method) == pytest.approx(hav(1, 2, 3, 4), rel=1e-12)
    assert distance(a, a, "lcss", 0.0) == 1.0
    assert distance(([0.0], [0.0]), ([0.0], [0.001]), "lcss", 0.0) == 0.0
    assert distance(([0.0], [0.0]), ([0.0], [0.001]), "lcss", 1.0) == 1.0
    assert distance(a, a, "lcss", float("nan")) == 0.0
    assert distance(a, a, "dtw", -5.0) == 0.0
    # Normalised by the shorter length.
    b = (np.linspace(0, 2, 10), np.zeros(10))
    assert distance(([0.0, 2.0], [0.0, 0.0]), b, "lcss", 0.01) == 1.0
    # A NaN point matches nothing and has no nearest point.
    nan_a = ([0.0, float("nan")], [0.0, 0.0])
    assert distance(nan_a, a, "hausdorff") == math.inf
    assert distance(nan_a, a, "lcss", 1.0) == 0.5


@pytest.mark.parametrize("method", ["dtw", "lcss", "frechet", "hausdorff"])
def test_distance_empty_sequence(method):
    with pytest.raises(ValueError, match="^both sequences must contain at least one point$"):
        distance(([], []), ([1.0], [1.0]), method, -1.0)


def exact_costs(a, b):
    """d(A_i, B_j) with the great-circle routine the kernels use (exact bits)."""
    n = len(a[0])
    lat, lon = np.concatenate([a[0], b[0]]), np.concatenate([a[1], b[1]])
    return core.model_distance_matrix_numpy(lat, lon).reshape(len(lat), len(lat))[:n, n:]


def exact_dtw(c):
    n, m = c.shape
    prev = np.full(m + 1, math.inf)
    prev[0] = 0.0
    for i in range(n):
        cur = np.full(m + 1, math.inf)
        above = np.fmin(prev[1:], prev[:-1])
        for j in range(1, m + 1):
            cur[j] = c[i, j - 1] + np.fmin(above[j - 1], cur[j - 1])
        prev = cur
    return prev[m]


def exact_frechet(c):
    n, m = c.shape
    prev = np.empty(m)
    for i in range(n):
        cur = np.empty(m)
        for j in range(m):
            if i == 0:
                cur[j] = c[0, 0] if j == 0 else np.fmax(cur[j - 1], c[0, j])
            elif j == 0:
                cur[j] = np.fmax(prev[0], c[i, 0])
            else:
                cur[j] = np.fmax(np.fmin(np.fmin(prev[j], prev[j - 1]), cur[j - 1]), c[i, j])
        prev = cur
    return prev[m - 1]


def exact_lcss(c, eps):
    n, m = c.shape
    prev = [0] * (m + 1)
    for i in range(n):
        hit = (c[i] <= eps).tolist()
        cur = [0] * (m + 1)
        for j in range(1, m + 1):
            cur[j] = prev[j - 1] + 1 if hit[j - 1] else max(prev[j], cur[j - 1])
        prev = cur
    return prev[m] / min(n, m)


def exact_hausdorff(c):
    def directed(d):
        nearest = np.where(np.isnan(d).all(axis=1), math.inf, np.nanmin(np.where(np.isnan(d), math.inf, d), axis=1))
        return max(0.0, nearest.max())
    return max(directed(c), directed(c.T))


def route_traces(rng, n, m):
    """Two noisy traces of one route, so that few cells of an LCSS table decide."""
    heading = np.cumsum(rng.normal(0, 0.05, 4 * max(n, m)))
    route = 45 + np.cumsum(np.cos(heading)) * 9e-5, 9 + np.cumsum(np.sin(heading)) * 1.3e-4
    steps = np.arange(len(heading))

    def trace(k):
        at = np.sort(rng.uniform(0, len(heading) - 1, k))
        return (np.interp(at, steps, route[0]) + rng.normal(0, 4.5e-5, k),
                np.interp(at, steps, route[1]) + rng.normal(0, 6.4e-5, k))
    return trace(n), trace(m)


def same_float(x, y):
    return x == y or (math.isnan(x) and math.isnan(y))


# Tables above 65,536 cells run in tiles on the pool; thin ones in a column of
# tiles; NaN and infinite points exercise the minNum / maxNum rules across tiles.
@pytest.mark.parametrize("n,m", [(300, 400), (2000, 40), (40, 2000)])
@pytest.mark.parametrize("kind", ["walk", "route", "missing"])
def test_large_distances_match_exact_recurrences(n, m, kind):
    rng = np.random.default_rng(n + 7 * m)
    a, b = route_traces(rng, n, m) if kind == "route" else (walk(rng, n), walk(rng, m))
    if kind == "missing":
        for column, value in ((a[0], math.nan), (b[1], math.nan), (a[1], math.inf)):
            column[rng.integers(0, len(column), 5)] = value
    c = exact_costs(a, b)
    assert same_float(distance(a, b, "dtw"), exact_dtw(c))
    assert same_float(distance(a, b, "frechet"), exact_frechet(c))
    assert distance(a, b, "hausdorff") == exact_hausdorff(c)
    for eps in (0.0, 0.05, 0.5, 5.0):
        assert distance(a, b, "lcss", eps) == exact_lcss(c, eps)


def near_tie_traces(kind, rng):
    """Two sequences whose distances tie to their last bits, so that only the
    great-circle routine itself can order them."""
    if kind == "ring":  # points by the pole, a ring of latitude round it
        a = (90.0 - np.abs(rng.normal(0, 1e-9, 12)), rng.uniform(-180, 180, 12))
        b = (np.full(60, 89.999), rng.uniform(-180, 180, 60))
    elif kind == "pole":  # the pole under many longitudes: every point of the ring ties
        a = (np.full(12, 90.0), rng.uniform(-180, 180, 12))
        b = (np.full(150, 89.5), rng.uniform(-180, 180, 150))
    elif kind in ("tiny", "far"):  # tiny steps, where differences of coordinates cancel
        lon, step = (9.0, 1e-12) if kind == "tiny" else (-897.0, 1e-11)  # far: two and a half turns
        a = (45.0 + rng.integers(-3, 4, 30) * step, lon + rng.integers(-3, 4, 30) * step)
        b = (45.0 + rng.integers(-3, 4, 40) * step, lon + rng.integers(-3, 4, 40) * step)
    elif kind == "antipodal":
        a = (rng.normal(30, 1e-7, 25), rng.normal(20, 1e-7, 25))
        b = (rng.normal(-30, 1e-7, 35), rng.normal(-160, 1e-7, 35))
    else:  # a ring of equal distance round a point, the point repeated
        ang = rng.uniform(0, 2 * np.pi, 50)
        a = (np.full(5, 10.0), np.full(5, 170.0))
        b = (10.0 + 0.01 * np.sin(ang), 170.0 + 0.01 * np.cos(ang) / math.cos(math.radians(10.0)))
    return a, b


# Every comparison of distances picks the same pair as the plain evaluation,
# and LCSS counts a pair exactly at epsilon as a match, one bit above not.
@pytest.mark.parametrize("kind", ["ring", "pole", "tiny", "far", "antipodal", "circle"])
def test_distances_exact_on_near_ties(kind):
    rng = np.random.default_rng(len(kind))
    a, b = near_tie_traces(kind, rng)
    c = exact_costs(a, b)
    assert same_float(distance(a, b, "frechet"), exact_frechet(c))
    assert same_float(distance(b, a, "frechet"), exact_frechet(c.T))
    assert distance(a, b, "hausdorff") == exact_hausdorff(c)
    values = np.unique(c)
    for eps in values[:: max(1, len(values) // 8)]:
        for e in (np.nextafter(eps, -math.inf), eps, np.nextafter(eps, math.inf)):
            assert distance(a, b, "lcss", max(float(e), 0.0)) == exact_lcss(c, max(float(e), 0.0))


def test_large_distances_thread_independent():
    code = """
import numpy as np, pyarrow as pa, trakelo._core as core
rng = np.random.default_rng(3)
a = [pa.array(45 + np.cumsum(rng.normal(0, 0.01, 700))), pa.array(9 + np.cumsum(rng.normal(0, 0.01, 700)))]
b = [pa.array(45 + np.cumsum(rng.normal(0, 0.01, 600))), pa.array(9 + np.cumsum(rng.normal(0, 0.01, 600)))]
result = [core.trajectory_distance(*a, *b, core.DistanceConfig(m, 0.2)).hex()
          for m in ("dtw", "frechet", "lcss", "hausdorff")]
"""
    assert run_single_cpu(code) == run_all_cpus(code)


@pytest.mark.parametrize(
    "args,exc,text",
    [
        (lambda: (f64([1, 2, 3]), f64([1, 2]), f64([1]), f64([1]), core.DistanceConfig()), ValueError,
         "latitudes and longitudes must have the same length"),
        (lambda: (f64([1]), f64([1]), f64([1, 2]), f64([1]), core.DistanceConfig()), ValueError,
         "latitudes and longitudes must have the same length"),
        (lambda: (i64([1]), f64([1]), f64([1]), f64([1]), core.DistanceConfig("DTW")), ValueError,
         'unknown distance method: "DTW"'),
        (lambda: (i64([1]), f64([1]), f64([1]), f64([1]), core.DistanceConfig("dtw ")), ValueError,
         'unknown distance method: "dtw "'),
        (lambda: (f64([1]), f64([1]), f64([1]), f64([1]), core.DistanceConfig('a"\\\n\x07')), ValueError,
         'unknown distance method: "a\\"\\\\\\n\\u{7}"'),
        (lambda: (f64([1]), f64([1]), i64([1]), f64([1]), core.DistanceConfig()), ValueError,
         "expected float64 Arrow array for latitudes_b"),
        (lambda: (f64([1]), pa.array([None], pa.float64()), f64([1]), f64([1]), core.DistanceConfig()), ValueError,
         "Arrow array for longitudes_a must not contain nulls"),
        (lambda: (f64([1]), f64([1]), f64([1]), f64([1]), core.DistanceConfig("lcss", -0.1)), ValueError,
         "epsilon_km must be non-negative"),
        (lambda: (f64([1]), f64([1]), f64([1]), f64([1]), object()), TypeError,
         "argument 'config': 'object' object is not an instance of 'DistanceConfig'"),
    ],
)
def test_distance_errors(args, exc, text):
    with pytest.raises(exc) as e:
        core.trajectory_distance(*args())
    assert str(e.value) == text


# ---------------------------------------------------------- configurations


@pytest.mark.parametrize(
    "make,exc,text",
    [
        (lambda: core.InterpolationConfig("Linear"), ValueError, 'unknown interpolate method: "Linear"'),
        (lambda: core.InterpolationConfig("x", "a"), TypeError, None),
        (lambda: core.InterpolationConfig(seed=-1), OverflowError, None),
        (lambda: core.InterpolationConfig(seed=2**64), OverflowError, None),
        (lambda: core.InterpolationConfig(1), TypeError, None),
        (lambda: core.SmoothConfig("Kalman_cv"), ValueError, 'unknown smooth method: "Kalman_cv"'),
        (lambda: core.SmoothConfig("x", None), TypeError, None),
        (lambda: core.SmoothConfig(method=3), TypeError, None),
        (lambda: core.DistanceConfig(3), TypeError, None),
        (lambda: core.DistanceConfig("dtw", "x"), TypeError, None),
    ],
)
def test_config_errors(make, exc, text):
    with pytest.raises(exc) as e:
        make()
    if text is not None:
        assert str(e.value) == text
    if exc is TypeError:
        assert str(e.value).startswith("argument '")


def test_configs_are_opaque():
    for cfg, field in [(core.InterpolationConfig(), "seed"), (core.SmoothConfig(), "process_noise_std_km"),
                       (core.DistanceConfig("anything", float("nan")), "epsilon_km")]:
        assert not hasattr(cfg, field) and not hasattr(cfg, "method")
    assert core.InterpolationConfig.__text_signature__ == (
        '(method="linear", sampling_rate_s=3600.0, max_speed_kmh=300.0, step_std_km=0.01, seed=0)')
    assert core.DistanceConfig.__text_signature__ == '(method="dtw", epsilon_km=0.1)'
    assert core.SmoothConfig.__text_signature__ == (
        '(method="kalman_cv", process_noise_std_km=0.05, measurement_noise_std_km=0.1)')


# ------------------------------------------------------------ interpolation


def interp_presorted(lat, lon, t_ms, ends, cfg):
    out = core.interpolate_trajectory_presorted(f64(lat), f64(lon), i64(t_ms), u64(ends), cfg)
    return [np.asarray(o) for o in out]


@pytest.mark.parametrize("method, rate", [
    ("linear", -1.0), ("linear", 0.0), ("cubic_spline", -0.0), ("kinematic", -math.inf), ("random_walk", math.nan),
    ("linear", math.inf), ("kinematic", math.inf), ("linear", 1.0),
])
def test_interpolation_rate_must_be_positive(method, rate):
    # Points go sampling_rate_s after the earlier point of a longer gap: at
    # or before it for a rate that is not positive.
    if not rate > 0:
        with pytest.raises(ValueError, match="^sampling_rate_s must be greater than 0$"):
            core.InterpolationConfig(method, sampling_rate_s=rate)
        return
    lat, lon, t, g = interp_presorted([0.0, 0.5, 1.0], [10.0, 10.5, 11.0], [0, 10_000, 20_000], [3],
                                      core.InterpolationConfig(method, rate))
    assert np.all(np.diff(t) > 0) and g.tolist() == [0] * len(t)
    assert len(t) == (3 if rate == math.inf else 5)


def test_interpolation_worked_example():
    lat, lon, t, g = interp_presorted([0.0, 2.0], [10.0, 12.0], [0, 7_200_000], [2], core.InterpolationConfig())
    assert lat.tolist() == [0.0, 1.0, 2.0] and lon.tolist() == [10.0, 11.0, 12.0]
    assert t.tolist() == [0, 3_600_000, 7_200_000] and g.dtype == np.uint64 and g.tolist() == [0, 0, 0]


@pytest.mark.parametrize("method", ["linear", "cubic_spline", "kinematic", "random_walk"])
def test_interpolation_one_point_per_gap(method):
    cfg = core.InterpolationConfig(method, 100.0)
    lat, _, t, _ = interp_presorted([0.0, 1.0, 2.0, 3.0], [0.0] * 4, [0, 100_000, 400_000, 400_000], [4], cfg)
    # A gap equal to the rate, a gap of three rates, equal times.
    assert t.tolist() == [0, 100_000, 200_000, 400_000, 400_000]
    assert lat[[0, 1, 3, 4]].tolist() == [0.0, 1.0, 2.0, 3.0]


def test_interpolation_cubic_spline_matches_scipy():
    interpolate = pytest.importorskip("scipy.interpolate")
    rng = np.random.default_rng(3)
    n = 12
    t_ms = np.cumsum(rng.integers(100_000, 900_000, n))
    lat, lon = walk(rng, n)
    out_lat, out_lon, out_t, _ = interp_presorted(lat, lon, t_ms, [n], core.InterpolationConfig("cubic_spline", 300.0))
    t = t_ms / 1000.0
    s_lat = interpolate.CubicSpline(t, lat, bc_type="natural")
    s_lon = interpolate.CubicSpline(t, lon, bc_type="natural")
    inserted = ~np.isin(out_t, t_ms)
    x = out_t[inserted] / 1000.0
    assert inserted.sum() > 3
    np.testing.assert_allclose(out_lat[inserted], s_lat(x), rtol=0, atol=1e-9)
    np.testing.assert_allclose(out_lon[inserted], s_lon(x), rtol=0, atol=1e-9)


def test_interpolation_cubic_spline_edge_cases():
    # Three distinct times: linear. Four times, positions linear in time: linear.
    cfg = core.InterpolationConfig("cubic_spline")
    lin = core.InterpolationConfig("linear")
    three = ([0.0, 1.0, 5.0], [0.0, 3.0, 1.0], [0, 7_200_000, 14_400_000])
    assert np.array_equal(interp_presorted(*three, [3], cfg)[0], interp_presorted(*three, [3], lin)[0])
    four = ([0.0, 1.0, 2.0, 3.0], [0.0, 2.0, 4.0, 6.0], [0, 7_200_000, 14_400_000, 21_600_000])
    np.testing.assert_allclose(interp_presorted(*four, [4], cfg)[0], interp_presorted(*four, [4], lin)[0], atol=1e-12)


def test_interpolation_kinematic():
    cfg = core.InterpolationConfig("kinematic", 3600.0, 300.0)
    lin = core.InterpolationConfig("linear", 3600.0)
    # The first gap gets the linear point.
    pts = ([0.0, 1.0], [0.0, 0.0], [0, 7_200_000])
    assert np.array_equal(interp_presorted(*pts, [2], cfg)[0], interp_presorted(*pts, [2], lin)[0])
    # Accelerating track: the motion model differs from the straight line.
    pts = ([0.0, 0.01, 0.05], [0.0, 0.0, 0.0], [0, 3_600_000, 10_800_000])
    k, l = interp_presorted(*pts, [3], cfg)[0], interp_presorted(*pts, [3], lin)[0]
    assert k[2] != l[2]
    tau, dt, v = 3600.0, 7200.0, 0.01 / 3600.0
    r, w = 0.04 - v * dt, 0.04 / dt - v
    det = (0.5 * dt * dt) ** 2 - dt * (dt * dt * dt / 6)
    a = ((dt * dt / 2) * r - (dt ** 3 / 6) * w) / det
    j = ((dt * dt / 2) * w - dt * r) / det
    assert k[2] == pytest.approx(0.01 + tau * v + tau * tau * a / 2 + tau ** 3 * j / 6, rel=1e-12)
    # Faster than the bound: linear.
    slow = core.InterpolationConfig("kinematic", 3600.0, 0.0001)
    assert np.array_equal(interp_presorted(*pts, [3], slow)[0], l)


def test_interpolation_random_walk():
    pts = ([0.0, 1.0, 0.0, 1.0], [0.0, 1.0, 0.0, 1.0], [0, 7_200_000, 0, 7_200_000])
    one = interp_presorted(*pts, [2, 4], core.InterpolationConfig("random_walk", step_std_km=5.0, seed=7))
    two = interp_presorted(*pts, [2, 4], core.InterpolationConfig("random_walk", step_std_km=5.0, seed=7))
    assert all(np.array_equal(x, y) for x, y in zip(one, two))
    assert one[0][1] != one[0][4]  # groups draw from their own streams
    linear = interp_presorted(*pts, [2, 4], core.InterpolationConfig("linear"))
    d = hav(linear[0][1], linear[1][1], one[0][1], one[1][1])
    assert 0 < d < 50
    # The second group of seed 2**64 - 1 draws like the first of seed 0.
    wrap = interp_presorted(*pts, [2, 4], core.InterpolationConfig("random_walk", step_std_km=5.0, seed=2**64 - 1))
    zero = interp_presorted(*pts, [2, 4], core.InterpolationConfig("random_walk", step_std_km=5.0, seed=0))
    assert wrap[0][4] == zero[0][1] and wrap[1][4] == zero[1][1]
    still = interp_presorted(*pts, [2, 4], core.InterpolationConfig("random_walk", step_std_km=0.0))
    assert all(np.array_equal(x, y) for x, y in zip(still, linear))


def test_interpolation_random_walk_follows_the_generator():
    gen = Xoshiro(41 + 1)
    u1, u2, u3 = [gen.unit() for _ in range(3)]
    std = 3.0
    z = math.sqrt(-2 * math.log(max(u1, 1e-12))) * math.cos(2 * math.pi * u2)
    delta = std * abs(z) * 1000 / 6371008.8
    beta = math.radians(360 * u3)
    phi1, lam1 = math.radians(0.5), math.radians(0.5)
    phi2 = math.asin(math.sin(phi1) * math.cos(delta) + math.cos(phi1) * math.sin(delta) * math.cos(beta))
    lam2 = lam1 + math.atan2(math.sin(beta) * math.sin(delta) * math.cos(phi1),
                             math.cos(delta) - math.sin(phi1) * math.sin(phi2))
    pts = ([5.0, 0.0, 1.0], [5.0, 0.0, 1.0], [0, 0, 7_200_000])
    lat, lon, _, g = interp_presorted(*pts, [1, 3], core.InterpolationConfig("random_walk", step_std_km=std, seed=41))
    assert g.tolist() == [0, 1, 1, 1]
    assert lat[2] == pytest.approx(math.degrees(phi2), abs=1e-12)
    assert lon[2] == pytest.approx(math.fmod(math.degrees(lam2) + 540, 360) - 180, abs=1e-12)


def test_interpolation_random_walk_thread_independent():
    code = """
import numpy as np, pyarrow as pa, trakelo._core as core
rng = np.random.default_rng(1)
n = 20000
lat = 45 + np.cumsum(rng.normal(0, 0.01, n)); lon = 9 + np.cumsum(rng.normal(0, 0.01, n))
t = np.cumsum(rng.integers(60_000, 9_000_000, n)).astype(np.int64)
ends = np.arange(50, n + 1, 50, dtype=np.uint64)
out = core.interpolate_trajectory_presorted(pa.array(lat), pa.array(lon), pa.array(t), pa.array(ends),
                                            core.InterpolationConfig("random_walk", 1800.0, step_std_km=2.0, seed=9))
result = [np.asarray(o).tolist() for o in out]
"""
    assert run_single_cpu(code) == run_all_cpus(code)


def test_interpolation_times_round_half_away_and_missing():
    # 0.0025 s after 0 and before 0: 2.5 ms and -2.5 ms before rounding.
    cfg = core.InterpolationConfig(sampling_rate_s=0.0025)
    t = interp_presorted([0.0, 1.0], [0.0, 1.0], [0, 10], [2], cfg)[2]
    assert (0.0 + 0.0025) * 1000 == 2.5
    assert t.tolist() == [0, 3, 10]
    t = interp_presorted([0.0, 1.0], [0.0, 1.0], [-5, 0], [2], core.InterpolationConfig(sampling_rate_s=0.0025))[2]
    assert (-0.005 + 0.0025) * 1000 == -2.5
    assert t.tolist() == [-5, -3, 0]
    # A missing time stays missing and inserts nothing next to it.
    t = interp_presorted([0.0, 1.0, 2.0], [0.0] * 3, [0, I64_MIN, 9_000_000], [3], core.InterpolationConfig())[2]
    assert t.tolist() == [0, I64_MIN, 9_000_000]


def test_interpolation_indexed_skips_unusable_rows():
    lat = pa.array([0.0, None, 2.0, 5.0, float("nan"), 1.0], pa.float64())
    lon = f64([0.0, 0.0, 2.0, 5.0, 0.0, 1.0])
    t = pa.array([0, 3_600_000, 7_200_000, 0, 1, None], pa.int64())
    # Group 0: rows 0, 1 (null), 2; group 1: row 4 (NaN) and 5 (null time); group 2: row 3.
    out = core.interpolate_trajectory_indexed(lat, lon, t, u64([0, 1, 2, 4, 5, 3]), u64([3, 5, 6]),
                                              core.InterpolationConfig())
    lat_o, lon_o, t_o, g = (np.asarray(o) for o in out)
    assert lat_o.tolist() == [0.0, 1.0, 2.0, 5.0] and t_o.tolist() == [0, 3_600_000, 7_200_000, 0]
    assert g.tolist() == [0, 0, 0, 2]


def test_interpolation_indexed_matches_presorted():
    rng = np.random.default_rng(2)
    n = 600
    lat, lon = walk(rng, n)
    t = np.cumsum(rng.integers(60_000, 9_000_000, n)).astype(np.int64)
    ends = np.array([100, 100, 350, 600], dtype=np.uint64)
    perm = rng.permutation(n)
    inv = np.empty(n, dtype=np.uint64)
    inv[perm] = np.arange(n)
    for method in ("linear", "cubic_spline", "kinematic", "random_walk"):
        cfg = core.InterpolationConfig(method, 1800.0, seed=4)
        a = core.interpolate_trajectory_presorted(f64(lat), f64(lon), i64(t), u64(ends), cfg)
        b = core.interpolate_trajectory_indexed(f64(lat[perm]), f64(lon[perm]), i64(t[perm]), u64(inv), u64(ends), cfg)
        for x, y in zip(a, b):
            assert np.array_equal(np.asarray(x), np.asarray(y))


TIMED_ERRORS = [
    ("lat", lambda: pa.array([1], pa.int64()), ValueError, "expected float64 Arrow array for latitudes"),
    ("ts", lambda: f64([1.0, 2.0]), ValueError, "expected int64 Arrow array for timestamps_ms"),
    ("lon", lambda: f64([1.0]), ValueError, "latitudes and longitudes must have the same length"),
    ("ts", lambda: i64([1]), ValueError, "latitudes, longitudes, and time values must have the same length"),
    ("ends", lambda: u64([2, 1]), ValueError, "range ends must be monotonically non-decreasing"),
    ("ends", lambda: pa.array([2], pa.int64()), ValueError, "expected uint64 Arrow index array"),
]


def timed_call(name, form, override):
    cols = {"lat": f64([1.0, 2.0]), "lon": f64([1.0, 2.0]), "ts": i64([0, 1000]), "idx": u64([0, 1]),
            "ends": u64([2])}
    cols.update(override)
    extra = {
        "interpolate_trajectory": [core.InterpolationConfig()],
        "smooth_trajectory": [core.SmoothConfig()],
        "interpolate_at": [np.array([0.5]), "linear"],
    }[name]
    fn = getattr(core, f"{name}_{form}")
    if form == "indexed":
        return fn(cols["lat"], cols["lon"], cols["ts"], cols["idx"], cols["ends"], *extra)
    return fn(cols["lat"], cols["lon"], cols["ts"], cols["ends"], *extra)


@pytest.mark.parametrize("name", ["interpolate_trajectory", "smooth_trajectory", "interpolate_at"])
@pytest.mark.parametrize("form", ["indexed", "presorted"])
@pytest.mark.parametrize("key,value,exc,text", TIMED_ERRORS)
def test_timed_errors(name, form, key, value, exc, text):
    with pytest.raises(exc) as e:
        timed_call(name, form, {key: value()})
    assert str(e.value) == text


@pytest.mark.parametrize("name", ["interpolate_trajectory", "smooth_trajectory", "interpolate_at"])
def test_timed_layout_errors(name):
    with pytest.raises(ValueError, match="^range end must be within array bounds$"):
        timed_call(name, "presorted", {"ends": u64([3])})
    with pytest.raises(ValueError, match="^range end must be within index array bounds$"):
        timed_call(name, "indexed", {"ends": u64([3])})
    with pytest.raises(ValueError, match="^index must be within coordinate array bounds$"):
        timed_call(name, "indexed", {"idx": u64([0, 2])})
    with pytest.raises(ValueError, match="^Arrow array for timestamps_ms must not contain nulls$"):
        timed_call(name, "presorted", {"ts": pa.array([0, None], pa.int64())})


@pytest.mark.parametrize("name,cfg", [("interpolate_trajectory", core.SmoothConfig()),
                                      ("smooth_trajectory", core.InterpolationConfig())])
def test_timed_config_type(name, cfg):
    cls = "InterpolationConfig" if name == "interpolate_trajectory" else "SmoothConfig"
    with pytest.raises(TypeError) as e:
        getattr(core, f"{name}_presorted")(f64([1.0]), f64([1.0]), i64([0]), u64([1]), cfg)
    assert str(e.value) == f"argument 'config': '{type(cfg).__name__}' object is not an instance of '{cls}'"


# ------------------------------------------------------ positions at times


def at_presorted(lat, lon, t_ms, ends, queries, method):
    out = core.interpolate_at_presorted(f64(lat), f64(lon), i64(t_ms), u64(ends),
                                        np.asarray(queries, dtype=np.float64), method)
    return [np.asarray(o) for o in out]


def test_positions_worked_example():
    pts = ([0.0, 10.0], [0.0, 0.0], [0, 100_000], [2])
    lat, _, found = at_presorted(*pts, [50.0, 100.0, 100.5, -1.0, float("nan")], "linear")
    assert lat[:2].tolist() == [5.0, 10.0] and np.isnan(lat[2:]).all()
    assert found.dtype == np.bool_ and found.tolist() == [True, True, False, False, False]
    lat, _, _ = at_presorted(*pts, [50.0, 60.0, 0.0], "nearest")
    assert lat.tolist() == [0.0, 10.0, 0.0]


def test_positions_match_numpy_interp():
    rng = np.random.default_rng(8)
    n = 400
    lat, lon = walk(rng, n)
    t = np.cumsum(rng.integers(1_000, 100_000, n)).astype(np.int64)
    t[50] = t[49]  # a repeated time
    ends = np.array([0, 150, 150, 400], dtype=np.uint64)
    q = rng.uniform(-100, t[-1] / 1000 + 100, 300)
    q = np.concatenate([q, t[[0, 49, 149, 150, 399]] / 1000])
    a_lat, a_lon, found = at_presorted(lat, lon, t, ends, q, "linear")
    assert len(found) == 4 * len(q)
    for g, (b, e) in enumerate([(0, 0), (0, 150), (150, 150), (150, 400)]):
        part = slice(g * len(q), (g + 1) * len(q))
        if b == e:
            assert not found[part].any()
            continue
        ts = t[b:e] / 1000
        inside = (q >= ts[0]) & (q <= ts[-1])
        assert found[part].tolist() == inside.tolist()
        np.testing.assert_allclose(a_lat[part][inside], np.interp(q[inside], ts, lat[b:e]), rtol=0, atol=1e-9)
        np.testing.assert_allclose(a_lon[part][inside], np.interp(q[inside], ts, lon[b:e]), rtol=0, atol=1e-9)
        # Nearest: the closer neighbour, ties to the earlier point.
        n_lat = at_presorted(lat, lon, t, ends, q, "nearest")[0][part]
        for x, got in zip(q[inside], n_lat[inside]):
            h = np.searchsorted(ts, x, side="right")
            k = h - 1 if h == len(ts) or abs(x - ts[h - 1]) <= abs(ts[h] - x) else h
            assert got == lat[b:e][k]


def test_positions_indexed_null_group_and_empty_queries():
    lat = pa.array([None, 1.0, 2.0], pa.float64())
    args = (lat, f64([0.0, 1.0, 2.0]), i64([0, 1000, 2000]), u64([0, 1, 2]), u64([1, 3]))
    lat_o, _, found = core.interpolate_at_indexed(*args, np.array([1.0, 1.5, 2.0]), "linear")
    assert np.asarray(found).tolist() == [False, False, False, True, True, True]
    assert np.asarray(lat_o)[3:].tolist() == [1.0, 1.5, 2.0]
    out = core.interpolate_at_indexed(*args, np.array([], dtype=np.float64), "nearest")
    assert [len(o) for o in out] == [0, 0, 0]


@pytest.mark.parametrize(
    "queries,method,exc,text",
    [
        (np.array([1.0], dtype=np.float32), "linear", TypeError, "argument 'query_times_s'"),
        (np.zeros((2, 2)), "linear", TypeError, "argument 'query_times_s'"),
        ([1.0], "linear", TypeError, "argument 'query_times_s'"),
        (np.zeros(4)[::2], "linear", TypeError, "The given array is not contiguous or is misaligned."),
        (np.zeros(1), 3, TypeError, "argument 'method'"),
        (np.zeros(1), "Linear", ValueError, 'unknown interpolate_at method: "Linear"'),
    ],
)
def test_positions_argument_errors(queries, method, exc, text):
    # Columns of the wrong type: the query and method checks come first.
    with pytest.raises(exc) as e:
        core.interpolate_at_presorted(i64([1]), f64([1.0]), i64([0]), u64([1]), queries, method)
    assert str(e.value).startswith(text)


# ---------------------------------------------------------------- smoothing


def ref_kalman(z, t, q, r):
    m = len(z)
    x = np.array([z[0], 0.0])
    p = np.diag([r, 1e6])
    xs, ps, xp, pp, fs = [x], [p], [x], [p], [np.eye(2)]
    for i in range(1, m):
        dt = max(t[i] - t[i - 1], 1e-6)
        f = np.array([[1, dt], [0, 1]])
        qm = q * np.array([[dt**3 / 3, dt**2 / 2], [dt**2 / 2, dt]])
        x_pred, p_pred = f @ xs[-1], f @ ps[-1] @ f.T + qm
        k = p_pred[:, 0] / (p_pred[0, 0] + r)
        xs.append(x_pred + k * (z[i] - x_pred[0]))
        ps.append(p_pred - np.outer(k, p_pred[0]))
        xp.append(x_pred), pp.append(p_pred), fs.append(f)
    out = [xs[-1]]
    for j in range(m - 2, -1, -1):
        g = ps[j] @ fs[j + 1].T @ np.linalg.inv(pp[j + 1])
        out.insert(0, xs[j] + g @ (out[0] - xp[j + 1]))
    return np.array([o[0] for o in out])


def ref_smooth(lat, lon, t, q_std, r_std):
    c = math.cos(math.radians(np.mean(lat)))
    k = math.pi / 180 * 6371.0088
    xs = ref_kalman(lon * k * c, t, q_std**2, r_std**2)
    ys = ref_kalman(lat * k, t, q_std**2, r_std**2)
    return ys / k, xs / (k * c)


def smooth_presorted(lat, lon, t_ms, ends, cfg):
    return [np.asarray(o) for o in core.smooth_trajectory_presorted(f64(lat), f64(lon), i64(t_ms), u64(ends), cfg)]


@pytest.mark.parametrize("q,r", [(0.05, 0.1), (0.001, 0.5), (1.0, 0.01)])
def test_smoothing_matches_numpy_reference(q, r):
    rng = np.random.default_rng(11)
    n = 80
    lat, lon = walk(rng, n, 0.002)
    t = np.cumsum(rng.integers(10_000, 120_000, n)).astype(np.int64)
    t[10] = t[9]
    s_lat, s_lon = smooth_presorted(lat, lon, t, [30, 30, n], core.SmoothConfig("kalman_cv", q, r))
    for b, e in [(0, 30), (30, n)]:
        e_lat, e_lon = ref_smooth(lat[b:e], lon[b:e], t[b:e] / 1000, q, r)
        # The first step's variance of 1e6 costs some digits in any order of operations.
        np.testing.assert_allclose(s_lat[b:e], e_lat, rtol=0, atol=1e-7)
        np.testing.assert_allclose(s_lon[b:e], e_lon, rtol=0, atol=1e-7)


def test_smoothing_edge_cases():
    lat, lon, t = [45.0, 45.01, 45.03], [9.0, 9.02, 9.01], [0, 60_000, 120_000]
    # Exact observations: the observations come back, also without any noise.
    for q, r in [(0.5, 0.0), (0.0, 0.0)]:
        s_lat, s_lon = smooth_presorted(lat, lon, t, [3], core.SmoothConfig("kalman_cv", q, r))
        np.testing.assert_allclose(s_lat, lat, atol=1e-9)
        np.testing.assert_allclose(s_lon, lon, atol=1e-9)
    # One point unchanged; rows after the last end are not returned.
    s_lat, _ = smooth_presorted(lat, lon, t, [1], core.SmoothConfig())
    assert s_lat.tolist() == [45.0]
    assert [len(x) for x in smooth_presorted(lat, lon, t, [], core.SmoothConfig())] == [0, 0]
    out = core.smooth_trajectory_indexed(f64(lat), f64(lon), i64(t), u64([0, 1, 2]), u64([]), core.SmoothConfig())
    assert all(np.isnan(np.asarray(o)).all() and len(o) == 3 for o in out)


def test_smoothing_indexed_leaves_unusable_rows_out():
    lat = pa.array([45.0, None, 45.01, 45.03, 46.0], pa.float64())
    lon = f64([9.0, 9.5, 9.02, 9.01, 9.0])
    t = pa.array([0, 30_000, 60_000, 120_000, 0], pa.int64())
    cfg = core.SmoothConfig()
    s_lat, s_lon = (np.asarray(o) for o in core.smooth_trajectory_indexed(lat, lon, t, u64([3, 1, 2, 0]), u64([4]), cfg))
    e_lat, e_lon = smooth_presorted([45.0, 45.01, 45.03], [9.0, 9.02, 9.01], [0, 60_000, 120_000], [3], cfg)
    # Listed backwards: each row keeps the value computed for it.
    np.testing.assert_allclose(ref_smooth(np.array([45.03, 45.01, 45.0]), np.array([9.01, 9.02, 9.0]),
                                          np.array([120.0, 60.0, 0.0]), 0.05, 0.1)[0][::-1], s_lat[[0, 2, 3]], atol=1e-9)
    assert np.isnan(s_lat[[1, 4]]).all() and np.isnan(s_lon[[1, 4]]).all()
    s_lat, _ = (np.asarray(o) for o in core.smooth_trajectory_indexed(lat, lon, t, u64([0, 2, 3]), u64([3]), cfg))
    np.testing.assert_allclose(s_lat[[0, 2, 3]], e_lat, atol=1e-12)


# ------------------------------------------------- shape signatures, clusters


def test_shape_signature_worked_cases():
    meridian = (np.linspace(0.0, 10.0, 7), np.zeros(7))
    sig = core.trajectory_shape_signatures([meridian], 4)
    assert sig.dtype == np.float64 and len(sig) == 10
    expected = np.concatenate([np.full(n, 1 / n) for n in range(1, 5)])
    np.testing.assert_allclose(sig, expected, rtol=1e-12)
    bent = (np.array([0.0, 1.0, 1.0]), np.array([0.0, 0.0, 1.0]))
    repeated = (np.array([0.0, 1.0, 1.0, 1.0]), np.array([0.0, 0.0, 0.0, 1.0]))
    one = core.trajectory_shape_signatures([bent], 1)
    assert 0 < one[0] < 1
    np.testing.assert_allclose(core.trajectory_shape_signatures([bent, repeated], 3).reshape(2, 6)[1],
                               core.trajectory_shape_signatures([bent], 3), rtol=1e-12)
    still = (np.array([3.0, 3.0]), np.array([4.0, 4.0]))
    assert core.trajectory_shape_signatures([still], 2).tolist() == [0.0] * 3
    assert core.trajectory_shape_signatures([], 0).tolist() == []


def test_shape_signature_matches_reference():
    rng = np.random.default_rng(12)
    trajs = [walk(rng, int(rng.integers(2, 40))) for _ in range(30)]
    depth = 5
    sig = core.trajectory_shape_signatures(trajs, depth).reshape(30, -1)
    for (la, lo), row in zip(trajs, sig):
        cum = np.concatenate([[0], np.cumsum([hav(la[i], lo[i], la[i + 1], lo[i + 1]) for i in range(len(la) - 1)])])
        total = cum[-1]
        vals = []
        for n in range(1, depth + 1):
            cuts = [(np.interp(total * k / n, cum, la), np.interp(total * k / n, cum, lo)) for k in range(n + 1)]
            vals += [hav(*cuts[k], *cuts[k + 1]) / total for k in range(n)]
        np.testing.assert_allclose(row, vals, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize(
    "trajs,depth,exc,text",
    [
        ("ab", 2, TypeError, "argument 'trajectories'"),
        (5, 2, TypeError, "argument 'trajectories'"),
        ([[np.zeros(2), np.zeros(2)]], 2, TypeError, "argument 'trajectories'"),
        ([(np.zeros(2),)], 2, TypeError, "argument 'trajectories'"),
        ([(np.zeros(2), np.zeros(2, dtype=np.float32))], 2, TypeError, "argument 'trajectories'"),
        ([(np.zeros((2, 2)), np.zeros(2))], 2, TypeError, "argument 'trajectories'"),
        ([(np.zeros(4)[::2], np.zeros(2))], 2, TypeError, "The given array is not contiguous or is misaligned."),
        ([(np.zeros(2), np.zeros(2))], -1, OverflowError, ""),
        ([(np.zeros(2), np.zeros(3)), (np.zeros(1), np.zeros(1))], 2, ValueError,
         "lats and lngs must have the same length"),
        ([(np.zeros(2), np.zeros(2)), (np.zeros(1), np.zeros(1))], 2, ValueError,
         "a trajectory needs at least 2 points to compute a shape signature"),
        ([(np.zeros(1), np.zeros(1)), (np.zeros(2), np.zeros(2))], 0, ValueError,
         "a trajectory needs at least 2 points to compute a shape signature"),
        ([(np.zeros(2), np.zeros(2))], 0, ValueError, "depth must be >= 1"),
        ([(np.zeros(2), np.zeros(2))], 2**63, MemoryError, ""),
    ],
)
def test_shape_signature_errors(trajs, depth, exc, text):
    with pytest.raises(exc) as e:
        core.trajectory_shape_signatures(trajs, depth)
    assert str(e.value).startswith(text)


@pytest.mark.parametrize("eps,min_size", [(0.05, 2), (0.1, 5), (0.2, 3), (0.02, 2)])
def test_shape_clusters_match_sklearn(eps, min_size):
    cluster = pytest.importorskip("sklearn.cluster")
    rng = np.random.default_rng(int(eps * 1000) + min_size)
    centres = rng.uniform(0, 1, (6, 10))
    rows = np.concatenate([c + rng.normal(0, 0.02, (80, 10)) for c in centres] + [rng.uniform(0, 1, (60, 10))])
    rng.shuffle(rows)
    labels = core.cluster_trajectory_shape_signatures(rows.ravel(), 10, eps, min_size)
    assert labels.dtype == np.int64
    f32 = rows.astype(np.float32)
    expected = cluster.DBSCAN(eps=float(np.float32(eps)), min_samples=min_size, algorithm="kd_tree",
                              leaf_size=16).fit(f32).labels_
    assert labels.tolist() == expected.tolist()


def test_shape_clusters_edge_cases():
    assert core.cluster_trajectory_shape_signatures(np.zeros(0), 3, -1.0, 0).tolist() == []
    assert core.cluster_trajectory_shape_signatures(np.array([1.0, 2.0, 1.0, 2.0]), 2, 0.1, 2).tolist() == [0, 0]
    lone = np.array([0.0, 0.0, 0.0, 0.0, 5.0, 5.0])
    assert core.cluster_trajectory_shape_signatures(lone, 2, 1.0, 2).tolist() == [0, 0, -1]
    # Border rows go to the first cluster that reaches them.
    line = np.array([0.0, 0.1, 0.2, 0.3, 0.4, 10.0, 10.1, 10.2])
    assert core.cluster_trajectory_shape_signatures(line, 1, 0.15, 3).tolist() == [0, 0, 0, 0, 0, 1, 1, 1]


@pytest.mark.parametrize(
    "args,exc,text",
    [
        ((np.zeros(2, dtype=np.float32), 1, 0.5, 2), TypeError, "argument 'flat_signatures'"),
        ((np.zeros(2), -1, 0.5, 2), OverflowError, ""),
        ((np.zeros(2), 1, "x", 2), TypeError, "argument 'epsilon'"),
        ((np.zeros(2), 1, 0.5, -2), OverflowError, ""),
        ((np.zeros(4)[::2], 1, 0.5, 2), TypeError, "The given array is not contiguous or is misaligned."),
        ((np.zeros(2), 0, 0.5, 2), ValueError, "flat_signatures length must be a multiple of signature_len"),
        ((np.zeros(3), 2, 0.5, 2), ValueError, "flat_signatures length must be a multiple of signature_len"),
        ((np.zeros(2), 1, 0.5, 1), ValueError, "min_cluster_size must be >= 2"),
        ((np.zeros(2), 1, 0.0, 2), ValueError, "epsilon must be > 0"),
        ((np.zeros(2), 1, 1e-46, 2), ValueError, "tolerance must be greater than 0"),
        ((np.zeros(2), 1, float("nan"), 2), ValueError, "epsilon must not be NaN"),
        ((np.array([0.0, np.inf]), 1, 0.5, 2), ValueError, "signature values must be finite in single precision"),
        ((np.array([0.0, 1e300]), 1, 0.5, 2), ValueError, "signature values must be finite in single precision"),
    ],
)
def test_shape_cluster_errors(args, exc, text):
    with pytest.raises(exc) as e:
        core.cluster_trajectory_shape_signatures(*args)
    assert str(e.value).startswith(text)
