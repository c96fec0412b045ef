"""Jump lengths, total and maximum distance, distance from a point, radius and
k-radius of gyration, in the indexed and presorted layouts."""

import math
import random

import numpy as np
import pyarrow as pa
import pytest

from conftest import SANITIZED, run_all_cpus, run_single_cpu

KM_PER_DEGREE = math.pi / 180 * 6371.0088
NAN = float("nan")


def f64(values):
    return pa.array(values, type=pa.float64())


def u64(values):
    return pa.array(values, type=pa.uint64())


def i64(values):
    return pa.array(values, type=pa.int64())


def tolist(arr):
    return pa.array(arr).to_pylist() if not isinstance(arr, np.ndarray) else arr.tolist()


def same(a, b, rel=1e-12):
    """Equal lists of floats, NaN equal to NaN."""
    assert len(a) == len(b), (a, b)
    for x, y in zip(a, b):
        if x is None or y is None:
            assert x is y, (a, b)
        elif math.isnan(x) or math.isnan(y):
            assert math.isnan(x) and math.isnan(y), (a, b)
        else:
            assert x == pytest.approx(y, rel=rel, abs=1e-9), (a, b)


# -- plain-Python reference ------------------------------------------------------------------------

R = 0.017453292519943295


def hav(lat1, lon1, lat2, lon2):
    a = math.sin(((lat2 - lat1) * R) * 0.5) ** 2 + (math.cos(lat1 * R) * math.cos(lat2 * R)) * math.sin(
        ((lon2 - lon1) * R) * 0.5
    ) ** 2
    return ((2 * math.asin(math.sqrt(min(a, 1.0)))) * 6371008.8) / 1000.0


def usable(lat, lon, r):
    return lat[r] is not None and lon[r] is not None and math.isfinite(lat[r]) and math.isfinite(lon[r])


def groups_of(indices, ends):
    prev = 0
    for e in ends:
        yield indices[prev:e]
        prev = e


def ref_jumps(lat, lon, rows):
    pts = [(lat[r], lon[r]) for r in rows if usable(lat, lon, r)]
    return [hav(*pts[i], *pts[i + 1]) for i in range(len(pts) - 1)]


def ref_rog(lat, lon, rows):
    pts = [(lat[r], lon[r]) for r in rows if usable(lat, lon, r)]
    if not pts:
        return 0.0, False
    clat = sum(p[0] for p in pts) / len(pts)
    clon = sum(p[1] for p in pts) / len(pts)
    return math.sqrt(sum(hav(clat, clon, *p) ** 2 for p in pts) / len(pts)), True


def ref_k_radius(lat, lon, secs, rows, k):
    table = {}
    for r in rows:
        if not usable(lat, lon, r) or secs[r] is None or not math.isfinite(secs[r]):
            continue
        key = (lat[r], lon[r])
        cnt, t, row = table.get(key, (0, math.inf, math.inf))
        table[key] = (cnt + 1, *min((t, row), (secs[r], r)))
    ranked = sorted(table.items(), key=lambda kv: (-kv[1][0], kv[1][1], kv[1][2]))[:k]
    if not ranked or k == 0:
        return 0.0
    w = sum(c for _, (c, _, _) in ranked)
    clat = sum(la * c for (la, _), (c, _, _) in ranked) / w
    clon = sum(lo * c for (_, lo), (c, _, _) in ranked) / w
    return math.sqrt(sum(hav(clat, clon, la, lo) ** 2 * c for (la, lo), (c, _, _) in ranked) / w)


# -- worked examples -------------------------------------------------------------------------------


def test_jump_lengths_km(core):
    assert core.jump_lengths_km([0.0, 1.0], [0.0, 0.0]) == [pytest.approx(KM_PER_DEGREE, rel=1e-15)]
    assert core.jump_lengths_km([], []) == []
    assert core.jump_lengths_km([5.0], [6.0]) == []
    assert core.jump_lengths_km((1, 1, 1), np.array([2.0, 2.0, 2.0])) == [0.0, 0.0]
    out = core.jump_lengths_km([0.0, NAN, 1.0], [0.0, 0.0, 0.0])
    assert len(out) == 2 and all(math.isnan(v) for v in out)


@pytest.mark.parametrize(
    "args, exc, text",
    [
        (([0.0, 1.0], [0.0, 1.0, 2.0]), ValueError, "latitudes and longitudes must have the same length"),
        (("ab", [0.0]), TypeError, "argument 'latitudes': "),
        (([0.0], 5), TypeError, "argument 'longitudes': "),
        (([0.0, "a"], [0.0, 1.0]), TypeError, "argument 'latitudes': "),
    ],
)
def test_jump_lengths_km_errors(core, args, exc, text):
    with pytest.raises(exc) as e:
        core.jump_lengths_km(*args)
    assert str(e.value).startswith(text)


def test_indexed_jumps_bridge_unusable_rows(core):
    # Rows: A, X (null), B, Y (NaN), C. Group 0 lists A X B; group 1 is empty;
    # group 2 lists C C Y A.
    lat = f64([0.0, None, 1.0, NAN, 3.0])
    lon = f64([0.0, 0.0, 0.0, 0.0, 0.0])
    idx = u64([0, 1, 2, 4, 4, 3, 0])
    ends = u64([3, 3, 7])
    starts, stops, values = core.jump_lengths_indexed(lat, lon, idx, ends)
    assert starts.dtype == np.uint64 and stops.dtype == np.uint64
    assert pa.array(values).type == pa.float64() and pa.array(values).null_count == 0
    assert starts.tolist() == [0, 1, 1] and stops.tolist() == [1, 1, 3]
    same(tolist(values), [KM_PER_DEGREE, 0.0, 3 * KM_PER_DEGREE])
    same(tolist(core.total_distance_indexed(lat, lon, idx, ends)), [KM_PER_DEGREE, 0.0, 3 * KM_PER_DEGREE])
    same(tolist(core.maximum_distance_indexed(lat, lon, idx, ends)), [KM_PER_DEGREE, NAN, 3 * KM_PER_DEGREE])


def test_presorted_jumps_keep_every_row(core):
    lat = np.array([0.0, 1.0, NAN, 3.0, 5.0, 5.0, 7.0])
    lon = np.zeros(7)
    ends = np.array([4, 4, 5, 7], dtype=np.uint64)
    starts, stops, values = core.jump_lengths_presorted(lat, lon, ends)
    assert starts.tolist() == [0, 3, 3, 3] and stops.tolist() == [3, 3, 3, 4]
    v = tolist(values)
    assert v[0] == pytest.approx(KM_PER_DEGREE, rel=1e-12) and math.isnan(v[1]) and math.isnan(v[2])
    assert v[3] == pytest.approx(2 * KM_PER_DEGREE, rel=1e-12)
    total = tolist(core.total_distance_presorted(lat, lon, ends))
    assert math.isnan(total[0]) and total[1:] == [0.0, 0.0, pytest.approx(2 * KM_PER_DEGREE, rel=1e-12)]
    maxi = tolist(core.maximum_distance_presorted(lat, lon, ends))
    # The NaN jumps are ignored by the maximum.
    assert maxi[0] == pytest.approx(KM_PER_DEGREE, rel=1e-12) and math.isnan(maxi[1]) and math.isnan(maxi[2])
    assert maxi[3] == pytest.approx(2 * KM_PER_DEGREE, rel=1e-12)


def test_zero_jumps_total_positive_zero(core):
    lat, lon = f64([2.0, 2.0, 2.0]), f64([3.0, 3.0, 3.0])
    for total in (
        core.total_distance_indexed(lat, lon, u64([0, 1, 2]), u64([3])),
        core.total_distance_presorted(lat, lon, u64([3])),
    ):
        (v,) = tolist(total)
        assert v == 0.0 and math.copysign(1.0, v) == 1.0
    assert tolist(core.maximum_distance_indexed(lat, lon, u64([0, 1, 2]), u64([3]))) == [0.0]


def test_empty_ends(core):
    lat, lon, empty = f64([1.0, 2.0]), f64([1.0, 2.0]), u64([])
    for starts, stops, values in (
        core.jump_lengths_indexed(lat, lon, u64([1, 0]), empty),
        core.jump_lengths_presorted(lat, lon, empty),
    ):
        assert starts.dtype == np.uint64 and len(starts) == 0 and len(stops) == 0 and len(tolist(values)) == 0
    for fn in (core.total_distance_indexed, core.maximum_distance_indexed):
        assert tolist(fn(lat, lon, u64([1]), empty)) == []
    for fn in (core.total_distance_presorted, core.maximum_distance_presorted):
        assert tolist(fn(lat, lon, empty)) == []
    radii, flags = core.radius_of_gyration_indexed(lat, lon, u64([]), empty)
    assert tolist(radii) == [] and flags.dtype == np.bool_ and len(flags) == 0
    radii, flags = core.radius_of_gyration_presorted(lat, lon, empty)
    assert tolist(radii) == [] and len(flags) == 0
    assert tolist(core.k_radius_of_gyration_indexed(lat, lon, i64([0, 1]), u64([0]), empty, 3)) == []
    assert tolist(core.k_radius_of_gyration_presorted(lat, lon, i64([0, 1]), empty, 3)) == []
    assert tolist(core.max_distance_from_point_indexed(f64([]), f64([]), lat, lon, u64([1]), empty)) == []
    assert tolist(core.max_distance_from_point_presorted(f64([]), f64([]), lat, lon, empty)) == []
    # Index values are still bounds-tested when no group lists them.
    with pytest.raises(ValueError, match="^index must be within coordinate array bounds$"):
        core.jump_lengths_indexed(lat, lon, u64([2]), empty)


def test_max_distance_from_point(core):
    lat = f64([0.0, 1.0, None, 0.0, 0.0, 2.0, 0.0])
    lon = f64([0.0, 0.0, 0.0, NAN, 0.0, 0.0, 0.0])
    home_lat = f64([0.0, 0.0, 0.0, 0.0, NAN])
    home_lon = f64([0.0, 0.0, 0.0, 0.0, 0.0])
    # Groups: rows 0 1 1; empty; the null row; the home row and a NaN row; row 5 (NaN home).
    idx = u64([0, 1, 1, 2, 4, 3, 5, 6])
    ends = u64([3, 3, 4, 6, 7])
    same(tolist(core.max_distance_from_point_indexed(home_lat, home_lon, lat, lon, idx, ends)),
         [KM_PER_DEGREE, 0.0, 0.0, 0.0, 0.0])
    # Presorted: rows 0-1; empty; row 2 (null); rows 3-4; row 5.
    same(tolist(core.max_distance_from_point_presorted(home_lat, home_lon, lat, lon, u64([2, 2, 3, 5, 6]))),
         [KM_PER_DEGREE, 0.0, 0.0, 0.0, 0.0])
    # A row listed by two groups is measured against each group's own point.
    out = core.max_distance_from_point_indexed(f64([0.0, 3.0]), f64([0.0, 0.0]), f64([1.0]), f64([0.0]),
                                               u64([0, 0]), u64([1, 2]))
    same(tolist(out), [KM_PER_DEGREE, 2 * KM_PER_DEGREE])


def test_radius_of_gyration_examples(core):
    lat = f64([0.0, 2.0, None, 5.0, NAN, 7.0])
    lon = f64([0.0, 0.0, 0.0, 1.0, 0.0, 7.0])
    # Groups: rows 0 and 2 listed twice (0, 0, 2 -> 0 counted twice); only unusable rows;
    # one usable row; empty.
    radii, flags = core.radius_of_gyration_indexed(lat, lon, u64([0, 0, 1, 2, 4, 3, 5]), u64([3, 5, 6, 6]))
    ref, _ = ref_rog([0.0, 2.0], [0.0, 0.0], [0, 0, 1])
    same(tolist(radii), [ref, 0.0, 0.0, 0.0])
    assert flags.dtype == np.bool_ and flags.tolist() == [True, False, True, False]
    plat, plon = f64([0.0, 2.0, 5.0, NAN, 7.0]), f64([0.0, 0.0, 1.0, 0.0, 7.0])
    radii, flags = core.radius_of_gyration_presorted(plat, plon, u64([2, 4, 4, 5]))
    same(tolist(radii), [KM_PER_DEGREE, NAN, 0.0, 0.0])
    assert flags.tolist() == [True, True, False, True]


def test_k_radius_ranking(core):
    # Locations A (rows 0, 3), B (rows 1, 4) and C (row 2): A and B tie on two visits;
    # B is visited first, so k = 1 keeps B (radius 0) and k = 2 keeps B and A.
    lat = f64([0.0, 1.0, 5.0, 0.0, 1.0])
    lon = f64([0.0, 0.0, 0.0, 0.0, 0.0])
    ts = i64([20_000, 10_000, 0, 30_000, 40_000])
    idx, ends = u64([0, 1, 2, 3, 4]), u64([5])
    for k, expect in [(0, 0.0), (1, 0.0), (2, KM_PER_DEGREE / 2), (99, None)]:
        got = tolist(core.k_radius_of_gyration_indexed(lat, lon, ts, idx, ends, k))
        pres = tolist(core.k_radius_of_gyration_presorted(lat, lon, ts, ends, k))
        if expect is None:
            expect = ref_k_radius(lat.to_pylist(), lon.to_pylist(), [0.02, 0.01, 0.0, 0.03, 0.04], range(5), k)
        same(got, [expect], rel=1e-9)
        same(pres, [expect], rel=1e-9)
    # Equal first times: the smaller first row wins.
    out = core.k_radius_of_gyration_presorted(f64([3.0, 0.0]), f64([0.0, 0.0]), i64([5, 5]), u64([2]), 1)
    assert tolist(out) == [0.0]


def test_k_radius_locations_and_times(core):
    # 0.0 and -0.0 are two locations.
    lat, lon = f64([0.0, -0.0, 0.0]), f64([0.0, 0.0, 0.0])
    assert tolist(core.k_radius_of_gyration_presorted(lat, lon, i64([0, 1, 2]), u64([3]), 5)) == [0.0]
    # A null time or the missing-time marker removes an indexed row.
    marker = -(2**63)
    lat, lon = f64([0.0, 1.0, 2.0]), f64([0.0, 0.0, 0.0])
    out = core.k_radius_of_gyration_indexed(lat, lon, i64([0, None, marker]), u64([0, 1, 2]), u64([3]), 3)
    assert tolist(out) == [0.0]
    # Presorted: the marker row is a visit with a NaN first time, ranked after every timed tie.
    out = core.k_radius_of_gyration_presorted(lat, lon, i64([marker, 5, 0]), u64([3]), 1)
    assert tolist(out) == [0.0]
    out = core.k_radius_of_gyration_presorted(lat, lon, i64([marker, 5, 0]), u64([3]), 3)
    same(tolist(out), [ref_k_radius([0.0, 1.0, 2.0], [0.0] * 3, [0.0] * 3, range(3), 3)], rel=1e-9)


def test_k_radius_of_gyration_km(core):
    assert core.k_radius_of_gyration_km([], [], 3) == 0.0
    assert core.k_radius_of_gyration_km([(0.0, 0.0), (1.0, 0.0)], [0, 0], 2) == 0.0
    assert core.k_radius_of_gyration_km([(0.0, 0.0), (1.0, 0.0)], [1, 1], 0) == 0.0
    assert core.k_radius_of_gyration_km([(0, 0), (1, 0)], [1, 1], 2) == pytest.approx(KM_PER_DEGREE / 2)
    # Equal counts keep their input order; the same coordinates twice are two locations.
    assert core.k_radius_of_gyration_km([(0.0, 0.0), (1.0, 0.0), (0.0, 0.0)], [3, 1, 1], 2) == pytest.approx(
        ref_k_radius([0.0, 1.0], [0.0, 0.0], [0.0, 1.0], [0, 0, 0, 1], 2), rel=1e-12
    )
    assert math.isnan(core.k_radius_of_gyration_km([(NAN, 0.0), (1.0, 0.0)], [0, 1], 2))


@pytest.mark.parametrize(
    "args, exc, text",
    [
        (([(0.0, 0.0), (1.0, 1.0)], [1, 2, 3], 0), ValueError, "coords and visit_counts must have the same length"),
        ((np.zeros((2, 2)), [1, 1], 1), TypeError, "argument 'coords': "),
        (([[0.0, 0.0]], [1], 1), TypeError, "argument 'coords': "),
        (([(0.0, 0.0, 0.0)], [1], 1), TypeError, "argument 'coords': "),
        (([(0.0, "x")], [1], 1), TypeError, "argument 'coords': "),
        (("ab", [1], 1), TypeError, "argument 'coords': "),
        (([(0.0, 0.0)], [1.5], 1), TypeError, "argument 'visit_counts': "),
        (([(0.0, 0.0)], [-1], 1), OverflowError, ""),
        (([(0.0, 0.0)], [1], -1), OverflowError, ""),
        (([(0.0, 0.0)], [1], 2**64), OverflowError, ""),
    ],
)
def test_k_radius_of_gyration_km_errors(core, args, exc, text):
    with pytest.raises(exc) as e:
        core.k_radius_of_gyration_km(*args)
    assert str(e.value).startswith(text)


# -- errors, per layout family, in documented check order -------------------------------------------

LAT, LON = f64([0.0, 1.0, 2.0]), f64([0.0, 1.0, 2.0])
IDX, ENDS = u64([0, 1, 2]), u64([3])
BAD_F = i64([0, 1, 2])
SHORT = f64([0.0, 1.0])
INDEXED_COORD = ["jump_lengths_indexed", "total_distance_indexed", "maximum_distance_indexed",
                 "radius_of_gyration_indexed"]
PRESORTED_COORD = ["jump_lengths_presorted", "total_distance_presorted", "maximum_distance_presorted",
                   "radius_of_gyration_presorted"]


@pytest.mark.parametrize("name", INDEXED_COORD)
@pytest.mark.parametrize(
    "args, text",
    [
        ((BAD_F, BAD_F, IDX, u64([None])), "expected float64 Arrow array for latitudes"),
        ((LAT, BAD_F, u64([None]), ENDS), "expected float64 Arrow array for longitudes"),
        ((LAT, SHORT, IDX, u64([3, 2])), "latitudes and longitudes must have the same length"),
        ((LAT, LON, i64([0]), BAD_F), "expected uint64 Arrow index array"),
        ((LAT, LON, u64([0, None]), BAD_F), "Arrow index arrays must not contain nulls"),
        ((LAT, LON, IDX, i64([3])), "expected uint64 Arrow index array"),
        ((LAT, LON, u64([9, 9, 9]), u64([2, 1])), "range ends must be monotonically non-decreasing"),
        ((LAT, LON, u64([9]), u64([0, 2])), "range end must be within index array bounds"),
        ((LAT, LON, u64([0, 1, 2, 3]), u64([1])), "index must be within coordinate array bounds"),
    ],
)
def test_indexed_coordinate_errors(core, name, args, text):
    with pytest.raises(ValueError) as e:
        getattr(core, name)(*args)
    assert str(e.value) == text


@pytest.mark.parametrize("name", PRESORTED_COORD)
@pytest.mark.parametrize(
    "args, text",
    [
        ((BAD_F, BAD_F, u64([None])), "expected float64 Arrow array for latitudes"),
        ((f64([0.0, None, 1.0]), LON, ENDS), "Arrow array for latitudes must not contain nulls"),
        ((LAT, BAD_F, u64([None])), "expected float64 Arrow array for longitudes"),
        ((LAT, f64([0.0, None, 1.0]), ENDS), "Arrow array for longitudes must not contain nulls"),
        ((LAT, SHORT, u64([3, 2])), "latitudes and longitudes must have the same length"),
        ((LAT, LON, i64([3])), "expected uint64 Arrow index array"),
        ((LAT, LON, u64([1, None])), "Arrow index arrays must not contain nulls"),
        ((LAT, LON, u64([2, 1, 9])), "range ends must be monotonically non-decreasing"),
        ((LAT, LON, u64([1, 4])), "range end must be within array bounds"),
    ],
)
def test_presorted_coordinate_errors(core, name, args, text):
    with pytest.raises(ValueError) as e:
        getattr(core, name)(*args)
    assert str(e.value) == text


TS = i64([0, 1, 2])


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((BAD_F, LON, TS, IDX, ENDS, -1), OverflowError, None),
        ((BAD_F, LON, TS, IDX, ENDS, 1), ValueError, "expected float64 Arrow array for latitudes"),
        ((LAT, BAD_F, TS, IDX, ENDS, 1), ValueError, "expected float64 Arrow array for longitudes"),
        ((LAT, LON, f64([0.0, 1.0, 2.0]), u64([None]), ENDS, 1), ValueError, "expected int64 Arrow array for timestamps_ms"),
        ((LAT, SHORT, i64([0]), IDX, ENDS, 1), ValueError, "latitudes and longitudes must have the same length"),
        ((LAT, LON, i64([0]), u64([None]), ENDS, 1), ValueError,
         "latitudes, longitudes, and time values must have the same length"),
        ((LAT, LON, TS, u64([None]), ENDS, 1), ValueError, "Arrow index arrays must not contain nulls"),
        ((LAT, LON, TS, IDX, u64([None]), 1), ValueError, "Arrow index arrays must not contain nulls"),
        ((LAT, LON, TS, u64([0]), u64([1, 0]), 1), ValueError, "range ends must be monotonically non-decreasing"),
        ((LAT, LON, TS, u64([0]), u64([2]), 1), ValueError, "range end must be within index array bounds"),
        ((LAT, LON, TS, u64([3]), u64([1]), 1), ValueError, "index must be within coordinate array bounds"),
    ],
)
def test_k_radius_indexed_errors(core, args, exc, text):
    with pytest.raises(exc) as e:
        core.k_radius_of_gyration_indexed(*args)
    if text is not None:
        assert str(e.value) == text


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((BAD_F, LON, TS, ENDS, -1), OverflowError, None),
        ((BAD_F, LON, TS, ENDS, 1), ValueError, "expected float64 Arrow array for latitudes"),
        ((LAT, f64([0.0, None, 1.0]), TS, ENDS, 1), ValueError, "Arrow array for longitudes must not contain nulls"),
        ((LAT, LON, i64([0, None, 1]), u64([None]), 1), ValueError, "Arrow array for timestamps_ms must not contain nulls"),
        ((LAT, LON, pa.array([0, 1, 2], type=pa.timestamp("ms")), ENDS, 1), ValueError,
         "expected int64 Arrow array for timestamps_ms"),
        ((LAT, SHORT, i64([0]), ENDS, 1), ValueError, "latitudes and longitudes must have the same length"),
        ((LAT, LON, i64([0]), u64([None]), 1), ValueError,
         "latitudes, longitudes, and time values must have the same length"),
        ((LAT, LON, TS, u64([None]), 1), ValueError, "Arrow index arrays must not contain nulls"),
        ((LAT, LON, TS, u64([2, 1]), 1), ValueError, "range ends must be monotonically non-decreasing"),
        ((LAT, LON, TS, u64([4]), 1), ValueError, "range end must be within array bounds"),
    ],
)
def test_k_radius_presorted_errors(core, args, exc, text):
    with pytest.raises(exc) as e:
        core.k_radius_of_gyration_presorted(*args)
    if text is not None:
        assert str(e.value) == text


H2 = f64([0.0, 0.0])


@pytest.mark.parametrize(
    "args, text",
    [
        ((BAD_F, H2, LAT, LON, u64([0]), i64([1])), "expected uint64 Arrow index array"),
        ((BAD_F, H2, LAT, LON, u64([None]), ENDS), "Arrow index arrays must not contain nulls"),
        ((BAD_F, H2, LAT, LON, IDX, ENDS), "expected float64 Arrow array for group_latitudes"),
        ((f64([None]), H2, LAT, LON, IDX, ENDS), "Arrow array for group_latitudes must not contain nulls"),
        ((H2, BAD_F, LAT, LON, IDX, ENDS), "expected float64 Arrow array for group_longitudes"),
        ((H2, H2, BAD_F, LON, IDX, ENDS), "expected float64 Arrow array for row_latitudes"),
        ((H2, H2, LAT, BAD_F, IDX, ENDS), "expected float64 Arrow array for row_longitudes"),
        ((f64([0.0] * 3), H2, LAT, LON, IDX, u64([1, 1, 2])), "latitudes and longitudes must have the same length"),
        ((H2, H2, LAT, SHORT, IDX, u64([1, 2])), "latitudes and longitudes must have the same length"),
        ((H2, H2, LAT, LON, IDX, u64([1, 2, 3])), "group coordinate arrays must match the number of groups"),
        ((H2, H2, LAT, LON, u64([9]), u64([1, 0])), "range ends must be monotonically non-decreasing"),
        ((H2, H2, LAT, LON, u64([9]), u64([0, 2])), "range end must be within index array bounds"),
        ((H2, H2, LAT, LON, u64([3]), u64([0, 0])), "index must be within coordinate array bounds"),
    ],
)
def test_point_indexed_errors(core, args, text):
    with pytest.raises(ValueError) as e:
        core.max_distance_from_point_indexed(*args)
    assert str(e.value) == text


@pytest.mark.parametrize(
    "args, text",
    [
        ((pa.array([0, 0], type=pa.int32()), H2, LAT, LON, i64([1])), "expected float64 Arrow array for group_latitudes"),
        ((H2, f64([0.0, None]), LAT, LON, i64([1])), "Arrow array for group_longitudes must not contain nulls"),
        ((H2, H2, BAD_F, LON, i64([1])), "expected float64 Arrow array for row_latitudes"),
        ((H2, H2, LAT, BAD_F, i64([1])), "expected float64 Arrow array for row_longitudes"),
        ((H2, H2, LAT, LON, i64([1])), "expected uint64 Arrow index array"),
        ((H2, H2, LAT, LON, u64([None, 1])), "Arrow index arrays must not contain nulls"),
        ((f64([0.0] * 3), H2, LAT, LON, u64([1, 2, 3])), "latitudes and longitudes must have the same length"),
        ((H2, H2, LAT, SHORT, u64([1, 2])), "latitudes and longitudes must have the same length"),
        ((H2, H2, LAT, LON, u64([1, 2, 3])), "group coordinate arrays must match the number of groups"),
        ((H2, H2, LAT, LON, u64([3, 2])), "range ends must be monotonically non-decreasing"),
        ((H2, H2, LAT, LON, u64([1, 4])), "range end must be within array bounds"),
    ],
)
def test_point_presorted_errors(core, args, text):
    with pytest.raises(ValueError) as e:
        core.max_distance_from_point_presorted(*args)
    assert str(e.value) == text


def test_binding_errors(core):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'ends'"):
        core.jump_lengths_indexed(LAT, LON, IDX)
    with pytest.raises(TypeError, match="unexpected keyword argument 'k'"):
        core.radius_of_gyration_presorted(LAT, LON, ENDS, k=1)
    with pytest.raises(TypeError, match="argument 'k': "):
        core.k_radius_of_gyration_presorted(LAT, LON, TS, ENDS, 1.5)
    # Keywords work for every parameter.
    out = core.jump_lengths_presorted(ends=ENDS, longitudes=LON, latitudes=LAT)
    assert out[1].tolist() == [2]


# -- indexed vs presorted, plain-Python reference, threads ------------------------------------------


def random_dataset(seed, users=40, rows=600, with_nulls=True):
    rng = random.Random(seed)
    uid = [rng.randrange(users + 3) for _ in range(rows)]  # some codes never occur
    lat = [rng.uniform(-60, 60) for _ in range(rows)]
    lon = [rng.uniform(-170, 170) for _ in range(rows)]
    # Repeated locations, so the k-radius tallies real visits.
    for i in range(rows):
        if rng.random() < 0.5:
            j = rng.randrange(i + 1)
            lat[i], lon[i] = lat[j], lon[j]
    ts = [rng.randrange(0, 10**6) * 1000 for _ in range(rows)]
    if with_nulls:
        for i in rng.sample(range(rows), rows // 20):
            lat[i] = None
        for i in rng.sample(range(rows), rows // 30):
            lon[i] = float("nan")
    order = sorted(range(rows), key=lambda r: (uid[r], ts[r], r))
    ends, count = [], 0
    for u in sorted(set(uid)):
        count += uid.count(u)
        ends.append(count)
    ends.insert(len(ends) // 2, ends[len(ends) // 2 - 1])  # an empty group
    return lat, lon, ts, order, ends


def test_indexed_matches_presorted_and_reference(core):
    lat, lon, ts, order, ends = random_dataset(7, with_nulls=False)
    L, G = f64(lat), f64(lon)
    idx, E = u64(order), u64(ends)
    slat, slon, sts = f64([lat[r] for r in order]), f64([lon[r] for r in order]), i64([ts[r] for r in order])
    ji, jp = core.jump_lengths_indexed(L, G, idx, E), core.jump_lengths_presorted(slat, slon, E)
    assert ji[0].tolist() == jp[0].tolist() and ji[1].tolist() == jp[1].tolist()
    same(tolist(ji[2]), tolist(jp[2]), rel=1e-9)
    pairs = [
        (core.total_distance_indexed(L, G, idx, E), core.total_distance_presorted(slat, slon, E)),
        (core.maximum_distance_indexed(L, G, idx, E), core.maximum_distance_presorted(slat, slon, E)),
        (core.radius_of_gyration_indexed(L, G, idx, E)[0], core.radius_of_gyration_presorted(slat, slon, E)[0]),
        (core.k_radius_of_gyration_indexed(L, G, i64(ts), idx, E, 3),
         core.k_radius_of_gyration_presorted(slat, slon, sts, E, 3)),
    ]
    for a, b in pairs:
        same(tolist(a), tolist(b), rel=1e-9)
    ri, rp = core.radius_of_gyration_indexed(L, G, idx, E)[1], core.radius_of_gyration_presorted(slat, slon, E)[1]
    assert ri.tolist() == rp.tolist()
    home_lat, home_lon = f64([10.0 * (g % 5) for g in range(len(ends))]), f64([-5.0 * (g % 3) for g in range(len(ends))])
    same(tolist(core.max_distance_from_point_indexed(home_lat, home_lon, L, G, idx, E)),
         tolist(core.max_distance_from_point_presorted(home_lat, home_lon, slat, slon, E)))


def test_reference_with_nulls_and_nan(core):
    lat, lon, ts, order, ends = random_dataset(11)
    rng = random.Random(3)
    # Shuffle positions inside groups and list some rows twice.
    order = order + [order[rng.randrange(len(order))] for _ in range(50)]
    ends = ends + [len(order)]
    L, G, idx, E = f64(lat), f64(lon), u64(order), u64(ends)
    groups = list(groups_of(order, ends))
    starts, stops, values = core.jump_lengths_indexed(L, G, idx, E)
    vals = tolist(values)
    for g, rows in enumerate(groups):
        same(vals[starts[g]:stops[g]], ref_jumps(lat, lon, rows))
    same(tolist(core.total_distance_indexed(L, G, idx, E)), [sum(ref_jumps(lat, lon, r)) for r in groups])
    same(tolist(core.maximum_distance_indexed(L, G, idx, E)),
         [max(j) if (j := ref_jumps(lat, lon, r)) else NAN for r in groups])
    radii, flags = core.radius_of_gyration_indexed(L, G, idx, E)
    ref = [ref_rog(lat, lon, r) for r in groups]
    same(tolist(radii), [r for r, _ in ref], rel=1e-9)
    assert flags.tolist() == [f for _, f in ref]
    secs = [t / 1000 for t in ts]
    for k in (1, 2, 5):
        same(tolist(core.k_radius_of_gyration_indexed(L, G, i64(ts), idx, E, k)),
             [ref_k_radius(lat, lon, secs, r, k) for r in groups], rel=1e-9)
    home = [(rng.uniform(-50, 50), rng.uniform(-50, 50)) for _ in groups]
    got = tolist(core.max_distance_from_point_indexed(f64([h[0] for h in home]), f64([h[1] for h in home]),
                                                      L, G, idx, E))
    expect = [max([hav(*h, lat[r], lon[r]) for r in rows if usable(lat, lon, r)], default=0.0)
              for h, rows in zip(home, groups)]
    same(got, expect)


def test_profile_lines(core, monkeypatch, capfd):
    lat, lon = f64([0.0, 1.0]), f64([0.0, 0.0])
    core.jump_lengths_indexed(lat, lon, u64([0, 1]), u64([2]))
    assert capfd.readouterr().err == ""
    monkeypatch.setenv("TRAKELO_PROFILE_JUMP_LENGTHS", "")
    core.jump_lengths_indexed(lat, lon, u64([0, 1]), u64([2]))
    lines = capfd.readouterr().err.splitlines()
    assert len(lines) == 3
    import re

    assert re.fullmatch(r"\[jump_lengths::\w+\] validation: \d+\.\d{6}s", lines[0])
    assert re.fullmatch(r"\[jump_lengths::\w+\] indexed kernel and per-user result allocation: \d+\.\d{6}s", lines[1])
    assert re.fullmatch(r"\[jump_lengths::\w+\] flattening: \d+\.\d{6}s; total: \d+\.\d{6}s", lines[2])
    with pytest.raises(ValueError):
        core.jump_lengths_indexed(lat, lon, u64([0, 2]), u64([2]))
    assert capfd.readouterr().err == ""
    # Only the indexed jump lengths write timing lines.
    core.jump_lengths_presorted(lat, lon, u64([2]))
    core.total_distance_indexed(lat, lon, u64([0, 1]), u64([2]))
    assert capfd.readouterr().err == ""


THREAD_CODE = """
import random
import pyarrow as pa
import trakelo._core as c
rng = random.Random(5)
n, users = {n}, {users}
lat = pa.array([rng.uniform(-50, 50) if rng.random() > 0.02 else None for _ in range(n)], type=pa.float64())
lon = pa.array([rng.uniform(-50, 50) for _ in range(n)], type=pa.float64())
ts = pa.array([rng.randrange(10**9) for _ in range(n)], type=pa.int64())
idx = list(range(n)); rng.shuffle(idx)
ends = sorted(rng.sample(range(n), users - 1)) + [n]
idx, ends = pa.array(idx, type=pa.uint64()), pa.array(ends, type=pa.uint64())
home = pa.array([rng.uniform(-50, 50) for _ in range(users)], type=pa.float64())
s, e, v = c.jump_lengths_indexed(lat, lon, idx, ends)
result = [s.tolist(), e.tolist(), v.to_pylist() if hasattr(v, "to_pylist") else pa.array(v).to_pylist(),
          pa.array(c.total_distance_indexed(lat, lon, idx, ends)).to_pylist(),
          pa.array(c.max_distance_from_point_indexed(home, home, lat, lon, idx, ends)).to_pylist(),
          pa.array(c.radius_of_gyration_indexed(lat, lon, idx, ends)[0]).to_pylist(),
          pa.array(c.k_radius_of_gyration_indexed(lat, lon, ts, idx, ends, 3)).to_pylist()]
"""


def test_thread_count_independence():
    code = THREAD_CODE.format(n=20_000 if not SANITIZED else 3_000, users=300)
    assert run_single_cpu(code) == run_all_cpus(code)


def test_import_failure_before_type_checks(core):
    # Every array is imported before any column is checked.
    with pytest.raises(ValueError, match="__arrow_c_array__"):
        core.jump_lengths_indexed(BAD_F, LON, IDX, [3])
    with pytest.raises(ValueError, match="__arrow_c_array__"):
        core.max_distance_from_point_presorted(BAD_F, H2, LAT, LON, [3])


def test_sliced_and_numpy_inputs(core):
    lat, lon, ts, order, ends = random_dataset(5, users=10, rows=120)
    pad = [0.5] * 7
    L = f64(pad + lat).slice(7)
    G = f64(pad + lon).slice(7)
    idx = u64([0] * 3 + order).slice(3)
    E = u64([0, 0] + ends).slice(2)
    for fn in ("jump_lengths_indexed", "total_distance_indexed", "maximum_distance_indexed",
               "radius_of_gyration_indexed"):
        a = getattr(core, fn)(L, G, idx, E)
        b = getattr(core, fn)(f64(lat), f64(lon), u64(order), u64(ends))
        for x, y in zip(a if isinstance(a, tuple) else (a,), b if isinstance(b, tuple) else (b,)):
            same(tolist(x), tolist(y))
    # NumPy columns come in through the buffer protocol.
    nlat = np.array([0.0 if v is None else v for v in lat])
    nlon = np.array(lon)
    got = core.total_distance_indexed(nlat, nlon, np.array(order, dtype=np.uint64), np.array(ends, dtype=np.uint64))
    same(tolist(got), tolist(core.total_distance_indexed(f64(list(nlat)), f64(lon), u64(order), u64(ends))))


def test_jump_lengths_many_groups_with_gaps(core):
    # Enough groups for several work blocks, with skipped rows in each.
    rng = random.Random(9)
    n, groups = 30_000, 10_000
    lat = [rng.uniform(-80, 80) if rng.random() > 0.2 else None for _ in range(n)]
    lon = [rng.uniform(-170, 170) if rng.random() > 0.05 else NAN for _ in range(n)]
    order = list(range(n))
    rng.shuffle(order)
    ends = sorted(rng.choices(range(n + 1), k=groups - 1)) + [n]
    starts, stops, values = core.jump_lengths_indexed(f64(lat), f64(lon), u64(order), u64(ends))
    vals = tolist(values)
    assert len(vals) == stops[-1]
    for g, rows in enumerate(groups_of(order, ends)):
        same(vals[starts[g]:stops[g]], ref_jumps(lat, lon, rows))


def test_concurrent_calls(core):
    from concurrent.futures import ThreadPoolExecutor

    lat, lon, ts, order, ends = random_dataset(13, users=60, rows=3000)
    args = (f64(lat), f64(lon), u64(order), u64(ends))

    def run(_):
        s, e, v = core.jump_lengths_indexed(*args)
        r, f = core.radius_of_gyration_indexed(*args)
        return s.tolist(), e.tolist(), tolist(v), tolist(r), f.tolist()

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(run, range(8)))
    assert all(repr(r) == repr(results[0]) for r in results)
