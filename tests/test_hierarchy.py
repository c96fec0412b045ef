"""Activity hierarchy and event matching: trips from timelines, tours from
trips, tripleg lengths and the nearest event within a time window."""

import math

import numpy as np
import pyarrow as pa
import pytest

from conftest import run_all_cpus, run_single_cpu
from columns import f64, i64, u32

MISSING = -(2**63)
SP, TL, OTHER = 0, 1, 7


def listed(result):
    return [np.asarray(r).tolist() for r in result]


# ---- trips ------------------------------------------------------------------


def timeline(rows):
    """rows: (uid, kind, activity, staypoint id, tripleg id, start, end)."""
    cols = list(zip(*rows)) if rows else [[]] * 7
    return (
        u32(cols[0]),
        pa.array(cols[1], pa.uint8()),
        pa.array(cols[2], pa.bool_()),
        i64(cols[3]),
        i64(cols[4]),
        i64(cols[5]),
        i64(cols[6]),
    )


def sp(uid, sid, act=True):
    return (uid, SP, act, sid, 0, 0, 0)


def tl(uid, tid, start, end):
    return (uid, TL, False, 0, tid, start, end)


def trips_reference(rows):
    """Trips keyed by (run, activity ordinal), in the order they are opened."""
    trips, order = {}, []
    run, ordinal, prev_act = -1, 0, MISSING
    for i, (uid, kind, act, sid, tid, s, e) in enumerate(rows):
        if i == 0 or uid != rows[i - 1][0]:
            run, ordinal, prev_act = run + 1, 0, MISSING
        if kind == SP and act:
            ordinal += 1
            prev_act = sid
            continue
        if kind != TL:
            continue
        key = (run, ordinal)
        if key not in trips:
            nxt = MISSING
            for j in range(i + 1, len(rows)):
                if rows[j][0] != uid:
                    break
                if rows[j][1] == SP and rows[j][2]:
                    nxt = rows[j][3]
                    break
            trips[key] = [uid, s, e, prev_act, nxt, []]
            order.append(key)
        t = trips[key]
        t[1], t[2] = min(t[1], s), max(t[2], e)
        t[5].append(tid)
    out = [[], [], [], [], [], [0], []]
    for key in order:
        uid, s, e, o, d, ids = trips[key]
        for col, v in zip(out, (uid, s, e, o, d)):
            col.append(v)
        out[6].extend(ids)
        out[5].append(len(out[6]))
    return out


TRIP_CASES = {
    "empty": ([], [[], [], [], [], [], [0], []]),
    "no triplegs": ([sp(1, 10), sp(1, 11, False)], [[], [], [], [], [], [0], []]),
    "before first and after last activity": (
        [tl(1, 100, 5, 6), sp(1, 10), tl(1, 101, 7, 8), sp(1, 20), tl(1, 102, 9, 10)],
        [[1, 1, 1], [5, 7, 9], [6, 8, 10], [MISSING, 10, 20], [10, 20, MISSING], [0, 1, 2, 3], [100, 101, 102]],
    ),
    "non-activity staypoint and other kinds inside a trip": (
        [sp(1, 10), tl(1, 100, 20, 25), sp(1, 11, False), (1, OTHER, True, 99, 555, 0, 99), tl(1, 101, 15, 30),
         sp(1, 12)],
        [[1], [15], [30], [10], [12], [0, 2], [100, 101]],
    ),
    "adjacent activities give no trip": (
        [sp(1, 10), sp(1, 11), tl(1, 100, 1, 2), sp(1, 12)],
        [[1], [1], [2], [11], [12], [0, 1], [100]],
    ),
    "two runs of one user stay apart": (
        [tl(1, 100, 1, 2), sp(1, 10), tl(2, 200, 3, 4), tl(1, 101, 5, 6), sp(1, 11)],
        [[1, 2, 1], [1, 3, 5], [2, 4, 6], [MISSING, MISSING, MISSING], [10, MISSING, 11], [0, 1, 2, 3],
         [100, 200, 101]],
    ),
    "user change ends the previous activity": (
        [sp(1, 10), tl(2, 200, 3, 4), sp(2, 20)],
        [[2], [3], [4], [MISSING], [20], [0, 1], [200]],
    ),
}


@pytest.mark.parametrize("rows, want", TRIP_CASES.values(), ids=TRIP_CASES.keys())
def test_trips_worked_examples(core, rows, want):
    got = listed(core.trips_from_timeline(*timeline(rows)))
    assert got == want
    assert got == trips_reference(rows)


def test_trips_result_types(core):
    r = core.trips_from_timeline(*timeline([sp(1, 10), tl(1, 100, 1, 2)]))
    types = [pa.array(x).type for x in r[:5]] + [pa.array(r[6]).type]
    assert types == [pa.uint32()] + [pa.int64()] * 5
    assert isinstance(r[5], np.ndarray) and r[5].dtype == np.uint64
    assert all(pa.array(x).null_count == 0 for x in r[:5])


def random_timeline(rng, n, users):
    uids = np.sort(rng.integers(0, users, n))
    # A few users are split into two runs by swapping blocks.
    if n > 10:
        k = n // 3
        uids[k : k + 3] = uids[-1]
    kinds = rng.choice([SP, TL, TL, OTHER], n, p=[0.35, 0.3, 0.3, 0.05])
    act = rng.random(n) < 0.6
    starts = rng.integers(-(10**12), 10**12, n)
    ends = starts + rng.integers(0, 10**6, n)
    return [
        (int(u), int(k), bool(a), int(i) + 1000, int(i) + 5000, int(s), int(e))
        for i, (u, k, a, s, e) in enumerate(zip(uids, kinds, act, starts, ends))
    ]


@pytest.mark.parametrize("seed", range(6))
def test_trips_match_reference_on_random_timelines(core, seed):
    rng = np.random.default_rng(seed)
    rows = random_timeline(rng, int(rng.integers(0, 400)), 1 + seed * 3)
    assert listed(core.trips_from_timeline(*timeline(rows))) == trips_reference(rows)


def test_trips_read_sliced_inputs(core):
    rows = [tl(9, 1, 1, 1)] + [sp(1, 10), tl(1, 100, 5, 6), sp(1, 11), tl(1, 101, 7, 8)]
    cols = [c.slice(1) for c in timeline(rows)]
    assert listed(core.trips_from_timeline(*cols)) == trips_reference(rows[1:])


# ---- tours ------------------------------------------------------------------


def tours_reference(uids, trip_ids, starts, ends, origins, dests):
    out = [[], [], [], [], [0], []]
    n, s = len(uids), 0
    while s < n:
        e = s
        while e < n and uids[e] == uids[s]:
            e += 1
        k = s
        while k < e:
            if origins[k] == MISSING:
                k += 1
                continue
            m = next((j for j in range(k, e) if dests[j] == origins[k]), None)
            if m is None:
                k += 1
                continue
            for col, v in zip(out, (uids[k], starts[k], ends[m], origins[k])):
                col.append(v)
            out[5].extend(trip_ids[k : m + 1])
            out[4].append(len(out[5]))
            k = m + 1
        s = e
    return out


def tours_of(core, cols):
    uids, trip_ids, starts, ends, origins, dests = cols
    return listed(core.tours_from_trips(u32(uids), i64(trip_ids), i64(starts), i64(ends), i64(origins), i64(dests)))


def trips_table(uid, pairs, first_id=1):
    n = len(pairs)
    ids = list(range(first_id, first_id + n))
    return [[uid] * n, ids, [10 * i for i in ids], [10 * i + 5 for i in ids], [p[0] for p in pairs],
            [p[1] for p in pairs]]


H, W, S, X, A, B, C = 1, 2, 3, 4, 5, 6, 7
TOUR_CASES = {
    "empty": ([[], [], [], [], [], []], [[], [], [], [], [0], []]),
    "anchored at home, the last trip leaves": (
        trips_table(0, [(H, W), (W, S), (S, H), (H, X)]),
        [[0], [10], [35], [H], [0, 3], [1, 2, 3]],
    ),
    "one-trip tour": (trips_table(0, [(H, H)]), [[0], [10], [15], [H], [0, 1], [1]]),
    "four-trip tour, the inner return not reported": (
        trips_table(0, [(A, B), (B, C), (C, B), (B, A)]),
        [[0], [10], [45], [A], [0, 4], [1, 2, 3, 4]],
    ),
    "missing origin starts no tour but may close one": (
        trips_table(0, [(MISSING, H), (H, W), (MISSING, H)]),
        [[0], [20], [35], [H], [0, 2], [2, 3]],
    ),
    "no return across users": (
        [a + b for a, b in zip(trips_table(1, [(H, W)]), trips_table(2, [(W, H)], first_id=2))],
        [[], [], [], [], [0], []],
    ),
}


@pytest.mark.parametrize("cols, want", TOUR_CASES.values(), ids=TOUR_CASES.keys())
def test_tours_worked_examples(core, cols, want):
    got = tours_of(core, cols)
    assert got == want
    assert got == tours_reference(*cols)


@pytest.mark.parametrize("seed, users, places", [(0, 3, 3), (1, 10, 5), (2, 1, 4), (3, 2, 40), (4, 1, 2000)])
def test_tours_match_reference_on_random_trips(core, seed, users, places):
    # Long runs (hundreds of trips of one user) take the indexed search.
    rng = np.random.default_rng(seed)
    n = int(rng.integers(0, 600))
    uids = np.sort(rng.integers(0, users, n)).tolist()
    origins = rng.integers(0, places, n).tolist()
    origins = [MISSING if rng.random() < 0.1 else o for o in origins]
    dests = rng.integers(0, places, n).tolist()
    starts = rng.integers(-(10**9), 10**9, n).tolist()
    ends = rng.integers(-(10**9), 10**9, n).tolist()
    cols = [uids, list(range(n)), starts, ends, origins, dests]
    assert tours_of(core, cols) == tours_reference(*cols)


# ---- tripleg lengths ----------------------------------------------------------


def haversine_km(lat1, lng1, lat2, lng2):
    r = 0.017453292519943295
    a = math.sin((lat2 - lat1) * r * 0.5) ** 2 + math.cos(lat1 * r) * math.cos(lat2 * r) * math.sin(
        (lng2 - lng1) * r * 0.5
    ) ** 2
    c = math.asin(math.sqrt(min(a, 1.0)))
    return (c + c) * 6371008.8 / 1000


def lengths_reference(uids, segs, stops, lats, lngs):
    table = {}
    for i in range(1, len(uids)):
        if uids[i] != uids[i - 1]:
            continue
        seg = segs[i - 1] if segs[i] == segs[i - 1] or stops[i] else segs[i]
        key = (uids[i], seg)
        table[key] = haversine_km(lats[i - 1], lngs[i - 1], lats[i], lngs[i]) + table.get(key, 0.0)
    keys = sorted(table)
    return [k[0] for k in keys], [k[1] for k in keys], [table[k] for k in keys]


def lengths_of(core, uids, segs, stops, lats, lngs):
    r = core.tripleg_lengths_attributed(u32(uids), i64(segs), pa.array(stops, pa.bool_()), f64(lats), f64(lngs))
    return listed(r)


STEP = haversine_km(0.0, 0.0, 0.0, 0.01)
LENGTH_CASES = {
    "empty": ([], [], [], [[], [], []]),
    "one row": ([7], [False], [0.0], [[], [], []]),
    "segment change at a moving point": ([7, 7, 8], [False] * 3, [0.0, 0.01, 0.02], [[1, 1], [7, 8], [STEP, STEP]]),
    "segment change at a stop": ([7, 7, 8], [False, False, True], [0.0, 0.01, 0.02], [[1], [7], [2 * STEP]]),
    "identical points still make a key": ([3, 3], [False, False], [0.5, 0.5], [[1], [3], [0.0]]),
    "negative ids sort first": ([5, 5, -2, -2], [False] * 4, [0.0, 0.01, 0.02, 0.03], [[1, 1], [-2, 5], [2 * STEP, STEP]]),
}


@pytest.mark.parametrize("segs, stops, lngs, want", LENGTH_CASES.values(), ids=LENGTH_CASES.keys())
def test_tripleg_lengths_worked_examples(core, segs, stops, lngs, want):
    n = len(segs)
    got = lengths_of(core, [1] * n, segs, stops, [0.0] * n, lngs)
    assert got[:2] == want[:2]
    assert got[2] == pytest.approx(want[2], rel=1e-12, abs=0)


def test_tripleg_lengths_across_users_and_runs(core):
    uids = [1, 1, 2, 2, 1, 1]
    lngs = [0.0, 0.01, 5.0, 5.02, 1.0, 1.01]
    got = lengths_of(core, uids, [4] * 6, [False] * 6, [0.0] * 6, lngs)
    assert got[:2] == [[1, 2], [4, 4]]
    assert got[2] == pytest.approx([2 * STEP, 2 * STEP], rel=1e-9)


def test_tripleg_lengths_nan_stays_and_output_types(core):
    r = core.tripleg_lengths_attributed(u32([1, 1, 1]), i64([1, 1, 2]), pa.array([False] * 3), f64([0.0, math.nan, 0.0]),
                                        f64([0.0, 0.0, 0.0]))
    assert [x.type for x in map(pa.array, r)] == [pa.uint32(), pa.int64(), pa.float64()]
    lengths = pa.array(r[2])
    assert lengths.null_count == 0 and all(math.isnan(v) for v in lengths.to_pylist())


@pytest.mark.parametrize("seed", range(4))
def test_tripleg_lengths_match_reference(core, seed):
    rng = np.random.default_rng(seed)
    n = 9000  # spans several measuring batches
    uids = np.sort(rng.integers(0, 20, n)).tolist()
    uids[100:110] = [uids[-1]] * 10
    segs = (rng.integers(-3, 4, n) // 2).tolist()
    stops = (rng.random(n) < 0.3).tolist()
    lats = rng.uniform(-60, 60, n).tolist()
    lngs = rng.uniform(-180, 180, n).tolist()
    got = lengths_of(core, uids, segs, stops, lats, lngs)
    want = lengths_reference(uids, segs, stops, lats, lngs)
    assert got[:2] == [want[0], want[1]]
    assert got[2] == pytest.approx(want[2], rel=1e-9)


# ---- nearest event within a window -------------------------------------------


def nearest(core, q, r, window):
    """q: (lat, lng, t) rows; r: (lat, lng, t, index) rows in time order."""
    ql, qg, qt = (np.array(c, dtype=d) for c, d in zip(zip(*q) if q else [[]] * 3, (float, float, np.int64)))
    rl, rg, rt, ri = (
        np.array(c, dtype=d) for c, d in zip(zip(*r) if r else [[]] * 4, (float, float, np.int64, np.int64))
    )
    m, d = core.nearest_event_within_window(ql, qg, qt, rl, rg, rt, ri, window)
    assert m.dtype == np.int64 and d.dtype == np.float64
    return m.tolist(), d.tolist()


INF = math.inf
EVENT_CASES = {
    "no events": ([(0.0, 0.0, 5)], [], 10, [-1], [INF]),
    "no queries": ([], [(0.0, 0.0, 5, 1)], 10, [], []),
    "closed window, both edges": (
        [(0.0, 0.0, 100)] * 2,
        [(0.0, 0.2, 90, 1), (0.0, 0.1, 110, 2)],
        10,
        [2, 2],
        [haversine_km(0, 0, 0, 0.1) * 1000] * 2,
    ),
    "one millisecond outside": ([(0.0, 0.0, 100)], [(0.0, 0.0, 89, 1), (0.0, 0.0, 111, 2)], 10, [-1], [INF]),
    "zero window matches only equal times": (
        [(0.0, 0.0, 100)],
        [(0.0, 0.0, 99, 1), (0.0, 0.3, 100, 2), (0.0, 0.0, 101, 3)],
        0,
        [2],
        [haversine_km(0, 0, 0, 0.3) * 1000],
    ),
    "negative window matches nothing": ([(0.0, 0.0, 100)], [(0.0, 0.0, 100, 1)], -1, [-1], [INF]),
    "tie goes to the earlier sorted event": (
        [(0.0, 0.0, 100)],
        [(0.0, 0.1, 95, 7), (0.0, -0.1, 96, 3)],
        10,
        [7],
        [haversine_km(0, 0, 0, 0.1) * 1000],
    ),
    "nan query": ([(math.nan, 0.0, 100)], [(0.0, 0.0, 100, 1)], 10, [-1], [INF]),
    "nan event skipped": (
        [(0.0, 0.0, 100)],
        [(math.nan, 0.0, 100, 1), (0.0, 0.5, 100, 2)],
        10,
        [2],
        [haversine_km(0, 0, 0, 0.5) * 1000],
    ),
    "reports the original index": ([(0.0, 0.0, 0)], [(0.0, 0.0, 1, 2), (0.0, 1.0, 2, 0), (0.0, 2.0, 3, 1)], 5, [2],
                                   [0.0]),
    "window bounds saturate": (
        [(0.0, 0.0, 2**63 - 5), (0.0, 0.0, -(2**63) + 5)],
        [(0.0, 0.0, -(2**63), 1), (0.0, 0.0, 2**63 - 1, 2)],
        2**62,
        [2, 1],
        [0.0, 0.0],
    ),
}


@pytest.mark.parametrize("q, r, window, matches, dists", EVENT_CASES.values(), ids=EVENT_CASES.keys())
def test_nearest_event_worked_examples(core, q, r, window, matches, dists):
    m, d = nearest(core, q, r, window)
    assert m == matches
    assert d == pytest.approx(dists, rel=1e-12)


def brute_force_nearest(ql, qg, qt, rl, rg, rt, ri, window):
    rad = 0.017453292519943295
    m = np.full(len(ql), -1, np.int64)
    d = np.full(len(ql), np.inf)
    for i in range(len(ql)):
        sel = np.flatnonzero((rt >= qt[i] - window) & (rt <= qt[i] + window))
        if len(sel) == 0:
            continue
        a = np.sin((rl[sel] - ql[i]) * rad * 0.5) ** 2 + np.cos(ql[i] * rad) * np.cos(rl[sel] * rad) * np.sin(
            (rg[sel] - qg[i]) * rad * 0.5
        ) ** 2
        dist = 2 * np.arcsin(np.sqrt(np.minimum(a, 1.0))) * 6371008.8
        j = int(np.argmin(dist))
        m[i], d[i] = ri[sel[j]], dist[j]
    return m, d


def random_events(seed, nq, nr):
    rng = np.random.default_rng(seed)
    ql, qg = rng.uniform(40, 41, nq), rng.uniform(7, 8, nq)
    qt = rng.integers(0, 100_000, nq)
    rl, rg = rng.uniform(40, 41, nr), rng.uniform(7, 8, nr)
    rt_raw = rng.integers(0, 100_000, nr)
    order = np.argsort(rt_raw, kind="stable")
    return ql, qg, qt, rl[order], rg[order], rt_raw[order], order.astype(np.int64)


@pytest.mark.parametrize("seed, nq, nr, window", [(0, 500, 2000, 300), (1, 3000, 50, 5000), (2, 200, 4000, 0)])
def test_nearest_event_matches_brute_force(core, seed, nq, nr, window):
    cols = random_events(seed, nq, nr)
    m, d = core.nearest_event_within_window(*cols, window)
    wm, wd = brute_force_nearest(*cols, window)
    np.testing.assert_array_equal(m, wm)
    np.testing.assert_allclose(d, wd, rtol=1e-12)


# ---- errors -----------------------------------------------------------------

TRIP_ARGS = timeline([sp(1, 10), tl(1, 100, 1, 2)])
TRIP_NAMES = ["uid_codes", "kind_codes", "activity", "staypoint_ids", "tripleg_ids", "started_at_us", "finished_at_us"]
TOUR_ARGS = [u32([1]), i64([1]), i64([1]), i64([1]), i64([1]), i64([1])]
TOUR_NAMES = ["uid_codes", "trip_ids", "started_at_us", "finished_at_us", "origin_location_ids",
              "destination_location_ids"]
LEN_ARGS = [u32([1, 1]), i64([1, 1]), pa.array([False, True]), f64([0.0, 1.0]), f64([0.0, 1.0])]
LEN_NAMES = ["uid_codes", "segment_ids", "is_stop", "latitudes", "longitudes"]


def replaced(args, i, value):
    out = list(args)
    out[i] = value
    return out


ERROR_CASES = [
    ("trips_from_timeline", replaced(TRIP_ARGS, 1, pa.array([0, 1], pa.int8())), "expected uint8 Arrow array for kind_codes"),
    ("trips_from_timeline", replaced(TRIP_ARGS, 1, pa.array([0, 1], pa.int64())), "expected uint8 Arrow array for kind_codes"),
    ("trips_from_timeline", replaced(TRIP_ARGS, 1, pa.array([0, None], pa.uint8())), "Arrow array for kind_codes must not contain nulls"),
    ("trips_from_timeline", replaced(TRIP_ARGS, 0, pa.array([1, 1], pa.int64())), "expected uint32 Arrow array for uid_codes"),
    ("trips_from_timeline", replaced(replaced(TRIP_ARGS, 2, pa.array([1, 0], pa.int8())), 5, i64([1, None])), "expected bool Arrow array for activity"),
    ("trips_from_timeline", replaced(TRIP_ARGS, 5, i64([1, None])), "Arrow array for started_at_us must not contain nulls"),
    ("trips_from_timeline", replaced(TRIP_ARGS, 6, i64([1])), "trip timeline input arrays must have the same length"),
    ("tours_from_trips", replaced(TOUR_ARGS, 1, pa.array([1], pa.uint64())), "expected int64 Arrow array for trip_ids"),
    ("tours_from_trips", replaced(TOUR_ARGS, 5, i64([None])), "Arrow array for destination_location_ids must not contain nulls"),
    ("tours_from_trips", replaced(TOUR_ARGS, 3, i64([])), "tour input arrays must have the same length"),
    ("tripleg_lengths_attributed", replaced(LEN_ARGS, 2, pa.array([0, 1], pa.int8())), "expected bool Arrow array for is_stop"),
    ("tripleg_lengths_attributed", replaced(LEN_ARGS, 3, pa.array([0.0, 1.0], pa.float32())), "expected float64 Arrow array for latitudes"),
    ("tripleg_lengths_attributed", replaced(LEN_ARGS, 3, f64([0.0])), "tripleg length input arrays must have the same length"),
]


@pytest.mark.parametrize("name, args, message", ERROR_CASES)
def test_arrow_errors(core, name, args, message):
    with pytest.raises(ValueError) as e:
        getattr(core, name)(*args)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "name, names",
    [("trips_from_timeline", TRIP_NAMES), ("tours_from_trips", TOUR_NAMES), ("tripleg_lengths_attributed", LEN_NAMES)],
)
def test_signatures(core, name, names):
    fn = getattr(core, name)
    assert not fn.__doc__  # the text signature only
    assert fn.__text_signature__ == f"({', '.join(names)})"


EVENT_ARGS = [np.zeros(2), np.zeros(2), np.zeros(2, np.int64), np.zeros(3), np.zeros(3), np.arange(3),
              np.arange(3), 5]


@pytest.mark.parametrize(
    "i, value, exc, message",
    [
        (2, np.zeros(2, np.int32), TypeError, "query_time_ms"),
        (2, [0, 0], TypeError, "query_time_ms"),
        (0, np.zeros((2, 1)), TypeError, "query_lat"),
        (6, np.zeros(3), TypeError, "ref_original_index"),
        (7, 2.5, TypeError, "window_ms"),
        (7, 2**63, OverflowError, None),
        (3, np.zeros(6)[::2], TypeError, "The given array is not contiguous or is misaligned."),
        (1, np.zeros(3), ValueError, "query_lat, query_lng and query_time_ms must have the same length"),
        (4, np.zeros(2), ValueError,
         "ref_lat, ref_lng, ref_time_sorted_ms and ref_original_index must have the same length"),
    ],
)
def test_nearest_event_errors(core, i, value, exc, message):
    with pytest.raises(exc) as e:
        core.nearest_event_within_window(*replaced(EVENT_ARGS, i, value))
    if message:
        assert message in str(e.value)


def test_nearest_event_type_checked_before_window(core):
    with pytest.raises(TypeError, match="ref_lat"):
        core.nearest_event_within_window(*replaced(replaced(EVENT_ARGS, 3, [0.0]), 7, 2.5))


def test_nearest_event_docstring(core):
    doc = core.nearest_event_within_window.__doc__
    assert doc.splitlines()[0] == "Batch binding for `nearest_event_within_window`: for each trajectory"
    assert len(doc.splitlines()) == 6


# ---- threads ------------------------------------------------------------------

THREAD_CODE = """
import numpy as np, pyarrow as pa
import trakelo._core as core
rng = np.random.default_rng(3)
nq, nr = 50_000, 20_000
rt = np.sort(rng.integers(0, 10**7, nr))
m, d = core.nearest_event_within_window(rng.uniform(0, 1, nq), rng.uniform(0, 1, nq), rng.integers(0, 10**7, nq),
                                        rng.uniform(0, 1, nr), rng.uniform(0, 1, nr), rt, np.arange(nr), 20_000)
n = 30_000
uids = pa.array(np.sort(rng.integers(0, 300, n)).astype(np.uint32))
trips = core.trips_from_timeline(uids, pa.array(rng.integers(0, 2, n).astype(np.uint8)), pa.array(rng.random(n) < 0.5),
                                 pa.array(np.arange(n)), pa.array(np.arange(n)), pa.array(rng.integers(0, 9, n)),
                                 pa.array(rng.integers(0, 9, n)))
lengths = core.tripleg_lengths_attributed(uids, pa.array(rng.integers(0, 5, n)), pa.array(rng.random(n) < 0.3),
                                          pa.array(rng.uniform(0, 1, n)), pa.array(rng.uniform(0, 1, n)))
result = [m.tolist(), d.tolist(), [np.asarray(x).tolist() for x in trips], [np.asarray(x).tolist() for x in lengths]]
"""


def test_one_cpu_and_all_cpus_agree():
    assert run_single_cpu(THREAD_CODE) == run_all_cpus(THREAD_CODE)
