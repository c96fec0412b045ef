"""Collective measures and evaluation II against their usual Python
references: the spatio-temporal visitation distance against POT's dense
log-domain Sinkhorn (on the largest problem it solves in a few seconds per
iteration batch; the dense solve grows with the product of the sides, ours
with their sum), the mean area volume and the daily unique-location
histogram against pandas groupbys.

Run under `taskset -c 0,1` and on all cores to compare both.

Scale: TRAKELO_BENCH_VISITS (default 100,000) visits a side for stvd_emd,
TRAKELO_BENCH_POT_VISITS (default 1,000) a side for the dense solve,
TRAKELO_BENCH_STAYS (default 1,000,000) stays, TRAKELO_BENCH_ROWS (default
10,000,000) rows for the histogram.
"""

import os

import numpy as np
import pandas as pd
import pyarrow as pa

import trakelo._core as core

VISITS = int(os.environ.get("TRAKELO_BENCH_VISITS", 100_000))
POT_VISITS = int(os.environ.get("TRAKELO_BENCH_POT_VISITS", 1_000))
STAYS = int(os.environ.get("TRAKELO_BENCH_STAYS", 1_000_000))
ROWS = int(os.environ.get("TRAKELO_BENCH_ROWS", 10_000_000))
ITERATIONS = 200
TWO_PI = 6.283185307179586
SLOT = 600_000_000


def visit_side(rng, n, spread):
    """Visits around a city centre, denser in the middle, times over a day."""
    lat = 45.46 + rng.normal(0, spread, n)
    lng = 9.19 + rng.normal(0, spread * 1.4, n)
    return lat, lng, rng.uniform(0, 1440, n), rng.uniform(0.1, 1.0, n)


def dense_costs(a, b, alpha=10.0, period=1440.0):
    r = 0.017453292519943295
    la, lo, ta = a[0][:, None], a[1][:, None], a[2][:, None]
    lb, mb, tb = b[0][None, :], b[1][None, :], b[2][None, :]
    h = np.sin((lb - la) * r * 0.5) ** 2 + np.cos(la * r) * np.cos(lb * r) * np.sin((mb - lo) * r * 0.5) ** 2
    d = 2 * np.arcsin(np.sqrt(h)) * 6371008.8
    ph = lambda t: np.mod(t, period) / period * TWO_PI
    delta = np.abs(ph(ta) - ph(tb))
    chord = 2 * alpha * period / TWO_PI * np.sin(np.minimum(delta, TWO_PI - delta) * 0.5)
    return np.sqrt(d * d + chord * chord)


def pot_stvd(ot, a, b, reg):
    m = dense_costs(a, b)
    wa, wb = a[3] / a[3].sum(), b[3] / b[3].sum()
    return ot.sinkhorn2(wa, wb, m, reg, method="sinkhorn_log", numItermax=ITERATIONS, stopThr=0.0)


def stays(rng):
    area = rng.integers(0, 2_000, STAYS).astype(np.uint32)
    user = rng.integers(0, 100_000, STAYS).astype(np.uint32)
    start = 1_700_000_000_000_000 + rng.integers(0, 28 * 86_400_000_000, STAYS)
    end = start + 2 * 3600 * 1_000_000
    return area, user, start, end


def pandas_area_volume(area, user, start, end):
    first, last = start // SLOT, end // SLOT
    counts = (last - first + 1).astype(np.int64)
    rep = np.repeat(np.arange(len(area)), counts)
    offsets = np.arange(len(rep)) - np.repeat(np.cumsum(counts) - counts, counts)
    slot = first[rep] + offsets
    df = pd.DataFrame({"a": area[rep], "d": slot // 144, "m": (slot % 144) * 10, "u": user[rep]})
    g = df.groupby(["a", "d", "m"]).u.nunique().rename("g").reset_index()
    g["w"] = (g.d + 4) % 7
    s = g.groupby(["a", "w", "m"]).g.sum().rename("s").reset_index()
    days = g[["a", "d", "w"]].drop_duplicates().groupby(["a", "w"]).size().rename("n").reset_index()
    s = s.merge(days, on=["a", "w"])
    s["mean"] = s.s / s.n
    v = s.groupby(["a", "m"])["mean"].sum() / 7
    return v[v > 0]


def daily_rows(rng):
    user = rng.integers(0, 200_000, ROWS)
    location = rng.integers(0, 50_000, ROWS)
    t = 1_700_000_000_000_000 + rng.integers(0, 60 * 86_400_000_000, ROWS)
    return user, location, t


def pandas_daily(user, location, t):
    df = pd.DataFrame({"u": user, "l": location, "d": t // 86_400_000_000})
    return df.groupby(["u", "d"]).l.nunique().value_counts().sort_index()


def cases():
    ot = __import__("ot")
    rng = np.random.default_rng(0)

    small_a, small_b = visit_side(rng, POT_VISITS, 0.02), visit_side(rng, POT_VISITS, 0.02)
    reg = 200.0
    ours_small = core.stvd_emd(*small_a, *small_b, reg=reg, max_iter=ITERATIONS)
    yield (f"stvd_emd {POT_VISITS} + {POT_VISITS} visits, {ITERATIONS} it. (ours {ours_small:.1f} m, sparse)",
           lambda: core.stvd_emd(*small_a, *small_b, reg=reg, max_iter=ITERATIONS),
           {"POT dense log": lambda: pot_stvd(ot, small_a, small_b, reg)})
    big_a, big_b = visit_side(rng, VISITS, 0.05), visit_side(rng, VISITS, 0.05)
    yield (f"stvd_emd {VISITS} + {VISITS} visits, {ITERATIONS} it.",
           lambda: core.stvd_emd(*big_a, *big_b, reg=reg, max_iter=ITERATIONS), {})

    area, user, start, end = stays(rng)
    args = (pa.array(area), pa.array(user), pa.array(start, pa.timestamp("us")), pa.array(end, pa.timestamp("us")))
    ours = core.mean_area_volume_arrow(*args)
    ref = pandas_area_volume(area, user, start, end)
    assert np.array_equal(np.asarray(ours[0]), ref.index.get_level_values(0))
    assert np.allclose(np.asarray(ours[2]), ref.to_numpy(), rtol=1e-12)
    yield (f"mean_area_volume_arrow {STAYS} two-hour stays", lambda: core.mean_area_volume_arrow(*args),
           {"pandas": lambda: pandas_area_volume(area, user, start, end)})

    du, dl, dt = daily_rows(rng)
    dargs = (pa.array(du), pa.array(dl), pa.array(dt, pa.timestamp("us")))
    counts, freqs = core.daily_unique_location_histogram_arrow(*dargs)
    ref = pandas_daily(du, dl, dt)
    assert np.array_equal(np.asarray(counts), ref.index) and np.array_equal(np.asarray(freqs), ref.to_numpy())
    yield (f"daily_unique_location_histogram_arrow {ROWS} rows",
           lambda: core.daily_unique_location_histogram_arrow(*dargs), {"pandas": lambda: pandas_daily(du, dl, dt)})
