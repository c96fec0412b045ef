import math

import numpy as np
import pyarrow as pa
import pytest

from conftest import SANITIZED, run_all_cpus, run_single_cpu
from columns import f64, u64

METHODS = ["douglas_peucker", "top_down_time_ratio", "min_distance", "min_time_delta", "max_distance", "chan_chin",
           "imai_iri"]
RAD = 0.017453292519943295
R_KM = 6371.0088
KM_PER_DEG = RAD * R_KM


def presorted(core, lat, lon, t, ranges, **cfg):
    out = core.simplify_trajectory_presorted(f64(lat), f64(lon), f64(t), ranges, core.SimplifyConfig(**cfg))
    return out.to_pylist()


def kept(core, lat, lon, t=None, **cfg):
    t = list(range(len(lat))) if t is None else t
    mask = presorted(core, lat, lon, t, [(0, len(lat))], **cfg)
    return [i for i, k in enumerate(mask) if k]


def from_plane(points):
    """Latitudes and longitudes whose local plane projection is `points` (km)."""
    lat = [y / KM_PER_DEG for _, y in points]
    k = math.cos((sum(lat) / len(lat)) * RAD)
    lon = [x / (KM_PER_DEG * k) for x, _ in points]
    return lat, lon


# ---- reference implementations (pure Python, straight from the rules) ----

def project(lat, lon):
    k = math.cos((sum(lat) / len(lat)) * RAD)
    return [((lo * RAD) * R_KM) * k for lo in lon], [(la * RAD) * R_KM for la in lat]


def ref_dp(x, y, eps):
    n = len(x)
    if eps <= 0:
        return list(range(n))

    def seg(p, a, b):
        if x[a] == x[b] and y[a] == y[b]:
            return math.sqrt((x[p] - x[a]) ** 2 + (y[p] - y[a]) ** 2)
        dx, dy = x[b] - x[a], y[b] - y[a]
        r = ((x[p] - x[a]) * dx + (y[p] - y[a]) * dy) / (dx * dx + dy * dy)
        if r <= 0:
            return math.sqrt((x[p] - x[a]) ** 2 + (y[p] - y[a]) ** 2)
        if r >= 1:
            return math.sqrt((x[p] - x[b]) ** 2 + (y[p] - y[b]) ** 2)
        return abs((y[a] - y[p]) * dx - (x[a] - x[p]) * dy) / math.sqrt(dx * dx + dy * dy)

    def rec(i, j):
        if j <= i + 1:
            return [i, j]
        best, at = -1.0, i
        for l in range(i + 1, j):
            d = seg(l, i, j)
            if d >= best:
                best, at = d, l
        if best > eps:
            return rec(i, at)[:-1] + rec(at, j)
        return [i, j]

    return rec(0, n - 1)


def ref_ffi(x, y, a, eps):
    n = len(x)
    if a + 1 >= n:
        return a
    f, wedge = a, None
    for j in range(a + 1, n):
        dx, dy = x[j] - x[a], y[j] - y[a]
        d = math.sqrt(dx * dx + dy * dy)
        if not d > eps:
            f = j
            continue
        th = math.atan2(dy, dx)
        h = math.asin(min(1.0, max(-1.0, eps / d)))
        if wedge is None:
            lo, hi = th - h, th + h
            if lo > hi:
                return f
            wedge = True
            f = j
            continue
        m = (lo + hi) * 0.5
        while th - m > math.pi:
            th -= 2 * math.pi
        while th - m < -math.pi:
            th += 2 * math.pi
        lo, hi = max(lo, th - h), min(hi, th + h)
        if lo > hi:
            return f
        f = j
    return f


def ref_imai_iri(x, y, eps):
    n = len(x)
    reach = [ref_ffi(x, y, k, eps) for k in range(n - 1)]
    out, m = [0], 0
    while True:
        e = reach[m]
        if e >= n - 1:
            return out + [n - 1]
        nxt = m + 1
        for j in range(m + 2, e + 1):
            if reach[j] > reach[nxt]:
                nxt = j
        out.append(nxt)
        if nxt == n - 1:
            return out
        m = nxt


def ref_chan_chin(x, y, eps):
    n = len(x)

    def path(px, py):
        out, cur = [0], 0
        while cur < n - 1:
            cur = ref_ffi(px, py, cur, eps)
            out.append(cur)
        return out

    fwd = path(x, y)
    bwd = [n - 1 - b for b in path(x[::-1], y[::-1])][::-1]
    adj = [[] for _ in range(n)]
    for p in (fwd, bwd):
        for u, v in zip(p, p[1:]):
            adj[u].append(v)
            adj[v].append(u)
    parent, queue, seen = {}, [0], {0}
    while queue:
        u = queue.pop(0)
        if u == n - 1:
            break
        for v in adj[u]:
            if v not in seen:
                seen.add(v)
                parent[v] = u
                queue.append(v)
    out = [n - 1]
    while out[-1] != 0:
        out.append(parent[out[-1]])
    return out[::-1]


def ref_top_down(x, y, t, eps):
    n = len(x)
    kept, stack = {0, n - 1}, [(0, n - 1)]
    while stack:
        i, j = stack[-1]
        if j <= i + 1:
            stack.pop()
            continue
        dt = t[j] - t[i]
        best, at = -1.0, i + 1
        for l in range(i + 1, j):
            qx, qy = x[i], y[i]
            if dt != 0:
                r = (t[l] - t[i]) / dt
                qx, qy = x[i] + (x[j] - x[i]) * r, y[i] + (y[j] - y[i]) * r
            d = math.sqrt((x[l] - qx) ** 2 + (y[l] - qy) ** 2)
            if d > best:
                best, at = d, l
        if best > eps:
            kept.add(at)
            stack[-1] = (i, at)
            stack.append((at, j))
        else:
            stack.pop()
    return sorted(kept)


def ref_max_distance(x, y, eps):
    n = len(x)
    kept, sx, sy, pending = [0], x[0], y[0], []
    for i in range(1, n):
        dx, dy = x[i] - sx, y[i] - sy
        L = dx * dx + dy * dy
        for b in pending:
            if L == 0:
                d = math.sqrt((x[b] - sx) ** 2 + (y[b] - sy) ** 2)
            else:
                u = min(1.0, max(0.0, ((x[b] - sx) * dx + (y[b] - sy) * dy) / L))
                d = math.sqrt((x[b] - (sx + dx * u)) ** 2 + (y[b] - (sy + dy * u)) ** 2)
            if d > eps:
                kept.append(i - 1)
                pending, sx, sy = [], x[i], y[i]
                break
        pending.append(i)
    return kept + [n - 1]


def ref_kept(method, lat, lon, t, eps=0.001, min_km=0.01, min_s=60.0):
    n = len(lat)
    if n < 3:
        return list(range(n))
    x, y = project(lat, lon)
    if method == "douglas_peucker":
        return ref_dp(x, y, eps)
    if method == "imai_iri":
        return ref_imai_iri(x, y, eps)
    if method == "chan_chin":
        return ref_chan_chin(x, y, eps)
    if method == "top_down_time_ratio":
        return ref_top_down(x, y, t, eps)
    if method == "max_distance":
        return ref_max_distance(x, y, eps)
    if method == "min_time_delta":
        out, ref = [0], 0
        for k in range(1, n):
            if t[k] - t[ref] >= min_s:
                out.append(k)
                ref = k
        return out if out[-1] == n - 1 else out + [n - 1]
    raise AssertionError(method)


# ---- configuration -------------------------------------------------------------

def test_config_defaults_and_signature(core):
    cfg = core.SimplifyConfig()
    assert (cfg.epsilon_km, cfg.min_distance_km, cfg.min_time_delta_s) == (0.001, 0.01, 60.0)
    assert core.SimplifyConfig.__text_signature__ == (
        '(method="douglas_peucker", epsilon_km=0.001, min_distance_km=0.01, min_time_delta_s=60.0)')
    cfg = core.SimplifyConfig("imai_iri", 2, min_time_delta_s=np.float64(5))
    assert cfg.epsilon_km == 2.0 and type(cfg.epsilon_km) is float and cfg.min_time_delta_s == 5.0
    cfg.min_distance_km = 3
    assert cfg.min_distance_km == 3.0
    cfg.epsilon_km = -1.0  # no range check
    assert cfg.epsilon_km == -1.0
    assert not hasattr(cfg, "method")
    with pytest.raises(AttributeError, match="property has no deleter"):
        del cfg.epsilon_km
    with pytest.raises(TypeError, match=r"^argument 'v': "):
        cfg.epsilon_km = "x"


@pytest.mark.parametrize("args, kwargs, exc, message", [
    (("Douglas_Peucker",), {}, ValueError, 'unknown simplify method: "Douglas_Peucker"'),
    (("",), {}, ValueError, 'unknown simplify method: ""'),
    ((3,), {}, TypeError, "argument 'method': "),
    (("nope",), {"epsilon_km": "x"}, TypeError, "argument 'epsilon_km': "),  # numbers before the name
    ((), {"min_distance_km": None}, TypeError, "argument 'min_distance_km': "),
    ((), {"method": "chan_chin", "bogus": 1}, TypeError, "unexpected keyword argument 'bogus'"),
    (("a", 1, 2, 3, 4), {}, TypeError, "takes from 0 to 4 positional arguments"),
])
def test_config_errors(core, args, kwargs, exc, message):
    with pytest.raises(exc) as e:
        core.SimplifyConfig(*args, **kwargs)
    assert message in str(e.value)


# ---- worked examples -----------------------------------------------------------

@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("n", [0, 1, 2])
def test_short_sequences_keep_everything(core, method, n):
    lat = [0.0, 0.5][:n]
    assert kept(core, lat, [0.0, 3.0][:n], method=method, epsilon_km=1e9, min_distance_km=1e9,
                min_time_delta_s=1e9) == list(range(n))


def test_presorted_meridian_example(core):
    lat = [0.0, 0.001, 0.002, 0.003, 0.004]
    assert presorted(core, lat, [0.0] * 5, [0.0] * 5, [(0, 2), (2, 5)]) == [True, True, True, False, True]


def test_douglas_peucker(core):
    line = [0.0, 0.001, 0.002]
    assert kept(core, line, [0.0] * 3) == [0, 2]
    assert kept(core, line, [0.0] * 3, epsilon_km=0.0) == [0, 1, 2]
    # A bend of ~0.11 km survives 0.1 km but not 0.2 km.
    lat, lon = [0.0, 0.001, 0.0], [0.0, 0.001, 0.002]
    assert kept(core, lat, lon, epsilon_km=0.1) == [0, 1, 2]
    assert kept(core, lat, lon, epsilon_km=0.2) == [0, 2]


def test_top_down_time_ratio(core):
    lat = [0.0, 0.001, 0.002, 0.003]
    lon = [0.0] * 4
    # On schedule: every point sits on its interpolated position.
    assert kept(core, lat, lon, [0, 1, 2, 3], method="top_down_time_ratio") == [0, 3]
    # Off schedule: point 1 arrives late, far from where time puts it.
    assert kept(core, lat, lon, [0, 2.5, 2.6, 3], method="top_down_time_ratio") == [0, 1, 2, 3]
    # Equal end times: deviations from the first point; two equal maxima split at the earlier.
    lat2 = [0.0, 0.01, 0.01, 0.0]
    lon2 = [0.0, 0.0, 0.0, 0.0]
    assert kept(core, lat2, lon2, [5, 5, 5, 5], method="top_down_time_ratio", epsilon_km=0.5) == [0, 1, 3]


def test_min_distance(core):
    lat = [0.0, 0.0001, 0.0002, 0.01, 0.01001]
    lon = [0.0] * 5
    d = core.haversine_km(0.0, 0.0, 0.0002, 0.0)
    # Point 2 lies exactly min_distance_km from point 0; the last point is kept even though close.
    assert kept(core, lat, lon, method="min_distance", min_distance_km=d) == [0, 2, 3, 4]
    assert kept(core, lat, lon, method="min_distance", min_distance_km=float("nan")) == [0, 4]


def test_min_time_delta(core):
    t = [30.0 * i for i in range(8)]
    assert kept(core, [0.0] * 8, [0.0] * 8, t, method="min_time_delta") == [0, 2, 4, 6, 7]
    # Times going backwards are skipped, not kept.
    assert kept(core, [0.0] * 4, [0.0] * 4, [0, -100, 70, 80], method="min_time_delta") == [0, 2, 3]


def test_max_distance(core):
    lat, lon = [0.0, 0.01, 0.0], [0.0, 0.01, 0.02]
    assert kept(core, lat, lon, method="max_distance") == [0, 1, 2]
    # A pending point exactly epsilon from the chord causes no cut.
    lat, lon = [0.0, 0.001, 0.0], [0.0, 0.001, 0.002]
    x, y = project(lat, lon)
    dx, dy = x[2] - x[0], y[2] - y[0]
    u = min(1.0, max(0.0, ((x[1] - x[0]) * dx + (y[1] - y[0]) * dy) / (dx * dx + dy * dy)))
    qx, qy = x[0] + dx * u, y[0] + dy * u
    eps = math.sqrt((x[1] - qx) ** 2 + (y[1] - qy) ** 2)
    assert kept(core, lat, lon, method="max_distance", epsilon_km=eps) == [0, 2]
    assert kept(core, lat, lon, method="max_distance", epsilon_km=eps * 0.999) == [0, 1, 2]


@pytest.mark.parametrize("method", ["chan_chin", "imai_iri"])
def test_corridor_example(core, method):
    lat, lon = from_plane([(0, 0), (1, 0), (2, 0), (2, 1)])
    x, y = project(lat, lon)
    assert [ref_ffi(x, y, a, 0.1) for a in range(4)] == [2, 2, 3, 3]
    assert kept(core, lat, lon, method=method, epsilon_km=0.1) == [0, 2, 3]


@pytest.mark.parametrize("method", ["chan_chin", "imai_iri"])
def test_corridor_edges(core, method):
    n = 6
    # One parallel, rising longitude, epsilon 0: a single feasible step.
    assert kept(core, [0.0] * n, [0.001 * i for i in range(n)], method=method, epsilon_km=0.0) == [0, n - 1]
    # Everything within epsilon of point 0.
    assert kept(core, [0.0, 1e-6, -1e-6, 2e-6, 0.0, 1e-6], [0.0] * n, method=method, epsilon_km=1.0) == [0, n - 1]
    # A negative epsilon keeps every point (and terminates).
    lat = [0.0, 0.001, 0.0005, 0.002, 0.0, 0.003]
    assert kept(core, lat, [0.001 * i for i in range(n)], method=method, epsilon_km=-1.0) == list(range(n))
    # Turning back: the wedge empties at the first point whose direction leaves it;
    # straight back along the way out never leaves it.
    lat, lon = from_plane([(0, 0), (1, 0), (2, 0), (1, 0.2), (0, 0.4)])
    assert kept(core, lat, lon, method=method, epsilon_km=0.01) == [0, 2, 4]
    assert kept(core, [0.0] * 5, [0.0, 0.01, 0.02, 0.01, 0.0], method=method, epsilon_km=0.01) == [0, 4]


@pytest.mark.parametrize("method", ["douglas_peucker", "top_down_time_ratio", "max_distance", "chan_chin",
                                    "imai_iri"])
def test_nan_epsilon_keeps_the_ends(core, method):
    lat = [0.0, 0.01, 0.0, 0.02, 0.0]
    assert kept(core, lat, [0.01 * i for i in range(5)], method=method, epsilon_km=float("nan")) == [0, 4]


def test_negative_epsilon(core):
    lat = [0.0, 0.0, 0.0, 0.0]
    lon = [0.0, 0.001, 0.002, 0.003]
    for method in ["douglas_peucker", "top_down_time_ratio", "max_distance"]:
        assert kept(core, lat, lon, method=method, epsilon_km=-1.0) == [0, 1, 2, 3], method


@pytest.mark.parametrize("method", [m for m in METHODS if m != "min_distance"])
def test_against_reference_on_random_walks(core, method):
    rng = np.random.default_rng(7)
    for trial in range(30):
        n = int(rng.integers(3, 60))
        lat = list(np.cumsum(rng.normal(0, 0.002, n)) + 45.0)
        lon = list(np.cumsum(rng.normal(0, 0.002, n)) + 7.0)
        t = list(np.cumsum(rng.uniform(0, 90, n)))
        eps = float(rng.choice([0.01, 0.05, 0.2]))
        got = kept(core, lat, lon, t, method=method, epsilon_km=eps)
        assert got == ref_kept(method, lat, lon, t, eps=eps), (trial, method)


# ---- layouts -------------------------------------------------------------------

def random_users(seed, users=40, nulls=False):
    rng = np.random.default_rng(seed)
    sizes = rng.integers(0, 30, users)
    n = int(sizes.sum())
    lat = np.cumsum(rng.normal(0, 0.003, n)) + 40
    lon = np.cumsum(rng.normal(0, 0.003, n)) - 3
    ts = np.cumsum(rng.integers(1000, 120000, n)).astype(np.int64)
    ends = np.cumsum(sizes).astype(np.uint64)
    # Rows stored shuffled: point i of the walk is stored at row perm[i], so
    # `perm` is the index column and inv maps a stored row back to i.
    perm = rng.permutation(n).astype(np.uint64)
    inv = np.empty(n, dtype=np.uint64)
    inv[perm] = np.arange(n, dtype=np.uint64)
    lat_s, lon_s, ts_s = np.empty(n), np.empty(n), np.empty(n, dtype=np.int64)
    lat_s[perm], lon_s[perm], ts_s[perm] = lat, lon, ts
    return lat, lon, ts, ends, lat_s, lon_s, ts_s, inv, perm


@pytest.mark.parametrize("method", METHODS)
def test_indexed_matches_presorted(core, method):
    lat, lon, ts, ends, lat_s, lon_s, ts_s, inv, perm = random_users(11)
    cfg = core.SimplifyConfig(method, epsilon_km=0.2, min_distance_km=0.3, min_time_delta_s=100.0)
    starts = np.concatenate([[0], ends[:-1]]).astype(int)
    ranges = [(int(s), int(e)) for s, e in zip(starts, ends)][::-1]
    pre = np.array(core.simplify_trajectory_presorted(f64(lat), f64(lon), f64(ts / 1000.0), ranges, cfg)
                   .to_pylist())
    idx = np.array(core.simplify_trajectory_indexed(f64(lat_s), f64(lon_s), pa.array(ts_s), u64(perm), u64(ends), cfg)
                   .to_pylist())
    assert (idx[perm] == pre).all()


def test_indexed_exclusions_and_owners(core):
    nan = float("nan")
    lat = [0.0, 0.001, None, 0.002, nan, 0.003, 5.0]
    lon = [0.0] * 7
    ts = pa.array([0, 1000, 2000, None, 4000, -2**63, 6000], pa.int64())
    cfg = core.SimplifyConfig()
    out = core.simplify_trajectory_indexed(f64(lat), f64(lon), ts, u64([0, 1, 2, 3, 4, 5]), u64([6]), cfg)
    # Null coordinate, null time, NaN latitude and the missing-time marker are false and left out.
    assert out.to_pylist() == [True, True, False, False, False, False, True]
    # A row listed by two groups is written by the later group.
    lat = [0.0, 0.001, 0.002, 0.0, 0.0]
    lon = [0.0, 0.0, 0.0, 0.001, 0.002]
    ts = pa.array([0, 1, 2, 3, 4], pa.int64())
    idx, ends = u64([0, 1, 2, 1, 3, 4]), u64([3, 6])
    out = core.simplify_trajectory_indexed(f64(lat), f64(lon), ts, idx, ends, cfg).to_pylist()
    assert out == [True, True, True, True, True]  # group 1: row 1 is a corner there
    out = core.simplify_trajectory_indexed(f64(lat), f64(lon), ts, u64([1, 3, 4, 0, 1, 2]), ends, cfg).to_pylist()
    assert out == [True, False, True, True, True]


def test_presorted_nan_time_takes_part_and_order_of_pairs(core):
    lat = [0.0, 0.001, 0.002, 0.0, 0.0, 0.0]
    lon = [0.0, 0.0, 0.0, 0.0, 0.001, 0.002]
    t = [0.0, float("nan"), 2.0, 0.0, 1.0, 2.0]
    cfg = dict(method="douglas_peucker")
    a = presorted(core, lat, lon, t, [(0, 3), (3, 6)], **cfg)
    b = presorted(core, lat, lon, t, [(3, 6), (5, 5), (0, 3)], **cfg)
    assert a == b == [True, False, True, True, False, True]
    assert presorted(core, lat, lon, t, []) == [True] * 6


def test_empty_inputs(core):
    cfg = core.SimplifyConfig()
    out = core.simplify_trajectory_indexed(f64([]), f64([]), pa.array([], pa.int64()), u64([]), u64([0, 0]), cfg)
    assert out.to_pylist() == []
    out = core.simplify_trajectory_indexed(f64([1.0]), f64([1.0]), pa.array([0], pa.int64()), u64([]), u64([]), cfg)
    assert out.to_pylist() == [True]


GOOD = dict(lat=f64([0.0, 1.0, 2.0]), lon=f64([0.0, 1.0, 2.0]), tms=pa.array([0, 1, 2], pa.int64()),
            ts=f64([0.0, 1.0, 2.0]), idx=u64([0, 1, 2]), ends=u64([3]))


@pytest.mark.parametrize("change, exc, message", [
    ({"lat": pa.array([0, 1, 2], pa.int64())}, ValueError, "expected float64 Arrow array for latitudes"),
    ({"lon": pa.array([0, 1, 2], pa.float32())}, ValueError, "expected float64 Arrow array for longitudes"),
    ({"tms": f64([0, 1, 2])}, ValueError, "expected int64 Arrow array for timestamps_ms"),
    ({"lon": f64([0.0, 1.0])}, ValueError, "latitudes and longitudes must have the same length"),
    ({"tms": pa.array([0, 1], pa.int64())}, ValueError,
     "latitudes, longitudes, and time values must have the same length"),
    ({"idx": pa.array([0, 1, 2], pa.int64())}, ValueError, "expected uint64 Arrow index array"),
    ({"ends": pa.array([None], pa.uint64())}, ValueError, "Arrow index arrays must not contain nulls"),
    ({"ends": u64([2, 1])}, ValueError, "range ends must be monotonically non-decreasing"),
    ({"ends": u64([4])}, ValueError, "range end must be within index array bounds"),
    ({"idx": u64([0, 1, 3])}, ValueError, "index must be within coordinate array bounds"),
    ({"lat": [0.0, 1.0, 2.0]}, ValueError, "Expected object with __arrow_c_array__"),
])
def test_indexed_bad_inputs(core, change, exc, message):
    a = {**GOOD, **change}
    with pytest.raises(exc, match=message):
        core.simplify_trajectory_indexed(a["lat"], a["lon"], a["tms"], a["idx"], a["ends"], core.SimplifyConfig())


@pytest.mark.parametrize("change, exc, message", [
    ({"lat": f64([0.0, None, 2.0])}, ValueError, "Arrow array for latitudes must not contain nulls"),
    ({"ts": pa.array([0, 1, 2], pa.int64())}, ValueError, "expected float64 Arrow array for timestamps_s"),
    ({"ranges": "ab"}, TypeError, "argument 'ranges': "),
    ({"ranges": [[0, 1]]}, TypeError, "argument 'ranges': "),
    ({"ranges": [(0, 1, 2)]}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ({"ranges": [(-1, 2)]}, OverflowError, None),
    ({"ranges": [(2, 1)]}, ValueError, "range start must be less than or equal to range end"),
    ({"ranges": [(0, 4)]}, ValueError, "range end must be within coordinate array bounds"),
    ({"ts": f64([0.0, 1.0])}, ValueError, "range end must be within coordinate array bounds"),
    ({"ranges": [(0, 2), (1, 3)]}, ValueError, "overlap"),
    ({"config": object()}, TypeError,
     "argument 'config': 'object' object is not an instance of 'SimplifyConfig'"),
])
def test_presorted_bad_inputs(core, change, exc, message):
    a = {**GOOD, "ranges": [(0, 3)], "config": core.SimplifyConfig(), **change}
    with pytest.raises(exc, match=message):
        core.simplify_trajectory_presorted(a["lat"], a["lon"], a["ts"], a["ranges"], a["config"])


def test_thread_count_independence():
    code = """
import numpy as np, pyarrow as pa, trakelo._core as c
rng = np.random.default_rng(3)
n, users = 60000, 300
lat = np.cumsum(rng.normal(0, 0.002, n)) + 40
lon = np.cumsum(rng.normal(0, 0.002, n))
ts = np.arange(n, dtype=np.int64) * 30000
ends = np.sort(rng.integers(0, n, users - 1)).astype(np.uint64)
ends = np.append(ends, n).astype(np.uint64)
idx = pa.array(np.arange(n, dtype=np.uint64))
result = []
for m in ["douglas_peucker", "chan_chin"]:
    out = c.simplify_trajectory_indexed(pa.array(lat), pa.array(lon), pa.array(ts), idx, pa.array(ends),
                                        c.SimplifyConfig(m, 0.05))
    result.append(np.packbits(np.array(out.to_pylist())).tolist())
"""
    assert run_single_cpu(code) == run_all_cpus(code)


# ---- compression -----------------------------------------------------------------

def meridian(n, step_km):
    return [i * step_km / (KM_PER_DEG) for i in range(n)], [0.0] * n


def test_compress_batch_examples(core):
    lat, lon = meridian(9, 0.6)
    assert core.compress_trajectory_batch(lat, lon, [(0, 9)], 1.0) == [(0, 2), (2, 4), (4, 6), (6, 8), (8, 9)]
    assert core.compress_trajectory_batch(lat, lon, [(5, 8), (0, 5)], 1.0) == [(5, 7), (7, 8), (0, 2), (2, 4), (4, 5)]
    assert core.compress_trajectory_batch(lat, lon, [(3, 3)], 1.0) == []
    assert core.compress_trajectory_batch(lat, lon, [(3, 4)], 1.0) == [(3, 4)]
    assert core.compress_trajectory_batch(lat, lon, [], 1.0) == []
    assert core.compress_trajectory_batch(lat, lon, [(0, 3), (0, 3)], 1.0) == [(0, 2), (2, 3)] * 2
    # Exactly the radius stays in the group; zero and negative radii split unless coincident.
    d = core.haversine_km(lat[0], lon[0], lat[2], lon[2])
    assert core.compress_trajectory_batch(lat, lon, [(0, 3)], d) == [(0, 3)]
    same = [1.0, 1.0, 2.0]
    assert core.compress_trajectory_batch(same, [0.0] * 3, [(0, 3)], 0.0) == [(0, 2), (2, 3)]
    assert core.compress_trajectory_batch(same, [0.0] * 3, [(0, 3)], -1.0) == [(0, 1), (1, 2), (2, 3)]
    # A NaN distance keeps the point in the open group.
    assert core.compress_trajectory_batch([0.0, float("nan"), 0.0], [0.0] * 3, [(0, 3)], 1.0) == [(0, 3)]


@pytest.mark.parametrize("args, exc, message", [
    (("ab", [0.0], [(0, 1)], 1.0), TypeError, "argument 'latitudes': "),
    (([0.0], [None], [(0, 1)], 1.0), TypeError, "argument 'longitudes': "),
    (([0.0], [0.0], [(0, 1)], "x"), TypeError, "argument 'spatial_radius_km': "),
    (([0.0], [0.0], [(0, 2)], 1.0), ValueError, "range end must be within coordinate array bounds"),
    (([0.0, 1.0], [0.0], [(0, 2)], 1.0), ValueError, "range end must be within coordinate array bounds"),
    (([0.0], [0.0], [(1, 0)], 1.0), ValueError, "range start must be less than or equal to range end"),
    (([0.0], [0.0], [(0,)], 1.0), ValueError, "expected tuple of length 2, but got tuple of length 1"),
])
def test_compress_batch_bad_inputs(core, args, exc, message):
    with pytest.raises(exc, match=message):
        core.compress_trajectory_batch(*args)


def reps(out):
    return tuple(a.to_pylist() for a in out)


def test_representatives_examples(core):
    lat = [1.0, 2.0, 3.0, 10.0]
    r = reps(core.compress_trajectory_representatives_presorted(f64(lat), f64([0.0] * 4), [(0, 4)], 2000.0))
    assert r == ([0], [2.5], [0.0])
    lat, lon = meridian(5, 0.6)
    r = reps(core.compress_trajectory_representatives_presorted(f64(lat), f64(lon), [(2, 5), (0, 2)], 1.0))
    assert r[0] == [2, 4, 0]
    assert r[1] == pytest.approx([(lat[2] + lat[3]) / 2, lat[4], (lat[0] + lat[1]) / 2])
    empty = core.compress_trajectory_representatives_presorted(f64(lat), f64(lon), [], 1.0)
    assert [a.type for a in empty] == [pa.uint64(), pa.float64(), pa.float64()]
    assert reps(empty) == ([], [], [])


def test_representatives_indexed_skips_invalid_rows(core):
    nan = float("nan")
    lat = f64([None, 1.0, 2.0, nan, 50.0, 7.0])
    lon = f64([0.0, 0.0, 0.0, 0.0, 0.0, float("inf")])
    # User 0: rows 0 (null), 1, 2, 3 (NaN); user 1: rows 5 (inf), 4; user 2: empty; user 3: row 1 twice.
    out = core.compress_trajectory_representatives_indexed(lat, lon, u64([0, 1, 2, 3, 5, 4, 1, 1]),
                                                           u64([4, 6, 6, 8]), 500.0)
    assert reps(out) == ([1, 4, 1], [1.5, 50.0, 1.0], [0.0, 0.0, 0.0])
    out = core.compress_trajectory_representatives_indexed(f64([nan]), f64([0.0]), u64([0]), u64([1]), 1.0)
    assert reps(out) == ([], [], [])


def test_representatives_indexed_matches_presorted(core):
    lat, lon, ts, ends, lat_s, lon_s, ts_s, inv, perm = random_users(5)
    starts = np.concatenate([[0], ends[:-1]]).astype(int)
    ranges = [(int(s), int(e)) for s, e in zip(starts, ends)]
    pre = reps(core.compress_trajectory_representatives_presorted(f64(lat), f64(lon), ranges, 0.5))
    idx = reps(core.compress_trajectory_representatives_indexed(f64(lat_s), f64(lon_s), u64(perm), u64(ends), 0.5))
    assert idx[1:] == pre[1:]
    assert [int(inv[r]) for r in idx[0]] == pre[0]


@pytest.mark.parametrize("fn, args, exc, message", [
    ("indexed", (f64([0.0]), f64([0.0, 1.0]), u64([0]), u64([1]), 1.0), ValueError,
     "latitudes and longitudes must have the same length"),
    ("indexed", (f64([0.0]), f64([0.0]), pa.array([0], pa.int32()), u64([1]), 1.0), ValueError,
     "expected uint64 Arrow index array"),
    ("indexed", (pa.array([0], pa.int64()), f64([0.0]), u64([0]), u64([1]), 1.0), ValueError,
     "expected float64 Arrow array for latitudes"),
    ("indexed", (f64([0.0]), f64([0.0]), u64([1]), u64([1]), 1.0), ValueError,
     "index must be within coordinate array bounds"),
    ("indexed", (f64([0.0]), f64([0.0]), u64([0]), u64([2]), 1.0), ValueError,
     "range end must be within index array bounds"),
    ("indexed", (f64([0.0]), f64([0.0]), u64([0]), u64([1]), None), TypeError, "argument 'spatial_radius_km': "),
    ("presorted", (f64([0.0, None]), f64([0.0, 0.0]), [(0, 2)], 1.0), ValueError,
     "Arrow array for latitudes must not contain nulls"),
    ("presorted", (f64([0.0, 0.0]), f64([0.0]), [(0, 2)], 1.0), ValueError,
     "range end must be within coordinate array bounds"),
    ("presorted", (f64([0.0]), f64([0.0]), [(1, 0)], 1.0), ValueError,
     "range start must be less than or equal to range end"),
    ("presorted", (f64([0.0]), f64([0.0]), "x", 1.0), TypeError, "argument 'ranges': "),
])
def test_representatives_bad_inputs(core, fn, args, exc, message):
    with pytest.raises(exc, match=message):
        getattr(core, f"compress_trajectory_representatives_{fn}")(*args)


def test_representatives_thread_count_independence():
    code = """
import numpy as np, pyarrow as pa, trakelo._core as c
rng = np.random.default_rng(9)
n = 50000
lat = np.cumsum(rng.normal(0, 0.003, n)) + 40
lon = np.cumsum(rng.normal(0, 0.003, n))
ends = np.append(np.sort(rng.integers(0, n, 199)), n).astype(np.uint64)
out = c.compress_trajectory_representatives_indexed(pa.array(lat), pa.array(lon),
                                                    pa.array(np.arange(n, dtype=np.uint64)), pa.array(ends), 0.4)
result = [a.to_pylist() for a in out]
"""
    assert run_single_cpu(code) == run_all_cpus(code)
