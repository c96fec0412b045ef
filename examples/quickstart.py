"""A first look: three days of GPS pings from eight people in one city, coded
per user, ordered in time, then measured: distance travelled, radius of
gyration, stays and home location, one line per person."""

import numpy as np
import pyarrow as pa

import trakelo
from synthetic import people

users, times_ms, lats, lons, true_homes = people(n_users=8, n_days=3)

# 1. Dense user codes (0..k-1, in label order) and the label of each code.
codes, first_rows = trakelo.factorize_arrow(pa.array(users), sort=True)
labels = users[np.asarray(first_rows)]

# 2. Every user's rows in time order. Time ordering takes an Arrow timestamp
#    column; the measures below take int64 milliseconds.
timestamps = pa.array(times_ms, pa.timestamp("ms"))
timestamps_ms = pa.array(times_ms)
lat, lon = pa.array(lats), pa.array(lons)
sorted_indices, ends = trakelo.time_ordered_user_indices(codes, timestamps, len(labels))

# 3. Measures, one value per user in code order.
kept = np.asarray(trakelo.filter_trajectory_indexed(lat, lon, timestamps_ms, sorted_indices, ends, trakelo.FilterConfig()))
km = np.asarray(trakelo.total_distance_indexed(lat, lon, sorted_indices, ends))
gyration_km = np.asarray(trakelo.radius_of_gyration_indexed(lat, lon, sorted_indices, ends)[0])
stay_lat, stay_lon, stay_start, stay_end, stay_user = trakelo.detect_stay_locations_batch_indexed(
    lat, lon, timestamps_ms, sorted_indices, ends, 0.2, 20.0, 360.0, 0.0, True
)
stay_user = np.asarray(stay_user)
stay_hours = (np.asarray(stay_end) - np.asarray(stay_start)) / 3_600_000
utc_hours = pa.array((times_ms % 86_400_000) / 3_600_000)
# The home is the place visited most often at night, counted by exact
# position: fixes are snapped to H3 cell centres (about 25 m across) first.
_, cell_lat, cell_lon = trakelo.latlng_to_h3_centered_arrow(lat, lon, 11)
home_lat, home_lon = (
    np.asarray(a) for a in trakelo.home_location_indexed(cell_lat, cell_lon, utc_hours, sorted_indices, ends, 22, 7)
)
home_error_m = [
    1000 * trakelo.haversine_km(home_lat[g], home_lon[g], *true_homes[label]) for g, label in enumerate(labels)
]
n_days = (times_ms.max() - times_ms.min()) / 86_400_000

print(f"{len(users):,} pings from {len(labels)} people over {n_days:.1f} days; "
      f"the speed filter keeps {kept.mean():.1%} of them\n")
print(f"{'user':9} {'pings':>6} {'km/day':>7} {'gyration km':>12} {'stays':>6} {'h in stays':>11}  home (lat, lon)    off by")
for g, label in enumerate(labels):
    mine = stay_user == g
    print(
        f"{label:9} {int(np.asarray(ends)[g] - (np.asarray(ends)[g - 1] if g else 0)):6d} "
        f"{km[g] / n_days:7.1f} {gyration_km[g]:12.2f} {int(mine.sum()):6d} {stay_hours[mine].sum():11.1f}  "
        f"({home_lat[g]:.4f}, {home_lon[g]:.4f}) {home_error_m[g]:5.0f} m"
    )
