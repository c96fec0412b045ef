"""A first look: synthetic GPS pings for a few users, ordered per user in time."""

import numpy as np
import pyarrow as pa

import trakelo

rng = np.random.default_rng(7)
n_users, n_rows = 5, 2_000
users = np.array([f"user-{i}" for i in range(n_users)])[rng.integers(0, n_users, n_rows)]
timestamps = pa.array(rng.integers(1_700_000_000_000, 1_700_086_400_000, n_rows), pa.timestamp("ms"))
lat = 45.0 + rng.normal(0, 0.05, n_rows)
lon = 7.6 + rng.normal(0, 0.05, n_rows)

if hasattr(trakelo, "factorize_arrow"):
    codes, first_rows = trakelo.factorize_arrow(pa.array(users))
    num_users = len(first_rows)
else:  # integer codes straight from the labels
    labels, inverse = np.unique(users, return_inverse=True)
    codes, num_users = pa.array(inverse.astype(np.uint32)), len(labels)

sorted_indices, ends = trakelo.time_ordered_user_indices(codes, timestamps, num_users)
order = np.asarray(sorted_indices)
bounds = np.asarray(ends)

print(f"{n_rows} pings from {num_users} users")
start = 0
for user, end in enumerate(bounds):
    rows = order[start:end]
    steps = trakelo.haversine_m_batch(lat[rows[:-1]], lon[rows[:-1]], lat[rows[1:]], lon[rows[1:]])
    print(f"user {user}: {end - start} pings, path {steps.sum() / 1000:.1f} km")
    start = end
print("time-ordered within users:", trakelo.validate_timestamps_within_ends(pa.array(np.asarray(timestamps)[order]), ends))
