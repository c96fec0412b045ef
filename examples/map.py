"""Draw the quickstart's people on one map: each person's fixes as a faint
track, their stays as dots sized by hours spent, their detected home as a
star. Writes a PNG (default map.png). Needs matplotlib (`make demo-map`)."""

import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import pyarrow as pa

import trakelo
from synthetic import people

out = sys.argv[1] if len(sys.argv) > 1 else "map.png"
users, times_ms, lats, lons, _ = people(n_users=8, n_days=3)
codes, first_rows = trakelo.factorize_arrow(pa.array(users), sort=True)
labels = users[np.asarray(first_rows)]
sorted_indices, ends = trakelo.time_ordered_user_indices(codes, pa.array(times_ms, pa.timestamp("ms")), len(labels))
lat, lon, timestamps_ms = pa.array(lats), pa.array(lons), pa.array(times_ms)
stay_lat, stay_lon, start, end, stay_user = (
    np.asarray(a)
    for a in trakelo.detect_stay_locations_batch_indexed(lat, lon, timestamps_ms, sorted_indices, ends, 0.2, 20.0, 360.0, 0.0, True)
)
hours = pa.array((times_ms % 86_400_000) / 3_600_000)
home_lat, home_lon = (np.asarray(a) for a in trakelo.home_location_indexed(lat, lon, hours, sorted_indices, ends, 22, 7))

order = np.asarray(sorted_indices)
bounds = np.concatenate([[0], np.asarray(ends).astype(np.int64)])
fig, ax = plt.subplots(figsize=(8, 8))
for g, label in enumerate(labels):
    rows = order[bounds[g] : bounds[g + 1]]
    color = plt.cm.tab10(g % 10)
    ax.plot(lons[rows], lats[rows], color=color, lw=0.6, alpha=0.35)
    mine = stay_user == g
    ax.scatter(stay_lon[mine], stay_lat[mine], s=4 * (end[mine] - start[mine]) / 3_600_000, color=color, alpha=0.7)
    ax.scatter(home_lon[g], home_lat[g], marker="*", s=220, color=color, edgecolor="black", label=label)
ax.set_xlabel("longitude (°)")
ax.set_ylabel("latitude (°)")
ax.set_title("Tracks, stays (dot area = hours) and homes (stars)")
ax.set_aspect(1 / np.cos(np.radians(np.mean(lats))))
ax.legend(fontsize=8, loc="best")
fig.tight_layout()
fig.savefig(out, dpi=120)
print(f"wrote {out}")
