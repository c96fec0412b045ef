"""A first look: synthetic GPS pings for a few users, coded, ordered per user
in time, then measured."""

import numpy as np
import pyarrow as pa

import trakelo

rng = np.random.default_rng(7)
n_users, n_rows = 5, 2_000
users = np.array([f"user-{i}" for i in range(n_users)])[rng.integers(0, n_users, n_rows)]
times_ms = rng.integers(1_700_000_000_000, 1_700_086_400_000, n_rows)
lat = pa.array(45.0 + rng.normal(0, 0.05, n_rows))
lon = pa.array(7.6 + rng.normal(0, 0.05, n_rows))

# Dense user codes, then every user's rows in time order.
codes, first_rows = trakelo.factorize_arrow(pa.array(users))
labels = users[np.asarray(first_rows)]
sorted_indices, ends = trakelo.time_ordered_user_indices(codes, pa.array(times_ms, pa.timestamp("ms")), len(labels))

total_km = trakelo.total_distance_indexed(lat, lon, sorted_indices, ends).to_pylist()
gyration_km = trakelo.radius_of_gyration_indexed(lat, lon, sorted_indices, ends)[0].to_pylist()
stays = trakelo.detect_stay_locations_batch_indexed(
    lat, lon, pa.array(times_ms), sorted_indices, ends, 0.2, 20.0, 360.0, 0.0, False
)
stay_owner = np.asarray(stays[-1])

print(f"{n_rows} pings from {len(labels)} users")
for g, name in enumerate(labels):
    print(
        f"{name}: {total_km[g]:8.1f} km travelled, radius of gyration {gyration_km[g]:5.2f} km, "
        f"{int((stay_owner == g).sum())} stays"
    )
