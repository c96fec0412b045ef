"""Collective measures and evaluation against their usual Python references:
the interest network against a pandas self-merge and groupby, the common
part of commuters against pandas groupbys and a join, the indexed mean
square displacement against vectorized NumPy forms, and the Wasserstein
distance against scipy.

Run on one core and on two with `bench/run.py collective --cores 0 0,1` (and on all
cores without `--cores`).

Scale: TRAKELO_BENCH_ROWS (default 10,000,000) rows over TRAKELO_BENCH_USERS
(default 100,000) users.
"""

import os

import numpy as np
import pandas as pd

import trakelo._core as core

ROWS = int(os.environ.get("TRAKELO_BENCH_ROWS", 10_000_000))
USERS = int(os.environ.get("TRAKELO_BENCH_USERS", 100_000))
LOCATIONS = 50_000
ZONES = 2_000


def visits(rng):
    """(user, location) rows: each user returns to a handful of places, a
    few of them often; places are shared between users."""
    user = rng.integers(0, USERS, ROWS).astype(np.uint32)
    place = np.minimum(rng.geometric(0.35, ROWS), 25)
    base = rng.integers(0, LOCATIONS, USERS)
    stride = rng.integers(1, 97, USERS)
    location = ((base[user] + stride[user] * place) % LOCATIONS).astype(np.uint32)
    return user, location


def pandas_interest_network(user, location):
    df = pd.DataFrame({"u": user, "l": location}).drop_duplicates()
    pairs = df.merge(df, on="u")
    pairs = pairs[pairs["l_x"] < pairs["l_y"]]
    counts = pairs.groupby(["l_x", "l_y"]).size()
    return counts.index.get_level_values(0).to_numpy(), counts.index.get_level_values(1).to_numpy(), counts.to_numpy()


def flows(rng):
    """Origin-destination rows between zones of very different sizes."""
    size = rng.pareto(1.2, ZONES) + 1.0
    p = size / size.sum()
    o = rng.choice(ZONES, ROWS, p=p).astype(np.uint32)
    d = rng.choice(ZONES, ROWS, p=p).astype(np.uint32)
    w = rng.integers(1, 20, ROWS).astype(np.float64)
    return o, d, w


def pandas_cpc(a, b):
    def links(o, d, w):
        df = pd.DataFrame({"o": o, "d": d, "w": w})
        df = df[(df["o"] != df["d"]) & (df["w"] != 0)]
        return df.groupby(["o", "d"])["w"].sum()

    la, lb = links(*a), links(*b)
    both = la.to_frame("a").join(lb.to_frame("b"), how="inner")
    return 2 * np.minimum(both["a"], both["b"]).sum() / (la.sum() + lb.sum())


def trajectories(rng, rows=None, users=None):
    """Rows of 30 days in random order; `indices` lists each user's rows in
    time order."""
    rows, users = rows or ROWS, users or USERS
    user = rng.integers(0, users, rows)
    lat = 45 + rng.normal(0, 0.5, users)[user] + rng.normal(0, 0.01, rows)
    lon = 9 + rng.normal(0, 0.5, users)[user] + rng.normal(0, 0.01, rows)
    t_ms = rng.integers(1_700_000_000_000, 1_700_000_000_000 + 30 * 86_400_000, rows).astype(np.int64)
    indices = np.lexsort((t_ms, user)).astype(np.uint64)
    ends = np.cumsum(np.bincount(user, minlength=users)).astype(np.uint64)
    return lat, lon, t_ms, indices, ends


def numpy_msd(lat, lon, t_ms, indices, ends, delta_s):
    """Every group has rows and all rows are usable in the benchmark data."""
    idx = indices.astype(np.int64)
    la, lo, t = lat[idx], lon[idx], t_ms[idx] / 1000.0
    starts = np.concatenate(([0], ends[:-1])).astype(np.int64)
    sizes = np.diff(np.concatenate(([0], ends))).astype(np.int64)
    group_of = np.repeat(np.arange(len(ends)), sizes)
    pos = np.arange(len(idx))
    limit = (t[starts] + delta_s)[group_of]
    late = np.where(t > limit, pos, np.repeat(starts + sizes, sizes))
    stop = np.minimum.reduceat(late, starts)
    lag = stop - 1
    r = 0.017453292519943295
    a = (np.sin((la[lag] - la[starts]) * r * 0.5) ** 2
         + np.cos(la[starts] * r) * np.cos(la[lag] * r) * np.sin((lo[lag] - lo[starts]) * r * 0.5) ** 2)
    d = 2 * np.arcsin(np.sqrt(a)) * 6371008.8 / 1000
    return float(np.mean(d * d))


def numpy_msd_one_pass(lat, lon, t_ms, indices, ends, delta_s):
    """The leanest NumPy form for the benchmark data (every row usable, each
    group listed in time order, integral lag): one gather of the times, then
    one search over (group, time) keys finds every group's lag row."""
    ends = ends.astype(np.int64)
    sizes = np.diff(ends, prepend=0)
    starts = (ends - sizes)[sizes > 0]
    t = t_ms[indices]
    t -= t.min()
    lag_ms = int(delta_s * 1000)
    span = int(t.max()) + lag_ms + 1
    key = np.repeat(np.arange(len(ends), dtype=np.int64) * span, sizes) + t
    lag = np.searchsorted(key, key[starts] + lag_ms, side="right") - 1
    a, b = indices[starts], indices[lag]
    r = 0.017453292519943295
    h = (np.sin((lat[b] - lat[a]) * r * 0.5) ** 2
         + np.cos(lat[a] * r) * np.cos(lat[b] * r) * np.sin((lon[b] - lon[a]) * r * 0.5) ** 2)
    d = 2 * np.arcsin(np.sqrt(h)) * 6371008.8 / 1000
    return float(np.mean(d * d))


def msd_cases(rng):
    """Mean square displacement over 1M rows and over ROWS rows (100 rows a
    user), with a lag of one day (walks stop early) and of the whole 30 days
    (walks visit every row)."""
    for rows in (1_000_000, ROWS):
        users = max(1, rows // 100)
        lat, lon, t_ms, indices, ends = trajectories(rng, rows, users)
        for days in (1, 30):
            delta_s = days * 86_400.0
            ours = core.mean_square_displacement_indexed(lat, lon, t_ms, indices, ends, delta_s)
            assert np.isclose(ours, numpy_msd_one_pass(lat, lon, t_ms, indices, ends, delta_s), rtol=1e-9)
            peers = {"numpy one pass": (lambda a=(lat, lon, t_ms, indices, ends, delta_s): numpy_msd_one_pass(*a))}
            if rows == ROWS and days == 1:
                assert np.isclose(ours, numpy_msd(lat, lon, t_ms, indices, ends, delta_s), rtol=1e-9)
                peers["numpy"] = lambda a=(lat, lon, t_ms, indices, ends, delta_s): numpy_msd(*a)
            yield (f"mean_square_displacement_indexed {rows / 1e6:g}M rows, {days}-day lag",
                   lambda a=(lat, lon, t_ms, indices, ends, delta_s): core.mean_square_displacement_indexed(*a),
                   peers)


def cases():
    stats = __import__("scipy.stats", fromlist=["wasserstein_distance"])
    rng = np.random.default_rng(0)

    user, location = visits(rng)
    ours = core.interest_network(user, location)
    ref = pandas_interest_network(user, location)
    assert all(np.array_equal(np.asarray(x), y) for x, y in zip(ours, ref))
    yield ("interest_network 10M rows 100k users", lambda: core.interest_network(user, location),
           {"pandas": lambda: pandas_interest_network(user, location)})

    a, b = flows(rng), flows(rng)
    assert np.isclose(core.common_part_of_commuters(*a, *b), pandas_cpc(a, b), rtol=1e-9)
    yield ("common_part_of_commuters 2 x 10M flow rows", lambda: core.common_part_of_commuters(*a, *b),
           {"pandas": lambda: pandas_cpc(a, b)})

    yield from msd_cases(rng)

    x = rng.normal(0, 1, ROWS)
    y = rng.standard_t(5, ROWS)
    z = rng.standard_t(5, ROWS // 2)
    assert np.isclose(core.wasserstein(x, z), stats.wasserstein_distance(x, z), rtol=1e-9)
    yield ("wasserstein 10M vs 10M samples", lambda: core.wasserstein(x, y),
           {"scipy": lambda: stats.wasserstein_distance(x, y)})
    yield ("wasserstein 10M vs 5M samples", lambda: core.wasserstein(x, z),
           {"scipy": lambda: stats.wasserstein_distance(x, z)})
