"""Activity hierarchy and event matching: trips and tours from 10 million
timeline rows of 100,000 users, tripleg lengths over the same number of
points, and the nearest event within a time window for 10 million queries
against 10 million events, side by side with pandas/NumPy references.

The references: trips through a run-wise pandas groupby (forward and backward
fills of the surrounding activities, then one aggregation per trip); tours
through a NumPy search for each trip's first return and a plain loop for the
greedy chaining; tripleg lengths through NumPy distances and a pandas
groupby sum; events through pandas `merge_asof` (nearest in time within the
window, then one NumPy haversine), which picks the nearest event in time, not
in space, so it does less work than the windowed search it is compared with.

Events span one day with a window of 50 ms (about 12 candidates a query).
Run on two cores and on all: `taskset -c 0,1 python3 bench/run.py hierarchy`.
Scale override: TRAKELO_BENCH_HIER_ROWS (rows, queries and events)."""

import os

import numpy as np
import pandas as pd
import pyarrow as pa

import trakelo._core as core

ROWS = int(os.environ.get("TRAKELO_BENCH_HIER_ROWS", 10_000_000))
USERS = max(1, ROWS // 100)
MISSING = np.iinfo(np.int64).min
DAY_MS = 86_400_000
WINDOW_MS = 50


def make_timeline(n, users, seed=0):
    """Per user: staypoints (activities 70 %, at one of 8 places) and runs of
    one to three triplegs between them."""
    rng = np.random.default_rng(seed)
    uid = np.sort(rng.integers(0, users, n)).astype(np.uint32)
    kind = np.zeros(n, np.uint8)
    kind[rng.random(n) < 0.6] = 1
    activity = rng.random(n) < 0.7
    place = rng.integers(0, 8, n).astype(np.int64) + uid.astype(np.int64) * 8
    start = np.cumsum(rng.integers(60_000_000, 3_600_000_000, n))
    finish = start + rng.integers(1_000_000, 1_800_000_000, n)
    return uid, kind, activity, place, np.arange(n, dtype=np.int64), start, finish


def trips_pandas(uid, kind, activity, staypoint, tripleg, start, finish):
    df = pd.DataFrame({"uid": uid, "kind": kind, "sid": staypoint, "tid": tripleg, "s": start, "f": finish})
    run = np.concatenate([[0], np.cumsum(uid[1:] != uid[:-1])])
    is_act = (kind == 0) & activity
    df["run"] = run
    df["ordinal"] = pd.Series(is_act.astype(np.int64)).groupby(run).cumsum().to_numpy() - is_act
    acts = df["sid"].where(is_act)
    by_run = acts.groupby(run)
    df["prev"] = by_run.ffill().fillna(MISSING).astype(np.int64)
    df["next"] = by_run.bfill().fillna(MISSING).astype(np.int64)
    legs = df[kind == 1]
    g = legs.groupby(["run", "ordinal"], sort=False)
    trips = g.agg(uid=("uid", "first"), s=("s", "min"), f=("f", "max"), o=("prev", "first"), d=("next", "first"),
                  size=("tid", "size"))
    offsets = np.concatenate([[0], np.cumsum(trips["size"].to_numpy())]).astype(np.uint64)
    return trips, offsets, legs["tid"].to_numpy()


def tours_reference(uid, trip_ids, start, finish, origin, dest):
    n = len(uid)
    run = np.concatenate([[0], np.cumsum(uid[1:] != uid[:-1])]).astype(np.int64)
    places = np.unique(np.concatenate([origin, dest]))
    o_code = np.searchsorted(places, origin)
    d_code = np.searchsorted(places, dest)
    width = np.int64(len(places))
    pos = np.arange(n, dtype=np.int64)
    # First return at or after each trip: search (run, place, position) keys.
    arrivals = np.sort((run * width + d_code) * n + pos)
    want = (run * width + o_code) * n + pos
    at = np.searchsorted(arrivals, want)
    found = at < n
    hit = np.where(found, arrivals[np.minimum(at, n - 1)], -1)
    closing = np.where(found & (hit // n == want // n), hit % n, -1)
    closing[origin == MISSING] = -1
    firsts, lasts = [], []
    k = 0
    closing_list = closing.tolist()
    while k < n:
        m = closing_list[k]
        if m < 0:
            k += 1
            continue
        firsts.append(k)
        lasts.append(m)
        k = m + 1
    firsts, lasts = np.array(firsts, np.int64), np.array(lasts, np.int64)
    sizes = lasts - firsts + 1
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.uint64)
    members = np.repeat(firsts - offsets[:-1].astype(np.int64), sizes) + np.arange(int(offsets[-1]))
    return uid[firsts], start[firsts], finish[lasts], origin[firsts], offsets, trip_ids[members]


def lengths_pandas(uid, seg, stop, lat, lng):
    r = 0.017453292519943295
    same = uid[1:] == uid[:-1]
    a = np.sin((lat[1:] - lat[:-1]) * r * 0.5) ** 2 + np.cos(lat[:-1] * r) * np.cos(lat[1:] * r) * np.sin(
        (lng[1:] - lng[:-1]) * r * 0.5
    ) ** 2
    d = 2 * np.arcsin(np.sqrt(a)) * 6371008.8 / 1000
    credited = np.where((seg[1:] == seg[:-1]) | stop[1:], seg[:-1], seg[1:])
    df = pd.DataFrame({"uid": uid[1:][same], "seg": credited[same], "d": d[same]})
    return df.groupby(["uid", "seg"], sort=True)["d"].sum()


def make_events(n, seed=1):
    rng = np.random.default_rng(seed)
    ql, qg = rng.uniform(45, 46, n), rng.uniform(7, 8, n)
    qt = rng.integers(0, DAY_MS, n)
    rl, rg = rng.uniform(45, 46, n), rng.uniform(7, 8, n)
    rt = rng.integers(0, DAY_MS, n)
    order = np.argsort(rt, kind="stable")
    return ql, qg, qt, rl[order], rg[order], rt[order], order.astype(np.int64)


def events_merge_asof(ql, qg, qt, rl, rg, rt, ri):
    q = pd.DataFrame({"t": qt, "lat": ql, "lng": qg, "row": np.arange(len(qt))}).sort_values("t", kind="stable")
    r = pd.DataFrame({"t": rt, "rlat": rl, "rlng": rg, "ri": ri})
    m = pd.merge_asof(q, r, on="t", direction="nearest", tolerance=WINDOW_MS)
    rad = 0.017453292519943295
    a = np.sin((m["rlat"].to_numpy() - m["lat"].to_numpy()) * rad * 0.5) ** 2 + np.cos(
        m["lat"].to_numpy() * rad
    ) * np.cos(m["rlat"].to_numpy() * rad) * np.sin((m["rlng"].to_numpy() - m["lng"].to_numpy()) * rad * 0.5) ** 2
    d = np.nan_to_num(2 * np.arcsin(np.sqrt(a)) * 6371008.8, nan=np.inf)
    out_d = np.empty(len(qt))
    out_i = np.empty(len(qt), np.int64)
    rows = m["row"].to_numpy()
    out_d[rows] = d
    out_i[rows] = m["ri"].fillna(-1).to_numpy(np.int64)
    return out_i, out_d


def cases():
    cols = make_timeline(ROWS, USERS)
    arrow_cols = [pa.array(c) for c in cols]
    trips = core.trips_from_timeline(*arrow_cols)
    t_uid, t_start, t_finish, t_origin, t_dest = (np.asarray(c) for c in trips[:5])
    # Origins and destinations are the staypoints' places: ids in make_timeline
    # already name a place per staypoint row, so they serve as location ids.
    t_ids = np.arange(len(t_uid), dtype=np.int64)
    tour_cols = (t_uid, t_ids, t_start, t_finish, t_origin, t_dest)
    tour_arrow = [pa.array(c) for c in tour_cols]

    rng = np.random.default_rng(5)
    seg = np.cumsum(rng.random(ROWS) < 0.05).astype(np.int64)
    stop = rng.random(ROWS) < 0.2
    lat, lng = 45 + np.cumsum(rng.normal(0, 1e-4, ROWS)), 7 + np.cumsum(rng.normal(0, 1e-4, ROWS))
    len_arrow = [arrow_cols[0], pa.array(seg), pa.array(stop), pa.array(lat), pa.array(lng)]

    events = make_events(ROWS)

    yield (f"trips_from_timeline {ROWS:,} rows", lambda: core.trips_from_timeline(*arrow_cols),
           {"pandas groupby": lambda: trips_pandas(*cols)})
    yield (f"tours_from_trips {len(t_uid):,} trips", lambda: core.tours_from_trips(*tour_arrow),
           {"numpy + loop": lambda: tours_reference(*tour_cols)})
    yield (f"tripleg_lengths_attributed {ROWS:,} points", lambda: core.tripleg_lengths_attributed(*len_arrow),
           {"numpy + pandas groupby": lambda: lengths_pandas(cols[0], seg, stop, lat, lng)})
    yield (f"nearest_event_within_window {ROWS:,} x {ROWS:,}",
           lambda: core.nearest_event_within_window(*events, WINDOW_MS),
           {"pandas merge_asof": lambda: events_merge_asof(*events)})


if __name__ == "__main__":
    import sys

    sys.path.insert(0, os.path.dirname(__file__))
    import run

    run.main(["run", "hierarchy"])
