"""Synthetic GPS pings of people going about their days in one city.

Each person has a home, a workplace and a few other places (shops, friends,
a gym) within about 10 km. Nights are spent at home, working days at work,
some evenings somewhere else. Trips run at city speeds (walk, bike, car:
5-45 km/h) along straight lines; phones report every 1-6 minutes, with
about 8 m of GPS noise and the odd lost ping.
"""

from __future__ import annotations

import numpy as np

CITY = (45.07, 7.68)  # a city centre, degrees
KM_PER_DEG_LAT = 111.2


def _place(rng, centre, spread_km):
    dlat = rng.normal(0, spread_km) / KM_PER_DEG_LAT
    dlon = rng.normal(0, spread_km) / (KM_PER_DEG_LAT * np.cos(np.radians(centre[0])))
    return (centre[0] + dlat, centre[1] + dlon)


def _distance_km(a, b):
    dy = (b[0] - a[0]) * KM_PER_DEG_LAT
    dx = (b[1] - a[1]) * KM_PER_DEG_LAT * np.cos(np.radians(a[0]))
    return float(np.hypot(dx, dy))


def _day_plan(rng, home, work, others, workday):
    """(place, leave-at minute) visits of one day, ending at home."""
    plan = []
    if workday:
        plan.append((work, rng.normal(8 * 60, 30)))        # leave home around 8:00
        plan.append((None, rng.normal(17.5 * 60, 40)))     # leave work around 17:30
    else:
        plan.append((None, rng.normal(10.5 * 60, 60)))
    if rng.random() < 0.6:                                  # an errand or a visit on the way back
        plan[-1] = (others[rng.integers(len(others))], plan[-1][1])
        plan.append((None, plan[-1][1] + rng.uniform(45, 150)))
    return plan


def people(n_users: int = 8, n_days: int = 3, seed: int = 7):
    """Pings as plain columns: user label, time (int64 ms since epoch), lat, lon,
    in no particular row order (as a file or a database would hand them over).
    Also returns each user's true home."""
    rng = np.random.default_rng(seed)
    t0_ms = 1_709_510_400_000  # Monday 2024-03-04 00:00 UTC
    labels, times, lats, lons, homes = [], [], [], [], {}
    for u in range(n_users):
        label = f"user-{u:02d}"
        home = _place(rng, CITY, 3.0)
        work = _place(rng, CITY, 2.0)
        others = [_place(rng, CITY, 4.0) for _ in range(rng.integers(2, 5))]
        homes[label] = home
        speed_kmh = rng.choice([12.0, 18.0, 30.0])         # bike, scooter, car in traffic
        period_min = rng.uniform(1.0, 6.0)                  # this phone's reporting interval
        for day in range(n_days):
            workday = (day % 7) < 5
            # Build the day as segments: (start min, end min, from, to), a dwell when from == to.
            segments, here, t = [], home, 0.0
            for target, leave_at in _day_plan(rng, home, work, others, workday):
                target = home if target is None else target
                leave_at = max(leave_at, t + 10)
                segments.append((t, leave_at, here, here))
                travel = _distance_km(here, target) / (speed_kmh * rng.uniform(0.8, 1.2)) * 60
                segments.append((leave_at, leave_at + travel, here, target))
                here, t = target, leave_at + travel
            if here is not home:
                travel = _distance_km(here, home) / speed_kmh * 60
                segments.append((t, t + travel, here, home))
                t += travel
            segments.append((t, 24 * 60, home, home))
            minute = rng.uniform(0, period_min)
            for start, end, a, b in segments:
                while minute < end:
                    if rng.random() > 0.05:                 # 5 % of pings lost
                        f = 0.0 if end == start else (minute - start) / (end - start)
                        lat = a[0] + f * (b[0] - a[0]) + rng.normal(0, 0.008) / KM_PER_DEG_LAT
                        lon = a[1] + f * (b[1] - a[1]) + rng.normal(0, 0.008) / (KM_PER_DEG_LAT * 0.707)
                        labels.append(label)
                        times.append(t0_ms + day * 86_400_000 + int(minute * 60_000))
                        lats.append(lat)
                        lons.append(lon)
                    minute += period_min * rng.uniform(0.7, 1.3)
            minute -= 24 * 60
    order = rng.permutation(len(labels))
    return (
        np.array(labels)[order],
        np.array(times, dtype=np.int64)[order],
        np.array(lats)[order],
        np.array(lons)[order],
        homes,
    )
