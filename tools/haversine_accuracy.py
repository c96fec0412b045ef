"""Accuracy of the great-circle routine against a 40-digit reference (mpmath,
needed for this measurement only), next to the plain libm formula
sin/cos/asin evaluated in double precision in the classic order.

    PYTHONPATH=build-NAME/pkg python3 tools/haversine_accuracy.py [pairs per case]

Prints, per kind of pair, the largest relative error (in units of 2^-53, half
an ulp at 1) and the largest absolute error in metres. The adjacent case goes
through jump_lengths_km (the consecutive-point kernel)."""

import math
import sys

import mpmath as mp
import numpy as np

import trakelo._core as core

mp.mp.dps = 40
R_KM = mp.mpf("6371.0088")
EPS = 2.0**-53


def reference_km(lat1, lon1, lat2, lon2):
    r = mp.pi / 180
    p1, p2 = mp.mpf(lat1) * r, mp.mpf(lat2) * r
    dp, dl = (mp.mpf(lat2) - mp.mpf(lat1)) * r / 2, (mp.mpf(lon2) - mp.mpf(lon1)) * r / 2
    a = mp.sin(dp) ** 2 + mp.cos(p1) * mp.cos(p2) * mp.sin(dl) ** 2
    pm = (p1 + p2) / 2
    b = (mp.cos(dp) * mp.cos(dl)) ** 2 + (mp.sin(pm) * mp.sin(dl)) ** 2  # 1 - a, without cancellation
    return 2 * mp.atan2(mp.sqrt(a), mp.sqrt(b)) * R_KM


def libm_km(lat1, lon1, lat2, lon2):
    r = 0.017453292519943295
    s1 = math.sin(((lat2 - lat1) * r) * 0.5)
    s2 = math.sin(((lon2 - lon1) * r) * 0.5)
    a = s1 * s1 + (math.cos(lat1 * r) * math.cos(lat2 * r)) * (s2 * s2)
    c = math.asin(math.sqrt(min(a, 1.0)))
    return ((c + c) * 6371008.8) / 1000.0


def cases(n, rng):
    lat1 = np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
    lon1 = rng.uniform(-180, 180, n)
    yield "uniform", lat1, lon1, np.degrees(np.arcsin(rng.uniform(-1, 1, n))), rng.uniform(-180, 180, n)
    off = 10.0 ** rng.uniform(-9, -1, (2, n)) * rng.choice([-1, 1], (2, n))
    yield "nearly antipodal", lat1, lon1, -lat1 + off[0], lon1 + 180 + off[1]
    yield "tiny (1e-9..1e-3 deg)", lat1, lon1, lat1 + off[0] / 100, lon1 + off[1] / 100


def adjacent_case(n, rng):
    lat = 45 + np.cumsum(rng.normal(0, 1e-3, n))
    lon = 7 + np.cumsum(rng.normal(0, 1e-3, n))
    return lat, lon


def report(name, ours, libm, ref):
    ours, libm = np.asarray(ours), np.asarray(libm)
    ref_f = np.array([float(x) for x in ref])
    err = lambda v: np.array([abs(mp.mpf(float(x)) - y) for x, y in zip(v, ref)], dtype=float)
    eo, el = err(ours), err(libm)
    scale = np.where(ref_f > 0, ref_f, 1.0) * EPS
    print(f"{name:<24} ours: {np.max(eo / scale):7.2f} eps, {np.max(eo) * 1e3:9.3e} m | "
          f"libm formula: {np.max(el / scale):9.2f} eps, {np.max(el) * 1e3:9.3e} m")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    rng = np.random.default_rng(7)
    for name, a, b, c, d in cases(n, rng):
        ours = np.array([core.haversine_km(*p) for p in zip(a, b, c, d)])
        assert np.array_equal(core.haversine_m_batch(a, b, c, d), ours * 1000.0)
        libm = [libm_km(*p) for p in zip(a, b, c, d)]
        report(name, ours, libm, [reference_km(*p) for p in zip(a, b, c, d)])
    lat, lon = adjacent_case(n + 1, rng)
    ours = np.asarray(core.jump_lengths_km(lat, lon))
    pairs = list(zip(lat[:-1], lon[:-1], lat[1:], lon[1:]))
    report("adjacent steps (~100 m)", ours, [libm_km(*p) for p in pairs], [reference_km(*p) for p in pairs])


if __name__ == "__main__":
    main()
