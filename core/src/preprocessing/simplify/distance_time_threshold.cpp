// Threshold methods: a minimum great-circle distance or time gap from the
// last kept point, and the opening-window maximum chord distance.
#include <algorithm>
#include <cmath>

#include "preprocessing/simplify/methods.h"
#include "utils/haversine.h"

namespace trakelo::simplify {

// The distance is measured from the last kept point, not from the previous point, so a slow drift
// is kept once it adds up to min_km.
void min_distance(std::span<const double> lat, std::span<const double> lon, double min_km,
                  std::vector<std::size_t>& kept) {
  const std::size_t n = lat.size();
  kept.push_back(0);
  std::size_t ref = 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (haversine_km(lat[ref], lon[ref], lat[k], lon[k]) >= min_km) {
      kept.push_back(k);
      ref = k;
    }
  }
  // The end point is always kept, and the test stops it from being added twice when the loop
  // already took it.
  if (kept.back() != n - 1) kept.push_back(n - 1);
}

void min_time_delta(std::span<const double> t, double min_s, std::vector<std::size_t>& kept) {
  const std::size_t n = t.size();
  kept.push_back(0);
  std::size_t ref = 0;
  for (std::size_t k = 1; k < n; ++k) {
    // Same scheme as min_distance, on time: with min_s = 60 and times 0, 30, 70, 90, the kept
    // positions are 0, 2 and then 3 as the end point.
    if (t[k] - t[ref] >= min_s) {
      kept.push_back(k);
      ref = k;
    }
  }
  if (kept.back() != n - 1) kept.push_back(n - 1);
}

// The window opens at an anchor; each new point i forms a chord from the anchor, and when any
// pending point lies more than epsilon from it, i-1 is kept and a new window starts anchored at
// point i.
void max_distance(const Plane& p, double epsilon, std::vector<std::size_t>& kept) {
  const std::size_t n = p.size();
  kept.push_back(0);
  double sx = p.x[0], sy = p.y[0];
  std::vector<std::size_t> pending;
  for (std::size_t i = 1; i < n; ++i) {
    const double dx = p.x[i] - sx, dy = p.y[i] - sy;
    const double len2 = dx * dx + dy * dy;
    bool cut = false;
    for (std::size_t b : pending) {
      const double bx = p.x[b] - sx, by = p.y[b] - sy;
      double dist;
      if (len2 == 0.0) {
        dist = planar_length(bx, by);
      } else {
        // u is clamped to [0, 1] so the distance is taken to the chord segment, not to the
        // infinite line through it.
        double u = (bx * dx + by * dy) / len2;
        if (u < 0.0) u = 0.0;
        if (u > 1.0) u = 1.0;
        dist = planar_length(p.x[b] - (sx + dx * u), p.y[b] - (sy + dy * u));
      }
      if (dist > epsilon) {
        cut = true;
        break;
      }
    }
    if (cut) {
      kept.push_back(i - 1);
      pending.clear();
      sx = p.x[i];
      sy = p.y[i];
    }
    pending.push_back(i);
  }
  kept.push_back(n - 1);
}

}  // namespace trakelo::simplify
