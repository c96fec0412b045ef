"""Home location and location frequencies per user, against a vectorized
pandas groupby on the user code, and the indexed against the presorted layout.

The last two cases run the indexed form over rows already in group order,
separating the layout's own cost from the scattered reads of rows kept in
arrival order.

Scale: TRAKELO_BENCH_ROWS (default 10,000,000) rows over TRAKELO_BENCH_USERS
(default 100,000) users, rows in random user order as they arrive in practice.
"""

import os

import numpy as np
import pandas as pd
import pyarrow as pa

import trakelo._core as core

ROWS = int(os.environ.get("TRAKELO_BENCH_ROWS", 10_000_000))
USERS = int(os.environ.get("TRAKELO_BENCH_USERS", 100_000))
START_NIGHT, END_NIGHT = 22.0, 6.0


def make_data(seed=0):
    rng = np.random.default_rng(seed)
    user = rng.integers(0, USERS, ROWS).astype(np.uint32)
    # Each user visits a handful of places, a few of them often.
    place = np.minimum(rng.geometric(0.35, ROWS), 25)
    base_lat = rng.uniform(-60.0, 60.0, USERS)
    base_lon = rng.uniform(-170.0, 170.0, USERS)
    lat = np.round(base_lat[user] + 0.001 * place, 6)
    lon = np.round(base_lon[user] + 0.002 * (place % 7), 6)
    hours = rng.integers(0, 24, ROWS).astype(np.float64)
    order = np.argsort(user, kind="stable")
    counts = np.bincount(user, minlength=USERS)
    ends = np.cumsum(counts[counts > 0]).astype(np.uint64)
    return dict(user=user, lat=lat, lon=lon, hours=hours, order=order, ends=ends)


D = None


def data():
    global D
    if D is None:
        D = make_data()
    return D


def pandas_home_location(df):
    night = (df["h"] >= START_NIGHT) | (df["h"] < END_NIGHT)
    has_night = night.groupby(df["u"]).transform("any")
    picked = df[night | ~has_night]
    tally = picked.groupby(["u", "lat", "lon"], sort=False).size().reset_index(name="c")
    tally = tally.sort_values(["u", "c", "lat", "lon"], ascending=[True, False, True, True])
    home = tally.drop_duplicates("u")
    return home["lat"].to_numpy(), home["lon"].to_numpy()


def pandas_location_frequency(df):
    tally = df.groupby(["u", "lat", "lon"], sort=False).size().reset_index(name="c")
    tally = tally.sort_values(["u", "c", "lat", "lon"], ascending=[True, False, True, True])
    rank = tally.groupby("u", sort=False).cumcount()
    value = tally["c"] / tally.groupby("u", sort=False)["c"].transform("sum")
    mean_by_rank = value.groupby(rank.to_numpy()).mean()
    return tally["lat"].to_numpy(), tally["lon"].to_numpy(), value.to_numpy(), mean_by_rank.to_numpy()


def cases():
    d = data()
    lat, lon, hours = pa.array(d["lat"]), pa.array(d["lon"]), pa.array(d["hours"])
    idx, ends = pa.array(d["order"].astype(np.uint64)), pa.array(d["ends"])
    o = d["order"]
    lat_s, lon_s, hours_s = pa.array(d["lat"][o]), pa.array(d["lon"][o]), pa.array(d["hours"][o])
    # The indexed layout over rows already in group order: the layout's own
    # cost, without the scattered reads of rows in arrival order.
    in_order = pa.array(np.arange(ROWS, dtype=np.uint64))
    df = pd.DataFrame({"u": d["user"], "lat": d["lat"], "lon": d["lon"], "h": d["hours"]})
    scale = f"{ROWS:,} rows / {USERS:,} users"

    # The results agree before anything is timed.
    home = core.home_location_indexed(lat, lon, hours, idx, ends, START_NIGHT, END_NIGHT)
    ref = pandas_home_location(df)
    assert np.array_equal(home[0].to_numpy(), ref[0]) and np.array_equal(home[1].to_numpy(), ref[1])
    freq = core.location_frequency_values_indexed(lat, lon, idx, ends, True)
    ref = pandas_location_frequency(df)
    assert np.array_equal(freq[0].to_numpy(), ref[0]) and np.allclose(freq[2].to_numpy(), ref[2])
    assert np.allclose(freq[6].to_numpy(), ref[3])

    yield (
        f"home_location_indexed ({scale})",
        lambda: core.home_location_indexed(lat, lon, hours, idx, ends, START_NIGHT, END_NIGHT),
        {
            "pandas": lambda: pandas_home_location(df),
            "presorted": lambda: core.home_location_presorted(lat_s, lon_s, hours_s, ends, START_NIGHT, END_NIGHT),
        },
    )
    yield (
        f"location_frequency_values_indexed ({scale})",
        lambda: core.location_frequency_values_indexed(lat, lon, idx, ends, True),
        {
            "pandas": lambda: pandas_location_frequency(df),
            "presorted": lambda: core.location_frequency_presorted(lat_s, lon_s, ends, True),
        },
    )
    yield (
        f"home_location_indexed, rows in group order ({scale})",
        lambda: core.home_location_indexed(lat_s, lon_s, hours_s, in_order, ends, START_NIGHT, END_NIGHT),
        {"presorted": lambda: core.home_location_presorted(lat_s, lon_s, hours_s, ends, START_NIGHT, END_NIGHT)},
    )
    yield (
        f"location_frequency_values_indexed, rows in group order ({scale})",
        lambda: core.location_frequency_values_indexed(lat_s, lon_s, in_order, ends, True),
        {"presorted": lambda: core.location_frequency_presorted(lat_s, lon_s, ends, True)},
    )
