"""Visit and location counts, uncorrelated entropy, recency and frequency
ranks, location frequencies, home location and waiting times."""

import math
from collections import Counter

import numpy as np
import pyarrow as pa
import pytest

import trakelo._core as core
from conftest import run_all_cpus, run_single_cpu
from columns import f64, i64, u64

NAN = float("nan")
INF = float("inf")
I64_MIN = -(2**63)


def pylist(a):
    return a.tolist() if isinstance(a, np.ndarray) else a.to_pylist()


def cols(result):
    return [pylist(c) for c in result]


def bits(values):
    return [np.float64(v).view(np.uint64).item() for v in values]


def same_floats(a, b):
    """Equal bit for bit (NaN, -0.0 and all)."""
    return bits(a) == bits(b)


# ---------------------------------------------------------------- visit counts


def test_number_of_visits_presorted():
    counts = core.number_of_visits_presorted(10, u64([2, 2, 5, 10]))
    assert isinstance(counts, np.ndarray) and counts.dtype == np.uint64
    assert counts.tolist() == [2, 0, 3, 5]
    assert core.number_of_visits_presorted(0, u64([])).tolist() == []


@pytest.mark.parametrize(
    "indices, ends, valid, expected",
    [
        ([0, 1, 2, 3], [2, 2, 4], None, [2, 0, 2]),
        ([0, 1, 2, 3], [1, 4], [True, False, True, True], [1, 2]),
        ([1, 1, 0], [3], [False, True], [2]),  # a valid row listed twice counts twice
        ([0, 1, 2], [1, 3], [False, False, False], [0, 0]),
        ([], [0, 0], None, [0, 0]),
        ([3, 0], [1], [True, False, False, True, True], [1]),  # entries past the listed rows are ignored
    ],
)
def test_number_of_visits_indexed(indices, ends, valid, expected):
    mask = None if valid is None else np.array(valid, dtype=bool)
    counts = core.number_of_visits_indexed(5, u64(indices), u64(ends), mask)
    assert counts.dtype == np.uint64 and counts.tolist() == expected


def test_number_of_visits_indexed_matches_presorted():
    ends = u64([3, 3, 7])
    plain = core.number_of_visits_indexed(7, u64(list(range(7))), ends)
    assert plain.tolist() == core.number_of_visits_presorted(7, ends).tolist()


def test_number_of_visits_edge_bounds():
    assert core.number_of_visits_indexed(0, u64([]), u64([0, 0])).tolist() == [0, 0]
    with pytest.raises(ValueError, match="^index must be within coordinate array bounds$"):
        core.number_of_visits_indexed(0, u64([0]), u64([]))


VISIT_ERRORS = [
    # contiguity of valid_rows is checked first, then indices, ends, layout
    (lambda: core.number_of_visits_indexed(4, u64([0]), u64([1]), np.ones(8, bool)[::2]), TypeError,
     "The given array is not contiguous or is misaligned."),
    (lambda: core.number_of_visits_indexed(4, i64([0]), u64([9]), np.ones(8, bool)[::2]), TypeError,
     "The given array is not contiguous or is misaligned."),
    (lambda: core.number_of_visits_indexed(4, i64([0]), i64([1])), ValueError, "expected uint64 Arrow index array"),
    (lambda: core.number_of_visits_indexed(4, u64([None]), i64([1])), ValueError,
     "Arrow index arrays must not contain nulls"),
    (lambda: core.number_of_visits_indexed(4, u64([0]), i64([1])), ValueError, "expected uint64 Arrow index array"),
    (lambda: core.number_of_visits_indexed(4, u64([9, 0]), u64([2, 1])), ValueError,
     "range ends must be monotonically non-decreasing"),
    (lambda: core.number_of_visits_indexed(4, u64([9, 0]), u64([3])), ValueError,
     "range end must be within index array bounds"),
    (lambda: core.number_of_visits_indexed(4, u64([0, 4]), u64([1])), ValueError,
     "index must be within coordinate array bounds"),
    # a mask shorter than the rows the groups list is refused, never read past
    (lambda: core.number_of_visits_indexed(4, u64([0, 3]), u64([2]), np.ones(2, bool)), ValueError,
     "valid_rows must have an entry for every row listed in indices"),
    (lambda: core.number_of_visits_indexed(4, u64([0]), u64([1]), [True]), TypeError, None),
    (lambda: core.number_of_visits_indexed(4, u64([0]), u64([1]), np.ones((1, 1), bool)), TypeError, None),
    (lambda: core.number_of_visits_indexed(4, u64([0]), u64([1]), np.ones(1, np.int8)), TypeError, None),
    (lambda: core.number_of_visits_indexed(-1, u64([0]), u64([1])), OverflowError, None),
    (lambda: core.number_of_visits_presorted(4, i64([1])), ValueError, "expected uint64 Arrow index array"),
    (lambda: core.number_of_visits_presorted(4, u64([2, 1])), ValueError,
     "range ends must be monotonically non-decreasing"),
    (lambda: core.number_of_visits_presorted(4, u64([5])), ValueError, "range end must be within array bounds"),
]


@pytest.mark.parametrize("call, exc, message", VISIT_ERRORS)
def test_number_of_visits_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_number_of_visits_empty_mask_is_not_a_contiguity_error():
    assert core.number_of_visits_indexed(0, u64([]), u64([0]), np.ones(4, bool)[:0]).tolist() == [0]


# ------------------------------------------------- location counts and entropy


def test_number_of_locations_indexed_skips_unusable_rows():
    lat = f64([1.0, 1.0, None, NAN, INF, 2.0, 0.0, -0.0])
    lon = f64([5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0])
    counts = core.number_of_locations_indexed(lat, lon, u64([0, 1, 2, 3, 4, 5, 6, 7, 2]), u64([6, 6, 8, 9]))
    assert counts.to_pylist() == [2, 0, 2, 0]


def test_number_of_locations_presorted_counts_every_row():
    lat = f64([NAN, NAN, INF, 0.0, -0.0, 1.0])
    lon = f64([1.0, 1.0, 1.0, 1.0, 1.0, 1.0])
    assert core.number_of_locations_presorted(lat, lon, u64([3, 5, 5])).to_pylist() == [2, 2, 0]


@pytest.mark.parametrize(
    "lats, normalize, expected",
    [
        ([1.0, 1.0, 2.0, 2.0], False, 1.0),
        ([1.0, 1.0, 2.0, 2.0], True, 1.0),
        ([1.0, 2.0, 3.0, 3.0], False, 1.5),
        ([1.0, 2.0, 3.0, 3.0], True, 1.5 / math.log2(3)),
        ([4.0, 4.0, 4.0], False, 0.0),
        ([4.0, 4.0, 4.0], True, 0.0),
        ([], True, 0.0),
        ([0.0, -0.0], False, 1.0),
    ],
)
def test_uncorrelated_entropy_worked_values(lats, normalize, expected):
    n = len(lats)
    out = core.uncorrelated_entropy_indexed(f64(lats), f64([5.0] * n), u64(list(range(n))), u64([n]), normalize)
    assert out.to_pylist() == pytest.approx([expected], abs=1e-15)


def test_uncorrelated_entropy_counts_listed_positions_and_skips_unusable():
    lat = f64([1.0, 2.0, None, NAN, 3.0])
    lon = f64([0.0, 0.0, 0.0, 0.0, INF])
    # row 0 listed twice: counts 2 : 1 over two locations
    out = core.uncorrelated_entropy_indexed(lat, lon, u64([0, 0, 1, 2, 3, 4, 2, 3]), u64([6, 8, 8]), False)
    p = [2 / 3, 1 / 3]
    assert out.to_pylist() == pytest.approx([-sum(x * math.log2(x) for x in p), 0.0, 0.0])
    with pytest.raises(TypeError, match="normalize"):
        core.uncorrelated_entropy_indexed(lat, lon, u64([]), u64([]), 1)
    assert core.uncorrelated_entropy_indexed(lat, lon, u64([0, 1]), u64([2]), np.bool_(True)).to_pylist() == [1.0]


def test_empty_ends_everywhere():
    e, z = u64([]), f64([])
    assert core.number_of_locations_indexed(z, z, u64([]), e).to_pylist() == []
    assert core.number_of_locations_presorted(z, z, e).to_pylist() == []
    assert core.uncorrelated_entropy_indexed(z, z, u64([]), e, True).to_pylist() == []
    assert cols(core.recency_rank_presorted(z, z, e)) == [[]] * 4
    assert cols(core.recency_rank_values_indexed(z, z, u64([]), e)) == [[]] * 4
    assert cols(core.frequency_rank_indexed(z, z, u64([]), e)) == [[]] * 4
    assert cols(core.frequency_rank_presorted(z, z, e)) == [[]] * 4
    assert cols(core.location_frequency_values_indexed(z, z, u64([]), e, True)) == [[]] * 7
    assert cols(core.location_frequency_presorted(z, z, e, False)) == [[]] * 7
    assert cols(core.home_location_indexed(z, z, z, u64([]), e, 22, 6)) == [[], []]
    assert cols(core.home_location_presorted(z, z, z, e, 22, 6)) == [[], []]
    assert cols(core.waiting_times_indexed(i64([]), u64([]), e)) == [[]] * 3
    assert cols(core.waiting_times_presorted(i64([]), e)) == [[]] * 3
    assert core.waiting_times_indexed_flat(i64([]), u64([]), e).to_pylist() == []
    assert core.waiting_times_presorted_flat(i64([]), e).to_pylist() == []


# ------------------------------------------------------------------ recency rank


def test_recency_rank_worked_example():
    # P, Q, P, R in time order; a second group of unusable rows; a third group
    lat = f64([1.0, 2.0, 1.0, 3.0, None, NAN, 7.0, 7.0, 0.0, -0.0])
    lon = f64([1.0, 2.0, 1.0, 3.0, 1.0, 1.0, INF, 8.0, 9.0, 9.0])
    ends = u64([4, 7, 10])
    want = [[3.0, 1.0, 2.0, -0.0, 0.0, 7.0], [3.0, 1.0, 2.0, 9.0, 9.0, 8.0], [1, 2, 3, 1, 2, 3], [0, 0, 0, 2, 2, 2]]
    out = core.recency_rank_presorted(lat, lon, ends)
    assert isinstance(out[3], np.ndarray) and out[3].dtype == np.uint64
    assert cols(out) == want and same_floats(pylist(out[0]), want[0])
    indexed = core.recency_rank_values_indexed(lat, lon, u64(list(range(10))), ends)
    assert cols(indexed) == want and same_floats(pylist(indexed[0]), want[0])


def test_recency_rank_indexed_uses_the_later_listing():
    lat, lon = f64([1.0, 2.0]), f64([0.0, 0.0])
    out = core.recency_rank_values_indexed(lat, lon, u64([0, 1, 0, 1, 1, 0]), u64([3, 3, 6]))
    assert cols(out) == [[1.0, 2.0, 1.0, 2.0], [0.0] * 4, [1, 2, 1, 2], [0, 0, 2, 2]]


# ----------------------------------------------- frequency rank and frequencies


def test_frequency_rank_and_location_frequency_worked_example():
    # group 0: A, A, B; group 1: empty; group 2: ties broken by latitude (-0.0 first), then longitude
    lat = f64([5.0, 5.0, 6.0, 0.0, -0.0, 1.0, 1.0, NAN, None])
    lon = f64([1.0, 1.0, 1.0, 2.0, 2.0, 3.0, 2.0, 1.0, 1.0])
    ends = u64([3, 3, 9])
    rank_want = [[5.0, 6.0, -0.0, 0.0, 1.0, 1.0], [1.0, 1.0, 2.0, 2.0, 2.0, 3.0], [1, 2, 1, 2, 3, 4], [0, 0, 2, 2, 2, 2]]
    for out in (core.frequency_rank_presorted(lat, lon, ends),
                core.frequency_rank_indexed(lat, lon, u64(list(range(9))), ends)):
        assert cols(out) == rank_want and same_floats(pylist(out[0]), rank_want[0])
        assert isinstance(out[3], np.ndarray) and out[3].dtype == np.uint64

    counts = core.location_frequency_presorted(lat, lon, ends, False)
    assert cols(counts)[2:] == [[2.0, 1.0, 1.0, 1.0, 1.0, 1.0], [0, 0, 2, 2, 2, 2], [0, 2, 2], [2, 2, 6],
                                [1.5, 1.0, 1.0, 1.0]]
    shares = core.location_frequency_values_indexed(lat, lon, u64(list(range(9))), ends, True)
    assert pylist(shares[2]) == pytest.approx([2 / 3, 1 / 3, 0.25, 0.25, 0.25, 0.25])
    assert pylist(shares[6]) == pytest.approx([(2 / 3 + 0.25) / 2, (1 / 3 + 0.25) / 2, 0.25, 0.25])
    for i in (3, 4, 5):
        assert isinstance(shares[i], np.ndarray) and shares[i].dtype == np.uint64


def test_location_frequency_mean_by_rank_over_uneven_lists():
    lat = f64([1.0, 1.0, 1.0, 2.0, 2.0, 3.0, 9.0, 9.0])
    lon = f64([0.0] * 8)
    out = core.location_frequency_presorted(lat, lon, u64([6, 8]), False)
    assert pylist(out[6]) == [(3.0 + 2.0) / 2, 2.0, 1.0]


def test_frequency_indexed_counts_each_listing_and_every_group():
    lat, lon = f64([1.0, 2.0]), f64([0.0, 0.0])
    out = core.frequency_rank_indexed(lat, lon, u64([1, 0, 1, 0]), u64([3, 4]))
    assert cols(out) == [[2.0, 1.0, 1.0], [0.0] * 3, [1, 2, 1], [0, 0, 1]]


# ----------------------------------------------------------------- home location


def home_both(lats, lons, hours, start, end):
    n = len(lats)
    ind = core.home_location_indexed(f64(lats), f64(lons), f64(hours), u64(list(range(n))), u64([n]), start, end)
    pre = core.home_location_presorted(f64(lats), f64(lons), f64(hours), u64([n]), start, end)
    return cols(ind), cols(pre)


@pytest.mark.parametrize(
    "hours, start, end, expected_lat",
    [
        # night rows only when the group has any, even against a busier day location
        ([23.0, 12.0, 13.0, 14.0], 22, 6, 1.0),
        ([5.99, 12.0, 13.0, 14.0], 22.0, 6.0, 1.0),
        ([6.0, 12.0, 13.0, 21.99], 22, 6, 2.0),  # no night row: most frequent overall
        # a non-wrapping window is [start, end): 0 to 6 is not "every hour"
        ([3.0, 12.0, 13.0, 14.0], 0, 6, 1.0),
        ([7.0, 12.0, 13.0, 3.0], 0, 6, 2.0),
        ([23.0, 12.0, 13.0, 14.0], 0, 6, 2.0),
        ([23.0, 12.0, 13.0, 14.0], 6, 22, 2.0),  # the three day rows are the night here
        ([23.0, 12.0, 13.0, 14.0], 0, 0, 2.0),  # empty window: no night row
    ],
)
def test_home_location_night_window(hours, start, end, expected_lat):
    lats, lons = [1.0, 2.0, 2.0, 2.0], [10.0, 20.0, 20.0, 20.0]
    for got in home_both(lats, lons, hours, start, end):
        assert got == [[expected_lat], [expected_lat * 10]]


def test_home_location_ties_and_signed_zero():
    got = home_both([0.0, -0.0, 1.0, 1.0], [5.0, 5.0, 4.0, 3.0], [1.0] * 4, 22, 6)
    for g in got:
        assert same_floats(g[0], [-0.0])  # -0.0 before +0.0 at equal tallies
    got = home_both([1.0, 1.0, 2.0], [4.0, 3.0, 0.0], [1.0] * 3, 22, 6)
    assert got[0] == got[1] == [[1.0], [3.0]]


def test_home_location_layouts_differ_on_unusable_rows():
    lats = [NAN, NAN, NAN, 1.0, 2.0]
    lons = [0.0, 0.0, 0.0, 1.0, 2.0]
    hours = [23.0, 23.0, 23.0, 23.0, NAN]
    ind, pre = home_both(lats, lons, hours, 22, 6)
    assert ind == [[1.0], [1.0]]
    assert math.isnan(pre[0][0]) and pre[1] == [0.0]  # presorted tallies NaN as a location
    # NaN hour is never night: the presorted group falls back to all rows only without night rows
    _, pre = home_both([1.0, 2.0, 2.0], [1.0, 2.0, 2.0], [NAN, NAN, 23.0], 22, 6)
    assert pre == [[2.0], [2.0]]


def test_home_location_indexed_groups():
    lat = f64([1.0, None, 3.0, 3.0, 4.0])
    lon = f64([1.0, 2.0, 3.0, 3.0, INF])
    hours = f64([1.0, 1.0, 1.0, None, 1.0])
    out = cols(core.home_location_indexed(lat, lon, hours, u64([1, 4, 0, 0, 2, 3]), u64([2, 2, 5, 6]), 22, 6))
    assert [str(v) for v in out[0]] == ["nan", "nan", "1.0", "nan"]
    assert out[1][2] == 1.0


def test_home_location_scalar_arguments():
    args = (f64([1.0]), f64([1.0]), f64([1.0]), u64([1]))
    assert cols(core.home_location_presorted(*args, start_night=22, end_night=6)) == [[1.0], [1.0]]
    with pytest.raises(TypeError, match="start_night"):
        core.home_location_presorted(*args, "22", 6)


# ----------------------------------------------------------------- waiting times


@pytest.mark.parametrize(
    "times, ends, values, offsets",
    [
        ([1500, 4000], [2], [2.5], ([0], [1])),
        ([0, 10000, 5000], [3], [10.0, -5.0], ([0], [2])),
        ([0, 1000, 3000, 6000], [1, 1, 4], [2.0, 3.0], ([0, 0, 0], [0, 0, 2])),
        ([0, 1000, 3000, 6000], [2, 3], [1.0], ([0, 1], [1, 1])),  # rows after the last end belong to no group
    ],
)
def test_waiting_times_worked_values(times, ends, values, offsets):
    n = len(times)
    for out in (core.waiting_times_presorted(i64(times), u64(ends)),
                core.waiting_times_indexed(i64(times), u64(list(range(n))), u64(ends))):
        assert isinstance(out[0], np.ndarray) and out[0].dtype == np.uint64
        assert cols(out) == [offsets[0], offsets[1], values]
    assert core.waiting_times_presorted_flat(i64(times), u64(ends)).to_pylist() == values
    assert core.waiting_times_indexed_flat(i64(times), u64(list(range(n))), u64(ends)).to_pylist() == values


@pytest.mark.parametrize("missing", [None, I64_MIN])
def test_waiting_times_indexed_bridges_missing_times(missing):
    ts = i64([0, missing, 10000, missing, missing, 7000])
    out = cols(core.waiting_times_indexed(ts, u64([0, 1, 2, 3, 4, 5, 5]), u64([3, 5, 7])))
    assert out == [[0, 1, 1], [1, 1, 2], [10.0, 0.0]]
    assert core.waiting_times_indexed_flat(ts, u64([0, 1, 2, 3, 4, 5, 5]), u64([3, 5, 7])).to_pylist() == [10.0, 0.0]


def test_waiting_times_indexed_ignores_nulls_outside_the_groups():
    clean = cols(core.waiting_times_indexed(i64([0, 2000, 3000, 5]), u64([1, 0, 2]), u64([2, 3])))
    dirty = cols(core.waiting_times_indexed(i64([0, 2000, 3000, None]), u64([1, 0, 2]), u64([2, 3])))
    assert clean == dirty == [[0, 1], [1, 1], [-2.0]]


def test_waiting_times_presorted_marker_gives_nan():
    vals = pylist(core.waiting_times_presorted(i64([0, I64_MIN, 3000]), u64([3]))[2])
    assert len(vals) == 2 and all(math.isnan(v) for v in vals)


# ------------------------------------------------------------------ error tables

Z3 = f64([1.0, 2.0, 3.0])
G3 = u64([0, 1, 2])
E3 = u64([3])
BAD_F = pa.array([1.0, 2.0, 3.0], pa.float32())
BAD_I = pa.array([0, 1, 2], pa.int64())
NULL_I = pa.array([0, None, 2], pa.uint64())
LONG = f64([1.0, 2.0, 3.0, 4.0])
NOT_ARRAY = [1.0, 2.0]
F64_NAME = "expected float64 Arrow array for {}"
IDX = "expected uint64 Arrow index array"
IDX_NULL = "Arrow index arrays must not contain nulls"
LENGTH = "latitudes and longitudes must have the same length"
TIME_LENGTH = "latitudes, longitudes, and time values must have the same length"
MONO = "range ends must be monotonically non-decreasing"
END_IDX = "range end must be within index array bounds"
END_ARR = "range end must be within array bounds"
INDEX = "index must be within coordinate array bounds"
NO_NULLS = "Arrow array for {} must not contain nulls"

# Indexed coordinate family (locations, entropy): lat, lon, lengths, indices, ends, layout.
INDEXED_COORD = [
    (dict(lat=BAD_F, lon=BAD_F, idx=BAD_I), F64_NAME.format("latitudes")),
    (dict(lon=BAD_F, idx=BAD_I), F64_NAME.format("longitudes")),
    (dict(lon=LONG, idx=BAD_I, ends=BAD_I), LENGTH),
    (dict(idx=BAD_I, ends=BAD_I), IDX),
    (dict(idx=NULL_I, ends=BAD_I), IDX_NULL),
    (dict(ends=BAD_I), IDX),
    (dict(ends=u64([2, 1]), idx=u64([0, 9, 9])), MONO),
    (dict(ends=u64([4]), idx=u64([0, 9, 9])), END_IDX),
    (dict(idx=u64([0, 1, 3])), INDEX),
    (dict(idx=u64([0, 1, 2, 3]), ends=u64([3])), INDEX),  # also at a position no group covers
]


def indexed_coord_calls():
    def mk(name, fn):
        return [pytest.param(fn, bad, message, id=f"{name}-{i}") for i, (bad, message) in enumerate(INDEXED_COORD)]

    return (mk("locations", lambda a: core.number_of_locations_indexed(a["lat"], a["lon"], a["idx"], a["ends"]))
            + mk("entropy", lambda a: core.uncorrelated_entropy_indexed(a["lat"], a["lon"], a["idx"], a["ends"], True)))


@pytest.mark.parametrize("fn, bad, message", indexed_coord_calls())
def test_indexed_coordinate_errors(fn, bad, message):
    args = dict(lat=Z3, lon=Z3, idx=G3, ends=E3) | bad
    with pytest.raises(ValueError) as info:
        fn(args)
    assert str(info.value) == message


# Recency: lat, lon, indices, ends, then lengths, then layout.
RECENCY = [
    (dict(lat=BAD_F, ends=BAD_I), F64_NAME.format("latitudes")),
    (dict(lon=BAD_F, ends=BAD_I), F64_NAME.format("longitudes")),
    (dict(idx=BAD_I, ends=BAD_I, lon=LONG), IDX),
    (dict(ends=NULL_I, lon=LONG), IDX_NULL),
    (dict(lon=LONG, ends=u64([2, 1])), LENGTH),
    (dict(ends=u64([2, 1]), idx=u64([0, 9, 9])), MONO),
    (dict(ends=u64([4])), "range end must be within {} bounds"),
    (dict(idx=u64([0, 1, 3])), INDEX),
]


@pytest.mark.parametrize("bad, message", RECENCY)
@pytest.mark.parametrize("layout", ["indexed", "presorted"])
def test_recency_rank_errors(layout, bad, message):
    args = dict(lat=Z3, lon=Z3, idx=G3, ends=E3) | bad
    if layout == "presorted":
        if "idx" in bad and "ends" not in bad or message == INDEX:
            pytest.skip("no index column in the presorted layout")
        fn = lambda: core.recency_rank_presorted(args["lat"], args["lon"], args["ends"])
        message = message.format("array")
    else:
        fn = lambda: core.recency_rank_values_indexed(args["lat"], args["lon"], args["idx"], args["ends"])
        message = message.format("index array")
    with pytest.raises(ValueError) as info:
        fn()
    assert str(info.value) == message


# Frequencies: lat, lon, ends before indices, then lengths, then layout.
FREQUENCY = [
    (dict(lat=BAD_F, ends=BAD_I), F64_NAME.format("latitudes")),
    (dict(lon=BAD_F, ends=BAD_I), F64_NAME.format("longitudes")),
    (dict(idx=BAD_I, ends=BAD_I, lon=LONG), IDX),
    (dict(idx=BAD_I, ends=NULL_I), IDX_NULL),  # ends is reported before indices
    (dict(lon=LONG, ends=u64([2, 1])), LENGTH),
    (dict(ends=u64([2, 1]), idx=u64([0, 9, 9])), MONO),
    (dict(ends=u64([4])), "range end must be within {} bounds"),
    (dict(idx=u64([0, 1, 3]), ends=u64([])), INDEX),
]


def frequency_calls():
    out = []
    for name, fn, indexed in [
        ("rank-indexed", lambda a: core.frequency_rank_indexed(a["lat"], a["lon"], a["idx"], a["ends"]), True),
        ("rank-presorted", lambda a: core.frequency_rank_presorted(a["lat"], a["lon"], a["ends"]), False),
        ("freq-indexed", lambda a: core.location_frequency_values_indexed(a["lat"], a["lon"], a["idx"], a["ends"], False), True),
        ("freq-presorted", lambda a: core.location_frequency_presorted(a["lat"], a["lon"], a["ends"], True), False),
    ]:
        for i, (bad, message) in enumerate(FREQUENCY):
            if not indexed and (message == INDEX or (message == IDX and "ends" not in bad)):
                continue
            out.append(pytest.param(fn, bad, message.format("index array" if indexed else "array"), id=f"{name}-{i}"))
    return out


@pytest.mark.parametrize("fn, bad, message", frequency_calls())
def test_frequency_errors(fn, bad, message):
    args = dict(lat=Z3, lon=Z3, idx=G3, ends=E3) | bad
    with pytest.raises(ValueError) as info:
        fn(args)
    assert str(info.value) == message


def test_frequency_normalize_must_be_bool():
    with pytest.raises(TypeError, match="normalize"):
        core.location_frequency_presorted(Z3, Z3, E3, None)


# Presorted location count: non-nullable coordinates.
@pytest.mark.parametrize(
    "bad, message",
    [
        (dict(lat=BAD_F, ends=BAD_I), F64_NAME.format("latitudes")),
        (dict(lat=f64([1.0, None, 3.0]), ends=BAD_I), NO_NULLS.format("latitudes")),
        (dict(lon=f64([1.0, None, 3.0]), ends=BAD_I), NO_NULLS.format("longitudes")),
        (dict(lon=LONG, ends=BAD_I), LENGTH),
        (dict(ends=BAD_I), IDX),
        (dict(ends=u64([2, 1])), MONO),
        (dict(ends=u64([4])), END_ARR),
    ],
)
def test_number_of_locations_presorted_errors(bad, message):
    args = dict(lat=Z3, lon=Z3, ends=E3) | bad
    with pytest.raises(ValueError) as info:
        core.number_of_locations_presorted(args["lat"], args["lon"], args["ends"])
    assert str(info.value) == message


H_IND = [
    (dict(lat=BAD_F, idx=BAD_I), F64_NAME.format("latitudes")),
    (dict(lon=BAD_F, idx=BAD_I), F64_NAME.format("longitudes")),
    (dict(hours=BAD_F, idx=BAD_I), F64_NAME.format("times")),
    (dict(lon=LONG, hours=LONG, idx=BAD_I), LENGTH),
    (dict(hours=f64([1.0, 2.0]), idx=BAD_I), TIME_LENGTH),
    (dict(idx=BAD_I, ends=BAD_I), IDX),
    (dict(idx=NULL_I, ends=BAD_I), IDX_NULL),
    (dict(ends=BAD_I), IDX),
    (dict(ends=u64([2, 1]), idx=u64([0, 9, 9])), MONO),
    (dict(ends=u64([4]), idx=u64([0, 9, 9])), END_IDX),
    (dict(idx=u64([0, 1, 3])), INDEX),
]
H_PRE = [
    (dict(lat=BAD_F, ends=BAD_I), F64_NAME.format("latitudes")),
    (dict(lat=f64([1.0, None, 2.0]), ends=BAD_I), NO_NULLS.format("latitudes")),
    (dict(lon=f64([1.0, None, 2.0]), ends=BAD_I), NO_NULLS.format("longitudes")),
    (dict(hours=BAD_F, ends=BAD_I), F64_NAME.format("times")),
    (dict(hours=f64([1.0, None, 2.0]), ends=BAD_I), NO_NULLS.format("times")),
    (dict(lon=LONG, hours=LONG, ends=BAD_I), LENGTH),
    (dict(hours=f64([1.0, 2.0]), ends=u64([9])), TIME_LENGTH),  # before the ends checks
    (dict(ends=NULL_I), IDX_NULL),
    (dict(ends=u64([2, 1])), MONO),
    (dict(ends=u64([4])), END_ARR),
]


@pytest.mark.parametrize("bad, message", H_IND)
def test_home_location_indexed_errors(bad, message):
    a = dict(lat=Z3, lon=Z3, hours=Z3, idx=G3, ends=E3) | bad
    with pytest.raises(ValueError) as info:
        core.home_location_indexed(a["lat"], a["lon"], a["hours"], a["idx"], a["ends"], 22.0, 6.0)
    assert str(info.value) == message


@pytest.mark.parametrize("bad, message", H_PRE)
def test_home_location_presorted_errors(bad, message):
    a = dict(lat=Z3, lon=Z3, hours=Z3, ends=E3) | bad
    with pytest.raises(ValueError) as info:
        core.home_location_presorted(a["lat"], a["lon"], a["hours"], a["ends"], 22.0, 6.0)
    assert str(info.value) == message


T3 = i64([0, 1000, 2000])
W_IND = [
    (dict(idx=BAD_I, ends=BAD_I, ts=BAD_F), IDX),
    (dict(idx=NULL_I, ts=BAD_F), IDX_NULL),
    (dict(ends=BAD_I, ts=BAD_F), IDX),
    (dict(ts=BAD_F, ends=u64([9])), "expected int64 Arrow array for timestamps_ms"),
    (dict(ts=pa.array([0, 1, 2], pa.timestamp("ms")), ends=u64([9])), "expected int64 Arrow array for timestamps_ms"),
    (dict(ends=u64([2, 1]), idx=u64([0, 9, 9])), MONO),
    (dict(ends=u64([4]), idx=u64([0, 9, 9])), END_IDX),
    (dict(idx=u64([0, 1, 3])), INDEX),
]
W_PRE = [
    (dict(ts=BAD_F, ends=BAD_I), "expected int64 Arrow array for timestamps_ms"),
    (dict(ts=i64([0, None, 2]), ends=BAD_I), NO_NULLS.format("timestamps_ms")),
    (dict(ends=BAD_I), IDX),
    (dict(ends=NULL_I), IDX_NULL),
    (dict(ends=u64([2, 1])), MONO),
    (dict(ends=u64([4])), END_ARR),
]


@pytest.mark.parametrize("flat", [False, True])
@pytest.mark.parametrize("bad, message", W_IND)
def test_waiting_times_indexed_errors(bad, message, flat):
    a = dict(ts=T3, idx=G3, ends=E3) | bad
    fn = core.waiting_times_indexed_flat if flat else core.waiting_times_indexed
    with pytest.raises(ValueError) as info:
        fn(a["ts"], a["idx"], a["ends"])
    assert str(info.value) == message


@pytest.mark.parametrize("flat", [False, True])
@pytest.mark.parametrize("bad, message", W_PRE)
def test_waiting_times_presorted_errors(bad, message, flat):
    a = dict(ts=T3, ends=E3) | bad
    fn = core.waiting_times_presorted_flat if flat else core.waiting_times_presorted
    with pytest.raises(ValueError) as info:
        fn(a["ts"], a["ends"])
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: core.number_of_locations_indexed(NOT_ARRAY, Z3, G3, E3),
        lambda: core.frequency_rank_presorted(Z3, Z3),
        lambda: core.waiting_times_presorted(T3, E3, E3),
        lambda: core.home_location_indexed(Z3, Z3, Z3, G3, E3, 22.0),
    ],
)
def test_binding_failures(call):
    with pytest.raises((TypeError, ValueError)):
        call()


def test_numpy_columns_are_accepted():
    lat = np.array([1.0, 1.0, 2.0])
    assert core.number_of_locations_presorted(lat, lat, np.array([3], np.uint64)).to_pylist() == [2]


# ------------------------------------------------- random data: twins, references


def random_data(seed, n=3000, users=60, nulls=True):
    rng = np.random.default_rng(seed)
    user = np.sort(rng.integers(0, users, n))
    ends = np.searchsorted(user, np.arange(users), side="right").astype(np.uint64)
    ends[users // 3] = ends[users // 3 - 1]  # an empty group (monotonic still)
    ends = np.maximum.accumulate(ends)
    loc = rng.integers(0, 12, n)
    lat = (loc * 0.5 - 2.0).astype(float)
    lon = (loc % 5 * 1.25).astype(float)
    lat[loc == 3] = -0.0
    lat[loc == 4] = 0.0
    hours = rng.integers(0, 24, n).astype(float)
    ts = np.cumsum(rng.integers(-2000, 60000, n)).astype(np.int64)
    lat_valid = lon_valid = None
    if nulls:
        lat[rng.random(n) < 0.03] = NAN
        lon[rng.random(n) < 0.02] = INF
        lat_valid = rng.random(n) > 0.03
        lon_valid = rng.random(n) > 0.03
    return dict(lat=lat, lon=lon, hours=hours, ts=ts, ends=ends, lat_valid=lat_valid, lon_valid=lon_valid, n=n,
                rng=rng)


def arrow_f64(values, valid):
    return pa.array(values, pa.float64(), mask=None if valid is None else ~valid)


def shuffled(d):
    """The same groups in the indexed layout: rows shuffled, indices pointing back."""
    perm = d["rng"].permutation(d["n"])  # new row i holds old row perm[i]
    inverse = np.empty_like(perm)
    inverse[perm] = np.arange(d["n"])
    take = lambda v: None if v is None else v[perm]
    return perm, inverse.astype(np.uint64), take


def twin_pairs(d):
    _, indices, take = shuffled(d)
    lat_p = arrow_f64(d["lat"], d["lat_valid"])
    lon_p = arrow_f64(d["lon"], d["lon_valid"])
    lat_i = arrow_f64(take(d["lat"]), take(d["lat_valid"]))
    lon_i = arrow_f64(take(d["lon"]), take(d["lon_valid"]))
    ends, idx = u64(d["ends"]), u64(indices)
    ts_p, ts_i = i64(d["ts"]), i64(take(d["ts"]))
    return [
        (core.recency_rank_presorted(lat_p, lon_p, ends), core.recency_rank_values_indexed(lat_i, lon_i, idx, ends)),
        (core.frequency_rank_presorted(lat_p, lon_p, ends), core.frequency_rank_indexed(lat_i, lon_i, idx, ends)),
        (core.location_frequency_presorted(lat_p, lon_p, ends, True),
         core.location_frequency_values_indexed(lat_i, lon_i, idx, ends, True)),
        (core.waiting_times_presorted(ts_p, ends), core.waiting_times_indexed(ts_i, idx, ends)),
        (core.waiting_times_presorted_flat(ts_p, ends), core.waiting_times_indexed_flat(ts_i, idx, ends)),
    ]


@pytest.mark.parametrize("seed", [1, 2])
def test_indexed_and_presorted_twins_agree(seed):
    for pre, ind in twin_pairs(random_data(seed)):
        pre = [pre] if not isinstance(pre, tuple) else pre
        ind = [ind] if not isinstance(ind, tuple) else ind
        for a, b in zip(pre, ind):
            assert same_floats(pylist(a), pylist(b))


@pytest.mark.parametrize("seed", [3])
def test_indexed_and_presorted_twins_agree_on_clean_data(seed):
    d = random_data(seed, nulls=False)
    _, indices, take = shuffled(d)
    ends, idx = u64(d["ends"]), u64(indices)
    lat_p, lon_p, h_p = f64(d["lat"]), f64(d["lon"]), f64(d["hours"])
    lat_i, lon_i, h_i = f64(take(d["lat"])), f64(take(d["lon"])), f64(take(d["hours"]))
    assert (core.number_of_locations_presorted(lat_p, lon_p, ends).to_pylist()
            == core.number_of_locations_indexed(lat_i, lon_i, idx, ends).to_pylist())
    for start, end in [(22.0, 6.0), (0.0, 6.0), (9.0, 9.0)]:
        pre = cols(core.home_location_presorted(lat_p, lon_p, h_p, ends, start, end))
        ind = cols(core.home_location_indexed(lat_i, lon_i, h_i, idx, ends, start, end))
        assert same_floats(pre[0], ind[0]) and same_floats(pre[1], ind[1])
    assert (core.number_of_visits_presorted(d["n"], ends).tolist()
            == core.number_of_visits_indexed(d["n"], idx, ends).tolist())


def reference_groups(d):
    """Per group, the (lat, lon, hour, ts) of its counted rows, in order."""
    out, prev = [], 0
    for e in d["ends"]:
        rows = []
        for r in range(prev, int(e)):
            ok = (d["lat_valid"] is None or (d["lat_valid"][r] and d["lon_valid"][r]))
            if ok and math.isfinite(d["lat"][r]) and math.isfinite(d["lon"][r]):
                rows.append(r)
        out.append(rows)
        prev = int(e)
    return out


def key(d, r):
    return tuple(bits([d["lat"][r], d["lon"][r]]))


def test_plain_python_references():
    d = random_data(7)
    _, indices, take = shuffled(d)
    lat_i = arrow_f64(take(d["lat"]), take(d["lat_valid"]))
    lon_i = arrow_f64(take(d["lon"]), take(d["lon_valid"]))
    idx, ends = u64(indices), u64(d["ends"])
    groups = reference_groups(d)

    counts = [Counter(key(d, r) for r in rows) for rows in groups]
    assert core.number_of_locations_indexed(lat_i, lon_i, idx, ends).to_pylist() == [len(c) for c in counts]

    def entropy(c, normalize):
        n = sum(c.values())
        h = -sum(v / n * math.log2(v / n) for v in c.values()) if c else 0.0
        return (0.0 if len(c) <= 1 else h / math.log2(len(c))) if normalize else h

    for normalize in (False, True):
        got = core.uncorrelated_entropy_indexed(lat_i, lon_i, idx, ends, normalize).to_pylist()
        assert got == pytest.approx([entropy(c, normalize) for c in counts], rel=1e-12, abs=1e-15)

    want = [[], [], [], []]
    for g, rows in enumerate(groups):
        seen = []
        for r in reversed(rows):
            if key(d, r) not in seen:
                seen.append(key(d, r))
        for j, k in enumerate(seen):
            want[0].append(k[0]), want[1].append(k[1]), want[2].append(j + 1), want[3].append(g)
    got = cols(core.recency_rank_values_indexed(lat_i, lon_i, idx, ends))
    assert [bits(got[0]), bits(got[1]), got[2], got[3]] == want

    want_vals, want_lat = [], []
    for c in counts:
        items = sorted(c.items(), key=lambda kv: (-kv[1], _tot_bits(kv[0][0]), _tot_bits(kv[0][1])))
        want_lat += [k[0] for k, _ in items]
        want_vals += [float(v) for _, v in items]
    got = cols(core.location_frequency_values_indexed(lat_i, lon_i, idx, ends, False))
    assert bits(got[0]) == want_lat and got[2] == want_vals


def _tot_bits(b):
    """Sort key of the IEEE 754 total order, from a value's bit pattern."""
    return (~b & 0xFFFFFFFFFFFFFFFF) if b >> 63 else b | (1 << 63)


def test_home_location_reference():
    d = random_data(11, nulls=False)
    ends = u64(d["ends"])
    got = cols(core.home_location_presorted(f64(d["lat"]), f64(d["lon"]), f64(d["hours"]), ends, 20.0, 7.0))
    prev = 0
    for g, e in enumerate(d["ends"]):
        rows = list(range(prev, int(e)))
        prev = int(e)
        night = [r for r in rows if d["hours"][r] >= 20 or d["hours"][r] < 7]
        c = Counter(key(d, r) for r in (night or rows))
        if not c:
            assert math.isnan(got[0][g]) and math.isnan(got[1][g])
            continue
        best = min(c.items(), key=lambda kv: (-kv[1], _tot_bits(kv[0][0]), _tot_bits(kv[0][1])))[0]
        assert tuple(bits([got[0][g], got[1][g]])) == best


# ------------------------------------------------------------ thread independence

THREAD_SCRIPT = """
import numpy as np, pyarrow as pa, trakelo._core as core
rng = np.random.default_rng(5)
n, users = 200000, 3000
user = np.sort(rng.integers(0, users, n))
ends = pa.array(np.searchsorted(user, np.arange(users), side="right").astype(np.uint64))
perm = rng.permutation(n)
inv = np.empty_like(perm); inv[perm] = np.arange(n)
idx = pa.array(inv.astype(np.uint64))
loc = rng.integers(0, 40, n)
lat = pa.array((loc * 0.37)[perm], mask=(rng.random(n) < 0.01))
lon = pa.array((loc % 7 * 1.1)[perm])
hours = pa.array(rng.random(n)[perm] * 24)
ts = pa.array(np.cumsum(rng.integers(0, 60000, n))[perm].astype(np.int64))
def dump(x):
    if isinstance(x, tuple):
        return [dump(v) for v in x]
    return np.asarray(x).view(np.uint64).tolist() if np.asarray(x).dtype == np.float64 else np.asarray(x).tolist()
result = [
    dump(core.uncorrelated_entropy_indexed(lat, lon, idx, ends, False)),
    dump(core.number_of_locations_indexed(lat, lon, idx, ends)),
    dump(core.recency_rank_values_indexed(lat, lon, idx, ends)),
    dump(core.location_frequency_values_indexed(lat, lon, idx, ends, True)),
    dump(core.home_location_indexed(lat, lon, hours, idx, ends, 22.0, 6.0)),
    dump(core.waiting_times_indexed(ts, idx, ends)),
]
"""


def test_results_do_not_depend_on_thread_count():
    assert run_single_cpu(THREAD_SCRIPT) == run_all_cpus(THREAD_SCRIPT)


def test_sliced_columns_read_from_their_offset():
    d = random_data(13, n=400, users=9)
    lat = arrow_f64(np.r_[7.0, d["lat"]], np.r_[False, d["lat_valid"]])
    lon = arrow_f64(np.r_[7.0, d["lon"]], np.r_[True, d["lon_valid"]])
    hours = f64(np.r_[1.0, d["hours"]])
    ts = pa.array(np.r_[0, d["ts"]], pa.int64(), mask=np.r_[False, d["lat_valid"] == False])  # noqa: E712
    idx, ends = u64(np.arange(d["n"])), u64(d["ends"])
    sl = lambda a: a.slice(1)
    plain = lambda a: pa.concat_arrays([sl(a)])  # a fresh copy without offset
    for fn in (
        lambda la, lo, h, t: core.frequency_rank_indexed(la, lo, idx, ends),
        lambda la, lo, h, t: core.recency_rank_presorted(la, lo, ends),
        lambda la, lo, h, t: core.location_frequency_presorted(la, lo, ends, True),
        lambda la, lo, h, t: core.uncorrelated_entropy_indexed(la, lo, idx, ends, True),
        lambda la, lo, h, t: core.home_location_indexed(la, lo, h, idx, ends, 22.0, 6.0),
        lambda la, lo, h, t: core.waiting_times_indexed(t, idx, ends),
    ):
        a = fn(sl(lat), sl(lon), sl(hours), sl(ts))
        b = fn(plain(lat), plain(lon), plain(hours), plain(ts))
        a = a if isinstance(a, tuple) else (a,)
        b = b if isinstance(b, tuple) else (b,)
        for x, y in zip(a, b):
            assert same_floats(pylist(x), pylist(y))


def test_large_columns_match_numpy():
    # Buffers of several MiB take the huge-page path of the copies and outputs.
    n = 600_000
    rng = np.random.default_rng(17)
    ts = np.cumsum(rng.integers(-5000, 90000, n)).astype(np.int64)
    ends = np.array([n // 3, n // 3, n], np.uint64)
    want = np.concatenate([np.diff(ts[: n // 3] / 1000.0), np.diff(ts[n // 3:] / 1000.0)])
    perm = rng.permutation(n)
    inverse = np.empty_like(perm)
    inverse[perm] = np.arange(n)
    starts, stops, values = core.waiting_times_indexed(pa.array(ts[perm]), u64(inverse.astype(np.uint64)), u64(ends))
    assert starts.tolist() == [0, n // 3 - 1, n // 3 - 1] and stops.tolist() == [n // 3 - 1, n // 3 - 1, n - 2]
    assert np.array_equal(values.to_numpy(), want)
    assert np.array_equal(core.waiting_times_presorted_flat(pa.array(ts), u64(ends)).to_numpy(), want)
    lat = np.round(rng.random(n) * 10, 1)
    counts = core.number_of_visits_indexed(n, u64(inverse.astype(np.uint64)), u64(ends), np.isfinite(lat))
    assert counts.tolist() == [n // 3, 0, n - n // 3]
    ranks = core.frequency_rank_indexed(pa.array(lat[perm]), pa.array(lat[perm]), u64(inverse.astype(np.uint64)),
                                        u64(ends))
    assert pylist(ranks[2]) == list(range(1, 102)) * 2
