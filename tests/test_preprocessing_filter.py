"""Preprocessing frame, speed/loop filter, outlier detection and
origin-destination edge counts."""

import inspect
import math

import numpy as np
import pyarrow as pa
import pytest

import trakelo._core as core
from conftest import SANITIZED, run_all_cpus, run_single_cpu
from columns import f64, u64

INF = float("inf")
NAN = float("nan")


def ms(seconds):
    return pa.array([None if s is None else int(round(s * 1000)) for s in seconds], pa.int64())


def mask(result):
    return np.asarray(result).tolist()


def hav(lat1, lon1, lat2, lon2):
    return core.haversine_km(lat1, lon1, lat2, lon2)


def presorted(fn, lat, lon, t, ranges, config):
    return mask(fn(f64(lat), f64(lon), f64(t), ranges, config))


def indexed(fn, lat, lon, t, config, indices=None, ends=None):
    n = len(lat)
    indices = list(range(n)) if indices is None else indices
    ends = [len(indices)] if ends is None else ends
    return mask(fn(f64(lat), f64(lon), ms(t), u64(indices), u64(ends), config))


def random_users(seed, users=30, max_points=40, jitter=0.02):
    """Rows of several users in shuffled order, plus the indexed layout and the
    presorted permutation (rows of each user contiguous and in time order)."""
    rng = np.random.default_rng(seed)
    counts = rng.integers(0, max_points, users)
    uid = np.repeat(np.arange(users), counts)
    n = len(uid)
    lat = 45 + np.cumsum(rng.normal(0, jitter, n))
    lon = 9 + np.cumsum(rng.normal(0, jitter, n))
    t_ms = np.cumsum(rng.integers(0, 900_000, n)).astype(np.int64)
    # Occasional big jumps and repeated instants.
    jumps = rng.random(n) < 0.05
    lat[jumps] += rng.normal(0, 1.0, jumps.sum())
    perm = rng.permutation(n)
    uid, lat, lon, t_ms = uid[perm], lat[perm], lon[perm], t_ms[perm]
    order = np.lexsort((np.arange(n), t_ms, uid))
    ends = np.cumsum(np.bincount(uid, minlength=users))
    return lat, lon, t_ms, order, ends


def twins(indexed_fn, presorted_fn, config, seed):
    lat, lon, t_ms, order, ends = random_users(seed)
    ind = np.asarray(indexed_fn(f64(lat), f64(lon), pa.array(t_ms), u64(order), u64(ends), config))
    starts = np.concatenate([[0], ends[:-1]])
    ranges = [(int(s), int(e)) for s, e in zip(starts, ends)]
    pre = np.asarray(
        presorted_fn(f64(lat[order]), f64(lon[order]), f64(t_ms[order] / 1000.0), ranges, config)
    )
    return ind[order], pre


# ---- configuration classes --------------------------------------------------


@pytest.mark.parametrize(
    "cls, signature",
    [
        (core.FilterConfig, "(max_speed_kmh=500.0, include_loops=False, speed_kmh=5.0, max_loop=6, ratio_max=0.25)"),
        (core.OutlierConfig, "(method='hampel', window_size=5, n_sigma=3.0, max_speed_kmh=100.0, min_seg_size=1)"),
    ],
)
def test_config_signatures(cls, signature):
    assert str(inspect.signature(cls)) == signature
    assert cls.__module__ == "trakelo._core"


def test_filter_config_attributes():
    c = core.FilterConfig()
    assert (c.max_speed_kmh, c.include_loops, c.speed_kmh, c.max_loop, c.ratio_max) == (500.0, False, 5.0, 6, 0.25)
    c = core.FilterConfig(100, True, ratio_max=0.5, max_loop=np.uint64(3))
    assert (c.max_speed_kmh, c.include_loops, c.max_loop, c.ratio_max) == (100.0, True, 3, 0.5)
    c.max_speed_kmh = 3
    assert c.max_speed_kmh == 3.0 and isinstance(c.max_speed_kmh, float)
    c.include_loops = np.bool_(True)
    assert c.include_loops is True
    c.ratio_max = -7.0  # no range checks
    assert c.ratio_max == -7.0
    with pytest.raises(OverflowError):
        c.max_loop = -1
    with pytest.raises(TypeError, match=r"^argument 'v': "):
        c.speed_kmh = "fast"
    with pytest.raises(AttributeError, match="property has no deleter"):
        del c.max_loop


def test_outlier_config_attributes():
    c = core.OutlierConfig("zheng", min_seg_size=2)
    assert (c.window_size, c.n_sigma, c.max_speed_kmh, c.min_seg_size) == (5, 3.0, 100.0, 2)
    assert not hasattr(c, "method")
    c.window_size = 7
    assert c.window_size == 7


@pytest.mark.parametrize(
    "make, exc, text",
    [
        (lambda: core.FilterConfig(max_speed_kmh="x"), TypeError, "argument 'max_speed_kmh': "),
        (lambda: core.FilterConfig(include_loops=1), TypeError, "argument 'include_loops': "),
        (lambda: core.FilterConfig(max_loop=-1), OverflowError, ""),
        (lambda: core.FilterConfig(bogus=1), TypeError, "unexpected keyword argument 'bogus'"),
        (lambda: core.FilterConfig(1, False, 1, 1, 1, 1), TypeError, "positional arguments"),
        (lambda: core.OutlierConfig("Hampel"), ValueError, 'unknown outlier method: "Hampel"'),
        (lambda: core.OutlierConfig("median"), ValueError, 'unknown outlier method: "median"'),
        (lambda: core.OutlierConfig(1), TypeError, "argument 'method': "),
        # The method name is checked after every other parameter.
        (lambda: core.OutlierConfig("nope", n_sigma="x"), TypeError, "argument 'n_sigma': "),
        (lambda: core.OutlierConfig("nope", window_size=-1), OverflowError, ""),
    ],
)
def test_config_errors(make, exc, text):
    with pytest.raises(exc) as info:
        make()
    assert text in str(info.value)


# ---- speed and loop filter ---------------------------------------------------


@pytest.mark.parametrize(
    "lat, t, cfg, expected",
    [
        # Same instant: dropped whatever the distance, also at the same place.
        ([45.0, 45.0, 45.0], [0, 10, 10], {}, [True, True, False]),
        # Infinite limit: only points at the anchor's time are dropped.
        ([45.0, 50.0, 40.0, 40.0], [0, 1, 2, 2], {"max_speed_kmh": INF}, [True, True, True, False]),
        # A too-fast point is dropped; the next is compared with the anchor.
        ([45.0, 46.0, 45.001], [0, 60, 120], {"max_speed_kmh": 100.0}, [True, False, True]),
        # Time going backwards gives a negative speed: kept.
        ([45.0, 45.1, 45.1001, 45.2], [100, 50, 3600, 3601], {}, [True, True, True, False]),
        # A single point is always kept.
        ([45.0], [0], {}, [True]),
    ],
)
def test_speed_pass(lat, t, cfg, expected):
    config = core.FilterConfig(**cfg)
    lon = [9.0] * len(lat)
    assert presorted(core.filter_trajectory_presorted, lat, lon, t, [(0, len(lat))], config) == expected
    assert indexed(core.filter_trajectory_indexed, lat, lon, t, config) == expected
    assert core.filter_trajectory(lat, lon, [float(x) for x in t], [(0, len(lat))], config) == expected


@pytest.mark.parametrize("dt_b, dropped", [(60.0, True), (3600.0 * 10, False)])
def test_loop_pass_three_points(dt_b, dropped):
    # A -> B and back to C near A: B goes when the way out is fast.
    lat = [45.0, 45.01, 45.0001]
    lon = [9.0, 9.0, 9.0]
    t = [0.0, dt_b, dt_b + 60.0]
    cfg = core.FilterConfig(include_loops=True, speed_kmh=5.0, max_loop=2)
    speed = hav(45.0, 9.0, 45.01, 9.0) / dt_b * 3600
    assert (speed > 5.0) == dropped
    got = presorted(core.filter_trajectory_presorted, lat, lon, t, [(0, 3)], cfg)
    assert got == [True, not dropped, True]
    # Without the loop pass nothing goes.
    assert presorted(core.filter_trajectory_presorted, lat, lon, t, [(0, 3)], core.FilterConfig()) == [True] * 3


@pytest.mark.parametrize("max_loop", [0, 1])
def test_loop_pass_small_window_removes_nothing(max_loop):
    lat, lon, t = [45.0, 45.01, 45.0001], [9.0] * 3, [0.0, 60.0, 120.0]
    cfg = core.FilterConfig(include_loops=True, max_loop=max_loop)
    assert presorted(core.filter_trajectory_presorted, lat, lon, t, [(0, 3)], cfg) == [True] * 3


def test_loop_pass_huge_window():
    lat, lon, t = [45.0, 45.01, 45.0001], [9.0] * 3, [0.0, 60.0, 120.0]
    cfg = core.FilterConfig(include_loops=True, max_loop=2**64 - 1)
    assert presorted(core.filter_trajectory_presorted, lat, lon, t, [(0, 3)], cfg) == [True, False, True]


def reference_filter(lat, lon, t, cfg):
    m = len(lat)
    keep = [True] * m
    a = 0
    for j in range(1, m):
        dt = t[j] - t[a]
        if dt == 0:
            keep[j] = False
            continue
        v = hav(lat[a], lon[a], lat[j], lon[j]) / dt * 3600
        if v > cfg.max_speed_kmh:
            keep[j] = False
        else:
            a = j
    if not cfg.include_loops:
        return keep
    K = [i for i in range(m) if keep[i]]
    marked = set()
    a = 0
    while a + 1 < len(K):
        w = min(len(K) - 1 - a, cfg.max_loop)
        if w == 0:
            a += 1
            continue
        A = K[a]
        d = [None] + [hav(lat[A], lon[A], lat[K[a + k]], lon[K[a + k]]) for k in range(1, w + 1)]
        dts = [None] + [t[K[a + k]] - t[A] for k in range(1, w + 1)]
        f = max(range(1, w + 1), key=lambda k: (d[k], k))
        r = next((k for k in range(f, w + 1) if d[k] < cfg.ratio_max * d[f]), None)
        if r is None:
            a += 1
            continue
        sd, st = sum(d[1:r]), sum(dts[1:r])
        if st > 0 and sd / st * 3600 > cfg.speed_kmh:
            marked.add(K[a + f])
            a += 1
        else:
            a += 2
    return [k and i not in marked for i, k in enumerate(keep)]


@pytest.mark.parametrize("seed", [1, 2])
def test_filter_matches_reference(seed):
    rng = np.random.default_rng(seed)
    m = 200
    lat = (45 + np.cumsum(rng.normal(0, 0.01, m))).tolist()
    lon = (9 + np.cumsum(rng.normal(0, 0.01, m))).tolist()
    t = np.cumsum(rng.integers(0, 600, m)).astype(float).tolist()
    cfg = core.FilterConfig(max_speed_kmh=60.0, include_loops=True, speed_kmh=3.0, max_loop=4, ratio_max=0.5)
    got = presorted(core.filter_trajectory_presorted, lat, lon, t, [(0, m)], cfg)
    assert got == reference_filter(lat, lon, t, cfg)
    assert not all(got)


def test_filter_indexed_excludes_nulls_and_non_finite():
    # Row 1 has no time, row 3 a NaN latitude: both false; row 2 is compared
    # with row 0, row 4 with row 2.
    lat = [45.0, 50.0, 45.001, NAN, 45.002]
    lon = [9.0] * 5
    t = [0, None, 60, 90, 120]
    cfg = core.FilterConfig(max_speed_kmh=100.0)
    assert indexed(core.filter_trajectory_indexed, lat, lon, t, cfg) == [True, False, True, False, True]
    # A stored missing-time marker counts as missing too.
    ts = pa.array([0, -(2**63), 60_000], pa.int64())
    got = core.filter_trajectory_indexed(f64([45.0, 45.0, 45.0]), f64([9.0] * 3), ts, u64([0, 1, 2]), u64([3]), cfg)
    assert mask(got) == [True, False, True]


def test_filter_presorted_nan_becomes_anchor():
    # No finiteness filter: the NaN point is kept (NaN speed) and becomes the
    # anchor, so the next point is compared with it and kept as well.
    lat = [45.0, NAN, 50.0]
    got = presorted(core.filter_trajectory_presorted, lat, [9.0] * 3, [0.0, 60.0, 120.0], [(0, 3)], core.FilterConfig())
    assert got == [True, True, True]


def test_filter_layout_edges():
    cfg = core.FilterConfig(max_speed_kmh=1.0)
    lat, lon, t = [45.0, 46.0, 47.0, 48.0], [9.0] * 4, [0.0, 1.0, 2.0, 3.0]
    # Empty ends / ranges: all true; rows of no group or pair: true.
    assert indexed(core.filter_trajectory_indexed, lat, lon, t, cfg, [], []) == [True] * 4
    assert presorted(core.filter_trajectory_presorted, lat, lon, t, [], cfg) == [True] * 4
    assert core.filter_trajectory(lat, lon, t, [], cfg) == [True] * 4
    assert presorted(core.filter_trajectory_presorted, lat, lon, t, [(2, 2), (0, 2)], cfg) == [True, False, True, True]
    # Pair order does not matter.
    a = presorted(core.filter_trajectory_presorted, lat, lon, t, [(0, 2), (2, 4)], cfg)
    b = presorted(core.filter_trajectory_presorted, lat, lon, t, [(2, 4), (0, 2)], cfg)
    assert a == b == [True, False, True, False]
    # n = 0.
    assert indexed(core.filter_trajectory_indexed, [], [], [], cfg, [], [0, 0]) == []
    assert isinstance(core.filter_trajectory_indexed(f64([]), f64([]), ms([]), u64([]), u64([]), cfg), object)


def test_filter_row_in_two_groups_last_group_wins():
    cfg = core.FilterConfig(max_speed_kmh=100.0)
    lat, lon, t = [45.0, 46.0, 45.0], [9.0] * 3, [0, 60, 120]
    # Row 1 is too fast in group 0 but the first point of group 1.
    got = indexed(core.filter_trajectory_indexed, lat, lon, t, cfg, [0, 1, 1, 2], [2, 4])
    assert got == [True, True, False]
    got = indexed(core.filter_trajectory_indexed, lat, lon, t, cfg, [1, 2, 0, 1], [2, 4])
    assert got == [True, False, False]


def test_filter_trajectory_list_form():
    cfg = core.FilterConfig(max_speed_kmh=100.0)
    out = core.filter_trajectory((45.0, 46, 45.001), [9.0, 9.0, 9.0], np.array([0.0, 60.0, 120.0]), [(0, 3)], cfg)
    assert out == [True, False, True] and all(type(x) is bool for x in out)
    with pytest.raises(TypeError, match=r"^argument 'latitudes': "):
        core.filter_trajectory("abc", [1.0], [1.0], [], cfg)
    with pytest.raises(TypeError, match=r"^argument 'longitudes': "):
        core.filter_trajectory([1.0], [None], [1.0], [], cfg)
    with pytest.raises(ValueError, match="range end must be within coordinate array bounds"):
        core.filter_trajectory([1.0, 2.0], [1.0, 2.0], [1.0], [(0, 2)], cfg)


# ---- outlier detection -------------------------------------------------------


def line(n, step_deg=0.001, dt=60.0):
    return [45.0 + i * step_deg for i in range(n)], [9.0] * n, [i * dt for i in range(n)]


def outliers(method, lat, lon, t, **kw):
    cfg = core.OutlierConfig(method, **kw)
    a = presorted(core.outlier_trajectory_presorted, lat, lon, t, [(0, len(lat))], cfg)
    b = indexed(core.outlier_trajectory_indexed, lat, lon, t, cfg)
    assert a == b
    return a


@pytest.mark.parametrize("method", ["hampel", "greedy", "smart_greedy", "zheng"])
def test_outlier_one_point_and_steady_points(method):
    assert outliers(method, [45.0], [9.0], [0.0]) == [True]
    assert outliers(method, [], [], []) == []
    lat, lon, t = line(12, step_deg=0.0)
    assert outliers(method, lat, lon, t) == [True] * 12
    if method != "hampel":  # speeds of a moving line differ in the last bits
        lat, lon, t = line(12)
        assert outliers(method, lat, lon, t) == [True] * 12


def test_outlier_greedy_spike():
    lat, lon, t = line(6)
    lat[2] += 1.0  # reached and left too fast
    assert outliers("greedy", lat, lon, t) == [True, True, False, False, True, True]
    # Same instants are inconsistent.
    assert outliers("greedy", [45.0, 45.0], [9.0, 9.0], [0.0, 0.0]) == [True, False]


@pytest.mark.parametrize("min_seg_size, expected", [(1, [True, True, False, True, True, True]), (0, [True] * 6)])
def test_outlier_zheng(min_seg_size, expected):
    lat, lon, t = line(6)
    lat[2] += 1.0
    assert outliers("zheng", lat, lon, t, min_seg_size=min_seg_size) == expected


def test_outlier_zheng_trailing_run():
    lat, lon, t = line(5)
    lat[4] += 1.0
    assert outliers("zheng", lat, lon, t) == [True, True, True, True, False]
    assert outliers("zheng", lat, lon, t, min_seg_size=4) == [False] * 5


def test_outlier_smart_greedy():
    lat, lon, t = line(7)
    lat[3] += 1.0
    assert outliers("smart_greedy", lat, lon, t) == [True, True, True, False, True, True, True]
    # Two chains of equal length at the end: the one whose end came last wins.
    lat = [45.0, 46.0]
    assert outliers("smart_greedy", lat, [9.0, 9.0], [0.0, 1.0]) == [False, True]


def test_outlier_hampel():
    # Fewer points than the window: nothing is dropped.
    assert outliers("hampel", [45.0, 45.1, 47.0, 45.2], [9.0] * 4, [0.0, 60, 120, 180]) == [True] * 4
    # Equal speeds around one different speed: MAD 0, the tested point goes.
    lat, lon, t = line(9, step_deg=0.0)
    lat[4:] = [x + 0.0005 for x in lat[4:]]
    assert outliers("hampel", lat, lon, t) == [True] * 4 + [False] + [True] * 4
    # Also at the ends of the group, which are never tested.
    lat, lon, t = line(9, step_deg=0.0)
    lat[1:] = [x + 0.0005 for x in lat[1:]]
    assert outliers("hampel", lat, lon, t) == [True] * 9
    # Same time as its predecessor: speed 0, not infinite, so it stays.
    lat, lon, t = line(9, step_deg=0.0)
    lat[4:] = [x + 0.0005 for x in lat[4:]]
    t[4] = t[3]
    assert outliers("hampel", lat, lon, t) == [True] * 9
    # Window 0 or 1 tests nothing.
    lat, lon, t = line(9)
    lat[4] += 1
    assert outliers("hampel", lat, lon, t, window_size=1) == [True] * 9
    assert outliers("hampel", lat, lon, t, window_size=2**64 - 1) == [True] * 9


def reference_hampel(lat, lon, t, window, n_sigma):
    n = len(lat)
    v = [0.0] * n
    for i in range(1, n):
        dt = t[i] - t[i - 1]
        v[i] = hav(lat[i - 1], lon[i - 1], lat[i], lon[i]) / dt * 3600 if dt > 0 else 0.0
    h = window // 2
    keep = [True] * n
    if n < 2 * h + 1:
        return keep
    for i in range(h, n - h):
        w = sorted(v[i - h : i + h + 1])
        m = w[h]
        s = sorted(abs(x - m) for x in w)[h]
        if abs(v[i] - m) > (n_sigma * 1.4826) * s:
            keep[i] = False
    return keep


def test_outlier_hampel_matches_reference():
    rng = np.random.default_rng(5)
    n = 300
    lat = (45 + np.cumsum(rng.normal(0, 0.002, n))).tolist()
    lon = (9 + np.cumsum(rng.normal(0, 0.002, n))).tolist()
    t = np.cumsum(rng.integers(1, 120, n)).astype(float).tolist()
    got = outliers("hampel", lat, lon, t, window_size=6, n_sigma=2.0)
    assert got == reference_hampel(lat, lon, t, 7, 2.0)
    assert not all(got)


def test_outlier_indexed_spike_behind_null():
    # The spike's predecessor is the row before the null row.
    lat, lon, t = line(5)
    lat[3] += 1.0
    t_opt = list(t)
    t_opt[2] = None
    cfg = core.OutlierConfig("greedy")
    assert indexed(core.outlier_trajectory_indexed, lat, lon, t_opt, cfg) == [True, True, False, False, False]


@pytest.mark.parametrize("method", ["hampel", "greedy", "smart_greedy", "zheng"])
def test_outlier_indexed_matches_presorted(method):
    cfg = core.OutlierConfig(method, max_speed_kmh=50.0, window_size=5, n_sigma=2.0)
    a, b = twins(core.outlier_trajectory_indexed, core.outlier_trajectory_presorted, cfg, seed=11)
    assert np.array_equal(a, b)


def test_filter_indexed_matches_presorted():
    cfg = core.FilterConfig(max_speed_kmh=60.0, include_loops=True, speed_kmh=2.0, max_loop=5, ratio_max=0.6)
    a, b = twins(core.filter_trajectory_indexed, core.filter_trajectory_presorted, cfg, seed=7)
    assert np.array_equal(a, b) and not b.all()


# ---- bad input tables --------------------------------------------------------

GOOD = dict(lat=f64([45.0, 45.1]), lon=f64([9.0, 9.1]), ts=pa.array([0, 1000], pa.int64()), idx=u64([0, 1]), ends=u64([2]))


def call_indexed(fn, cfg, **over):
    a = dict(GOOD, **over)
    return fn(a["lat"], a["lon"], a["ts"], a["idx"], a["ends"], cfg)


INDEXED_BAD = [
    (dict(lat=pa.array([1, 2], pa.int64())), ValueError, "expected float64 Arrow array for latitudes"),
    (dict(lon=pa.array([1, 2], pa.float32())), ValueError, "expected float64 Arrow array for longitudes"),
    (dict(ts=f64([0.0, 1.0])), ValueError, "expected int64 Arrow array for timestamps_ms"),
    (dict(ts=pa.array([0, 1], pa.timestamp("ms"))), ValueError, "expected int64 Arrow array for timestamps_ms"),
    (dict(lon=f64([9.0])), ValueError, "latitudes and longitudes must have the same length"),
    (dict(ts=pa.array([0], pa.int64())), ValueError, "latitudes, longitudes, and time values must have the same length"),
    (dict(idx=pa.array([0, 1], pa.int64())), ValueError, "expected uint64 Arrow index array"),
    (dict(idx=u64([0, None])), ValueError, "Arrow index arrays must not contain nulls"),
    (dict(ends=u64([None])), ValueError, "Arrow index arrays must not contain nulls"),
    (dict(ends=u64([2, 1])), ValueError, "range ends must be monotonically non-decreasing"),
    (dict(ends=u64([3])), ValueError, "range end must be within index array bounds"),
    (dict(idx=u64([0, 2])), ValueError, "index must be within coordinate array bounds"),
    (dict(lat="abc"), ValueError, "Expected object with __arrow_c_array__"),
]


@pytest.mark.parametrize("fn, cfg", [(core.filter_trajectory_indexed, core.FilterConfig()), (core.outlier_trajectory_indexed, core.OutlierConfig())])
@pytest.mark.parametrize("over, exc, text", INDEXED_BAD)
def test_indexed_bad_inputs(fn, cfg, over, exc, text):
    with pytest.raises(exc) as info:
        call_indexed(fn, cfg, **over)
    assert str(info.value).startswith(text)


@pytest.mark.parametrize("fn", [core.filter_trajectory_indexed, core.outlier_trajectory_indexed])
def test_indexed_wrong_config(fn):
    with pytest.raises(TypeError, match=r"^argument 'config': 'SegmentConfig' object is not an instance of '\w+Config'$"):
        call_indexed(fn, core.SegmentConfig())
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'config'"):
        fn(GOOD["lat"], GOOD["lon"], GOOD["ts"], GOOD["idx"], GOOD["ends"])


PRESORTED_BAD = [
    (dict(lat=f64([45.0, None])), ValueError, "Arrow array for latitudes must not contain nulls"),
    (dict(ts=pa.array([0, 1], pa.int64())), ValueError, "expected float64 Arrow array for timestamps_s"),
    (dict(ranges="ab"), TypeError, "argument 'ranges': "),
    (dict(ranges=5), TypeError, "argument 'ranges': "),
    (dict(ranges=[[0, 2]]), TypeError, "argument 'ranges': "),
    (dict(ranges=[(0, 1, 2)]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (dict(ranges=[(0, 1.5)]), TypeError, "argument 'ranges': "),
    (dict(ranges=[(-1, 1)]), OverflowError, ""),
    (dict(ranges=[(0, 2**64)]), OverflowError, ""),
    (dict(ranges=[(2, 1)]), ValueError, "range start must be less than or equal to range end"),
    (dict(ranges=[(0, 3)]), ValueError, "range end must be within coordinate array bounds"),
    (dict(ts=f64([0.0]), ranges=[(0, 2)]), ValueError, "range end must be within coordinate array bounds"),
    (dict(ranges=[(0, 2), (1, 2)]), ValueError, "ranges must not overlap"),
    (dict(cfg=None), TypeError, "argument 'config': 'NoneType' object is not an instance of"),
]


@pytest.mark.parametrize(
    "fn, config",
    [(core.filter_trajectory_presorted, core.FilterConfig()), (core.outlier_trajectory_presorted, core.OutlierConfig())],
)
@pytest.mark.parametrize("over, exc, text", PRESORTED_BAD)
def test_presorted_bad_inputs(fn, config, over, exc, text):
    a = dict(lat=f64([45.0, 45.1]), lon=f64([9.0, 9.1]), ts=f64([0.0, 1.0]), ranges=[(0, 2)], cfg=config)
    a.update(over)
    with pytest.raises(exc) as info:
        fn(a["lat"], a["lon"], a["ts"], a["ranges"], a["cfg"])
    assert str(info.value).startswith(text)


def test_presorted_columns_of_different_lengths():
    # Lengths are not compared; rows beyond the shorter columns stay true.
    got = core.filter_trajectory_presorted(f64([45.0, 45.0, 45.0]), f64([9.0, 9.0]), f64([0.0, 0.0]), [(0, 2)], core.FilterConfig())
    assert mask(got) == [True, False, True]


# ---- origin-destination edges ----------------------------------------------


def od(cells, ends, drop=False):
    o, d, c = core.od_edge_counts_presorted(u64(cells), u64(ends), drop)
    return list(zip(np.asarray(o).tolist(), np.asarray(d).tolist(), np.asarray(c).tolist()))


@pytest.mark.parametrize(
    "cells, ends, drop, expected",
    [
        ([5, 7, 5, 7], [4], False, [(5, 7, 2), (7, 5, 1)]),
        ([3, 3, 4], [3], True, [(3, 4, 1)]),
        ([3, 3, 4], [3], False, [(3, 3, 1), (3, 4, 1)]),
        ([1, 2, 2, 1], [2, 4], False, [(1, 2, 1), (2, 1, 1)]),
        ([1, 2, 3], [], False, []),
        ([1, 2, 3], [1, 2, 3], False, []),
        ([1, 2, 3, 4], [2], False, [(1, 2, 1)]),  # rows after the last end are ignored
        ([2**64 - 1, 0], [2], False, [(2**64 - 1, 0, 1)]),
    ],
)
def test_od_edge_counts(cells, ends, drop, expected):
    assert od(cells, ends, drop) == expected


def test_od_edge_counts_result_types():
    o, d, c = core.od_edge_counts_presorted(u64([]), u64([]), np.bool_(False))
    for a in (o, d, c):
        assert pa.array(a).type == pa.uint64() and len(a) == 0


@pytest.mark.parametrize(
    "cells, ends, drop, exc, text",
    [
        (pa.array([1, 2], pa.int64()), u64([2]), False, ValueError, "expected uint64 Arrow array for cells"),
        (u64([1, None]), u64([2]), False, ValueError, "Arrow array for cells must not contain nulls"),
        (u64([1, 2]), pa.array([2], pa.int64()), False, ValueError, "expected uint64 Arrow index array"),
        (u64([1, 2]), u64([2, 1]), False, ValueError, "range ends must be monotonically non-decreasing"),
        (u64([1, 2]), u64([3]), False, ValueError, "range end must be within array bounds"),
        (u64([1, 2]), u64([2]), 1, TypeError, "argument 'drop_self_loops': "),
    ],
)
def test_od_edge_counts_bad_inputs(cells, ends, drop, exc, text):
    with pytest.raises(exc) as info:
        core.od_edge_counts_presorted(cells, ends, drop)
    assert str(info.value).startswith(text)


def test_od_edge_counts_matches_python():
    rng = np.random.default_rng(3)
    cells = rng.integers(0, 6, 500).astype(np.uint64)
    ends = np.sort(rng.integers(0, 500, 20)).astype(np.uint64)
    expected = {}
    start = 0
    for e in ends.tolist():
        for j in range(start, e - 1):
            if cells[j] != cells[j + 1]:
                key = (int(cells[j]), int(cells[j + 1]))
                expected[key] = expected.get(key, 0) + 1
        start = e
    got = od(cells.tolist(), ends.tolist(), True)
    assert got == sorted((o, d, c) for (o, d), c in expected.items())


# ---- thread-count independence ------------------------------------------------

THREAD_SCRIPT = """
import numpy as np, pyarrow as pa, hashlib
import trakelo._core as core
rng = np.random.default_rng(42)
users, n = 400, 40000
uid = rng.integers(0, users, n)
lat = 45 + rng.normal(0, 0.05, n); lon = 9 + rng.normal(0, 0.05, n)
t = np.cumsum(rng.integers(0, 120000, n)).astype(np.int64)
order = np.lexsort((t, uid)).astype(np.uint64)
ends = np.cumsum(np.bincount(uid, minlength=users)).astype(np.uint64)
args = (pa.array(lat), pa.array(lon), pa.array(t), pa.array(order), pa.array(ends))
f = np.asarray(core.filter_trajectory_indexed(*args, core.FilterConfig(50.0, True, 2.0)))
o = np.asarray(core.outlier_trajectory_indexed(*args, core.OutlierConfig("smart_greedy", max_speed_kmh=40.0)))
cells = pa.array((uid[order] * 7 + (lat[order] * 100).astype(int) % 5).astype(np.uint64))
e = [np.asarray(x) for x in core.od_edge_counts_presorted(cells, args[4], True)]
result = [hashlib.sha256(np.packbits(f).tobytes() + np.packbits(o).tobytes() + b"".join(x.tobytes() for x in e)).hexdigest(), int(f.sum()), int(o.sum())]
"""


def test_thread_count_independence():
    one = run_single_cpu(THREAD_SCRIPT)
    many = run_all_cpus(THREAD_SCRIPT)
    assert one == many


def test_concurrent_calls_from_python_threads():
    from concurrent.futures import ThreadPoolExecutor

    lat, lon, t_ms, order, ends = random_users(21, users=60, max_points=200)
    args = (f64(lat), f64(lon), pa.array(t_ms), u64(order), u64(ends))
    cfgs = [core.FilterConfig(40.0, True), core.OutlierConfig("zheng", max_speed_kmh=40.0)]
    fns = [core.filter_trajectory_indexed, core.outlier_trajectory_indexed]
    expected = [mask(fn(*args, cfg)) for fn, cfg in zip(fns, cfgs)]
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda k: mask(fns[k % 2](*args, cfgs[k % 2])), range(16)))
    assert got == [expected[k % 2] for k in range(16)]
