"""Jump lengths and radius of gyration per user, against a vectorized pandas
groupby on the user code, and the indexed against the presorted layout.

Scale: TRAKELO_BENCH_ROWS (default 10,000,000) rows over TRAKELO_BENCH_USERS
(default 100,000) users, rows arriving in random user and time order. The
pandas versions get the frame already sorted by user and time, as the indexed
functions get the ordering (`indices`, `ends`) as input.
"""

import os

import numpy as np
import pandas as pd
import pyarrow as pa

import trakelo._core as core

ROWS = int(os.environ.get("TRAKELO_BENCH_ROWS", 10_000_000))
USERS = int(os.environ.get("TRAKELO_BENCH_USERS", 100_000))
R_KM = 6371.0088


def make_data(seed=0):
    rng = np.random.default_rng(seed)
    user = rng.integers(0, USERS, ROWS).astype(np.uint32)
    t = rng.integers(0, 30 * 86400, ROWS)
    base_lat = rng.uniform(-60.0, 60.0, USERS)
    base_lon = rng.uniform(-170.0, 170.0, USERS)
    lat = base_lat[user] + rng.normal(0.0, 0.05, ROWS)
    lon = base_lon[user] + rng.normal(0.0, 0.05, ROWS)
    order = np.lexsort((t, user)).astype(np.uint64)
    counts = np.bincount(user, minlength=USERS)
    ends = np.cumsum(counts[counts > 0]).astype(np.uint64)
    frame = pd.DataFrame({"u": user[order], "lat": lat[order], "lon": lon[order]})
    return dict(
        lat=pa.array(lat),
        lon=pa.array(lon),
        indices=pa.array(order),
        ends=pa.array(ends),
        sorted_lat=pa.array(lat[order]),
        sorted_lon=pa.array(lon[order]),
        frame=frame,
    )


def haversine_np(lat1, lon1, lat2, lon2):
    p1, p2 = np.radians(lat1), np.radians(lat2)
    a = np.sin((p2 - p1) / 2) ** 2 + np.cos(p1) * np.cos(p2) * np.sin(np.radians(lon2 - lon1) / 2) ** 2
    return 2 * R_KM * np.arcsin(np.sqrt(np.minimum(a, 1.0)))


def pandas_jump_lengths(df):
    prev = df.groupby("u", sort=False)[["lat", "lon"]].shift()
    d = haversine_np(prev["lat"].to_numpy(), prev["lon"].to_numpy(), df["lat"].to_numpy(), df["lon"].to_numpy())
    return d[~np.isnan(d)]


def pandas_radius_of_gyration(df):
    g = df.groupby("u", sort=False)
    centre = g[["lat", "lon"]].transform("mean")
    d2 = haversine_np(centre["lat"].to_numpy(), centre["lon"].to_numpy(), df["lat"].to_numpy(),
                      df["lon"].to_numpy()) ** 2
    return np.sqrt(pd.Series(d2).groupby(df["u"].to_numpy(), sort=True).mean().to_numpy())


def cases():
    d = make_data()
    lat, lon, idx, ends = d["lat"], d["lon"], d["indices"], d["ends"]
    slat, slon, df = d["sorted_lat"], d["sorted_lon"], d["frame"]
    scale = f"{ROWS // 1_000_000}M rows/{USERS // 1000}k users" if ROWS >= 1_000_000 else f"{ROWS} rows"
    yield (
        f"jump_lengths_indexed ({scale})",
        lambda: core.jump_lengths_indexed(lat, lon, idx, ends),
        {
            "presorted": lambda: core.jump_lengths_presorted(slat, slon, ends),
            "pandas": lambda: pandas_jump_lengths(df),
        },
    )
    yield (
        f"radius_of_gyration_indexed ({scale})",
        lambda: core.radius_of_gyration_indexed(lat, lon, idx, ends),
        {
            "presorted": lambda: core.radius_of_gyration_presorted(slat, slon, ends),
            "pandas": lambda: pandas_radius_of_gyration(df),
        },
    )
