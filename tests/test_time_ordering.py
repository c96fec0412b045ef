"""Per-user time ordering, index builders, run finders and timestamp checks."""

import numpy as np
import pyarrow as pa
import pytest

import trakelo._core as core
from conftest import SANITIZED, run_all_cpus, run_single_cpu

I64_MIN = -(2**63)


def order(uids, ts, num_groups=None, unit="ms", tz=None):
    t = ts if isinstance(ts, pa.Array) else pa.array(ts, pa.timestamp(unit, tz))
    u = None if uids is None else pa.array(uids, pa.uint32())
    idx, ends = core.time_ordered_user_indices(u, t, num_groups)
    return idx.to_pylist(), ends.to_pylist()


def reference(uids, ts):
    """Grouped by code, nulls first, then by (timestamp, row)."""
    n = len(ts)
    key = lambda i: (uids[i] if uids is not None else 0, ts[i] is not None and ts[i] != I64_MIN, ts[i] or 0, i)
    rows = sorted(range(n), key=lambda i: (key(i)[0], key(i)[1], key(i)[2] if key(i)[1] else 0, i))
    codes = sorted(set(uids)) if uids is not None else ([0] if n else [])
    ends, acc = [], 0
    for c in codes:
        acc += sum(1 for u in (uids if uids is not None else [0] * n) if u == c)
        ends.append(acc)
    return rows, ends


@pytest.mark.parametrize(
    "uids, ts, num_groups, expected",
    [
        (None, [], None, ([], [])),
        (None, [42], None, ([0], [1])),
        ([], [1, 2, 3], 0, "uid codes and timestamps must have the same length (got 0 and 3)"),
        ([], [], 0, ([], [])),
        ([2, 0, 2, 0], [5, 5, 5, 5], 5, ([1, 3, 0, 2], [2, 4])),
        ([0, 0, 0], [None, None, None], 1, ([0, 1, 2], [3])),
        ([0, 0, 0, 0], [3, None, 1, None], 1, ([1, 3, 2, 0], [4])),
        ([0, 0, 0], [3, I64_MIN, 1], 1, ([1, 2, 0], [3])),
        ([1, 0], [1, 2], 2**40, ([1, 0], [1, 2])),
    ],
)
def test_time_ordered_user_indices_cases(uids, ts, num_groups, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError) as info:
            order(uids, ts, num_groups)
        assert str(info.value) == expected
    else:
        assert order(uids, ts, num_groups) == expected


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: order([0, 1], [1, 2], None), ValueError, "num_groups is required when uids are provided"),
        (lambda: order([], [], None), ValueError, "num_groups is required when uids are provided"),
        (lambda: order([0, 2], [1, 2], 2), ValueError, "uid code must be less than num_groups"),
        (lambda: order([0, 1], [1, 2], 0), ValueError, "num_groups must be greater than zero when uid codes are not empty"),
        (lambda: order([0, 1], [1, 2, 3], 2), ValueError, "uid codes and timestamps must have the same length (got 2 and 3)"),
        (lambda: core.time_ordered_user_indices(None, pa.array([1, 2])), ValueError, "expected timestamp Arrow array for timestamps"),
        (lambda: core.time_ordered_user_indices(None, np.array([1, 2])), ValueError, "expected Arrow array for timestamps"),
        (lambda: core.time_ordered_user_indices(pa.array([0], pa.int64()), pa.array([1], pa.timestamp("s")), 1), ValueError, "expected uint32 Arrow array for uids"),
        (lambda: core.time_ordered_user_indices(pa.array([None], pa.uint32()), pa.array([1], pa.timestamp("s")), 1), ValueError, "Arrow array for uids must not contain nulls"),
        (lambda: core.time_ordered_user_indices(None, pa.array([1], pa.timestamp("s")), -1), OverflowError, None),
        (lambda: core.time_ordered_user_indices(None, pa.array([1], pa.timestamp("s")), "x"), TypeError, "argument 'num_groups': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_time_ordered_user_indices_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("n", [1, 2, 3, 24, 25, 1000, 70000])
@pytest.mark.parametrize("groups", [1, 3, 97])
def test_matches_reference_on_random_data(n, groups):
    rng = np.random.default_rng(n * 31 + groups)
    uids = rng.integers(0, groups, n).tolist()
    ts = [None if rng.random() < 0.05 else int(v) for v in rng.integers(0, 50, n)]
    assert order(uids, ts, groups) == reference(uids, ts)


@pytest.mark.parametrize(
    "ts",
    [
        [-(2**63) + 1, 2**63 - 1, 0, -5],  # span too wide for a packed key
        [I64_MIN, 2**63 - 1, -(2**63) + 1],  # with a null and the widest span
    ],
)
def test_wide_spans_order_exactly(ts):
    uids = [0] * len(ts)
    assert order(uids, ts, 1) == reference(uids, ts)
    assert order(None, ts) == reference(None, ts)


def test_units_and_time_zones_do_not_change_the_order():
    rng = np.random.default_rng(3)
    secs = rng.integers(0, 10**6, 5000)
    uids = rng.integers(0, 40, 5000).tolist()
    base = order(uids, secs.tolist(), 40, unit="s")
    assert order(uids, (secs * 10**9).tolist(), 40, unit="ns") == base
    assert order(uids, (secs * 1000).tolist(), 40, unit="ms", tz="Europe/Rome") == base


def test_large_groups_and_one_group():
    rng = np.random.default_rng(5)
    n = 200_000
    ts = rng.integers(0, 1000, n)
    uids = rng.integers(0, 2, n)
    idx, ends = order(uids.tolist(), ts.tolist(), 2)
    expected = np.lexsort((np.arange(n), ts, uids))
    assert idx == expected.tolist() and ends == [int((uids == 0).sum()), n]
    idx1, ends1 = order(None, ts.tolist())
    assert idx1 == np.lexsort((np.arange(n), ts)).tolist() and ends1 == [n]


def test_thread_count_does_not_change_results():
    code = """
import numpy as np, pyarrow as pa, trakelo._core as core
rng = np.random.default_rng(11)
n = 300_000
uids = pa.array(rng.integers(0, 5000, n).astype(np.uint32))
ts = pa.array(rng.integers(0, 10**12, n), pa.timestamp("ns"))
wide = pa.array(np.concatenate([[-(2**63) + 1, 2**63 - 1], rng.integers(0, 9, n - 2)]), pa.timestamp("ns"))
a = core.time_ordered_user_indices(uids, ts, 5000)
b = core.time_ordered_user_indices(uids, wide, 5000)
c = core.time_ordered_user_indices(None, ts)
import hashlib
result = [hashlib.sha1(np.asarray(x).tobytes()).hexdigest() for r in (a, b, c) for x in r]
"""
    assert run_single_cpu(code) == run_all_cpus(code)


# ------------------------------------------------------------- index builders


@pytest.mark.parametrize(
    "uids, num_groups, expected",
    [
        ([], 0, ([], [])),
        ([1, 1, 0], 3, ([2, 0, 1], [1, 3])),
        ([3, 1, 3, 1, 0], 2**50, ([4, 1, 3, 0, 2], [1, 3, 5])),
        ([1, 2], 2, "uid code must be less than num_groups"),
        ([1], 0, "num_groups must be greater than zero when uid codes are not empty"),
    ],
)
def test_indexed_user_indices(uids, num_groups, expected):
    call = lambda: core.indexed_user_indices(pa.array(uids, pa.uint32()), num_groups)
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=f"^{expected}$"):
            call()
    else:
        idx, ends = call()
        assert (idx.to_pylist(), ends.to_pylist()) == expected


@pytest.mark.parametrize("length, expected", [(0, ([], [])), (3, ([0, 1, 2], [3]))])
def test_single_user_indices(length, expected):
    idx, ends = core.single_user_indices(length)
    assert (idx.to_pylist(), ends.to_pylist()) == expected


def test_single_user_indices_too_large_is_memory_error():
    with pytest.raises(MemoryError):
        core.single_user_indices(2**62)


@pytest.mark.parametrize(
    "values, expected",
    [
        ([5, 5, 7, 5], ([0, 2, 3], [2, 3, 4])),
        ([], ([], [])),
        ([9], ([0], [1])),
    ],
)
def test_presorted_user_starts_ends(values, expected):
    s, e = core.presorted_user_starts_ends(pa.array(values, pa.uint32()))
    assert (s.to_pylist(), e.to_pylist()) == expected


@pytest.mark.parametrize(
    "arr",
    [
        pa.array([1.0, 1.0]),
        pa.array([True, False]),
        pa.array(["a", "a"]),
        pa.array(["a", "a"]).dictionary_encode(),
        pa.array([1, None], pa.int64()),
        pa.array([1, 2], pa.float32()),
    ],
)
def test_value_run_boundaries_declines(arr):
    assert core.value_run_boundaries(arr) is None


@pytest.mark.parametrize(
    "arr",
    [
        pa.array([3, 3, 1, 1, 1, 3], pa.int64()),
        pa.array([3, 3, 1, 1, 1, 3], pa.int8()),
        pa.array([3, 3, 1, 1, 1, 3], pa.uint16()),
        pa.array([3, 3, 1, 1, 1, 3], pa.date32()),
        pa.array([3, 3, 1, 1, 1, 3], pa.timestamp("us", "UTC")),
        pa.array([3, 3, 1, 1, 1, 3, None], pa.int64()).slice(0, 6),
    ],
)
def test_value_run_boundaries_scans(arr):
    s, e = core.value_run_boundaries(arr)
    assert s.to_pylist() == [0, 2, 5] and e.to_pylist() == [2, 5, 6]


def test_value_run_boundaries_large_column_crosses_chunks():
    v = np.repeat(np.arange(1000, dtype=np.int32), 300)
    s, e = core.value_run_boundaries(pa.array(v))
    assert s.to_pylist() == list(range(0, 300000, 300)) and e.to_pylist() == list(range(300, 300001, 300))


# ------------------------------------------------------------ timestamp checks


def ts_array(values, unit="ms"):
    return pa.array(values, pa.timestamp(unit))


@pytest.mark.parametrize(
    "values, expected",
    [
        ([], True),
        ([5], True),
        ([None, 1, 2], True),
        ([1, None], False),
        ([1, 1, 2], True),
        ([2, 1], False),
        (list(range(32767)), True),
        (list(range(32768)), True),
        (list(range(32767)) + [0], False),
        (list(range(100000)) + [5] + list(range(200000, 300000)), False),
    ],
)
def test_validate_timestamps_sorted(values, expected):
    assert core.validate_timestamps_sorted(ts_array(values)) is expected


@pytest.mark.parametrize(
    "values, ends, expected",
    [
        ([1, 2], [], True),
        ([1, 2], [3], False),
        ([1, 3, 2], [1, 3], False),
        ([1, 3, 2], [2, 3], True),
        ([5, 1], [1, 2], True),
        ([1, 2, 0, 5], [2, 1, 4], False),
        ([1, 0], [1], True),
    ],
)
def test_validate_timestamps_within_ends(values, ends, expected):
    got = core.validate_timestamps_within_ends(ts_array(values), pa.array(ends, pa.uint64()))
    assert got is expected


def test_validate_timestamps_within_ends_errors():
    with pytest.raises(ValueError, match="^expected uint64 Arrow array for ends$"):
        core.validate_timestamps_within_ends(ts_array([1]), pa.array([1], pa.int64()))
    with pytest.raises(ValueError, match="^expected timestamp Arrow array for timestamps$"):
        core.validate_timestamps_within_ends(pa.array([1]), pa.array([1], pa.uint64()))


@pytest.mark.parametrize(
    "lat, lon, expected",
    [
        ([], [], True),
        ([1.0, 2.0], [3.0], True),
        ([1.0, float("nan")], [1.0, 2.0], False),
        ([1.0, 2.0], [float("inf"), 2.0], False),
        ([1.0, None], [1.0, 2.0], False),
    ],
)
def test_coordinates_all_finite(lat, lon, expected):
    assert core.coordinates_all_finite(pa.array(lat, pa.float64()), pa.array(lon, pa.float64())) is expected


def test_coordinates_all_finite_large():
    v = np.zeros(100000)
    assert core.coordinates_all_finite(pa.array(v), pa.array(v)) is True
    v[99999] = np.inf
    assert core.coordinates_all_finite(pa.array(np.zeros(10)), pa.array(v)) is False


LARGE_CODES = """
import resource
import numpy as np, pyarrow as pa, trakelo._core as core
sanitized = {sanitized}
rng = np.random.default_rng(4)
n = 50_000
small = rng.integers(0, 300, n).astype(np.uint32)
ts = pa.array(rng.integers(0, 10**6, n), pa.timestamp("ms"))
core.indexed_user_indices(pa.array(small[:100]), 300)  # start the pool
if not sanitized:
    # Four bytes of input must not cost gigabytes.
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + 2_000_000_000, resource.RLIM_INFINITY))
result = []
for big in [{big}]:
    # The largest code far above the rows: the same groups in the same order.
    codes = small.copy()
    codes[::7] = big - small[::7] % 3
    remap = {{c: i for i, c in enumerate(np.unique(codes).tolist())}}
    dense = np.array([remap[c] for c in codes.tolist()], np.uint32)
    for call in (lambda c: core.indexed_user_indices(pa.array(c), 2**32),
                 lambda c: core.time_ordered_user_indices(pa.array(c), ts, 2**32)):
        got = [a.to_pylist() for a in call(codes)]
        want = [a.to_pylist() for a in call(dense)]
        result.append(got == want and len(got[1]) == len(remap))
"""


@pytest.mark.parametrize("big", [2**32 - 1, 2**27])
def test_large_codes_do_not_size_tables(big):
    assert run_all_cpus(LARGE_CODES.format(sanitized=SANITIZED, big=big)) == [True, True]
