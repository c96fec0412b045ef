"""Stay-location detection and trajectory segmentation."""

import inspect

import numpy as np
import pyarrow as pa
import pytest

import trakelo._core as core
from conftest import run_all_cpus, run_single_cpu
from columns import f64, u64

INF = float("inf")
NAN = float("nan")


def ms(seconds):
    return pa.array([None if s is None else int(round(s * 1000)) for s in seconds], pa.int64())


def stays_presorted(lat, lon, t, ranges, radius, minutes, no_data, min_speed, include_last):
    out = core.detect_stay_locations_batch_presorted(
        f64(lat), f64(lon), f64(t), ranges, radius, minutes, no_data, min_speed, include_last
    )
    return [np.asarray(x).tolist() for x in out]


def stays_indexed(lat, lon, t, indices, ends, radius, minutes, no_data, min_speed, include_last):
    out = core.detect_stay_locations_batch_indexed(
        f64(lat), f64(lon), ms(t), u64(indices), u64(ends), radius, minutes, no_data, min_speed, include_last
    )
    return [np.asarray(x).tolist() for x in out]


def random_users(seed, users=25, max_points=60):
    rng = np.random.default_rng(seed)
    counts = rng.integers(0, max_points, users)
    uid = np.repeat(np.arange(users), counts)
    n = len(uid)
    # Dwell around a few places, with moves in between.
    place = np.cumsum(rng.random(n) < 0.15)
    lat = 45 + (place % 7) * 0.01 + rng.normal(0, 0.0003, n)
    lon = 9 + (place % 5) * 0.01 + rng.normal(0, 0.0003, n)
    t_ms = np.cumsum(rng.integers(0, 600_000, n)).astype(np.int64)
    dup = rng.random(n) < 0.05  # exact repeats of the previous row
    for i in np.flatnonzero(dup):
        if i > 0:
            lat[i], lon[i], t_ms[i] = lat[i - 1], lon[i - 1], t_ms[i - 1]
    perm = rng.permutation(n)
    uid, lat, lon, t_ms = uid[perm], lat[perm], lon[perm], t_ms[perm]
    order = np.lexsort((np.arange(n), t_ms, uid))
    ends = np.cumsum(np.bincount(uid, minlength=users))
    starts = np.concatenate([[0], ends[:-1]])
    ranges = [(int(s), int(e)) for s, e in zip(starts, ends)]
    return lat, lon, t_ms, order, ends, ranges


# ---- stay detection -----------------------------------------------------------

FOUR = ([45.0, 45.0001, 45.0002, 45.0003], [10.0] * 4, [0.0, 600.0, 1200.0, 1800.0])
TRIM = ([45.0, 45.0002, 45.0004, 45.0013, 45.05], [10.0] * 5, [0.0, 600.0, 1200.0, 1500.0, 1560.0])
# Anchor, a point 30 m away at 26 min, then one 4 km away at 94 min.
SHORT = ([45.0, 45.00027, 45.036], [10.0] * 3, [0.0, 1560.0, 5640.0])


@pytest.mark.parametrize(
    "points, min_speed, include_last, expected",
    [
        # Four close points then one 1.1 km away: one stay closed by the fifth.
        ((FOUR[0] + [45.01], FOUR[1] + [10.0], FOUR[2] + [2400.0]), INF, False, [45.00015, 10.0, 0.0, 2400.0]),
        (FOUR, INF, False, None),
        # include_last: closed at the last point, which is not part of it.
        (FOUR, INF, True, [45.0001, 10.0, 0.0, 1800.0]),
        # Only the closing point is fast: every candidate point stays, the
        # end moves back to the last slow point.
        (TRIM, 1.0, False, [45.0003, 10.0, 0.0, 1500.0]),
        (TRIM, INF, False, [45.0003, 10.0, 0.0, 1560.0]),
        (TRIM, NAN, False, [45.0003, 10.0, 0.0, 1560.0]),
        (TRIM, 0.0, False, [45.0003, 10.0, 0.0, 1560.0]),
        (TRIM, -5.0, False, [45.0003, 10.0, 0.0, 1560.0]),
        # k = 2: the first three points remain, ending at the third.
        (TRIM, 0.2, False, [45.0002, 10.0, 0.0, 1200.0]),
        # Only the closing point is fast: both earlier points form the stay.
        (SHORT, 1.0, False, [45.000135, 10.0, 0.0, 1560.0]),
        (SHORT, INF, False, [45.000135, 10.0, 0.0, 5640.0]),
    ],
)
def test_stay_worked_examples(points, min_speed, include_last, expected):
    lat, lon, t = points
    n = len(lat)
    for got in (
        stays_presorted(lat, lon, t, [(0, n)], 0.2, 20.0, 1e9, min_speed, include_last),
        stays_indexed(lat, lon, t, list(range(n)), [n], 0.2, 20.0, 1e9, min_speed, include_last),
    ):
        if expected is None:
            assert got[0] == []
            continue
        la, lo, s, e, owner = got
        assert la == pytest.approx([expected[0]], abs=1e-12) and lo == [expected[1]]
        assert owner == [0]
        if isinstance(s[0], int):  # indexed: milliseconds
            assert (s, e) == ([int(expected[2] * 1000)], [int(expected[3] * 1000)])
        else:
            assert (s, e) == ([expected[2]], [expected[3]])


def test_stay_trim_below_duration_yields_nothing():
    lat, lon, t = TRIM
    assert stays_presorted(lat, lon, t, [(0, 5)], 0.2, 21.0, 1e9, INF, False)[0] == pytest.approx([45.0003])
    assert stays_presorted(lat, lon, t, [(0, 5)], 0.2, 21.0, 1e9, 0.2, False)[0] == []


def test_stay_boundaries_are_inclusive():
    # Exactly the radius closes; exactly the duration qualifies.
    import math

    r = core.haversine_km(45.0, 10.0, 45.001, 10.0)
    lat, lon, t = [45.0, 45.0, 45.001], [10.0] * 3, [0.0, 600.0, 1200.0]
    got = stays_presorted(lat, lon, t, [(0, 3)], r, 20.0, 1e9, INF, False)
    assert got[2:4] == [[0.0], [1200.0]]
    got = stays_presorted(lat, lon, t, [(0, 3)], math.nextafter(r, INF), 20.0, 1e9, INF, False)
    assert got[0] == []


@pytest.mark.parametrize("gap_minutes, stays", [(10.0, 1), (9.99, 0)])
def test_stay_data_gap_discards_candidate(gap_minutes, stays):
    # The step 1800 -> 2400 s is exactly 10 minutes: a gap only below that.
    lat = FOUR[0] + [45.01]
    t = FOUR[2] + [2400.0]
    got = stays_presorted(lat, [10.0] * 5, t, [(0, 5)], 0.2, 20.0, gap_minutes, INF, False)
    assert len(got[0]) == stays


def test_stay_dedup_and_small_groups():
    lat = [45.0, 45.0, 45.0, 45.01]
    t = [0.0, 0.0, 1500.0, 1600.0]
    got = stays_presorted(lat, [10.0] * 4, t, [(0, 4)], 0.2, 20.0, 1e9, INF, False)
    # The repeated first point collapses; the median is over (0, 1500 s).
    assert got[0] == [45.0] and got[2:4] == [[0.0], [1600.0]]
    assert stays_presorted([45.0], [10.0], [0.0], [(0, 1)], 0.2, 0.0, 1e9, INF, True)[0] == []
    empty = core.detect_stay_locations_batch_indexed(f64([]), f64([]), ms([]), u64([]), u64([]), 0.2, 20, 60, INF, False)
    assert [len(x) for x in empty] == [0] * 5
    assert pa.array(empty[2]).type == pa.int64() and empty[4].dtype == np.uint64


def test_stay_presorted_pairs_repeat_and_overlap():
    lat = FOUR[0] + [45.01]
    t = FOUR[2] + [2400.0]
    got = stays_presorted(lat, [10.0] * 5, t, [(0, 5), (0, 5), (1, 5)], 0.2, 20.0, 1e9, INF, False)
    assert got[4] == [0, 1, 2]
    assert got[2] == [0.0, 0.0, 600.0]


def test_stay_indexed_skips_unusable_rows_and_owners():
    lat = FOUR[0] + [45.01, NAN]
    t = FOUR[2] + [2400.0, 2500.0]
    # Group 0: empty; group 1: rows in reverse listing is still their order;
    # the NaN row and a null-time row take no part.
    lat2 = lat + [45.0]
    t2 = t + [None]
    got = stays_indexed(lat2, [10.0] * 7, t2, [6, 0, 1, 2, 3, 5, 4], [0, 7], 0.2, 20.0, 1e9, INF, False)
    assert got[4] == [1] and got[2:4] == [[0], [2_400_000]]


def test_stays_indexed_matches_presorted():
    lat, lon, t_ms, order, ends, ranges = random_users(3)
    params = (0.3, 20.0, 120.0, 2.0, True)
    ind = core.detect_stay_locations_batch_indexed(f64(lat), f64(lon), pa.array(t_ms), u64(order), u64(ends), *params)
    pre = core.detect_stay_locations_batch_presorted(
        f64(lat[order]), f64(lon[order]), f64(t_ms[order] / 1000.0), ranges, *params
    )
    ind = [np.asarray(x) for x in ind]
    pre = [np.asarray(x) for x in pre]
    assert len(pre[0]) > 10
    for k in (0, 1, 4):
        assert np.array_equal(ind[k], pre[k])
    assert np.array_equal(ind[2], np.round(pre[2] * 1000).astype(np.int64))
    assert np.array_equal(ind[3], np.round(pre[3] * 1000).astype(np.int64))


STAY_BAD = [
    (dict(lat=pa.array([1, 2], pa.int64())), ValueError, "expected float64 Arrow array for latitudes"),
    (dict(ts=pa.array([0, 1], pa.timestamp("ms"))), ValueError, "expected int64 Arrow array for timestamps_ms"),
    (dict(lon=f64([1.0])), ValueError, "latitudes and longitudes must have the same length"),
    (dict(ts=pa.array([0], pa.int64())), ValueError, "latitudes, longitudes, and time values must have the same length"),
    (dict(ends=u64([3])), ValueError, "range end must be within index array bounds"),
    (dict(idx=u64([0, 9])), ValueError, "index must be within coordinate array bounds"),
    (dict(radius="x"), TypeError, "argument 'stop_radius_km': "),
    (dict(include_last=None), TypeError, "argument 'include_last': "),
]


@pytest.mark.parametrize("over, exc, text", STAY_BAD)
def test_stays_indexed_bad_inputs(over, exc, text):
    a = dict(lat=f64([45.0, 45.1]), lon=f64([9.0, 9.1]), ts=pa.array([0, 1000], pa.int64()), idx=u64([0, 1]),
             ends=u64([2]), radius=0.2, include_last=False)
    a.update(over)
    with pytest.raises(exc) as info:
        core.detect_stay_locations_batch_indexed(a["lat"], a["lon"], a["ts"], a["idx"], a["ends"], a["radius"], 20.0,
                                                 60.0, INF, a["include_last"])
    assert str(info.value).startswith(text)


@pytest.mark.parametrize(
    "over, exc, text",
    [
        (dict(ts=f64([0.0, None])), ValueError, "Arrow array for timestamps_s must not contain nulls"),
        (dict(ranges=[(1, 0)]), ValueError, "range start must be less than or equal to range end"),
        (dict(ranges=[(0, 3)]), ValueError, "range end must be within coordinate array bounds"),
        (dict(ranges="x"), TypeError, "argument 'ranges': "),
    ],
)
def test_stays_presorted_bad_inputs(over, exc, text):
    a = dict(lat=f64([45.0, 45.1]), lon=f64([9.0, 9.1]), ts=f64([0.0, 1.0]), ranges=[(0, 2)])
    a.update(over)
    with pytest.raises(exc) as info:
        core.detect_stay_locations_batch_presorted(a["lat"], a["lon"], a["ts"], a["ranges"], 0.2, 20.0, 60.0, INF, False)
    assert str(info.value).startswith(text)


# ---- segmentation ----------------------------------------------------------------


def test_segment_config():
    assert str(inspect.signature(core.SegmentConfig)) == (
        "(method='value_change', min_angle_deg=45.0, angle_min_speed_kmh=0.0, gap_s=3600.0, speed_min_kmh=0.0, "
        "speed_max_kmh=Ellipsis, duration_s=300.0, stop_radius_km=0.2, stop_minutes_for_a_stop=20.0, "
        "stop_no_data_for_minutes=1000000000000.0, stop_min_speed_kmh=Ellipsis)"
    )
    c = core.SegmentConfig()
    assert c.speed_max_kmh == INF and c.stop_min_speed_kmh == INF and c.gap_s == 3600.0
    assert not hasattr(c, "method")
    c.gap_s = 10
    assert c.gap_s == 10.0
    with pytest.raises(ValueError, match='^unknown segment method: "Speed"$'):
        core.SegmentConfig("Speed")
    with pytest.raises(TypeError, match="^argument 'duration_s': "):
        core.SegmentConfig("Speed", duration_s="x")  # floats before the name
    with pytest.raises(TypeError, match="^argument 'method': "):
        core.SegmentConfig(None, duration_s="x")  # the str check comes first


def segment(method, lat, lon, t, buckets=None, **kw):
    cfg = core.SegmentConfig(method, **kw)
    n = len(lat)
    b = None if buckets is None else np.asarray(buckets, dtype=np.int64)
    pre = np.asarray(core.segment_trajectory_presorted(f64(lat), f64(lon), f64(t), [(0, n)], cfg, b)).tolist()
    ind = np.asarray(
        core.segment_trajectory_indexed(f64(lat), f64(lon), ms(t), u64(list(range(n))), u64([n]), cfg, bucket_ids=b)
    ).tolist()
    assert pre == ind
    return pre


def north_east():
    # North, north, east, north, then a slow step east.
    lat = [0.0, 0.01, 0.02, 0.02, 0.03, 0.03]
    lon = [0.0, 0.0, 0.0, 0.01, 0.01, 0.02]
    t = [0.0, 60.0, 120.0, 180.0, 240.0, 240.0 + 3600 * 10]
    return lat, lon, t


@pytest.mark.parametrize(
    "method, points, buckets, kw, expected",
    [
        ("value_change", ([0.0] * 5, [0.0] * 5, [0, 1, 2, 3, 4]), None, {}, [0, 0, 0, 0, 0]),
        ("value_change", ([0.0] * 5, [0.0] * 5, [0, 1, 2, 3, 4]), [7, 7, 9, 9, 7], {}, [0, 0, 1, 1, 2]),
        ("observation_gap", ([0.0] * 3, [0.0] * 3, [0, 3600, 7201]), None, {"gap_s": 3600}, [0, 0, 1]),
        ("angle_change", north_east(), None, {"angle_min_speed_kmh": 1.0}, [0, 0, 0, 1, 2, 2]),
        ("angle_change", north_east(), None, {"min_angle_deg": 0.0, "angle_min_speed_kmh": 1.0}, [0, 1, 2, 3, 4, 4]),
        ("speed", ([0.0, 0.001, 0.5, 0.501], [0.0] * 4, [0, 60, 120, 180]), None, {"speed_max_kmh": 100}, [0, 0, 0, 0]),
        ("speed", ([0.0, 0.001, 0.5, 0.501], [0.0] * 4, [0, 60, 120, 180]), None,
         {"speed_max_kmh": 100, "duration_s": 0}, [0, 0, 1, 2]),
        ("speed", ([0.0, 0.001, 0.5, 1.0, 1.001], [0.0] * 5, [0, 60, 120, 480, 540]), None,
         {"speed_max_kmh": 100, "duration_s": 300}, [0, 0, 1, 1, 2]),
        ("speed", ([0.0, 0.5], [0.0] * 2, [0, 60]), None, {"speed_max_kmh": 100, "duration_s": 0}, [0, 1]),
        # Moving, then a stay, then moving again.
        ("stop", ([45.0, 45.01, 45.02, 45.0201, 45.0202, 45.03, 45.04], [9.0] * 7,
                  [0, 60, 120, 900, 1800, 1860, 1920]), None, {}, [0, 0, 1, 1, 1, 1, 2]),
        # All within the radius: one stay closed at the last point.
        ("stop", ([45.0, 45.0001, 45.0002], [9.0] * 3, [0, 900, 1800]), None, {}, [0, 0, 0]),
        ("stop", ([45.0, 45.1, 45.2], [9.0] * 3, [0, 60, 120]), None, {}, [0, 0, 0]),
        # The trim keeps the slow point: the stay ends at 26 min, the fast
        # point after it starts a new segment.
        ("stop", SHORT, None, {"stop_min_speed_kmh": 1.0, "stop_no_data_for_minutes": 120.0}, [0, 0, 1]),
    ],
)
def test_segment_methods(method, points, buckets, kw, expected):
    assert segment(method, *points, buckets=buckets, **kw) == expected


@pytest.mark.parametrize("method", ["angle_change", "observation_gap", "speed", "stop", "value_change"])
def test_segment_single_point(method):
    assert segment(method, [45.0], [9.0], [0.0], buckets=[3]) == [0]


def test_segment_indexed_excluded_rows():
    cfg = core.SegmentConfig("value_change")
    lat = [NAN, 45.0, 45.0, 45.0, 45.0, 45.0]
    ts = [0, 1, None, 3, 4, 5]
    b = np.array([5, 1, 9, 2, 2, 8], dtype=np.int64)
    # Row 0 (NaN, first) takes 0, row 2 (null time) the id of row 1; row 5 is
    # in no group.
    got = core.segment_trajectory_indexed(f64(lat), f64([9.0] * 6), ms(ts), u64([0, 1, 2, 3, 4]), u64([5]), cfg, b)
    assert np.asarray(got).tolist() == [0, 0, 0, 1, 1, 0]
    assert pa.array(got).type == pa.uint32()


def test_segment_row_in_two_groups_last_group_wins():
    cfg = core.SegmentConfig("value_change")
    b = np.array([1, 2, 3, 3], dtype=np.int64)
    args = (f64([0.0] * 4), f64([0.0] * 4), ms([0, 1, 2, 3]))
    got = core.segment_trajectory_indexed(*args, u64([0, 1, 2, 2, 3]), u64([3, 5]), cfg, b)
    assert np.asarray(got).tolist() == [0, 1, 0, 0]
    got = core.segment_trajectory_indexed(*args, u64([2, 3, 0, 1, 2]), u64([2, 5]), cfg, b)
    assert np.asarray(got).tolist() == [0, 1, 2, 0]


def test_segment_presorted_pairs_restart():
    cfg = core.SegmentConfig("value_change")
    b = np.array([1, 2, 3, 4, 5], dtype=np.int64)
    got = core.segment_trajectory_presorted(f64([0.0] * 5), f64([0.0] * 5), f64([0.0] * 5), [(3, 5), (0, 2)], cfg, b)
    assert np.asarray(got).tolist() == [0, 1, 0, 0, 1]


@pytest.mark.parametrize("method", ["angle_change", "observation_gap", "speed", "stop", "value_change"])
def test_segment_indexed_matches_presorted(method):
    lat, lon, t_ms, order, ends, ranges = random_users(8)
    b = np.random.default_rng(1).integers(0, 3, len(lat))
    cfg = core.SegmentConfig(method, min_angle_deg=60.0, gap_s=500.0, speed_max_kmh=3.0, duration_s=100.0,
                             stop_radius_km=0.3, stop_minutes_for_a_stop=15.0)
    ind = np.asarray(core.segment_trajectory_indexed(f64(lat), f64(lon), pa.array(t_ms), u64(order), u64(ends), cfg, b))
    pre = np.asarray(core.segment_trajectory_presorted(f64(lat[order]), f64(lon[order]), f64(t_ms[order] / 1000.0),
                                                      ranges, cfg, b[order].copy()))
    assert np.array_equal(ind[order], pre)
    assert pre.max() > 0


@pytest.mark.parametrize(
    "buckets, exc, text",
    [
        (np.arange(3, dtype=np.float64), TypeError, "argument 'bucket_ids': "),
        ([1, 2, 3], TypeError, "argument 'bucket_ids': "),
        (np.arange(6, dtype=np.int64)[::-2], TypeError, "The given array is not contiguous or is misaligned."),
        (np.arange(2, dtype=np.int64), ValueError, "bucket_ids must hold a value for every row the groups use"),
        (np.arange(0, dtype=np.int64), ValueError, "bucket_ids must hold a value for every row the groups use"),
    ],
)
def test_segment_bad_bucket_ids(buckets, exc, text):
    cfg = core.SegmentConfig()
    lat, lon = f64([0.0] * 3), f64([0.0] * 3)
    for call in (
        lambda: core.segment_trajectory_presorted(lat, lon, f64([0.0] * 3), [(0, 3)], cfg, buckets),
        lambda: core.segment_trajectory_indexed(lat, lon, ms([0, 1, 2]), u64([0, 1, 2]), u64([3]), cfg, buckets),
    ):
        with pytest.raises(exc) as info:
            call()
        assert str(info.value).startswith(text)


def test_segment_short_buckets_cover_used_rows():
    # Rows after the groups, or excluded rows, need no bucket value.
    cfg = core.SegmentConfig()
    b = np.array([4, 5], dtype=np.int64)
    got = core.segment_trajectory_presorted(f64([0.0] * 3), f64([0.0] * 3), f64([0.0] * 3), [(0, 2)], cfg, b)
    assert np.asarray(got).tolist() == [0, 1, 0]
    got = core.segment_trajectory_indexed(f64([0.0, 0.0, NAN]), f64([0.0] * 3), ms([0, 1, 2]), u64([0, 1, 2]), u64([3]), cfg, b)
    assert np.asarray(got).tolist() == [0, 1, 1]
    # Empty bucket array with no groups is fine.
    got = core.segment_trajectory_indexed(f64([0.0]), f64([0.0]), ms([0]), u64([]), u64([]), cfg, np.array([], np.int64))
    assert np.asarray(got).tolist() == [0]


@pytest.mark.parametrize(
    "over, exc, text",
    [
        (dict(lat=pa.array([0, 0], pa.int32())), ValueError, "expected float64 Arrow array for latitudes"),
        (dict(ends=u64([1, 0])), ValueError, "range ends must be monotonically non-decreasing"),
        (dict(cfg=core.FilterConfig()), TypeError,
         "argument 'config': 'FilterConfig' object is not an instance of 'SegmentConfig'"),
        # The config and bucket_ids come before the column checks.
        (dict(lat=pa.array([0, 0], pa.int32()), b=np.zeros(2)), TypeError, "argument 'bucket_ids': "),
    ],
)
def test_segment_indexed_bad_inputs(over, exc, text):
    a = dict(lat=f64([0.0, 0.0]), ends=u64([2]), cfg=core.SegmentConfig(), b=None)
    a.update(over)
    with pytest.raises(exc) as info:
        core.segment_trajectory_indexed(a["lat"], f64([0.0, 0.0]), ms([0, 1]), u64([0, 1]), a["ends"], a["cfg"], a["b"])
    assert str(info.value).startswith(text)


def test_segment_presorted_overlap_rejected():
    with pytest.raises(ValueError, match="ranges must not overlap"):
        core.segment_trajectory_presorted(f64([0.0] * 3), f64([0.0] * 3), f64([0.0] * 3), [(0, 2), (1, 3)],
                                          core.SegmentConfig())


# ---- thread-count independence ------------------------------------------------

THREAD_SCRIPT = """
import numpy as np, pyarrow as pa, hashlib
import trakelo._core as core
rng = np.random.default_rng(9)
users, n = 300, 40000
uid = rng.integers(0, users, n)
place = np.cumsum(rng.random(n) < 0.1)
lat = 45 + (place % 9) * 0.01 + rng.normal(0, 0.0003, n)
lon = 9 + (place % 4) * 0.01 + rng.normal(0, 0.0003, n)
t = np.cumsum(rng.integers(0, 600000, n)).astype(np.int64)
order = np.lexsort((t, uid)).astype(np.uint64)
ends = np.cumsum(np.bincount(uid, minlength=users)).astype(np.uint64)
args = (pa.array(lat), pa.array(lon), pa.array(t), pa.array(order), pa.array(ends))
s = [np.asarray(x) for x in core.detect_stay_locations_batch_indexed(*args, 0.3, 20.0, 300.0, 5.0, False)]
g = np.asarray(core.segment_trajectory_indexed(*args, core.SegmentConfig("stop", stop_radius_km=0.3)))
h = hashlib.sha256(b"".join(x.tobytes() for x in s) + g.tobytes()).hexdigest()
result = [h, len(s[0]), int(g.max())]
"""


def test_thread_count_independence():
    one = run_single_cpu(THREAD_SCRIPT)
    many = run_all_cpus(THREAD_SCRIPT)
    assert one == many and one[1] > 0
