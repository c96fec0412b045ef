import numpy as np
import pyarrow as pa
import pytest

from conftest import SANITIZED, run_all_cpus, run_single_cpu
from columns import i64, u64

P = 300_000
MIN = 60_000
H = 3_600_000
DAY = 24 * H
MISSING = -2**63
I64_MAX = 2**63 - 1


def expand(core, starts, ends_ms, idx, ends):
    users, slices, rows = core.expand_5min_trajectory_batch_indexed(i64(starts), i64(ends_ms), u64(idx), u64(ends))
    assert isinstance(users, np.ndarray) and users.dtype == np.uint64
    assert isinstance(rows, np.ndarray) and rows.dtype == np.uint64
    return list(zip(users.tolist(), slices.to_pylist(), rows.tolist()))


def impute(core, starts, ends_ms, codes, idx, ends):
    out = core.expand_5min_trajectory_with_imputation_batch_indexed(i64(starts), i64(ends_ms),
                                                                    pa.array(codes, pa.uint32()), u64(idx), u64(ends))
    assert isinstance(out[0], np.ndarray) and out[0].dtype == np.uint64
    assert [a.type for a in out[1:]] == [pa.int64(), pa.uint32(), pa.uint32()]
    return list(zip(out[0].tolist(), *(a.to_pylist() for a in out[1:])))


# ---- reference (one instant at a time) ---------------------------------------

def ref_user(starts, ends_ms, rows):
    out, seen = [], set()
    for i in rows:
        s, e = starts[i], ends_ms[i]
        if s == MISSING or e == MISSING:
            continue
        f = -(-s // P) * P
        last = (e // P) * P
        t = f
        while t <= last:
            if t not in seen:
                seen.add(t)
                out.append((t, i))
            t += P
    return out


def window(t):
    h = (t // H) % 24
    return 0 if 2 <= h <= 5 else 1 if h == 10 else 2 if 14 <= h <= 16 else None


def ref_impute_user(starts, ends_ms, codes, rows):
    obs = sorted((t, codes[i]) for t, i in ref_user(starts, ends_ms, rows))
    if not obs:
        return []
    tallies = [{}, {}, {}]
    for t, c in obs:
        w = window(t)
        if w is not None:
            tally = tallies[w]
            if c not in tally:
                tally[c] = [0, sum(v[0] for v in tally.values())]
            tally[c][0] += 1
    anchors = [min(tl, key=lambda c: (-tl[c][0], tl[c][1])) if tl else None for tl in tallies]
    observed = dict(obs)
    runs, seen, cur = [], set(), None
    for t in range(obs[0][0], obs[-1][0] + 1, P):
        if t in observed:
            c = observed[t]
        else:
            w = window(t)
            if w is None or anchors[w] is None:
                continue
            c = anchors[w]
        flag = c in seen
        seen.add(c)
        if cur and cur[1] == c and cur[3] == flag:
            cur[2] += 1
        else:
            if cur:
                runs.append(tuple(cur[:3]))
            cur = [t, c, 1, flag]
    runs.append(tuple(cur[:3]))
    return runs


# ---- expansion ----------------------------------------------------------------

@pytest.mark.parametrize("start, end, slices", [
    (600000, 600000, [600000]),
    (120000, 240000, []),
    (0, 900000, [0, 300000, 600000, 900000]),
    (-1, 299999, [0]),
    (-300000, -1, [-300000]),
    (10, 5, []),
    (MISSING, 600000, []),
    (0, MISSING, []),
    # Near the int64 limits: no overflow, and no slice beyond the range.
    (I64_MAX - 1000, I64_MAX, []),
    (I64_MAX // P * P, I64_MAX, [I64_MAX // P * P]),
    (I64_MAX // P * P - P, I64_MAX, [I64_MAX // P * P - P, I64_MAX // P * P]),
    (MISSING + 1, MISSING + 2, []),
    (MISSING + 1, MISSING + P + 5, [-(-(MISSING + 1) // P) * P]),
])
def test_slices_of_one_row(core, start, end, slices):
    assert [s for _, s, _ in expand(core, [start], [end], [0], [1])] == slices


def test_expand_examples(core):
    ten = 10 * H
    starts = [ten, ten + 10 * MIN, ten, 0, MISSING]
    ends_ms = [ten + 20 * MIN, ten + 30 * MIN, ten + 20 * MIN, 0, 5]
    # User 0: overlapping rows, first row wins; user 1: row 2 twice (second adds nothing);
    # user 2: empty; user 3: row 3 and a missing-time row; user 4: row 0 again (own set).
    got = expand(core, starts, ends_ms, [0, 1, 2, 2, 4, 3, 0], [2, 4, 4, 6, 7])
    first = [(0, ten + k * 5 * MIN, 0) for k in range(5)] + [(0, ten + 25 * MIN, 1), (0, ten + 30 * MIN, 1)]
    assert got[:7] == first
    assert got[7:12] == [(1, ten + k * 5 * MIN, 2) for k in range(5)]
    assert got[12:] == [(3, 0, 3)] + [(4, ten + k * 5 * MIN, 0) for k in range(5)]
    # Index order, not time order.
    got = expand(core, [P * 10, 0], [P * 10, 0], [0, 1], [2])
    assert [s for _, s, _ in got] == [P * 10, 0]
    assert expand(core, [0], [0], [], []) == []


def test_expand_against_reference(core):
    rng = np.random.default_rng(1)
    n = 400
    starts = rng.integers(-5 * DAY, 5 * DAY, n)
    ends_ms = starts + rng.integers(-H, 3 * H, n)
    starts[rng.integers(0, n, 10)] = MISSING
    idx = rng.integers(0, n, 600)
    ends = np.sort(rng.integers(0, 600, 30))
    got = expand(core, starts.tolist(), ends_ms.tolist(), idx.tolist(), ends.tolist())
    want, b = [], 0
    for g, e in enumerate(ends.tolist()):
        want += [(g, t, i) for t, i in ref_user(starts.tolist(), ends_ms.tolist(), idx[b:e].tolist())]
        b = e
    assert got == want


def test_expand_huge_output_is_memory_error(core):
    with pytest.raises(MemoryError):
        expand(core, [-4 * 10**18], [4 * 10**18], [0], [1])


@pytest.mark.skipif(SANITIZED, reason="the sanitizer allocator aborts instead of failing an allocation")
def test_expand_output_of_all_users_too_large_is_memory_error(core):
    # Each user's 10^8 instants would fit on their own; the 10^12 of all users
    # together cannot, and are refused before any user is expanded.
    users = 10_000
    with pytest.raises(MemoryError):
        expand(core, [0] * users, [10**8 * P] * users, list(range(users)), list(range(1, users + 1)))


@pytest.mark.parametrize("args, message", [
    (([0.0], [0], [0], [1]), "expected int64 Arrow array for start_timestamps_ms"),
    (([0], pa.array([None], pa.int64()), [0], [1]), "Arrow array for end_timestamps_ms must not contain nulls"),
    (([0], [0, 1], [0], [1]), "start_timestamps_ms and end_timestamps_ms must have the same length"),
    (([0], [0], pa.array([0], pa.int64()), [1]), "expected uint64 Arrow index array"),
    (([0], [0], [0], pa.array([None], pa.uint64())), "Arrow index arrays must not contain nulls"),
    (([0], [0], [0], [2]), "range end must be within index array bounds"),
    (([0, 0], [0, 0], [0, 1], [2, 1]), "range ends must be monotonically non-decreasing"),
    (([0], [0], [1], [1]), "index must be within coordinate array bounds"),
])
def test_expand_bad_inputs(core, args, message):
    conv = [i64, i64, u64, u64]
    arrays = [a if isinstance(a, pa.Array) else (pa.array(a) if isinstance(a[0], float) else c(a))
              for a, c in zip(args, conv)]
    with pytest.raises(ValueError, match=message):
        core.expand_5min_trajectory_batch_indexed(*arrays)


def test_expand_thread_count_independence():
    code = """
import numpy as np, pyarrow as pa, trakelo._core as c
rng = np.random.default_rng(4)
n = 40000
s = rng.integers(0, 30 * 86400000, n)
e = s + rng.integers(-3600000, 4 * 3600000, n)
ends = np.append(np.sort(rng.integers(0, n, 499)), n).astype(np.uint64)
idx = rng.permutation(n).astype(np.uint64)
u, t, r = c.expand_5min_trajectory_batch_indexed(pa.array(s), pa.array(e), pa.array(idx), pa.array(ends))
result = [u.tolist()[::7], t.to_pylist()[::7], r.tolist()[::7], len(u)]
"""
    assert run_single_cpu(code) == run_all_cpus(code)


# ---- imputation ----------------------------------------------------------------

def test_impute_examples(core):
    # One staypoint 00:00-00:20 of code 7.
    assert impute(core, [0], [20 * MIN], [7], [0], [1]) == [(0, 0, 7, 1), (0, 5 * MIN, 7, 4)]
    # Nothing tallied in any window: 01:15 to 05:55 are skipped.
    got = impute(core, [H, 6 * H], [H + 10 * MIN, 6 * H + 5 * MIN], [7, 9], [0, 1], [2])
    assert got == [(0, H, 7, 1), (0, H + 5 * MIN, 7, 2), (0, 6 * H, 9, 1), (0, 6 * H + 5 * MIN, 9, 1)]
    # Two zero-length staypoints of code 4 at 03:00 on days 0 and 1.
    got = impute(core, [3 * H, DAY + 3 * H], [3 * H, DAY + 3 * H], [4, 4], [0, 1], [2])
    assert got == [(0, 3 * H, 4, 1), (0, 3 * H + 5 * MIN, 4, 48)]
    # Missing-time rows only: no records; the other user is unaffected. Empty ends: four empty arrays.
    got = impute(core, [MISSING, 0], [0, 0], [1, 2], [0, 1], [1, 2])
    assert got == [(1, 0, 2, 1)]
    assert impute(core, [0], [0], [1], [], []) == []


def test_impute_anchor_ties_and_negative_hours(core):
    # Window 1 (hour 10): codes 6 (10:00) and 5 (10:30) once each; the tie goes to 6,
    # first in time though listed second. Its run continues across skipped instants.
    starts = [10 * H, 10 * H + 30 * MIN, DAY + 12 * H]
    got = impute(core, starts, starts, [6, 5, 8], [1, 0, 2], [3])
    assert got == [(0, 10 * H, 6, 1), (0, 10 * H + 5 * MIN, 6, 5), (0, 10 * H + 30 * MIN, 5, 1),
                   (0, 10 * H + 35 * MIN, 6, 17), (0, DAY + 12 * H, 8, 1)]
    assert got == impute_ref([(starts, starts, [6, 5, 8], [1, 0, 2])])[0]
    # The hour of -300000 ms is 23 (no window): the gap before 00:00 stays empty.
    got = impute(core, [-P, P], [-P, P], [3, 3], [0, 1], [2])
    assert got == [(0, -P, 3, 1), (0, P, 3, 1)]


def impute_ref(users):
    out = []
    for g, (s, e, c, rows) in enumerate(users):
        out.append([(g,) + r for r in ref_impute_user(s, e, c, rows)])
    return out


def test_impute_against_reference(core):
    rng = np.random.default_rng(2)
    n = 300
    starts = rng.integers(-3 * DAY, 6 * DAY, n)
    ends_ms = starts + rng.integers(-H, 2 * H, n)
    starts[rng.integers(0, n, 5)] = MISSING
    codes = rng.integers(0, 4, n).astype(np.uint32)
    idx = rng.integers(0, n, 400)
    ends = np.sort(rng.integers(0, 400, 25))
    got = impute(core, starts.tolist(), ends_ms.tolist(), codes.tolist(), idx.tolist(), ends.tolist())
    want, b = [], 0
    for g, e in enumerate(ends.tolist()):
        want += [(g,) + r for r in ref_impute_user(starts.tolist(), ends_ms.tolist(), codes.tolist(),
                                                  idx[b:e].tolist())]
        b = e
    assert got == want


def test_impute_long_gaps(core):
    # Sixty years between two observations of one anchor code: one long run.
    days = 60 * 365
    got = impute(core, [3 * H, days * DAY + 3 * H], [3 * H, days * DAY + 3 * H], [4, 4], [0, 1], [2])
    assert got == [(0, 3 * H, 4, 1), (0, 3 * H + P, 4, 35 + 48 * (days - 1) + 13)]
    # Two anchors alternate: one run per window per day.
    starts = [3 * H, 15 * H, 20 * DAY + 3 * H]
    got = impute(core, starts, starts, [4, 9, 4], [0, 1, 2], [3])
    assert got == impute_ref([(starts, starts, [4, 9, 4], [0, 1, 2])])[0]
    # A run longer than a uint32 can count is split, never wrapped.
    days = 100_000_000
    got = impute(core, [3 * H, days * DAY + 3 * H], [3 * H, days * DAY + 3 * H], [4, 4], [0, 1], [2])
    lengths = [r[3] for r in got]
    assert lengths[:2] == [1, 2**32 - 1] and sum(lengths) == 1 + 35 + 48 * (days - 1) + 13
    # The continuation starts at the next emitted instant: 35 on day 0, then 48 a day.
    d, w = divmod(2**32 - 1 - 35, 48)
    assert [r[1] for r in got] == [3 * H, 3 * H + P, (d + 1) * DAY + 2 * H + w * P]


def test_impute_huge_output_is_memory_error(core):
    # Two alternating anchors over ~290 million years: two records a day.
    day0 = -(2**62) // DAY * DAY
    starts = [day0 + 3 * H, day0 + 15 * H, 2**62 // DAY * DAY + 3 * H]
    with pytest.raises(MemoryError):
        impute(core, starts, starts, [4, 9, 4], [0, 1, 2], [3])


# Users whose outputs each fit but together exceed the machine's memory are
# refused after counting, before any of it is made.
OUTPUT_BEYOND_MEMORY = """
import os, resource
import numpy as np, pyarrow as pa, trakelo._core as c
sanitized, imputation = {sanitized}, {imputation}
P, H, DAY = 300_000, 3_600_000, 86_400_000
memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
if imputation:
    # Two alternating anchors over 31,700 years: two records a day.
    days = 31_700 * 365
    users = int(2 * memory // (2 * days * 40)) + 2
    starts = np.array([3 * H, 15 * H, days * DAY + 3 * H] * users, np.int64)
    codes = np.array([4, 9, 4] * users, np.uint32)
    args = [pa.array(starts), pa.array(starts), pa.array(codes)]
    per_user = 3
else:
    instants = memory // 8 // 40
    users = 20
    starts = np.zeros(users, np.int64)
    args = [pa.array(starts), pa.array(starts + instants * P)]
    per_user = 1
idx = pa.array(np.arange(users * per_user, dtype=np.uint64))
ends = pa.array(np.arange(1, users + 1, dtype=np.uint64) * per_user)
call = c.expand_5min_trajectory_with_imputation_batch_indexed if imputation else c.expand_5min_trajectory_batch_indexed
call(pa.array([0], pa.int64()), pa.array([0], pa.int64()), *([pa.array([1], pa.uint32())] if imputation else []),
     pa.array([0], pa.uint64()), pa.array([1], pa.uint64()))  # start the pool
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
if not sanitized:
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + 2_000_000_000, resource.RLIM_INFINITY))
try:
    call(*args, idx, ends)
    result = ["no error"]
except MemoryError:
    result = ["MemoryError"]
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
result.append(sanitized or grown < 200_000_000)
"""


@pytest.mark.parametrize("imputation", [False, True])
def test_output_beyond_memory_is_refused_before_writing(imputation):
    assert run_all_cpus(OUTPUT_BEYOND_MEMORY.format(sanitized=SANITIZED, imputation=imputation)) == ["MemoryError", True]


def test_impute_counts_long_alternating_gaps(core):
    # Whole days of alternating anchors are counted in one step; the records
    # must still match the instant-by-instant reference.
    rng = np.random.default_rng(11)
    for _ in range(6):
        days = rng.integers(0, 12, 4).cumsum()
        starts = [int(d) * DAY + int(h) * H + int(m) * 5 * MIN for d, h, m in
                  zip(np.repeat(days, 2), rng.choice([3, 10, 15, 20], 8), rng.integers(0, 12, 8))]
        starts.sort()
        codes = rng.integers(0, 3, 8).tolist()
        rows = list(range(8))
        got = impute(core, starts, starts, codes, rows, [8])
        assert got == impute_ref([(starts, starts, codes, rows)])[0]


@pytest.mark.parametrize("args, message", [
    (([0], [0], pa.array([0], pa.int32()), [0], [1]), "expected uint32 Arrow array for location_codes"),
    (([0], [0], pa.array([None], pa.uint32()), [0], [1]), "Arrow array for location_codes must not contain nulls"),
    (([0], [0, 1], pa.array([0], pa.uint32()), [0], [1]),
     "start_timestamps_ms and end_timestamps_ms must have the same length"),
    (([0], [0], pa.array([0, 1], pa.uint32()), [0], [1]),
     "location_codes must have the same length as start_timestamps_ms"),
    (([0], [0], pa.array([0], pa.uint32()), [0], [2]), "range end must be within index array bounds"),
    (([0], [0], pa.array([0], pa.uint32()), [5], [1]), "index must be within coordinate array bounds"),
])
def test_impute_bad_inputs(core, args, message):
    s, e, c, i, g = args
    with pytest.raises(ValueError, match=message):
        core.expand_5min_trajectory_with_imputation_batch_indexed(i64(s), i64(e), c, u64(i), u64(g))


def test_impute_thread_count_independence():
    code = """
import numpy as np, pyarrow as pa, trakelo._core as c
rng = np.random.default_rng(5)
n = 20000
s = rng.integers(0, 60 * 86400000, n)
e = s + rng.integers(0, 5 * 3600000, n)
codes = rng.integers(0, 6, n).astype(np.uint32)
ends = np.append(np.sort(rng.integers(0, n, 299)), n).astype(np.uint64)
idx = np.arange(n, dtype=np.uint64)
out = c.expand_5min_trajectory_with_imputation_batch_indexed(pa.array(s), pa.array(e), pa.array(codes),
                                                            pa.array(idx), pa.array(ends))
result = [out[0].tolist()] + [a.to_pylist() for a in out[1:]]
"""
    assert run_single_cpu(code) == run_all_cpus(code)
