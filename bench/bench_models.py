"""Mobility models against NumPy broadcasting references: the full gravity
matrix and the great-circle distance matrix on TRAKELO_BENCH_LOCATIONS
(default 5,000) locations, and radiation flows on TRAKELO_BENCH_RADIATION
(default 3,000) locations. The references compute the same quantities in
whole-array NumPy (their distances on the same sphere)."""

import os

import numpy as np
import pyarrow as pa

import trakelo._core as core

N = int(os.environ.get("TRAKELO_BENCH_LOCATIONS", 5_000))
N_RADIATION = int(os.environ.get("TRAKELO_BENCH_RADIATION", 3_000))
R_KM = 6371.0088


def make_locations(n, seed=0):
    rng = np.random.default_rng(seed)
    lat = rng.uniform(35.0, 60.0, n)
    lon = rng.uniform(-10.0, 30.0, n)
    rel = rng.uniform(1.0, 1e5, n)
    out = rng.uniform(0.0, 1e4, n)
    return lat, lon, rel, out


def distance_matrix_np(lat, lon, radius=R_KM):
    p, l = np.radians(lat), np.radians(lon)
    a = np.sin((p[None, :] - p[:, None]) * 0.5) ** 2 + np.cos(p)[:, None] * np.cos(p)[None, :] * np.sin(
        (l[None, :] - l[:, None]) * 0.5
    ) ** 2
    return 2.0 * radius * np.arcsin(np.sqrt(a))


def gravity_matrix_np(lat, lon, rel, out, arg):
    d = distance_matrix_np(lat, lon, 6371.01)
    with np.errstate(divide="ignore", invalid="ignore"):
        w = d**arg * rel[None, :] * rel[:, None]
    w[~np.isfinite(w)] = 0.0
    np.fill_diagonal(w, 0.0)
    s = w.sum(axis=1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        m = np.where(s > 0, w / s, 0.0) * out[:, None]
    return m.ravel()


def radiation_flows_np(lat, lon, rel, out):
    n = len(lat)
    d = distance_matrix_np(lat, lon)
    np.fill_diagonal(d, np.inf)  # the origin sorts last and is dropped
    order = np.argsort(d, axis=1, kind="stable")[:, : n - 1]
    r = rel[order]
    s = np.cumsum(r, axis=1) - r
    m = rel[:, None]
    q = 1.0 / (1.0 - m / rel.sum())
    p = (q * (m * r)) / ((m + s) * ((m + s) + r))
    v = np.round(out[:, None] * p)
    keep = (v > 0) & (rel[:, None] > 0)
    origins = np.broadcast_to(np.arange(n)[:, None], order.shape)
    return origins[keep].astype(np.uint32), order[keep].astype(np.uint32), v[keep]


def cases():
    lat, lon, rel, out = make_locations(N)
    yield (
        f"model_gravity_matrix_numpy ({N} locations)",
        lambda: core.model_gravity_matrix_numpy(lat, lon, rel, out, "power_law", -2.0, 1.0, 1.0, "x", "flows"),
        {"numpy": lambda: gravity_matrix_np(lat, lon, rel, out, -2.0)},
    )
    yield (
        f"model_distance_matrix_numpy ({N} locations)",
        lambda: core.model_distance_matrix_numpy(lat, lon),
        {"numpy": lambda: distance_matrix_np(lat, lon)},
    )
    rlat, rlon, rrel, rout = (pa.array(c) for c in make_locations(N_RADIATION, seed=1))
    nlat, nlon, nrel, nout = make_locations(N_RADIATION, seed=1)
    yield (
        f"model_radiation_flows_arrow ({N_RADIATION} locations)",
        lambda: core.model_radiation_flows_arrow(rlat, rlon, rrel, rout, "flows"),
        {"numpy": lambda: radiation_flows_np(nlat, nlon, nrel, nout)},
    )
